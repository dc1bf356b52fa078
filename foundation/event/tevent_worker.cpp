// The select thread (socket_worker) and its wake pair. The thread runs
// select over a snapshot of the registered sockets and hands the ready sets
// to the loop thread through the socket event; the loop hands the turn back
// through the sync event. A zero byte on the wake pair interrupts a select
// whose snapshot or time-out the loop has made stale.

#include <cstdint>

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

plat::DWORD socket_worker(void *argument) {
  T_env *env = static_cast<T_env *>(argument);
  // A select that fails again with the very sets it failed with before
  // would fail for ever: the sockets that fail on their own are then left
  // out until the registrations change, so the thread neither spins nor
  // hands the same stale sets to the loop again and again.
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::uint64_t failed_generation = kNone;
  std::uint64_t excluded_generation = kNone;
  ws::fd_set excluded;
  ws::fd_set_zero(&excluded);
  for (;;) {
    if (T_event_sw_lock(env) != 0) {
      QxReportError(0, -1, "socket_worker: mtx error - exiting...");
      T_env_release(env);
      return 1;
    }
    if (env->wake_pending) do_sw_sigclr(env);
    if (env->abort) {
      lib_trace("socket_worker: exiting...");
      T_event_sw_unlock(env);
      T_env_release(env);
      return 0;
    }
    timeval tv{};
    bool limited = T_event_select_timeout(env->next_delay, &tv);
    const std::uint64_t generation = env->sets_generation;
    env->snapshot_number++;
    for (int d = 0; d < 3; ++d) {
      env->snapshots[d] = env->sets[d];
      if (generation == excluded_generation) remove_all(&env->snapshots[d], excluded);
    }
    const T_socket wake = env->wake_read;
    ws::fd_set_add(wake, &env->snapshots[T_EVENT_IN]);
    const int nfds = (env->max_socket > wake ? env->max_socket : wake) + 1;
    ws::fd_set before[3] = {env->snapshots[0], env->snapshots[1], env->snapshots[2]};
    env->select_rounds++;
    T_event_sw_unlock(env);

    int n = ws::select(nfds, &env->snapshots[0], &env->snapshots[1], &env->snapshots[2], limited ? &tv : nullptr);
    bool woken = false;
    if (n == ws::SOCKET_ERROR) {
      int error = ws::last_socket_error();
      if (error == plat::WSAEINTR) continue;
      for (int d = 0; d < 3; ++d) env->snapshots[d] = before[d];
      ws::fd_set_remove(wake, &env->snapshots[T_EVENT_IN]);
      T_event_sw_lock(env);
      bool changed = env->sets_generation != generation;
      T_event_sw_unlock(env);
      if (error == plat::WSAENOTSOCK && changed) continue;  // a socket went away meanwhile
#if defined(QUILLAN_BUILD_CONTROL)
      lib_trace("socket_worker (%d): select failed", error);
#endif
      if (failed_generation == generation) {
        ws::fd_set bad;
        ws::fd_set_zero(&bad);
        for (int d = 0; d < 3; ++d) find_bad_sockets(env->snapshots[d], &bad);
        if (bad.fd_count > 0) {
          QxReportError(0, -2, "socket_worker: select keeps failing; leaving out %u sockets until the registrations change",
                        bad.fd_count);
          excluded = bad;
          excluded_generation = generation;
          continue;
        }
        // No socket is to blame: try again at the next timer or wake, not at
        // once.
        ws::fd_set only_wake;
        ws::fd_set_zero(&only_wake);
        ws::fd_set_add(wake, &only_wake);
        timeval pause{1, 0};
        if (limited && (tv.tv_sec < 1)) pause = tv;
        n = ws::select(wake + 1, &only_wake, nullptr, nullptr, &pause);
        T_event_sw_lock(env);
        if (n > 0) {
          env->wake_pending = true;
        } else if (n == ws::SOCKET_ERROR && ws::last_socket_error() != plat::WSAEINTR) {
#if defined(QUILLAN_BUILD_CONTROL)
          lib_trace("do_sw_sigclr: read from internal socket in T_event failed: aborting mainloop.");
          env->abort = true;
#else
          lib_trace("do_sw_sigclr: read from internal socket in T_event failed - recreating the pipe");
          wake_pair_renew(env);
#endif
        }
        T_event_sw_unlock(env);
        continue;
      }
      // Hand the sets over once as they are: every registered socket's
      // handlers run and may notice the socket that failed.
      failed_generation = generation;
    } else {
      failed_generation = kNone;
      if (ws::fd_set_contains(wake, &env->snapshots[T_EVENT_IN])) {
        woken = true;
        ws::fd_set_remove(wake, &env->snapshots[T_EVENT_IN]);
      }
      if (woken && n == 1) {
        // Only the wake socket: drain it and take a new snapshot. (A
        // time-out hands empty sets over, so that the loop runs its timers.)
        T_event_sw_lock(env);
        env->wake_pending = true;
        T_event_sw_unlock(env);
        continue;
      }
    }

    T_event_sw_lock(env);
    if (woken) env->wake_pending = true;
    bool set_ok = plat::set_event(env->socket_event);
    T_event_sw_unlock(env);
    if (!set_ok) {
      QxReportError(0, -2, "socket_worker : SetEvent(SOCKET_EVENT) failed");
      T_env_release(env);
      return 1;
    }
    for (;;) {
      plat::HANDLE handles[2] = {env->sync_event, env->loop_thread};
      plat::DWORD r = plat::wait_for_multiple_ex(2, handles, plat::FALSE, plat::INFINITE, plat::TRUE);
      if (r == plat::WAIT_OBJECT_0) {
        plat::reset_event(env->sync_event);
        break;
      }
      if (r == plat::WAIT_OBJECT_0 + 1) {
        lib_trace("socket_worker: exiting ...");
        T_env_release(env);
        return 0;
      }
      if (r == plat::WAIT_FAILED) {
        QxReportError(0, -1, "socket_worker: wait failed");
        T_env_release(env);
        return 1;
      }
      // Nothing else is queued to this thread; keep waiting for the hand-back.
      if (r != plat::WAIT_IO_COMPLETION)
        lib_trace("socket_worker: unknown event in WaitForMultipleObjectsEx (%d)", static_cast<int>(r));
    }
  }
}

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
  T_event_sw_lock(env);
  if (env->wake_write != ws::INVALID_SOCKET) {
    char zero = 0;
    ws::send(env->wake_write, &zero, 1, 0);
    env->wake_pending = true;
  }
  T_event_sw_unlock(env);
}

void T_event_wake_if_needed(T_env *env) {
  if (env->in_callback && env->sw_thread) do_sw_signal(env);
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
