// Sets on several threads at once: each thread works on its own sets, while
// the atoms of equal names, the allocator and the global lock are shared.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/data/yxset_io.h"

namespace {

const int kThreads = 6;
const int kRounds = 300;

// One thread's work: parse a message, change it, copy it, print it and
// compare with the text the same steps give on the main thread.
std::string one_round(int thread, int round) {
  std::string text = "(msg :id (" + std::to_string(round) + ") :from (t" + std::to_string(thread) +
                     ") :list ( : (x) : (y) : (z)) :again list)";
  yxset* s = yxset_parse_str(text.c_str());
  if (!s) return "parse failed";
  yxset_set_int(s, "round", round);
  yxset* copy = yxset_copy_locked(s, -1);
  yxset_set_attr_val(s, "copy", copy);
  char* out = yxset_print_str(nullptr, 0, s);
  std::string printed = out ? out : "print failed";
  yxset_release(s);
  return printed;
}

TEST(YxSetThreads, ThreadsParseAndPrintTheirOwnSets) {
  std::vector<std::vector<std::string>> expected(kThreads);
  for (int t = 0; t < kThreads; t++) {
    for (int r = 0; r < kRounds; r += 50) expected[t].push_back(one_round(t, r));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &expected, &mismatches] {
      for (int r = 0; r < kRounds; r++) {
        std::string got = one_round(t, r);
        if (r % 50 == 0 && got != expected[t][r / 50]) mismatches++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(YxSetThreads, EachThreadHasItsOwnErrorsAndBuffer) {
  yxset* mine = yxset_parse_str("(a :b c)");
  EXPECT_EQ(mine, nullptr);
  yxsetio_ctx* main_ctx = yxsetio_get_ctx();
  ASSERT_EQ(main_ctx->n_errors, 1);
  std::string other_errors;
  yxsetio_ctx* other_ctx = nullptr;
  std::thread([&] {
    yxset* s = yxset_parse_str("(x y)");
    EXPECT_EQ(s, nullptr);
    other_ctx = yxsetio_get_ctx();
    for (int i = 0; i < other_ctx->n_errors; i++) other_errors += other_ctx->errors[i];
  }).join();
  EXPECT_NE(other_ctx, main_ctx);
  EXPECT_EQ(other_errors, "ERROR: Bad format at name <y>: Syntax Error\n");
  EXPECT_STREQ(main_ctx->errors[0], "ERROR: Cannot use <a::c>: Not in Scope\n");
}

TEST(YxSetThreads, GlobalLockIsRecursiveForItsOwner) {
  ASSERT_EQ(yxset_global_lock(), 0);
  ASSERT_EQ(yxset_global_lock(), 0);
  // Parsing and releasing inside the lock on the same thread does not block.
  yxset* s = yxset_parse_str("(a :b (1))");
  ASSERT_NE(s, nullptr);
  yxset_release(s);
  int from_other = 0;
  std::thread([&] { from_other = yxset_global_unlock(); }).join();
  EXPECT_EQ(from_other, -1);
  EXPECT_EQ(yxset_global_unlock(), 0);
  EXPECT_EQ(yxset_global_unlock(), 0);
  EXPECT_EQ(yxset_global_unlock(), -1);
}

}  // namespace
