// The select thread (socket_worker) and its wake pair. The thread runs
// select over a snapshot of the registered sockets and hands the ready sets
// to the loop thread through the socket event; the loop hands the turn back
// through the sync event. A zero byte on the wake pair interrupts a select
// whose snapshot or time-out the loop has made stale.

#include <cstdint>
#include <limits>
#include <optional>

#include "foundation/data/heap_queue.h"
#include "foundation/data/lib_trace.h"
#include "foundation/event/tevent_internal.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/yxsock.h"

namespace ws = plat::sock;

namespace {

bool wake_pair_make(T_env *env) {
  T_socket pair[2] = {ws::INVALID_SOCKET, ws::INVALID_SOCKET};
  if (yx::socketpair(AF_INET, SOCK_STREAM, 0, pair) != 0) return false;
  if (!SkSetNonBlocking(pair[0]) || !SkSetNonBlocking(pair[1])) {
    ws::closesocket(pair[0]);
    ws::closesocket(pair[1]);
    return false;
  }
  env->wake_read = pair[0];
  env->wake_write = pair[1];
  return true;
}

void wake_pair_close(T_env *env) {
  if (env->wake_read != ws::INVALID_SOCKET) ws::closesocket(env->wake_read);
  if (env->wake_write != ws::INVALID_SOCKET) ws::closesocket(env->wake_write);
  env->wake_read = env->wake_write = ws::INVALID_SOCKET;
}

#if !defined(QUILLAN_BUILD_CONTROL)
// The wake pair failed: make a new one (both old ends closed).
void wake_pair_renew(T_env *env) {
  wake_pair_close(env);
  if (!wake_pair_make(env)) {
    env->abort = true;
    QxReportError(0, -1, "NT_add_socket_client: failed to create signals socket - aborting mainloop");
    return;
  }
  char zero = 0;
  ws::send(env->wake_write, &zero, 1, 0);
  env->wake_pending = true;
}
#endif

// Drains the wake pair (sw mutex held).
void do_sw_sigclr(T_env *env) {
  char buffer[1024];
  bool drained = false;
  for (;;) {
    int n = ws::recv(env->wake_read, buffer, sizeof(buffer), 0);
    if (n > 0) {
      drained = true;
      continue;
    }
    int error = n == 0 ? 0 : ws::last_socket_error();
    if (n < 0 && (error == plat::WSAEWOULDBLOCK || error == plat::WSAEINPROGRESS)) {
      if (drained) env->wake_pending = false;
      return;
    }
#if defined(QUILLAN_BUILD_CONTROL)
    lib_trace("do_sw_sigclr: read from internal socket in T_event failed: aborting mainloop.");
    env->abort = true;
#else
    if (n == 0)
      lib_trace("do_sw_sigclr: connection closed by peer - recreating pipe");
    else
      lib_trace("do_sw_sigclr: read from internal socket in T_event failed - recreating the pipe");
    wake_pair_renew(env);
#endif
    return;
  }
}

// Sockets of `set` that fail a select of their own (closed, not sockets).
void find_bad_sockets(const ws::fd_set &set, ws::fd_set *bad) {
  for (unsigned i = 0; i < set.fd_count; ++i) {
    ws::fd_set one;
    ws::fd_set_zero(&one);
    ws::fd_set_add(set.fd_array[i], &one);
    timeval tv{0, 0};
    if (ws::select(set.fd_array[i] + 1, &one, nullptr, nullptr, &tv) == ws::SOCKET_ERROR) ws::fd_set_add(set.fd_array[i], bad);
  }
}

void remove_all(ws::fd_set *set, const ws::fd_set &bad) {
  for (unsigned i = 0; i < bad.fd_count; ++i) ws::fd_set_remove(bad.fd_array[i], set);
}

// What a phase of the select thread's round leads to: the next phase of
// this round, a new round (back to the snapshot), or the thread's end.
enum class Next { go_on, new_round, end_ok, end_failed };

// One round's snapshot: what select ran with, and what it found.
struct Round {
  timeval tv{};
  bool limited = false;       // tv holds a time-out (else select waits without limit)
  std::uint64_t generation = 0;
  T_socket wake = ws::INVALID_SOCKET;
  int nfds = 0;
  ws::fd_set before[3];       // the snapshots as select got them
  bool woken = false;         // the wake socket was ready
};

// The select thread's hold of the sw mutex: the loop thread sees that the
// select thread wants it (sw_turn) and lets it go first.
class WorkerLock {
 public:
  explicit WorkerLock(T_env *env) : env_(env) {
    env_->sw_turn.store(1);
    lock_.emplace(env);
  }
  ~WorkerLock() {
    lock_.reset();
    env_->sw_turn.store(0);
    env_->sw_turn.notify_all();
  }
  WorkerLock(const WorkerLock &) = delete;
  WorkerLock &operator=(const WorkerLock &) = delete;
  bool held() const { return lock_->held(); }

 private:
  T_env *env_;
  std::optional<T_sw_lock> lock_;
};

// The select thread (it holds one reference of the environment). A round:
// take a snapshot of the sets under the sw mutex, select on it, hand the
// ready sets to the loop thread, wait for the hand-back.
class SelectWorker {
 public:
  explicit SelectWorker(T_env *env) : env_(env) { ws::fd_set_zero(&excluded_); }

  plat::DWORD run() {
    Next next;
    do next = round();
    while (next == Next::new_round);
    T_env_release(env_);
    return next == Next::end_ok ? 0 : 1;
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  Next round() {
    Round r;
    Next next = take_snapshot(&r);
    if (next == Next::go_on) next = select_snapshot(&r);
    if (next == Next::go_on) next = hand_over(r);
    if (next == Next::go_on) next = wait_hand_back();
    return next;
  }

  Next lock_failed() {
    QxReportError(0, -1, "socket_worker: mtx error - exiting...");
    return Next::end_failed;
  }

  // Under the sw mutex: drains a pending wake, ends on the abort flag, and
  // copies the registered sets (and the wake socket) into the snapshots.
  Next take_snapshot(Round *r) {
    WorkerLock lock(env_);
    if (!lock.held()) return lock_failed();
    if (woken_) env_->wake_pending = true;
    woken_ = false;
    if (env_->wake_pending) do_sw_sigclr(env_);
    if (env_->abort) {
      lib_trace("socket_worker: exiting...");
      return Next::end_ok;
    }
    r->limited = T_event_select_timeout(env_->next_delay, &r->tv);
    env_->sw_deadline = r->limited ? T_env_now(env_) + static_cast<double>(r->tv.tv_sec) * 1000.0 +
                                         static_cast<double>(r->tv.tv_usec) / 1000.0
                                   : std::numeric_limits<double>::infinity();
    env_->sw_polls = r->limited && r->tv.tv_sec == 0 && r->tv.tv_usec == 0;
    env_->sw_selecting.store(true);
    r->generation = env_->sets_generation;
    env_->snapshot_number++;
    for (int d = 0; d < 3; ++d) {
      env_->snapshots[d] = env_->sets[d];
      if (r->generation == excluded_generation_) remove_all(&env_->snapshots[d], excluded_);
    }
    r->wake = env_->wake_read;
    ws::fd_set_add(r->wake, &env_->snapshots[T_EVENT_IN]);
    r->nfds = (env_->max_socket > r->wake ? env_->max_socket : r->wake) + 1;
    for (int d = 0; d < 3; ++d) r->before[d] = env_->snapshots[d];
    env_->select_rounds++;
    return Next::go_on;
  }

  // Selects on the snapshot, outside the sw mutex.
  Next select_snapshot(Round *r) {
    int n = ws::select(r->nfds, &env_->snapshots[0], &env_->snapshots[1], &env_->snapshots[2],
                       r->limited ? &r->tv : nullptr);
    env_->sw_selecting.store(false);
    return n == ws::SOCKET_ERROR ? after_select_failed(r) : after_select_ready(r, n);
  }

  Next after_select_ready(Round *r, int n) {
    failed_generation_ = kNone;
    if (ws::fd_set_contains(r->wake, &env_->snapshots[T_EVENT_IN])) {
      r->woken = true;
      ws::fd_set_remove(r->wake, &env_->snapshots[T_EVENT_IN]);
    }
    if (r->woken && n == 1) {
      // Only the wake socket: drain it and take a new snapshot (both under
      // the snapshot's lock). (A time-out hands empty sets over, so that the
      // loop runs its timers.)
      woken_ = true;
      return Next::new_round;
    }
    return Next::go_on;
  }

  // A select that fails again with the very sets it failed with before
  // would fail for ever: the sockets that fail on their own are then left
  // out until the registrations change, so the thread neither spins nor
  // hands the same stale sets to the loop again and again.
  Next after_select_failed(Round *r) {
    int error = ws::last_socket_error();
    if (error == plat::WSAEINTR) return Next::new_round;
    for (int d = 0; d < 3; ++d) env_->snapshots[d] = r->before[d];
    ws::fd_set_remove(r->wake, &env_->snapshots[T_EVENT_IN]);
    bool changed;
    {
      WorkerLock lock(env_);
      if (!lock.held()) return lock_failed();
      changed = env_->sets_generation != r->generation;
    }
    if (error == plat::WSAENOTSOCK && changed) return Next::new_round;  // a socket went away meanwhile
#if defined(QUILLAN_BUILD_CONTROL)
    lib_trace("socket_worker (%d): select failed", error);
#endif
    if (failed_generation_ == r->generation) return after_repeated_failure(*r);
    // Hand the sets over once as they are: every registered socket's
    // handlers run and may notice the socket that failed.
    failed_generation_ = r->generation;
    return Next::go_on;
  }

  Next after_repeated_failure(const Round &r) {
    ws::fd_set bad;
    ws::fd_set_zero(&bad);
    for (int d = 0; d < 3; ++d) find_bad_sockets(env_->snapshots[d], &bad);
    if (bad.fd_count > 0) {
      QxReportError(0, -2, "socket_worker: select keeps failing; leaving out %u sockets until the registrations change",
                    bad.fd_count);
      excluded_ = bad;
      excluded_generation_ = r.generation;
      return Next::new_round;
    }
    return pause_until_wake(r);
  }

  // No socket is to blame: try again at the next timer or wake, not at once.
  Next pause_until_wake(const Round &r) {
    ws::fd_set only_wake;
    ws::fd_set_zero(&only_wake);
    ws::fd_set_add(r.wake, &only_wake);
    timeval pause{1, 0};
    if (r.limited && (r.tv.tv_sec < 1)) pause = r.tv;
    env_->sw_selecting.store(true);  // ends no later than the snapshot's select would have
    int n = ws::select(r.wake + 1, &only_wake, nullptr, nullptr, &pause);
    env_->sw_selecting.store(false);
    WorkerLock lock(env_);
    if (!lock.held()) return lock_failed();
    if (n > 0) {
      env_->wake_pending = true;
    } else if (n == ws::SOCKET_ERROR && ws::last_socket_error() != plat::WSAEINTR) {
#if defined(QUILLAN_BUILD_CONTROL)
      lib_trace("do_sw_sigclr: read from internal socket in T_event failed: aborting mainloop.");
      env_->abort = true;
#else
      lib_trace("do_sw_sigclr: read from internal socket in T_event failed - recreating the pipe");
      wake_pair_renew(env_);
#endif
    }
    return Next::new_round;
  }

  // Hands the ready sets to the loop thread through the socket event.
  // The wake pair is drained at the next snapshot, under the sw mutex; the
  // event needs no lock (the loop dispatches only once it is set, and the
  // snapshots are not touched here again before the hand-back).
  Next hand_over(const Round &r) {
    if (r.woken) woken_ = true;
    const bool set_ok = plat::set_event(env_->socket_event);
    if (!set_ok) {
      QxReportError(0, -2, "socket_worker : SetEvent(SOCKET_EVENT) failed");
      return Next::end_failed;
    }
    return Next::go_on;
  }

  // Waits, alertable, for the loop thread to hand the turn back (the sync
  // event) or to end.
  Next wait_hand_back() {
    for (;;) {
      plat::HANDLE handles[2] = {env_->sync_event, env_->loop_thread};
      plat::DWORD r = plat::wait_for_multiple_ex(2, handles, plat::FALSE, plat::INFINITE, plat::TRUE);
      if (r == plat::WAIT_OBJECT_0) {
        plat::reset_event(env_->sync_event);
        return Next::new_round;
      }
      if (r == plat::WAIT_OBJECT_0 + 1) {
        lib_trace("socket_worker: exiting ...");
        return Next::end_ok;
      }
      if (r == plat::WAIT_FAILED) {
        QxReportError(0, -1, "socket_worker: wait failed");
        return Next::end_failed;
      }
      // Nothing else is queued to this thread; keep waiting for the hand-back.
      if (r != plat::WAIT_IO_COMPLETION)
        lib_trace("socket_worker: unknown event in WaitForMultipleObjectsEx (%d)", static_cast<int>(r));
    }
  }

  T_env *env_;
  bool woken_ = false;  // the last select found the wake socket ready: drain it
  std::uint64_t failed_generation_ = kNone;    // the generation whose sets select failed with
  std::uint64_t excluded_generation_ = kNone;  // the generation `excluded_` holds for
  ws::fd_set excluded_;
};

plat::DWORD socket_worker(void *argument) { return SelectWorker(static_cast<T_env *>(argument)).run(); }

}  // namespace

bool T_event_select_timeout(double next_delay, timeval *tv) {
  if (next_delay <= 0) return false;
  // A timer further ahead than a day waits in several selects: each one that
  // times out hands empty sets over and the loop's timer pass runs.
  constexpr double kLongestMs = 24.0 * 3600 * 1000;
  long ms = static_cast<long>(next_delay < kLongestMs ? next_delay : kLongestMs);
  tv->tv_sec = ms / 1000;
  tv->tv_usec = (ms % 1000) * 1000;
  return true;
}

int T_event_sw_lock(T_env *env) {
  plat::DWORD r = plat::wait_for_single(env->sw_mutex, plat::INFINITE);
  return (r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED_0) ? 0 : -1;
}

void T_event_sw_unlock(T_env *env) { plat::release_mutex(env->sw_mutex); }

void do_sw_signal(T_env *env) {
  T_sw_lock lock(env);
  if (lock.held() && env->wake_write != ws::INVALID_SOCKET) {
    char zero = 0;
    ws::send(env->wake_write, &zero, 1, 0);
    env->wake_pending = true;
    env->wakes++;
  }
}

void T_event_wake_if_needed(T_env *env) {
  if (env->in_callback && env->sw_thread) do_sw_signal(env);
}

void T_event_sw_yield(T_env *env) {
  while (env->sw_turn.load() != 0) env->sw_turn.wait(1);
}

namespace {

// Whether the select thread sits in a select that waits (sw mutex held).
bool sw_waits_in_select(const T_env *env) { return env->sw_selecting.load() && !env->sw_polls; }

}  // namespace

void T_event_wake_for_timer(T_env *env, double due) {
  if (!env->in_callback || !env->sw_thread || !sw_waits_in_select(env)) return;
  // The callback holds the sw mutex, so the select thread cannot take a new
  // snapshot before the callback's timer pass has run: whether its select
  // must end early is known only then.
  if (due < env->sw_deadline || T_env_now(env) >= env->sw_deadline) env->timer_wake = true;
}

void T_event_wake_after_callback(T_env *env) {
  if (!env->timer_wake) return;
  env->timer_wake = false;
  if (!env->sw_thread || heap_count(env->timers) == 0 || !sw_waits_in_select(env)) return;
  const double next = env->next_delay;
  // A deadline already passed means the select thread is late or the
  // clock is not the select's (a test's clock): wake it in any case.
  const double now = T_env_now(env);
  if (now + next < env->sw_deadline || now >= env->sw_deadline) do_sw_signal(env);
}

void T_event_sw_abort(T_env *env) {
  env = T_env_get(env);
  if (!env) return;
  // Asked before the select thread starts (from the loop's first timer
  // pass), the flag makes it end at once.
  env->abort = true;
  if (!env->sw_thread) return;
  do_sw_signal(env);
  // Also release a select thread that waits for a hand-back which will not
  // come because the loop stops.
  plat::set_event(env->sync_event);
}

int NT_add_socket_client(T_env *env) {
  env->wake_pending = false;
  env->sw_deadline = std::numeric_limits<double>::infinity();
  env->timer_wake = false;
  env->sw_selecting.store(false);
  env->sw_polls = false;
  env->sw_turn.store(0);
  env->wake_read = env->wake_write = ws::INVALID_SOCKET;
  const char *failure = nullptr;
  if (!(env->socket_event = plat::create_event(nullptr, plat::TRUE, plat::FALSE, nullptr)))
    failure = "NT_add_socket_client Create socket event failed";
  else if (!(env->sync_event = plat::create_event(nullptr, plat::TRUE, plat::FALSE, nullptr)))
    failure = "NT_add_socket_client Create socket synch event failed";
  else if (!plat::duplicate_handle(plat::current_process_handle(), plat::current_thread_handle(),
                                   plat::current_process_handle(), &env->loop_thread, 0, plat::FALSE,
                                   plat::DUPLICATE_SAME_ACCESS))
    failure = "NT_add_socket_client: DuplicateHandle failed";
  else if (!wake_pair_make(env))
    failure = "NT_add_socket_client: failed to create signals socket";
  if (failure) {
    QxReportError(0, -1, "%s", failure);
    NT_remove_socket_client(env);
    return 0;
  }
  env->wait[0] = env->socket_event;
  NT_client *c = NT_client_new(env, NT_CLIENT_THREAD, nullptr);
  if (!c) {
    QxReportError(0, -1, "NT_add_socket_client Create socket thread failed");
    NT_remove_socket_client(env);
    return 0;
  }
  env->refs++;
  env->sw_thread = plat::create_thread(nullptr, 0, socket_worker, env, 0, nullptr);
  if (!env->sw_thread) {
    env->refs--;
    delete c;
    QxReportError(0, -1, "NT_add_socket_client Create socket thread failed");
    NT_remove_socket_client(env);
    return 0;
  }
  c->wait_handle = env->sw_thread;
  NT_wait_add(env, c->wait_handle);
  c->in_table = true;
  c->next = env->clients;
  env->clients = c;
  return 1;
}

// Closes what NT_add_socket_client made; the select thread has ended.
void NT_remove_socket_client(T_env *env) {
  for (NT_client *c = env->clients; c;) {
    NT_client *next = c->next;
    if (c->type == NT_CLIENT_THREAD) {
      NT_client_unlink(env, c);
      if (c->in_table) NT_wait_remove(env, c->wait_handle);
      delete c;
    }
    c = next;
  }
  wake_pair_close(env);
  for (plat::HANDLE *h : {&env->socket_event, &env->sync_event, &env->loop_thread, &env->sw_thread}) {
    if (*h) plat::close_handle(*h);
    *h = nullptr;
  }
  env->wait[0] = nullptr;
}
