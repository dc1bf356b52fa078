// The adapter utility's build of the OS layer: releasing a thread's data
// does not end the thread.
#include <gtest/gtest.h>

#include <atomic>

#include "foundation/os/mt.h"

namespace {

std::atomic<int> g_released{0};
std::atomic<int> g_after{0};
void count_release(void*) { g_released++; }

int releases_and_goes_on(void*) {
  MtThreadAddDtor(count_release, nullptr);
  MtThreadExit(42);
  // Still running: the data is gone, and a later exit finds nothing to run.
  MtThreadExit(44);
  g_after = g_released.load();
  return 43;
}

TEST(MtUtilityThread, ExitReleasesWithoutEnding) {
  MtThread* t = MtThreadCreate(releases_and_goes_on, nullptr);
  ASSERT_NE(t, nullptr);
  int v = 0;
  ASSERT_EQ(MtThreadJoin(t, &v), 0);
  MtThreadRelease(t);
  EXPECT_EQ(v, 42);  // the value of the first exit, with which the record was released
  while (!g_after) MtThreadYield();
  EXPECT_EQ(g_after, 1);
}

}  // namespace
