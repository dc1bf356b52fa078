/*
 * Runs the tunnel under the service control manager, or from a console until Ctrl+C, and offers
 * verbs that install, remove or debug the service. Both ways of running follow one path: create
 * the stop notification, call zqsvc_start, wait for the notification, call zqsvc_stop. zqsvc_start
 * launches a worker thread that sets up messaging, routes and interface information and then runs
 * the event loop, on which the tunnel is also taken down. Control threads do not do that work
 * themselves: a stop reaches the loop through g_stop_event and a power event through g_power. The
 * reported status is shared between threads under g_status_mu.
 */
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/mtevent.h"
#include "foundation/os/regstore.h"
#include "foundation/os/yxsec.h"
#include "foundation/os/yxsock.h"
#include "platform/console/console.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "service/dp/dp.h"
#include "service/ifinfo/zqii.h"
#include "service/lease/hl_mngr.h"
#include "service/proxyimg/proxy_image.h"
#include "service/route/vnkrtm.h"
#include "service/runas/runas.h"
#include "service/shell/vellsvc.h"
#include "service/trust/gw_trust.h"

using namespace plat;

dp dp_obj;

namespace {

// Reported only with the RUNNING state. The other states report 0, so the control manager sends no
// stop or power event while the service is starting or stopping.
constexpr DWORD kAcceptedWhenRunning = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PARAMCHANGE |
                                       SERVICE_ACCEPT_HARDWAREPROFILECHANGE | SERVICE_ACCEPT_POWEREVENT;
constexpr unsigned kProductId = 1;
constexpr int kTickMs = 100;
constexpr DWORD kDefaultPriority = BELOW_NORMAL_PRIORITY_CLASS;
// How long the control thread waits for the loop to take a power event: a
// safety net; the loop answers at once unless the worker's start-up or a
// callback holds it.
constexpr DWORD kPowerHandOverMs = 30000;

// ---- Service status (service-main and control threads) ----------------------

std::mutex g_status_mu;
SvcStatusHandle g_status_handle = nullptr;
// The status last reported. service_report_status_to_scm rewrites all of it except the service
// type and the service-specific code; service_main fills in that code before the final STOPPED
// report.
service_status g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 0, 0, 0};
// Checkpoint for the next pending report. It only grows, so a START_PENDING with 1 is followed by
// a STOP_PENDING with 2, and the control manager can see progress between pending reports.
DWORD g_progress = 1;
// Set by service_main after the STOPPED report and polled by the STOP control, which does not
// return before it. Under g_status_mu; nothing sets it back to false.
bool g_reported_stopped = false;

// ---- Stop notification ---------------------------------------------------------

std::mutex g_stop_mu;
// Null before a run and after it, which turns an early or late signal into a no-op. Read and
// changed under g_stop_mu.
MtEvent* g_stop_notification = nullptr;

void create_stop_notification() {
  std::lock_guard<std::mutex> lock(g_stop_mu);
  if (!g_stop_notification) g_stop_notification = MtEventCreate(nullptr);
}

void signal_stop_notification() {
  std::lock_guard<std::mutex> lock(g_stop_mu);
  if (g_stop_notification) MtEventSignal(g_stop_notification, MT_EVENT_SET_ALL);
}

void destroy_stop_notification() {
  std::lock_guard<std::mutex> lock(g_stop_mu);
  // Destroying the event and clearing the pointer under the signaller's lock means that a Ctrl+C
  // arriving now either signals a live event or finds null.
  MtEventDestroy(g_stop_notification);
  g_stop_notification = nullptr;
}

// ---- Worker state ----------------------------------------------------------------

MtMutex* g_lock = nullptr;           // the service lock
HANDLE g_stop_event = nullptr;       // manual reset: the loop's stop request
MtThread* g_worker = nullptr;
// Atomic because the worker writes it and the control thread reads it. It is 0 during start-up
// too, so it only picks a log message; g_power.worker decides whether a power event is handed
// over.
std::atomic<int> g_worker_running{0};
int g_debug = 0;
// Replacements for MtThreadCreate and, in the next variable, svc_set_status. While they are null
// the real functions are used.
zqsvc_thread_starter g_thread_starter = nullptr;
zqsvc_status_setter g_status_setter = nullptr;
// Environment of the worker's loop: set in vellsvc_main, also handed to the hl manager, and
// destroyed by the worker after its loop has ended.
T_env* g_env = nullptr;
HANDLE g_presence_event = nullptr;   // open for the life of the process

// The power hand-over: the control thread posts an event number and waits
// until the loop has handled that request. The request event exists before
// the worker starts and keeps a post until the loop registers it, so a power
// event that arrives while the worker is still starting waits for its loop.
struct PowerHandOver {
  std::mutex gate;  // one hand-over at a time, never during a stop
  bool worker = false;  // under gate: a worker was started and not stopped
  std::mutex mu;
  HANDLE request = nullptr;  // auto reset, registered with the loop
  HANDLE done = nullptr;     // auto reset
  // The latest event and two ticket counters, all under mu. posted is the ticket of the newest
  // request and handled that of the newest one the loop has finished, so a waiter is done once
  // handled has reached its own ticket.
  int event = 0;
  unsigned posted = 0;
  unsigned handled = 0;
};
PowerHandOver g_power;

const char* state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    default: return "UNKNOWN";
  }
}

DWORD current_state() {
  std::lock_guard<std::mutex> lock(g_status_mu);
  return g_status.current_state;
}

DWORD current_exit_code() {
  std::lock_guard<std::mutex> lock(g_status_mu);
  return g_status.win32_exit_code;
}

int zqsvc_power_event_cb(void*);

struct Verb {
  const char* name;
  const char* help;
  int (*function)(int argc, char** argv);
};

const Verb kVerbs[] = {
    {"install", "to install the service", svc_install},
    {"remove", "to remove the service", svc_remove},
    {"debug", "<params>   to run as a console app for debugging - may take several seconds", svc_debug},
};

const char* g_program = "vellsvc";

// A run from a console, until Ctrl+C. The notification exists before the
// handler that signals it.
void console_run() {
  vellsvc_debug_setup(g_debug);
  create_stop_notification();
  set_console_ctrl_handler(console_control_handler, TRUE);
  // A failed start skips the wait but not zqsvc_stop, which releases the lock and events that a
  // start without a worker leaves behind.
  if (zqsvc_start() == 0) service_wait_for_stop_notification();
  zqsvc_stop();
  destroy_stop_notification();
}

}  // namespace

void zqsvc_set_thread_starter(zqsvc_thread_starter starter) { g_thread_starter = starter; }
void zqsvc_set_status_setter(zqsvc_status_setter setter) { g_status_setter = setter; }

// ---- Command line ------------------------------------------------------------------

void print_usage() {
  std::printf("Usage : %s <cmd>\n", g_program);
  std::printf("\t<cmd> :\n");
  std::fflush(stdout);
  for (const Verb& v : kVerbs) std::fprintf(stderr, "\t %s %s\n", v.name, v.help);
}

int vellsvc_cmdline(int argc, char** argv) {
  if (argc > 0 && argv[0]) g_program = argv[0];
  if (argc > 1) {
    for (const Verb& v : kVerbs) {
      if (strcasecmp(argv[1], v.name) == 0) {
        // The verb becomes argv[0] of its function. The function's result is dropped, so the
        // program exits with 0 even when installing or removing failed.
        v.function(argc - 1, argv + 1);
        return 0;
      }
    }
  }
  // The control manager starts the installed image without a verb, so this is the normal way into
  // the service. An unknown verb ends up here as well.
  print_usage();
  service_scm_start();
  return 0;
}

// ---- Service entry points ------------------------------------------------------------

void service_scm_start() {
  const char* fn = "service_scm_start";
  const service_table_entry table[] = {{VELLSVC_SERVICE_NAME, service_main}, {nullptr, nullptr}};
  if (svc_run_dispatcher(table)) return;
  DWORD e = last_error();
  QX_LOG("zqservice", 0, 0, "%s: StartServiceCtrlDispatcher failed (%u)", fn, e);
  // This error means that no control manager started the process. With other errors a console run
  // would be wrong, so the program just ends.
  if (e != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return;
  // Started from a console: run as a console program until Ctrl+C.
  console_run();
}

void service_main(DWORD, char**) {
  const char* fn = "service_main";
  vellsvc_debug_setup(g_debug);
  QX_LOG("zqservice", 2, 0, "%s: Entered service's main entry point (%s)", fn, VELLSVC_DISPLAY_NAME);
  // Registered before the first report, because a report needs the handle. Without one no state
  // can be reported at all, so the function returns without starting the worker.
  SvcStatusHandle h = svc_register_handler_ex(VELLSVC_SERVICE_NAME, service_ctrl_ex, nullptr);
  if (!h) {
    QX_LOG("zqservice", 0, 0, "%s: Failed to register service's control handler", fn);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_status_mu);
    g_status_handle = h;
  }
  // Must exist before RUNNING is reported: from then on a STOP may arrive, and its signal would be
  // lost if there were nothing to signal.
  create_stop_notification();

  // Stands for failure until a run has been reported as RUNNING and zqsvc_start has succeeded;
  // only then is it cleared. If START_PENDING cannot be reported, nothing is started and this code
  // goes out with STOPPED.
  DWORD exit_code = ERROR_SERVICE_SPECIFIC_ERROR;
  if (service_report_status_to_scm(SERVICE_START_PENDING, ERROR_SUCCESS, 3000) == 0) {
    int r = zqsvc_start();
    // RUNNING is reported even when zqsvc_start failed. The failure shows in the STOPPED report
    // instead: r = -1 is cast to the service-specific code 4294967295.
    const bool running = service_report_status_to_scm(SERVICE_RUNNING, ERROR_SUCCESS, 0) == 0;
    if (running) {
      DWORD priority = 0;
      if (VoskDbGetDword(1, "parameters", "priority", &priority) != VOSK_DB_OK) priority = kDefaultPriority;
      if (set_priority_class(current_process_handle(), priority))
        QX_LOG("zqservice", 3, 0, "%s:process set to %d", fn, static_cast<int>(priority));
      else
        QX_LOG("zqservice", 1, 0, "%s:failed to set process priority", fn);
      if (r >= 0) service_wait_for_stop_notification();
    }
    // Also when running could not be reported: the worker must not outlive
    // the stopped report.
    zqsvc_stop();
    // A failed running report ends the service as a failed start, without a
    // service-specific code.
    if (running && r < 0) {
      std::lock_guard<std::mutex> lock(g_status_mu);
      g_status.service_specific_exit_code = static_cast<DWORD>(r);
    } else if (running) {
      exit_code = ERROR_SUCCESS;
    }
  }
  service_report_status_to_scm(SERVICE_STOPPED, exit_code, 0);
  {
    // Set after the STOPPED report, so the waiting STOP control returns only once that report was
    // made. It is set even if the report failed, otherwise the control thread would poll for ever.
    std::lock_guard<std::mutex> lock(g_status_mu);
    g_reported_stopped = true;
  }
  destroy_stop_notification();
}

// Returns 0 when the control manager took the status and -1 for an unknown state, a missing handle
// or a refused update. An unknown state changes nothing, but after the other two failures g_status
// already holds the new values, and current_state returns them.
int service_report_status_to_scm(DWORD state, DWORD exit_code, DWORD wait_hint) {
  const char* fn = "service_report_status_to_scm";
  if (state != SERVICE_STOPPED && state != SERVICE_START_PENDING && state != SERVICE_STOP_PENDING &&
      state != SERVICE_RUNNING) {
    QX_LOG("zqservice", 0, 0, "%s: Enexpected current state", fn);
    return -1;
  }
  service_status s;
  SvcStatusHandle h;
  {
    std::lock_guard<std::mutex> lock(g_status_mu);
    g_status.current_state = state;
    g_status.win32_exit_code = exit_code;
    g_status.wait_hint = wait_hint;
    g_status.controls_accepted = 0;
    g_status.check_point = 0;
    // Pending states carry a rising checkpoint; for settled states it has to be 0, as set above.
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
      g_status.check_point = g_progress++;
    else if (state == SERVICE_RUNNING)
      g_status.controls_accepted = kAcceptedWhenRunning;
    // The copy lets the logging and the call to the control manager run without the lock, while
    // another thread may already be changing g_status.
    s = g_status;
    h = g_status_handle;
  }
  if (state == SERVICE_STOPPED) QX_LOG("zqservice", 2, 0, "%s: Reporting service is stopped", fn);
  QX_LOG("zqservice", 3, 0, "%s: state %s, checkpoint %u, wait hint %u, exit code %u, service code %u", fn,
         state_name(state), s.check_point, s.wait_hint, s.win32_exit_code, s.service_specific_exit_code);
  if (!h || !(g_status_setter ? g_status_setter(h, &s) : svc_set_status(h, &s))) {
    QX_LOG("zqservice", 0, 0, "%s: Failed to update Service Control Manager", fn);
    return -1;
  }
  return 0;
}

DWORD service_ctrl_ex(DWORD control, DWORD event_type, void*, void*) {
  const char* fn = "service_ctrl_ex";
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      // Reported before the worker is told to stop, so the control manager learns of the pending
      // stop, with a hint of five seconds, before the slow part begins.
      service_report_status_to_scm(SERVICE_STOP_PENDING, ERROR_SUCCESS, 5000);
      QX_LOG("zqservice", 2, 0, "%s: Waiting for main thread to quit", fn);
      signal_stop_notification();
      // Polls every 20 ms until service_main has reported STOPPED. The lock is dropped before each
      // sleep, since service_main needs it to set the flag and to make its report.
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(g_status_mu);
          if (g_reported_stopped) break;
        }
        sleep_ms(20);
      }
      QX_LOG("zqservice", 2, 0, "%s: Waiting for main thread Ended", fn);
      return ERROR_SUCCESS;
    }
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_DEVICEEVENT:
      // Nothing changes for these controls; the current state and exit code are reported again as
      // the answer. Should the state be a pending one, the repeat still takes a fresh checkpoint.
      service_report_status_to_scm(current_state(), current_exit_code(), 5000);
      return ERROR_SUCCESS;
    case SERVICE_CONTROL_SHUTDOWN:
      QX_LOG("zqservice", 2, 0, "%s: System is shutting down", fn);
      service_report_status_to_scm(current_state(), current_exit_code(), 0);
      return ERROR_SUCCESS;
    case SERVICE_CONTROL_POWEREVENT: {
      int r = service_ctrl_power_event_handle(event_type);
      service_report_status_to_scm(current_state(), current_exit_code(), 0);
      // The power handler returns 0 on each of its paths, including a timeout, so a request to
      // suspend is never refused here.
      return static_cast<DWORD>(r);
    }
    case SERVICE_CONTROL_SESSIONCHANGE:
      QX_LOG("zqservice", 3, 0, "%s: System got SERVICE_CONTROL_SESSIONCHANGE message", fn);
      service_report_status_to_scm(current_state(), current_exit_code(), 0);
      return ERROR_SUCCESS;
    default:
      QX_LOG("zqservice", 2, 0, "%s: Unhandled control code", fn);
      service_report_status_to_scm(current_state(), current_exit_code(), 0);
      return ERROR_SUCCESS;
  }
}

BOOL console_control_handler(DWORD ctrl_type) {
  const char* fn = "console_control_handler";
  switch (ctrl_type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      QX_LOG("zqservice", 2, 0, "%s: Ctrl+Break/Ctrl+C received, stopping ...", fn);
      // Only signals. The thread in console_run wakes up and does the stopping, and TRUE keeps the
      // default handler from ending the process meanwhile.
      signal_stop_notification();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // SIGHUP and SIGTERM here. Left to the default, the process would exit
      // at once, and the exit-time destructors would free the dp object
      // under the worker that is still using it: stop as for Ctrl+C.
      QX_LOG("zqservice", 2, 0, "%s: close or shutdown event %u received, stopping ...", fn, ctrl_type);
      signal_stop_notification();
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      QX_LOG("zqservice", 2, 0, "%s: User logged off", fn);
      // FALSE passes the event on to the next handler; a logoff does not stop the tunnel from
      // here.
      return FALSE;
    default:
      return FALSE;
  }
}

void service_wait_for_stop_notification() {
  MtEvent* e;
  {
    std::lock_guard<std::mutex> lock(g_stop_mu);
    // Only the pointer is read under the lock. Waiting with the lock held would block
    // signal_stop_notification, which needs the same lock to end the wait.
    e = g_stop_notification;
  }
  // The notification is destroyed only by the thread that waits for it.
  if (e) MtEventWait(e, INFINITE);
}

// ---- The worker ---------------------------------------------------------------------

int zqsvc_start() {
  const char* fn = "zqsvc_start";
  g_lock = MtMutexCreate(nullptr);
  if (!g_lock) {
    QX_LOG("zqservice", 0, 0, "%s: Failed to allocate semaphore", fn);
    return -1;
  }
  // The events are created before the thread, because the worker registers them with its loop.
  // This one is manual reset and stays set, so a stop requested during start-up is still seen when
  // the loop begins.
  g_stop_event = create_event(nullptr, TRUE, FALSE, nullptr);
  g_power.request = create_event(nullptr, FALSE, FALSE, nullptr);
  g_power.done = create_event(nullptr, FALSE, FALSE, nullptr);
  MtMutexLock(g_lock);
  g_worker = g_thread_starter ? g_thread_starter(zqsvc_slave_thread, nullptr)
                              : MtThreadCreate(zqsvc_slave_thread, nullptr);
  if (!g_worker) {
    QX_LOG("zqservice", 0, 0, "%s: Failed to launch slave thread", fn);
    MtMutexUnlock(g_lock);
    return -1;
  }
  MtMutexUnlock(g_lock);
  // The gate opens to power events only now that a worker exists; until then
  // service_ctrl_power_event_handle answers without posting.
  std::lock_guard<std::mutex> gate(g_power.gate);
  g_power.worker = true;
  return 0;
}

void zqsvc_stop() {
  const char* fn = "zqsvc_stop";
  // Held until the function returns. A hand-over in progress finishes or times out first, so its
  // events are not closed while it waits on them, and a later power event finds worker false.
  std::lock_guard<std::mutex> gate(g_power.gate);
  g_power.worker = false;
  // A null lock means that nothing was started or that an earlier call has already cleaned up, so
  // a second call does nothing.
  if (!g_lock) return;
  MtMutexLock(g_lock);
  // A worker that is still starting has registered nothing yet, but the
  // stop event stays set until its loop sees it: stop it all the same.
  if (g_worker) {
    set_event(g_stop_event);
    QX_LOG("zqservice", 3, 0, "%s: Joining threads", fn);
    // Returns after the worker has left its loop and freed what belonged to it. The handles below
    // may be closed only after that, since the loop was watching two of them.
    MtThreadJoin(g_worker, nullptr);
    MtThreadRelease(g_worker);
    g_worker = nullptr;
    QX_LOG("zqservice", 3, 0, "%s: Joining threads DONE", fn);
  } else {
    QX_LOG("zqservice", 3, 0, "%s: Slave not started or stopped already", fn);
  }
  MtMutexUnlock(g_lock);
  MtMutexDestroy(g_lock);
  g_lock = nullptr;
  for (HANDLE* h : {&g_stop_event, &g_power.request, &g_power.done}) {
    if (*h) close_handle(*h);
    *h = nullptr;
  }
}

int zqsvc_slave_thread(void*) {
  const char* fn = "zqsvc_slave_thread";
  vellsvc_main();
  T_event_add_object(g_stop_event, zqsvc_service_shutdown, nullptr, 0);
  T_event_add_object(g_power.request, zqsvc_power_event_cb, nullptr, 0);
  g_worker_running = 1;
  T_event_sched_periodic(kTickMs, zqsvc_tick, nullptr);
  T_event_mainloop();
  g_worker_running = 0;
  QX_LOG("zqservice", 2, 0, "%s: Exiting mainloop", fn);
  // What belongs to the loop goes with it, on its own thread.
  dp_obj.cleanup();
  // The hl manager lets go of the environment before it is destroyed, so it is not left with a
  // pointer to freed memory.
  hl_mngr_set_env(nullptr);
  if (g_env) yxd_env_destroy(g_env);
  g_env = nullptr;
  return 0;
}

void vellsvc_debug_setup(int debug) {
  QxLibDebug = 1;
  // A debug run keeps the levels set by svc_debug; the others take log file and level from the
  // service's registry key. The result is ignored, so the service also starts without a log file.
  if (!debug) start_debug(1);
}

// Runs on the worker thread before its loop. Each failed step is logged and the next one still
// runs, so the result is always 0 and the service can be up with a part of it not working.
int vellsvc_main() {
  const char* fn = "vellsvc_main";
  QX_LOG("zqservice", 0, 0, "-----------------------------------------------");
  QX_LOG("zqservice", 0, 0, "%s:        Service started", fn);
  QX_LOG("zqservice", 0, 0, "-----------------------------------------------");
  YxWinsockInit();
  int mode = zqii_start(0);
  if (mode < 0) QX_LOG("zqservice", 1, 0, "%s: interface information did not start (%d)", fn, mode);
  // The loop's environment has to exist before the hl manager is initialised, which is given it
  // first.
  g_env = T_env_default();
  hl_mngr_set_env(g_env);
  if (hl_mngr_init(kProductId) != 0) QX_LOG("zqservice", 1, 0, "%s: hl_mngr_init failed", fn);
  zqsvc_set_metric_set_method();
  // A browser proxy replacement that outlived the previous run is undone.
  if (FLRunAsInit() == 0) {
    // Undoing the replacement happens between a successful FLRunAsInit and FLRunAsTerm; if the
    // init fails, it is skipped for this start.
    prx_restore_after_crash();
    FLRunAsTerm();
  }
  // Handlers and the error callback are in place before init opens the port, so the first message
  // already finds its handler.
  if (!dp_add_msg_handlers(&dp_obj)) QX_LOG("zqservice", 0, 0, "%s: failed to add message handlers", fn);
  init_err_cb(&dp_obj);
  if (dp_obj.msg->init(VELLSVC_PORT))
    QX_LOG("zqservice", 2, 0, "%s: Messaging initialized successfully", fn);
  else
    QX_LOG("zqservice", 0, 0, "%s: [SEVERE] Failed to initialize messaging", fn);

  SECURITY_ATTRIBUTES sa{};
  alignas(SECURITY_DESCRIPTOR) unsigned char descriptor[SECURITY_DESCRIPTOR_MIN_LENGTH];
  SECURITY_ATTRIBUTES* psa = &sa;
  if (!create_anyany_ACL(&sa, descriptor)) {
    QX_LOG("zqservice", 0, 0, "%s: Security Descriptor will be NULL!!", fn);
    psa = nullptr;
  }
  // Created as a manual-reset event that is already set, so a process that opens it by name does
  // not block on it. The handle is kept when the worker stops, and a second start in the same
  // process reuses it.
  if (!g_presence_event) g_presence_event = create_event(psa, TRUE, TRUE, VELLSVC_PRESENCE_EVENT);
  if (!g_presence_event) QX_LOG("zqservice", 0, 0, "%s: Failed to create named event", fn);
  return 0;
}

int zqsvc_service_shutdown(void*) {
  const char* fn = "zqsvc_service_shutdown";
  // Must come off the loop first: the event is manual reset and stays set, so the loop would
  // otherwise call this function again.
  T_event_del_object(g_stop_event, zqsvc_service_shutdown, nullptr);
  vellsvc_stop();
  g_worker_running = 0;
  QX_LOG("zqservice", 2, 0, "%s: Thread will now exit", fn);
  // The loop returns to its thread once nothing is left for it.
  T_event_del_object(g_power.request, zqsvc_power_event_cb, nullptr);
  T_event_desched(zqsvc_tick, nullptr);
  T_event_sw_abort(g_env);
  return 0;
}

void vellsvc_stop() {
  const char* fn = "vellsvc_stop";
  // Takes things down in the reverse order of vellsvc_main: the tunnel goes while messaging is
  // still up, then messaging, the hl manager and last the interface information.
  dp_delete_tunnel(&dp_obj);
  // A null msg counts as a failed close and is only logged.
  if (dp_obj.msg && dp_obj.msg->shutdown())
    QX_LOG("zqservice", 2, 0, "%s: Messaging closed successfully", fn);
  else
    QX_LOG("zqservice", 1, 0, "%s: Failed to close messaging", fn);
  if (hl_mngr_fini() == 1) QX_LOG("zqservice", 1, 0, "%s: Deinitialization of hl manager failed", fn);
  zqii_stop();
}

// Does no work of its own; it merely wakes the loop every 100 ms until zqsvc_service_shutdown
// deschedules it.
int zqsvc_tick(void*) { return 0; }

// ---- Power events -------------------------------------------------------------------

const char* zq_power_event_name(int event) {
  // The event number is the index, so the order must follow the ZQ_POWEREVENT_ values. With nine
  // names, 0 to 8 are valid and other numbers get the fallback text.
  static const char* const kNames[] = {
      "ZQ_POWEREVENT_BATTERY_LOW",         "ZQ_POWEREVENT_OEM_EVENT",        "ZQ_POWEREVENT_POWER_STATUS_CHANGE",
      "ZQ_POWEREVENT_QUERY_SUSPEND",       "ZQ_POWEREVENT_QUERY_SUSPEND_FAILED", "ZQ_POWEREVENT_RESUME_AUTOMATIC",
      "ZQ_POWEREVENT_RESUME_CRITICAL",     "ZQ_POWEREVENT_RESUME_SUSPEND",   "ZQ_POWEREVENT_SUSPEND",
  };
  if (event < 0 || event >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "Unknown power event";
  return kNames[event];
}

int zq_power_event_from_pbt(DWORD broadcast) {
  switch (broadcast) {
    case PBT_APMQUERYSUSPEND: return ZQ_POWEREVENT_QUERY_SUSPEND;
    case PBT_APMQUERYSUSPENDFAILED: return ZQ_POWEREVENT_QUERY_SUSPEND_FAILED;
    case PBT_APMSUSPEND: return ZQ_POWEREVENT_SUSPEND;
    // A critical resume is treated like a normal one, because vellsvc_power_mgmt_event_handler
    // reopens messaging only for RESUME_SUSPEND and a failed query.
    case PBT_APMRESUMECRITICAL: return ZQ_POWEREVENT_RESUME_SUSPEND;
    case PBT_APMRESUMESUSPEND: return ZQ_POWEREVENT_RESUME_SUSPEND;
    case PBT_APMBATTERYLOW: return ZQ_POWEREVENT_BATTERY_LOW;
    case PBT_APMPOWERSTATUSCHANGE: return ZQ_POWEREVENT_POWER_STATUS_CHANGE;
    case PBT_APMOEMEVENT: return ZQ_POWEREVENT_OEM_EVENT;
    case PBT_APMRESUMEAUTOMATIC: return ZQ_POWEREVENT_RESUME_AUTOMATIC;
    default: return ZQ_POWEREVENT_UNKNOWN;
  }
}

int service_ctrl_power_event_handle(DWORD broadcast) {
  const char* fn = "service_ctrl_power_event_handle";
  int event = zq_power_event_from_pbt(broadcast);
  QX_LOG("powermgmt", event == ZQ_POWEREVENT_POWER_STATUS_CHANGE ? 5 : 3, 0, "%s Received a power event %s", fn,
         zq_power_event_name(event));
  // The dp object and its messaging belong to the loop: the loop handles
  // the event, and this thread waits for it, so the next control (a STOP,
  // or the SUSPEND after a QUERY_SUSPEND) finds it done.
  std::lock_guard<std::mutex> gate(g_power.gate);
  if (!g_power.worker) {
    QX_LOG("powermgmt", 1, 0, "%s: the service is not running; %s not handled", fn, zq_power_event_name(event));
    return 0;
  }
  if (!g_worker_running)
    QX_LOG("powermgmt", 3, 0, "%s: the worker is starting; %s waits for its loop", fn, zq_power_event_name(event));
  unsigned ticket;
  {
    std::lock_guard<std::mutex> lock(g_power.mu);
    g_power.event = event;
    // Event and ticket are stored together before the request is signalled, so the loop cannot
    // wake up and read the previous event.
    ticket = ++g_power.posted;
  }
  set_event(g_power.request);
  for (;;) {
    DWORD w = wait_for_single(g_power.done, kPowerHandOverMs);
    std::lock_guard<std::mutex> lock(g_power.mu);
    // The ticket decides, not the wake-up. Suppose request 1 timed out and request 2 is posted
    // while the loop is still busy with 1: finishing 1 sets done with handled = 1, and 1 >= 2 is
    // false, so the wait goes on until 2 is handled. The check comes before the timeout test, so a
    // request that finished at the last moment still counts.
    if (g_power.handled >= ticket) break;
    if (w != WAIT_OBJECT_0) {
      QX_LOG("powermgmt", 0, 0, "%s: the loop did not take %s in time", fn, zq_power_event_name(event));
      break;
    }
  }
  return 0;
}

namespace {

int zqsvc_power_event_cb(void*) {
  int event;
  unsigned ticket;
  {
    // Takes a copy and releases mu, so the lock is not held while the handler below takes the
    // tunnel down or reopens messaging.
    std::lock_guard<std::mutex> lock(g_power.mu);
    event = g_power.event;
    ticket = g_power.posted;
  }
  vellsvc_power_mgmt_event_handler(event);
  {
    std::lock_guard<std::mutex> lock(g_power.mu);
    // Stored before done is signalled; the woken control thread would otherwise see the old number
    // and wait again.
    g_power.handled = ticket;
  }
  set_event(g_power.done);
  return 0;
}

}  // namespace

int vellsvc_power_mgmt_event_handler(int event) {
  const char* fn = "vellsvc_power_mgmt_event_handler";
  QX_LOG("powermgmt", 3, 0, "%s: received event %s", fn, zq_power_event_name(event));
  switch (event) {
    case ZQ_POWEREVENT_QUERY_SUSPEND:
    case ZQ_POWEREVENT_SUSPEND:
      // Runs for the query and again for the suspend itself, so a suspend that comes without a
      // query also disconnects.
      cleanup_daemon(&dp_obj, VELL_DISCONNECT_SUSPEND);
      break;
    case ZQ_POWEREVENT_QUERY_SUSPEND_FAILED:
    case ZQ_POWEREVENT_RESUME_SUSPEND:
      QX_LOG("powermgmt", 2, 0, "%s: Calling dp_obj.msg->init(7776)", fn);
      // Reached after a resume and also when a suspend was called off, because the query had
      // already run cleanup_daemon. The remaining events, such as a low battery, are only logged.
      dp_obj.msg->init(VELLSVC_PORT);
      init_err_cb(&dp_obj);
      break;
    default:
      break;
  }
  return 0;
}

// ---- Registry settings --------------------------------------------------------------

void zqsvc_set_metric_set_method() {
  const char* fn = "zqsvc_set_metric_set_method";
  // Indexed by the method, so the two VNKRTM_METRIC_ values must stay 0 and 1 in this order.
  static const char* const kNames[] = {"delete and create", "modify existing route"};
  // Stays in force when the key is missing, the value is not a four-byte REG_DWORD or it names
  // neither method; the function always ends by setting a method.
  int method = VNKRTM_METRIC_MODIFY;
  reg::HKEY key = nullptr;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, VELLSVC_SERVICE_KEY, 0, reg::KEY_READ, &key) != ERROR_SUCCESS) {
    QX_LOG("zqservice", 2, 0, "%s: failed to open registry key, using %s method", fn, kNames[method]);
  } else {
    DWORD value = 0, type = 0, size = sizeof value;
    if (reg::query_value(key, "MetricSetMethod", &type, &value, &size) != ERROR_SUCCESS || type != reg::REG_DWORD ||
        size != sizeof value) {
      QX_LOG("zqservice", 2, 0, "%s : failed to get value from registry key, using %s method", fn, kNames[method]);
    } else if (value == VNKRTM_METRIC_DELETE_AND_CREATE || value == VNKRTM_METRIC_MODIFY) {
      method = static_cast<int>(value);
      QX_LOG("zqservice", 2, 0, "%s : Value %d read from registry - use %s method", fn, method, kNames[method]);
    } else {
      QX_LOG("zqservice", 2, 0, "%s : invalid value %d in registry key, using %s method", fn, static_cast<int>(value),
             kNames[method]);
    }
    reg::close_key(key);
  }
  hl_mngr_set_metric_set_method(method);
}

// ---- Verbs ----------------------------------------------------------------------------

int svc_install(int, char**) {
  const char* fn = "svc_install";
  QX_LOG("ins_unins", 2, 0, "%s: Installing service %s", fn, VELLSVC_SERVICE_NAME);
  bool created = false;
  char path[512];
  DWORD n = module_file_name(path, sizeof path);
  // A result as large as the buffer means that the path did not fit. Registering a cut path would
  // give a service that cannot start.
  if (n == 0 || n >= sizeof path) {
    QX_LOG("ins_unins", 0, 0, "%s: Failed to get module file name", fn);
    std::fprintf(stderr, "%s: the program has no Windows path (%s); run it from a drive of the state root\n", fn,
                 format_message(last_error()).c_str());
  } else {
    SvcHandle scm = svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) {
      QX_LOG("ins_unins", 0, 0, "%s: Failed to open Service Control Manager", fn);
    } else {
      // The quotes keep a path with spaces in one piece; without them C:\Program Files\x.exe could
      // be read as C:\Program with arguments.
      std::string image = std::string("\"") + path + "\"";
      // The list of dependencies ends with an empty string. The written \0 and the literal's own
      // terminator give the two zero bytes needed after DHCP.
      static const char kDependencies[] = "DHCP\0";
      SvcHandle service = svc_create(scm, VELLSVC_SERVICE_NAME, VELLSVC_DISPLAY_NAME, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                                     SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, kDependencies, nullptr,
                                     nullptr);
      if (service) {
        created = true;
        std::fprintf(stderr, "Service %s installed succesfully\n", VELLSVC_DISPLAY_NAME);
        const service_action restart{SC_ACTION_RESTART, 500};
        // The failure count is reset after 86400 seconds, one day. The single action restarts the
        // service after 500 ms and, being the last in the list, applies to later failures too.
        const service_failure_actions actions{86400, "Quillan produced unrecoverable error.", nullptr, 1, &restart};
        if (!svc_set_failure_actions(service, &actions))
          QX_LOG("ins_unins", 0, 0, "%s: Failed to set Service Recovery actions", fn);
        svc_close(service);
      } else {
        std::fprintf(stderr, "Failed to create service '%s', error %d\n", VELLSVC_SERVICE_NAME,
                     static_cast<int>(last_error()));
      }
      svc_close(scm);
    }
  }
  if (!created) std::fprintf(stderr, "Unable to install %s\n", VELLSVC_DISPLAY_NAME);
  return 0;
}

int svc_remove(int, char**) {
  const char* fn = "svc_remove";
  QX_LOG("ins_unins", 2, 0, "%s: Removing service %s", fn, VELLSVC_SERVICE_NAME);
  // Both clean-ups run before the control manager is opened, so they take place even if the
  // service turns out to be missing or cannot be deleted.
  clean_all_cns();
  clean_debug_levels();
  bool removed = false;
  SvcHandle scm = svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    QX_LOG("ins_unins", 0, 0, "%s: Failed to open Service Control Manager", fn);
  } else {
    SvcHandle service = svc_open(scm, VELLSVC_SERVICE_NAME, SERVICE_ALL_ACCESS);
    if (!service) {
      QX_LOG("ins_unins", 0, 0, "%s: Failed to open service %s", fn, VELLSVC_SERVICE_NAME);
    } else {
      service_status status{};
      // False when the stop is not accepted, for instance because the service is not running;
      // removal then goes straight on to the delete.
      if (svc_control(service, SERVICE_CONTROL_STOP, &status)) {
        // Asks once a second with no upper limit, until the state is no longer STOP_PENDING or the
        // query fails.
        while (status.current_state == SERVICE_STOP_PENDING) {
          sleep_ms(1000);
          if (!svc_query_status(service, &status)) break;
        }
        if (status.current_state == SERVICE_STOPPED)
          QX_LOG("ins_unins", 2, 0, "%s: Sucessfully stopped %s", fn, VELLSVC_SERVICE_NAME);
        else
          QX_LOG("ins_unins", 0, 0, "%s: Failed to stop %s", fn, VELLSVC_SERVICE_NAME);
      }
      // Tried whatever became of the stop. Windows only marks a service that is still running or
      // has open handles and removes it once both are gone.
      if (svc_delete(service)) {
        removed = true;
        std::fprintf(stderr, "Service %s removed successfully\n", VELLSVC_DISPLAY_NAME);
      } else {
        QX_LOG("ins_unins", 0, 0, "%s: Failed to delete service %s", fn, VELLSVC_SERVICE_NAME);
      }
      svc_close(service);
    }
    svc_close(scm);
  }
  if (!removed) std::fprintf(stderr, "Unable to remove %s\n", VELLSVC_DISPLAY_NAME);
  return 0;
}

int svc_debug(int, char**) {
  QX_LOG("maincmdln", 2, 0, "%s: Entering debug command line...", "svc_debug");
  // Set before console_run, whose vellsvc_debug_setup would otherwise replace the levels below
  // with those from the registry.
  g_debug = 1;
  // The general level comes first, so that the lines for single topics can depart from it.
  QxSetTopicInfo("ALL", 3);
  QxSetTopicInfo("messaging", 4);
  QxSetTopicInfo("yxasync", 1);
  QxSetTopicInfo("zqwssl", 0);
  QxSetTopicInfo("ssl_tunnel", 1);
  QxSetTopicInfo("vnk_rtm", 2);
  QxSetTopicInfo("vnk", 2);
  QxSetTopicInfo("wssl", 1);
  QxSetDbgOpt(QX_OPT_TIME | QX_OPT_TID | QX_OPT_PID | QX_OPT_TOPIC);
  QxReportError(0, 0, "Debugging mode of service %s", VELLSVC_DISPLAY_NAME);
  // Blocks until Ctrl+C and returns after the worker has been joined, so the completion message
  // follows the whole shutdown.
  console_run();
  QxReportError(0, 0, "Debugging mode of service %s - completed", VELLSVC_DISPLAY_NAME);
  return 0;
}
