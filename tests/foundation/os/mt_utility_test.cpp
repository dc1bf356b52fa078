// The adapter utility's build of the OS layer: releasing a thread's data
// does not end the thread, named mutexes have no "Global\" prefix, and the
// version table ends at 6.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "foundation/os/mt.h"
#include "foundation/os/yxos.h"
#include "tests/foundation/support/root_env.h"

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
  EXPECT_EQ(g_after, 1);  // the code after the exits ran, before the thread ended
}

std::atomic<int> g_freed{0};
void free_block(void* p) {
  std::free(p);
  g_freed++;
}

// After the release the thread's keys no longer give the values that were
// destroyed: a block of MtThreadLocal is made anew, a key set with a
// destructor reads as unset, and setting it again is destroyed at the next
// release.
int keys_after_release(void*) {
  static MtKey* slot = nullptr;
  static MtKey* key = MtKeyCreate(free_block);
  int* block = static_cast<int*>(MtThreadLocal(&slot, sizeof(int), nullptr));
  if (!block || !key) return 1;
  *block = 7;
  MtKeySet(key, std::malloc(16));
  MtThreadExit(0);
  int* again = static_cast<int*>(MtThreadLocal(&slot, sizeof(int), nullptr));
  if (!again || *again != 0) return 2;
  void* value = reinterpret_cast<void*>(1);
  if (MtKeyGet(key, &value) != 0 || value != nullptr) return 3;
  MtKeySet(key, std::malloc(16));
  return 0;
}

TEST(MtUtilityThread, ReleasedValuesAreNotHandedOutAgain) {
  g_freed = 0;
  MtThread* t = MtThreadCreate(keys_after_release, nullptr);
  ASSERT_NE(t, nullptr);
  int v = -1;
  ASSERT_EQ(MtThreadJoin(t, &v), 0);
  MtThreadRelease(t);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(g_freed, 2);  // the first value, then the one set after the release
}

// "ZQK_mutex::" and the name may take 259 characters; the service's build,
// with "Global\" in front, refuses the same name.
TEST(MtUtilityMutex, NamesHaveNoGlobalPrefix) {
  std::string name(259 - 11, 'u');
  MtMutex* m = MtMutexCreate(name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(MtMutexLock(m), 0);
  EXPECT_EQ(MtMutexUnlock(m), 0);
  MtMutexDestroy(m);
  EXPECT_EQ(MtMutexCreate((name + "u").c_str()), nullptr);
}

TEST(MtUtilityVersion, OlderTableEndsAtWindows7) {
  EXPECT_EQ(YxOsVersionClass(2, 6, 1, 7601, 1), YX_OS_WIN7);
  EXPECT_EQ(YxOsVersionClass(2, 6, 2, 9200, 1), YX_OS_WIN7);
  EXPECT_EQ(YxOsVersionClass(2, 10, 0, 19045, 3), YX_OS_2008R2);
  EXPECT_EQ(YxOsVersionClass(2, 5, 1, 2600, 1), YX_OS_XP);
}

}  // namespace
