// Timers: a heap of T_timer keyed by due time on the environment's clock.

#include <new>

#include "foundation/data/heap_queue.h"
#include "foundation/data/lib_trace.h"
#include "foundation/event/tevent_internal.h"

namespace {

// The heap's item functions: a timer is its (callback, argument).
int T_timer_hash(const void *item, void *) {
  const T_timer *t = static_cast<const T_timer *>(item);
  std::uint32_t h = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(t->argument) >> 2) ^
                    static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(t->callback));
  h ^= h >> 7;
  return static_cast<int>(h);
}

int T_timer_equal(const void *stored, const void *item, void *) {
  const T_timer *a = static_cast<const T_timer *>(stored);
  const T_timer *b = static_cast<const T_timer *>(item);
  return (a->callback == b->callback && a->argument == b->argument) ? 0 : 1;
}

void T_timer_free(void *item) { delete static_cast<T_timer *>(item); }

int T_event_do_sched(T_env *env, std::int64_t ms, T_timer_cb callback, void *argument, std::int64_t period) {
  env = T_env_get(env);
  if (!env || !env->timers || !callback) return 0;
  T_timer *t = new (std::nothrow) T_timer{period, callback, argument};
  if (!t) {
    lib_trace("T_event_do_sched: calloc()");
    return 0;
  }
  // Timed from a fresh reading, also inside a timer pass. On the
  // sub-millisecond clock even a 0 ms timer scheduled by a callback is due
  // after the pass's "now" and runs in the next pass, after the sockets had
  // their turn: a timer that re-schedules itself at 0 ms cannot hold one pass
  // for ever, as it would if the pass's "now" were the base.
  double due = T_env_now(env) + static_cast<double>(ms);
  // An equal pending timer is replaced (and freed) by the insert.
  if (heap_insert(env->timers, due, t) != 0) {
    lib_trace("T_event_do_sched: heap_insert()");
    delete t;
    return 0;
  }
  T_event_wake_for_timer(env, due);
  return 1;
}

}  // namespace

heap_queue *T_timer_heap_create() { return heap_create(T_timer_hash, T_timer_equal, T_timer_free); }

int T_event_env_sched(T_env *env, std::int64_t ms, T_timer_cb callback, void *argument) {
  return T_event_do_sched(env, ms, callback, argument, 0);
}

int T_event_sched(std::int64_t ms, T_timer_cb callback, void *argument) {
  return T_event_do_sched(nullptr, ms, callback, argument, 0);
}

int T_event_env_sched_periodic(T_env *env, std::int64_t ms, T_timer_cb callback, void *argument) {
  if (ms <= 0) {
    lib_trace("T_event_sched_periodic: refusing period %lld", static_cast<long long>(ms));
    return 0;
  }
  return T_event_do_sched(env, ms, callback, argument, ms);
}

int T_event_sched_periodic(std::int64_t ms, T_timer_cb callback, void *argument) {
  return T_event_env_sched_periodic(nullptr, ms, callback, argument);
}

int T_event_env_desched(T_env *env, T_timer_cb callback, void *argument) {
  env = T_env_get(env);
  if (!env || !env->timers) return 0;
  T_timer key{0, callback, argument};
  return heap_remove(env->timers, &key) == 1 ? 1 : 0;
}

int T_event_desched(T_timer_cb callback, void *argument) { return T_event_env_desched(nullptr, callback, argument); }

int T_event_env_resched(T_env *env, std::int64_t ms, T_timer_cb callback, void *argument) {
  T_event_env_desched(env, callback, argument);
  return T_event_env_sched(env, ms, callback, argument);
}

double T_event_run_timers(T_env *env) {
  env = T_env_get(env);
  if (!env || !env->timers) return 0;
  const double now = T_env_now(env);
  double due = 0;
  while (heap_peek(env->timers, &due) && due <= now) {
    T_timer *t = static_cast<T_timer *>(heap_pop(env->timers, nullptr));
    T_timer_cb callback = t->callback;
    void *argument = t->argument;
    if (t->period > 0) {
      // Back in the queue before the callback runs, so the callback may
      // cancel or replace it; from here on the heap owns it.
      if (heap_insert(env->timers, now + static_cast<double>(t->period), t) != 0) {
        lib_trace("T_event_do_sched: heap_insert()");
        delete t;
      }
      callback(argument);
    } else {
      callback(argument);
      delete t;
    }
  }
  if (heap_count(env->timers) == 0) return 0;
  heap_peek(env->timers, &due);
  double delay = due - T_env_now(env);
  return delay > 0 ? delay + 0.000001 : 0.000001;
}

double T_event_run_due_timers(T_env *env) {
  double delay = T_event_run_timers(env);
  for (int pass = 1; pass < T_EVENT_DUE_PASSES && delay > 0 && delay <= T_EVENT_DUE_DELAY; ++pass)
    delay = T_event_run_timers(env);
  return delay;
}
