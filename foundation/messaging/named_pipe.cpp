// NamedPipe: the messaging transport over the message-mode pipe
// "\\.\pipe\Quillan". Here the pipe is an AF_UNIX SOCK_SEQPACKET socket at
// the pipe's mapped path, so each write arrives as one message. The server's
// listener and the connection are served by read handlers of the default
// event loop; one process-wide state.
//
// A lock file beside the socket belongs to the server that listens: a second
// server finds it taken and fails, and a server that finds it free may
// replace a socket file left behind by one that died.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "foundation/messaging/reason.h"
#include "foundation/messaging/transports.h"
#include "foundation/os/yxsock.h"
#include "platform/error/error.h"
#include "platform/paths/paths.h"
#include "platform/security/security.h"

namespace ws = plat::sock;

namespace {

constexpr const char* kTopic = "messaging";
constexpr int kTries = 10;
constexpr unsigned kDelayStep = 20;  // ms, added before each try
constexpr int kBacklog = 4;

enum { PIPE_NOTINITIALIZED = 0, PIPE_INITIALIZING = 1, PIPE_READY = 2 };
enum { SIDE_UNKNOWN = 0, SIDE_CLIENT = 1, SIDE_SERVER = 2 };

const char* state_name(int state) {
  switch (state) {
    case PIPE_NOTINITIALIZED: return "PIPE_NOTINITIALIZED";
    case PIPE_INITIALIZING: return "PIPE_INITIALIZING";
    default: return "PIPE_READY";
  }
}

struct pipe_buffer {
  char data[NAMED_PIPE_BUFFER];
  std::uint32_t length;
};

struct named_pipe_state {
  T_socket handle = ws::INVALID_SOCKET;    // the connection
  T_socket listener = ws::INVALID_SOCKET;  // the server's listening socket
  bool listener_watched = false;
  int lock_fd = -1;                        // the server's lock on the pipe
  std::string path;
  int state = PIPE_NOTINITIALIZED;
  int side = SIDE_UNKNOWN;
  pipe_buffer send_buffer{};
  pipe_chunk receive_buffer{};             // what the receive callback gets
  pipe_rcv_cb receive = nullptr;
  pipe_err_cb error = nullptr;
  void* opaque = nullptr;
};

named_pipe_state g_pipe;

void (*g_retry_sleep)(unsigned ms) = nullptr;

void retry_sleep(unsigned ms) {
  if (g_retry_sleep)
    g_retry_sleep(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int pipe_read_cb(T_socket s, void*);
int pipe_client_connected_cb(T_socket s, void*);

// The pipe's access list: GENERIC_READ, GENERIC_WRITE and SYNCHRONIZE for
// the LOCAL group, inheritable by objects and containers. The caller frees
// *sid and *acl.
bool Pipe_create_local_ACL(plat::SECURITY_ATTRIBUTES* sa, plat::SECURITY_DESCRIPTOR* sd, plat::PSID* sid,
                           plat::ACL** acl) {
  const char* fn = "Pipe_create_local_ACL";
  if (!plat::initialize_security_descriptor(sd, plat::SECURITY_DESCRIPTOR_REVISION)) {
    QX_LOG(kTopic, 1, -1, "%s: InitializeSecurityDescriptor failed", fn);
    return false;
  }
  if (!plat::allocate_sid(&plat::SECURITY_LOCAL_SID_AUTHORITY, 1, plat::SECURITY_LOCAL_RID, 0, 0, 0, 0,
                          0, 0, 0, sid)) {
    QX_LOG(kTopic, 1, -1, "%s: AllocateAndInitializeSid failed", fn);
    return false;
  }
  const plat::DWORD size = sizeof(plat::ACL) + sizeof(plat::ACCESS_ALLOWED_ACE) - sizeof(plat::DWORD) +
                           plat::sid_length(*sid);
  *acl = static_cast<plat::ACL*>(::operator new(size, std::nothrow));
  if (!*acl || !plat::initialize_acl(*acl, size, plat::ACL_REVISION)) {
    QX_LOG(kTopic, 1, -1, "%s: InitializeAcl failed", fn);
    return false;
  }
  if (!plat::add_access_allowed_ace_ex(*acl, plat::ACL_REVISION, plat::OBJECT_INHERIT_ACE | plat::CONTAINER_INHERIT_ACE,
                                       plat::GENERIC_READ | plat::GENERIC_WRITE | plat::SYNCHRONIZE, *sid)) {
    QX_LOG(kTopic, 1, -1, "%s: AddAce failed", fn);
    return false;
  }
  if (!plat::set_security_descriptor_dacl(sd, plat::TRUE, *acl, plat::FALSE)) {
    QX_LOG(kTopic, 1, -1, "%s: SetSecurityDescriptorDacl failed", fn);
    return false;
  }
  sa->nLength = 12;
  sa->lpSecurityDescriptor = sd;
  sa->bInheritHandle = plat::FALSE;
  return true;
}

// The mode of the pipe's socket file: what the pipe's access list allows.
mode_t pipe_file_mode() {
  plat::SECURITY_ATTRIBUTES sa{};
  plat::SECURITY_DESCRIPTOR sd{};
  plat::PSID sid = nullptr;
  plat::ACL* acl = nullptr;
  mode_t mode;
  if (Pipe_create_local_ACL(&sa, &sd, &sid, &acl)) {
    mode = plat::object_file_mode(&sa);
  } else {
    QX_LOG(kTopic, 1, 0, "%s: Security Descriptor will be NULL", "pipe_init");
    mode = plat::object_file_mode(nullptr);
  }
  if (sid) plat::free_sid(sid);
  ::operator delete(acl);
  return mode;
}

bool pipe_address(sockaddr_un* addr) {
  if (g_pipe.path.empty() || g_pipe.path.size() >= sizeof addr->sun_path) return false;
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, g_pipe.path.c_str(), g_pipe.path.size() + 1);
  return true;
}

bool map_pipe_path() {
  std::string path;
  if (plat::map_path(NAMED_PIPE_NAME, &path) != 0) return false;
  g_pipe.path = path;
  return true;
}

void close_pipe_handle() {
  if (g_pipe.handle == ws::INVALID_SOCKET) return;
  T_event_del_in(g_pipe.handle);
  SkClose(g_pipe.handle);
  g_pipe.handle = ws::INVALID_SOCKET;
}

void close_listener() {
  if (g_pipe.listener != ws::INVALID_SOCKET) {
    if (g_pipe.listener_watched) T_event_del_in(g_pipe.listener);
    SkClose(g_pipe.listener);
    ::unlink(g_pipe.path.c_str());
  }
  g_pipe.listener = ws::INVALID_SOCKET;
  g_pipe.listener_watched = false;
  if (g_pipe.lock_fd >= 0) ::close(g_pipe.lock_fd);
  g_pipe.lock_fd = -1;
}

void pipe_clear() {
  g_pipe.state = PIPE_NOTINITIALIZED;
  // The client closes its handle; the server disconnects its client and
  // keeps listening.
  close_pipe_handle();
  std::memset(&g_pipe.send_buffer, 0, sizeof g_pipe.send_buffer);
  std::memset(&g_pipe.receive_buffer, 0, sizeof g_pipe.receive_buffer);
}

// One try at the server's socket: 0, or the error that stopped it.
int create_listener(mode_t mode) {
  sockaddr_un addr;
  if (!pipe_address(&addr)) return static_cast<int>(plat::ERROR_FILENAME_EXCED_RANGE);
  const std::string lock_path = g_pipe.path + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return static_cast<int>(plat::win32_from_errno(errno));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    return static_cast<int>(plat::ERROR_PIPE_BUSY);
  }
  // Nobody serves the pipe: a socket file there was left behind.
  ::unlink(g_pipe.path.c_str());
  T_socket s = SkSocket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (s == ws::INVALID_SOCKET) {
    ::close(lock);
    return ws::last_socket_error();
  }
  // The socket file takes the socket's mode at bind (less the umask): it is
  // never wider than the access list allows, and is set exactly afterwards.
  ::fchmod(s, mode);
  if (ws::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(g_pipe.path.c_str(), mode) != 0 || ws::listen(s, kBacklog) != 0 || !SkSetNonBlocking(s)) {
    const int error = ws::last_socket_error();
    SkClose(s);
    ::unlink(g_pipe.path.c_str());
    ::close(lock);
    return error ? error : static_cast<int>(plat::ERROR_GEN_FAILURE);
  }
  g_pipe.listener = s;
  g_pipe.lock_fd = lock;
  return 0;
}

int pipe_server_connect() {
  const char* fn = "pipe_server_connect";
  if (!g_pipe.listener_watched) {
    if (g_pipe.listener == ws::INVALID_SOCKET ||
        T_event_set_in(g_pipe.listener, pipe_client_connected_cb, nullptr) != 0) {
      QX_LOG(kTopic, 1, 0, "%s: [SEVERE]: Failed to Connect pipe. Not registering callbacks. EXITING", fn);
      close_listener();
      return 0;
    }
    g_pipe.listener_watched = true;
  }
  g_pipe.state = PIPE_INITIALIZING;
  return 1;
}

// The connection is over: it is forgotten and closed (the server waits for
// its next client) before the owner hears the reason, so that nothing the
// owner does in the callback is undone afterwards.
void pipe_report(std::uint32_t reason) {
  if (g_pipe.side == SIDE_SERVER) {
    close_pipe_handle();
    g_pipe.state = g_pipe.listener_watched ? PIPE_INITIALIZING : PIPE_NOTINITIALIZED;
  } else {
    close_pipe_handle();
    g_pipe.state = PIPE_NOTINITIALIZED;
  }
  if (g_pipe.error) g_pipe.error(reason, reason_text(reason), nullptr, g_pipe.opaque, 0);
}

void pipe_broken() {
  QX_LOG(kTopic, 2, 0, "%s: pipe broken on pipe handle 0x%x", "pipe_broken", static_cast<unsigned>(g_pipe.handle));
  pipe_report(VELL_REAS_PIPE_BROKEN);
}

// Whether the served client has already gone (end of data or a reset
// waiting to be read).
bool connection_ended(T_socket s) {
  char c;
  const int n = ws::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) return false;
  const int error = ws::last_socket_error();
  // A message longer than the peek's byte is there, not an end.
  return error != plat::WSAEWOULDBLOCK && error != plat::WSAEINTR && error != plat::WSAEMSGSIZE;
}

int pipe_client_connected_cb(T_socket listener, void*) {
  const char* fn = "pipe_client_connected_cb";
  // A client that left just before the next one came is not a reason to
  // turn the newcomer away: its end is handled first.
  if (g_pipe.state == PIPE_READY && connection_ended(g_pipe.handle)) pipe_read_cb(g_pipe.handle, nullptr);
  T_socket s = SkAccept(listener, nullptr, nullptr);
  if (s == ws::INVALID_SOCKET) return 0;
  unsigned long blocking = 0;
  ws::ioctlsocket(s, ws::WS_FIONBIO, &blocking);
  if (g_pipe.state != PIPE_INITIALIZING) {
    // The pipe has one instance, and it is taken.
    QX_LOG(kTopic, 2, 0, "%s: pipe is busy, closing the new client", fn);
    SkClose(s);
    return 0;
  }
  g_pipe.handle = s;
  g_pipe.state = PIPE_READY;
  if (T_event_set_in(s, pipe_read_cb, nullptr) != 0) {
    QX_LOG(kTopic, 1, 0, "%s: ReadFileEx failed on pipe handle 0x%x", fn, static_cast<unsigned>(s));
    pipe_report(VELL_REAS_PIPE_READ_FAILED);
    return 0;
  }
  QX_LOG(kTopic, 3, 0, "%s: client connected on pipe handle 0x%x", fn, static_cast<unsigned>(s));
  return 0;
}

// One message per readiness, handed to the receive callback before the next
// read, so each message is delivered once and in order.
int pipe_read_cb(T_socket s, void*) {
  const char* fn = "pipe_read_completion_cb";
  if (g_pipe.state != PIPE_READY || s != g_pipe.handle) return 0;
  pipe_chunk* chunk = &g_pipe.receive_buffer;
  // Without waiting: a readiness reported for a closed and reused socket
  // number finds nothing.
  const int n = ws::recv(s, chunk->data, static_cast<int>(NAMED_PIPE_BUFFER), MSG_DONTWAIT);
  if (n > 0) {
    chunk->length = static_cast<std::uint32_t>(n);
    chunk->pipeID = 0;
    if (n < 4) {
      QX_LOG(kTopic, 2, 0, "%s: Received a very short message (len=%d), ignoring it", fn, n);
      return 0;
    }
    if (g_pipe.receive)
      g_pipe.receive(chunk, g_pipe.opaque);
    else
      QX_LOG(kTopic, 1, 0, "%s: no RECV func!!!", fn);
    return 0;
  }
  if (n == 0) {
    // The other end has gone: a client whose server disconnected it has
    // stopped; a server's client that closed its end broke the pipe.
    if (g_pipe.side == SIDE_CLIENT) {
      QX_LOG(kTopic, 2, 0, "%s: Peer Closed Pipe (errno %d) on pipe handle 0x%x", fn,
             static_cast<int>(plat::ERROR_PIPE_NOT_CONNECTED), static_cast<unsigned>(s));
      pipe_report(VELL_REAS_PIPE_STOPPED);
    } else {
      pipe_broken();
    }
    return 0;
  }
  const int error = ws::last_socket_error();
  if (error == plat::WSAEWOULDBLOCK || error == plat::WSAEINTR) return 0;
  if (error == plat::WSAECONNRESET || error == plat::WSAECONNABORTED) {
    pipe_broken();
    return 0;
  }
  if (error == plat::WSAEMSGSIZE)
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Received a message longer than %u bytes, refusing it", fn, NAMED_PIPE_BUFFER);
  else
    QX_LOG(kTopic, 1, -2, "%s: read failed on pipe handle 0x%x", fn, static_cast<unsigned>(s));
  pipe_report(VELL_REAS_PIPE_READ_FAILED);
  return 0;
}

void keep_first_error_callback(pipe_err_cb error, void* opaque) {
  if (!g_pipe.error) {
    g_pipe.error = error;
    g_pipe.opaque = opaque;
  }
}

int pipe_init(pipe_rcv_cb receive, pipe_err_cb error, void* opaque) {
  const char* fn = "pipe_init";
  pipe_clear();
  close_listener();
  g_pipe.side = SIDE_UNKNOWN;
  keep_first_error_callback(error, opaque);
  YxWinsockInit();
  const mode_t mode = pipe_file_mode();
  const bool mapped = map_pipe_path();
  unsigned delay = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    delay += kDelayStep;
    const int failure = mapped ? create_listener(mode) : static_cast<int>(plat::ERROR_INVALID_NAME);
    if (failure == 0) {
      g_pipe.side = SIDE_SERVER;
      if (!g_pipe.receive) g_pipe.receive = receive;
      return pipe_server_connect();
    }
    QX_LOG(kTopic, 2, 0, "%s: Error %d Retrying in %d ms", fn, failure, static_cast<int>(delay));
    retry_sleep(delay);
  }
  QX_LOG(kTopic, 1, 0, "%s: [SEVERE]: All attempts to create pipe have failed. EXITING", fn);
  return 0;
}

int pipe_connect(pipe_rcv_cb receive, pipe_err_cb error, void* opaque) {
  const char* fn = "pipe_connect";
  keep_first_error_callback(error, opaque);
  pipe_clear();
  YxWinsockInit();
  sockaddr_un addr;
  const bool mapped = map_pipe_path() && pipe_address(&addr);
  unsigned delay = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    delay += kDelayStep;
    close_pipe_handle();
    struct stat st;
    if (!mapped || ::stat(g_pipe.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      QX_LOG(kTopic, 2, 0, "%s: WaitNamedPipe timeout elapsed, and pipe is still not available", fn);
      retry_sleep(delay);
      continue;
    }
    T_socket s = SkSocket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (s == ws::INVALID_SOCKET || !SkSetNonBlocking(s)) {
      QX_LOG(kTopic, 2, -2, "%s: CreateFile failed for pipe", fn);
      if (s != ws::INVALID_SOCKET) SkClose(s);
      continue;
    }
    if (SkConnect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int failure = ws::last_socket_error();
      SkClose(s);
      if (failure == plat::WSAECONNREFUSED || failure == plat::WSAEWOULDBLOCK) {
        // A socket file that nobody serves, or a server whose queue is full.
        QX_LOG(kTopic, 2, 0, "%s: WaitNamedPipe timeout elapsed, and pipe is still not available", fn);
        retry_sleep(delay);
      } else {
        QX_LOG(kTopic, 2, -2, "%s: CreateFile failed for pipe", fn);
      }
      continue;
    }
    unsigned long blocking = 0;
    ws::ioctlsocket(s, ws::WS_FIONBIO, &blocking);
    g_pipe.handle = s;
    g_pipe.side = SIDE_CLIENT;
    if (T_event_set_in(s, pipe_read_cb, nullptr) != 0)
      QX_LOG(kTopic, 1, 0, "%s: ReadFileEx failed on pipe handle 0x%x, schedule pipe reset", fn,
             static_cast<unsigned>(s));
    if (!g_pipe.receive) g_pipe.receive = receive;
    g_pipe.state = PIPE_READY;
    return 1;
  }
  QX_LOG(kTopic, 1, 0, "%s: [SEVERE]: All attempts to create pipe have failed. EXITING", fn);
  return 0;
}

int pipe_send(const void* bytes, std::uint32_t length) {
  const char* fn = "pipe_send";
  if (g_pipe.state != PIPE_READY) {
    QX_LOG(kTopic, 1, 0, "%s: Bad pipe current state: %s (should be PIPE_READY)", fn, state_name(g_pipe.state));
    return 0;
  }
  if (length < 1 || length > NAMED_PIPE_BUFFER || !bytes) {
    QX_LOG(kTopic, 1, 0, "%s: Failed to copy buf (len=%d)", fn, static_cast<int>(length));
    return 0;
  }
  std::memcpy(g_pipe.send_buffer.data, bytes, length);
  g_pipe.send_buffer.length = length;
  const int n = SkSend(g_pipe.handle, g_pipe.send_buffer.data, static_cast<int>(length));
  if (n == static_cast<int>(length)) return 1;
  QX_LOG(kTopic, 1, n < 0 ? -2 : 0, "%s: write failed (written %d of %u)", "pipe_write_completion_cb", n, length);
  pipe_report(VELL_REAS_PIPE_WRITE_FAILED);
  return 0;
}

void pipe_reset() {
  pipe_clear();
  if (g_pipe.side == SIDE_SERVER)
    pipe_server_connect();
  else if (g_pipe.side == SIDE_CLIENT)
    pipe_connect(nullptr, nullptr, nullptr);
}

int pipe_close() {
  const char* fn = "pipe_close";
  if (g_pipe.side == SIDE_SERVER) {
    QX_LOG(kTopic, 3, 0, "%s: I am server: Restarting Pipe", fn);
    pipe_reset();
    return 1;
  }
  QX_LOG(kTopic, 3, 0, "%s: I am client: Closing Pipe", fn);
  g_pipe.receive = nullptr;
  g_pipe.error = nullptr;
  g_pipe.state = PIPE_NOTINITIALIZED;
  close_pipe_handle();
  return 1;
}

}  // namespace

void NamedPipe_set_retry_sleep(void (*sleep_fn)(unsigned ms)) { g_retry_sleep = sleep_fn; }

int NamedPipe::pipe_if_server_init(pipe_rcv_cb receive, pipe_err_cb error, void*, void* opaque, const char*) {
  return pipe_init(receive, error, opaque);
}

int NamedPipe::pipe_if_connect(pipe_rcv_cb receive, pipe_err_cb error, void*, void* opaque, const char*) {
  return pipe_connect(receive, error, opaque);
}

int NamedPipe::pipe_if_send(const void* bytes, std::uint32_t length, std::uint32_t) {
  return pipe_send(bytes, length);
}

int NamedPipe::pipe_if_close(std::uint32_t) { return pipe_close(); }

int NamedPipe::pipe_if_shutdown() {
  g_pipe.receive = nullptr;
  g_pipe.error = nullptr;
  pipe_clear();
  close_listener();
  g_pipe.side = SIDE_UNKNOWN;
  return 1;
}

void NamedPipe::pipe_if_destroy() {
  g_pipe.receive = nullptr;
  g_pipe.error = nullptr;
  g_pipe.opaque = nullptr;
}
