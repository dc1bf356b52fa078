// The shell of the tunnel service vellsvc (service ZQQuillan): its command
// line (install, remove, debug), the service entry points and control
// handler, the worker thread that runs the event loop, the start-up and
// stop order of the service's components, power events and the debug
// settings of the registry.
//
// Threads and hand-overs:
// - The main thread runs the service dispatcher (or the console run); the
//   service-main thread starts the worker and waits for the stop
//   notification; the control handler runs on the dispatcher's thread.
// - Everything that touches the dp object, its messaging object and the
//   tunnel runs on the worker thread's event loop. The control thread hands
//   over its two requests through waitable objects registered with the
//   loop: the stop event (STOP), and the power event, for which it waits
//   until the loop has handled the power event before it returns.
// - The loop ends by returning: the stop-event handler tears the service's
//   components down on the loop thread and stops the loop; the worker then
//   deletes the dp object's messaging object and the loop environment before
//   it ends, so nothing that exit-time destructors meet belongs to a loop.
#pragma once

#include "foundation/os/mt.h"
#include "platform/reg/reg.h"
#include "platform/svc/svc.h"

class dp;

inline constexpr const char* VELLSVC_SERVICE_NAME = "ZQQuillan";
inline constexpr const char* VELLSVC_DISPLAY_NAME = "Zorquin Quillan";
// The service key, below HKEY_LOCAL_MACHINE.
inline constexpr const char* VELLSVC_SERVICE_KEY = "SYSTEM\\CurrentControlSet\\Services\\ZQQuillan";
inline constexpr const char* VELLSVC_PRESENCE_EVENT = "Global\\Quillan";
inline constexpr const char* VELLSVC_PORT = "7776";
// The longest dbg_file value read, NUL included.
constexpr plat::DWORD VELLSVC_DBG_FILE_MAX = 1024;

// The service's session object, built before main.
extern dp dp_obj;

// The command line: a verb (install, remove, debug; any letter case) or
// the service dispatcher. Exit code 0.
int vellsvc_cmdline(int argc, char** argv);
void print_usage();
int svc_install(int argc, char** argv);
int svc_remove(int argc, char** argv);
int svc_debug(int argc, char** argv);

// Service entry points.
void service_scm_start();
void service_main(plat::DWORD argc, char** argv);
plat::DWORD service_ctrl_ex(plat::DWORD control, plat::DWORD event_type, void* event_data, void* context);
// 0, or -1 for a state other than stopped, start pending, stop pending and
// running, or a failed report.
int service_report_status_to_scm(plat::DWORD state, plat::DWORD exit_code, plat::DWORD wait_hint);
plat::BOOL console_control_handler(plat::DWORD ctrl_type);
void service_wait_for_stop_notification();

// The worker.
int zqsvc_start();
void zqsvc_stop();
int zqsvc_slave_thread(void* argument);
// The logger's set-up: the library trace switch and, unless debug is set,
// the registry's debug settings. Run before the service's other threads
// start, since the logger's configuration is not locked.
void vellsvc_debug_setup(int debug);
// The start-up of the service's components, on the worker thread.
int vellsvc_main();
int zqsvc_service_shutdown(void* argument);
void vellsvc_stop();
int zqsvc_tick(void* argument);

// Power events.
enum {
  ZQ_POWEREVENT_BATTERY_LOW = 0,
  ZQ_POWEREVENT_OEM_EVENT = 1,
  ZQ_POWEREVENT_POWER_STATUS_CHANGE = 2,
  ZQ_POWEREVENT_QUERY_SUSPEND = 3,
  ZQ_POWEREVENT_QUERY_SUSPEND_FAILED = 4,
  ZQ_POWEREVENT_RESUME_AUTOMATIC = 5,
  ZQ_POWEREVENT_RESUME_CRITICAL = 6,
  ZQ_POWEREVENT_RESUME_SUSPEND = 7,
  ZQ_POWEREVENT_SUSPEND = 8,
  ZQ_POWEREVENT_UNKNOWN = 9,
};
// On the control thread: hands the event to the loop and waits for it. 0.
int service_ctrl_power_event_handle(plat::DWORD broadcast);
int zq_power_event_from_pbt(plat::DWORD broadcast);
const char* zq_power_event_name(int event);
// On the loop thread. 0.
int vellsvc_power_mgmt_event_handler(int event);

// MetricSetMethod of the service key, handed to the route code.
void zqsvc_set_metric_set_method();

// Debug settings of <root>\<key_path>\Parameters: the log file (at most
// file_size - 1 characters), level (0 to 5) and number of logs (1 to 10).
bool get_debug_params(plat::reg::HKEY root, const char* key_path, char* file, plat::DWORD file_size,
                      plat::DWORD* level, plat::DWORD* count);
// kind 1: the service's settings, 0: the control's. 1 when a log file was
// set up.
int start_debug(int kind);
void clean_debug_levels();

// For tests: how the worker thread is started (null: MtThreadCreate).
using zqsvc_thread_starter = MtThread* (*)(MtThreadFunc function, void* argument);
void zqsvc_set_thread_starter(zqsvc_thread_starter starter);
// For tests: how status reports reach the service manager (null: svc_set_status).
using zqsvc_status_setter = plat::BOOL (*)(plat::SvcStatusHandle handle,
                                           const plat::service_status* status);
void zqsvc_set_status_setter(zqsvc_status_setter setter);
