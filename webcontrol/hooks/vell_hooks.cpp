// The browser hooks, the hidden tray window and the help-on-close dialog.
#include "webcontrol/hooks/vell_hooks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "foundation/log/qxerror.h"
#include "foundation/os/regstore.h"
#include "foundation/os/yxos.h"
#include "platform/com/com.h"
#include "platform/sync/sync.h"
#include "webcontrol/proxy/proxy_detect.h"
#include "webcontrol/trigger/event_trigger.h"

using namespace plat;

namespace {

constexpr const char *kTopic = "vell_hooks";
constexpr const char *kTitle = "Zorquin Quillan";
constexpr const char *kSeparator = "&#&";
constexpr int kIconResource = 205;
constexpr UINT kTrayIconId = 0;
constexpr UINT kBalloonTimeoutMs = 2000;
// How often RemoveHiddenWindow looks at its own thread's sent messages.
constexpr DWORD kWindowWaitSliceMs = 10;
// Our own message to the hooks' helper window on the browser thread: the
// control's Uninitialize, run after the hook that decided it has returned.
constexpr UINT kDeferredUninitialize = WM_USER + 0x135;

// ---- State. The browser thread writes it; what other threads read is atomic.

vell_hook_control_ops g_ops;
// Null until RegisterHookCallbacks runs; while it is null, forward drops the event without a log
// line.
std::atomic<vell_tray_forwarder> g_forwarder{nullptr};
std::atomic<vell_state_reader> g_reader{nullptr};

// The window hook runs on other threads too on Vista and later.
std::atomic<HHOOK> g_msg_hook{nullptr};
std::atomic<HHOOK> g_cbt_hook{nullptr};
void *g_module = nullptr;
std::atomic<HWND> g_browser_window{nullptr};
std::atomic<void *> g_control{nullptr};
// The module's folder without a trailing separator; HelpOnCloseDlgProc looks there for the
// dialog's picture.
std::string g_module_folder;
bool g_is_ie7 = false;
// Set to 1 and 0 by on_browser_minimized and on_browser_restored, not by the hook itself, so it
// changes only once the main loop has run the scheduled event.
std::atomic<int> g_minimized{0};
HWND g_helper_window = nullptr;

// The browser-state block, read by the browser and the hidden window's
// threads: each reading holds the lock and takes a copy.
std::mutex g_state_lock;
vell_hook_state g_state;

// The hidden window.
std::atomic<HWND> g_hidden_window{nullptr};
// The handle stays open after the thread has ended; the next SetSysTrayIcon or RemoveVellHooks
// closes it.
HANDLE g_thread = nullptr;
// An auto-reset event: DummyWindowFcn signals it once the hidden window exists, and the wait in
// SetSysTrayIcon consumes that signal.
HANDLE g_wait_event = nullptr;
// True only after the shell has accepted the icon; minimize_routine tests it before it lets the
// browser be hidden.
std::atomic<bool> g_tray_set_up{false};
std::atomic<int> g_help_counter{1};

// Texts posted as page calls and not yet taken by the message hook: only
// these are ever freed by it.
std::mutex g_calls_lock;
// Membership goes by address, not by content, so a pointer from a message can be tested without
// reading what it points to.
std::set<const char *> g_pending_calls;

// The main loop's trigger.
std::mutex g_loop_lock;
// The trigger's loop and key are set and cleared together under g_loop_lock; a null loop means
// that no listener is registered.
T_env *g_loop_env = nullptr;
std::uint32_t g_loop_key = 0;

bool older_than_vista() { return YxOsVersion() < YX_OS_VISTA; }

void *control() { return g_control.load(); }

void forward(int event) {
  // The pointer is loaded once, so the test and the call use the same value even if another thread
  // registers a new forwarder in between.
  if (vell_tray_forwarder f = g_forwarder.load()) f(control(), event);
}

// A fresh copy of the browser-state block; false when the reader failed.
bool read_state(vell_hook_state *copy) {
  vell_state_reader reader = g_reader.load();
  // The reader fills the shared block itself, so the lock is held across its call. The mutex is
  // not recursive: a reader must not come back into read_state.
  std::lock_guard<std::mutex> lock(g_state_lock);
  // The reader runs only when a control is set in the block. On failure the caller still gets a
  // copy, holding whatever the block last held, so the result must be checked where fresh values
  // matter.
  bool ok = reader && g_state.control && reader(&g_state) != 0;
  *copy = g_state;
  return ok;
}

// The tray-icon record: the hidden window's icon 0 with the flags given.
NOTIFYICONDATA icon_record(UINT flags) {
  NOTIFYICONDATA nid;
  // The shell identifies an icon by its window and id together, so adding, changing and deleting
  // must use the same pair. A record built after the hidden window is gone no longer names the
  // icon.
  nid.window = g_hidden_window.load();
  nid.id = kTrayIconId;
  nid.flags = flags;
  nid.callback_message = kVellTrayMessage;
  nid.icon = desktop_load_icon(kIconResource);
  std::snprintf(nid.tip, sizeof nid.tip, "%s", kTitle);
  return nid;
}

// Hands a browser event to the main loop's thread through its trigger.
void schedule_on_main_loop(int event, const char *fn) {
  // The lock covers both the test and the firing, so vell_hooks_detach_main_loop cannot remove the
  // listener between them. With no loop attached the event is logged and dropped, not kept for
  // later.
  std::lock_guard<std::mutex> lock(g_loop_lock);
  if (!g_loop_env || T_event_trigger_fire(g_loop_env, g_loop_key, static_cast<std::uint32_t>(event)) != 0)
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] No main loop to schedule event %d on", fn, event);
}

// On the loop's thread: the event as a 0 ms timer of the loop.
int loop_trigger_cb(T_env *env, std::uint32_t, std::uint32_t value, void *) {
  // Any value other than the minimized one counts as restored; schedule_on_main_loop is called
  // with just these two.
  T_event_env_sched(env, 0, value == VELL_TRAY_BROWSER_MINIMIZED ? on_browser_minimized : on_browser_restored, nullptr);
  return 0;
}

plat::LRESULT helper_proc(HWND, UINT message, WPARAM, LPARAM) {
  if (message == kDeferredUninitialize) {
    // The control is looked up again here because the message was queued: RemoveVellHooks may have
    // cleared it since the post.
    void *c = control();
    if (c && g_ops.uninitialize) g_ops.uninitialize(c);
  }
  return 0;
}

void free_bitmap(HDLG dialog) {
  auto bitmap = static_cast<HBITMAP>(desktop_dialog_data(dialog));
  desktop_delete_bitmap(bitmap);
  // OK, Cancel and WM_DESTROY all come here, and one dialog can take two of these paths. Clearing
  // the data keeps a later call from deleting the same bitmap again.
  desktop_set_dialog_data(dialog, nullptr);
}

// The texts of a page call are joined by the separator: each '&' of a text
// is written "&amp;", so no text holds the separator and every text comes
// back whole, whatever it contains.
std::string escape_piece(const std::string &piece) {
  std::string out;
  for (char c : piece) {
    // For example "a&#&b" becomes "a&amp;#&amp;b", in which the separator no longer occurs.
    if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}
std::string unescape_piece(const std::string &piece) {
  std::string out;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    out += piece[i];
    // The '&' is already copied, so only the four characters "amp;" are skipped and the result is
    // not scanned again: "&amp;amp;" gives "&amp;", not "&". A '&' without "amp;" after it stays
    // as it is.
    if (piece[i] == '&' && piece.compare(i + 1, 4, "amp;") == 0) i += 4;
  }
  return out;
}

// Message 1135: the page function and its arguments, called once; the
// text is ours (posted by vell_hooks_post_page_call), so it is freed here.
void page_call(const char *text) {
  static const char fn[] = "GetHookMsgProc";
  std::string all = text;
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = all.find(kSeparator, pos);
    // Each piece is followed by a separator, so the text ends in one and the empty rest after it
    // is no piece: "f&#&x&#&" gives "f" and "x", while "f&#&&#&" gives "f" and one empty argument.
    // A text without any separator is taken whole as the function name, so pieces[0] always
    // exists.
    if (sep == std::string::npos) {
      if (pieces.empty()) pieces.push_back(all.substr(pos));
      break;
    }
    pieces.push_back(all.substr(pos, sep - pos));
    pos = sep + std::strlen(kSeparator);
  }
  for (std::string &p : pieces) {
    p = unescape_piece(p);
    QX_LOG(kTopic, 4, 0, "%s: Current Token: %s (size %d)", fn, p.c_str(), static_cast<int>(p.size()));
  }
  std::vector<std::string> args(pieces.begin() + 1, pieces.end());
  void *c = control();
  if (!c || !g_ops.call_js_function || !g_ops.call_js_function(c, pieces[0].c_str(), args))
    QX_LOG(kTopic, 1, 0, "%s: Error in calling JS: %s", fn, pieces[0].c_str());
}

// WM_CLOSE on the browser thread: true when the close goes on.
bool close_goes_on(MSG *msg) {
  static const char fn[] = "GetHookMsgProc";
  void *c = control();
  vell_hook_state block;
  // When the state cannot be read the session counts as connected, so a failed reading does not
  // lead to the unconditional close below.
  int connected = 1;
  if (read_state(&block)) connected = block.is_connected;
  QX_LOG(kTopic, 4, 0, "%s: Got WM_CLOSE with connected=%d, g_minimized=%d, msg.wParam=%d", fn, connected,
         g_minimized.load(), static_cast<int>(msg->wparam));
  // Without a control, or without the operation, each answer is 0. Such a close is then handled as
  // for server type 0 with no disconnect requested.
  std::uint32_t server_type = c && g_ops.server_type ? g_ops.server_type(c) : 0;
  bool requested = c && g_ops.disconnect_requested && g_ops.disconnect_requested(c);
  std::int32_t finished = c && g_ops.finished ? g_ops.finished(c) : 0;
  std::int32_t on_close = c && g_ops.is_disconnect_on_close ? g_ops.is_disconnect_on_close(c) : 0;
  // A requested or finished disconnect counts only for server type 0, whereas a nonzero on_close
  // counts for every type. With type 1, requested true and on_close 0, for instance, the code goes
  // on to the tests below and may still ask the user.
  if ((server_type == 0 && (requested || finished == 1)) || on_close != 0) {
    QX_LOG(kTopic, 1, 0, "%s: disconnect was called from the portal - uninitializing... ", fn);
    // Uninitialize removes these very hooks: it runs from the helper
    // window once this hook has returned, before the browser's quit.
    if (!g_helper_window || !desktop_post_message(g_helper_window, kDeferredUninitialize, 0, 0))
      QX_LOG(kTopic, 1, -1, "%s: [SEVERE] Failed to schedule Uninitialize", fn);
    return true;
  }
  // Before Vista a plain close of a minimized browser is swallowed, even when not connected. The
  // tray menu's Disconnect posts its WM_CLOSE with wParam 123 and so gets past this test.
  if (g_minimized.load() && msg->wparam == 0 && older_than_vista()) return false;
  if (!connected) {
    QX_LOG(kTopic, 1, 0, "%s: Not connected, closing", fn);
    QX_LOG(kTopic, 1, 0, "%s: Calling opaque with WINDOW_DISCONNECT", fn);
    forward(VELL_TRAY_WINDOW_DISCONNECT);
    return true;
  }
  if (server_type == 0) {
    QX_LOG(kTopic, 1, 0, "%s: Portavia server - minimizing", fn);
    minimize_routine();
    return false;
  }
  QX_LOG(kTopic, 1, 0, "%s: YX1 - closing", fn);
  std::int32_t answer = c && g_ops.show_error_msg ? g_ops.show_error_msg(c, 600, 1) : 0;
  // Only a Yes or No from the control is taken as the user's answer; anything else, including the
  // 0 used when there is no control, leads to the message box here.
  if (answer != IDYES && answer != IDNO)
    answer = desktop_message_box(g_browser_window.load(), "Are you sure you want to disconnect?", "Quillan",
                                 MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST);
  if (answer == IDYES) {
    QX_LOG(kTopic, 1, 0, "%s: Calling opaque with WINDOW_DISCONNECT", fn);
    forward(VELL_TRAY_WINDOW_DISCONNECT);
    return true;
  }
  return false;
}

std::string folder_of(const char *path) {
  std::string p = path ? path : "";
  // Both kinds of slash count: "C:\a\b.dll" gives "C:\a". A null path or one without a slash gives
  // an empty folder.
  std::size_t cut = p.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

}  // namespace

void RegisterHookCallbacks(vell_tray_forwarder forwarder, vell_state_reader reader) {
  g_forwarder = forwarder;
  g_reader = reader;
}

// The table is copied without a lock and is read by the hooks and by the hidden window's thread,
// so it has to be in place before either of them starts.
void RegisterHookControlOps(const vell_hook_control_ops &ops) { g_ops = ops; }

bool SetVellHooks(const vell_browser_context *context, void *ctl) {
  static const char fn[] = "SetVellHooks";
  if (!context) return false;
  // What the hook procedures read is filled in before the hooks are set, since they can be called
  // as soon as they are installed.
  g_module = context->module;
  g_browser_window = context->browser_window;
  g_module_folder = folder_of(context->module_path);
  g_control = ctl;
  g_is_ie7 = IsIE7orHigher();
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    g_state = vell_hook_state{};
    g_state.control = ctl;
  }
  // Messages for a window are handled on the thread that created it, so this must run on the
  // browser thread for the deferred Uninitialize to run there. An existing window is kept.
  if (!g_helper_window) g_helper_window = desktop_create_window("SSLQuillanHooks", "", helper_proc, nullptr);

  g_msg_hook = desktop_set_hook(WH_GETMESSAGE, GetHookMsgProc, g_module, current_thread_id());
  if (!g_msg_hook) QX_LOG(kTopic, 1, -1, "%s: [SEVERE] SetWindowsHookEx WH_GETMESSAGE failed.", fn);
  // Thread id 0 hooks every thread of the desktop, which is why GetHookCbtProc compares the window
  // with the browser's before it acts. Older systems get a hook on this thread alone.
  g_cbt_hook = desktop_set_hook(WH_CBT, GetHookCbtProc, g_module, older_than_vista() ? current_thread_id() : 0);
  if (!g_cbt_hook) QX_LOG(kTopic, 1, -1, "%s: [SEVERE] SetWindowsHookEx WH_CBT failed.", fn);
  // One installed hook is enough for success. Page calls need the message hook, and
  // vell_hooks_post_page_call returns 0 without it.
  return g_msg_hook.load() || g_cbt_hook.load();
}

plat::LRESULT GetHookMsgProc(int code, WPARAM remove, LPARAM message) {
  static const char fn[] = "GetHookMsgProc";
  auto *msg = reinterpret_cast<MSG *>(message);
  // Windows requires a hook to pass a negative code on without handling it.
  if (code < 0 || !msg) return desktop_call_next_hook(g_msg_hook, code, remove, message);
  // Page calls are thread messages: looked at before the older systems'
  // filter of messages for other windows, which would pass them all on.
  if (older_than_vista() && !g_is_ie7 && msg->window != g_browser_window.load() &&
      !(msg->message == kVellPageCallMessage && !msg->window))
    return desktop_call_next_hook(g_msg_hook, code, remove, message);

  // A program may peek at a message several times before it takes it off the queue. Acting only on
  // PM_REMOVE makes each page call run once, and the same holds for the close below.
  if (msg->message == kVellPageCallMessage && remove == PM_REMOVE) {
    // Only a thread message carrying a text the control itself posted is a
    // page call; anything else (another window's 1135, a stray pointer) is
    // left alone, never read or freed.
    const char *text = reinterpret_cast<const char *>(msg->lparam);
    bool ours = false;
    if (!msg->window && text) {
      std::lock_guard<std::mutex> lock(g_calls_lock);
      // Erasing the address makes this call the owner of the text. The lock is released before
      // page_call, so page code that runs there can post further calls without blocking on it.
      ours = g_pending_calls.erase(text) == 1;
    }
    if (ours) {
      page_call(text);
      std::free(const_cast<char *>(text));
    } else {
      QX_LOG(kTopic, 1, 0, "%s: Message %u not posted by the control refused", fn, kVellPageCallMessage);
    }
  } else if (msg->message == WM_CLOSE && remove == PM_REMOVE &&
             (msg->window == g_browser_window.load() || !older_than_vista())) {
    // This kind of hook cannot refuse a message, but it may change it: the close becomes WM_NULL
    // in place, and the browser's loop dispatches a message that does nothing.
    if (!close_goes_on(msg)) *msg = MSG{msg->window, WM_NULL, 0, 0};
  }
  return desktop_call_next_hook(g_msg_hook, code, remove, message);
}

plat::LRESULT GetHookCbtProc(int code, WPARAM window, LPARAM parameter) {
  static const char fn[] = "GetHookCbtProc";
  if (code == HCBT_MINMAX && reinterpret_cast<HWND>(window) == g_browser_window.load()) {
    if (parameter == SW_MINIMIZE) {
      QX_LOG(kTopic, 1, 0, "%s: Got SW_MINIMIZE", fn);
      // The CBT hook is called before the window changes, so the help dialog and the scheduling
      // happen while the browser is still visible.
      minimize_routine();
    } else if (parameter == SW_RESTORE) {
      QX_LOG(kTopic, 1, 0, "%s: Got SW_RESTORE - not ignoring!!!", fn);
      schedule_on_main_loop(VELL_TRAY_BROWSER_RESTORED, fn);
    }
  }
  desktop_call_next_hook(g_cbt_hook, code, window, parameter);
  return 0;  // never blocked
}

void minimize_routine() {
  QX_LOG(kTopic, 1, 0, "minimize_routine: Called!");
  // Without a tray icon a hidden browser could not be brought back.
  if (!g_tray_set_up.load()) return;
  // The dialog is modal, so the minimized event is scheduled only after the user has answered it.
  ShowHelpOnClose();
  schedule_on_main_loop(VELL_TRAY_BROWSER_MINIMIZED, "minimize_routine");
}

int on_browser_minimized(void *) {
  // The flag is set before the event is forwarded, so a WM_CLOSE that arrives during the callback
  // already sees the browser as minimized.
  g_minimized = 1;
  forward(VELL_TRAY_BROWSER_MINIMIZED);
  return 0;
}

int on_browser_restored(void *) {
  g_minimized = 0;
  forward(VELL_TRAY_BROWSER_RESTORED);
  return 0;
}

int vell_hooks_attach_main_loop(T_env *env) {
  std::lock_guard<std::mutex> lock(g_loop_lock);
  if (!env) return -1;
  // Attaching the same loop again succeeds without a second listener; a different one is refused
  // until vell_hooks_detach_main_loop has run.
  if (g_loop_env) return g_loop_env == env ? 0 : -1;
  std::uint32_t key = T_event_trigger_new_id();
  if (T_event_trigger_add_listener(env, key, loop_trigger_cb, nullptr) != 0) return -1;
  // Recorded only once the listener is in place, so a failed registration leaves the hooks
  // detached. The pointer is not owned: the loop has to outlive the attachment.
  g_loop_env = env;
  g_loop_key = key;
  return 0;
}

void vell_hooks_detach_main_loop() {
  std::lock_guard<std::mutex> lock(g_loop_lock);
  if (!g_loop_env) return;
  T_event_trigger_remove_listener(g_loop_env, g_loop_key, loop_trigger_cb, nullptr);
  g_loop_env = nullptr;
  g_loop_key = 0;
}

// Returns 1 when the call was posted, not when it has run, and 0 when it was not. After a
// successful post the text belongs to the message hook. Name "f" with the argument "a&b" travels
// as "f&#&a&amp;b&#&".
int vell_hooks_post_page_call(const char *name, const std::vector<std::string> &args) {
  if (!name || !g_msg_hook.load()) return 0;
  std::string text = escape_piece(name) + kSeparator;
  for (const std::string &a : args) text += escape_piece(a) + kSeparator;
  auto *heap = static_cast<char *>(std::malloc(text.size() + 1));
  if (!heap) return 0;
  std::memcpy(heap, text.c_str(), text.size() + 1);
  {
    std::lock_guard<std::mutex> lock(g_calls_lock);
    // Entered before the post, because the browser thread may take the message before this
    // function continues, and would refuse a text it does not find here.
    g_pending_calls.insert(heap);
  }
  HWND browser = g_browser_window.load();
  // A page call is a message to the thread, not to the window, so the browser window serves only
  // to find its thread. No window gives thread 0, which takes the failure path.
  DWORD thread = browser ? desktop_window_thread(browser) : 0;
  if (thread && desktop_post_thread_message(thread, kVellPageCallMessage, 0, reinterpret_cast<LPARAM>(heap))) return 1;
  {
    std::lock_guard<std::mutex> lock(g_calls_lock);
    // Taken out before the free, otherwise RemoveVellHooks would free the same text again.
    g_pending_calls.erase(heap);
  }
  std::free(heap);
  return 0;
}

// ---- The tray.

void SetSysTrayIcon() {
  static const char fn[] = "SetSysTrayIcon";
  QX_LOG(kTopic, 1, 0, "%s: g_waitEvent == %p", fn, static_cast<void *>(g_wait_event));
  if (!g_wait_event) {
    g_wait_event = create_event(nullptr, FALSE, FALSE, "SSLQuillan");
    if (!g_wait_event) {
      QX_LOG(kTopic, 1, -1, "%s: Failed to CreateEvent for g_waitEvent.", fn);
      return;
    }
  } else {
    // A start that timed out may have left a late signal behind; it is dropped here so that the
    // wait below is for the new window.
    reset_event(g_wait_event);
  }
  DWORD code = 0;
  if (g_thread && thread_exit_code(g_thread, &code) && code == STILL_ACTIVE)
    QX_LOG(kTopic, 0, 0, "%s: [SEVERE] Dummy Thread still exists!!!", fn);
  // Closing the handle only gives up the reference to the old thread; it does not end it.
  if (g_thread) close_handle(g_thread);
  g_thread = create_thread(nullptr, 0, DummyWindowFcn, nullptr, 0, nullptr);
  if (!g_thread) {
    QX_LOG(kTopic, 0, -1, "%s: [SEVERE] Failed to create Dummy thread.", fn);
    return;
  }
  QX_LOG(kTopic, 1, 0, "%s: Start waiting on g_waitEvent...", fn);
  // The icon record needs g_hidden_window, which the new thread stores before it signals. After
  // one second without the signal no icon is added.
  if (wait_for_single(g_wait_event, 1000) != WAIT_OBJECT_0) {
    QX_LOG(kTopic, 1, -1, "%s: Wait exited with error.", fn);
    return;
  }
  QX_LOG(kTopic, 1, 0, "%s: Wait finished, creating Tray Icon", fn);
  NOTIFYICONDATA nid = icon_record(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  if (desktop_notify_icon(NIM_ADD, &nid)) {
    g_tray_set_up = true;
    QX_LOG(kTopic, 1, 0, "%s: Icon Set", fn);
  }
}

void RemoveSysTrayIcon() {
  static const char fn[] = "RemoveSysTrayIcon";
  QX_LOG(kTopic, 1, 0, "%s: Removing Icon", fn);
  // Deleting needs just the window and the id, so no flags are given.
  NOTIFYICONDATA nid = icon_record(0);
  desktop_notify_icon(NIM_DELETE, &nid);
  g_tray_set_up = false;
  QX_LOG(kTopic, 1, 0, "%s: Icon Removed", fn);
}

void ShowBalloon(const char *text) {
  static const char fn[] = "ShowBalloon";
  if (!text) text = "";
  QX_LOG(kTopic, 1, 0, "%s: Showing Balloon '%s'", fn, text);
  NOTIFYICONDATA nid = icon_record(NIF_INFO);
  nid.timeout_ms = kBalloonTimeoutMs;
  nid.info_flags = NIIF_INFO;
  // The sizes include the terminating NUL: at most 62 characters of title and 254 of text are
  // kept, and longer ones are cut.
  std::snprintf(nid.info_title, 63, "%s", kTitle);
  std::snprintf(nid.info, 255, "%s", text);
  if (!desktop_notify_icon(NIM_MODIFY, &nid)) QX_LOG(kTopic, 1, -1, "%s: Show Balloon failed", fn);
}

void RemoveHiddenWindow() {
  static const char fn[] = "RemoveHiddenWindow";
  HWND w = g_hidden_window.load();
  if (!w) return;
  // A window can be destroyed only by its own thread, so the message is posted. TrayIconMsgCare
  // answers it by posting the quit message, which ends the loop in DummyWindowFcn. This function
  // must not run on that thread, as it would wait for itself.
  desktop_post_message(w, WM_DESTROY, 0, 0);
  QX_LOG(kTopic, 1, 0, "%s: Waiting for window thread to exit.", fn);
  // The window's thread may be waiting for this one (an event it fires
  // into the page runs here): messages sent to this thread are handled
  // while it waits; its posted messages stay queued.
  MSG msg;
  while (g_thread && wait_for_single(g_thread, kWindowWaitSliceMs) == WAIT_TIMEOUT) desktop_peek_message(&msg, false);
  // Cleared only after the wait, so the window's thread finds the handle for as long as it runs.
  g_hidden_window = nullptr;
  QX_LOG(kTopic, 1, 0, "%s: Window thread exited.", fn);
}

void RemoveVellHooks() {
  // The icon goes first because its record needs the hidden window's handle. The window's thread
  // goes next, before the control and the browser window that its messages use are cleared.
  RemoveSysTrayIcon();
  RemoveHiddenWindow();
  for (std::atomic<HHOOK> *h : {&g_msg_hook, &g_cbt_hook})
    if (HHOOK old = h->exchange(nullptr)) desktop_unhook(old);
  {
    // Page calls still queued are refused by any later hook: their texts go now.
    std::lock_guard<std::mutex> lock(g_calls_lock);
    for (const char *text : g_pending_calls) std::free(const_cast<char *>(text));
    g_pending_calls.clear();
  }
  g_module = nullptr;
  g_browser_window = nullptr;
  // From here on control() gives null, and the code that asks for the control skips its
  // operations.
  g_control = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    g_state = vell_hook_state{};
  }
  // Closed only now because the wait in RemoveHiddenWindow needs this handle.
  if (g_thread) close_handle(g_thread);
  g_thread = nullptr;
  if (g_wait_event) close_handle(g_wait_event);
  g_wait_event = nullptr;
  g_minimized = 0;
  HWND helper = g_helper_window;
  g_helper_window = nullptr;
  // This call may itself be running inside the helper window's procedure, through the deferred
  // Uninitialize, so the window is destroyed as the last step and nothing afterwards uses it.
  if (helper) desktop_destroy_window(helper);
}

DWORD DummyWindowFcn(void *) {
  static const char fn[] = "DummyWindowFcn";
  // COM is set up per thread, and the menu commands call into the control from this one. Both ways
  // out below pair it with com_uninitialize.
  com_initialize();
  HWND w = desktop_create_window("SSLQuillan", "Quillan Notification Window", TrayIconMsgCare, nullptr);
  if (!w) {
    QX_LOG(kTopic, 0, -1, "%s: CreateWindow failed.", fn);
    com_uninitialize();
    return last_error();
  }
  desktop_show_window(w, SW_HIDE);
  // The handle is stored before the event is set, because SetSysTrayIcon builds the icon record
  // from it as soon as its wait ends.
  g_hidden_window = w;
  set_event(g_wait_event);
  MSG msg;
  while (desktop_get_message(&msg)) desktop_dispatch_message(&msg);
  QX_LOG(kTopic, 1, 0, "%s: Window exited! (good)", fn);
  com_uninitialize();
  return 0;
}

plat::LRESULT TrayIconMsgCare(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  static const char fn[] = "TrayIconMsgCare";
  if (message == WM_DESTROY) {
    QX_LOG(kTopic, 1, 0, "%s: Got WM_DESTROY.", fn);
    desktop_post_quit_message(0);
  } else if (message == WM_COMMAND) {
    // The low word of wParam carries the command's id.
    switch (wparam & 0xFFFF) {
      case ID_RESTORE:
        QX_LOG(kTopic, 1, 0, "%s: User clicked ID_RESTORE.", fn);
        // This is the hidden window's thread, so the restore goes through the trigger and runs on
        // the main loop's thread.
        schedule_on_main_loop(VELL_TRAY_BROWSER_RESTORED, fn);
        return 0;
      case ID_DISCONNECT:
        QX_LOG(kTopic, 1, 0, "%s: User clicked ID_DISCONNECT.", fn);
        // The request is made before the close is posted, so that close_goes_on can already see
        // it. The nonzero wParam 123 tells this close from a plain one, which older systems
        // swallow while minimized.
        if (void *c = control(); c && g_ops.request_disconnect) g_ops.request_disconnect(c);
        desktop_post_message(g_browser_window.load(), WM_CLOSE, 123, 0);
        break;
      case ID_ABOUT:
        QX_LOG(kTopic, 1, 0, "%s: User clicked ID_ABOUT.", fn);
        forward(VELL_TRAY_ABOUT);
        break;
      case ID_HELP_HTML: {
        QX_LOG(kTopic, 1, 0, "%s: User clicked ID_HELP_HTML.", fn);
        void *c = control();
        // The control gets the first chance to show the help, and only an answer of 1 counts as
        // shown. Otherwise the gateway's help page is opened through the shell, whose results up
        // to 32 are errors.
        if (!(c && g_ops.open_help && g_ops.open_help(c) == 1)) {
          vell_hook_state block;
          read_state(&block);
          char url[64];
          std::snprintf(url, sizeof url, "https://%s/help.html", block.gw_ip);
          if (desktop_shell_execute(nullptr, "open", url) <= 32)
            QX_LOG(kTopic, 1, 0, "%s: ID_HELP_HTML failed to ShellExecute.", fn);
        }
        break;
      }
      default:
        break;
    }
  } else if (message == kVellTrayMessage) {
    // In the icon's callback message lParam holds the mouse message.
    if (lparam == WM_LBUTTONDBLCLK) {
      QX_LOG(kTopic, 1, 0, "User clicked WM_LBUTTONDBLCLK on icon.");
      // A double click takes the same path as the menu's Open entry.
      desktop_send_message(window, WM_COMMAND, ID_RESTORE, 0);
      return 0;
    }
    if (lparam == WM_RBUTTONUP) {
      DrawContextMenu(window);
    } else {
      // Other mouse messages over the icon, such as a move, refresh the tip. If the state cannot
      // be read only the title is shown; a connected session adds the site's name and fingerprint.
      std::string tip = kTitle;
      vell_hook_state block;
      if (read_state(&block)) {
        if (!block.is_connected)
          tip += "\nNot Connected";
        else
          tip += std::string("\nSite ID: ") + block.server_cn + "\n" + block.server_fingerprint;
      }
      NOTIFYICONDATA nid = icon_record(NIF_TIP);
      // A tip longer than the record's field is cut to fit.
      std::snprintf(nid.tip, sizeof nid.tip, "%s", tip.c_str());
      desktop_notify_icon(NIM_MODIFY, &nid);
    }
  }
  return 0;  // the stand-in's windows have no default procedure to pass to
}

void DrawContextMenu(HWND window) {
  static const char fn[] = "DrawContextMenu";
  // Menu resource 204's first submenu.
  HMENU menu = desktop_create_menu({{ID_ABOUT, "About Quillan"}, {0, ""}, {ID_RESTORE, "&Open"},
                                    {ID_DISCONNECT, "&Disconnect"}});
  if (!menu) {
    QX_LOG(kTopic, 1, 0, "%s: Failed to create IDR_TASKBARMENU menu", fn);
    return;
  }
  if (!desktop_set_menu_default_item(menu, ID_RESTORE)) QX_LOG(kTopic, 1, 0, "%s: Failed to set default item", fn);
  int x = 0, y = 0;
  if (!desktop_cursor_pos(&x, &y)) {
    QX_LOG(kTopic, 1, 0, "%s: Failed to get mouse coordinates, setting default", fn);
    // Without a cursor position the menu opens at the bottom right corner of the screen, and its
    // right and bottom alignment keeps it inside.
    x = kScreenWidth;
    y = kScreenHeight;
  }
  // Windows closes a tray menu on a click elsewhere only if its owner is the foreground window;
  // the WM_NULL posted after the menu belongs to the same known pattern.
  desktop_set_foreground(window);
  if (!desktop_track_popup_menu(menu, TPM_RIGHTALIGN | TPM_BOTTOMALIGN, x, y, window))
    QX_LOG(kTopic, 1, 0, "%s: Failed to set callbacks for menu events, not important.", fn);
  desktop_post_message(window, WM_NULL, 0, 0);
  desktop_destroy_menu(menu);
}

// ---- The help-on-close dialog.

void ShowHelpOnClose() {
  static const char fn[] = "ShowHelp";
  // The counter starts at 1 and fetch_sub returns the old value: the first call gets 1 and goes
  // on, later ones get 0, -1 and so on and return. The dialog therefore appears at most once while
  // the module stays loaded.
  if (g_help_counter.fetch_sub(1) <= 0) return;
  DWORD show = 1;
  // A setting that cannot be read counts as 1, so the help is shown.
  if (VoskDbGetDword(0, "Parameters", "ShowHelpOnClose", &show) != 0) show = 1;
  QX_LOG(kTopic, 1, 0, "%s: ShowHelpOnClose is %d", fn, static_cast<int>(show));
  if (!show) return;
  // The ids 102, 250 and 202 are the ones HelpOnCloseDlgProc fills in and reads, so both places
  // must change together.
  static const dialog_template dialog{105, kTitle, 220, 120,
                                      {{dialog_control::button, IDOK, "OK"},
                                       {dialog_control::text, 102, ""},
                                       {dialog_control::picture, 250, ""},
                                       {dialog_control::check_box, 202, "&Show this message next time"},
                                       {dialog_control::picture, 206, ""}}};
  INT_PTR result = desktop_dialog_box(dialog, g_browser_window.load(), HelpOnCloseDlgProc, 0);
  // Only a real answer (the box's state) becomes the setting.
  if (result == 0 || result == 1) VoskDbSetDword(0, "Parameters", "ShowHelpOnClose", static_cast<DWORD>(result));
}

plat::INT_PTR HelpOnCloseDlgProc(HDLG dialog, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_INITDIALOG) {
    std::string file = g_module_folder + "\\new_quillan.bmp";
    HBITMAP bitmap = desktop_load_bitmap(file.c_str());
    if (bitmap) desktop_set_item_bitmap(dialog, 250, bitmap);
    // Kept with the dialog for free_bitmap. If the picture could not be loaded this is null and
    // the dialog opens without it.
    desktop_set_dialog_data(dialog, bitmap);
    // Ticked at the start, so OK without a change stores 1 and the help stays on.
    desktop_check_item(dialog, 202, BST_CHECKED);
    desktop_set_item_text(dialog, 102,
                          "Quillan will appear as the icon in the Windows status area, \n"
                          "Right-click the icon to expand the options.");
    return 1;
  }
  if (message == WM_COMMAND) {
    int id = static_cast<int>(wparam & 0xFFFF);
    if (id == IDOK) {
      // The box is read while the dialog still exists; its state becomes the dialog's result,
      // which ShowHelpOnClose stores.
      INT_PTR checked = desktop_item_checked(dialog, 202) == BST_CHECKED ? 1 : 0;
      free_bitmap(dialog);
      desktop_end_dialog(dialog, checked);
      return 1;
    }
    if (id == IDCANCEL) {
      free_bitmap(dialog);
      // Cancel returns 1 whatever the box shows, so unticking it and then cancelling does not turn
      // the help off.
      desktop_end_dialog(dialog, 1);
      return 1;
    }
  }
  // Covers a dialog destroyed without either button; after OK or Cancel the stored bitmap is
  // already null.
  if (message == WM_DESTROY) free_bitmap(dialog);
  return 0;
}
