// The event pair: its signalling modes, waiters on several threads, and a
// named pair shared with another process.
#include "foundation/os/mtevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/support/child_process.h"
#include "tests/foundation/support/root_env.h"
#include "tests/support/blocked.h"

namespace {

TEST(MtEvent, ModesLeaveTheExpectedState) {
  MtEvent* e = MtEventCreate(nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(MtEventWait(e, 0), 1);
  // Set all: stays signalled for every wait.
  EXPECT_NE(MtEventSignal(e, MT_EVENT_SET_ALL), 0);
  EXPECT_EQ(MtEventWait(e, 0), 0);
  EXPECT_EQ(MtEventWait(e, 0), 0);
  // Set one: clears "all", and one wait takes it.
  EXPECT_NE(MtEventSignal(e, MT_EVENT_SET_ONE), 0);
  EXPECT_EQ(MtEventWait(e, 0), 0);
  EXPECT_EQ(MtEventWait(e, 0), 1);
  // Pulses release current waiters only, and clear the other event.
  MtEventSignal(e, MT_EVENT_SET_ALL);
  EXPECT_NE(MtEventSignal(e, MT_EVENT_PULSE_ONE), 0);
  EXPECT_EQ(MtEventWait(e, 0), 1);
  MtEventSignal(e, MT_EVENT_SET_ONE);
  EXPECT_NE(MtEventSignal(e, MT_EVENT_PULSE_ALL), 0);
  EXPECT_EQ(MtEventWait(e, 0), 1);
  EXPECT_EQ(MtEventSignal(e, 9), 0);
  EXPECT_EQ(MtEventWait(nullptr, 0), -1);
  MtEventDestroy(e);
}

TEST(MtEvent, SetAllWakesEveryWaiterSetOneWakesOne) {
  MtEvent* e = MtEventCreate(nullptr);
  ASSERT_NE(e, nullptr);
  constexpr int kWaiters = 6;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; i++)
    threads.emplace_back([&] {
      if (MtEventWait(e, plat::INFINITE) == 0) woken++;
    });
  // Two "set one" signals release exactly two waiters: each is taken once.
  MtEventSignal(e, MT_EVENT_SET_ONE);
  while (woken < 1) std::this_thread::yield();
  MtEventSignal(e, MT_EVENT_SET_ONE);
  while (woken < 2) std::this_thread::yield();
  EXPECT_EQ(MtEventWait(e, 0), 1);  // nothing left signalled
  EXPECT_EQ(woken, 2);
  MtEventSignal(e, MT_EVENT_SET_ALL);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, kWaiters);
  MtEventDestroy(e);
}

// With three threads asleep in the wait: pulse one releases one of them, and
// the other two sleep on; pulse all releases the three. A pulse leaves
// nothing signalled.
TEST(MtEvent, PulsesReleaseOneOrAllOfThreeWaiters) {
  MtEvent* e = MtEventCreate(nullptr);
  ASSERT_NE(e, nullptr);
  constexpr int kWaiters = 3;
  std::atomic<unsigned> tids[kWaiters] = {};
  std::atomic<bool> released[kWaiters] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; i++)
    threads.emplace_back([&, i] {
      tids[i] = plat::current_thread_id();
      if (MtEventWait(e, plat::INFINITE) == 0) released[i] = true;
    });
  auto finish = [&] {
    MtEventSignal(e, MT_EVENT_SET_ALL);
    for (auto& t : threads) t.join();
    MtEventDestroy(e);
  };
  auto count = [&] {
    int n = 0;
    for (auto& r : released) n += r ? 1 : 0;
    return n;
  };
  // Every thread that was not released is asleep in the wait.
  auto others_asleep = [&] {
    for (int i = 0; i < kWaiters; i++)
      if (!released[i] && (tids[i] == 0 || !qtest::thread_in_futex_waitv(tids[i]))) return false;
    return true;
  };
  if (!qtest::yield_until(others_asleep)) {
    ADD_FAILURE() << "the waiters did not block";
    return finish();
  }

  EXPECT_NE(MtEventSignal(e, MT_EVENT_PULSE_ONE), 0);
  EXPECT_TRUE(qtest::yield_until([&] { return count() >= 1; }));
  // Once the other two sleep again, they were not released.
  EXPECT_TRUE(qtest::yield_until(others_asleep));
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(MtEventWait(e, 0), 1);

  EXPECT_NE(MtEventSignal(e, MT_EVENT_PULSE_ALL), 0);
  EXPECT_TRUE(qtest::yield_until([&] { return count() == kWaiters; }));
  EXPECT_EQ(MtEventWait(e, 0), 1);
  finish();
}

// A named pair made by another process is the same pair: it sees our
// signal, and we see its.
TEST(MtEvent, NamedPairSignalledFromAnotherProcess) {
  MtEvent* e = MtEventCreate("presence");
  ASSERT_NE(e, nullptr);
  {
    ftest::Child child(YX_OS_CHILD, {"wait", "presence", "60000"});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.read_line(), "ready");
    MtEventSignal(e, MT_EVENT_SET_ONE);
    EXPECT_EQ(child.read_line(), "0");
    EXPECT_EQ(child.wait(), 0);
  }
  EXPECT_EQ(MtEventWait(e, 0), 1);  // the child took the one signal
  ftest::ChildResult r = ftest::run_child(YX_OS_CHILD, {}, {"signal-event", "presence", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(MtEventWait(e, 0), 0);
  // The kernel names of the pair.
  for (const char* kind : {"mre::", "are::"}) {
    plat::HANDLE h = plat::open_event(plat::EVENT_ALL_ACCESS, plat::FALSE,
                                      (std::string("Global\\ZQK_event::") + kind + "presence").c_str());
    EXPECT_NE(h, nullptr) << kind;
    if (h) plat::close_handle(h);
  }
  MtEventDestroy(e);
}

TEST(MtEvent, NamesThatDoNotFitAreRefused) {
  // "Global\ZQK_event::mre::" takes 23 of the 259 characters.
  MtEvent* e = MtEventCreate(std::string(259 - 23, 'n').c_str());
  EXPECT_NE(e, nullptr);
  MtEventDestroy(e);
  EXPECT_EQ(MtEventCreate(std::string(259 - 22, 'n').c_str()), nullptr);
}

}  // namespace
