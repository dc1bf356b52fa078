// Starting a service: its dependencies first, then its image, spawned with
// the control variable and taken through the start handshake (see
// svc_internal.h). A kernel driver has no image: it is marked loaded.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/svc/svc_internal.h"

// Starts a service and whatever it depends on, under one ManagerLock held for the whole start.
// svc_start checks the handle and arguments, then start_locked reads the record, goes through the
// dependencies with start_dependency, which may call back into start_locked, and ends in launch.
// launch listens on a Unix socket, spawns the image with the socket's path in its environment and
// lets handshake wait for the outcome. The state file is written as start pending before the
// handshake and as stopped if it fails.
extern char** environ;

namespace plat {

namespace svc_internal {

namespace {

// The process's environment with the control variable set to `path`, as a
// Windows environment block.
std::string environment_block(const std::string& path) {
  std::string prefix = std::string(kServiceControlVariable) + "=";
  std::string block;
  for (char** e = environ; e && *e; ++e) {
    // An inherited control variable is dropped so that the block holds just the new one. The
    // prefix includes the "=", so variables with longer names are kept.
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    block += *e;
    block.push_back('\0');
  }
  block += prefix + path;
  block.push_back('\0');
  // The extra NUL is the empty string that ends a Windows environment block.
  block.push_back('\0');
  return block;
}

// A failed query counts as not ended, so callers go on to their own timeout.
bool process_ended(HANDLE process) {
  DWORD code = 0;
  return process_exit_code(process, &code) && code != STILL_ACTIVE;
}

// The start handshake with a spawned image (see svc_internal.h).
// *handed_over tells whether the image got the listening socket.
DWORD handshake(int listen_fd, const PROCESS_INFORMATION& pi, std::string_view name, DWORD type,
                const std::vector<std::string>& args, bool* handed_over) {
  // One deadline covers the connection, the hello and the started reply together.
  long long deadline = now_ms() + pipe_timeout_ms();
  UniqueFd conn;
  while (!conn) {
    // Tested on each pass so that an image that exits early fails at once and does not use up the
    // timeout.
    if (process_ended(pi.hProcess)) return ERROR_PROCESS_ABORTED;
    long long left = deadline - now_ms();
    if (left <= 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    pollfd p{listen_fd, POLLIN, 0};
    // Waits at most one slice at a time, so the loop returns regularly to the process check above.
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs))) <= 0) continue;
    UniqueFd c(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    // A connection from another process is dropped when c goes out of scope, and the wait
    // continues.
    ucred peer{};
    socklen_t len = sizeof peer;
    // Only the process we spawned may take the service over.
    if (getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
        static_cast<DWORD>(peer.pid) == pi.dwProcessId)
      conn = std::move(c);
  }
  std::string m;
  DWORD kind = 0;
  Recv r = recv_message(conn.get(), &m, deadline);
  if (r == Recv::timed_out) return ERROR_SERVICE_REQUEST_TIMEOUT;
  if (r != Recv::ok || !Parser(m).u32(&kind) || kind != kMsgHello) return ERROR_PROCESS_ABORTED;

  Message start(kMsgStart);
  // The argument count goes before the arguments so that the reader knows how many strings follow.
  start.str(name).u32(type).u32(static_cast<DWORD>(args.size()));
  for (const std::string& a : args) start.str(a);
  // The listening socket travels with the start message. handed_over is set only once the send has
  // succeeded, because launch decides by it whether to remove the socket file.
  if (!send_message(conn.get(), start, listen_fd)) return ERROR_PROCESS_ABORTED;
  *handed_over = true;

  r = recv_message(conn.get(), &m, deadline);
  if (r == Recv::timed_out) return ERROR_SERVICE_REQUEST_TIMEOUT;
  Parser p(m);
  DWORD result = 0;
  if (r != Recv::ok || !p.u32(&kind) || kind != kMsgStarted || !p.u32(&result)) return ERROR_PROCESS_ABORTED;
  // This is the result the image itself reported, so a service that refuses to start fails the
  // whole launch with its own code.
  return result;
}

// Spawns a Win32 service's image and waits for its dispatcher.
DWORD launch(std::string_view name, const Record& rec, const std::vector<std::string>& args) {
  std::string sock = socket_path(name);
  std::string state = state_path(name);
  sockaddr_un addr;
  // Nothing has been created yet at this and the next return, so neither needs cleanup.
  if (DWORD e = unix_address(sock, &addr)) return e;
  std::string command = expand_folder_variables(rec.image_path);
  // For a driver with a blank image path, start_locked takes this error to mean there is no
  // program to run and marks it loaded.
  if (command.find_first_not_of(" \t") == std::string::npos) return ERROR_FILE_NOT_FOUND;

  ::unlink(sock.c_str());
  // The unlink above is needed because bind fails on a path that exists. SOCK_CLOEXEC keeps the
  // listener from being inherited; the image gets it only through the handshake.
  UniqueFd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!listener) return win32_from_errno(errno);
  // Connecting to a Unix socket needs write permission on its file, so the mode is set explicitly
  // and does not depend on the umask.
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(sock.c_str(), 0666) != 0 ||
      listen(listener.get(), 16) != 0) {
    // Read before the unlink, which may overwrite errno.
    DWORD e = win32_from_errno(errno);
    ::unlink(sock.c_str());
    return e;
  }

  std::string env = environment_block(sock);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!create_process(nullptr, command.c_str(), nullptr, nullptr, FALSE, DETACHED_PROCESS, env.data(),
                      "C:\\Windows\\System32", &si, &pi)) {
    DWORD e = last_error();
    ::unlink(sock.c_str());
    return e;
  }
  LiveState ls;
  ls.pid = pi.dwProcessId;
  // Kept beside the pid because the system can reuse a pid after its process has ended.
  ls.start_time = process_start_time(pi.dwProcessId);
  ls.status = {rec.type, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  DWORD e = write_state(state, ls);
  bool handed_over = false;
  if (!e) e = handshake(listener.get(), pi, name, rec.type, args, &handed_over);
  if (e) {
    // After a failure the image must not run on as a service that was reported as not started, so
    // it is ended with the error as its exit code.
    if (!process_ended(pi.hProcess)) terminate_process(pi.hProcess, e);
    // Removed here only if the listener was never handed to the image.
    if (!handed_over) ::unlink(sock.c_str());
    // The start error is kept as the exit code of the stopped status.
    ls.status = {rec.type, SERVICE_STOPPED, 0, e, 0, 0, 0};
    write_state(state, ls);
  }
  close_handle(pi.hThread);
  // Closing the handles does not end the process; a started service runs on.
  close_handle(pi.hProcess);
  return e;
}

DWORD start_locked(const std::string& name, const std::vector<std::string>& args, std::vector<std::string>* chain);

// Starts a dependency unless it runs, and waits for it to leave start
// pending.
DWORD start_dependency(const std::string& dep, std::vector<std::string>* chain) {
  // The chain holds the services whose dependencies are being started. With A needing B and B
  // needing A, it is A, B when A comes up again, and the start is refused before it can recurse
  // forever.
  for (const std::string& c : *chain)
    if (same_name(c, dep)) return ERROR_CIRCULAR_DEPENDENCY;
  Record r;
  DWORD e = read_record(dep, &r);
  // A host service has no record and counts as running.
  if (e == ERROR_SERVICE_DOES_NOT_EXIST) return host_service(dep) ? ERROR_SUCCESS : ERROR_SERVICE_DEPENDENCY_DELETED;
  if (e) return e;
  if (r.delete_flag) return ERROR_SERVICE_DEPENDENCY_DELETED;
  if (effective_status(dep, r.type).current_state == SERVICE_STOPPED) {
    e = start_locked(dep, {}, chain);
    // A loop keeps its own error through all levels; other failures become
    // ERROR_SERVICE_DEPENDENCY_FAIL.
    if (e == ERROR_CIRCULAR_DEPENDENCY) return e;
    if (e) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  // Also covers a dependency that was already start pending. Each dependency gets a fresh
  // deadline.
  long long deadline = now_ms() + pipe_timeout_ms();
  while (true) {
    DWORD state = effective_status(dep, r.type).current_state;
    if (state == SERVICE_STOPPED) return ERROR_SERVICE_DEPENDENCY_FAIL;
    // Any state other than stopped or start pending will do, a paused one included.
    if (state != SERVICE_START_PENDING) return ERROR_SUCCESS;
    if (now_ms() >= deadline) return ERROR_SERVICE_DEPENDENCY_FAIL;
    usleep(kPollSliceMs * 1000);
  }
}

// The caller holds ManagerLock, so a record and its state are not changed by another locked call
// between the checks here and the launch.
DWORD start_locked(const std::string& name, const std::vector<std::string>& args, std::vector<std::string>* chain) {
  Record rec;
  if (DWORD e = read_record(name, &rec)) return e;
  if (rec.delete_flag) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (rec.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (effective_status(name, rec.type).current_state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  chain->push_back(name);
  for (const std::string& dep : rec.depend_on_service)
    if (DWORD e = start_dependency(dep, chain)) return e;
  // Popped once its dependencies are up, so that a finished service is not mistaken for part of a
  // loop. An error return skips this, but it also ends the whole start.
  chain->pop_back();
  if (is_driver(rec.type)) {
    // A driver whose image is a program here runs as its own process; one
    // without (a .sys of the host, a driver outside the system) is only
    // marked loaded.
    DWORD e = launch(name, rec, args);
    // Only these two errors mean that the driver has no program here; success and other failures
    // are returned as they are.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return e;
    LiveState ls;
    ls.status = {rec.type, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    return write_state(state_path(name), ls);
  }
  return launch(name, rec, args);
}

}  // namespace

}  // namespace svc_internal

using namespace svc_internal;

BOOL svc_start(SvcHandle service, DWORD argc, const char* const* argv) {
  svc_object* o = object_of(service, false, SERVICE_START);
  if (!o) return FALSE;
  if (o->host) return fail(ERROR_SERVICE_ALREADY_RUNNING);
  if (argc && !argv) return fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> args;
  // Arguments are checked and copied before the lock is taken, so a null entry fails before
  // anything is started.
  for (DWORD i = 0; i < argc; ++i) {
    if (!argv[i]) return fail(ERROR_INVALID_PARAMETER);
    args.emplace_back(argv[i]);
  }
  ManagerLock lock;
  if (lock.error()) return fail(lock.error());
  std::vector<std::string> chain;
  DWORD e = start_locked(o->name, args, &chain);
  if (e == ERROR_SERVICE_DOES_NOT_EXIST) e = ERROR_SERVICE_MARKED_FOR_DELETE;  // removed since the open
  if (e) return fail(e);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace plat
