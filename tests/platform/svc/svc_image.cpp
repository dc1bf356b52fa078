// A service image for the service manager's tests, written like a real
// service: the dispatcher, a service-main that reports its progress, and a
// control handler that blocks in STOP until the service-main has reported
// stopped.
//
// Its own command line (the record's ImagePath) picks what the process does:
//   svc_image service   run the dispatcher (run by hand it prints
//                       "dispatcher failed: <code>" and exits with 1)
//   svc_image hang      never reach the dispatcher
//   svc_image exit      end at once with exit code 3
// Start arguments (the service-main's) pick what the service does:
//   steps               wait at each status step: set the named event
//                       Global\qtest-<service>-ack, wait for ...-go
//   fail=<n>            report stopped with 1066 and service-specific code n
//                       after the start-pending steps
//   crash               die (SIGKILL) once running, after the step gate
//   exit=<w>,<s>        the Win32 and service-specific exit codes of the
//                       final stopped report
// Every control the handler gets is appended to $QUILLAN_ROOT/<service>.log
// as "control <code> <event type> <data in hex>\n" before the handler
// returns (with " (not on the dispatcher thread)" added when the handler runs
// on another thread than main's). Control 201 makes the handler return 1234.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/paths/paths.h"
#include "platform/svc/svc.h"
#include "platform/sync/sync.h"

namespace {

using namespace plat;

constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN |
                            SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;

std::string g_name;
SvcStatusHandle g_status = nullptr;
bool g_steps = false;
HANDLE g_ack = nullptr;
HANDLE g_go = nullptr;

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop_requested = false;
bool g_reported_stopped = false;
DWORD g_state = SERVICE_START_PENDING;
DWORD g_accepted = 0;

void report(DWORD state, DWORD accepted, DWORD check_point, DWORD wait_hint, DWORD win32 = 0, DWORD specific = 0) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_state = state;
    g_accepted = accepted;
  }
  service_status s{SERVICE_WIN32_OWN_PROCESS, state, accepted, win32, specific, check_point, wait_hint};
  if (!svc_set_status(g_status, &s)) std::fprintf(stderr, "svc_image: set status failed: %u\n", last_error());
}

void report_current() {
  DWORD state, accepted;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    state = g_state;
    accepted = g_accepted;
  }
  report(state, accepted, 0, 0);
}

// Tells the test that a step was reported and waits for it to go on.
void gate() {
  if (!g_steps) return;
  set_event(g_ack);
  wait_for_single(g_go, 60000);
}

void log_control(DWORD control, DWORD event_type, const void* data, size_t size) {
  std::string line = "control " + std::to_string(control) + " " + std::to_string(event_type) + " ";
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", p[i]);
    line += hex;
  }
  // Controls run on the thread that called the dispatcher: here, main's.
  if (syscall(SYS_gettid) != getpid()) line += " (not on the dispatcher thread)";
  line += "\n";
  std::string path = state_root() + "/" + g_name + ".log";
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

size_t event_size(DWORD control, DWORD event_type) {
  if (control == SERVICE_CONTROL_SESSIONCHANGE) return 8;  // WTSSESSION_NOTIFICATION
  // POWERBROADCAST_SETTING: GUID, length, 4 bytes of data.
  if (control == SERVICE_CONTROL_POWEREVENT && event_type == PBT_POWERSETTINGCHANGE) return 24;
  return 0;
}

DWORD handler(DWORD control, DWORD event_type, void* data, void*) {
  log_control(control, event_type, data, data ? event_size(control, event_type) : 0);
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      report(SERVICE_STOP_PENDING, 0, 1, 5000);
      std::unique_lock<std::mutex> lock(g_mu);
      g_stop_requested = true;
      g_cv.notify_all();
      g_cv.wait(lock, [] { return g_reported_stopped; });
      return 0;
    }
    case SERVICE_CONTROL_PAUSE:
      report(SERVICE_PAUSED, kAccepted, 0, 0);
      return 0;
    case SERVICE_CONTROL_CONTINUE:
      report(SERVICE_RUNNING, kAccepted, 0, 0);
      return 0;
    case 201:
      return 1234;
    default:
      report_current();
      return 0;
  }
}

void service_main(DWORD argc, char** argv) {
  g_name = argv[0];
  bool crash = false;
  long fail_code = -1;
  DWORD exit_win32 = 0, exit_specific = 0;
  for (DWORD i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "steps") g_steps = true;
    if (a == "crash") crash = true;
    if (a.rfind("fail=", 0) == 0) fail_code = std::strtol(a.c_str() + 5, nullptr, 10);
    if (a.rfind("exit=", 0) == 0) std::sscanf(a.c_str() + 5, "%u,%u", &exit_win32, &exit_specific);
  }
  if (g_steps) {
    g_ack = create_event(nullptr, FALSE, FALSE, ("Global\\qtest-" + g_name + "-ack").c_str());
    g_go = create_event(nullptr, FALSE, FALSE, ("Global\\qtest-" + g_name + "-go").c_str());
  }
  g_status = svc_register_handler_ex(g_name.c_str(), handler, nullptr);
  if (!g_status) return;

  report(SERVICE_START_PENDING, 0, 1, 3000);
  gate();
  report(SERVICE_START_PENDING, 0, 2, 3000);
  gate();
  if (fail_code >= 0) {
    report(SERVICE_STOPPED, 0, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(fail_code));
    return;
  }
  report(SERVICE_RUNNING, kAccepted, 0, 0);
  gate();
  if (crash) raise(SIGKILL);
  {
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait(lock, [] { return g_stop_requested; });
  }
  gate();
  report(SERVICE_STOP_PENDING, 0, 2, 5000);
  gate();
  report(SERVICE_STOPPED, 0, 0, 0, exit_win32, exit_specific);
  std::lock_guard<std::mutex> lock(g_mu);
  g_reported_stopped = true;
  g_cv.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "service";
  if (mode == "hang") {
    for (;;) pause();
  }
  if (mode == "exit") return 3;
  const service_table_entry table[] = {{"QTestService", service_main}, {nullptr, nullptr}};
  if (!svc_run_dispatcher(table)) {
    std::printf("dispatcher failed: %u\n", last_error());
    return 1;
  }
  if (g_ack) close_handle(g_ack);
  if (g_go) close_handle(g_go);
  return 0;
}
