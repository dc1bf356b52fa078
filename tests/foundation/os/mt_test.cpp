// In-process locks, thread-local keys with destructors, and threads. Keys
// live for the whole process (there is no way to delete one), so the tests
// keep theirs in statics.
#include "foundation/os/mt.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/os/os_internal.h"
#include "platform/sync/sync.h"
#include "tests/foundation/support/root_env.h"
#include "tests/foundation/support/named_lock.h"
#include "tests/support/blocked.h"

namespace {

// ---- locks -----------------------------------------------------------------

// A lock taken three times and released twice is still held: a waiter
// blocks in it and gets it only after the last unlock.
TEST(MtMutex, RecursiveLockReleasedByTheMatchingUnlock) {
  for (const char* name : {static_cast<const char*>(nullptr), "mt-test-recursive"}) {
    SCOPED_TRACE(name ? name : "unnamed");
    MtMutex* m = MtRecursiveMutexCreate(name);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 3; i++) ASSERT_EQ(MtMutexLock(m), 0);
    int other = 0;
    std::thread([&] { other = MtMutexUnlock(m); }).join();
    EXPECT_EQ(other, -1);  // not the owner: refused, nothing changes
    EXPECT_EQ(MtMutexUnlock(m), 0);
    EXPECT_EQ(MtMutexUnlock(m), 0);
    if (name) EXPECT_TRUE(qtest::named_lock_held_elsewhere(name));
    std::atomic<pid_t> waiter_tid{0};
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      waiter_tid = gettid();
      MtMutexLock(m);
      got = true;
      MtMutexUnlock(m);
    });
    // Until the waiter has the lock, or sleeps waiting for it.
    EXPECT_TRUE(qtest::yield_until(
        [&] { return got || (waiter_tid != 0 && qtest::thread_in_any_futex_wait(waiter_tid)); }));
    EXPECT_FALSE(got);  // still held once
    EXPECT_EQ(MtMutexUnlock(m), 0);
    waiter.join();
    EXPECT_TRUE(got);
    if (name) EXPECT_FALSE(qtest::named_lock_held_elsewhere(name));
    EXPECT_EQ(MtMutexUnlock(m), -1);  // nobody holds it
    MtMutexDestroy(m);
  }
}

TEST(MtMutex, LocksExcludeEachOther) {
  for (int recursive : {0, 1}) {
    MtMutex* m = MtMutexCreateEx(nullptr, recursive);
    ASSERT_NE(m, nullptr);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; i++) {
          ASSERT_EQ(MtMutexLock(m), 0);
          long v = counter;
          counter = v + 1;
          ASSERT_EQ(MtMutexUnlock(m), 0);
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 8 * 2000) << recursive;
    MtMutexDestroy(m);
  }
}

TEST(MtMutex, GlobalLocks) {
  EXPECT_EQ(MtGlobalsInit(), 0);
  EXPECT_EQ(MtGlobalsInit(), 0);
  ASSERT_EQ(MtGlobalLock(), 0);
  ASSERT_EQ(MtGlobalLock(), 0);  // recursive
  int other = 0;
  std::thread([&] { other = MtGlobalUnlock(); }).join();
  EXPECT_EQ(other, -1);
  EXPECT_EQ(MtGlobalUnlock(), 0);
  EXPECT_EQ(MtGlobalUnlock(), 0);
  EXPECT_EQ(MtThreadsLock(), 0);
  EXPECT_EQ(MtThreadsUnlock(), 0);
  EXPECT_EQ(MtMutexLock(nullptr), -1);
  EXPECT_EQ(MtMutexUnlock(nullptr), -1);
}

// ---- keys and destructors ----------------------------------------------------

struct Trace {
  std::vector<long> destroyed;
};
Trace* g_trace = nullptr;

void record_dtor(void* value) { g_trace->destroyed.push_back(reinterpret_cast<long>(value)); }

int set_twice_then_exit(void* key) {
  MtKey* k = static_cast<MtKey*>(key);
  MtKeySet(k, reinterpret_cast<void*>(1));
  MtKeySet(k, reinterpret_cast<void*>(2));  // replaces 1's pair
  MtKeySet(k, reinterpret_cast<void*>(2));  // the same pair again: held once
  return 7;
}

int remove_then_set_again(void* key) {
  MtKey* k = static_cast<MtKey*>(key);
  MtKeySet(k, reinterpret_cast<void*>(3));
  MtThreadRemoveDtor(record_dtor, reinterpret_cast<void*>(3));
  MtKeySet(k, reinterpret_cast<void*>(3));  // the pair is back
  return 7;
}

// Each thread body sets values of a key with a recording destructor; at the
// thread's end exactly the listed values are destroyed.
struct KeyCase {
  const char* name;
  int (*body)(void*);
  std::vector<long> destroyed;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class MtKeyDestructors : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MtKeyDestructors, RunForTheValuesLeftAtTheEnd) {
  Trace trace;
  g_trace = &trace;
  static MtKey* key = MtKeyCreate(record_dtor);
  ASSERT_NE(key, nullptr);
  MtThread* t = MtThreadCreate(GetParam().body, key);
  ASSERT_NE(t, nullptr);
  int value = 0;
  ASSERT_EQ(MtThreadJoin(t, &value), 0);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(trace.destroyed, GetParam().destroyed);
  ASSERT_EQ(MtThreadJoin(t, &value), 0);  // an ended thread joins again
  MtThreadRelease(t);
}

INSTANTIATE_TEST_SUITE_P(Cases, MtKeyDestructors,
                         ::testing::Values(KeyCase{"once_for_the_last_value", set_twice_then_exit, {2}},
                                           KeyCase{"set_again_after_its_pair_was_removed", remove_then_set_again, {3}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MtKey, GetAndSetOnTheCallingThread) {
  static MtKey* key = MtKeyCreate(nullptr);
  ASSERT_NE(key, nullptr);
  void* v = reinterpret_cast<void*>(99);
  ASSERT_EQ(MtKeyGet(key, &v), 0);
  EXPECT_EQ(v, nullptr);
  int x = 0;
  ASSERT_EQ(MtKeySet(key, &x), 0);
  std::thread([&] {
    void* w = &x;
    MtKeyGet(key, &w);
    EXPECT_EQ(w, nullptr);
  }).join();
  ASSERT_EQ(MtKeyGet(key, &v), 0);
  EXPECT_EQ(v, &x);
  EXPECT_EQ(MtKeyGet(nullptr, &v), -1);
  EXPECT_EQ(MtKeySet(nullptr, &x), -1);
}

int many_destructors(void*) {
  for (long i = 1; i <= 150; i++)
    if (MtThreadAddDtor(record_dtor, reinterpret_cast<void*>(i)) != 0) return -1;
  return MtThreadDtorCapacity();
}

// The 101st entry grows the list to 200; destructors run last added first.
TEST(MtKey, DestructorListGrows) {
  Trace trace;
  g_trace = &trace;
  MtThread* t = MtThreadCreate(many_destructors, nullptr);
  ASSERT_NE(t, nullptr);
  int capacity = 0;
  ASSERT_EQ(MtThreadJoin(t, &capacity), 0);
  MtThreadRelease(t);
  EXPECT_EQ(capacity, 200);
  ASSERT_EQ(trace.destroyed.size(), 150u);
  for (int i = 0; i < 150; i++) EXPECT_EQ(trace.destroyed[i], 150 - i);
}

// Setting and clearing values over and over reuses the cleared entries.
TEST(MtKey, ClearedEntriesAreReused) {
  static MtKey* key = MtKeyCreate(record_dtor);
  Trace trace;
  g_trace = &trace;
  std::thread([&] {
    for (long i = 1; i <= 1000; i++) {
      ASSERT_EQ(MtKeySet(key, reinterpret_cast<void*>(i)), 0);
      ASSERT_EQ(MtKeySet(key, nullptr), 0);
    }
    MtKeySet(key, reinterpret_cast<void*>(5000));
    EXPECT_EQ(MtThreadDtorCapacity(), 100);
  }).join();
  // A thread that ends without MtThreadExit still runs its destructors.
  EXPECT_EQ(trace.destroyed, std::vector<long>{5000});
}

struct Block {
  char text[16];
  int counter;
};

TEST(MtKey, ThreadLocalBlocksAreCopiesPerThread) {
  static MtKey* slot = nullptr;
  const Block initial = {"seed", 10};
  std::atomic<int> ok{0};
  auto body = [&] {
    Block* b = static_cast<Block*>(MtThreadLocal(&slot, sizeof(Block), &initial));
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->text, "seed");
    EXPECT_EQ(b->counter, 10);
    for (int i = 0; i < 100; i++) {
      Block* again = static_cast<Block*>(MtThreadLocal(&slot, sizeof(Block), &initial));
      ASSERT_EQ(again, b);
      again->counter++;
    }
    if (b->counter == 110) ok++;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) threads.emplace_back(body);
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 8);
  int* zero = static_cast<int*>(MtThreadLocal(&slot, sizeof(Block), nullptr));
  ASSERT_NE(zero, nullptr);  // this thread's own block, made from the first call
  static MtKey* zslot = nullptr;
  Block* z = static_cast<Block*>(MtThreadLocal(&zslot, sizeof(Block), nullptr));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->counter, 0);
  EXPECT_EQ(z->text[0], '\0');
}

// ---- threads -------------------------------------------------------------------

int returns_argument(void* arg) { return static_cast<int>(reinterpret_cast<long>(arg)); }

TEST(MtThread, JoinGivesTheFunctionsResult) {
  std::vector<MtThread*> threads;
  for (long i = 0; i < 32; i++) {
    MtThread* t = MtThreadCreate(returns_argument, reinterpret_cast<void*>(i * 3));
    ASSERT_NE(t, nullptr);
    threads.push_back(t);
  }
  for (long i = 0; i < 32; i++) {
    int v = -1;
    ASSERT_EQ(MtThreadJoin(threads[i], &v), 0);
    EXPECT_EQ(v, i * 3);
    MtThreadRelease(threads[i]);
  }
  EXPECT_EQ(MtThreadJoin(nullptr, nullptr), -1);
  EXPECT_EQ(MtThreadCreate(nullptr, nullptr), nullptr);
}

std::atomic<int> g_released{0};
void count_release(void*) { g_released++; }

int exits_early(void* arg) {
  MtThreadAddDtor(count_release, arg);
  MtThreadExit(42);
}

TEST(MtThread, ExitSetsTheValueAndRunsDestructors) {
  g_released = 0;
  MtThread* t = MtThreadCreate(exits_early, nullptr);
  ASSERT_NE(t, nullptr);
  int v = 0;
  ASSERT_EQ(MtThreadJoin(t, &v), 0);
  MtThreadRelease(t);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(g_released, 1);
}

std::atomic<bool> g_go{false};
int waits_for_go(void*) {
  while (!g_go) MtThreadYield();
  return 5;
}

// The creator may release first; the record lives until the thread ends.
TEST(MtThread, ReleaseBeforeTheThreadEnds) {
  g_go = false;
  std::vector<MtThread*> threads;
  for (int i = 0; i < 16; i++) threads.push_back(MtThreadCreate(waits_for_go, nullptr));
  for (MtThread* t : threads) {
    ASSERT_NE(t, nullptr);
    MtThreadRelease(t);
  }
  g_go = true;
  // Nothing to join: the test passes when no record is used after its free
  // (AddressSanitizer) and the threads have ended by the time it exits.
  MtThread* last = MtThreadCreate(waits_for_go, nullptr);
  ASSERT_NE(last, nullptr);
  int v = 0;
  ASSERT_EQ(MtThreadJoin(last, &v), 0);
  EXPECT_EQ(v, 5);
  MtThreadRelease(last);
}

}  // namespace
