/*
 * Starts, stops and checks services through the service manager, looks up process modules and a
 * parent window, and runs the two modal dialogs. Start_Service and Stop_Service follow one path:
 * check rights, open the service with open_service, send the request in a bounded retry loop, then
 * let wait_for_state decide the result from the polled status. AlertUser and AskUser set the
 * bitmap folder, put their text in a dialog_state on the stack and block in the dialog, whose
 * procedure reaches that state through the dialog's data. The code the dialog ends with becomes
 * the answer.
 */
#include "webcontrol/utils/vell_utils.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/log/qxerror.h"
#include "platform/com/com.h"
#include "platform/identity/identity.h"
#include "platform/profile/profile.h"
#include "platform/svc/svc.h"
#include "platform/sync/sync.h"
#include "webcontrol/utils/own_module.h"

using namespace plat;

namespace {

constexpr size_t kModulePathMax = 1024;
// A cut message still leaves room for the code AlertUser appends: 384 bytes plus at most 15 for "
// (#-2147483648)" make 399, below the 511 of kDialogTextMax.
constexpr size_t kMessageMax = 384;
constexpr size_t kDialogTextMax = 511;
// Bounds the start or stop requests of one call. The caller's `checks` is separate: it sets the
// length of the pause and the number of status polls that follow the requests.
constexpr int kStartStopAttempts = 11;

void real_wait(DWORD ms) { sleep_ms(ms); }
// The pauses of the retry and polling loops go through this pointer, so a test can run them
// without real time passing.
vell_wait_fn g_wait = real_wait;

// The bitmap of the dialogs and the remembered full height of dialog 106:
// process-wide, as the dialogs are modal and never two on one thread.
std::string g_VellPath;
int g_full_height = 0;

// Cuts at the last separator of either kind and drops it: "/opt/q/libquillan.so" gives "/opt/q". A
// null path or one without a separator gives an empty string.
std::string folder_of(const char* module_path) {
  std::string p = module_path ? module_path : "";
  size_t cut = p.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

// Takes null as empty text and keeps the first 384 bytes of a longer one, so a 400-byte message
// loses its last 16. `fn` only names the caller in the log.
std::string cut_message(const char* fn, const char* text) {
  std::string t = text ? text : "";
  if (t.size() > kMessageMax) {
    t.resize(kMessageMax);
    QX_LOG("vell_utils", 1, 0, "%s: Message to display too long - will be displayed only paritally", fn);
  }
  return t;
}

// Opens the manager and the service and reads its status; logs and returns
// false on any failure (handles closed).
bool open_service(const char* fn, const char* name, DWORD access, SvcHandle* manager, SvcHandle* service,
                  service_status* status) {
  *manager = svc_open_manager(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!*manager) {
    QX_LOG("protocols", 0, -1, "%s: Failed to open Service Control Manager ", fn);
    return false;
  }
  *service = svc_open(*manager, name, access);
  // From here each failure closes what was opened before it, the service ahead of the manager.
  // After a false result the caller must neither use nor close the two handles, though the
  // variables may still hold their old values.
  if (!*service) {
    QX_LOG("protocols", 0, -1, "%s: Failed to open service:%s ", fn, name);
    svc_close(*manager);
    return false;
  }
  if (!svc_query_status(*service, status)) {
    QX_LOG("protocols", 0, -1, "%s: Failed to query status of service:%s", fn, name);
    svc_close(*service);
    svc_close(*manager);
    return false;
  }
  QX_LOG("protocols", 2, 0, "%s: Service status is: %s", fn, service_state_name(status->current_state));
  return true;
}

// Polls the service `checks` times, `pause` ms apart, until it reports
// `wanted`: 1 when it did, 0 when a query failed or it never did in time.
// Start waits only between checks, stop after each failed one too.
int wait_for_state(const char* fn, SvcHandle service, DWORD wanted, const char* verb, const char* done, int checks,
                   DWORD pause, bool wait_after_last) {
  service_status status{};
  for (int check = 0; check < checks; ++check) {
    QX_LOG("protocols", 2, 0, "%s: Checking if service has %s...", fn, done);
    // A failed query ends the wait at once instead of using up the remaining checks, so the caller
    // gets 0 without further pauses.
    if (!svc_query_status(service, &status)) {
      QX_LOG("protocols", 0, -1, "%s: Failed to query status of service", fn);
      return 0;
    }
    if (status.current_state == wanted) {
      QX_LOG("protocols", 1, 0, "%s: Service indeed %s", fn, done);
      return 1;
    }
    // With 3 checks and a pause of 500 ms, a start that never completes waits twice (1000 ms), as
    // a pause after the last check would gain nothing there. A stop waits three times (1500 ms).
    if (wait_after_last || check + 1 < checks) {
      QX_LOG("protocols", 2, 0, "%s: Service did not %s yet, waiting for %d milliseconds...", fn, verb,
             static_cast<int>(pause));
      g_wait(pause);
    }
  }
  QX_LOG("protocols", 0, 0, "%s: Service failed to %s in a timely fashion", fn, verb);
  return 0;
}


// ---- Dialog templates (sizes in dialog units, controls in reading order).

const dialog_template& message_dialog() {
  static const dialog_template t{103, "Zorquin Quillan", 210, 119,
                                 {{dialog_control::picture, 250, ""},
                                  {dialog_control::text, 102, ""},
                                  {dialog_control::button, 1, "OK"}}};
  return t;
}

// The lower part of dialog 106, shown by "More Details >>".
const int kDetailItems[] = {104, 107, 110, 111, 109, 108, 113, 114, 115};

// The ids tie this template to the code: trust_proc fills text 102, reads check box 202 and acts
// on buttons 1, 2 and 9, and kDetailItems lists the controls that button 9 hides or shows. A new
// detail control must be added to that list too, or it stays visible in the folded dialog.
const dialog_template& trust_dialog() {
  using c = dialog_control;
  static const dialog_template t{
      106,
      "Zorquin",
      303,
      340,
      {{c::picture, 250, ""},
       {c::text, 105, "Zorquin Arbor is providing remote access to your organization's internal networks."},
       {c::text, 103,
        "Important: To protect your PC, make sure you allow the Zorquin Arbor connect only to a remote access "
        "server in your organization which you trust."},
       {c::text, 102, ""},
       {c::check_box, 202, "&Always ask me for this web site"},
       {c::button, 9, "More Details >>"},
       {c::button, 1, "Trust Server"},
       {c::button, 2, "Don't Trust"},
       {c::text, 104, "The Arbor can be used by servers you trust to perform the following actions:"},
       {c::text, 107, "1. Scanning the PC and sending a report"},
       {c::text, 110, "Perform an on-demand scan of the PC and sends a compliance report to the gateway."},
       {c::text, 111, "2. Establishing a VPN tunnel"},
       {c::text, 109,
        "An encrypted VPN tunnel is established to the gateway. Based in parameters set by the gateway, network "
        "traffic from the PC is sent to the gateway over the encrypted tunnel."},
       {c::text, 108, "3. Running programs on the PC"},
       {c::text, 113, "The gateway can launch programs on your PC. "},
       {c::text, 114, "4. Launching Zorquin Kiln"},
       {c::text, 115,
        "Zorquin Kiln is a virtual desktop that provides a protected environment for your work that is decoupled "
        "from the host PC. All files saved within the Kiln environment are encrypted."}}};
  return t;
}

// Lives on the stack of AlertUser or AskUser while the modal call blocks, so the dialog may keep a
// plain pointer to it. The bitmap is loaded by the dialog procedure and deleted by it when a
// button ends the dialog.
struct dialog_state {
  std::string message;
  HBITMAP bitmap = nullptr;
  bool expanded = false;
};

// Reads g_VellPath at the moment the dialog opens, so the caller must set the folder before it
// starts the dialog.
HBITMAP load_dialog_bitmap() { return desktop_load_bitmap((g_VellPath + "/new_quillan.bmp").c_str()); }

// The state pointer arrives in lparam only with WM_INITDIALOG. It is stored in the dialog's data
// there, and later messages fetch it back. OK ends the dialog with 1, cancel with 0.
INT_PTR message_proc(HDLG d, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* s = static_cast<dialog_state*>(message == WM_INITDIALOG ? reinterpret_cast<void*>(lparam)
                                                                : desktop_dialog_data(d));
  if (message == WM_INITDIALOG) {
    desktop_set_dialog_data(d, s);
    s->bitmap = load_dialog_bitmap();
    desktop_set_item_bitmap(d, 250, s->bitmap);
    desktop_set_item_text(d, 102, s->message.c_str());
    return 1;
  }
  if (message == WM_COMMAND) {
    int id = static_cast<int>(wparam & 0xFFFF);
    if (id == IDOK || id == IDCANCEL) {
      desktop_delete_bitmap(s->bitmap);
      s->bitmap = nullptr;
      desktop_end_dialog(d, id == IDOK ? 1 : 0);
    }
    return 1;
  }
  return 0;
}

void show_details(HDLG d, bool show) {
  for (int id : kDetailItems) desktop_show_item(d, id, show);
}

// Gets its state the same way as message_proc. Messages other than WM_INITDIALOG and WM_COMMAND
// return before the state is touched, so one that comes before the pointer is stored does no harm.
INT_PTR trust_proc(HDLG d, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* s = static_cast<dialog_state*>(message == WM_INITDIALOG ? reinterpret_cast<void*>(lparam)
                                                                : desktop_dialog_data(d));
  if (message == WM_INITDIALOG) {
    // Must be measured before the dialog is shrunk below, as the details view grows back to this
    // height. Later dialogs reuse the first measurement.
    if (!g_full_height) g_full_height = desktop_dialog_height(d);
    desktop_set_dialog_data(d, s);
    QX_LOG("vell_utils", 3, 0, "g_VellPath = %s", g_VellPath.c_str());
    s->bitmap = load_dialog_bitmap();
    desktop_set_item_bitmap(d, 250, s->bitmap);
    show_details(d, false);
    // The dialog opens folded: a full height of 400 becomes 216 (400 / 1.85 = 216.2, fraction
    // dropped). The same division is used when button 9 folds it again, so both places must keep
    // the same factor.
    desktop_set_dialog_height(d, static_cast<int>(g_full_height / 1.85));
    desktop_set_item_text(d, 102, s->message.c_str());
    return 1;
  }
  if (message != WM_COMMAND) return 0;
  int id = static_cast<int>(wparam & 0xFFFF);
  if (id == 1) {
    // The check box is read while the dialog still exists. Ticked gives 2 and unticked gives 1, so
    // both nonzero answers mean the server is trusted.
    INT_PTR answer = desktop_item_checked(d, 202) == BST_CHECKED ? 2 : 1;
    desktop_delete_bitmap(s->bitmap);
    s->bitmap = nullptr;
    desktop_end_dialog(d, answer);
  } else if (id == 2) {
    desktop_delete_bitmap(s->bitmap);
    s->bitmap = nullptr;
    desktop_end_dialog(d, 0);
  } else if (id == 9) {
    // Flips the view first, then sets the button text, the detail controls and the height from the
    // new value, so the three stay in step. The dialog stays open.
    s->expanded = !s->expanded;
    desktop_set_item_text(d, 9, s->expanded ? "Less Details <<" : "More Details >>");
    show_details(d, s->expanded);
    desktop_set_dialog_height(d, s->expanded ? g_full_height : static_cast<int>(g_full_height / 1.85));
  }
  return 1;
}

}  // namespace

// The pointer is a plain variable without a lock, so change it only while no other thread is
// starting or stopping a service.
void vell_set_wait(vell_wait_fn wait) { g_wait = wait ? wait : real_wait; }

// The Administrators group counts only when it is usable: a process of an
// administrator that is not elevated holds the group for deny only (the
// profile says the user is an administrator, the process is not root).
bool IsUserAdmin() {
  if (!plat::profile::user_is_admin()) return false;
  plat::identity::Identity self;
  // A process whose identity can't be read counts as not an administrator, which makes
  // Start_Service and Stop_Service return 0 before they open anything.
  if (plat::identity::process_identity(static_cast<pid_t>(plat::current_process_id()), &self) != 0) return false;
  return self.uid == 0;
}
bool IsProtectedMode() { return plat::profile::protected_mode(); }

void Get_Process_Info(vell_module_record* host, vell_module_record* own) {
  static const char fn[] = "Get_Process_Info";
  auto modules = com_process_modules();
  if (modules.empty()) return;
  // Looks at no more than 1024 modules and stops at the first match for the own module. A record
  // that isn't found keeps what the caller had in it, so initialise both before the call. Either
  // pointer may be null.
  for (size_t i = 0; i < modules.size() && i < 1024; ++i) {
    std::string name = modules[i].path.substr(0, kModulePathMax);
    if (i == 0 && host) *host = {name, modules[i].base};
    // Only the file name is compared, so a folder with a matching name doesn't count. Without a
    // separator find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole name. The
    // match is a substring search, so "libquillan.so.1" is found as well.
    std::string base_name = name.substr(name.find_last_of("/\\") + 1);
    if (base_name.find(VELL_OWN_MODULE_NAME) != std::string::npos) {
      if (own) *own = {name, modules[i].base};
      QX_LOG("protocols", 3, 0, "%s: quillan module found !!", fn);
      break;
    }
  }
}

// Goes from the most specific window to the least: the frame with the caller's title, two known
// browser titles, then any window of the browser's class. A null title skips the first step, and a
// null result leaves the desktop as the parent.
HWND Find_ActiveX_Window(const char* title) {
  static const char fn[] = "Find_ActiveX_Window";
  HWND w = nullptr;
  if (title) w = desktop_find_window("Tarnframe", title);
  if (!w) w = desktop_find_window("IEFrame", "Quillan - Microsoft Internet Explorer");
  if (!w) w = desktop_find_window("IEFrame", "Quillan - Windows Internet Explorer");
  if (w) {
    QX_LOG("protocols", 3, 0, "%s: Client window found", fn);
    return w;
  }
  QX_LOG("protocols", 2, 0, "%s: Client window not found, using any IEFrame window as parent", fn);
  w = desktop_find_window("IEFrame", nullptr);
  if (!w) QX_LOG("protocols", 2, 0, "%s: IEFrame window not found, using Desktop window as parent", fn);
  return w;
}

bool Service_Running() {
  static const char fn[] = "Service_Running";
  HANDLE event = open_event(EVENT_ALL_ACCESS, FALSE, VELL_SERVICE_EVENT);
  if (!event) {
    QX_LOG("protocols", 2, 0, "%s: Failed to find service event.(%d)", fn, static_cast<int>(last_error()));
    return false;
  }
  close_handle(event);
  // Any process may create an event of that name before the service does:
  // the service manager's word on the service decides.
  service_status status{};
  // Stays false unless the manager, the service and the query all succeed, so any failure on the
  // way reads as not running. The zeroed status gives the log line below a defined state in that
  // case.
  bool running = false;
  SvcHandle manager = svc_open_manager(nullptr, nullptr, SC_MANAGER_CONNECT);
  SvcHandle service = manager ? svc_open(manager, VELL_SERVICE_NAME, SERVICE_QUERY_STATUS) : nullptr;
  if (service && svc_query_status(service, &status)) running = status.current_state == SERVICE_RUNNING;
  if (service) svc_close(service);
  if (manager) svc_close(manager);
  if (!running)
    QX_LOG("protocols", 1, 0, "%s: Service event exists but service %s is not running (state: %s)", fn,
           VELL_SERVICE_NAME, service_state_name(status.current_state));
  return running;
}

int Start_Service(const char* name, DWORD total_ms, int checks) {
  static const char fn[] = "Start_Service";
  // Keeps the division below from dividing by zero. With total_ms 10000 and 4 checks the pause is
  // 2500 ms; a total smaller than the number of checks gives a pause of 0.
  if (checks < 1) checks = 1;
  DWORD pause = total_ms / static_cast<DWORD>(checks);
  if (!IsUserAdmin()) {
    QX_LOG("protocols", 0, 0, "%s: User is not Administrator, exiting", fn);
    return 0;
  }
  SvcHandle manager, service;
  service_status status{};
  if (!open_service(fn, name, SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE, &manager, &service, &status))
    return 0;
  // A state other than stopped or stopping may be out of date, so the service is asked to report
  // afresh. Whatever comes of it, the start request below is still sent, and its result settles
  // whether the service was running.
  if (status.current_state != SERVICE_STOPPED && status.current_state != SERVICE_STOP_PENDING) {
    QX_LOG("protocols", 1, 0, "%s: Service '%s' is already started (state: %s)", fn, name,
           service_state_name(status.current_state));
    QX_LOG("protocols", 1, 0, "%s: Asking SCM to force the service to report it's status...", fn);
    service_status ignored{};
    if (!svc_control(service, SERVICE_CONTROL_INTERROGATE, &ignored)) {
      // The service itself is known to be inactive here, so the start can follow at once. Other
      // errors leave its state unclear and get a fixed wait of 2500 ms, independent of `pause`.
      if (last_error() == ERROR_SERVICE_NOT_ACTIVE) {
        QX_LOG("protocols", 1, 0, "%s: The service '%s' is not really running (SCM info is not up-to-date)", fn, name);
      } else {
        QX_LOG("protocols", 1, -1, "%s: Failed to interrogate service, waiting for SCM to refresh", fn);
        g_wait(2500);
        QX_LOG("protocols", 1, 0, "%s: Wait ended, assuming service is stopped", fn);
      }
    }
  }
  QX_LOG("protocols", 1, 0, "%s: Starting service...", fn);
  for (int attempt = 0; attempt < kStartStopAttempts; ++attempt) {
    if (svc_start(service, 0, nullptr)) {
      QX_LOG("protocols", 1, 0, "%s: Service has started successfully...", fn);
      break;
    }
    // Taken before the log call, which could change the last error, because the test for an
    // already running service depends on it.
    DWORD e = last_error();
    QX_LOG("protocols", 0, 0, "%s: Failed to start service (%d)", fn, static_cast<int>(e));
    if (e == ERROR_SERVICE_ALREADY_RUNNING) break;
    g_wait(pause);
  }
  // An accepted request, an already running service and used-up attempts all end up here: only a
  // polled SERVICE_RUNNING gives 1.
  int result = wait_for_state(fn, service, SERVICE_RUNNING, "start", "started", checks, pause, false);
  svc_close(service);
  svc_close(manager);
  return result;
}

int Stop_Service(const char* name, DWORD total_ms, int checks) {
  static const char fn[] = "Stop_Service";
  if (checks < 1) checks = 1;
  DWORD pause = total_ms / static_cast<DWORD>(checks);
  if (!IsUserAdmin()) {
    // Nothing was stopped: the caller must not take the service as stopped.
    QX_LOG("protocols", 0, 0, "%s: User is not Administrator, exiting", fn);
    return 0;
  }
  SvcHandle manager, service;
  service_status status{};
  if (!open_service(fn, name, SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE, &manager, &service, &status))
    return 0;
  for (int attempt = 0; attempt < kStartStopAttempts; ++attempt) {
    service_status after{};
    if (svc_control(service, SERVICE_CONTROL_STOP, &after)) {
      QX_LOG("protocols", 1, 0, "%s: Service has stopped successfully...", fn);
      break;
    }
    QX_LOG("protocols", 0, 0, "%s: Failed to stop service (%d)", fn, static_cast<int>(last_error()));
    // No pause after the last attempt, as wait_for_state polls straight after the loop.
    if (attempt + 1 < kStartStopAttempts) g_wait(pause);
  }
  // Runs even when every stop request failed, so a service that reached SERVICE_STOPPED by another
  // way still gives 1.
  int result = wait_for_state(fn, service, SERVICE_STOPPED, "stop", "stopped", checks, pause, true);
  svc_close(service);
  svc_close(manager);
  return result;
}

const char* service_state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "starting";
    case SERVICE_STOP_PENDING: return "stopping";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continue is pending";
    case SERVICE_PAUSE_PENDING: return "pause is pending";
    case SERVICE_PAUSED: return "paused";
    default: {
      // One buffer serves all unknown codes, so the returned text holds only until the next call
      // with an unknown code. The texts of known states are literals and stay valid.
      static char buf[32];
      std::snprintf(buf, sizeof buf, "unknown code: %d", static_cast<int>(state));
      return buf;
    }
  }
}

// Codes listed here make AlertUser return without a dialog: 24 gives 0, while a code not listed,
// such as 7, gives 2 and is shown. A new code therefore shows a dialog unless it is added to the
// list.
int message_severity(int code) {
  switch (code) {
    case 24: case 28: case 49: case 50: case 51: case 302: case 303: case 452: case 455:
      return 0;
    default:
      return 2;
  }
}

void AlertUser(int code, const char* text, int* answer, const void* instance, HWND owner, const char* module_path) {
  static const char fn[] = "AlertUser";
  std::string message = cut_message(fn, text);
  *answer = 0;
  int severity = message_severity(code);
  if (severity <= 1) return;
  QX_LOG("vell_utils", 1, 0, "%s: User will be shown Dialog (severity=%d) #%d '%s'", fn, severity, code, message.c_str());
  g_VellPath = folder_of(module_path);
  static const char box[] = "_AlertUser_Box";
  QX_LOG("vell_utils", 3, 0, "%s: called with hwnd %p and hinst %p", box, static_cast<void*>(owner), instance);
  char shown[kDialogTextMax + 1];
  // Code 0 shows the bare message; another code is appended, so "Failed" with code 7 reads "Failed
  // (#7)".
  if (code == 0) std::snprintf(shown, sizeof shown, "%s", message.c_str());
  else std::snprintf(shown, sizeof shown, "%s (#%d)", message.c_str(), code);
  dialog_state state;
  state.message = shown;
  INT_PTR r = desktop_dialog_box(message_dialog(), owner, message_proc, reinterpret_cast<LPARAM>(&state));
  *answer = static_cast<int>(r);
  if (r == -1) QX_LOG("vell_utils", 0, -1, "%s: Failed to display DialogBox", box);
}

// Blocks until the user answers, then hands on the end code of trust_proc. Unlike AlertUser it has
// no reason code and asks every time it is called.
void AskUser(const char* text, int* answer, const void* instance, HWND owner, const char* module_path) {
  static const char fn[] = "AskUser";
  std::string message = cut_message(fn, text);
  *answer = 0;
  g_VellPath = folder_of(module_path);
  static const char box[] = "_AskUser_Box";
  QX_LOG("vell_utils", 3, 0, "%s: called with hwnd %p and hinst %p", box, static_cast<void*>(owner), instance);
  dialog_state state;
  state.message = message.substr(0, kDialogTextMax);
  INT_PTR r = desktop_dialog_box(trust_dialog(), owner, trust_proc, reinterpret_cast<LPARAM>(&state));
  // A dialog that couldn't be shown or timed out counts as Don't Trust, so without a click on
  // Trust Server the answer is never nonzero.
  if (r == -1 || r == IDTIMEOUT) {
    if (r == -1) QX_LOG("vell_utils", 0, -1, "%s: Failed to display DialogBox", box);
    *answer = 0;
    return;
  }
  *answer = static_cast<int>(r);
}
