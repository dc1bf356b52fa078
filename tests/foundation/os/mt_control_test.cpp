// The web control's build of the OS layer: named mutexes have no "Global\"
// prefix.
#include <gtest/gtest.h>

#include <string>

#include "foundation/os/mt.h"
#include "tests/foundation/support/root_env.h"

namespace {

TEST(MtControlMutex, NamesHaveNoGlobalPrefix) {
  std::string name(259 - 11, 'c');
  MtMutex* m = MtRecursiveMutexCreate(name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(MtMutexLock(m), 0);
  EXPECT_EQ(MtMutexUnlock(m), 0);
  MtMutexDestroy(m);
  EXPECT_EQ(MtMutexCreate((name + "c").c_str()), nullptr);
}

}  // namespace
