// Event triggers: delivery rules on one environment (the test thread plays
// the loop thread and reads the trigger socket itself), and other threads
// waking a running loop.
#include "webcontrol/trigger/event_trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/yxsock.h"
#include "platform/sock/sock.h"
#include "webcontrol/trigger/event_trigger_internal.h"

namespace {

// One delivery as a callback saw it. The defaulted comparison lets a test compare the whole
// recorded vector at once, so a wrong order, a missing or extra delivery, or the wrong listener
// all fail the same expectation.
struct Call {
  void *argument;
  std::uint32_t key;
  std::uint32_t value;
  bool operator==(const Call &) const = default;
};

// Shared by the tests and unguarded: it is filled on the test thread, and SetUp empties it. A
// callback that may run on another thread needs storage of its own, as Collector has.
std::vector<Call> g_calls;

// The argument is kept as an address, so registrations of this one function with &a and &b can be
// told apart in the recorded calls.
int record(T_env *, std::uint32_t key, std::uint32_t value, void *argument) {
  g_calls.push_back({argument, key, value});
  return 0;
}

class Triggers : public ::testing::Test {
 protected:
  // Each test gets a fresh environment, so listeners and pending firings do not carry over.
  // Sockets start first because adding a listener opens a socket pair.
  void SetUp() override {
    plat::sock::WSADATA data;
    ASSERT_EQ(plat::sock::sockets_startup(0x0101, &data), 0);
    env = yxd_env_new();
    ASSERT_NE(env, nullptr);
    g_calls.clear();
  }
  // Undoes SetUp in reverse: the trigger state goes while its environment still exists, and the
  // socket library goes last.
  void TearDown() override {
    T_event_trigger_env_destroy(env);
    yxd_env_destroy(env);
    plat::sock::sockets_cleanup();
  }

  // Polls with a zero timeout, so it returns at once. An environment without trigger state, or
  // whose pair is closed (read_end is -1), counts as not readable.
  bool readable() {
    T_trigger_state *st = T_event_trigger_state(env);
    if (!st || st->read_end < 0) return false;
    plat::sock::fd_set set;
    plat::sock::fd_set_zero(&set);
    plat::sock::fd_set_add(st->read_end, &set);
    timeval none{0, 0};
    return plat::sock::select(0, &set, nullptr, nullptr, &none) == 1;
  }
  // One read-handler call, as the loop makes it when the socket is readable.
  bool step() {
    if (!readable()) return false;
    T_event_trigger_socket_rcv_cb(T_event_trigger_state(env)->read_end, env);
    return true;
  }
  // Also handles wake-ups that callbacks cause while it runs, so it ends only once the socket is
  // empty or closed.
  void drain() {
    while (step()) {
    }
  }
  // Walks the key's list in the trigger table; a missing state, table or key record gives 0.
  int listeners(std::uint32_t key) {
    T_trigger_state *st = T_event_trigger_state(env);
    if (!st || !st->table) return 0;
    auto *rec = static_cast<T_trigger_key *>(hash_lookup(st->table, reinterpret_cast<void *>(std::uintptr_t{key})));
    int n = 0;
    for (T_trigger_listener *l = rec ? rec->listeners_head : nullptr; l; l = l->next) n++;
    return n;
  }

  T_env *env = nullptr;
  // Only the addresses matter: they serve as two distinct listener arguments.
  int a = 0, b = 0;
};

// The counters may already have moved in earlier tests of the same process, so the checks are
// relative: a first id of 5 must be followed by 6.
TEST_F(Triggers, IdsAndSequencesCountUp) {
  const std::uint32_t id = T_event_trigger_new_id();
  EXPECT_GE(id, 1u);
  EXPECT_EQ(T_event_trigger_new_id(), id + 1);
  const std::uint64_t seq = T_event_trigger_next_seq();
  EXPECT_EQ(T_event_trigger_next_seq(), seq + 1);
}

TEST_F(Triggers, FiringWithoutListenersQueuesNothing) {
  EXPECT_EQ(T_event_trigger_fire(env, 5, 1), -1);
  EXPECT_EQ(T_event_trigger_state(env), nullptr) << "a plain firing creates no state";
  // With a listener on key 6 the state exists, yet firing key 5 must still return -1. The drain
  // then handles the wake-up left by the add, which must deliver nothing.
  ASSERT_EQ(T_event_trigger_add_listener(env, 6, record, &a), 0);
  EXPECT_EQ(T_event_trigger_fire(env, 5, 1), -1);
  drain();
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(Triggers, StickyFiringReachesLaterListenerOnce) {
  // Unlike a plain firing, a sticky one succeeds with no listener and is kept for whoever
  // registers later.
  ASSERT_EQ(T_event_trigger_fire_ex(env, T_EVENT_TRIGGER_STICKY, 7, 70), 0);
  drain();
  EXPECT_TRUE(g_calls.empty());
  ASSERT_EQ(T_event_trigger_add_listener(env, 7, record, &a), 0);
  drain();
  ASSERT_EQ(g_calls, (std::vector<Call>{{&a, 7, 70}}));
  // An equal sticky firing while one is pending changes nothing.
  EXPECT_EQ(T_event_trigger_fire_ex(env, T_EVENT_TRIGGER_STICKY, 7, 70), 0);
  drain();
  EXPECT_EQ(g_calls.size(), 1u);
  // Re-adding keeps one listener and shows it the sticky firing again.
  ASSERT_EQ(T_event_trigger_add_listener(env, 7, record, &a), 0);
  EXPECT_EQ(listeners(7), 1);
  drain();
  EXPECT_EQ(g_calls, (std::vector<Call>{{&a, 7, 70}, {&a, 7, 70}}));
}

TEST_F(Triggers, EqualFiringsCoalesceDifferentOnesKeepTheirOrder) {
  ASSERT_EQ(T_event_trigger_add_listener(env, 1, record, &a), 0);
  EXPECT_EQ(T_event_trigger_fire(env, 1, 10), 0);
  EXPECT_EQ(T_event_trigger_fire(env, 1, 10), 0);
  drain();
  EXPECT_EQ(g_calls, (std::vector<Call>{{&a, 1, 10}}));
  g_calls.clear();
  // An equal firing moves to the latest position.
  EXPECT_EQ(T_event_trigger_fire(env, 1, 10), 0);
  EXPECT_EQ(T_event_trigger_fire(env, 1, 20), 0);
  EXPECT_EQ(T_event_trigger_fire(env, 1, 10), 0);
  EXPECT_EQ(T_event_trigger_fire(env, 1, 30), 0);
  // Four firings give three deliveries: the second 10 takes the place of the first and lands
  // behind 20, so the order is 20, 10, 30.
  drain();
  EXPECT_EQ(g_calls, (std::vector<Call>{{&a, 1, 20}, {&a, 1, 10}, {&a, 1, 30}}));
}

TEST_F(Triggers, EachListenerSeesFiringsMadeAfterItsRegistration) {
  ASSERT_EQ(T_event_trigger_add_listener(env, 2, record, &a), 0);
  EXPECT_EQ(T_event_trigger_fire(env, 2, 1), 0);
  // Value 1 is still undelivered here, yet the new listener must not get it: what counts is the
  // time of firing, not of delivery.
  ASSERT_EQ(T_event_trigger_add_listener(env, 2, record, &b), 0);
  EXPECT_EQ(T_event_trigger_fire(env, 2, 2), 0);
  drain();
  EXPECT_EQ(g_calls, (std::vector<Call>{{&a, 2, 1}, {&a, 2, 2}, {&b, 2, 2}}));
}

// A listener is identified by its argument as well as its key and function. A mismatch returns -1
// and leaves the registration working; a real removal counts at once, so the next firing returns
// -1 without a drain in between.
TEST_F(Triggers, RemovingNeedsTheSameArgument) {
  ASSERT_EQ(T_event_trigger_add_listener(env, 3, record, &a), 0);
  EXPECT_EQ(T_event_trigger_remove_listener(env, 3, record, &b), -1);
  EXPECT_EQ(T_event_trigger_remove_listener(env, 4, record, &a), -1);
  EXPECT_EQ(T_event_trigger_fire(env, 3, 1), 0);
  drain();
  EXPECT_EQ(g_calls, (std::vector<Call>{{&a, 3, 1}}));
  EXPECT_EQ(T_event_trigger_remove_listener(env, 3, record, &a), 0);
  EXPECT_EQ(T_event_trigger_fire(env, 3, 2), -1);
}

std::atomic<int> g_depth{0};
int g_max_depth = 0;

// Fires the next value on its own key from inside the delivery, 1 then 2 then 3, and stops there.
// The depth counter is raised on entry and lowered on exit, so a nested delivery would push the
// maximum to 2.
int fire_again(T_env *env, std::uint32_t key, std::uint32_t value, void *argument) {
  g_max_depth = std::max(g_max_depth, ++g_depth);
  record(env, key, value, argument);
  if (value < 3) {
    EXPECT_EQ(T_event_trigger_fire(env, key, value + 1), 0);
  }
  --g_depth;
  return 0;
}

TEST_F(Triggers, CallbackThatFiresItsOwnKeyRunsAgainLater) {
  ASSERT_EQ(T_event_trigger_add_listener(env, 8, fire_again, &a), 0);
  EXPECT_EQ(T_event_trigger_fire(env, 8, 1), 0);
  ASSERT_TRUE(step());  // the add's wake-up: delivers value 1, which fires 2
  // A count of 1 shows that value 2, fired inside the callback, was not delivered within the same
  // handler call.
  EXPECT_EQ(g_calls.size(), 1u);
  ASSERT_TRUE(step());  // the fire's wake-up: 2 is left for its own wake-up
  ASSERT_TRUE(step());
  drain();
  EXPECT_EQ(g_calls, (std::vector<Call>{{&a, 8, 1}, {&a, 8, 2}, {&a, 8, 3}}));
  EXPECT_EQ(g_max_depth, 1) << "never called from inside its own call";
}

TEST_F(Triggers, LastKeyGoneClosesThePairNextAddMakesANewOne) {
  ASSERT_EQ(T_event_trigger_add_listener(env, 9, record, &a), 0);
  T_trigger_state *st = T_event_trigger_state(env);
  ASSERT_NE(st, nullptr);
  EXPECT_GE(st->read_end, 0);
  EXPECT_EQ(st->users, 1);
  ASSERT_EQ(T_event_trigger_remove_listener(env, 9, record, &a), 0);
  drain();
  // The state object outlives its last key: only the table and the socket pair go, so st stays
  // valid and the next add refills the same object.
  EXPECT_EQ(st->table, nullptr);
  EXPECT_EQ(st->read_end, -1);
  EXPECT_EQ(st->write_end, -1);
  EXPECT_EQ(st->users, 0);
  EXPECT_EQ(T_event_trigger_fire(env, 9, 1), -1);
  ASSERT_EQ(T_event_trigger_add_listener(env, 9, record, &a), 0);
  EXPECT_GE(st->read_end, 0);
  EXPECT_EQ(T_event_trigger_fire(env, 9, 5), 0);
  drain();
  EXPECT_EQ(g_calls, (std::vector<Call>{{&a, 9, 5}}));
}

TEST_F(Triggers, ResetPairIsMadeAnewAndTheWriteRepeated) {
  ASSERT_EQ(T_event_trigger_add_listener(env, 11, record, &a), 0);
  EXPECT_EQ(T_event_trigger_fire(env, 11, 1), 0);
  // Closing the read end with keys unread resets the connection.
  T_trigger_state *st = T_event_trigger_state(env);
  // The loop must stop watching the descriptor before it is closed.
  T_event_env_del_in(env, st->read_end);
  SkClose(st->read_end);
  // The retry shows only in the library's debug trace, so tracing to stderr is switched on just
  // for this firing and off again afterwards.
  QxLibDebug = 1;
  QxSetDbgOpt(QX_OPT_LOG2STDERR);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(T_event_trigger_fire(env, 11, 2), 0);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  QxClearDbgOpt(QX_OPT_LOG2STDERR);
  QxLibDebug = 0;
  // 10054 is the Winsock code for a connection reset by the peer.
  EXPECT_NE(trace.find("T_event_trigger_signal_mainloop : write failed: GetLastError = 10054, nReopenSocket = 1"),
            std::string::npos) << trace;
  EXPECT_NE(trace.find("T_event_trigger_signal_mainloop : set_socket succeeded, trying to write again."),
            std::string::npos) << trace;
  // Making a new pair must not count the key a second time.
  EXPECT_EQ(st->users, 1);
  EXPECT_GE(st->read_end, 0);
  EXPECT_TRUE(readable()) << "the key went into a new, registered pair";
  drain();
  // Value 1 arrives although its wake-up was lost with the old pair: firings are not stored in the
  // socket, which only carries keys.
  EXPECT_EQ(g_calls, (std::vector<Call>{{&a, 11, 1}, {&a, 11, 2}}));
}

TEST_F(Triggers, KeyArrivingInPiecesIsReassembled) {
  // Four different bytes, so a key put together in the wrong order would not match this listener.
  ASSERT_EQ(T_event_trigger_add_listener(env, 0x01020304, record, &a), 0);
  // Clears the add's wake-up, so the four bytes read below are those of the firing.
  drain();
  EXPECT_EQ(T_event_trigger_fire(env, 0x01020304, 6), 0);
  T_trigger_state *st = T_event_trigger_state(env);
  char key[4];
  ASSERT_EQ(plat::sock::recv(st->read_end, key, 4, 0), 4);
  // Sends back the very bytes that were read, one and then three, so the test does not depend on
  // their byte order.
  ASSERT_EQ(plat::sock::send(st->write_end, key, 1, 0), 1);
  ASSERT_TRUE(step());
  EXPECT_TRUE(g_calls.empty());
  ASSERT_EQ(plat::sock::send(st->write_end, key + 1, 3, 0), 3);
  drain();
  EXPECT_EQ(g_calls, (std::vector<Call>{{&a, 0x01020304, 6}}));
}

// ---- Other threads wake a running loop ------------------------------------

struct Collector {
  // Guards the values even if a delivery wrongly came from another thread, so that mistake is
  // reported by foreign_thread instead of corrupting the vector.
  std::mutex mutex;
  std::vector<std::uint32_t> values;
  std::thread::id loop_thread;
  bool foreign_thread = false;
  std::size_t expected = 0;
};

int collect(T_env *env, std::uint32_t key, std::uint32_t value, void *argument) {
  auto *c = static_cast<Collector *>(argument);
  std::lock_guard<std::mutex> guard(c->mutex);
  if (std::this_thread::get_id() != c->loop_thread) c->foreign_thread = true;
  c->values.push_back(value);
  // The last one: leaving the key lets the loop end for lack of work.
  if (c->values.size() == c->expected) {
    // Runs with the mutex held, so the removal must not call collect again on this thread.
    EXPECT_EQ(T_event_trigger_remove_listener(env, key, collect, argument), 0);
  }
  return 0;
}

TEST_F(Triggers, EightThreadsFireIntoOneLoop) {
  constexpr int kThreads = 8, kFirings = 200;
  Collector c;
  c.loop_thread = std::this_thread::get_id();
  c.expected = kThreads * kFirings;
  const std::uint32_t key = T_event_trigger_new_id();
  // Registered before the threads start, since a firing without a listener would return -1 and
  // count as a failure.
  ASSERT_EQ(T_event_trigger_add_listener(env, key, collect, &c), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Values are unique, so no two firings can coalesce: thread 3's firing 17 is 3017, which the
      // check below splits back into 3 and 17.
      for (int i = 0; i < kFirings; i++)
        if (T_event_trigger_fire(env, key, static_cast<std::uint32_t>(t * 1000 + i)) != 0) failures++;
    });
  }
  // The test thread is the loop thread. The loop ends after the 1600th value, which cannot arrive
  // before every firing has been queued, so the joins come afterwards.
  EXPECT_EQ(T_event_env_mainloop(env), 0);
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(c.foreign_thread);
  ASSERT_EQ(c.values.size(), c.expected);
  // Every value once, each thread's in firing order.
  std::vector<int> next(kThreads, 0);
  for (std::uint32_t v : c.values) {
    const int t = static_cast<int>(v / 1000);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(static_cast<int>(v % 1000), next[t]) << "thread " << t;
    // Continues from the value seen, so one gap is reported once and not again for each later
    // value.
    next[t] = static_cast<int>(v % 1000) + 1;
  }
  EXPECT_EQ(T_event_trigger_state(env)->read_end, -1);
}

// The control's use: the main-loop thread listens on a fresh key and runs
// the default environment's loop; another thread fires the key to end it.
struct MainLoop {
  std::thread::id thread;
  std::atomic<bool> stopped_on_loop_thread{false};
};

// Leaves the key with the same argument it was registered with, then aborts the loop it is being
// called from.
int stop_loop(T_env *env, std::uint32_t key, std::uint32_t, void *argument) {
  auto *m = static_cast<MainLoop *>(argument);
  m->stopped_on_loop_thread = std::this_thread::get_id() == m->thread;
  T_event_trigger_remove_listener(env, key, stop_loop, argument);
  T_event_sw_abort(env);
  return 0;
}

TEST_F(Triggers, AnotherThreadEndsTheDefaultLoop) {
  MainLoop m;
  // Holds back the firing until the listener exists; fired earlier it would return -1 and the loop
  // would never be told to stop.
  std::latch listening(1);
  const std::uint32_t key = T_event_trigger_new_id();
  int loop_result = -1;
  std::thread loop([&] {
    // Set before registering, because the callback compares against it.
    m.thread = std::this_thread::get_id();
    EXPECT_EQ(T_event_trigger_add_listener_global(key, stop_loop, &m), 0);
    listening.count_down();
    loop_result = T_event_mainloop();
  });
  listening.wait();
  // May come before the loop has started; the wake-up then waits in the socket until the loop
  // reads it.
  EXPECT_EQ(T_event_trigger_fire_global(key, 0), 0);
  loop.join();
  EXPECT_EQ(loop_result, 0);
  EXPECT_TRUE(m.stopped_on_loop_thread);
  // TearDown covers only the fixture's environment, so the default one is taken down here, trigger
  // state first.
  T_env *def = T_env_default();
  T_event_trigger_env_destroy(def);
  yxd_env_destroy(def);
}

}  // namespace
