#include "platform/pipe/pipe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/fd.h"
#include "platform/base/text.h"
#include "platform/error/error.h"
#include "platform/file/file.h"
#include "platform/paths/paths.h"

namespace plat::pipe {
namespace {

constexpr const char* kPrefix = "\\\\.\\pipe\\";
constexpr int kBacklog = 4;

// What a server's pipe holds besides its socket: the lock that makes it the
// name's one server, and the socket file to remove at its close.
struct ServerPipe {
  UniqueFd lock;
  std::string path;
};

std::mutex g_mu;
std::map<int, ServerPipe> g_servers;  // by the server pipe's descriptor

// The socket address of a pipe name; false with the last error set.
bool pipe_address(const char* name, sockaddr_un* addr, std::string* path) {
  if (!name || !text::istarts_with(name, kPrefix) || !name[std::strlen(kPrefix)]) {
    set_last_error(ERROR_INVALID_NAME);
    return false;
  }
  const DWORD error = map_path(name, path);
  if (error != ERROR_SUCCESS) {
    set_last_error(error);
    return false;
  }
  *addr = sockaddr_un{};
  if (path->size() >= sizeof addr->sun_path) {
    set_last_error(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path->c_str(), path->size() + 1);
  return true;
}

// Whether `p` is a client's end: its socket has no name of its own, while
// an end that a server accepted carries the pipe's path.
bool is_client_end(PIPE p) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  return getsockname(p, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && len <= sizeof(sa_family_t);
}

DWORD end_error(PIPE p) { return is_client_end(p) ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE; }

// The last error of a failed receive; ERROR_NO_DATA when it would wait.
DWORD receive_error(PIPE p, int e) {
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return ERROR_NO_DATA;
  if (e == ECONNRESET || e == EPIPE) return ERROR_BROKEN_PIPE;
  if (e == ENOTCONN) return end_error(p);
  return win32_from_errno(e);
}

BOOL fail(DWORD error) {
  set_last_error(error);
  return FALSE;
}

}  // namespace

PIPE create_named_pipe(const char* name, DWORD, DWORD pipe_mode, DWORD, DWORD, DWORD, DWORD,
                       const SECURITY_ATTRIBUTES* sa) {
  sockaddr_un addr;
  std::string path;
  if (!pipe_address(name, &addr, &path)) return INVALID_PIPE;
  if ((pipe_mode & PIPE_TYPE_MESSAGE) == 0) {
    set_last_error(ERROR_NOT_SUPPORTED);
    return INVALID_PIPE;
  }
  UniqueFd lock(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) {
    set_last_error_from_errno(errno);
    return INVALID_PIPE;
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    set_last_error(errno == EWOULDBLOCK ? ERROR_PIPE_BUSY : win32_from_errno(errno));
    return INVALID_PIPE;
  }
  // Nobody serves the pipe: a socket file there was left behind.
  unlink(path.c_str());
  UniqueFd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) {
    set_last_error_from_errno(errno);
    return INVALID_PIPE;
  }
  // The socket file takes the socket's mode at bind (less the umask): it is
  // never wider than the access list allows, and is set exactly afterwards.
  const mode_t mode = object_file_mode(sa);
  fchmod(s.get(), mode);
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    set_last_error_from_errno(errno);
    return INVALID_PIPE;
  }
  if (chmod(path.c_str(), mode) != 0 || listen(s.get(), kBacklog) != 0) {
    set_last_error_from_errno(errno);
    unlink(path.c_str());
    return INVALID_PIPE;
  }
  std::lock_guard<std::mutex> guard(g_mu);
  g_servers[s.get()] = ServerPipe{std::move(lock), path};
  return s.release();
}

PIPE connect_named_pipe(PIPE server) {
  {
    std::lock_guard<std::mutex> guard(g_mu);
    if (g_servers.count(server) == 0) {
      set_last_error(ERROR_INVALID_HANDLE);
      return INVALID_PIPE;
    }
  }
  // The server's socket never blocks; the connected end does (for writes).
  const PIPE p = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  if (p < 0) {
    const int e = errno;
    set_last_error(e == EAGAIN || e == EWOULDBLOCK || e == EINTR ? ERROR_PIPE_LISTENING : win32_from_errno(e));
    return INVALID_PIPE;
  }
  return p;
}

BOOL disconnect_named_pipe(PIPE connected) {
  if (connected < 0 || close(connected) != 0) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL wait_named_pipe(const char* name, DWORD) {
  sockaddr_un addr;
  std::string path;
  if (!pipe_address(name, &addr, &path)) return FALSE;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return fail(ERROR_FILE_NOT_FOUND);
  return TRUE;
}

PIPE open_pipe(const char* name, DWORD) {
  sockaddr_un addr;
  std::string path;
  if (!pipe_address(name, &addr, &path)) return INVALID_PIPE;
  // Connecting without waiting: a full queue is a busy pipe, not a wait.
  UniqueFd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) {
    set_last_error_from_errno(errno);
    return INVALID_PIPE;
  }
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK)
      set_last_error(ERROR_PIPE_BUSY);
    else if (e == ECONNREFUSED || e == ENOENT)
      set_last_error(ERROR_FILE_NOT_FOUND);
    else
      set_last_error_from_errno(e);
    return INVALID_PIPE;
  }
  const int flags = fcntl(s.get(), F_GETFL);
  if (flags < 0 || fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    set_last_error_from_errno(errno);
    return INVALID_PIPE;
  }
  return s.release();
}

BOOL read_pipe(PIPE p, void* buffer, DWORD size, DWORD* read) {
  if (read) *read = 0;
  if (!buffer && size > 0) return fail(ERROR_INVALID_PARAMETER);
  iovec iov{buffer, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = recvmsg(p, &msg, MSG_DONTWAIT);
  if (n < 0) return fail(receive_error(p, errno));
  if (n == 0 && file::seqpacket_ended(p)) return fail(end_error(p));
  if (read) *read = static_cast<DWORD>(n);
  if (msg.msg_flags & MSG_TRUNC) return fail(ERROR_MORE_DATA);
  return TRUE;
}

BOOL write_pipe(PIPE p, const void* buffer, DWORD size, DWORD* written) {
  if (written) *written = 0;
  if (!buffer && size > 0) return fail(ERROR_INVALID_PARAMETER);
  const ssize_t n = send(p, buffer, size, MSG_NOSIGNAL);
  if (n < 0) {
    const int e = errno;
    return fail(e == EPIPE || e == ECONNRESET || e == ENOTCONN ? ERROR_NO_DATA : win32_from_errno(e));
  }
  if (written) *written = static_cast<DWORD>(n);
  return TRUE;
}

BOOL peek_named_pipe(PIPE p, DWORD* next_message_size) {
  if (next_message_size) *next_message_size = 0;
  char byte;
  // MSG_TRUNC: the length of the whole message, whatever was copied.
  const ssize_t n = recv(p, &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    const DWORD error = receive_error(p, errno);
    return error == ERROR_NO_DATA ? TRUE : fail(error);
  }
  if (n == 0 && file::seqpacket_ended(p)) return fail(end_error(p));
  if (next_message_size) *next_message_size = static_cast<DWORD>(n);
  return TRUE;
}

BOOL close_pipe(PIPE p) {
  if (p < 0) return fail(ERROR_INVALID_HANDLE);
  {
    std::lock_guard<std::mutex> guard(g_mu);
    auto it = g_servers.find(p);
    if (it != g_servers.end()) {
      // The socket file goes while the lock is still held, so that no new
      // server's file is removed.
      unlink(it->second.path.c_str());
      close(p);
      g_servers.erase(it);
      return TRUE;
    }
  }
  if (close(p) != 0) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

}  // namespace plat::pipe
