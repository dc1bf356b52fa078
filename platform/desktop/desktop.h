// The desktop: message boxes, modal dialogs, bitmaps and terminal-services
// sessions, for programs that ask the user a question.
//
// There is no screen here. Every question (a message box, a dialog, a message
// sent to a session) becomes one question: a title, the full text the user
// would read, its buttons and a time-out. It is answered by the answer
// provider, and its text and answer are logged through the caller's log sink
// (desktop_set_log_sink; the service logs them under the topic "desktop").
//
// The answer provider is configured in the key
// HKEY_LOCAL_MACHINE\SOFTWARE\QuillanPlatform\Desktop, read on every question:
//
//   value           type       default   meaning
//   AnswerFile      REG_SZ     (none)    the answers file: a host path, or a
//                                          path relative to the state root
//   ConsoleSession  REG_DWORD  1         the terminal-services session at the
//                                          console (0: the console shares
//                                          session 0, as on Windows XP)
//
// The answers file holds one answer a line: a word (yes, ok, no, cancel or
// timeout; any letter case) and, optionally after a blank, a text that the
// question's title or text must contain for the line to apply. Blank lines
// and lines starting with '#' are ignored. A question takes the first line
// that applies and removes it from the file (the file is locked meanwhile, so
// several processes may ask at once). No line that applies: the user did not
// answer, a time-out.
//
// When no answer file is configured nobody is at the desktop and a question
// cannot be shown: a message box gives 0 and a dialog -1, both with the last
// error ERROR_ACCESS_DENIED (as for a program without access to the user's
// desktop); the console session is listed as connected, not active, and a
// message sent to it comes back as a time-out. A configured file that cannot
// be read counts as none (its error is logged).
//
// Nothing here waits: a time-out is reported at once.
//
// Dialog answers may tick check boxes first: "yes+202" ticks the check box
// 202 of the dialog and then presses its yes button (several ids: "yes+202+203");
// "yes-202" clears it first (kept in the record's ticked list as -202).
// Every question asked in this process is also kept, in order, with its
// kind, title, text and answer (desktop_records), so a test reads exactly
// what the user was shown.
//
// Windows and message queues (desktop_create_window and below): a window
// belongs to the thread that created it, and each thread has one queue.
// Posted messages are taken in order; a message sent from another thread is
// handled by the owner inside its get_message, peek_message or its own
// send_message (as on Windows: a thread waiting in send_message still
// handles messages sent to it, so two threads sending to each other do not
// dead-lock). A send to a window whose thread ends or destroys it returns 0.
// Timers fire WM_TIMER when the desktop clock (desktop_set_clock; default
// the monotonic clock) has reached their time, checked whenever the owner
// looks at its queue; a timer re-arms for its period after it fires.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes/wintypes.h"

namespace plat {

inline constexpr const char* kDesktopKey = "SOFTWARE\\QuillanPlatform\\Desktop";

struct window_object;
using HWND = window_object*;  // a window; desktop_window() is the only one here
struct dialog_object;
using HDLG = dialog_object*;  // a dialog while its procedure runs
struct bitmap_object;
using HBITMAP = bitmap_object*;
using INT_PTR = std::intptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

// Button results.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDTIMEOUT = 32000;
constexpr int IDASYNC = 32001;
constexpr int IDC_STATIC = -1;

// Message box styles (buttons in the low four bits, then icon and modality).
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_TYPEMASK = 0xF;
constexpr UINT MB_ICONHAND = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TOPMOST = 0x40000;
constexpr UINT MB_SERVICE_NOTIFICATION = 0x200000;

// Dialog messages.
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// Check-box states (IsDlgButtonChecked).
constexpr UINT BST_UNCHECKED = 0;
constexpr UINT BST_CHECKED = 1;

// ShowWindow commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// Terminal-services session states (WTS_CONNECTSTATE_CLASS).
constexpr int WTSActive = 0;
constexpr int WTSConnected = 1;
constexpr int WTSConnectQuery = 2;
constexpr int WTSShadow = 3;
constexpr int WTSDisconnected = 4;
constexpr int WTSIdle = 5;
constexpr int WTSListen = 6;
constexpr int WTSReset = 7;
constexpr int WTSDown = 8;
constexpr int WTSInit = 9;

// ---- Logging.

// The desktop's log lines (each question with its text, its answer, what is
// wrong with the answers file) go to the caller's sink: a rarity (0 the most
// important), an error code (0 none, -1 the thread's last error at the call,
// else the code itself) and the line's text. One sink for the process, set
// before questions are asked; none set (the default): nothing is logged.
using desktop_log_sink = void (*)(int rarity, int err, const char* text);
void desktop_set_log_sink(desktop_log_sink sink);

// ---- The question layer, under the Windows-shaped calls below.

enum class desktop_answer { yes, no, timeout, cannot_show };

struct desktop_question {
  std::string_view kind;   // "message box", "dialog 102", "session 1 message", ...
  std::string_view title;
  std::string_view text;   // every line the user would read, in reading order
  UINT buttons = MB_OK;    // MB_OK, MB_OKCANCEL, MB_YESNO, MB_YESNOCANCEL
  DWORD timeout_seconds = 0;  // 0: none
  std::vector<int>* ticked = nullptr;  // receives the ids an answer ticks ("yes+202")
};

// One question as it was asked and answered ("yes", "no", "time-out",
// "cannot be shown"); ticked: the check boxes the answer ticked.
struct desktop_record {
  std::string kind, title, text, answer;
  std::vector<int> ticked;
};
std::vector<desktop_record> desktop_records();
void desktop_clear_records();

// Logs the question, takes its answer from the provider, logs the answer.
desktop_answer desktop_ask(const desktop_question& question);

// ---- Windows-shaped calls.

// GetDesktopWindow: never null.
HWND desktop_window();

// MessageBoxA: the pressed button (IDOK, IDCANCEL, IDYES, IDNO by the style's
// buttons; an OK-only box gives IDOK for any answer), IDTIMEOUT for a time-out
// answer, 0 with the last error when it cannot be shown. `owner` may be null.
int desktop_message_box(HWND owner, const char* text, const char* caption, UINT style);

// A dialog resource: its title, size in dialog units and controls in
// reading order. A button's id says what it answers: IDOK or IDYES is pressed
// for a yes answer, IDCANCEL or IDNO for a no.
struct dialog_control {
  enum kind_t { text, picture, button, check_box } kind = text;
  int id = IDC_STATIC;
  std::string label;  // initial text
  bool visible = true;
};
struct dialog_template {
  int resource_id = 0;
  std::string title;
  int width = 0, height = 0;
  std::vector<dialog_control> controls;
};

// The dialog procedure: messages WM_INITDIALOG (lparam: the caller's
// parameter), WM_COMMAND (the low word of wparam: the button's id) and
// WM_DESTROY. It ends the dialog with desktop_end_dialog.
using DLGPROC = INT_PTR (*)(HDLG dialog, UINT message, WPARAM wparam, LPARAM lparam);

// DialogBoxParamA: runs the procedure's WM_INITDIALOG, asks the question made
// of the dialog's title and the labels of its visible text controls (one a
// line), sends WM_COMMAND for the answer's button and returns the value the
// procedure passed to desktop_end_dialog. Check boxes the answer ticks are
// checked before the button is pressed. A time-out answer, or a procedure
// that leaves the dialog open, gives IDTIMEOUT. When the dialog cannot be
// shown: -1 with the last error (WM_INITDIALOG has run). WM_DESTROY ends
// every dialog.
INT_PTR desktop_dialog_box(const dialog_template& dialog, HWND owner, DLGPROC procedure, LPARAM parameter);

// Inside the procedure: SetDlgItemTextA, ShowWindow of an item, EndDialog,
// and the dialog's user value (DWLP_USER). False for an unknown item.
bool desktop_set_item_text(HDLG dialog, int id, const char* text);
bool desktop_show_item(HDLG dialog, int id, bool show);
// IsDlgButtonChecked / CheckDlgButton of a check box; GetDlgItemText.
UINT desktop_item_checked(HDLG dialog, int id);
bool desktop_check_item(HDLG dialog, int id, UINT state);
std::string desktop_item_text(HDLG dialog, int id);
// The dialog's height in dialog units as the procedure last set it
// (SetWindowPos); the template's height at first.
void desktop_set_dialog_height(HDLG dialog, int height);
int desktop_dialog_height(HDLG dialog);
bool desktop_end_dialog(HDLG dialog, INT_PTR result);
void desktop_set_dialog_data(HDLG dialog, void* data);
void* desktop_dialog_data(HDLG dialog);

// LoadImageA of a bitmap file (a Windows path, mapped under the state root,
// or a host path): null with the last error when it is missing or not a BMP
// file. The bitmap shown in a picture control (STM_SETIMAGE) is logged with
// its dialog's question. DeleteObject frees it (null is ignored).
HBITMAP desktop_load_bitmap(const char* path);
bool desktop_set_item_bitmap(HDLG dialog, int id, HBITMAP bitmap);
void desktop_delete_bitmap(HBITMAP bitmap);
// The file a bitmap was loaded from.
std::string desktop_bitmap_path(HBITMAP bitmap);

// The file name of the program's first module (the process module list's
// first entry), a host path.
std::string desktop_first_module_path();

// WTSEnumerateSessionsA: session 0 ("Services", disconnected; with
// ConsoleSession 0 it is the console) and the console session ("Console",
// active when an answer file is configured, else connected). False with
// ERROR_INVALID_DATA when ConsoleSession is not a REG_DWORD.
struct wts_session {
  DWORD session_id = 0;
  std::string station_name;
  int state = WTSDown;
};
bool desktop_sessions(std::vector<wts_session>* sessions);

// WTSSendMessageA: shows the message in a session and, with `wait`, gives the
// button pressed (IDOK, IDYES, IDNO, ... or IDTIMEOUT) in *response; without
// `wait`, IDASYNC. A session that is not active shows nothing: IDTIMEOUT.
// False with ERROR_CTX_WINSTATION_NOT_FOUND for a session that does not exist.
bool desktop_send_session_message(DWORD session_id, const char* title, const char* message, UINT style,
                                  DWORD timeout_seconds, bool wait, DWORD* response);

// ---- Windows, thread message queues and timers.

using LRESULT = std::intptr_t;
// A window procedure; `user` is the value given at creation.
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
using TIMERPROC = void (*)(HWND window, UINT message, std::uintptr_t id, DWORD time_ms);

struct MSG {
  HWND window = nullptr;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
};

// The clock of timers, in milliseconds; null restores the monotonic clock.
struct desktop_clock {
  double (*now_ms)(void* arg) = nullptr;
  void* arg = nullptr;
};
void desktop_set_clock(const desktop_clock* clock);

// CreateWindowEx of a top-level (or message-only) window on the calling
// thread: WM_CREATE is sent to the procedure before it returns. Never null
// for a procedure; null with ERROR_INVALID_PARAMETER without one.
HWND desktop_create_window(const char* class_name, const char* title, WNDPROC procedure, void* user);
// DestroyWindow: WM_DESTROY to the procedure, its timers go; only its owner
// thread may destroy it (else false with ERROR_ACCESS_DENIED).
bool desktop_destroy_window(HWND window);
bool desktop_is_window(HWND window);
void* desktop_window_user(HWND window);
// FindWindow: the first live window of that class (null: any) and title
// (null: any), in creation order; null when none.
HWND desktop_find_window(const char* class_name, const char* title);
// GetWindowThreadProcessId's thread part; 0 for no window.
DWORD desktop_window_thread(HWND window);
// ShowWindow (the previous visibility) and what it last set; SetForegroundWindow.
// A window of another thread is shown by its owner thread, as a sent
// message: the caller waits until the owner looks at its queue.
bool desktop_show_window(HWND window, int command);
int desktop_window_show_state(HWND window);  // the last command, SW_SHOWNORMAL at creation
bool desktop_set_foreground(HWND window);
HWND desktop_foreground();
std::string desktop_window_title(HWND window);

// PostMessage / PostThreadMessage (a null window with PostMessage is the
// thread's own queue) / PostQuitMessage. False with ERROR_INVALID_WINDOW_HANDLE
// for a window that does not exist.
bool desktop_post_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
bool desktop_post_thread_message(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);
void desktop_post_quit_message(int exit_code);
// SendMessage: on the owner thread the procedure is called at once; from
// another thread the call waits until the owner has handled it.
LRESULT desktop_send_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// GetMessage: waits for a message (sent messages are handled meanwhile);
// false for WM_QUIT. PeekMessage: false when nothing is waiting.
bool desktop_get_message(MSG* msg);
bool desktop_peek_message(MSG* msg, bool remove);
// DispatchMessage: the window's procedure (or a WM_TIMER's callback).
LRESULT desktop_dispatch_message(const MSG* msg);
// SetTimer / KillTimer on a window of the calling thread.
bool desktop_set_timer(HWND window, std::uintptr_t id, UINT period_ms, TIMERPROC callback);
bool desktop_kill_timer(HWND window, std::uintptr_t id);

// ---- Hooks, the notification area, menus and the shell.
//
// Every window and tray change made through these calls and the window
// calls above (create, destroy, show, foreground, hooks set and removed,
// icons added, changed and deleted, balloons, menus shown, shell verbs) is
// recorded in order with its texts (desktop_changes), so a test reads what
// the user saw happen.

struct desktop_change {
  std::string what;    // "create", "destroy", "show 6", "foreground", "hook 3", "unhook 3",
                       // "tray add", "tray modify", "tray delete", "balloon", "menu", "shell open"
  std::string window;  // the window's title (class in brackets when it has no title), or ""
  std::string detail;  // the texts involved: tip, balloon text, menu items, file
};
std::vector<desktop_change> desktop_changes();
void desktop_clear_changes();

// Hooks (SetWindowsHookEx). WH_GETMESSAGE procedures see each message that
// get_message or peek_message takes from their thread's queue (posted
// messages and WM_QUIT; code HC_ACTION, wparam PM_REMOVE or PM_NOREMOVE,
// lparam the MSG, which they may change) before the caller does. WH_CBT
// procedures see HCBT_MINMAX (wparam the window, lparam the show command)
// inside desktop_show_window when a show command would change whether the
// window is minimised (SW_SHOWMINIMIZED, SW_MINIMIZE, SW_SHOWMINNOACTIVE of
// a window that is not; SW_MAXIMIZE, SW_RESTORE of one that is), on the
// calling thread; a nonzero result blocks the change. A hook serves the
// thread it names; thread 0 serves every thread. The newest hook runs
// first; desktop_call_next_hook passes on to the next one (0 after the last).
constexpr int WH_GETMESSAGE = 3;
constexpr int WH_CBT = 5;
constexpr int HC_ACTION = 0;
constexpr int HCBT_MINMAX = 1;
constexpr WPARAM PM_NOREMOVE = 0;
constexpr WPARAM PM_REMOVE = 1;
constexpr int SW_MAXIMIZE = 3;
constexpr int SW_SHOWMINNOACTIVE = 7;
struct hook_object;
using HHOOK = hook_object*;
using HOOKPROC = LRESULT (*)(int code, WPARAM wparam, LPARAM lparam);
// Null with ERROR_INVALID_PARAMETER for another kind or no procedure.
HHOOK desktop_set_hook(int kind, HOOKPROC procedure, void* module, DWORD thread_id);
bool desktop_unhook(HHOOK hook);  // UnhookWindowsHookEx; false for an unknown hook
LRESULT desktop_call_next_hook(HHOOK hook, int code, WPARAM wparam, LPARAM lparam);

// Icons (LoadIcon of a module's resource): one handle per resource id.
struct icon_object;
using HICON = icon_object*;
HICON desktop_load_icon(int resource_id);
int desktop_icon_resource(HICON icon);  // 0 for none

// Shell_NotifyIcon with the 488-byte NOTIFYICONDATA's fields. Add fails for
// an icon (window, id) that exists, modify and delete for one that does
// not, and every call for a window that does not exist; fields are taken
// by the flags (NIF_MESSAGE, NIF_ICON, NIF_TIP: the tip cut to 127
// characters; NIF_INFO: a balloon of the info text, cut to 255, and title,
// cut to 63, shown at once and recorded).
constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 0x1;
constexpr UINT NIF_ICON = 0x2;
constexpr UINT NIF_TIP = 0x4;
constexpr UINT NIF_INFO = 0x10;
constexpr DWORD NIIF_INFO = 0x1;
struct NOTIFYICONDATA {
  DWORD size = 488;
  HWND window = nullptr;
  UINT id = 0;
  UINT flags = 0;
  UINT callback_message = 0;
  HICON icon = nullptr;
  char tip[128] = {};
  char info[256] = {};
  UINT timeout_ms = 0;
  char info_title[64] = {};
  DWORD info_flags = 0;
};
bool desktop_notify_icon(DWORD message, const NOTIFYICONDATA* data);
// The icons in the notification area now, in the order they were added.
struct tray_icon {
  HWND window = nullptr;
  UINT id = 0;
  UINT callback_message = 0;
  int icon_resource = 0;
  std::string tip, balloon, balloon_title;
  UINT balloon_timeout_ms = 0;
};
std::vector<tray_icon> desktop_tray_icons();
// The user's mouse on an icon: posts its callback message (wparam the icon
// id, lparam the mouse message, such as WM_RBUTTONUP) to its window. False
// when there is no such icon or it has no callback message.
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONUP = 0x0205;
bool desktop_tray_click(HWND window, UINT id, UINT mouse_message);

// Pop-up menus (a menu resource's submenu): items in order, a separator has
// command 0. desktop_track_popup_menu records the menu (its items, the
// default marked "*", the point and alignment) and, when the user picked
// an item (desktop_pick_menu_item, for the next menu shown), posts
// WM_COMMAND with its command to the owner. False for no menu or an owner
// that is not a window.
struct menu_item {
  UINT command = 0;
  std::string label;
};
struct menu_object;
using HMENU = menu_object*;
HMENU desktop_create_menu(const std::vector<menu_item>& items);
bool desktop_set_menu_default_item(HMENU menu, UINT command);  // false for no such item
bool desktop_track_popup_menu(HMENU menu, UINT flags, int x, int y, HWND owner);
void desktop_destroy_menu(HMENU menu);
void desktop_pick_menu_item(UINT command);  // 0: the user dismisses the next menu
constexpr UINT TPM_RIGHTALIGN = 0x0008;
constexpr UINT TPM_BOTTOMALIGN = 0x0020;

// The mouse position (GetCursorPos): (0, 0) until set; the screen is
// kScreenWidth by kScreenHeight. A position set to (-1, -1) makes
// desktop_cursor_pos fail, as on a desktop without a pointer.
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
bool desktop_cursor_pos(int* x, int* y);
void desktop_set_cursor_pos(int x, int y);

// ShellExecute: records the verb and file and answers 42 (success); a
// verb or file that is null or empty gives 2 (file not found).
std::intptr_t desktop_shell_execute(HWND owner, const char* verb, const char* file);

// Message box styles used with the above.
constexpr UINT MB_SETFOREGROUND = 0x10000;

}  // namespace plat
