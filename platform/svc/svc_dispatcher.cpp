// The image side: the dispatcher that connects to the control socket,
// runs the service-main thread and serves controls on the thread that
// called it; handler registration and status reports.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/svc/svc_internal.h"

namespace plat {

// What one service needs while it runs. Its address doubles as the SvcStatusHandle given to the
// service, so it must stay in place from registration until the dispatcher clears the slot.
struct svc_status_slot {
  std::string name;
  DWORD type = 0;
  service_main_fn main = nullptr;
  std::vector<std::string> args;
  // Points into the strings of `args` and ends with a null pointer; `args` must not change once
  // this is filled.
  std::vector<char*> argv;
  // Registration sets one of the two handler forms and clears the other; while both are null,
  // controls are refused.
  service_handler_fn handler = nullptr;
  service_handler_ex_fn handler_ex = nullptr;
  void* context = nullptr;
  service_status last{};
  // Set after the first accepted STOPPED report; the dispatcher's loop ends on it.
  bool stopped = false;
  std::thread thread;
};

namespace svc_internal {

namespace {

// The dispatcher of this process: made once and never destroyed, so a
// service-main thread that outlives main() finds it intact.
struct Dispatcher {
  // Not recursive, so it must be free whenever a service's handler runs, as handlers may call
  // svc_set_status.
  std::mutex mu;  // guards everything below and orders the state writes
  bool active = false;
  std::unique_ptr<svc_status_slot> slot;  // the service this process runs
  int wake_fd = -1;                       // set when the service has stopped
  // The process id and start time are taken once at start and copied into every state report.
  DWORD pid = 0;
  unsigned long long start_time = 0;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;
  return *d;
}

// Receives the start request. On success *slot is the service to run and
// *listen_fd the control socket.
DWORD receive_start(int conn, const service_table_entry* table, std::unique_ptr<svc_status_slot>* slot,
                    UniqueFd* listen_fd) {
  std::string m;
  // The greeting gives this process's id; the answer must bring the listening socket along with
  // the start request, and a request without it is a failed connect.
  if (!send_message(conn, Message(kMsgHello).u32(static_cast<DWORD>(getpid()))) ||
      recv_message(conn, &m, now_ms() + pipe_timeout_ms(), listen_fd) != Recv::ok || !*listen_fd)
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  Parser p(m);
  DWORD kind = 0, type = 0, argc = 0;
  auto s = std::make_unique<svc_status_slot>();
  if (!p.u32(&kind) || kind != kMsgStart || !p.str(&s->name) || !p.u32(&type) || !p.u32(&argc))
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  // The service name becomes argument 0, ahead of the request's own arguments: a request with argc
  // 2 gives the service main a count of 3.
  s->args.push_back(s->name);
  for (DWORD i = 0; i < argc; ++i) {
    std::string a;
    if (!p.str(&a)) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    s->args.push_back(std::move(a));
  }
  // An own process runs its one service whatever the table calls it.
  const service_table_entry* entry = nullptr;
  // The table ends at an entry with a null name. For a type that runs alone the first entry
  // matches at once; otherwise the name decides, in any letter case.
  for (const service_table_entry* t = table; t->name; ++t)
    if (runs_alone(type) || same_name(t->name, s->name)) {
      entry = t;
      break;
    }
  if (!entry || !entry->main) return ERROR_SERVICE_NOT_IN_EXE;
  s->type = type;
  s->main = entry->main;
  // The pointers are taken after the last push_back, since growth of the vector could move the
  // strings. Handing over the unique_ptr later leaves the slot, and so the strings, where they
  // are.
  for (std::string& a : s->args) s->argv.push_back(a.data());
  s->argv.push_back(nullptr);
  // Until the service reports for itself it is start-pending, which makes check_control refuse
  // controls.
  s->last = {type, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  *slot = std::move(s);
  return ERROR_SUCCESS;
}

// Runs one control request from a connection on this (the dispatcher's)
// thread.
void serve_control(Dispatcher& d, int conn) {
  // The kernel supplies these credentials for the connecting process, so they do not depend on
  // anything in the message.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return;
  std::string m;
  // Controls are served one at a time, so a client that connects and stays silent can hold up the
  // others for at most kRequestReadMs, 5000 ms.
  if (recv_message(conn, &m, now_ms() + kRequestReadMs) != Recv::ok) return;
  Parser p(m);
  DWORD kind = 0, control = 0, event_type = 0;
  std::string name, data;
  if (!p.u32(&kind) || kind != kMsgControl || !p.str(&name) || !p.u32(&control) || !p.u32(&event_type) ||
      !p.str(&data))
    return;
  // Root and the image's own effective user may send any control; other users get as far as
  // INTERROGATE and the user codes 128 to 255.
  bool privileged = peer.uid == 0 || peer.uid == geteuid();
  bool open_to_all = control == SERVICE_CONTROL_INTERROGATE || (control >= 128 && control <= 255);

  svc_status_slot* s = nullptr;
  service_handler_fn handler = nullptr;
  service_handler_ex_fn handler_ex = nullptr;
  void* context = nullptr;
  DWORD result = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    // The slot is set here: the dispatcher fills it before its loop and clears it after, and this
    // runs inside the loop.
    s = d.slot.get();
    if (!runs_alone(s->type) && !same_name(name, s->name))
      result = ERROR_SERVICE_DOES_NOT_EXIST;
    else if (!privileged && !open_to_all)
      result = ERROR_ACCESS_DENIED;
    else if (!s->handler && !s->handler_ex)
      result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    else
      result = check_control(control, {s->type, s->last.current_state, s->last.controls_accepted, 0, 0, 0, 0, 0, 0});
    // The handler is copied under the lock and called outside it. A handler that reports through
    // svc_set_status takes the same mutex and would deadlock otherwise.
    handler = s->handler;
    handler_ex = s->handler_ex;
    context = s->context;
  }
  if (!result) {
    // The extended form returns the result the client will see; after the plain form the result
    // stays ERROR_SUCCESS.
    if (handler_ex)
      result = handler_ex(control, event_type, data.empty() ? nullptr : data.data(), context);
    else
      handler(control);
  }
  service_status st;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    // Read after the handler has returned, so a report made inside it shows in the reply: a STOP
    // handler that reports STOP_PENDING sends that state back.
    st = s->last;
  }
  Message reply(kMsgReply);
  reply.u32(result).u32(st.service_type).u32(st.current_state).u32(st.controls_accepted).u32(st.win32_exit_code);
  reply.u32(st.service_specific_exit_code).u32(st.check_point).u32(st.wait_hint);
  send_message(conn, reply);
}

}  // namespace

}  // namespace svc_internal

using namespace svc_internal;

// Takes the start request, runs the service main on its own thread and serves controls on the
// calling thread. It returns TRUE once the service has reported STOPPED and its main has returned.
// One call may be active in a process at a time.
BOOL svc_run_dispatcher(const service_table_entry* table) {
  if (!table || !table[0].name) return fail(ERROR_INVALID_PARAMETER);
  Dispatcher& d = dispatcher();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.active) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    d.active = true;
  }
  // For failures before a slot exists: clearing `active` lets a later call try again.
  auto give_up = [&d](DWORD e) {
    std::lock_guard<std::mutex> lock(d.mu);
    d.active = false;
    return fail(e);
  };
  const char* var = std::getenv(kServiceControlVariable);
  if (!var || !*var) return give_up(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  std::string path = var;
  // Removed before the service's code runs, so that processes it spawns do not inherit the
  // variable and take themselves for this service.
  unsetenv(kServiceControlVariable);

  DWORD e = 0;
  UniqueFd conn = connect_control(path, &e);
  if (!conn) return give_up(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  UniqueFd listener;
  std::unique_ptr<svc_status_slot> slot;
  e = receive_start(conn.get(), table, &slot, &listener);
  struct stat sock_st {};
  // The device and inode of the socket file are kept to recognise it when it is time to remove it.
  if (!e && stat(path.c_str(), &sock_st) != 0) e = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  UniqueFd wake(e ? -1 : eventfd(0, EFD_CLOEXEC));
  if (!e && !wake) e = ERROR_SERVICE_NO_THREAD;
  svc_status_slot* s = slot.get();
  if (!e) {
    // The lock is held across the thread's creation, so a service main that registers or reports
    // at once waits until the slot, wake descriptor, pid and start time are all in place.
    std::lock_guard<std::mutex> lock(d.mu);
    d.slot = std::move(slot);
    d.wake_fd = wake.get();
    d.pid = static_cast<DWORD>(getpid());
    d.start_time = process_start_time(d.pid);
    try {
      s->thread = std::thread([s] { s->main(static_cast<DWORD>(s->args.size()), s->argv.data()); });
    } catch (const std::system_error&) {
      e = ERROR_SERVICE_NO_THREAD;
    }
  }
  // The starter is waiting for this answer, on failure as well as on success; the thread has been
  // created by then or `e` says why not.
  send_message(conn.get(), Message(kMsgStarted).u32(e));
  conn.reset();
  if (e) {
    std::lock_guard<std::mutex> lock(d.mu);
    d.slot.reset();
    d.wake_fd = -1;
    d.active = false;
    bool own = e == ERROR_SERVICE_NOT_IN_EXE || e == ERROR_SERVICE_NO_THREAD;
    return fail(own ? e : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }

  // Controls, one at a time on this thread, until the service has stopped.
  while (true) {
    {
      std::lock_guard<std::mutex> lock(d.mu);
      // Tested before each wait, because a handler run by serve_control on this very thread may
      // have reported STOPPED.
      if (s->stopped) break;
    }
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // The event is never read back; `stopped` was set before the write, so the test at the top of
    // the loop ends it.
    if (fds[1].revents) continue;
    if (fds[0].revents & POLLIN) {
      UniqueFd c(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c) serve_control(d, c.get());
    }
  }
  listener.reset();
  struct stat now_st {};
  // The path is removed only if it still names the socket this run was given; a newer start may
  // have bound another one there.
  if (stat(path.c_str(), &now_st) == 0 && now_st.st_ino == sock_st.st_ino && now_st.st_dev == sock_st.st_dev)
    ::unlink(path.c_str());
  // The service main uses the arguments held in the slot, so the thread must end before the slot
  // is destroyed. A service that reports STOPPED but lingers in its main delays the return.
  if (s->thread.joinable()) s->thread.join();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.slot.reset();
    d.wake_fd = -1;
    d.active = false;
  }
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

namespace {

SvcStatusHandle register_handler(const char* name, service_handler_fn handler, service_handler_ex_fn handler_ex,
                                 void* context) {
  if (!handler && !handler_ex) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  svc_status_slot* s = d.slot.get();
  // An own process may pass any name, even null; other types must name the service that was
  // started. Before the dispatcher has filled the slot there is nothing to register with.
  if (!s || (!(s->type & SERVICE_WIN32_OWN_PROCESS) && (!name || !same_name(name, s->name)))) {
    set_last_error(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  // Registering again replaces the earlier handler and its context.
  s->handler = handler;
  s->handler_ex = handler_ex;
  s->context = context;
  set_last_error(ERROR_SUCCESS);
  return s;
}

}  // namespace

SvcStatusHandle svc_register_handler(const char* name, service_handler_fn handler) {
  return register_handler(name, handler, nullptr, nullptr);
}

SvcStatusHandle svc_register_handler_ex(const char* name, service_handler_ex_fn handler, void* context) {
  return register_handler(name, nullptr, handler, context);
}

BOOL svc_set_status(SvcStatusHandle handle, const service_status* status) {
  Dispatcher& d = dispatcher();
  std::string name;
  bool now_stopped = false;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    // The handle is compared with the current slot before it is used, so one kept from a finished
    // run is refused without being dereferenced.
    if (!handle || handle != d.slot.get()) return fail(ERROR_INVALID_HANDLE);
    if (!status) return fail(ERROR_INVALID_PARAMETER);
    if (status->current_state < SERVICE_STOPPED || status->current_state > SERVICE_PAUSED)
      return fail(ERROR_INVALID_DATA);
    svc_status_slot* s = handle;
    s->last = *status;
    // The type stays the one from the start request, whatever the service put in its report.
    s->last.service_type = s->type;
    LiveState ls;
    ls.pid = d.pid;
    ls.start_time = d.start_time;
    ls.status = s->last;
    // Written under the lock so that reports from several threads reach the file in the order they
    // were taken.
    if (DWORD e = write_state(state_path(s->name), ls)) return fail(e);
    now_stopped = status->current_state == SERVICE_STOPPED && !s->stopped;
    name = s->name;
  }
  if (now_stopped) {
    // Called without the lock and before `stopped` is set: the dispatcher cannot leave its loop,
    // and the process return from it, while a marked record is still being removed.
    finish_if_marked(name);
    std::lock_guard<std::mutex> lock(d.mu);
    // The lock was released in between, and another thread's STOPPED report may have let the
    // dispatcher clear the slot; then neither the handle nor the wake descriptor may be touched.
    if (d.slot.get() == handle) {
      handle->stopped = true;
      std::uint64_t one = 1;
      // An eventfd takes exactly eight bytes; adding 1 makes it readable and wakes the
      // dispatcher's poll.
      ssize_t n = ::write(d.wake_fd, &one, sizeof one);
      (void)n;
    }
  }
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace plat
