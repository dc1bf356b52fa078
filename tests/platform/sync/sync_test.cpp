/*
 * Drives handles, events, mutexes, threads and queued routines within one process, on unnamed
 * objects. State is probed with zero-time-out waits, which also take what they find: a successful
 * probe consumes an auto-reset event or adds a level of mutex ownership, so the order of the
 * checks is part of each test. Where a sleeping thread is needed, that thread publishes its id,
 * the test waits until it is blocked, and only then signals, pulses or queues. Results cross
 * threads through atomics or are read after a join.
 */
#include "platform/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/object.h"
#include "tests/support/blocked.h"

namespace plat {
namespace {

// Closes a handle at scope end.
struct H {
  // Null means there is nothing to close. Each H is the sole owner of its handle: a copy would
  // close it a second time, so arrays and lambdas are given the plain HANDLE or a reference.
  HANDLE h;
  H(HANDLE x = nullptr) : h(x) {}
  ~H() {
    if (h) close_handle(h);
  }
  operator HANDLE() const { return h; }
};

HANDLE manual_event(bool set = false) { return create_event(nullptr, TRUE, set, nullptr); }
HANDLE auto_event(bool set = false) { return create_event(nullptr, FALSE, set, nullptr); }

// A thread that waits on `handles` (any) and records the result.
struct Waiter {
  // Stays zero until the thread runs. The constructor spins on it, so a built Waiter has started
  // but is not necessarily asleep yet; tests that need it asleep also call wait_until_blocked.
  std::atomic<unsigned> tid{0};
  // Has to start as something other than WAIT_OBJECT_0, because tests poll it while the wait is
  // still going on and would take that value for a satisfied wait.
  std::atomic<DWORD> result{0xDEAD};
  std::thread t;
  Waiter(std::vector<HANDLE> handles, DWORD ms = INFINITE, bool all = false) {
    // The handles are copied into the thread, so the caller's vector may be a temporary. The
    // Waiter itself is captured by address and must stay put, which is why groups of them are held
    // through unique_ptr.
    t = std::thread([this, handles, ms, all] {
      tid = current_thread_id();
      result = wait_for_multiple(static_cast<DWORD>(handles.size()), handles.data(), all, ms);
    });
    while (tid == 0) std::this_thread::yield();
  }
  // Blocks until the wait ends, so a Waiter with an INFINITE time-out needs its objects signalled
  // before it goes out of scope.
  ~Waiter() {
    if (t.joinable()) t.join();
  }
  // Reading the result after the join guarantees the final value. Call it once; the destructor
  // then finds nothing left to join.
  DWORD join() {
    t.join();
    return result;
  }
};

TEST(Sync, HandlesAndArguments) {
  EXPECT_FALSE(close_handle(nullptr));
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
  HANDLE e = manual_event();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(e) % 4, 0u);
  HANDLE dup = nullptr;
  ASSERT_TRUE(duplicate_handle(current_process_handle(), e, current_process_handle(), &dup, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(close_handle(e));
  // The object lives on through the duplicate; the closed handle is dead.
  EXPECT_FALSE(set_event(e));
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(set_event(dup));
  EXPECT_EQ(wait_for_single(dup, 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(e, 0), WAIT_FAILED);
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(close_handle(dup));
  EXPECT_FALSE(close_handle(dup));

  H a(manual_event());
  // One more than the largest count accepted. All slots hold the same unset event, so the
  // 64-handle wait-any below times out instead of failing: repeats are refused only in a wait-all.
  HANDLE many[65];
  for (HANDLE& x : many) x = a;
  EXPECT_EQ(wait_for_multiple(0, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(wait_for_multiple(65, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(wait_for_multiple(64, many, FALSE, 0), WAIT_TIMEOUT);
  // The same object twice in a wait-all.
  EXPECT_EQ(wait_for_multiple(2, many, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  // A mutex is not an event.
  H m(create_mutex(nullptr, FALSE, nullptr));
  EXPECT_FALSE(set_event(m));
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
}

TEST(Sync, ManualAndAutoReset) {
  H m(manual_event(true)), a(auto_event(true));
  EXPECT_EQ(wait_for_single(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(m, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_EQ(wait_for_single(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(a, 0), WAIT_TIMEOUT);  // consumed
  reset_event(m);
  EXPECT_EQ(wait_for_single(m, 0), WAIT_TIMEOUT);
  set_event(a);
  set_event(a);  // setting a set event changes nothing
  EXPECT_EQ(wait_for_single(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(a, 0), WAIT_TIMEOUT);
}

TEST(Sync, TimeoutOnMonotonicClock) {
  H e(manual_event());
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  EXPECT_EQ(wait_for_single(e, 30), WAIT_TIMEOUT);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  // The nanosecond part may be negative and still come out right: from 1.990 s to 2.021 s gives
  // 1000 + (-969) = 31 ms. Only the lower bound is checked, since a busy machine may wake the
  // thread late.
  long elapsed_ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
  EXPECT_GE(elapsed_ms, 30);
}

TEST(Sync, AutoResetConsumedByExactlyOneWaiter) {
  // Repeated because the set races with the waiters: some may be asleep and others only on their
  // way into the wait, and one alone must win in either case.
  for (int round = 0; round < 50; ++round) {
    H ev(auto_event()), stop(manual_event());
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 6; ++i) waiters.push_back(std::make_unique<Waiter>(std::vector<HANDLE>{ev, stop}));
    set_event(ev);
    // Once some waiter has the event, release the rest through `stop`.
    bool one_got_it = false;
    while (!one_got_it) {
      for (auto& w : waiters) one_got_it = one_got_it || w->result.load() == WAIT_OBJECT_0;
      std::this_thread::yield();
    }
    set_event(stop);
    int consumed = 0;
    for (auto& w : waiters) {
      DWORD r = w->join();
      ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) << r;
      // Index 0 is the event and index 1 is `stop`, so this counts just the waiters that took the
      // event.
      consumed += r == WAIT_OBJECT_0;
    }
    EXPECT_EQ(consumed, 1) << "round " << round;
    EXPECT_EQ(wait_for_single(ev, 0), WAIT_TIMEOUT);
  }
}

TEST(Sync, LowestSignalledIndexWins) {
  H e[5] = {manual_event(), manual_event(), auto_event(), manual_event(), auto_event()};
  HANDLE hs[5] = {e[0], e[1], e[2], e[3], e[4]};
  // The higher index is set first, so a wait that went by order of setting would return 3 here
  // instead of 1.
  set_event(e[3]);
  set_event(e[1]);
  EXPECT_EQ(wait_for_multiple(5, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  reset_event(e[1]);
  reset_event(e[3]);
  set_event(e[4]);
  set_event(e[2]);
  EXPECT_EQ(wait_for_multiple(5, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
  // Only the winner was consumed.
  EXPECT_EQ(wait_for_single(e[4], 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(e[2], 0), WAIT_TIMEOUT);
}

TEST(Sync, WaitAllTakesEverythingOrNothing) {
  H a1(auto_event()), a2(auto_event()), m(manual_event());
  HANDLE hs[3] = {a1, a2, m};
  set_event(a1);
  set_event(m);
  EXPECT_EQ(wait_for_multiple(3, hs, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(wait_for_single(a1, 0), WAIT_OBJECT_0);  // not consumed by the failed wait-all
  set_event(a1);
  set_event(a2);
  EXPECT_EQ(wait_for_multiple(3, hs, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(a1, 0), WAIT_TIMEOUT);
  EXPECT_EQ(wait_for_single(a2, 0), WAIT_TIMEOUT);
  EXPECT_EQ(wait_for_single(m, 0), WAIT_OBJECT_0);

  // A blocked wait-all completes when the last object comes.
  reset_event(m);
  set_event(a1);
  Waiter w({a1, a2, m}, INFINITE, true);
  ASSERT_TRUE(qtest::wait_until_blocked(w.tid));
  // Two of the three are now signalled, which must not complete the wait; setting a2 does.
  set_event(m);
  set_event(a2);
  EXPECT_EQ(w.join(), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(a1, 0), WAIT_TIMEOUT);

  // With a mutex another thread owns, nothing is taken.
  H mx(create_mutex(nullptr, FALSE, nullptr));
  // 1 means the owner thread holds the mutex, 2 tells it to let go. The release has to happen on
  // that thread, as ownership belongs to a thread.
  std::atomic<int> phase{0};
  std::thread owner([&] {
    wait_for_single(mx, INFINITE);
    phase = 1;
    while (phase != 2) std::this_thread::yield();
    release_mutex(mx);
  });
  while (phase != 1) std::this_thread::yield();
  set_event(a1);
  HANDLE hm[2] = {a1, mx};
  EXPECT_EQ(wait_for_multiple(2, hm, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(wait_for_single(a1, 0), WAIT_OBJECT_0);
  set_event(a1);
  phase = 2;
  owner.join();
  // This thread now owns the mutex and must release it, or the wait-all in the thread below could
  // never complete.
  EXPECT_EQ(wait_for_multiple(2, hm, TRUE, 1000), WAIT_OBJECT_0);
  EXPECT_TRUE(release_mutex(mx));

  // A free mutex and an event not yet set: the wait-all sleeps (rather than
  // spinning) and takes both when the event comes.
  H later(auto_event());
  std::atomic<unsigned> tid{0};
  std::atomic<DWORD> result{0};
  std::atomic<bool> released{false};
  std::thread both([&] {
    tid = current_thread_id();
    HANDLE pair[2] = {mx, later};
    result = wait_for_multiple(2, pair, TRUE, 20000);
    released = release_mutex(mx) != 0;
  });
  while (!tid) std::this_thread::yield();
  ASSERT_TRUE(qtest::wait_until_blocked(tid));
  set_event(later);
  both.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_TRUE(released.load());
}

TEST(Sync, PulseReleasesOnlyCurrentWaiters) {
  // Manual reset: every current waiter, nobody later.
  H m(manual_event());
  std::vector<std::unique_ptr<Waiter>> ws;
  // The time-out turns a missed pulse into a failed check instead of a hang.
  for (int i = 0; i < 3; ++i) ws.push_back(std::make_unique<Waiter>(std::vector<HANDLE>{m}, 10000));
  // A pulse is not remembered, so a thread still on its way into the wait would miss it. All three
  // must be asleep first.
  for (auto& w : ws) ASSERT_TRUE(qtest::wait_until_blocked(w->tid));
  EXPECT_TRUE(pulse_event(m));
  for (auto& w : ws) EXPECT_EQ(w->join(), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(m, 0), WAIT_TIMEOUT);

  // Auto reset: one current waiter.
  H a(auto_event()), stop(manual_event());
  ws.clear();
  for (int i = 0; i < 3; ++i) ws.push_back(std::make_unique<Waiter>(std::vector<HANDLE>{a, stop}));
  for (auto& w : ws) ASSERT_TRUE(qtest::wait_until_blocked(w->tid));
  EXPECT_TRUE(pulse_event(a));
  bool released = false;
  // Wait for the pulse to reach its one waiter before setting `stop`, which is there to free the
  // other two from their endless waits.
  while (!released) {
    for (auto& w : ws) released = released || w->result.load() == WAIT_OBJECT_0;
    std::this_thread::yield();
  }
  set_event(stop);
  int got = 0;
  for (auto& w : ws) got += w->join() == WAIT_OBJECT_0;
  EXPECT_EQ(got, 1);
  EXPECT_EQ(wait_for_single(a, 0), WAIT_TIMEOUT);

  // Without waiters a pulse leaves nothing behind, and resets a set event.
  EXPECT_TRUE(pulse_event(a));
  EXPECT_EQ(wait_for_single(a, 0), WAIT_TIMEOUT);
  set_event(m);
  EXPECT_TRUE(pulse_event(m));
  EXPECT_EQ(wait_for_single(m, 0), WAIT_TIMEOUT);
}

// The routine receives only a number, so it finds its log through this pointer. It is a plain
// pointer: repoint it only while no routine can be running, as the second half of the test does
// before any routine is queued to its thread.
std::vector<ULONG_PTR>* g_apc_log;
void record_apc(ULONG_PTR v) { g_apc_log->push_back(v); }

TEST(Sync, AlertableWaitRunsCompletionRoutines) {
  std::vector<ULONG_PTR> log;
  g_apc_log = &log;
  HANDLE self = nullptr;
  // The duplicate names this particular thread even when another thread uses it; the second half
  // depends on that to queue from outside.
  ASSERT_TRUE(duplicate_handle(current_process_handle(), current_thread_handle(), current_process_handle(), &self, 0,
                               FALSE, DUPLICATE_SAME_ACCESS));
  H ev(manual_event());
  ASSERT_TRUE(queue_apc(record_apc, self, 1));
  ASSERT_TRUE(queue_apc(record_apc, self, 2));
  // Not alertable: routines wait.
  EXPECT_EQ(wait_for_single(ev, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(log.empty());
  // Alertable: they run, in order, even with the event set.
  set_event(ev);
  // The routines take precedence and the wait ends without looking to the event, so the same wait
  // has to be repeated to get WAIT_OBJECT_0.
  EXPECT_EQ(wait_for_single_ex(ev, INFINITE, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(log, (std::vector<ULONG_PTR>{1, 2}));
  EXPECT_EQ(wait_for_single_ex(ev, INFINITE, TRUE), WAIT_OBJECT_0);
  EXPECT_EQ(sleep_ex(0, TRUE), 0u);
  close_handle(self);

  // Queued from another thread while the target sleeps alertably.
  std::atomic<HANDLE> target{nullptr};
  std::atomic<unsigned> tid{0};
  std::atomic<DWORD> result{0};
  std::vector<ULONG_PTR> log2;
  std::thread t([&] {
    HANDLE h;
    duplicate_handle(current_process_handle(), current_thread_handle(), current_process_handle(), &h, 0, FALSE, 0);
    g_apc_log = &log2;
    // Stored before tid, because the main thread spins on tid and then uses target without
    // checking it.
    target = h;
    tid = current_thread_id();
    result = sleep_ex(INFINITE, TRUE);
  });
  while (!tid) std::this_thread::yield();
  ASSERT_TRUE(qtest::wait_until_blocked(tid));
  ASSERT_TRUE(queue_apc(record_apc, target, 7));
  t.join();
  EXPECT_EQ(result.load(), WAIT_IO_COMPLETION);
  EXPECT_EQ(log2, std::vector<ULONG_PTR>{7});
  // The thread has ended: its handle is signalled and takes no routines.
  EXPECT_EQ(wait_for_single(target, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(queue_apc(record_apc, target, 8));
  EXPECT_EQ(last_error(), ERROR_GEN_FAILURE);
  close_handle(target);
}

TEST(Sync, CompletionsFromStandIns) {
  std::shared_ptr<ThreadObject> me = current_thread();
  int ran = 0;
  // The routine runs on this thread, inside the alertable sleep, so the counter needs no atomic.
  ASSERT_TRUE(queue_completion(me, [&] { ++ran; }));
  EXPECT_EQ(sleep_ex(1000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(ran, 1);
  // A SignalObject is waitable like an event.
  auto sig = std::make_shared<SignalObject>(true, false);
  H h(handle_new(sig));
  EXPECT_EQ(wait_for_single(h, 0), WAIT_TIMEOUT);
  // Signals through the object itself, since set_event refuses this kind of handle.
  sig->set();
  EXPECT_EQ(wait_for_single(h, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(set_event(h));  // not an event
}

// The argument is an array of two: an event to wait for, and the address of an atomic passed in
// the shape of a handle. Both live on the test's stack, so the test must see the thread finish
// before it returns.
DWORD thread_fn(void* arg) {
  auto* gate = static_cast<HANDLE*>(arg);
  wait_for_single(gate[0], INFINITE);
  reinterpret_cast<std::atomic<DWORD>*>(gate[1])->store(current_thread_id());
  return 0xFFFFFFFE;
}

DWORD exit_thread_fn(void*) { exit_thread(42); }

TEST(Sync, ThreadsAndTheirHandles) {
  H gate(manual_event());
  std::atomic<DWORD> seen{0};
  HANDLE args[2] = {gate, reinterpret_cast<HANDLE>(&seen)};
  DWORD tid = 0;
  H t(create_thread(nullptr, 0, thread_fn, args, 0, &tid));
  ASSERT_NE(t.h, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(thread_id_of(t), tid);
  DWORD code = 0;
  ASSERT_TRUE(thread_exit_code(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(wait_for_single(t, 0), WAIT_TIMEOUT);
  set_event(gate);
  EXPECT_EQ(wait_for_single(t, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(seen.load(), tid);
  ASSERT_TRUE(thread_exit_code(t, &code));
  // A value with the top bit set shows that the exit code comes back as a full 32-bit unsigned
  // number.
  EXPECT_EQ(code, 0xFFFFFFFEu);

  H t2(create_thread(nullptr, 256 * 1024, exit_thread_fn, nullptr, 0, nullptr));
  EXPECT_EQ(wait_for_single(t2, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(thread_exit_code(t2, &code));
  EXPECT_EQ(code, 42u);

  EXPECT_EQ(create_thread(nullptr, 0, exit_thread_fn, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
  EXPECT_EQ(last_error(), ERROR_NOT_SUPPORTED);

  // A thread this layer did not start, once it has a handle.
  std::atomic<HANDLE> h{nullptr};
  std::atomic<bool> go{false};
  std::thread other([&] {
    HANDLE x;
    duplicate_handle(current_process_handle(), current_thread_handle(), current_process_handle(), &x, 0, FALSE, 0);
    h = x;
    while (!go) std::this_thread::yield();
  });
  while (!h) std::this_thread::yield();
  EXPECT_EQ(wait_for_single(h, 0), WAIT_TIMEOUT);
  HANDLE pair[2] = {gate, h.load()};
  // The gate is a manual-reset event left set from above. Without this reset the wait-any would
  // return index 0 at once and say nothing about the thread's end.
  reset_event(gate);
  go = true;
  EXPECT_EQ(wait_for_multiple(2, pair, FALSE, 10000), WAIT_OBJECT_0 + 1);
  other.join();
  close_handle(h);
}

TEST(Sync, MutexRecursionOwnershipAndAbandonment) {
  // Creation with ownership counts as depth 1 and the two waits below make it 3. After two
  // releases the depth is 1, so other threads are still shut out; the third release frees it.
  H m(create_mutex(nullptr, TRUE, nullptr));
  EXPECT_EQ(last_error(), ERROR_SUCCESS);
  EXPECT_EQ(wait_for_single(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(wait_for_single(m, 0), WAIT_OBJECT_0);  // depth 3
  std::thread other([&] {
    EXPECT_FALSE(release_mutex(m));
    EXPECT_EQ(last_error(), ERROR_NOT_OWNER);
    EXPECT_EQ(wait_for_single(m, 0), WAIT_TIMEOUT);
  });
  other.join();
  EXPECT_TRUE(release_mutex(m));
  EXPECT_TRUE(release_mutex(m));
  std::thread still_held([&] { EXPECT_EQ(wait_for_single(m, 0), WAIT_TIMEOUT); });
  still_held.join();
  EXPECT_TRUE(release_mutex(m));
  EXPECT_FALSE(release_mutex(m));
  EXPECT_EQ(last_error(), ERROR_NOT_OWNER);

  // A thread that ends owning it leaves it abandoned, once.
  std::thread quitter([&] { EXPECT_EQ(wait_for_single(m, 0), WAIT_OBJECT_0); });
  quitter.join();
  H e(manual_event());
  HANDLE hs[2] = {e, m};
  // The code carries the index as well: 1 for the mutex in hs. An abandoned result still grants
  // ownership, so a release must follow.
  EXPECT_EQ(wait_for_multiple(2, hs, FALSE, 10000), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(release_mutex(m));
  EXPECT_EQ(wait_for_single(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(release_mutex(m));

  // A waiter blocked on it wakes when the owner ends.
  std::atomic<int> phase{0};
  std::thread owner([&] {
    wait_for_single(m, INFINITE);
    phase = 1;
    while (phase != 2) std::this_thread::yield();
  });
  while (phase != 1) std::this_thread::yield();
  Waiter w({m}, 10000);
  ASSERT_TRUE(qtest::wait_until_blocked(w.tid));
  // The owner now ends without releasing, which is what abandons the mutex.
  phase = 2;
  owner.join();
  // The waiter's thread also ended as owner, so the mutex is abandoned once more here; a check
  // added below would see that first.
  EXPECT_EQ(w.join(), WAIT_ABANDONED_0);
}

TEST(Sync, ManyThreads) {
  // Mutual exclusion: a plain counter under the mutex.
  H m(create_mutex(nullptr, FALSE, nullptr));
  // Deliberately not atomic: the mutex alone must keep increments from being lost, and the total
  // has to be 8 * 1000 = 8000.
  long counter = 0;
  constexpr int kThreads = 8, kRounds = 1000;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        ASSERT_EQ(wait_for_single(m, INFINITE), WAIT_OBJECT_0);
        ++counter;
        release_mutex(m);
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
      // The last thread closes the ring: for i = 7, (7 + 1) % 8 = 0.
      HANDLE mine = ring[i], next = ring[(i + 1) % kThreads];
      for (int r = 0; r < 300; ++r) {
        ASSERT_EQ(wait_for_single(mine, 20000), WAIT_OBJECT_0);
        passes++;
        set_event(next);
      }
    });
  // Puts in the single token. Each thread passes it on 300 times, giving 2400 passes, and the
  // final pass leaves ring[0] set with nobody to take it.
  set_event(ring[0]);
  for (auto& t : ts) t.join();
  EXPECT_EQ(passes.load(), kThreads * 300L);
  for (HANDLE h : ring) close_handle(h);

  // Consumers with short time-outs competing for one auto-reset event: each
  // set lets exactly one wait through.
  H ev(auto_event());
  std::atomic<long> taken{0};
  std::atomic<bool> done{false};
  ts.clear();
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      while (!done) {
        // The 2 ms limit makes time-outs collide with sets, and lets the thread notice `done` soon
        // after the last round.
        if (wait_for_single(ev, 2) == WAIT_OBJECT_0) taken++;
      }
    });
  // Each set must be taken before the next one, because setting an event that is already set is
  // lost and the count would fall short. A count above i means one set let two waits through.
  for (long i = 1; i <= 1000; ++i) {
    set_event(ev);
    while (taken.load() < i) std::this_thread::yield();
    ASSERT_EQ(taken.load(), i);
  }
  done = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(taken.load(), 1000);
}

}  // namespace
}  // namespace plat
