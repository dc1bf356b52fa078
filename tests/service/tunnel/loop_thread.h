// The service's event loop (the default environment) on a thread of its own,
// as the service's worker runs it, for tests with real sockets. The test
// hands work to the loop thread with call(), which waits for it; time moves
// only when the test advances the fake clock (through call, so that the due
// timers run on the loop thread at once).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/event/tevent.h"
#include "platform/sock/sock.h"
#include "platform/sync/sync.h"
#include "tests/support/fake_clock.h"

namespace qtest {

class LoopThread {
 public:
  LoopThread() {
    plat::sock::WSADATA data;
    plat::sock::sockets_startup(0x0101, &data);
    T_env_set_clock(T_env_default(), clock_.clock());
    wake_ = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
    T_event_add_object(wake_, on_wake, this, 0);
    thread_ = std::thread([] { T_event_mainloop(); });
  }
  ~LoopThread() {
    call([this] {
      T_event_del_object(wake_, on_wake, this);
      T_event_sw_abort(T_env_default());
    });
    thread_.join();
    yxd_env_destroy(T_env_default());
    plat::close_handle(wake_);
    plat::sock::sockets_cleanup();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs fn on the loop thread and waits until it has run.
  void call(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    std::uint64_t ticket = ++posted_;
    work_.push_back(std::move(fn));
    plat::set_event(wake_);
    done_cv_.wait(lock, [&] { return finished_ >= ticket; });
  }

  // Moves the loop's clock and runs the timers that became due.
  void advance(double ms) {
    call([this, ms] {
      clock_.advance(ms);
      for (int i = 0; i < 4; i++) T_event_run_timers(nullptr);
    });
  }

  FakeClock& clock() { return clock_; }

 private:
  static int on_wake(void* self) {
    LoopThread* t = static_cast<LoopThread*>(self);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(t->mu_);
        if (t->work_.empty()) return 0;
        fn = std::move(t->work_.front());
        t->work_.pop_front();
      }
      fn();
      {
        std::lock_guard<std::mutex> lock(t->mu_);
        t->finished_++;
      }
      t->done_cv_.notify_all();
    }
  }

  FakeClock clock_;
  plat::HANDLE wake_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> work_;
  std::uint64_t posted_ = 0;
  std::uint64_t finished_ = 0;
};

}  // namespace qtest
