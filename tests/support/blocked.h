// Tells when a thread of this process sleeps in a wait: its current system
// call (from /proc) is futex_waitv. Tests of "current waiters" use it
// instead of sleeping for a while.
#pragma once

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>

#include <fstream>
#include <string>

namespace qtest {

inline bool thread_in_syscall(unsigned tid, long syscall_nr) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (f >> nr) && nr == syscall_nr;
}

inline bool thread_in_futex_waitv(unsigned tid) { return thread_in_syscall(tid, SYS_futex_waitv); }

// Whether the thread sleeps in either futex wait (a pthread lock uses the
// single one).
inline bool thread_in_any_futex_wait(unsigned tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (f >> nr) && (nr == SYS_futex || nr == SYS_futex_waitv);
}

// Waits (up to 10 seconds, then false) until `done()` holds, yielding.
template <class Done>
bool yield_until(Done done) {
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (done()) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 10) return false;
    sched_yield();
  }
}

// Waits (up to 10 seconds, then false) until the thread sleeps in a wait.
inline bool wait_until_blocked(unsigned tid) {
  return yield_until([tid] { return thread_in_futex_waitv(tid); });
}

}  // namespace qtest
