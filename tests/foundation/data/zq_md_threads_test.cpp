// HMAC signing from several threads at once gives each thread the same
// result as a single thread: the digest code keeps no shared state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/data/zq_md.h"

namespace {

// Signs 64 payloads on one thread for the expected results, then lets eight threads sign them 50
// times each and counts differences. Odd threads call the foundation's function and even ones the
// driver's, all against the same answers. Payloads and answers must be complete before the first
// thread starts, since the threads read them without a lock.
TEST(HmacThreads, ConcurrentSigningAgrees) {
  const char key[] = "fifteen-bytes!!";
  std::vector<std::string> payloads;
  for (int i = 0; i < 64; i++) payloads.push_back(std::string(i * 7, (char)('a' + i % 26)));
  std::vector<std::string> expected;
  for (const std::string& p : payloads) {
    unsigned char out[16];
    EXPECT_EQ(zq_md_hmac(p.data(), p.size(), key, 15, out, 16, ZQ_MD_ID_MD5), 16);
    expected.emplace_back((const char*)out, 16);
  }
  // Each thread counts in its own element, and the elements are read only after the joins, so no
  // lock is needed.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; round++)
        for (size_t i = 0; i < payloads.size(); i++) {
          unsigned char out[16];
          int (*hmac)(const void*, size_t, const void*, size_t, unsigned char*, size_t, int) =
              t % 2 ? zq_md_hmac : zqdrv_md_hmac;
          if (hmac(payloads[i].data(), payloads[i].size(), key, 15, out, 16, ZQ_MD_ID_MD5) != 16 ||
              memcmp(out, expected[i].data(), 16) != 0)
            mismatches[t]++;
        }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
