// The control's main-loop thread: it chooses, installs and connects the
// client, then runs the default event loop, on which the service client's
// handlers, the idle tick, the connect watchdog and the trigger listener
// run; Uninitialize ends it.
//
// Hand-overs between the browser thread and this thread:
// - Work for the service client (the director's disconnect, new cookie and
//   proxy credentials) is queued here and run on the loop thread, because
//   the messaging layer takes no locks. Without a loop thread it runs on
//   the caller's thread; while the thread still installs it waits in the
//   queue until the thread reaches its loop (or ends).
// - Stop: the thread looks at the stop request between its steps and before
//   it enters the loop, under the same lock under which its trigger listener
//   is added; so a stop that comes while it installs ends it at its next
//   step, and one that comes later finds the listener and fires it. The
//   waiting thread fires again now and then, in case a wake-up was lost.
// - While Uninitialize waits, it handles the messages of its own thread, so
//   that an event the loop thread fires into the page (which the browser
//   thread runs) and its dialogs cannot dead-lock the two threads. Once a
//   stop is requested, the loop thread shows no more messages.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/event/tevent.h"

class CVellClient;

// The connect watchdog (one-shot, 60 s after the loop started): reason 326
// when the service has not reported connected.
int ConnectingForever(void* control);
// Reports a failure to the user without touching the service; without a
// control it ends the loop.
void ShortDisconnect(CVellClient* control, int code, const char* text);
// The trigger listener of the main-loop thread: value 0 ends the loop (after
// the queued work), any other value runs the queued work.
int zqvell_send_disconnect(T_env* env, std::uint32_t key, std::uint32_t value, void* loop);

constexpr std::int64_t VELL_IDLE_TICK_MS = 100;
constexpr std::int64_t VELL_CONNECT_WATCHDOG_MS = 60000;

class VellMainLoop {
 public:
  explicit VellMainLoop(CVellClient* control);
  ~VellMainLoop();
  VellMainLoop(const VellMainLoop&) = delete;
  VellMainLoop& operator=(const VellMainLoop&) = delete;

  // Starts the thread (false when it cannot be created; it is logged).
  bool start();
  // Whether a thread was started and has not been joined.
  bool has_thread() const;
  // Runs work on the loop thread (see above).
  void run_on_loop(std::function<void()> work);
  // Ends the thread: `last` (may be empty) is queued as the last work, the
  // stop requested, the trigger fired when the loop runs, and the thread
  // waited for and joined. Returns whether there was a thread.
  bool stop_and_wait(std::function<void()> last);
  bool stopping() const;

  // For the trigger listener (loop thread).
  void run_queued();
  std::uint32_t trigger_id() const { return trigger_id_; }

 private:
  enum class State { NotStarted, Installing, Looping, Ended };
  void thread_main();
  bool stop_requested_locked() const { return stop_; }

  CVellClient* control_;
  mutable std::mutex lock_;
  std::recursive_mutex run_lock_;  // held while a queued or direct work runs
  std::condition_variable ended_cv_;
  std::deque<std::function<void()>> work_;
  State state_ = State::NotStarted;
  bool stop_ = false;
  bool thread_done_ = false;
  std::uint32_t trigger_id_ = 0;
  std::thread thread_;
};
