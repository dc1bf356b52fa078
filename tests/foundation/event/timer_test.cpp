// Timers on a fake clock: the passes are run directly, without a loop
// thread, so every case is deterministic.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/data/heap_queue.h"
#include "foundation/event/tevent.h"
#include "foundation/event/tevent_internal.h"
#include "tests/support/fake_clock.h"

namespace {

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = yxd_env_new();
    ASSERT_NE(env_, nullptr);
    T_env_set_clock(env_, clock_.clock());
  }
  void TearDown() override { yxd_env_destroy(env_); }

  int pending() const { return heap_count(env_->timers); }

  qtest::FakeClock clock_;
  T_env* env_ = nullptr;
};

// What ran, as "name@time" relative to the start.
struct Log {
  T_env* env;
  double start;
  std::vector<std::string> runs;
  void add(const char* name) {
    runs.push_back(std::string(name) + "@" + std::to_string(static_cast<long>(T_env_now(env) - start)));
  }
};

struct Named {
  Log* log;
  const char* name;
};

int record(void* arg) {
  auto* n = static_cast<Named*>(arg);
  n->log->add(n->name);
  return 0;
}

TEST_F(TimerTest, SchedulingTheSameIdentityAgainReplacesThePendingTimer) {
  Log log{env_, clock_.now(), {}};
  Named a{&log, "a"};
  ASSERT_NE(T_event_env_sched(env_, 100, record, &a), 0);
  ASSERT_NE(T_event_env_sched(env_, 300, record, &a), 0);
  EXPECT_EQ(pending(), 1);

  clock_.advance(100);
  EXPECT_DOUBLE_EQ(T_event_run_timers(env_), 200.000001);
  EXPECT_TRUE(log.runs.empty());

  clock_.advance(200);
  EXPECT_EQ(T_event_run_timers(env_), 0);
  EXPECT_EQ(log.runs, std::vector<std::string>{"a@300"});
  EXPECT_EQ(pending(), 0);
}

TEST_F(TimerTest, SameCallbackWithAnotherArgumentIsAnotherTimer) {
  Log log{env_, clock_.now(), {}};
  Named a{&log, "a"}, b{&log, "b"};
  T_event_env_sched(env_, 10, record, &a);
  T_event_env_sched(env_, 20, record, &b);
  EXPECT_EQ(pending(), 2);
  clock_.advance(20);
  T_event_run_timers(env_);
  EXPECT_EQ(log.runs, (std::vector<std::string>{"a@20", "b@20"}));
}

TEST_F(TimerTest, CancelReportsWhetherAPendingTimerWasRemoved) {
  Log log{env_, clock_.now(), {}};
  Named a{&log, "a"}, b{&log, "b"};
  T_event_env_sched(env_, 50, record, &a);

  EXPECT_EQ(T_event_env_desched(env_, record, &b), 0) << "other argument";
  EXPECT_EQ(T_event_env_desched(env_, record, &a), 1);
  EXPECT_EQ(T_event_env_desched(env_, record, &a), 0) << "already cancelled";

  T_event_env_sched(env_, 0, record, &a);
  T_event_run_timers(env_);
  EXPECT_EQ(T_event_env_desched(env_, record, &a), 0) << "already fired";
  EXPECT_EQ(log.runs.size(), 1u);
}

// A timer callback that cancels its own timer: nothing is pending for a
// one-shot timer (it was taken off the queue to run), the periodic one is
// pending again and stops.
struct SelfCancel {
  T_env* env;
  int runs = 0;
  int cancel_result = -1;
};

int cancel_self(void* arg) {
  auto* s = static_cast<SelfCancel*>(arg);
  s->runs++;
  s->cancel_result = T_event_env_desched(s->env, cancel_self, s);
  return 0;
}

TEST_F(TimerTest, CancellingItselfFromTheCallback) {
  SelfCancel once{env_};
  T_event_env_sched(env_, 5, cancel_self, &once);
  clock_.advance(5);
  T_event_run_timers(env_);
  EXPECT_EQ(once.runs, 1);
  EXPECT_EQ(once.cancel_result, 0);

  SelfCancel periodic{env_};
  ASSERT_NE(T_event_env_sched_periodic(env_, 5, cancel_self, &periodic), 0);
  clock_.advance(5);
  EXPECT_EQ(T_event_run_timers(env_), 0);
  EXPECT_EQ(periodic.cancel_result, 1);
  clock_.advance(50);
  T_event_run_timers(env_);
  EXPECT_EQ(periodic.runs, 1);
  EXPECT_EQ(pending(), 0);
}

// A periodic callback that takes 300 ms.
struct Slow {
  qtest::FakeClock* clock;
  Log* log;
};

int slow_tick(void* arg) {
  auto* s = static_cast<Slow*>(arg);
  s->log->add("tick");
  s->clock->advance(300);
  return 0;
}

TEST_F(TimerTest, PeriodicCadenceCountsFromTheStartOfEachPass) {
  Log log{env_, clock_.now(), {}};
  Slow slow{&clock_, &log};
  ASSERT_NE(T_event_env_sched_periodic(env_, 1000, slow_tick, &slow), 0);
  for (int i = 0; i < 3; ++i) {
    clock_.set(log.start + 1000.0 * (i + 1));
    EXPECT_DOUBLE_EQ(T_event_run_timers(env_), 700.000001) << "pass " << i;
  }
  EXPECT_EQ(log.runs, (std::vector<std::string>{"tick@1000", "tick@2000", "tick@3000"}));
  EXPECT_EQ(pending(), 1);
}

TEST_F(TimerTest, PeriodOfZeroOrLessIsRefused) {
  Log log{env_, clock_.now(), {}};
  Named a{&log, "a"};
  for (std::int64_t period : {0, -1, -1000}) {
    EXPECT_EQ(T_event_env_sched_periodic(env_, period, record, &a), 0) << period;
    EXPECT_EQ(pending(), 0) << period;
  }
  EXPECT_EQ(T_event_run_timers(env_), 0);
  EXPECT_TRUE(log.runs.empty());
}

TEST_F(TimerTest, EqualDueTimesRunInOnePassEachOnce) {
  Log log{env_, clock_.now(), {}};
  Named t[4] = {{&log, "a"}, {&log, "b"}, {&log, "c"}, {&log, "late"}};
  for (int i = 0; i < 3; ++i) T_event_env_sched(env_, 40, record, &t[i]);
  T_event_env_sched(env_, 41, record, &t[3]);
  clock_.advance(40);
  EXPECT_DOUBLE_EQ(T_event_run_timers(env_), 1.000001);
  std::vector<std::string> runs = log.runs;
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"a@40", "b@40", "c@40"}));
}

// A timer that schedules another from its callback.
struct Chain {
  Log* log;
  T_env* env;
  std::int64_t next_ms;
  Named next;
};

int chain_first(void* arg) {
  auto* c = static_cast<Chain*>(arg);
  c->log->add("first");
  T_event_env_sched(c->env, c->next_ms, record, &c->next);
  return 0;
}

TEST_F(TimerTest, ZeroMsTimerScheduledFromATimerRunsInTheSamePass) {
  Log log{env_, clock_.now(), {}};
  Chain chain{&log, env_, 0, {&log, "second"}};
  T_event_env_sched(env_, 10, chain_first, &chain);
  clock_.advance(10);
  EXPECT_EQ(T_event_run_timers(env_), 0);
  EXPECT_EQ(log.runs, (std::vector<std::string>{"first@10", "second@10"}));
}

// A clock that moves a nanosecond at every reading, as the monotonic clock
// does between two readings.
double ticking_now(void* ctx) {
  double* now = static_cast<double*>(ctx);
  *now += 0.000001;
  return *now;
}

struct Again {
  T_env* env;
  int runs;
};

int again(void* arg) {
  auto* a = static_cast<Again*>(arg);
  if (++a->runs < 5) T_event_env_sched(a->env, 0, again, a);
  return 0;
}

// A moving clock: a 0 ms timer scheduled by a callback is due after the
// pass's now and waits for the next pass, so a timer that re-schedules
// itself at 0 ms runs once per pass and the pass ends.
TEST_F(TimerTest, ZeroMsTimerFromATimerWaitsForTheNextPassOnAMovingClock) {
  double now = 1000000.0;
  const T_clock ticking{ticking_now, &now};
  T_env_set_clock(env_, &ticking);
  Again a{env_, 0};
  ASSERT_NE(T_event_env_sched(env_, 0, again, &a), 0);
  EXPECT_DOUBLE_EQ(T_event_run_timers(env_), 0.000001);  // due: poll
  EXPECT_EQ(a.runs, 1);
  T_event_run_timers(env_);
  EXPECT_EQ(a.runs, 2);
  for (int i = 0; i < 5; ++i) T_event_run_timers(env_);
  EXPECT_EQ(a.runs, 5);
  EXPECT_EQ(pending(), 0);
  T_env_set_clock(env_, clock_.clock());
}

// The loop's passes after a turn: a chain of 0 ms timers that each pass
// leaves due runs in further passes of the same call, up to the bound; a
// timer that re-schedules itself for ever cannot hold the loop; a timer not
// yet due ends the passes.
struct Chain0 {
  T_env* env;
  int runs;
  int limit;
};

int chain0(void* arg) {
  auto* c = static_cast<Chain0*>(arg);
  if (++c->runs < c->limit) T_event_env_sched(c->env, 0, chain0, c);
  return 0;
}

TEST_F(TimerTest, DueTimersGetFurtherPassesUpToTheBound) {
  double now = 1000000.0;
  const T_clock ticking{ticking_now, &now};
  T_env_set_clock(env_, &ticking);
  struct Case {
    int limit;
    int runs_after_one_call;
  } cases[] = {{5, 5}, {T_EVENT_DUE_PASSES, T_EVENT_DUE_PASSES}, {1000, T_EVENT_DUE_PASSES}};
  for (const Case& k : cases) {
    Chain0 c{env_, 0, k.limit};
    ASSERT_NE(T_event_env_sched(env_, 0, chain0, &c), 0);
    const double delay = T_event_run_due_timers(env_);
    EXPECT_EQ(c.runs, k.runs_after_one_call) << k.limit;
    if (c.runs < k.limit) {
      EXPECT_DOUBLE_EQ(delay, T_EVENT_DUE_DELAY);  // still due: the select thread polls
      while (c.runs < k.limit) T_event_run_due_timers(env_);
    } else {
      EXPECT_EQ(delay, 0);
    }
    EXPECT_EQ(pending(), 0);
  }
  T_env_set_clock(env_, clock_.clock());

  // A timer that is not due yet stops the passes at once.
  Log log{env_, clock_.now(), {}};
  Named a{&log, "a"};
  T_event_env_sched(env_, 5, record, &a);
  EXPECT_DOUBLE_EQ(T_event_run_due_timers(env_), 5.000001);
  EXPECT_TRUE(log.runs.empty());
}

TEST_F(TimerTest, LaterTimerScheduledFromATimerWaitsForItsTime) {
  Log log{env_, clock_.now(), {}};
  Chain chain{&log, env_, 5, {&log, "second"}};
  T_event_env_sched(env_, 10, chain_first, &chain);
  clock_.advance(10);
  EXPECT_DOUBLE_EQ(T_event_run_timers(env_), 5.000001);
  EXPECT_EQ(log.runs, std::vector<std::string>{"first@10"});
  clock_.advance(5);
  T_event_run_timers(env_);
  EXPECT_EQ(log.runs, (std::vector<std::string>{"first@10", "second@15"}));
}

TEST_F(TimerTest, NextDelayAndSelectTimeOut) {
  Log log{env_, clock_.now(), {}};
  Named a{&log, "a"};
  timeval tv{};
  // Nothing pending: 0, and select waits without limit.
  EXPECT_EQ(T_event_run_timers(env_), 0);
  EXPECT_FALSE(T_event_select_timeout(0, &tv));

  clock_.set(1000);
  T_event_env_sched(env_, 3, record, &a);  // due at 1003
  clock_.set(1000.5);
  double delay = T_event_run_timers(env_);
  EXPECT_DOUBLE_EQ(delay, 2.500001);
  ASSERT_TRUE(T_event_select_timeout(delay, &tv));
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 2000);

  // An overdue timer gives the smallest delay: poll, do not wait.
  ASSERT_TRUE(T_event_select_timeout(0.000001, &tv));
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
  ASSERT_TRUE(T_event_select_timeout(2500.7, &tv));
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);

  // A timer as far ahead as a 64-bit count of milliseconds goes: select
  // still gets a time-out it can take (one it can count in microseconds).
  T_event_env_desched(env_, record, &a);
  ASSERT_NE(T_event_env_sched(env_, INT64_MAX, record, &a), 0);
  delay = T_event_run_timers(env_);
  EXPECT_GT(delay, 9e18);
  ASSERT_TRUE(T_event_select_timeout(delay, &tv));
  EXPECT_GE(tv.tv_sec, 3600);
  EXPECT_LE(tv.tv_sec, INT64_MAX / 1000000 - 1);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
}

TEST_F(TimerTest, ResetCancelsAndSchedulesAnew) {
  Log log{env_, clock_.now(), {}};
  Named a{&log, "a"};
  T_event_env_sched(env_, 10, record, &a);
  ASSERT_NE(T_event_env_resched(env_, 30, record, &a), 0);
  clock_.advance(10);
  T_event_run_timers(env_);
  EXPECT_TRUE(log.runs.empty());
  clock_.advance(20);
  T_event_run_timers(env_);
  EXPECT_EQ(log.runs, std::vector<std::string>{"a@30"});
}

TEST(TimerClock, EnvironmentsRunOnTheMonotonicClockUnlessGivenOne) {
  T_env* env = yxd_env_new();
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(T_env_get_clock(env), T_clock_monotonic());
  qtest::FakeClock fake(42);
  T_env_set_clock(env, fake.clock());
  EXPECT_EQ(T_env_now(env), 42);
  T_env_set_clock(env, nullptr);
  EXPECT_EQ(T_env_get_clock(env), T_clock_monotonic());
  yxd_env_destroy(env);
}

TEST(TimerDefault, DestroyingTheDefaultEnvironmentMakesANewOneOnNextUse) {
  T_env* first = T_env_default();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(T_event_sched(1000, record, nullptr), 0);
  EXPECT_EQ(heap_count(first->timers), 1);
  yxd_env_destroy(nullptr);
  T_env* second = T_env_default();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(heap_count(second->timers), 0);
  yxd_env_destroy(second);
}

}  // namespace
