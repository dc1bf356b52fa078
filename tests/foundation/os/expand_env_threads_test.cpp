// Each thread expands into its own buffer: results of one thread are not
// overwritten by another's calls.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/os/expand_env.h"

namespace {

TEST(ExpandEnvThreads, EachThreadKeepsItsResult) {
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      std::string text = "thread " + std::to_string(t) + " %SystemRoot%";
      const char* result = YxExpandEnv(text.c_str());
      const std::string expected = std::string(result);
      for (int i = 0; i < 2000; i++) {
        const char* again = YxExpandEnv(text.c_str());
        if (again != result || expected != again) wrong[t]++;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
