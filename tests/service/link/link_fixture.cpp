/*
 * A periodic check stops the event loop once the predicate holds or the deadline passes.
 */
#include "tests/service/link/link_fixture.h"

namespace linktest {

namespace {

struct Watch {
  T_env* env;
  const std::function<bool()>* done;
  double deadline;
  bool held;
};

int check(void* arg) {
  auto* w = static_cast<Watch*>(arg);
  if ((*w->done)()) {
    w->held = true;
    T_event_sw_abort(w->env);
  } else if (T_env_now(w->env) >= w->deadline) {
    T_event_sw_abort(w->env);
  }
  return 0;
}

}  // namespace

bool run_until(T_env* env, const std::function<bool()>& done, double limit_ms) {
  if (done()) return true;
  Watch w{env, &done, T_env_now(env) + limit_ms, false};
  if (!T_event_env_sched_periodic(env, 2, check, &w)) return false;
  T_event_env_mainloop(env);
  // `w` lives on this stack, so the check must not stay scheduled after the return.
  T_event_env_desched(env, check, &w);
  // Asks again, as the loop may end without `held` set.
  return w.held || done();
}

}  // namespace linktest
