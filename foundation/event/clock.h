// The foundation's clock seam. Every time-out of the foundation (event-loop
// timers, connection inactivity and connect time-outs, the TLS handshake
// time-out) reads the time through a T_clock, so that tests can put a fake
// clock in its place and step through time-outs without waiting.
//
// Time is monotonic milliseconds: it never goes back and does not jump when
// the wall clock is set, so a change of the system time does not fire every
// pending time-out at once. The origin is arbitrary; only differences count.
#pragma once

struct T_clock {
  // Milliseconds since an arbitrary origin; a reading is never smaller than
  // an earlier one of the same clock.
  double (*now_ms)(void *ctx);
  void *ctx;
};

// The system's monotonic clock (CLOCK_MONOTONIC), at sub-millisecond
// resolution.
const T_clock *T_clock_monotonic();

// A reading of `clock`; none stands for T_clock_monotonic().
double T_clock_now(const T_clock *clock);
