// Controls: the right each needs, what a service's state and accepted
// controls let through, and sending one to the service's image.
#include <string>
#include <string_view>

#include "platform/svc/svc_internal.h"

namespace plat {

namespace svc_internal {

namespace {

// The right a control needs; 0 for a code that is not a control.
DWORD right_for_control(DWORD control) {
  // The result is compared with the access the caller's handle holds, so a 0 here ends
  // svc_control_ex with ERROR_INVALID_PARAMETER before the handle is looked at.
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    // The controls the system sends.
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_DEVICEEVENT:
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE:
    case SERVICE_CONTROL_POWEREVENT:
    case SERVICE_CONTROL_SESSIONCHANGE:
    case SERVICE_CONTROL_PRESHUTDOWN:
      return SERVICE_STOP;
    default:
      // Both ends of the range count: 128 and 255 give SERVICE_USER_DEFINED_CONTROL, while 256
      // gives 0.
      return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

// Tests the bit of `accepted` that stands for the control; a nonzero mask result becomes true.
// Pause and continue share one bit, as do the four netbind controls, so a service takes or refuses
// each group as a whole.
bool control_accepted(DWORD control, DWORD accepted) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return accepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return accepted & SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return accepted & SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return accepted & SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE: return accepted & SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
    case SERVICE_CONTROL_POWEREVENT: return accepted & SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE: return accepted & SERVICE_ACCEPT_SESSIONCHANGE;
    case SERVICE_CONTROL_PRESHUTDOWN: return accepted & SERVICE_ACCEPT_PRESHUTDOWN;
    default: return true;  // INTERROGATE, DEVICEEVENT, user codes
  }
}

}  // namespace

// The refusal a control gets from a service's state and accepted controls.
DWORD check_control(DWORD control, const service_status_process& s) {
  // The state is judged before the accepted controls, so a stopped or pending service gives its
  // own error whatever its mask holds, and even INTERROGATE is refused then. A running service
  // that accepts just SERVICE_ACCEPT_STOP passes STOP but answers PAUSE with
  // ERROR_INVALID_SERVICE_CONTROL. Both sides use these rules: svc_control_ex before sending and
  // serve_control before calling the handler.
  if (s.current_state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (s.current_state == SERVICE_START_PENDING || s.current_state == SERVICE_STOP_PENDING)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (!control_accepted(control, s.controls_accepted)) return ERROR_INVALID_SERVICE_CONTROL;
  return ERROR_SUCCESS;
}

namespace {

// Sends a control to a running image and waits for the handler's result.
DWORD send_control(std::string_view name, DWORD type, DWORD control, DWORD event_type, std::string_view data,
                   service_status* status) {
  DWORD e = 0;
  UniqueFd conn = connect_control(socket_path(name), &e);
  // Without a connection the caller sees the service as not active, whatever the connect error in
  // `e` was; the status is read afresh because the image may have ended since the caller's check.
  if (!conn) {
    *status = plain(effective_status(name, type));
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  Message m(kMsgControl);
  m.str(name).u32(control).u32(event_type).str(data);
  std::string reply;
  // A failed send is treated like a connection closed by the image. The wait covers the whole run
  // of the handler, since the image replies after the handler returns.
  Recv r = send_message(conn.get(), m) ? recv_message(conn.get(), &reply, now_ms() + pipe_timeout_ms()) : Recv::closed;
  if (r != Recv::ok) {
    service_status_process now = effective_status(name, type);
    *status = plain(now);
    // An image that stopped while the control was under way closes the connection without a reply,
    // which counts as not active. A close in any other state, like a passed deadline, is reported
    // as a time-out.
    if (r == Recv::closed && now.current_state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  Parser p(reply);
  DWORD kind = 0, result = 0;
  service_status s{};
  // The fields must be read in the order serve_control appends them: kind, result, then the seven
  // status values. A short or foreign reply leaves *status as the caller had set it.
  if (!p.u32(&kind) || kind != kMsgReply || !p.u32(&result) || !p.u32(&s.service_type) || !p.u32(&s.current_state) ||
      !p.u32(&s.controls_accepted) || !p.u32(&s.win32_exit_code) || !p.u32(&s.service_specific_exit_code) ||
      !p.u32(&s.check_point) || !p.u32(&s.wait_hint))
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  // The type the caller determined replaces the one in the reply.
  s.service_type = type;
  *status = s;
  // A refusal by the image or an error from its handler comes back here with *status already
  // filled, so the caller gets both.
  return result;
}

}  // namespace

}  // namespace svc_internal

using namespace svc_internal;

BOOL svc_control(SvcHandle service, DWORD control, service_status* status) {
  // The plain form carries event type 0 and no event data.
  return svc_control_ex(service, control, 0, nullptr, 0, status);
}

// From the host check onwards *status is filled before any refusal, so a caller can see which
// state caused the error.
BOOL svc_control_ex(SvcHandle service, DWORD control, DWORD event_type, const void* event_data, DWORD event_size,
                    service_status* status) {
  DWORD need = right_for_control(control);
  // Half of kMaxMessage, 32768 bytes, is the most event data allowed, which leaves the other half
  // of the message for the name and the fixed fields. A size without a pointer is refused, as the
  // data is read later.
  if (!need || (event_size && !event_data) || event_size > kMaxMessage / 2) return fail(ERROR_INVALID_PARAMETER);
  svc_object* o = object_of(service, false, need);
  if (!o) return FALSE;
  service_status scratch;
  if (!status) status = &scratch;
  if (o->host) {
    *status = plain(host_status());
    // Host services have no image to send to, so the status just filled in is the whole answer to
    // INTERROGATE and every other control is refused.
    return control == SERVICE_CONTROL_INTERROGATE ? TRUE : fail(ERROR_INVALID_SERVICE_CONTROL);
  }
  Record r;
  DWORD e = read_record(o->name, &r);
  // A missing record is tolerated: type 0 makes effective_status use the type in the state file,
  // so a live service can still be controlled. Other read errors end the call below, after the
  // status is filled.
  service_status_process now = effective_status(o->name, e ? 0 : r.type);
  *status = plain(now);
  if (e && e != ERROR_SERVICE_DOES_NOT_EXIST) return fail(e);
  if ((e = check_control(control, now))) return fail(e);
  // Dependents matter to STOP alone, and are looked up only once the service's own state allows
  // the control.
  if (control == SERVICE_CONTROL_STOP && has_running_dependents(o->name)) return fail(ERROR_DEPENDENT_SERVICES_RUNNING);
  // A driver with no process has no handler to ask, so STOP is carried out here by writing a
  // stopped state with no controls accepted and zero exit codes.
  if (is_driver(now.service_type) && now.process_id == 0) {
    if (control == SERVICE_CONTROL_STOP) {
      LiveState ls;
      ls.status = {now.service_type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
      if ((e = write_state(state_path(o->name), ls))) return fail(e);
      *status = ls.status;
      // This has to follow the state write, because the record may go only once the service counts
      // as stopped. For a service with an image, svc_set_status makes this call.
      finish_if_marked(o->name);
      return TRUE;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? TRUE : fail(ERROR_INVALID_SERVICE_CONTROL);
  }
  std::string_view data(static_cast<const char*>(event_data), event_data ? event_size : 0);
  e = send_control(o->name, now.service_type, control, event_type, data, status);
  if (e) return fail(e);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace plat
