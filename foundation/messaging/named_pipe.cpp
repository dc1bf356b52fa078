// NamedPipe: the messaging transport over the message-mode pipe
// "\\.\pipe\Quillan" (platform/pipe). Pipe handles are descriptors, so the
// server's pipe (readable when a client waits) and the connection are served
// by read handlers of the default event loop; one process-wide state.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "foundation/messaging/reason.h"
#include "foundation/messaging/transports.h"
#include "platform/error/error.h"
#include "platform/pipe/pipe.h"
#include "platform/security/security.h"

namespace pp = plat::pipe;

namespace {

constexpr const char* kTopic = "messaging";
constexpr int kTries = 10;
constexpr unsigned kDelayStep = 20;  // ms, added before each try
constexpr plat::DWORD kPipeTimeout = 1000;  // ms, the pipe's default time-out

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
  T_socket handle = pp::INVALID_PIPE;    // the connection
  T_socket listener = pp::INVALID_PIPE;  // the server's pipe, listening
  bool listener_watched = false;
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

// The pipe's security attributes hold its access list while they live.
struct pipe_security {
  plat::SECURITY_ATTRIBUTES sa{};
  plat::SECURITY_DESCRIPTOR sd{};
  plat::PSID sid = nullptr;
  plat::ACL* acl = nullptr;
  bool valid = false;

  pipe_security() {
    valid = Pipe_create_local_ACL(&sa, &sd, &sid, &acl);
    if (!valid) QX_LOG(kTopic, 1, 0, "%s: Security Descriptor will be NULL", "pipe_init");
  }
  ~pipe_security() {
    if (sid) plat::free_sid(sid);
    ::operator delete(acl);
  }
  pipe_security(const pipe_security&) = delete;
  pipe_security& operator=(const pipe_security&) = delete;
  const plat::SECURITY_ATTRIBUTES* attributes() const { return valid ? &sa : nullptr; }
};

void close_pipe_handle() {
  if (g_pipe.handle == pp::INVALID_PIPE) return;
  T_event_del_in(g_pipe.handle);
  if (g_pipe.side == SIDE_SERVER)
    pp::disconnect_named_pipe(g_pipe.handle);
  else
    pp::close_pipe(g_pipe.handle);
  g_pipe.handle = pp::INVALID_PIPE;
}

void close_listener() {
  if (g_pipe.listener != pp::INVALID_PIPE) {
    if (g_pipe.listener_watched) T_event_del_in(g_pipe.listener);
    pp::close_pipe(g_pipe.listener);
  }
  g_pipe.listener = pp::INVALID_PIPE;
  g_pipe.listener_watched = false;
}

void pipe_clear() {
  g_pipe.state = PIPE_NOTINITIALIZED;
  // The client closes its handle; the server disconnects its client and
  // keeps listening.
  close_pipe_handle();
  std::memset(&g_pipe.send_buffer, 0, sizeof g_pipe.send_buffer);
  std::memset(&g_pipe.receive_buffer, 0, sizeof g_pipe.receive_buffer);
}

// One try at the server's pipe: 0, or the error that stopped it.
int create_listener(const plat::SECURITY_ATTRIBUTES* sa) {
  const pp::PIPE p = pp::create_named_pipe(NAMED_PIPE_NAME, pp::PIPE_ACCESS_DUPLEX | pp::FILE_FLAG_OVERLAPPED,
                                           pp::PIPE_TYPE_MESSAGE | pp::PIPE_READMODE_MESSAGE, 1,
                                           NAMED_PIPE_BUFFER, NAMED_PIPE_BUFFER, kPipeTimeout, sa);
  if (p == pp::INVALID_PIPE) {
    const int error = static_cast<int>(plat::last_error());
    return error ? error : static_cast<int>(plat::ERROR_GEN_FAILURE);
  }
  g_pipe.listener = p;
  return 0;
}

int pipe_server_connect() {
  const char* fn = "pipe_server_connect";
  if (!g_pipe.listener_watched) {
    if (g_pipe.listener == pp::INVALID_PIPE ||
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
bool connection_ended(T_socket s) { return !pp::peek_named_pipe(s, nullptr); }

int pipe_client_connected_cb(T_socket listener, void*) {
  const char* fn = "pipe_client_connected_cb";
  // A client that left just before the next one came is not a reason to
  // turn the newcomer away: its end is handled first.
  if (g_pipe.state == PIPE_READY && connection_ended(g_pipe.handle)) pipe_read_cb(g_pipe.handle, nullptr);
  T_socket s = pp::connect_named_pipe(listener);
  if (s == pp::INVALID_PIPE) return 0;
  if (g_pipe.state != PIPE_INITIALIZING) {
    // The pipe has one instance, and it is taken.
    QX_LOG(kTopic, 2, 0, "%s: pipe is busy, closing the new client", fn);
    pp::disconnect_named_pipe(s);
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
  plat::DWORD n = 0;
  if (pp::read_pipe(s, chunk->data, NAMED_PIPE_BUFFER, &n)) {
    // An empty message is a message too: too short, like any below 4 bytes.
    chunk->length = n;
    chunk->pipeID = 0;
    if (n < 4) {
      QX_LOG(kTopic, 2, 0, "%s: Received a very short message (len=%d), ignoring it", fn, static_cast<int>(n));
      return 0;
    }
    if (g_pipe.receive)
      g_pipe.receive(chunk, g_pipe.opaque);
    else
      QX_LOG(kTopic, 1, 0, "%s: no RECV func!!!", fn);
    return 0;
  }
  const plat::DWORD error = plat::last_error();
  if (error == plat::ERROR_NO_DATA) return 0;
  if (error == plat::ERROR_PIPE_NOT_CONNECTED) {
    // The server disconnected its client: the client has stopped. (A
    // server's end never reads this.)
    QX_LOG(kTopic, 2, 0, "%s: Peer Closed Pipe (errno %d) on pipe handle 0x%x", fn, static_cast<int>(error),
             static_cast<unsigned>(s));
    if (g_pipe.side == SIDE_CLIENT) pipe_report(VELL_REAS_PIPE_STOPPED);
    return 0;
  }
  if (error == plat::ERROR_BROKEN_PIPE) {
    pipe_broken();
    return 0;
  }
  if (error == plat::ERROR_MORE_DATA)
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE] Received a message longer than %u bytes, refusing it", fn, NAMED_PIPE_BUFFER);
  else
    QX_LOG(kTopic, 1, -1, "%s: read failed on pipe handle 0x%x", fn, static_cast<unsigned>(s));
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
  const pipe_security security;
  unsigned delay = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    delay += kDelayStep;
    const int failure = create_listener(security.attributes());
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
  unsigned delay = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    delay += kDelayStep;
    close_pipe_handle();
    if (!pp::wait_named_pipe(NAMED_PIPE_NAME, 1)) {
      QX_LOG(kTopic, 2, 0, "%s: WaitNamedPipe timeout elapsed, and pipe is still not available", fn);
      retry_sleep(delay);
      continue;
    }
    const T_socket s = pp::open_pipe(NAMED_PIPE_NAME, plat::GENERIC_READ | plat::GENERIC_WRITE);
    if (s == pp::INVALID_PIPE) {
      const plat::DWORD failure = plat::last_error();
      if (failure == plat::ERROR_FILE_NOT_FOUND || failure == plat::ERROR_PIPE_BUSY) {
        // A pipe file that nobody serves, or a server whose queue is full.
        QX_LOG(kTopic, 2, 0, "%s: WaitNamedPipe timeout elapsed, and pipe is still not available", fn);
        retry_sleep(delay);
      } else {
        QX_LOG(kTopic, 2, -1, "%s: CreateFile failed for pipe", fn);
      }
      continue;
    }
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
  plat::DWORD n = 0;
  const bool written = pp::write_pipe(g_pipe.handle, g_pipe.send_buffer.data, length, &n);
  if (written && n == length) return 1;
  QX_LOG(kTopic, 1, written ? 0 : -1, "%s: write failed (written %d of %u)", "pipe_write_completion_cb", static_cast<int>(n),
           length);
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
