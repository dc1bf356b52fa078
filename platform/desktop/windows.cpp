// Windows, their threads' message queues and timers.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_internal.h"
#include "platform/sync/sync.h"

namespace plat {

namespace {

// Keeps windows and, for the threads that use them, a queue of posted messages, calls sent by
// other threads, timers and a quit flag. A window belongs to the thread that created it, and its
// messages go to that thread's queue. The owner takes them with desktop_get_message or
// desktop_peek_message and passes them to desktop_dispatch_message, while a sender on another
// thread blocks until its call is handled. g_lock guards this shared state; it is not recursive,
// so it is released before window procedures, timer callbacks and hooks run.
struct thread_queue;

// A message sent from another thread, waiting for its owner to handle it.
struct sent_call {
  // Needed even when action is set, because handle_sent looks up msg.window and skips the action
  // if that window has died.
  MSG msg;
  std::function<LRESULT()> action;  // run instead of the window procedure
  // Stays 0 when the window is dead by the time the call is taken, or when the owner thread ends
  // first.
  LRESULT result = 0;
  bool done = false;
  // The queue whose cv is notified on completion; the shared pointer keeps it in existence until
  // then.
  std::shared_ptr<thread_queue> sender;
};

// A repeating timer of one window, identified by window and id together. due_ms is on the time
// scale of now_ms_locked.
struct timer_entry {
  HWND window;
  std::uintptr_t id;
  UINT period_ms;
  TIMERPROC callback;
  double due_ms;
};

struct thread_queue {
  DWORD thread = 0;
  // Cleared under g_lock when the thread ends, for code that still holds a shared pointer to the
  // queue after it has left g_queues.
  bool alive = true;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<sent_call>> sent;
  std::vector<timer_entry> timers;
  // A flag rather than a posted message, so that WM_QUIT comes after the messages already waiting.
  // Asking to quit twice before it is taken gives one WM_QUIT with the later code.
  bool quit = false;
  int quit_code = 0;
  // Wakes the owner for new work and also for answers to calls it has sent, so a waiter must check
  // its own condition again after waking.
  std::condition_variable cv;
};

std::mutex g_lock;
std::map<DWORD, std::shared_ptr<thread_queue>> g_queues;
std::vector<std::unique_ptr<window_object>> g_windows;  // kept after destruction: handles stay comparable
HWND g_foreground = nullptr;
desktop_clock g_clock;

// Milliseconds from the installed clock, or from the steady clock without one. The installed
// function runs with g_lock held, so it must not call back into functions here that take the lock.
double now_ms_locked() {
  if (g_clock.now_ms) return g_clock.now_ms(g_clock.arg);
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void thread_ended(DWORD tid);
LRESULT send_to_owner(std::unique_lock<std::mutex>& lock, window_object* w, const MSG& msg,
                      std::function<LRESULT()> action);

// Ends the queue of a thread when the thread ends: its windows die and
// callers waiting on it get 0.
struct queue_owner {
  // 0 until the thread first uses its own queue; a thread that never did has nothing to clean up.
  DWORD tid = 0;
  ~queue_owner() {
    if (tid) thread_ended(tid);
  }
};
thread_local queue_owner t_owner;

// The caller holds g_lock. With create false, an unknown thread gives null instead of a new queue.
std::shared_ptr<thread_queue> queue_of_locked(DWORD tid, bool create) {
  auto it = g_queues.find(tid);
  if (it != g_queues.end()) return it->second;
  if (!create) return nullptr;
  auto q = std::make_shared<thread_queue>();
  q->thread = tid;
  g_queues[tid] = q;
  return q;
}

// Also records the thread id in t_owner, so that the thread's exit runs thread_ended for the queue
// made here.
std::shared_ptr<thread_queue> own_queue_locked() {
  DWORD tid = current_thread_id();
  if (!t_owner.tid) t_owner.tid = tid;
  return queue_of_locked(tid, true);
}

void thread_ended(DWORD tid) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto q = queue_of_locked(tid, false);
  if (!q) return;
  q->alive = false;
  // Calls not yet taken are marked done with their result still 0, which lets the threads blocked
  // in send_to_owner return.
  for (auto& call : q->sent) {
    call->done = true;
    call->sender->cv.notify_all();
  }
  q->sent.clear();
  for (auto& w : g_windows)
    if (w->thread == tid) w->alive = false;
  g_queues.erase(tid);
}

// Compares the handle with known windows before reading through it, so a stale or made-up handle
// gives null. The desktop window is not in g_windows and therefore gives null too.
window_object* live_locked(HWND w) {
  if (!w) return nullptr;
  for (auto& x : g_windows)
    if (x.get() == w) return x->alive ? w : nullptr;
  return nullptr;
}

// Handles one message sent to this thread; the lock is held on entry and exit.
void handle_sent(std::unique_lock<std::mutex>& lock, const std::shared_ptr<thread_queue>& q) {
  auto call = q->sent.front();
  // Removed before it runs: the procedure may itself get messages or send one, and that nested
  // call must find the next entry, not this one again.
  q->sent.pop_front();
  window_object* w = live_locked(call->msg.window);
  // Copied while the lock is held, since the window's fields are not to be read once it is
  // released.
  WNDPROC proc = w ? w->procedure : nullptr;
  LRESULT r = 0;
  if (w && call->action) {
    lock.unlock();
    r = call->action();
    lock.lock();
  } else if (proc) {
    lock.unlock();
    r = proc(call->msg.window, call->msg.message, call->msg.wparam, call->msg.lparam);
    lock.lock();
  }
  // The result is stored before done is set, both under the lock, so a sender that sees done also
  // sees the result.
  call->result = r;
  call->done = true;
  call->sender->cv.notify_all();
}

// The next posted message or due timer; false when there is none.
bool take_locked(const std::shared_ptr<thread_queue>& q, MSG* msg, bool remove) {
  // Posted messages come first, then quit, then timers, so a steady flow of posted messages holds
  // timers back.
  if (!q->posted.empty()) {
    *msg = q->posted.front();
    if (remove) q->posted.pop_front();
    return true;
  }
  if (q->quit) {
    *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quit_code), 0};
    if (remove) q->quit = false;
    return true;
  }
  double now = now_ms_locked();
  for (auto& t : q->timers) {
    if (t.due_ms > now) continue;
    *msg = MSG{t.window, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.callback)};
    // Counts from now, not from the old due time, so missed periods are not made up. With a period
    // of 50, a timer due at 100 but taken at 130 is next due at 180.
    if (remove) t.due_ms = now + t.period_ms;
    return true;
  }
  return false;
}

}  // namespace

HWND desktop_window() {
  static window_object desktop{"#32769", "", nullptr, nullptr, 0, true, SW_SHOWNORMAL};
  return &desktop;
}

void desktop_set_clock(const desktop_clock* clock) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_clock = clock ? *clock : desktop_clock{};
}

HWND desktop_create_window(const char* class_name, const char* title, WNDPROC procedure, void* user) {
  if (!procedure) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HWND w;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // Gives the creating thread a queue before the window can be found, so other threads have
    // somewhere to post and send.
    own_queue_locked();
    auto owned = std::make_unique<window_object>();
    owned->class_name = class_name ? class_name : "";
    owned->title = title ? title : "";
    owned->procedure = procedure;
    owned->user = user;
    owned->thread = current_thread_id();
    w = owned.get();
    g_windows.push_back(std::move(owned));
  }
  desktop_record_change("create", w, w->class_name);
  // Called without the lock, because the procedure may use the functions here on its new window,
  // which is already listed as alive.
  procedure(w, WM_CREATE, 0, 0);
  return w;
}

bool desktop_destroy_window(HWND window) {
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    window_object* w = live_locked(window);
    if (!w) {
      set_last_error(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    // Only the owner may destroy a window, so WM_DESTROY runs on the thread that handles its other
    // messages.
    if (w->thread != current_thread_id()) {
      set_last_error(ERROR_ACCESS_DENIED);
      return false;
    }
    proc = w->procedure;
  }
  // The window is still alive during WM_DESTROY, so its procedure can still read its user pointer
  // or title.
  proc(window, WM_DESTROY, 0, 0);
  desktop_record_change("destroy", window, "");
  std::lock_guard<std::mutex> lock(g_lock);
  // The object itself stays in g_windows, so the handle can still be used here after the lock was
  // released.
  window->alive = false;
  if (auto q = queue_of_locked(window->thread, false)) {
    // Drops what would otherwise arrive for a dead window. Calls still in the sent list are left
    // to handle_sent, which answers them with 0.
    std::erase_if(q->timers, [&](const timer_entry& t) { return t.window == window; });
    std::erase_if(q->posted, [&](const MSG& m) { return m.window == window; });
  }
  if (g_foreground == window) g_foreground = nullptr;
  return true;
}

bool desktop_is_window(HWND window) {
  std::lock_guard<std::mutex> lock(g_lock);
  return live_locked(window) != nullptr;
}

void* desktop_window_user(HWND window) {
  std::lock_guard<std::mutex> lock(g_lock);
  window_object* w = live_locked(window);
  return w ? w->user : nullptr;
}

// A null class name or title matches anything. Among several matches the window created earliest
// wins, as g_windows is only appended to.
HWND desktop_find_window(const char* class_name, const char* title) {
  std::lock_guard<std::mutex> lock(g_lock);
  for (auto& w : g_windows) {
    if (!w->alive) continue;
    if (class_name && w->class_name != class_name) continue;
    if (title && w->title != title) continue;
    return w.get();
  }
  return nullptr;
}

DWORD desktop_window_thread(HWND window) {
  std::lock_guard<std::mutex> lock(g_lock);
  window_object* w = live_locked(window);
  return w ? w->thread : 0;
}

bool desktop_show_window(HWND window, int command) {
  {
    // Another thread's window is shown by its owner thread, which handles
    // the call as a sent message (so it comes after whatever the owner is
    // doing to the window now, as with ShowWindow on Windows).
    std::unique_lock<std::mutex> lock(g_lock);
    window_object* w = live_locked(window);
    if (!w) return false;
    if (w->thread != current_thread_id()) {
      // The action calls this function again on the owner thread, where the thread check no longer
      // matches and the change is made directly. Its bool result travels back as the LRESULT.
      auto owner = queue_of_locked(w->thread, false);
      if (owner && owner->alive)
        return send_to_owner(lock, w, MSG{window, WM_NULL, 0, 0},
                             [window, command] { return static_cast<LRESULT>(desktop_show_window(window, command)); }) != 0;
    }
  }
  bool minimise = command == SW_SHOWMINIMIZED || command == SW_MINIMIZE || command == SW_SHOWMINNOACTIVE;
  bool unminimise = command == SW_MAXIMIZE || command == SW_RESTORE || command == SW_SHOWNORMAL;
  bool minmax_event;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    window_object* w = live_locked(window);
    if (!w) return false;
    // True when a shown window is minimised or a minimised one is restored or maximised.
    // Minimising twice raises no second event, and SW_SHOWNORMAL raises none although it clears
    // the flag below.
    minmax_event = (minimise && !w->minimized) || (command != SW_SHOWNORMAL && unminimise && w->minimized);
  }
  // The window-management hooks hear of a change of the minimised state
  // first, and may block it.
  if (minmax_event && desktop_run_minmax_hooks(window, command) != 0) {
    std::lock_guard<std::mutex> lock(g_lock);
    // When blocked, nothing has changed and the answer is whether the window is visible now.
    return live_locked(window) && window->show_state != SW_HIDE;
  }
  bool was_visible;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // Looked up again because the hooks ran without the lock and the window may have been
    // destroyed meanwhile.
    window_object* w = live_locked(window);
    if (!w) return false;
    was_visible = w->show_state != SW_HIDE;
    w->show_state = command;
    if (minimise) w->minimized = true;
    if (unminimise) w->minimized = false;
  }
  desktop_record_change("show " + std::to_string(command), window, "");
  return was_visible;
}

int desktop_window_show_state(HWND window) {
  std::lock_guard<std::mutex> lock(g_lock);
  window_object* w = live_locked(window);
  return w ? w->show_state : SW_HIDE;
}

bool desktop_set_foreground(HWND window) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!live_locked(window)) return false;
    g_foreground = window;
  }
  desktop_record_change("foreground", window, "");
  return true;
}

HWND desktop_foreground() {
  std::lock_guard<std::mutex> lock(g_lock);
  // A window that died with its thread is not cleared from g_foreground, so it is filtered out
  // here.
  return live_locked(g_foreground);
}

std::string desktop_window_title(HWND window) {
  std::lock_guard<std::mutex> lock(g_lock);
  window_object* w = live_locked(window);
  return w ? w->title : std::string();
}

bool desktop_post_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  std::lock_guard<std::mutex> lock(g_lock);
  std::shared_ptr<thread_queue> q;
  if (!window) {
    // A message without a window goes to the calling thread's own queue, which is created if
    // needed.
    q = own_queue_locked();
  } else {
    window_object* w = live_locked(window);
    if (!w) {
      set_last_error(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    q = queue_of_locked(w->thread, false);
  }
  if (!q || !q->alive) {
    set_last_error(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  q->posted.push_back({window, message, wparam, lparam});
  q->cv.notify_all();
  return true;
}

bool desktop_post_thread_message(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  std::lock_guard<std::mutex> lock(g_lock);
  // Does not create a queue: posting to a thread that has not yet used one fails.
  auto q = queue_of_locked(thread_id, false);
  if (!q || !q->alive) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  q->posted.push_back({nullptr, message, wparam, lparam});
  q->cv.notify_all();
  return true;
}

void desktop_post_quit_message(int exit_code) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto q = own_queue_locked();
  q->quit = true;
  q->quit_code = exit_code;
  q->cv.notify_all();
}

namespace {

// A call handled by the window's owner thread; the sender handles calls
// sent to itself meanwhile. The lock is held on entry and exit.
LRESULT send_to_owner(std::unique_lock<std::mutex>& lock, window_object* w, const MSG& msg,
                      std::function<LRESULT()> action) {
  auto target = queue_of_locked(w->thread, false);
  if (!target || !target->alive) return 0;
  // The sender needs a queue of its own, both to be woken through and to receive calls while it
  // waits.
  auto me = own_queue_locked();
  auto call = std::make_shared<sent_call>();
  call->msg = msg;
  call->action = std::move(action);
  call->sender = me;
  target->sent.push_back(call);
  target->cv.notify_all();
  while (!call->done) {
    // Without this, two threads sending to each other would both block for good.
    if (!me->sent.empty()) {
      handle_sent(lock, me);
      continue;
    }
    me->cv.wait(lock);
  }
  return call->result;
}

}  // namespace

LRESULT desktop_send_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  std::unique_lock<std::mutex> lock(g_lock);
  window_object* w = live_locked(window);
  if (!w) {
    set_last_error(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (w->thread == current_thread_id()) {
    WNDPROC proc = w->procedure;
    lock.unlock();
    // On the owner thread the procedure is called directly, ahead of anything waiting in the
    // queue.
    return proc(window, message, wparam, lparam);
  }
  return send_to_owner(lock, w, MSG{window, message, wparam, lparam}, nullptr);
}

bool desktop_get_message(MSG* msg) {
  std::unique_lock<std::mutex> lock(g_lock);
  auto q = own_queue_locked();
  for (;;) {
    // Sent calls are handled inside this loop and not returned to the caller, and they go before
    // posted messages and timers.
    if (!q->sent.empty()) {
      handle_sent(lock, q);
      continue;
    }
    if (take_locked(q, msg, true)) {
      lock.unlock();
      desktop_run_message_hooks(msg, true);
      return msg->message != WM_QUIT;
    }
    // Sleep until a message comes or the nearest timer is due; with a test
    // clock the wait is short and the clock is read again.
    double wait = 100;
    if (!q->timers.empty()) {
      double now = now_ms_locked();
      for (auto& t : q->timers) wait = std::min(wait, std::max(0.0, t.due_ms - now));
    }
    q->cv.wait_for(lock, std::chrono::duration<double, std::milli>(std::max(wait, 1.0)));
  }
}

bool desktop_peek_message(MSG* msg, bool remove) {
  std::unique_lock<std::mutex> lock(g_lock);
  auto q = own_queue_locked();
  while (!q->sent.empty()) handle_sent(lock, q);
  // Sent calls have been handled by now even if this returns false. Unlike desktop_get_message,
  // WM_QUIT also gives true here, so callers must check the message.
  if (!take_locked(q, msg, remove)) return false;
  lock.unlock();
  desktop_run_message_hooks(msg, remove);
  return true;
}

LRESULT desktop_dispatch_message(const MSG* msg) {
  if (!msg || !msg->window) return 0;
  // take_locked puts the timer's callback in lparam. A timer without one goes on to the window
  // procedure like other messages.
  if (msg->message == WM_TIMER && msg->lparam) {
    auto cb = reinterpret_cast<TIMERPROC>(msg->lparam);
    DWORD now;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      now = static_cast<DWORD>(now_ms_locked());
    }
    cb(msg->window, WM_TIMER, msg->wparam, now);
    return 0;
  }
  WNDPROC proc;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    window_object* w = live_locked(msg->window);
    if (!w) return 0;
    proc = w->procedure;
  }
  return proc(msg->window, msg->message, msg->wparam, msg->lparam);
}

bool desktop_set_timer(HWND window, std::uintptr_t id, UINT period_ms, TIMERPROC callback) {
  std::lock_guard<std::mutex> lock(g_lock);
  window_object* w = live_locked(window);
  if (!w || w->thread != current_thread_id()) {
    set_last_error(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  auto q = own_queue_locked();
  double due = now_ms_locked() + period_ms;
  // Setting an existing window and id pair again replaces its period and callback and restarts it,
  // rather than adding a second timer.
  for (auto& t : q->timers)
    if (t.window == window && t.id == id) {
      t = {window, id, period_ms, callback, due};
      return true;
    }
  q->timers.push_back({window, id, period_ms, callback, due});
  q->cv.notify_all();
  return true;
}

bool desktop_kill_timer(HWND window, std::uintptr_t id) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto q = own_queue_locked();
  // Searches the calling thread's timers only. WM_TIMER is made when a message is taken and not
  // stored in posted, so none is left behind in the queue.
  size_t n = std::erase_if(q->timers, [&](const timer_entry& t) { return t.window == window && t.id == id; });
  return n > 0;
}

}  // namespace plat
