// Patterns built on several threads at once: the allocator's counters and
// the shared states table stay consistent.
#include <string>
#include <thread>
#include <vector>

#include "dormant/plov/plov_dfa.h"
#include "tests/dormant/plov/plov_test_support.h"

namespace {

// The counters belong to the whole process, so each is compared with its value at the start. 4
// threads of 20000 rounds must add exactly 80000 to alloc_count, which frees do not lower, while
// the two byte counters return to where they began.
TEST(PlovThreads, AllocatorCountersAreExact) {
  const long count = plov_mem.alloc_count.load();
  const long bytes = plov_mem.bytes_allocated.load();
  const long pm = plov_mem.pm_bytes.load();
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; i++) {
        void* p = plov_alloc(24, "t", 0, "plov_threads_test", __LINE__);
        plov_free(p, 24, "t", "plov_threads_test", __LINE__);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(plov_mem.alloc_count.load(), count + kThreads * kRounds);
  EXPECT_EQ(plov_mem.bytes_allocated.load(), bytes);
  EXPECT_EQ(plov_mem.pm_bytes.load(), pm);
}

TEST(PlovThreads, CompileAndMatchConcurrently) {
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the vector needs no lock; it is read after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 30; i++) {
        plovtest::Compiled p("(ab|c){2,3}d+x{" + std::to_string(t + 1) + "}");
        if (!p.pat) {
          wrong[t]++;
          continue;
        }
        // "ab", "ab", "c" are three repeats of the group and match; "abd" has one, below the
        // minimum of two.
        const std::string hit = "ababcdd" + std::string(static_cast<size_t>(t + 1), 'x');
        if (!p.whole(hit) || p.whole("abd" + std::string(static_cast<size_t>(t + 1), 'x'))) wrong[t]++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  // Each Compiled has left its scope by now, so no states may remain in the shared table.
  EXPECT_EQ(plov_states_hash_table_count(), 0);
}

}  // namespace
