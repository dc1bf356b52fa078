// A clock for tests of time-outs: it stands still until the test moves it.
// Give clock() wherever a T_clock is taken (T_env_set_clock for the event
// loop), then advance() and run the code's passes.
#pragma once

#include <atomic>

#include "foundation/event/clock.h"

namespace qtest {

class FakeClock {
 public:
  explicit FakeClock(double start_ms = 1000000.0) : now_(start_ms) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  const T_clock* clock() const { return &clock_; }
  double now() const { return now_.load(); }
  void advance(double ms) { now_.store(now_.load() + ms); }
  void set(double ms) { now_.store(ms); }

 private:
  static double read(void* self) { return static_cast<FakeClock*>(self)->now_.load(); }

  std::atomic<double> now_;
  T_clock clock_{&FakeClock::read, this};
};

}  // namespace qtest
