/*
 * Runs the control's own thread, which selects, installs and connects the client and then serves
 * an event loop. Other threads hand it work through run_on_loop, which queues the work and fires a
 * trigger; the listener zqvell_send_disconnect empties the queue and, for value 0, ends the loop.
 * The state, kept under lock_, decides whether work is queued or run by the caller, while
 * run_lock_ keeps works from overlapping. stop_and_wait sets the stop flag, queues a last work and
 * waits for the thread, handling its own window messages meanwhile.
 */
#include "webcontrol/control/main_loop.h"

#include <chrono>
#include <string>
#include <system_error>

#include "foundation/log/qxerror.h"
#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "webcontrol/control/client_director.h"
#include "webcontrol/control/vellclient.h"
#include "webcontrol/control/zq_component.h"
#include "webcontrol/hooks/vell_hooks.h"
#include "webcontrol/trigger/event_trigger.h"

using namespace plat;

namespace {

constexpr char kTopic[] = "activexMt";
const char kDashes[] = "----------------------------------------------------------------";

// How often a waiting Uninitialize looks at its own messages and fires the
// trigger again.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);
// 50 slices of 10 ms: the stop trigger is repeated about every half second.
constexpr int kRefireSlices = 50;

// Does nothing itself; its periodic event just makes the loop wake at each tick.
int idle_timer_cb(void*) { return 0; }

// The control must not be null. The string is freed on the failure path too, where the getter may
// have left b null.
std::string text_property(CVellClient* control, HRESULT (CVellClient::*get)(BSTR*)) {
  BSTR b = nullptr;
  std::string out = (control->*get)(&b) == S_OK ? bstr_to_utf8(b) : std::string();
  bstr_free(b);
  return out;
}

template <class T>
T number_property(CVellClient* control, HRESULT (CVellClient::*get)(T*)) {
  // Starts at zero, so a getter that writes nothing gives 0.
  T v{};
  (control->*get)(&v);
  return v;
}

}  // namespace

// ---- The watchdog and the short disconnect.

int ConnectingForever(void* argument) {
  static const char fn[] = "ConnectingForever";
  auto* control = static_cast<CVellClient*>(argument);
  // Stays 0 without a control, which leads to the null case of ShortDisconnect.
  std::int32_t connected = 0;
  if (control) control->get_is_connected(&connected);
  // The timer is not cancelled after a successful connection, so the state is read when it fires
  // and a connected session is left alone.
  if (connected == 0) {
    QX_LOG(kTopic, 1, 0, "%s: Connecting timeout elapsed. Imforming the user.", fn);
    ShortDisconnect(control, 326, client_reason_text(326));
  } else {
    QX_LOG(kTopic, 2, 0, "%s: User is connected. Somebody forgot to deschedule this call. Exiting", fn);
  }
  return 0;
}

void ShortDisconnect(CVellClient* control, int code, const char* text) {
  static const char fn[] = "ShortDisconnect";
  if (!control) {
    QX_LOG(kTopic, 3, 0, "%s: [SEVERE] Entered WITHOUT opaque", fn);
    // Ends the loop; what it still holds goes with its environment.
    T_event_sw_abort(nullptr);
    return;
  }
  QX_LOG(kTopic, 1, 0, "%s: Entered with opaque", fn);
  // Finished is cleared here and set again at the end, so it reads 1 only after the message call
  // has returned or was skipped.
  control->put_is_connected(0);
  control->put_finished(0);
  // Once Uninitialize waits for this thread nothing more is shown: the page
  // is going, and a dialog owned by its blocked window would only hang.
  VellMainLoop* loop = control->main_loop();
  if (loop && loop->stopping()) {
    QX_LOG(kTopic, 1, 0, "%s: the control is uninitializing; not showing #%d", fn, code);
  } else {
    int ignored = 0;
    control->show_message_box(code, text, &ignored);
  }
  control->put_finished(1);
}

int zqvell_send_disconnect(T_env* env, std::uint32_t key, std::uint32_t value, void* argument) {
  static const char fn[] = "zqvell_send_disconnect";
  auto* loop = static_cast<VellMainLoop*>(argument);
  // run_on_loop fires with 1, which only empties the queue; stop_and_wait fires with 0, which ends
  // the loop.
  if (value != 0) {
    loop->run_queued();
    return 0;
  }
  // Removed first, because stop_and_wait may fire the stop trigger again while this pass is still
  // running.
  T_event_trigger_remove_listener(env, key, zqvell_send_disconnect, argument);
  QX_LOG(kTopic, 5, 0, "%s: ENTERED", fn);
  // The disconnect Uninitialize queued goes to the service first.
  loop->run_queued();
  // The loop returns and the thread unwinds normally (its apartment ends on
  // its own thread); the timers and registrations go with the environment.
  T_event_sw_abort(env);
  QX_LOG(kTopic, 5, 0, "%s: EXITING", fn);
  return 0;
}

// ---- The thread.

VellMainLoop::VellMainLoop(CVellClient* control) : control_(control) {}

// The thread has to be joined before the members go: destroying a std::thread that is still
// joinable ends the program. After an earlier stop_and_wait this call finds nothing to join and
// returns at once.
VellMainLoop::~VellMainLoop() { stop_and_wait({}); }

bool VellMainLoop::start() {
  std::lock_guard<std::mutex> lock(lock_);
  // A thread that was started before, even one that has ended, counts as success and is not
  // started again.
  if (state_ != State::NotStarted || thread_.joinable()) return true;
  try {
    // Set before the thread is created, so work arriving from now on waits in the queue. If the
    // creation fails the state goes back, and work runs on the caller again.
    state_ = State::Installing;
    thread_ = std::thread([this] { thread_main(); });
  } catch (const std::system_error&) {
    state_ = State::NotStarted;
    return false;
  }
  return true;
}

bool VellMainLoop::has_thread() const {
  std::lock_guard<std::mutex> lock(lock_);
  return thread_.joinable();
}

bool VellMainLoop::stopping() const {
  std::lock_guard<std::mutex> lock(lock_);
  return stop_;
}

void VellMainLoop::run_on_loop(std::function<void()> work) {
  bool fire = false;
  std::uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    switch (state_) {
      case State::Installing:
        // No trigger exists yet. thread_main empties the queue before it enters the loop, or at
        // its end if it never loops.
        work_.push_back(std::move(work));
        return;
      case State::Looping:
        work_.push_back(std::move(work));
        fire = true;
        // The id is copied under the lock and fired after its release, because the listener needs
        // the same lock to empty the queue.
        id = trigger_id_;
        break;
      case State::NotStarted:
      case State::Ended:
        break;
    }
  }
  if (fire) {
    if (T_event_trigger_fire_global(id, 1) < 0)
      QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Failed to wake the main loop; the request runs when it next wakes",
             "VellMainLoop::run_on_loop");
    return;
  }
  // No loop thread (or one past its last pass): run here, one work at a
  // time with the thread's own last pass.
  std::lock_guard<std::recursive_mutex> running(run_lock_);
  work();
}

// Runs the works in the order they were queued, including those added while it runs, and returns
// when the queue is empty.
void VellMainLoop::run_queued() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (work_.empty()) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    // Taken after lock_ is free again, so a work can queue further work. It is recursive because a
    // work may call run_on_loop, which in the Ended state runs its argument directly on the same
    // thread.
    std::lock_guard<std::recursive_mutex> running(run_lock_);
    work();
  }
}

// Returns true when it joined a thread, which then ran last through the queue, and false when
// there was none and last ran on the caller.
bool VellMainLoop::stop_and_wait(std::function<void()> last) {
  static const char fn[] = "CVellClient::Uninitialize";
  std::uint32_t id = 0;
  bool looping = false;
  {
    std::unique_lock<std::mutex> lock(lock_);
    stop_ = true;
    if (!thread_.joinable()) {
      lock.unlock();
      if (last) {
        std::lock_guard<std::recursive_mutex> running(run_lock_);
        last();
      }
      return false;
    }
    if (last) work_.push_back(std::move(last));
    // Only a looping thread has a listener to fire at. One that is still installing sees stop_ at
    // its next check and skips the loop.
    if (state_ == State::Looping) {
      looping = true;
      id = trigger_id_;
    }
  }
  if (looping) {
    T_event_trigger_fire_global(id, 0);
    QX_LOG(kTopic, 1, 0, "%s: Waiting for Mainloop thread to exit.", fn);
  }
  // Wait, handling this thread's messages meanwhile (see the header).
  for (int slice = 1;; ++slice) {
    MSG msg;
    bool quit = false;
    int quit_code = 0;
    while (desktop_peek_message(&msg, true)) {
      if (msg.message == WM_QUIT) {
        quit = true;
        quit_code = static_cast<int>(msg.wparam);
        continue;
      }
      desktop_dispatch_message(&msg);
    }
    // The quit message was taken out of the queue above; it is posted again with its code so that
    // the thread's outer message loop still receives it.
    if (quit) desktop_post_quit_message(quit_code);
    std::unique_lock<std::mutex> lock(lock_);
    if (ended_cv_.wait_for(lock, kWaitSlice, [this] { return thread_done_; })) break;
    // Makes up for a first trigger that did not get through, as its result is not checked. The
    // lock is released before firing, since the listener needs it.
    if (slice % kRefireSlices == 0 && state_ == State::Looping) {
      id = trigger_id_;
      lock.unlock();
      T_event_trigger_fire_global(id, 0);
    }
  }
  thread_.join();
  if (looping) QX_LOG(kTopic, 1, 0, "%s: Mainloop thread exited.", fn);
  return true;
}

void VellMainLoop::thread_main() {
  static const char fn[] = "CVellClient::Mainloop";
  // Paired with com_uninitialize at the end of this same thread, after the last queued work has
  // run.
  com_initialize();
  CVellClient* c = control_;
  QX_LOG(kTopic, 1, 0, "%s", kDashes);
  QX_LOG(kTopic, 1, 0, "%s:        Entering ", fn);
  QX_LOG(kTopic, 1, 0, "%s", kDashes);
  std::uint32_t selected = number_property(c, &CVellClient::get_selected_client);
  std::uint32_t nm_version = number_property(c, &CVellClient::get_qln_version_to_install);
  std::uint32_t am_version = number_property(c, &CVellClient::get_qlnac_version_to_install);
  QX_LOG(kTopic, 1, 0, "Selected Client is: %d", static_cast<int>(selected));
  QX_LOG(kTopic, 1, 0, "qlnnm_version_to_install: %d", static_cast<int>(nm_version));
  QX_LOG(kTopic, 1, 0, "qlnam_version_to_install: %d", static_cast<int>(am_version));

  ClientDirector* director = vell_director();
  bool failed = false;
  // The stop flag is tested before each long step, so a stop request waits at most for the step
  // already under way.
  if (!stopping()) {
    if (!director || director->selectClient(selected, nm_version, am_version) != 0) {
      QX_LOG(kTopic, 1, 0, "%s: selectClient has failed !", fn);
      failed = true;
    }
  }
  // The director cannot be null past this test: a null one has set failed, or the stop flag was
  // already set and stays set.
  if (!failed && !stopping()) {
    std::string host = text_property(c, &CVellClient::get_host_name);
    std::string cn = text_property(c, &CVellClient::get_server_cn);
    std::string user = text_property(c, &CVellClient::get_user_name);
    std::string cookie = text_property(c, &CVellClient::get_password);
    std::string fingerprint = text_property(c, &CVellClient::get_server_fingerprint);
    std::uint16_t port = number_property(c, &CVellClient::get_port);
    std::int32_t replace = number_property(c, &CVellClient::get_do_proxy_replacement);
    int r = director->InstallAndConnectClient(host, port, cn, user, cookie, fingerprint, replace != 0);
    cookie.assign(cookie.size(), '\0');
    if (r != 0) {
      QX_LOG(kTopic, 1, 0, "%s: InstallAndConnectClient has failed !", fn);
      failed = true;
    }
  }
  if (failed && !stopping()) ShortDisconnect(c, 323, client_reason_text(323));

  bool loop = false;
  if (!failed) {
    std::lock_guard<std::mutex> lock(lock_);
    // The stop flag is tested and Looping is set under one lock. A stop therefore either comes
    // first and prevents the loop, or sees Looping and fires at a listener that is already
    // registered.
    if (!stop_) {
      trigger_id_ = T_event_trigger_new_id();
      c->set_trigger_id(static_cast<std::int32_t>(trigger_id_));
      if (T_event_trigger_add_listener_global(trigger_id_, zqvell_send_disconnect, this) == 0) {
        state_ = State::Looping;
        loop = true;
      } else {
        QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Failed to add the trigger listener", fn);
      }
    }
  }
  if (loop) {
    // Work queued while the thread installed.
    run_queued();
    T_event_sched_periodic(VELL_IDLE_TICK_MS, idle_timer_cb, nullptr);
    // Started after the installation, so download and setup time does not count. It covers a
    // connect call that returned 0 without the control ever becoming connected.
    T_event_sched(VELL_CONNECT_WATCHDOG_MS, ConnectingForever, c);
    // The browser hooks hand the browser's minimise and restore to this
    // loop through its trigger; they let go of it before the loop's
    // environment is destroyed.
    if (vell_hooks_attach_main_loop(T_env_default()) != 0)
      QX_LOG(kTopic, 1, 0, "%s: [SEVERE] The browser hooks cannot reach the main loop", fn);
    QX_LOG(kTopic, 1, 0, "%s: Going to Mainloop !", fn);
    T_event_mainloop();
    QX_LOG(kTopic, 1, 0, "%s: Exited Mainloop !", fn);
    vell_hooks_detach_main_loop();
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Set before the last pass over the queue: from here on run_on_loop runs work on its caller,
    // so nothing can be added after the queue was emptied for good.
    state_ = State::Ended;
  }
  // What was queued after the loop's last pass (or for a thread that never
  // looped) still runs here, on the thread that used the component.
  run_queued();
  // Needed when the loop ended without the stop trigger; after that trigger the listener has
  // already removed itself.
  if (loop) T_event_trigger_remove_listener(nullptr, trigger_id_, zqvell_send_disconnect, this);
  com_uninitialize();
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The flag is set under the lock and tested by the waiter, so a notification sent before the
    // wait begins is not lost.
    thread_done_ = true;
  }
  ended_cv_.notify_all();
}
