// The loop with its select thread over real sockets: dispatch rules,
// registration limits, suspension, wake-ups from wait-table callbacks and
// the select thread's error handling.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/data/hash.h"
#include "foundation/event/tevent.h"
#include "foundation/event/tevent_internal.h"
#include "tests/foundation/event/event_fixture.h"
#include "platform/sock/sock.h"
#include "platform/sync/sync.h"

namespace {

using Pair = qtest::SocketPair;

class LoopTest : public qtest::EventTest {
 protected:
  int registrations() const { return hash_count(env_->sockets); }
  int listed() const {
    int n = 0;
    for (T_event_rec* r = env_->records; r; r = r->next) ++n;
    return n;
  }
};

TEST_F(LoopTest, NothingRegisteredReturnsAtOnce) {
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  // The environment can run its loop again.
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
}

// Two handlers on one record; the newest deletes the registration.
struct SelfDelete {
  T_env* env;
  int newest = 0;
  int older = 0;
};

int older_handler(T_socket, void* arg) {
  static_cast<SelfDelete*>(arg)->older++;
  return 0;
}

int newest_handler(T_socket s, void* arg) {
  auto* d = static_cast<SelfDelete*>(arg);
  d->newest++;
  T_event_env_del_in(d->env, s);
  return 0;
}

TEST_F(LoopTest, HandlerDeletingItsRegistrationStopsTheWalkAndIsFreed) {
  Pair p;
  p.feed();
  SelfDelete d{env_};
  ASSERT_EQ(T_event_env_set_in(env_, p.a, older_handler, &d), 0);
  ASSERT_EQ(T_event_env_set_in(env_, p.a, newest_handler, &d), 0);
  EXPECT_EQ(registrations(), 1) << "one record per socket and direction";

  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  EXPECT_EQ(d.newest, 1);
  EXPECT_EQ(d.older, 0);
  EXPECT_EQ(registrations(), 0);
  EXPECT_EQ(listed(), 0);
}

// The first ready socket's handler deletes both registrations; the second
// record is then met deleted in the snapshot and freed there, and must leave
// the environment's list with it (the reap pass walks the list after).
struct DeleteBoth {
  T_env* env;
  T_socket first, second;
  int first_calls = 0, second_calls = 0;
};

int delete_both(T_socket s, void* arg) {
  auto* d = static_cast<DeleteBoth*>(arg);
  if (s == d->first) {
    d->first_calls++;
  } else {
    d->second_calls++;
  }
  T_event_env_del_in(d->env, d->first);
  T_event_env_del_in(d->env, d->second);
  return 0;
}

TEST_F(LoopTest, RecordDeletedBeforeItsTurnIsFreedAndUnlinked) {
  Pair p, q;
  p.feed();
  q.feed();
  DeleteBoth d{env_, p.a, q.a};
  ASSERT_EQ(T_event_env_set_in(env_, p.a, delete_both, &d), 0);
  ASSERT_EQ(T_event_env_set_in(env_, q.a, delete_both, &d), 0);
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  EXPECT_EQ(d.first_calls + d.second_calls, 1);
  EXPECT_EQ(registrations(), 0);
  EXPECT_EQ(listed(), 0);
}

TEST_F(LoopTest, RegistrationLimitsAndBadArguments) {
  Pair p;
  EXPECT_EQ(T_event_env_set_in(env_, -1, older_handler, nullptr), -1);
  EXPECT_EQ(T_event_env_suspend_in(env_, p.a), -1) << "no record";
  EXPECT_EQ(T_event_env_del_out(env_, p.a), -1) << "no record";
  EXPECT_EQ(T_event_env_resume_in(env_, p.a), 0) << "a missing record is ignored";
}

// A handler closes another ready socket and a new socket gets its number
// within the same dispatch. The readiness in the snapshot was the old
// socket's: the new registration must not be called for it.
struct Reuse {
  T_env* env;
  int first;
  int second;      // closed by the first handler; its number is reused
  int fresh = -1;  // the new socket, at the old number
  int old_calls = 0;
  int fresh_calls = 0;
  bool same_number = false;
};

int reused_old(T_socket, void* arg) {
  static_cast<Reuse*>(arg)->old_calls++;
  return 0;
}

int reused_fresh(T_socket, void* arg) {
  static_cast<Reuse*>(arg)->fresh_calls++;
  return 0;
}

int reuse_cleanup(void* arg) {
  auto* r = static_cast<Reuse*>(arg);
  T_event_env_del_in(r->env, r->fresh);
  return 0;
}

int close_and_reuse(T_socket s, void* arg) {
  auto* r = static_cast<Reuse*>(arg);
  T_event_env_del_in(r->env, s);
  T_event_env_del_in(r->env, r->second);
  plat::sock::closesocket(r->second);
  // A new socket that is not readable, put at the old number.
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  r->fresh = ::dup2(udp, r->second);
  ::close(udp);
  r->same_number = r->fresh == r->second;
  T_event_env_set_in(r->env, r->fresh, reused_fresh, r);
  T_event_env_sched(r->env, 0, reuse_cleanup, r);
  return 0;
}

TEST_F(LoopTest, SocketNumberReusedWithinADispatchGetsNoStaleReadiness) {
  Pair p, q;
  p.feed();
  q.feed();
  // q.a is closed inside the loop; the pair must not close its number again.
  const int second = q.a;
  q.a = -1;
  Reuse r{env_, p.a, second};
  ASSERT_EQ(T_event_env_set_in(env_, p.a, close_and_reuse, &r), 0);
  ASSERT_EQ(T_event_env_set_in(env_, second, reused_old, &r), 0);
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  ASSERT_TRUE(r.same_number);
  EXPECT_EQ(r.old_calls, 0) << "the first handler deleted it before its turn";
  EXPECT_EQ(r.fresh_calls, 0) << "called for the closed socket's readiness";
  ::close(r.fresh);
}

// 1025 descriptors above 1024, all readable.
struct Many {
  T_env* env;
  int in_calls = 0;
  int out_calls = 0;
};

int many_in(T_socket s, void* arg) {
  auto* m = static_cast<Many*>(arg);
  m->in_calls++;
  T_event_env_del_in(m->env, s);
  return 0;
}

int many_out(T_socket s, void* arg) {
  auto* m = static_cast<Many*>(arg);
  m->out_calls++;
  T_event_env_del_out(m->env, s);
  return 0;
}

TEST_F(LoopTest, The1025thRegistrationOfADirectionIsRefusedOthersUnaffected) {
  constexpr int kCount = T_EVENT_MAX_SOCKETS + 1;
  constexpr int kBase = 1100;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < rlim_t(kBase + kCount + 64)) {
    if (lim.rlim_max < rlim_t(kBase + kCount + 64)) GTEST_SKIP() << "descriptor limit too low";
    lim.rlim_cur = kBase + kCount + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  Pair p;
  p.feed();
  std::vector<int> fds;
  for (int i = 0; i < kCount; ++i) {
    int fd = fcntl(p.a, F_DUPFD_CLOEXEC, kBase);
    ASSERT_GE(fd, kBase);
    fds.push_back(fd);
  }
  Many m{env_};
  for (int i = 0; i < T_EVENT_MAX_SOCKETS; ++i) ASSERT_EQ(T_event_env_set_in(env_, fds[i], many_in, &m), 0) << i;
  EXPECT_EQ(T_event_env_set_in(env_, fds.back(), many_in, &m), -1);
  EXPECT_EQ(T_event_env_set_out(env_, fds.back(), many_out, &m), 0);
  // Another handler on a socket already registered is not a new registration.
  EXPECT_EQ(T_event_env_set_in(env_, fds.front(), many_in, &m), 0);

  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  EXPECT_EQ(m.in_calls, T_EVENT_MAX_SOCKETS);
  EXPECT_EQ(m.out_calls, 1);
  for (int fd : fds) ::close(fd);
}

// Suspended while readable: no call until a timer resumes it.
struct Suspend {
  T_env* env;
  T_socket s;
  int calls = 0;
  int calls_when_resumed = -1;
};

int resume_timer(void* arg) {
  auto* x = static_cast<Suspend*>(arg);
  x->calls_when_resumed = x->calls;
  T_event_env_resume_in(x->env, x->s);
  return 0;
}

int suspending_handler(T_socket s, void* arg) {
  auto* x = static_cast<Suspend*>(arg);
  if (++x->calls == 1) {
    T_event_env_suspend_in(x->env, s);
    T_event_env_sched(x->env, 20, resume_timer, x);
  } else {
    T_event_env_del_in(x->env, s);
  }
  return 0;
}

TEST_F(LoopTest, SuspendAndResume) {
  Pair p;
  p.feed();
  Suspend x{env_, p.a};
  ASSERT_EQ(T_event_env_set_in(env_, p.a, suspending_handler, &x), 0);
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  EXPECT_EQ(x.calls_when_resumed, 1);
  EXPECT_EQ(x.calls, 2);
}

// A waitable object's callback registers a socket while the select thread
// sits in a select without time-out that does not hold it.
struct LateRegistration {
  explicit LateRegistration(T_env* e) : env(e) {}
  T_env* env;
  Pair first, second;
  plat::HANDLE event = nullptr;
  std::atomic<unsigned> rounds_after_first{0};
  std::atomic<bool> first_done{false};
  int second_calls = 0;
};

int first_ready(T_socket s, void* arg) {
  auto* r = static_cast<LateRegistration*>(arg);
  T_event_env_del_in(r->env, s);
  r->rounds_after_first = r->env->select_rounds.load();
  r->first_done = true;
  return 0;
}

int second_ready(T_socket s, void* arg) {
  auto* r = static_cast<LateRegistration*>(arg);
  r->second_calls++;
  T_event_env_del_in(r->env, s);
  return 0;
}

int object_registers(void* arg) {
  auto* r = static_cast<LateRegistration*>(arg);
  r->second.feed();
  T_event_env_set_in(r->env, r->second.a, second_ready, r);
  return 0;
}

TEST_F(LoopTest, RegistrationFromAWaitableObjectCallbackWakesTheSelect) {
  LateRegistration r(env_);
  r.event = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
  ASSERT_NE(r.event, nullptr);
  ASSERT_EQ(T_event_NT_add_object(env_, r.event, object_registers, &r, 1), 0);
  r.first.feed();
  ASSERT_EQ(T_event_env_set_in(env_, r.first.a, first_ready, &r), 0);

  std::thread signaller([&] {
    while (!r.first_done) std::this_thread::yield();
    // The select thread has taken its next snapshot (no socket, no timer)
    // and gone into select without time-out.
    while (env_->select_rounds.load() <= r.rounds_after_first) std::this_thread::yield();
    plat::set_event(r.event);
  });
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  signaller.join();
  EXPECT_EQ(r.second_calls, 1);
  plat::close_handle(r.event);
}

// The same for a timer scheduled from a waitable object's callback with a
// shorter delay than the select's time-out.
struct LateTimer {
  T_env* env;
  plat::HANDLE event = nullptr;
  bool short_ran = false;
};

int long_timer(void*) { return 0; }

int short_timer(void* arg) {
  auto* t = static_cast<LateTimer*>(arg);
  t->short_ran = true;
  T_event_env_desched(t->env, long_timer, nullptr);
  return 0;
}

int object_schedules(void* arg) {
  auto* t = static_cast<LateTimer*>(arg);
  T_event_env_sched(t->env, 1, short_timer, t);
  return 0;
}

TEST_F(LoopTest, TimerFromAWaitableObjectCallbackWakesTheSelect) {
  LateTimer t{env_};
  t.event = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
  ASSERT_EQ(T_event_NT_add_object(env_, t.event, object_schedules, &t, 1), 0);
  ASSERT_NE(T_event_env_sched(env_, 3600 * 1000, long_timer, nullptr), 0);
  std::thread signaller([&] {
    while (env_->select_rounds.load() < 1) std::this_thread::yield();
    plat::set_event(t.event);
  });
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  signaller.join();
  EXPECT_TRUE(t.short_ran);
  plat::close_handle(t.event);
}

// A 0 ms timer scheduled from a waitable object's callback runs in the
// callback's own timer pass; the select thread, in a select without
// time-out, is not woken for it (it would only take the same snapshot
// again). A timer left pending past the callback still wakes it (above).
struct ZeroTimer {
  T_env* env;
  plat::HANDLE event = nullptr;
  unsigned wakes_at_signal = 0;
  int ran = 0;
};

int zero_timer(void* arg) {
  static_cast<ZeroTimer*>(arg)->ran++;
  return 0;
}

int object_schedules_zero(void* arg) {
  auto* t = static_cast<ZeroTimer*>(arg);
  t->wakes_at_signal = t->env->wakes.load();
  T_event_env_sched(t->env, 0, zero_timer, t);
  return 0;
}

TEST_F(LoopTest, ZeroTimerRunByTheCallbacksPassDoesNotWakeTheSelect) {
  ZeroTimer t{env_};
  t.event = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
  ASSERT_EQ(T_event_NT_add_object(env_, t.event, object_schedules_zero, &t, 1), 0);
  std::thread signaller([&] {
    while (env_->select_rounds.load() < 1) std::this_thread::yield();
    plat::set_event(t.event);
  });
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  signaller.join();
  EXPECT_EQ(t.ran, 1);
  // The one wake after the callback is the stop at the loop's end.
  EXPECT_EQ(env_->wakes.load(), t.wakes_at_signal + 1);
  plat::close_handle(t.event);
}

// A chain of 0 ms timers started by a waitable object's callback (a
// connection's read passes over buffered TLS records) runs within that
// turn, without a round of the select thread.
struct ZeroChain {
  T_env* env;
  plat::HANDLE event = nullptr;
  unsigned wakes_at_signal = 0;
  int runs = 0;
};

int zero_chain(void* arg) {
  auto* z = static_cast<ZeroChain*>(arg);
  if (++z->runs < 5) T_event_env_sched(z->env, 0, zero_chain, z);
  return 0;
}

int object_starts_chain(void* arg) {
  auto* z = static_cast<ZeroChain*>(arg);
  z->wakes_at_signal = z->env->wakes.load();
  T_event_env_sched(z->env, 0, zero_chain, z);
  return 0;
}

TEST_F(LoopTest, ZeroTimerChainFromACallbackRunsInItsTurn) {
  ZeroChain z{env_};
  z.event = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
  ASSERT_EQ(T_event_NT_add_object(env_, z.event, object_starts_chain, &z, 1), 0);
  std::thread signaller([&] {
    while (env_->select_rounds.load() < 1) std::this_thread::yield();
    plat::set_event(z.event);
  });
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  signaller.join();
  EXPECT_EQ(z.runs, 5);
  EXPECT_EQ(env_->wakes.load(), z.wakes_at_signal + 1);  // only the stop
  plat::close_handle(z.event);
}

// Waitable objects on a manual-reset event that stays set.
struct Object {
  T_env* env;
  plat::HANDLE event;
  int calls = 0;
  int delete_result = 1;
};

int count_object(void* arg) {
  static_cast<Object*>(arg)->calls++;
  return 0;
}

int delete_own_object(void* arg) {
  auto* o = static_cast<Object*>(arg);
  o->calls++;
  o->delete_result = T_event_NT_del_object(o->env, o->event, delete_own_object, o);
  return 0;
}

TEST_F(LoopTest, WaitableObjectRemovedAfterSignalGetsOneCall) {
  Object o{env_, plat::create_event(nullptr, plat::TRUE, plat::TRUE, nullptr)};
  ASSERT_EQ(T_event_NT_add_object(env_, o.event, count_object, &o, 1), 0);
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  EXPECT_EQ(o.calls, 1);
  plat::close_handle(o.event);
}

TEST_F(LoopTest, WaitableObjectCallbackMayDeleteItsOwnObject) {
  Object o{env_, plat::create_event(nullptr, plat::TRUE, plat::TRUE, nullptr)};
  ASSERT_EQ(T_event_NT_add_object(env_, o.event, delete_own_object, &o, 0), 0);
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.delete_result, 0);
  EXPECT_EQ(T_event_NT_del_object(env_, o.event, delete_own_object, &o), -1) << "gone";
  plat::close_handle(o.event);
}

TEST_F(LoopTest, WaitTableHoldsTheSocketEventAnd63Clients) {
  std::vector<plat::HANDLE> events;
  int added = 0;
  for (int i = 0; i < 64; ++i) {
    plat::HANDLE e = plat::create_event(nullptr, plat::TRUE, plat::FALSE, nullptr);
    events.push_back(e);
    if (T_event_NT_add_object(env_, e, count_object, nullptr, 0) == 0) ++added;
  }
  EXPECT_EQ(added, 63);
  for (int i = 0; i < 64; ++i) T_event_NT_del_object(env_, events[i], count_object, nullptr);
  for (plat::HANDLE e : events) plat::close_handle(e);
}

// A registered socket number that is not open: select fails for it every
// time. Its handlers are called once with the stale sets; then the select
// thread leaves it out and goes on serving the healthy socket, instead of
// handing the same sets over in a busy loop.
struct Broken {
  Broken(T_env* e, T_socket d) : env(e), dead(d) {}
  T_env* env;
  T_socket dead;
  Pair live;
  int dead_calls = 0;
  int live_reads = 0;
};

int dead_handler(T_socket, void* arg) {
  static_cast<Broken*>(arg)->dead_calls++;
  return 0;
}

int live_handler(T_socket s, void* arg) {
  auto* b = static_cast<Broken*>(arg);
  char c;
  if (::recv(s, &c, 1, MSG_DONTWAIT) != 1) return 0;  // called with the stale sets
  b->live_reads++;
  T_event_env_del_in(b->env, s);
  T_event_env_del_in(b->env, b->dead);
  return 0;
}

int feed_live(void* arg) {
  static_cast<Broken*>(arg)->live.feed();
  return 0;
}

TEST_F(LoopTest, PersistentSelectErrorDoesNotSpin) {
  Broken b(env_, 1000);
  ASSERT_LT(fcntl(b.dead, F_GETFD), 0) << "descriptor 1000 must not be open";
  ASSERT_EQ(T_event_env_set_in(env_, b.dead, dead_handler, &b), 0);
  ASSERT_EQ(T_event_env_set_in(env_, b.live.a, live_handler, &b), 0);
  // Time passes in the loop while the error persists.
  ASSERT_NE(T_event_env_sched(env_, 200, feed_live, &b), 0);
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  EXPECT_EQ(b.live_reads, 1);
  EXPECT_EQ(b.dead_calls, 1);
}

// The wake pair's read end sees the end of stream: a new pair is made, and
// both ends of the old one are closed.
int count_open_descriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) >= 0) ++n;
  return n;
}

ino_t inode_of(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

struct Renewal {
  T_env* env;
  ino_t old_read = 0;
  int open_before = 0;
  int open_after = 0;
  bool renewed = false;
};

int check_renewed(void* arg) {
  auto* r = static_cast<Renewal*>(arg);
  // The new pair may reuse the old numbers: tell the sockets apart by inode,
  // and count descriptors.
  if (inode_of(r->env->wake_read) == r->old_read) return 0;
  r->renewed = true;
  r->open_after = count_open_descriptors();
  T_event_env_desched(r->env, check_renewed, r);
  return 0;
}

int break_wake_pair(void* arg) {
  auto* r = static_cast<Renewal*>(arg);
  r->old_read = inode_of(r->env->wake_read);
  r->open_before = count_open_descriptors();
  ::shutdown(r->env->wake_write, SHUT_WR);
  T_event_env_sched_periodic(r->env, 5, check_renewed, r);
  return 0;
}

TEST_F(LoopTest, WakePairEndOfStreamMakesANewPairWithoutLeaking) {
  Renewal r{env_};
  // Not 0 ms: the loop's first timer pass runs before the pair exists.
  ASSERT_NE(T_event_env_sched(env_, 10, break_wake_pair, &r), 0);
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  ASSERT_TRUE(r.renewed);
  EXPECT_EQ(r.open_after, r.open_before);

}

// A stop asked for from a callback ends the loop though things remain
// registered.
int abort_loop(void* arg) {
  T_event_sw_abort(static_cast<T_env*>(arg));
  return 0;
}

TEST_F(LoopTest, AbortFromACallbackEndsTheLoop) {
  Pair p;
  ASSERT_EQ(T_event_env_set_in(env_, p.a, older_handler, nullptr), 0);
  ASSERT_NE(T_event_env_sched(env_, 0, abort_loop, env_), 0);
  EXPECT_EQ(T_event_env_mainloop(env_), 0);
  EXPECT_EQ(registrations(), 1);
}

// The loop thread ends inside a callback (as the service's stop does): the
// select thread it leaves behind ends when the environment is destroyed.
int end_thread(void*) { plat::exit_thread(0); }

plat::DWORD run_loop(void* arg) { return static_cast<plat::DWORD>(T_event_env_mainloop(static_cast<T_env*>(arg))); }

TEST(LoopEnd, SelectThreadLeftByAnEndedLoopThreadStopsAtDestroy) {
  plat::sock::WSADATA data;
  ASSERT_EQ(plat::sock::sockets_startup(0x0101, &data), 0);
  T_env* env = yxd_env_new();
  plat::HANDLE event = plat::create_event(nullptr, plat::TRUE, plat::FALSE, nullptr);
  ASSERT_EQ(T_event_NT_add_object(env, event, end_thread, nullptr, 0), 0);
  plat::HANDLE loop = plat::create_thread(nullptr, 0, run_loop, env, 0, nullptr);
  ASSERT_NE(loop, nullptr);
  while (env->select_rounds.load() < 1) std::this_thread::yield();
  plat::set_event(event);
  ASSERT_EQ(plat::wait_for_single(loop, plat::INFINITE), plat::WAIT_OBJECT_0);
  plat::close_handle(loop);
  plat::HANDLE worker = nullptr;
  ASSERT_TRUE(plat::duplicate_handle(plat::current_process_handle(), env->sw_thread, plat::current_process_handle(),
                                     &worker, 0, plat::FALSE, plat::DUPLICATE_SAME_ACCESS));

  yxd_env_destroy(env);
  // The select thread drops the last reference and ends.
  EXPECT_EQ(plat::wait_for_single(worker, plat::INFINITE), plat::WAIT_OBJECT_0);
  plat::close_handle(worker);
  plat::close_handle(event);
  plat::sock::sockets_cleanup();
}

}  // namespace
