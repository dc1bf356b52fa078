// The browser hooks and the tray icon.
//
// Two hooks on the browser thread react to the browser window: the message
// hook (closing the browser while connected, page calls from packages) and
// the window-management hook (minimise and restore). A hidden window on a
// thread of its own keeps the tray icon with its menu, tooltip and
// balloons. State is process-wide: one control per browser process. Log
// topic "vell_hooks".
//
// Threads: the hooks run on the browser thread; the hidden window's thread
// only runs its message loop. Work for the control's main loop (the
// browser minimised or restored) reaches it only through an event trigger
// of the loop's environment, attached by the loop's own thread
// (vell_hooks_attach_main_loop), where it is scheduled as a 0 ms timer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "platform/desktop/desktop.h"

// What the hooks learn from the browser (filled by the control's InitAX).
struct vell_browser_context {
  char module_path[1024] = {};   // the control's own module file (Windows or host path)
  void *module = nullptr;
  plat::HWND browser_window = nullptr;
  plat::DWORD browser_thread = 0;
};

// The browser-state block the state reader fills (548 bytes on Windows).
struct vell_hook_state {
  void *control = nullptr;
  std::int32_t is_connected = 0;
  std::uint32_t connect_time = 0;
  char gw_ip[20] = {};
  std::int32_t filled = 0;
  char server_cn[256] = {};
  char server_fingerprint[256] = {};
};

// Tray-event codes for the forwarder.
enum {
  VELL_TRAY_BROWSER_RESTORED = 0,
  VELL_TRAY_WINDOW_DISCONNECT = 1,
  VELL_TRAY_BROWSER_MINIMIZED = 2,
  VELL_TRAY_ABOUT = 3,
};

// The two control callbacks of RegisterHookCallbacks.
typedef void (*vell_tray_forwarder)(void *control, int event);
typedef int (*vell_state_reader)(vell_hook_state *block);  // 1 filled, 0 not

// What the hooks ask of the control object (all on the thread that calls:
// the browser thread, or the hidden window's thread for open_help).
struct vell_hook_control_ops {
  std::uint32_t (*server_type)(void *control) = nullptr;
  std::int32_t (*is_disconnect_on_close)(void *control) = nullptr;
  std::int32_t (*finished)(void *control) = nullptr;
  bool (*disconnect_requested)(void *control) = nullptr;  // by the page or the tray
  void (*request_disconnect)(void *control) = nullptr;
  void (*uninitialize)(void *control) = nullptr;
  std::int32_t (*show_error_msg)(void *control, std::int32_t code, std::int32_t severity) = nullptr;
  std::int32_t (*open_help)(void *control) = nullptr;
  // The page's function with texts: 1 called, else 0.
  int (*call_js_function)(void *control, const char *name, const std::vector<std::string> &args) = nullptr;
};

void RegisterHookCallbacks(vell_tray_forwarder forwarder, vell_state_reader reader);
// The control's operations (before SetVellHooks).
void RegisterHookControlOps(const vell_hook_control_ops &ops);

// On the browser thread: both hooks → true when at least one is in place.
bool SetVellHooks(const vell_browser_context *context, void *control);
// Tray icon, hidden window, hooks, handles and state, all gone.
void RemoveVellHooks();
// Starts the hidden window's thread and adds the tray icon.
void SetSysTrayIcon();
void RemoveSysTrayIcon();
void ShowBalloon(const char *text);
void RemoveHiddenWindow();
void ShowHelpOnClose();
void minimize_routine();

// The hook procedures and the hidden window's pieces.
plat::LRESULT GetHookMsgProc(int code, plat::WPARAM remove, plat::LPARAM message);
plat::LRESULT GetHookCbtProc(int code, plat::WPARAM window, plat::LPARAM parameter);
plat::DWORD DummyWindowFcn(void *argument);
plat::LRESULT TrayIconMsgCare(plat::HWND window, plat::UINT message, plat::WPARAM wparam, plat::LPARAM lparam);
void DrawContextMenu(plat::HWND window);
plat::INT_PTR HelpOnCloseDlgProc(plat::HDLG dialog, plat::UINT message, plat::WPARAM wparam, plat::LPARAM lparam);

// Main-loop callbacks (timers of the loop's environment).
int on_browser_minimized(void *argument);
int on_browser_restored(void *argument);

// The main loop's side: its own thread attaches the environment whose loop
// receives the hooks' work, before the loop runs (0, or -1 when the trigger
// cannot be listened to), and detaches it before the environment goes.
// Without an attached loop the work is dropped with a log line.
int vell_hooks_attach_main_loop(T_env *env);
void vell_hooks_detach_main_loop();

// A page call from a package module, for the browser thread: the text
// "name&#&arg1&#&...&#&" (each '&' of a text written "&amp;", so texts
// holding the separator arrive whole) is allocated from the process heap and posted to
// the browser thread as message 1135; the message hook calls the page
// function there and frees the text. 1 posted, 0 not (no hooks, or the
// browser thread's queue is gone).
int vell_hooks_post_page_call(const char *name, const std::vector<std::string> &args);

// The page-call message and the tray's callback message.
constexpr plat::UINT kVellPageCallMessage = 1135;
constexpr plat::UINT kVellTrayMessage = 1025;
// Menu commands.
constexpr plat::UINT ID_RESTORE = 0x8000;
constexpr plat::UINT ID_DISCONNECT = 0x8001;
constexpr plat::UINT ID_ABOUT = 0x8002;
constexpr plat::UINT ID_HELP_HTML = 0x8003;
