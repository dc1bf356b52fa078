/*
 * Reads the system's monotonic clock as fractional milliseconds (2 s and 500000 ns give 2000.5),
 * through one constant T_clock that also serves callers passing null.
 */
#include "foundation/event/clock.h"

#include <time.h>

namespace {

double monotonic_now(void *) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

const T_clock monotonic_clock = {monotonic_now, nullptr};

}  // namespace

const T_clock *T_clock_monotonic() { return &monotonic_clock; }

double T_clock_now(const T_clock *clock) {
  if (!clock) clock = &monotonic_clock;
  return clock->now_ms(clock->ctx);
}
