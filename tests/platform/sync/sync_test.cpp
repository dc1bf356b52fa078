#include "platform/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/object.h"
#include "tests/platform/sync/blocked.h"

namespace plat {
namespace {

// Closes a handle at scope end.
struct H {
  HANDLE h;
  H(HANDLE x = nullptr) : h(x) {}
  ~H() {
    if (h) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

HANDLE manual_event(bool set = false) { return CreateEvent(nullptr, TRUE, set, nullptr); }
HANDLE auto_event(bool set = false) { return CreateEvent(nullptr, FALSE, set, nullptr); }

// A thread that waits on `handles` (any) and records the result.
struct Waiter {
  std::atomic<unsigned> tid{0};
  std::atomic<DWORD> result{0xDEAD};
  std::thread t;
  Waiter(std::vector<HANDLE> handles, DWORD ms = INFINITE, bool all = false) {
    t = std::thread([this, handles, ms, all] {
      tid = GetCurrentThreadId();
      result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), all, ms);
    });
    while (tid == 0) std::this_thread::yield();
  }
  ~Waiter() {
    if (t.joinable()) t.join();
  }
  DWORD join() {
    t.join();
    return result;
  }
};

TEST(Sync, HandlesAndArguments) {
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
  HANDLE e = manual_event();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(e) % 4, 0u);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(CloseHandle(e));
  // The object lives on through the duplicate; the closed handle is dead.
  EXPECT_FALSE(SetEvent(e));
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(SetEvent(dup));
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(dup));
  EXPECT_FALSE(CloseHandle(dup));

  H a(manual_event());
  HANDLE many[65];
  for (HANDLE& x : many) x = a;
  EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(65, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(64, many, FALSE, 0), WAIT_TIMEOUT);
  // The same object twice in a wait-all.
  EXPECT_EQ(WaitForMultipleObjects(2, many, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  // A mutex is not an event.
  H m(CreateMutex(nullptr, FALSE, nullptr));
  EXPECT_FALSE(SetEvent(m));
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
}

TEST(Sync, ManualAndAutoReset) {
  H m(manual_event(true)), a(auto_event(true));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);  // consumed
  ResetEvent(m);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  SetEvent(a);
  SetEvent(a);  // setting a set event changes nothing
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
}

TEST(Sync, TimeoutOnMonotonicClock) {
  H e(manual_event());
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  long elapsed_ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
  EXPECT_GE(elapsed_ms, 30);
}

TEST(Sync, AutoResetConsumedByExactlyOneWaiter) {
  for (int round = 0; round < 50; ++round) {
    H ev(auto_event()), stop(manual_event());
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 6; ++i) waiters.push_back(std::make_unique<Waiter>(std::vector<HANDLE>{ev, stop}));
    SetEvent(ev);
    // Once some waiter has the event, release the rest through `stop`.
    bool one_got_it = false;
    while (!one_got_it) {
      for (auto& w : waiters) one_got_it = one_got_it || w->result.load() == WAIT_OBJECT_0;
      std::this_thread::yield();
    }
    SetEvent(stop);
    int consumed = 0;
    for (auto& w : waiters) {
      DWORD r = w->join();
      ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) << r;
      consumed += r == WAIT_OBJECT_0;
    }
    EXPECT_EQ(consumed, 1) << "round " << round;
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  }
}

TEST(Sync, LowestSignalledIndexWins) {
  H e[5] = {manual_event(), manual_event(), auto_event(), manual_event(), auto_event()};
  HANDLE hs[5] = {e[0], e[1], e[2], e[3], e[4]};
  SetEvent(e[3]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(5, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  ResetEvent(e[1]);
  ResetEvent(e[3]);
  SetEvent(e[4]);
  SetEvent(e[2]);
  EXPECT_EQ(WaitForMultipleObjects(5, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
  // Only the winner was consumed.
  EXPECT_EQ(WaitForSingleObject(e[4], 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e[2], 0), WAIT_TIMEOUT);
}

TEST(Sync, WaitAllTakesEverythingOrNothing) {
  H a1(auto_event()), a2(auto_event()), m(manual_event());
  HANDLE hs[3] = {a1, a2, m};
  SetEvent(a1);
  SetEvent(m);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(a1, 0), WAIT_OBJECT_0);  // not consumed by the failed wait-all
  SetEvent(a1);
  SetEvent(a2);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a1, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(a2, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);

  // A blocked wait-all completes when the last object comes.
  ResetEvent(m);
  SetEvent(a1);
  Waiter w({a1, a2, m}, INFINITE, true);
  ASSERT_TRUE(qtest::wait_until_blocked(w.tid));
  SetEvent(m);
  SetEvent(a2);
  EXPECT_EQ(w.join(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a1, 0), WAIT_TIMEOUT);

  // With a mutex another thread owns, nothing is taken.
  H mx(CreateMutex(nullptr, FALSE, nullptr));
  std::atomic<int> phase{0};
  std::thread owner([&] {
    WaitForSingleObject(mx, INFINITE);
    phase = 1;
    while (phase != 2) std::this_thread::yield();
    ReleaseMutex(mx);
  });
  while (phase != 1) std::this_thread::yield();
  SetEvent(a1);
  HANDLE hm[2] = {a1, mx};
  EXPECT_EQ(WaitForMultipleObjects(2, hm, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(a1, 0), WAIT_OBJECT_0);
  SetEvent(a1);
  phase = 2;
  owner.join();
  EXPECT_EQ(WaitForMultipleObjects(2, hm, TRUE, 1000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mx));

  // A free mutex and an event not yet set: the wait-all sleeps (rather than
  // spinning) and takes both when the event comes.
  H later(auto_event());
  std::atomic<unsigned> tid{0};
  std::atomic<DWORD> result{0};
  std::atomic<bool> released{false};
  std::thread both([&] {
    tid = GetCurrentThreadId();
    HANDLE pair[2] = {mx, later};
    result = WaitForMultipleObjects(2, pair, TRUE, 20000);
    released = ReleaseMutex(mx) != 0;
  });
  while (!tid) std::this_thread::yield();
  ASSERT_TRUE(qtest::wait_until_blocked(tid));
  SetEvent(later);
  both.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_TRUE(released.load());
}

TEST(Sync, PulseReleasesOnlyCurrentWaiters) {
  // Manual reset: every current waiter, nobody later.
  H m(manual_event());
  std::vector<std::unique_ptr<Waiter>> ws;
  for (int i = 0; i < 3; ++i) ws.push_back(std::make_unique<Waiter>(std::vector<HANDLE>{m}, 10000));
  for (auto& w : ws) ASSERT_TRUE(qtest::wait_until_blocked(w->tid));
  EXPECT_TRUE(PulseEvent(m));
  for (auto& w : ws) EXPECT_EQ(w->join(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);

  // Auto reset: one current waiter.
  H a(auto_event()), stop(manual_event());
  ws.clear();
  for (int i = 0; i < 3; ++i) ws.push_back(std::make_unique<Waiter>(std::vector<HANDLE>{a, stop}));
  for (auto& w : ws) ASSERT_TRUE(qtest::wait_until_blocked(w->tid));
  EXPECT_TRUE(PulseEvent(a));
  bool released = false;
  while (!released) {
    for (auto& w : ws) released = released || w->result.load() == WAIT_OBJECT_0;
    std::this_thread::yield();
  }
  SetEvent(stop);
  int got = 0;
  for (auto& w : ws) got += w->join() == WAIT_OBJECT_0;
  EXPECT_EQ(got, 1);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);

  // Without waiters a pulse leaves nothing behind, and resets a set event.
  EXPECT_TRUE(PulseEvent(a));
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  SetEvent(m);
  EXPECT_TRUE(PulseEvent(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
}

std::vector<ULONG_PTR>* g_apc_log;
void record_apc(ULONG_PTR v) { g_apc_log->push_back(v); }

TEST(Sync, AlertableWaitRunsCompletionRoutines) {
  std::vector<ULONG_PTR> log;
  g_apc_log = &log;
  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  H ev(manual_event());
  ASSERT_TRUE(QueueUserAPC(record_apc, self, 1));
  ASSERT_TRUE(QueueUserAPC(record_apc, self, 2));
  // Not alertable: routines wait.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(log.empty());
  // Alertable: they run, in order, even with the event set.
  SetEvent(ev);
  EXPECT_EQ(WaitForSingleObjectEx(ev, INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(log, (std::vector<ULONG_PTR>{1, 2}));
  EXPECT_EQ(WaitForSingleObjectEx(ev, INFINITE, TRUE), WAIT_OBJECT_0);
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  CloseHandle(self);

  // Queued from another thread while the target sleeps alertably.
  std::atomic<HANDLE> target{nullptr};
  std::atomic<unsigned> tid{0};
  std::atomic<DWORD> result{0};
  std::vector<ULONG_PTR> log2;
  std::thread t([&] {
    HANDLE h;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, 0, FALSE, 0);
    g_apc_log = &log2;
    target = h;
    tid = GetCurrentThreadId();
    result = SleepEx(INFINITE, TRUE);
  });
  while (!tid) std::this_thread::yield();
  ASSERT_TRUE(qtest::wait_until_blocked(tid));
  ASSERT_TRUE(QueueUserAPC(record_apc, target, 7));
  t.join();
  EXPECT_EQ(result.load(), WAIT_IO_COMPLETION);
  EXPECT_EQ(log2, std::vector<ULONG_PTR>{7});
  // The thread has ended: its handle is signalled and takes no routines.
  EXPECT_EQ(WaitForSingleObject(target, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(QueueUserAPC(record_apc, target, 8));
  EXPECT_EQ(last_error(), ERROR_GEN_FAILURE);
  CloseHandle(target);
}

TEST(Sync, CompletionsFromStandIns) {
  std::shared_ptr<ThreadObject> me = current_thread();
  int ran = 0;
  ASSERT_TRUE(queue_completion(me, [&] { ++ran; }));
  EXPECT_EQ(SleepEx(1000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(ran, 1);
  // A SignalObject is waitable like an event.
  auto sig = std::make_shared<SignalObject>(true, false);
  H h(handle_new(sig));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  sig->set();
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(SetEvent(h));  // not an event
}

DWORD thread_fn(void* arg) {
  auto* gate = static_cast<HANDLE*>(arg);
  WaitForSingleObject(gate[0], INFINITE);
  reinterpret_cast<std::atomic<DWORD>*>(gate[1])->store(GetCurrentThreadId());
  return 0xFFFFFFFE;
}

DWORD exit_thread_fn(void*) { ExitThread(42); }

TEST(Sync, ThreadsAndTheirHandles) {
  H gate(manual_event());
  std::atomic<DWORD> seen{0};
  HANDLE args[2] = {gate, reinterpret_cast<HANDLE>(&seen)};
  DWORD tid = 0;
  H t(CreateThread(nullptr, 0, thread_fn, args, 0, &tid));
  ASSERT_NE(t.h, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(GetThreadId(t), tid);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(seen.load(), tid);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 0xFFFFFFFEu);

  H t2(CreateThread(nullptr, 256 * 1024, exit_thread_fn, nullptr, 0, nullptr));
  EXPECT_EQ(WaitForSingleObject(t2, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t2, &code));
  EXPECT_EQ(code, 42u);

  EXPECT_EQ(CreateThread(nullptr, 0, exit_thread_fn, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
  EXPECT_EQ(last_error(), ERROR_NOT_SUPPORTED);

  // A thread this layer did not start, once it has a handle.
  std::atomic<HANDLE> h{nullptr};
  std::atomic<bool> go{false};
  std::thread other([&] {
    HANDLE x;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &x, 0, FALSE, 0);
    h = x;
    while (!go) std::this_thread::yield();
  });
  while (!h) std::this_thread::yield();
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  HANDLE pair[2] = {gate, h.load()};
  ResetEvent(gate);
  go = true;
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 10000), WAIT_OBJECT_0 + 1);
  other.join();
  CloseHandle(h);
}

TEST(Sync, MutexRecursionOwnershipAndAbandonment) {
  H m(CreateMutex(nullptr, TRUE, nullptr));
  EXPECT_EQ(last_error(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // depth 3
  std::thread other([&] {
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(last_error(), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  });
  other.join();
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread still_held([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); });
  still_held.join();
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(last_error(), ERROR_NOT_OWNER);

  // A thread that ends owning it leaves it abandoned, once.
  std::thread quitter([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); });
  quitter.join();
  H e(manual_event());
  HANDLE hs[2] = {e, m};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 10000), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));

  // A waiter blocked on it wakes when the owner ends.
  std::atomic<int> phase{0};
  std::thread owner([&] {
    WaitForSingleObject(m, INFINITE);
    phase = 1;
    while (phase != 2) std::this_thread::yield();
  });
  while (phase != 1) std::this_thread::yield();
  Waiter w({m}, 10000);
  ASSERT_TRUE(qtest::wait_until_blocked(w.tid));
  phase = 2;
  owner.join();
  EXPECT_EQ(w.join(), WAIT_ABANDONED_0);
}

TEST(Sync, ManyThreads) {
  // Mutual exclusion: a plain counter under the mutex.
  H m(CreateMutex(nullptr, FALSE, nullptr));
  long counter = 0;
  constexpr int kThreads = 8, kRounds = 1000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
        ++counter;
        ReleaseMutex(m);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);

  // A token passed around a ring of auto-reset events: a lost wake-up would
  // stop the ring.
  std::vector<HANDLE> ring;
  for (int i = 0; i < kThreads; ++i) ring.push_back(auto_event());
  std::atomic<long> passes{0};
  ts.clear();
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      HANDLE mine = ring[i], next = ring[(i + 1) % kThreads];
      for (int r = 0; r < 300; ++r) {
        ASSERT_EQ(WaitForSingleObject(mine, 20000), WAIT_OBJECT_0);
        passes++;
        SetEvent(next);
      }
    });
  SetEvent(ring[0]);
  for (auto& t : ts) t.join();
  EXPECT_EQ(passes.load(), kThreads * 300L);
  for (HANDLE h : ring) CloseHandle(h);

  // Consumers with short time-outs competing for one auto-reset event: each
  // set lets exactly one wait through.
  H ev(auto_event());
  std::atomic<long> taken{0};
  std::atomic<bool> done{false};
  ts.clear();
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      while (!done) {
        if (WaitForSingleObject(ev, 2) == WAIT_OBJECT_0) taken++;
      }
    });
  for (long i = 1; i <= 1000; ++i) {
    SetEvent(ev);
    while (taken.load() < i) std::this_thread::yield();
    ASSERT_EQ(taken.load(), i);
  }
  done = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(taken.load(), 1000);
}

}  // namespace
}  // namespace plat
