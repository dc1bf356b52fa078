// Environments (creation, references, the default one, the clock) and the
// main loop.

#include <atomic>
#include <new>

#include "foundation/data/hash.h"
#include "foundation/data/heap_queue.h"
#include "foundation/data/lib_trace.h"
#include "foundation/event/tevent_internal.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/mt.h"

namespace {

std::atomic<T_env *> default_env{nullptr};

void *trace_ptr(const void *p) { return const_cast<void *>(p); }

// Makes the timer heap, the socket hash and the sw mutex.
bool T_env_new(T_env *env) {
  env->refs = 1;
  env->wait_count = 1;
  env->wake_read = env->wake_write = plat::sock::INVALID_SOCKET;
  env->clock = T_clock_monotonic();
  env->timers = T_timer_heap_create();
  if (!env->timers) {
    QxReportError(0, -1, "T_env_new: heap_create failed");
    return false;
  }
  env->sockets = hash_new_ex(256, nullptr, nullptr, T_event_rec_destroy, nullptr, nullptr);
  if (!env->sockets) {
    QxReportError(0, -1, "T_env_new: hash_create failed");
    return false;
  }
  // The mutex lives as long as the environment, so that a destroy can still
  // wake a select thread that a loop thread left behind.
  env->sw_mutex = plat::create_mutex(nullptr, plat::FALSE, nullptr);
  if (!env->sw_mutex) {
    QxReportError(0, -1, "NT_add_socket_client: failed to create sw mutex");
    return false;
  }
  return true;
}

void do_yxd_env_destroy(T_env *env) {
  lib_trace("do_yxd_env_destroy:  really destroy %p", trace_ptr(env));
  T_env *self = env;
  default_env.compare_exchange_strong(self, nullptr);
  lib_trace("NT_mainloop_cleanup: env %p ref_cnt %d", trace_ptr(env), env->refs.load());
  if (env->sw_thread || env->socket_event) {
    // Left by a loop thread that ended inside a callback; the select thread
    // has ended too (it held a reference).
    NT_remove_socket_client(env);
  }
  // File readers are stopped and waited for before their buffers go.
  while (NT_client *c = env->clients) {
    env->clients = c->next;
    NT_client_free(c);
  }
  NT_free_dead_clients(env);
  heap_destroy(env->timers);
  if (env->sockets) hash_destroy(env->sockets);
  if (env->sw_mutex) plat::close_handle(env->sw_mutex);
  bool made_here = env->made_here;
  env->~T_env();
  if (made_here) ::operator delete(env);
}

}  // namespace

T_env *yxd_env_init(int uptime) {
  (void)uptime;  // every environment runs on the monotonic clock
  void *memory = ::operator new(sizeof(T_env), std::nothrow);
  if (!memory) {
    QxReportError(0, -1, "yxd_env_init: calloc failed");
    return nullptr;
  }
  T_env *env = new (memory) T_env{};
  env->made_here = true;
  if (!T_env_new(env)) {
    do_yxd_env_destroy(env);
    return nullptr;
  }
  return env;
}

T_env *yxd_env_new() { return yxd_env_init(0); }

void T_env_release(T_env *env) {
  if (--env->refs == 0) do_yxd_env_destroy(env);
}

void yxd_env_destroy(T_env *env) {
  if (!env) env = default_env.load();
  if (!env) return;
  lib_trace("yxd_env_destroy: env %p (alloced = %d)", trace_ptr(env), env->made_here ? 1 : 0);
  lib_trace("T_env_destroy: env %p ,  ref_cnt %d ", trace_ptr(env), env->refs.load());
  // From here on the default environment is a new one.
  T_env *self = env;
  default_env.compare_exchange_strong(self, nullptr);
  if (env->sw_thread && env->refs > 1) {
    // The loop thread ended inside a callback and left its select thread
    // behind, perhaps in a select without time-out: tell it to stop; it
    // drops the last reference.
    T_event_sw_abort(env);
  }
  T_env_release(env);
}

T_env *T_env_default() {
  T_env *env = default_env.load();
  if (env) return env;
  MtGlobalLock();
  env = default_env.load();
  if (!env) {
    env = yxd_env_new();
    default_env.store(env);
  }
  MtGlobalUnlock();
  return env;
}

T_env *T_env_get(T_env *env) { return env ? env : T_env_default(); }

void T_env_set_clock(T_env *env, const T_clock *clock) {
  env = T_env_get(env);
  if (env) env->clock = clock ? clock : T_clock_monotonic();
}

const T_clock *T_env_get_clock(T_env *env) {
  env = T_env_get(env);
  return env ? env->clock : T_clock_monotonic();
}

double T_env_now(T_env *env) {
  env = T_env_get(env);
  return T_clock_now(env ? env->clock : nullptr);
}

namespace {

// A wait-table client's turn (sw mutex held).
void NT_client_turn(T_env *env, plat::HANDLE handle) {
  NT_client *c = env->clients;
  while (c && !(c->in_table && c->wait_handle == handle)) c = c->next;
  if (c) {
    // The flag stays set through the timer pass too: timers run here may
    // change the sets while the select thread sits in select.
    env->in_callback = true;
    NT_run_client(env, c);
    if (c->remove_now && !c->removed_by_delete) {
      NT_client_unlink(env, c);
      NT_client_free(c);
    }
    T_event_reap(env);
    env->next_delay = T_event_run_due_timers(env);
    env->in_callback = false;
    T_event_wake_after_callback(env);
  }
  NT_free_dead_clients(env);
}

// Completion routines ran in the loop's wait: run the timers they may have
// scheduled, and let the select thread take the new next delay.
void NT_after_completions(T_env *env) {
  T_event_sw_yield(env);
  T_sw_lock lock(env);
  if (!lock.held()) return;
  env->in_callback = true;
  env->next_delay = T_event_run_due_timers(env);
  env->in_callback = false;
  env->timer_wake = false;
  NT_free_dead_clients(env);
  do_sw_signal(env);
}

}  // namespace

int T_event_env_mainloop(T_env *env) {
  env = T_env_get(env);
  if (!env || !env->timers || !env->sockets || !env->sw_mutex) return -1;
  env->next_delay = T_event_run_timers(env);
  if (!NT_add_socket_client(env)) return -1;
  int result = 0;
  for (;;) {
    if (env->aborted) {
      lib_trace("T_event_NT_mainloop: socket_worker aborted. Exiting ... ");
      break;
    }
    if (env->wait_count == 2 && env->total == 0 && heap_count(env->timers) == 0) {
      lib_trace("T_event_NT_mainloop: no events to handle. Exiting ... ");
      break;
    }
    plat::DWORD r = plat::wait_for_multiple_ex(static_cast<plat::DWORD>(env->wait_count), env->wait, plat::FALSE,
                                               plat::INFINITE, plat::TRUE);
    if (r == plat::WAIT_IO_COMPLETION) {
      NT_after_completions(env);
      continue;
    }
    plat::DWORD slot;
    if (r < static_cast<plat::DWORD>(env->wait_count))
      slot = r;
    else if (r >= plat::WAIT_ABANDONED_0 && r < plat::WAIT_ABANDONED_0 + static_cast<plat::DWORD>(env->wait_count))
      slot = r - plat::WAIT_ABANDONED_0;
    else {
      QxReportError(0, -1, "T_event_NT_mainloop: wait failed");
      result = -1;
      break;
    }
    T_event_sw_yield(env);
    T_sw_lock lock(env);
    if (!lock.held()) {
      lib_trace("T_event_NT_mainloop: mtx error - exiting...");
      break;
    }
    if (slot == 0)
      T_event_NT_socket_event(env);
    else
      NT_client_turn(env, env->wait[slot]);
  }
  T_event_sw_abort(env);
  if (!env->aborted && env->sw_thread) plat::wait_for_single(env->sw_thread, plat::INFINITE);
  NT_remove_socket_client(env);
  env->abort = false;
  env->aborted = false;
  return result;
}

int T_event_mainloop() { return T_event_env_mainloop(nullptr); }
