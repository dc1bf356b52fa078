// Named locks shared between processes: "Global\ZQK_mutex::" names, a lock
// held by another process, and one whose holder was killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "foundation/os/mt.h"
#include "platform/sync/sync.h"
#include "tests/foundation/support/child_process.h"
#include "tests/foundation/support/root_env.h"
#include "tests/foundation/support/named_lock.h"

namespace {

TEST(MtNamedMutex, KernelNameHasTheGlobalPrefix) {
  std::string fits(259 - 18, 'g');
  MtMutex* m = MtMutexCreate(fits.c_str());
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(MtMutexLock(m), 0);
  EXPECT_TRUE(qtest::named_lock_held_elsewhere(fits));
  EXPECT_EQ(MtMutexUnlock(m), 0);
  EXPECT_FALSE(qtest::named_lock_held_elsewhere(fits));
  MtMutexDestroy(m);
  // A name that would not fit is refused, not cut.
  EXPECT_EQ(MtMutexCreate((fits + "g").c_str()), nullptr);
}

TEST(MtNamedMutex, TwoProcessesShareOneMutex) {
  ftest::Child child(YX_OS_CHILD, {"lock", "shared"});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.read_line(), "locked");
  MtMutex* m = MtMutexCreate("shared");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(qtest::named_lock_held_elsewhere("shared"));
  child.close_input();  // the child releases and ends
  EXPECT_EQ(MtMutexLock(m), 0);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(MtMutexUnlock(m), 0);
  MtMutexDestroy(m);
}

// A holder that is killed leaves the mutex abandoned, which counts as
// acquired by the next locker.
TEST(MtNamedMutex, KilledHolderLeavesItAbandoned) {
  MtMutex* m = MtRecursiveMutexCreate("victim");
  ASSERT_NE(m, nullptr);
  ftest::Child child(YX_OS_CHILD, {"hold", "victim"});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.read_line(), "locked");
  EXPECT_TRUE(qtest::named_lock_held_elsewhere("victim"));
  child.kill(SIGKILL);
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  EXPECT_EQ(MtMutexLock(m), 0);
  EXPECT_EQ(MtMutexLock(m), 0);
  EXPECT_TRUE(qtest::named_lock_held_elsewhere("victim"));
  EXPECT_EQ(MtMutexUnlock(m), 0);
  EXPECT_EQ(MtMutexUnlock(m), 0);
  EXPECT_FALSE(qtest::named_lock_held_elsewhere("victim"));
  MtMutexDestroy(m);
}

TEST(MtNamedMutex, RecursiveNamedLock) {
  MtMutex* m = MtRecursiveMutexCreate("rec");
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 3; i++) ASSERT_EQ(MtMutexLock(m), 0);
  int other = 0;
  std::thread([&] { other = MtMutexUnlock(m); }).join();
  EXPECT_EQ(other, -1);
  EXPECT_EQ(MtMutexUnlock(m), 0);
  EXPECT_EQ(MtMutexUnlock(m), 0);
  EXPECT_TRUE(qtest::named_lock_held_elsewhere("rec"));
  EXPECT_EQ(MtMutexUnlock(m), 0);
  EXPECT_FALSE(qtest::named_lock_held_elsewhere("rec"));
  MtMutexDestroy(m);
}

}  // namespace
