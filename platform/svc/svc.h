// The service control manager, daemon-less, in the shape of the Windows
// calls: service records, starting a service's image, controls and status.
//
// What callers may rely on:
// - Records are keys HKLM\SYSTEM\CurrentControlSet\Services\<name> with
//   Windows' values: Type, Start, ErrorControl (REG_DWORD),
//   ImagePath (REG_EXPAND_SZ), DisplayName, ObjectName, Group, Description,
//   RebootMessage, FailureCommand (REG_SZ), DependOnService and
//   DependOnGroup (REG_MULTI_SZ), FailureActions (REG_BINARY: reset period,
//   two zero string slots, action count, a slot for the action array, then
//   {type, delay} per action, every field a little-endian DWORD), DeleteFlag
//   (REG_DWORD 1 once a running service is marked for deletion). A key is a
//   service when it has a Type value. Names match in any letter case; a name
//   holds no '\' or '/' (ERROR_INVALID_NAME).
// - Two services of the host are always there and running without a record:
//   "Dhcp" (DHCP Client) and "Dnscache" (DNS Client); a record of the same
//   name replaces them. They satisfy dependencies and cannot be started,
//   stopped, changed or deleted.
// - A running service's live state is visible to every process: its last
//   status report and process id in $QUILLAN_ROOT/services/<name>.state, its
//   control socket $QUILLAN_ROOT/services/<name>.sock (the name in lower
//   case; "%" and a hash for a long or unusual name). A service whose
//   process has ended without reporting stopped reads as stopped with
//   ERROR_PROCESS_ABORTED (1067); one never started since its record was
//   made, with ERROR_SERVICE_NEVER_STARTED (1077).
// - svc_start spawns ImagePath (expanded, as a Windows command line) with no
//   console, in C:\Windows\System32, with the caller's environment plus
//   QUILLAN_SERVICE_CONTROL naming the control socket. It returns once the
//   image's dispatcher has connected and started the service-main thread;
//   an image that does not connect within the time-out is killed
//   (ERROR_SERVICE_REQUEST_TIMEOUT), one that ends first gives
//   ERROR_PROCESS_ABORTED. Dependencies start first and must leave start
//   pending within the time-out, and not as stopped (else
//   ERROR_SERVICE_DEPENDENCY_FAIL); a missing one or one marked for deletion
//   gives ERROR_SERVICE_DEPENDENCY_DELETED. Load-order groups (DependOnGroup)
//   are recorded and not started.
// - The time-out for a start and for a control's handler is the REG_DWORD
//   ServicesPipeTimeout of HKLM\SYSTEM\CurrentControlSet\Control in
//   milliseconds (default 30000), read on every call.
// - A kernel-driver service whose ImagePath is a program here (the
//   adapter driver vnkdrv) starts as an own process does: its image runs the
//   dispatcher with the driver's service name, and STOP goes to its handler.
//   One whose image file does not exist (a driver of the host or outside
//   the system) has no process: a start marks it loaded (running, process
//   id 0, accepting STOP) and STOP unloads it.
// - Access: a handle carries the rights it was opened with (generic rights
//   mapped as Windows maps them); a call beyond them fails with
//   ERROR_ACCESS_DENIED. A user who is not an administrator (the OS
//   profile) gets only the manager's connect, enumerate and lock-status
//   rights and a service's query, interrogate, enumerate-dependents and
//   user-control rights; asking for more fails the open. The image accepts
//   only INTERROGATE and user codes from a peer that is neither root nor the
//   service's own user.
// - Controls are sent only to a running service that accepts them
//   (ERROR_SERVICE_NOT_ACTIVE when it is stopped, ERROR_SERVICE_CANNOT_-
//   ACCEPT_CTRL while start or stop is pending, ERROR_INVALID_SERVICE_CONTROL
//   when its accepted controls leave the control out; INTERROGATE, DEVICEEVENT
//   and user codes 128-255 are always accepted). STOP with a running
//   dependent gives ERROR_DEPENDENT_SERVICES_RUNNING. The controls the system
//   itself sends on Windows (SHUTDOWN, POWEREVENT with its event type,
//   SESSIONCHANGE, ...) are sent here through svc_control_ex and need
//   SERVICE_STOP on the handle. The call waits for the handler, which runs
//   on the image's dispatcher thread, and returns its result and the status
//   after it.
// - Deleting a stopped service removes its record at once; a running one is
//   marked (DeleteFlag) and its record goes when it stops; until then a
//   start, a change, a create of its name and a second delete fail with
//   ERROR_SERVICE_MARKED_FOR_DELETE.
// - Failure actions are recorded; nothing restarts a service that failed
//   (there is no manager process to notice).
// - Calls return a handle or BOOL and set the last error (plat::last_error)
//   as the Windows calls do.
//
// Image side: svc_run_dispatcher connects to the control socket and runs the
// service (own-process services: the table's first entry, whatever its
// name) on a new service-main thread with argv = {service name, start
// arguments...}; the thread that called it then receives controls and calls
// the handler registered by svc_register_handler(_ex). It returns TRUE once
// every service it started has reported SERVICE_STOPPED and its service-main
// has returned. Without QUILLAN_SERVICE_CONTROL (a program run by hand), or
// when the manager cannot be reached, it fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063). It takes the variable out
// of the environment, so the service's own children do not see it; call it
// before starting other threads. svc_set_status may be called from any
// thread; the manager side sees each report at once.
#pragma once

#include "platform/security/security.h"
#include "platform/wintypes/wintypes.h"

namespace plat {

struct svc_object;
using SvcHandle = svc_object*;  // an open manager or service
struct svc_status_slot;
using SvcStatusHandle = svc_status_slot*;  // a running service's status

// Manager access rights.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Service access rights (DELETE, READ_CONTROL and GENERIC_* are in
// platform/security/security.h, with the same values).
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x002;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x020;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// Start types.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// States.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls; 128 to 255 are the service's own.
constexpr DWORD SERVICE_CONTROL_STOP = 0x01;
constexpr DWORD SERVICE_CONTROL_PAUSE = 0x02;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x03;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x04;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x05;
constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 0x06;
constexpr DWORD SERVICE_CONTROL_NETBINDADD = 0x07;
constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 0x08;
constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 0x09;
constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 0x0A;
constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 0x0B;
constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 0x0C;
constexpr DWORD SERVICE_CONTROL_POWEREVENT = 0x0D;
constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 0x0E;
constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 0x0F;

// Controls accepted.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x004;
constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x008;
constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x010;
constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x020;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x040;
constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x080;
constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Event types of SERVICE_CONTROL_POWEREVENT (power broadcasts).
constexpr DWORD PBT_APMQUERYSUSPEND = 0x0000;
constexpr DWORD PBT_APMQUERYSTANDBY = 0x0001;
constexpr DWORD PBT_APMQUERYSUSPENDFAILED = 0x0002;
constexpr DWORD PBT_APMQUERYSTANDBYFAILED = 0x0003;
constexpr DWORD PBT_APMSUSPEND = 0x0004;
constexpr DWORD PBT_APMSTANDBY = 0x0005;
constexpr DWORD PBT_APMRESUMECRITICAL = 0x0006;
constexpr DWORD PBT_APMRESUMESUSPEND = 0x0007;
constexpr DWORD PBT_APMRESUMESTANDBY = 0x0008;
constexpr DWORD PBT_APMBATTERYLOW = 0x0009;
constexpr DWORD PBT_APMPOWERSTATUSCHANGE = 0x000A;
constexpr DWORD PBT_APMOEMEVENT = 0x000B;
constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x0012;
constexpr DWORD PBT_POWERSETTINGCHANGE = 0x8013;

// Event types of SERVICE_CONTROL_SESSIONCHANGE; its data is a
// WTSSESSION_NOTIFICATION {DWORD cbSize; DWORD dwSessionId}.
constexpr DWORD WTS_CONSOLE_CONNECT = 0x1;
constexpr DWORD WTS_CONSOLE_DISCONNECT = 0x2;
constexpr DWORD WTS_REMOTE_CONNECT = 0x3;
constexpr DWORD WTS_REMOTE_DISCONNECT = 0x4;
constexpr DWORD WTS_SESSION_LOGON = 0x5;
constexpr DWORD WTS_SESSION_LOGOFF = 0x6;
constexpr DWORD WTS_SESSION_LOCK = 0x7;
constexpr DWORD WTS_SESSION_UNLOCK = 0x8;

// Failure action types.
constexpr DWORD SC_ACTION_NONE = 0;
constexpr DWORD SC_ACTION_RESTART = 1;
constexpr DWORD SC_ACTION_REBOOT = 2;
constexpr DWORD SC_ACTION_RUN_COMMAND = 3;

// The group prefix of an entry of a dependency list.
constexpr char SC_GROUP_IDENTIFIER = '+';

// SERVICE_STATUS.
struct service_status {
  DWORD service_type;
  DWORD current_state;
  DWORD controls_accepted;
  DWORD win32_exit_code;
  DWORD service_specific_exit_code;
  DWORD check_point;
  DWORD wait_hint;
};

// SERVICE_STATUS_PROCESS: the status, the service's process id (0 when it
// has none) and flags (always 0 here).
struct service_status_process {
  DWORD service_type;
  DWORD current_state;
  DWORD controls_accepted;
  DWORD win32_exit_code;
  DWORD service_specific_exit_code;
  DWORD check_point;
  DWORD wait_hint;
  DWORD process_id;
  DWORD service_flags;
};

// SC_ACTION and SERVICE_FAILURE_ACTIONS. Null strings leave the recorded
// ones unchanged and empty ones delete them; null actions leave the reset
// period and the actions unchanged, a count of 0 with non-null actions
// deletes them.
struct service_action {
  DWORD type;
  DWORD delay_ms;
};
struct service_failure_actions {
  DWORD reset_period_s;
  const char* reboot_message;
  const char* command;
  DWORD action_count;
  const service_action* actions;
};

// ---------------------------------------------------------------- manager side

// OpenSCManager. `machine` null, empty or this host's name; `database` null
// or "ServicesActive" (else ERROR_DATABASE_DOES_NOT_EXIST).
SvcHandle svc_open_manager(const char* machine, const char* database, DWORD access);

// OpenService: ERROR_SERVICE_DOES_NOT_EXIST when there is no such service.
SvcHandle svc_open(SvcHandle manager, const char* name, DWORD access);

// CreateService. `display_name` null takes the name; `dependencies` is a
// double-NUL list of service names (group names start with '+'), null for
// none; `account` null is LocalSystem; the password is never stored. Tags
// are not assigned: `tag_id` must be null. Errors: ERROR_SERVICE_EXISTS,
// ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_DUPLICATE_SERVICE_NAME (the name or
// display name is another service's name or display name),
// ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER (type, start type, error
// control, a missing binary path, an interactive service with an account),
// ERROR_CIRCULAR_DEPENDENCY (it depends on itself).
SvcHandle svc_create(SvcHandle manager, const char* name, const char* display_name, DWORD access,
                     DWORD service_type, DWORD start_type, DWORD error_control, const char* binary_path,
                     const char* load_order_group, DWORD* tag_id, const char* dependencies,
                     const char* account, const char* password);

// ChangeServiceConfig: SERVICE_NO_CHANGE and null leave a field as it is;
// an empty dependency list removes the dependencies.
BOOL svc_change_config(SvcHandle service, DWORD service_type, DWORD start_type, DWORD error_control,
                       const char* binary_path, const char* load_order_group, DWORD* tag_id,
                       const char* dependencies, const char* account, const char* password,
                       const char* display_name);

// ChangeServiceConfig2 with SERVICE_CONFIG_DESCRIPTION (null: unchanged,
// empty: deleted) and SERVICE_CONFIG_FAILURE_ACTIONS (a restart action needs
// SERVICE_START on the handle as well).
BOOL svc_set_description(SvcHandle service, const char* description);
BOOL svc_set_failure_actions(SvcHandle service, const service_failure_actions* actions);

// DeleteService (see above).
BOOL svc_delete(SvcHandle service);

// StartService: argv[0..argc) become the service-main's arguments after the
// service name. ERROR_SERVICE_ALREADY_RUNNING when it is not stopped,
// ERROR_SERVICE_DISABLED, the process errors of CreateProcess
// (ERROR_FILE_NOT_FOUND, ...), and those above.
BOOL svc_start(SvcHandle service, DWORD argc, const char* const* argv);

// ControlService, and the same with the event type and data that the
// system's controls carry (data copied to the handler; null when size is 0).
// *status gets the status after the handler, and the current status when
// the control is refused for the service's state.
BOOL svc_control(SvcHandle service, DWORD control, service_status* status);
BOOL svc_control_ex(SvcHandle service, DWORD control, DWORD event_type, const void* event_data,
                    DWORD event_size, service_status* status);

// QueryServiceStatus and QueryServiceStatusEx (SC_STATUS_PROCESS_INFO).
BOOL svc_query_status(SvcHandle service, service_status* status);
BOOL svc_query_status_ex(SvcHandle service, service_status_process* status);

// CloseServiceHandle.
BOOL svc_close(SvcHandle handle);

// ---------------------------------------------------------------- image side

// SERVICE_TABLE_ENTRY: ended by an entry with a null name.
using service_main_fn = void (*)(DWORD argc, char** argv);
struct service_table_entry {
  const char* name;
  service_main_fn main;
};

// StartServiceCtrlDispatcher (see above). ERROR_SERVICE_ALREADY_RUNNING
// when the process runs it already; ERROR_SERVICE_NOT_IN_EXE when a shared
// process's table lacks the service being started.
BOOL svc_run_dispatcher(const service_table_entry* table);

// RegisterServiceCtrlHandler(Ex), from the service-main thread. An own
// process's service ignores the name. Null with ERROR_SERVICE_NOT_IN_EXE
// when this process runs no such service; ERROR_INVALID_PARAMETER for a
// null handler. The Ex handler gets the event type and data and returns
// NO_ERROR (0) or the error the control's sender gets.
using service_handler_fn = void (*)(DWORD control);
using service_handler_ex_fn = DWORD (*)(DWORD control, DWORD event_type, void* event_data, void* context);
SvcStatusHandle svc_register_handler(const char* name, service_handler_fn handler);
SvcStatusHandle svc_register_handler_ex(const char* name, service_handler_ex_fn handler, void* context);

// SetServiceStatus: ERROR_INVALID_DATA for a state outside 1..7,
// ERROR_INVALID_HANDLE for a bad handle. The service's type is the record's.
BOOL svc_set_status(SvcStatusHandle handle, const service_status* status);

// The name of the environment variable that names the control socket.
inline constexpr const char* kServiceControlVariable = "QUILLAN_SERVICE_CONTROL";

}  // namespace plat
