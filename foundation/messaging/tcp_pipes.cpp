// TcpPipe and TcpMultiPipe: messaging transports over loopback TCP, served by
// read and exception handlers of the default event loop.

#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/data/hash.h"
#include "foundation/log/qxerror.h"
#include "foundation/messaging/reason.h"
#include "foundation/messaging/tcp_link.h"
#include "foundation/messaging/transports.h"
#include "foundation/os/yxsock.h"
#include "platform/error/error.h"

namespace ws = plat::sock;

namespace {

// Carries bytes between local processes over TCP and tells the owner what arrived and why a
// connection ended. The two transport classes only forward to a tcp_link, which holds the sockets,
// the callbacks and the unsent output. Incoming data goes from the event loop through rcv_handler
// to the receive callback; outgoing data is written at once, and what the socket refuses waits in
// output_ until write_handler drains it. Reported endings pass through onerror, which closes
// before it calls the owner. The mode must be set before listening or connecting, and shutdown
// must come before the link is deleted, since the registered handlers hold its address.
constexpr const char* kTopic = "messaging";
constexpr int kDefaultPort = 5555;
constexpr int kBacklog = 1024;
constexpr std::size_t kMaxHostName = 1024;

// Reads without waiting: a readiness that the loop reports for a socket
// number that has been closed and reused meanwhile finds nothing to read.
int recv_now(T_socket s, char* buffer, int length, int flags = 0) {
  // The flag applies to this one call, so the read does not wait whatever mode the socket itself
  // is in. Extra flags such as MSG_PEEK are added to it.
  return ws::recv(s, buffer, length, flags | MSG_DONTWAIT);
}

// The descriptor number itself is the key, so nothing is allocated or freed for it. Descriptor 0
// becomes a null pointer, which code that walks the keys must allow for.
void* key_of(T_socket s) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(s)); }

// A missing text, "0" and a text that does not start with a number all give 0 and so the default:
// "6000" yields 6000, "abc" yields 5555.
int port_of(const char* text) {
  const int port = text ? std::atoi(text) : 0;
  return port == 0 ? kDefaultPort : port;
}

// The entries are matched to the fields of tcp_link_names by position. Two swapped names would
// still compile and would only show as misleading log lines.
const tcp_link_names kTcpPipeNames = {
    "tcpipe_init",          "tcpipe_socket_init",       "tcpipe_socket_accept", "tcpipe_connect",
    "pipe_socket_connect",  "tcpipe_send",              "tcpipe_close",         "tcpipe_shutdown",
    "tcpipe_socket_rcv_cb", "tcpipe_broken",            "tcpipe_socket_onerror_cb",
    "tcpipe_socket_reject_handler",
};

// Same field order as the table above. A link keeps a reference to its table, not a copy, so the
// table has to outlive the link.
const tcp_link_names kTcpMultiPipeNames = {
    "TcpMultiPipe::pipe_if_server_init", "TcpMultiPipe::socket_init",     "TcpMultiPipe::socket_accept",
    "TcpMultiPipe::pipe_if_connect",     "TcpMultiPipe::pipe_socket_connect", "TcpMultiPipe::pipe_if_send",
    "TcpMultiPipe::pipe_if_close",       "TcpMultiPipe::pipe_if_shutdown", "TcpMultiPipe_socket_rcv_handler",
    "TcpMultiPipe_broken_handler",       "TcpMultiPipe::socket_onerror_cb",
    "TcpMultiPipe_socket_reject_handler",
};

// TcpPipe's chunk record and state are the process's; TcpMultiPipe objects
// share one chunk record.
pipe_chunk g_tcpipe_chunk;
// Sharing works because all links run on the loop's thread and a chunk is valid only during the
// callback. The next read on any TcpMultiPipe overwrites it, so an owner that keeps the bytes must
// copy them.
pipe_chunk g_multi_chunk;

// Built on first use. Every TcpPipe object works on this one link, so closing through one object
// closes the connection of the others too.
tcp_link& tcpipe_state() {
  static tcp_link link(kTcpPipeNames, false, &g_tcpipe_chunk);
  return link;
}

}  // namespace

tcp_link::tcp_link(const tcp_link_names& names, bool per_object, pipe_chunk* chunk)
    : names_(names), per_object_(per_object), chunk_(chunk), listenfd_(ws::INVALID_SOCKET),
      sendingfd_(ws::INVALID_SOCKET) {}

// Only the timers and the table are released here. Sockets and their loop handlers are not, so the
// owner has to call shutdown first; otherwise the loop would keep calling handlers with the
// address of a deleted link.
tcp_link::~tcp_link() {
  if (drain_timer_) T_event_desched(drain_check, this);
  if (accept_timer_) T_event_desched(accept_resume, this);
  if (clients_) hash_destroy(clients_);
}

// multi_ is set only for a server. A client asked for multi gets the table but still works with
// the single sendingfd_.
bool tcp_link::set_mode(bool server, bool multi) {
  server_ = server;
  multi_ = server && multi;
  if (multi && !clients_) {
    clients_ = hash_create(40, nullptr, nullptr, nullptr, nullptr, nullptr, __FILE__, __LINE__);
    if (!clients_) return false;
  }
  return true;
}

// The first callbacks given stay in force until destroy clears them. A second connect with other
// functions keeps calling the old ones, though its new opaque is used, because the callers replace
// that separately.
void tcp_link::keep_callbacks(pipe_rcv_cb receive, pipe_err_cb error, void* third) {
  if (!receive_) {
    receive_ = receive;
    third_ = third;
  }
  if (!error_) error_ = error;
}

// Entries are stored with a null value, so the lookup asks for the entry itself; a looked-up value
// could not tell a present socket from an absent one.
bool tcp_link::filed(T_socket s) const { return clients_ && hash_lookup_ref(clients_, key_of(s)) != nullptr; }

// Either both handlers are registered or neither is. On false the socket is still open, and the
// caller must close it.
bool tcp_link::watch(T_socket s) {
  if (T_event_set_in(s, rcv_handler, this) != 0) return false;
  if (T_event_set_exp(s, broken_handler, this) != 0) {
    T_event_del_in(s);
    return false;
  }
  return true;
}

// Removes the socket's handlers, forgets it and closes it.
void tcp_link::close_connection(T_socket s) {
  if (s == ws::INVALID_SOCKET) return;
  // Output and handlers go while the descriptor is still open. After SkClose the system may give
  // the same number to a new socket, and removing handlers then would hit the wrong connection.
  forget_output(s);
  T_event_del_in(s);
  T_event_del_exp(s);
  if (clients_) hash_remove(clients_, key_of(s));
  if (s == sendingfd_) sendingfd_ = ws::INVALID_SOCKET;
  SkClose(s);
  // A descriptor has just become free, so a listener paused for want of one can be tried at once
  // instead of waiting for its timer.
  resume_accepting();
}

// The socket is forgotten and closed before the owner hears of it, so that
// nothing the owner does in the callback (closing, connecting anew and being
// given the same descriptor number) is undone afterwards.
void tcp_link::onerror(std::uint32_t reason, T_socket s, bool close_it) {
  const char* fn = names_.onerror;
  // With close_it false the socket stays open and filed, and the owner decides what becomes of it;
  // send uses this for a failed write of TcpPipe.
  if (close_it && s != ws::INVALID_SOCKET) {
    QX_LOG(kTopic, 4, 0, "%s: Deleting and closing socket 0x%x", fn, static_cast<unsigned>(s));
    close_connection(s);
  }
  if (error_) {
    // Without a socket the owner hears pipeID 0, the whole connection.
    const std::uint32_t pipeID = s == ws::INVALID_SOCKET ? 0 : static_cast<std::uint32_t>(s);
    // The callback may shut the link down or replace the connection. After it, only locals are
    // used here, which is why fn was read at the top.
    error_(reason, reason_text(reason), third_, opaque_, pipeID);
    QX_LOG(kTopic, 4, 0, "%s: called the err func, reas was %d", fn, static_cast<int>(reason));
  }
}

bool tcp_link::socket_init(int port) {
  const char* fn = names_.socket_init;
  YxWinsockInit();
  T_socket s = SkSocket(AF_INET, SOCK_STREAM, 0);
  if (s == ws::INVALID_SOCKET) {
    QX_LOG(kTopic, 1, -2, "%s: [SEVERE]: Failed to create socket!!!", fn);
    return false;
  }
  int on = 1;
  // Lets a restarted server bind while old connections of the port are still in TIME_WAIT.
  ws::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Binding to the loopback address keeps the port unreachable from other machines.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A repeated failure (the messaging layer tries again while the port is
  // held) is logged once.
  const bool quiet = listen_failing_;
  // Set before the attempt and cleared only once listen succeeds, so either failure below leaves
  // it set. The previous value had to be saved first, or the first failure would already be
  // silent.
  listen_failing_ = true;
  if (ws::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (!quiet) QX_LOG(kTopic, 1, -2, "%s: [SEVERE]: Failed to bind to socket", fn);
    SkClose(s);
    return false;
  }
  if (ws::listen(s, kBacklog) != 0) {
    if (!quiet) QX_LOG(kTopic, 1, -2, "%s: [SEVERE]: Failed to listen on socket", fn);
    SkClose(s);
    return false;
  }
  listen_failing_ = false;
  // Accepting never waits; accepted sockets inherit that, and nothing on
  // them waits either.
  SkSetNonBlocking(s);
  listenfd_ = s;
  return true;
}

int tcp_link::server_init(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque, const char* port) {
  const char* fn = names_.init;
  // Only a transport that never started or was shut down gets here: any
  // socket numbers still held belong to nobody now.
  listenfd_ = sendingfd_ = ws::INVALID_SOCKET;
  keep_callbacks(receive, error, third);
  opaque_ = opaque;
  const int number = port_of(port);
  // Read before socket_init runs, because that call sets the flag on failure and this log line
  // would then never appear.
  const bool quiet = listen_failing_;
  if (!socket_init(number)) {
    if (!quiet) QX_LOG(kTopic, 1, 0, "%s: [SEVERE]: Failed to initialize SOCKET", fn);
    return 0;
  }
  // If the listener cannot be watched it is closed and forgotten again, so a later shutdown finds
  // nothing to close and the owner can simply retry.
  if (T_event_set_in(listenfd_, accept_handler, this) != 0) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE]: Failed to initialize SOCKET", fn);
    SkClose(listenfd_);
    listenfd_ = ws::INVALID_SOCKET;
    return 0;
  }
  QX_LOG(kTopic, 3, 0, "%s: Successfully initialized SOCKET on port %d", fn, number);
  return 1;
}

// An accepted socket, non-blocking as the listener is, or none. Out of
// descriptors, accepting pauses (logged once until an accept succeeds).
T_socket tcp_link::accept_one(T_socket listener) {
  T_socket s = SkAccept(listener, nullptr, nullptr);
  if (s != ws::INVALID_SOCKET) {
    if (accept_pause_logged_)
      QX_LOG(kTopic, 1, 0, "%s: descriptors are free again; accepting connections", names_.accept);
    accept_pause_logged_ = false;
    return s;
  }
  // Other errors go back to the caller, which logs them. It tells the two cases apart by
  // accept_paused_, so running out of descriptors is not also logged as a failed accept.
  if (ws::last_socket_error() != plat::WSAEMFILE) return s;
  if (!accept_pause_logged_)
    QX_LOG(kTopic, 1, -2, "%s: [SEVERE]: cannot accept a connection; not accepting for %d ms or until one closes",
           names_.accept, TCP_LINK_ACCEPT_PAUSE_MS);
  accept_pause_logged_ = true;
  // The pending client is not lost: it stays in the kernel's queue while the loop ignores the
  // listener.
  accept_paused_ = T_event_env_suspend_in(nullptr, listener) == 0;
  // A timer left from an earlier pause is reused. If a pause at 0 ms ends with a close at 200 and
  // a new one starts at 300, the old timer still fires at about 1000, so the second pause lasts
  // 700 ms.
  if (accept_paused_ && !accept_timer_)
    accept_timer_ = T_event_sched(TCP_LINK_ACCEPT_PAUSE_MS, accept_resume, this) != 0;
  return s;
}

// Called after closes and by the timer, whichever comes first; the flag makes the later call do
// nothing.
void tcp_link::resume_accepting() {
  if (!accept_paused_) return;
  accept_paused_ = false;
  if (listenfd_ != ws::INVALID_SOCKET) T_event_env_resume_in(nullptr, listenfd_);
}

int tcp_link::accept_resume(void* argument) {
  auto* link = static_cast<tcp_link*>(argument);
  // This timer has fired, so the flag is cleared before accepting resumes. If the next accept
  // fails for the same reason, accept_one can then schedule a new one.
  link->accept_timer_ = false;
  link->resume_accepting();
  return 0;
}

// Whether the connected client has already gone (end of stream or a reset
// waiting to be read).
bool tcp_link::connection_ended(T_socket s) {
  char c;
  // Peeking leaves the byte in the socket for rcv_handler to read.
  const int n = recv_now(s, &c, 1, MSG_PEEK);
  if (n == 0) return true;
  // A client that has closed but left unread data counts as still connected, so its last bytes are
  // delivered before its end is handled.
  if (n > 0) return false;
  const int error = ws::last_socket_error();
  return error != plat::WSAEWOULDBLOCK && error != plat::WSAEINTR;
}

// In multi mode each client is filed in the table. Otherwise sendingfd_ is the one connection, and
// a further client is accepted only to be turned away.
int tcp_link::accept_handler(T_socket listener, void* argument) {
  auto* link = static_cast<tcp_link*>(argument);
  const char* fn = link->names_.accept;
  if (link->multi_) {
    T_socket s = link->accept_one(listener);
    if (s == ws::INVALID_SOCKET) {
      if (!link->accept_paused_) QX_LOG(kTopic, 1, -2, "%s: accept failed", fn);
      return 0;
    }
    // Filed before it is watched, so that close_connection below can undo everything if watching
    // fails. The owner hears nothing of such a socket, having never been told of it.
    if (hash_insert(link->clients_, key_of(s), nullptr) == 0) {
      QX_LOG(kTopic, 1, 0, "%s: hash_insert failed!", fn);
      SkClose(s);
      return 0;
    }
    if (!link->watch(s)) link->close_connection(s);
    QX_LOG(kTopic, 3, 0, "%s: New connection established", fn);
    return 0;
  }
  // A client that left just before the next one came is not a reason to
  // turn the newcomer away: its end is handled first.
  if (link->sendingfd_ != ws::INVALID_SOCKET && link->connection_ended(link->sendingfd_))
    rcv_handler(link->sendingfd_, link);
  // Tested afresh, because handling the old client's end clears sendingfd_; the newcomer then
  // takes its place in this same call.
  if (link->sendingfd_ == ws::INVALID_SOCKET) {
    T_socket s = link->accept_one(listener);
    if (s == ws::INVALID_SOCKET) {
      if (!link->accept_paused_) QX_LOG(kTopic, 1, -2, "%s: accept failed", fn);
      return 0;
    }
    // Set before watch, so that close_connection resets it when the handlers cannot be registered.
    link->sendingfd_ = s;
    QX_LOG(kTopic, 3, 0, "%s: New connection established", fn);
    if (!link->watch(s)) link->close_connection(s);
    return 0;
  }
  QX_LOG(kTopic, 2, 0, "%s: sendingfd already exists. closing it gracefully", fn);
  T_socket s = link->accept_one(listener);
  if (s == ws::INVALID_SOCKET) return 0;
  // The surplus client has to be accepted, or it would keep the listener readable. Its socket is
  // closed at its first readability, that is, when it sends something or leaves.
  if (T_event_set_in(s, reject_handler, link) != 0)
    SkClose(s);
  else
    link->rejected_.push_back(s);
  return 0;
}

int tcp_link::reject_handler(T_socket s, void* argument) {
  auto* link = static_cast<tcp_link*>(argument);
  QX_LOG(kTopic, 3, 0, "%s: Deleting socket 0x%x", link->names_.reject, static_cast<unsigned>(s));
  // Taken off the list before the close, so that shutdown does not later close a descriptor number
  // that belongs to something else by then.
  std::erase(link->rejected_, s);
  T_event_del_in(s);
  SkClose(s);
  link->resume_accepting();
  return 0;
}

int tcp_link::rcv_handler(T_socket s, void* argument) {
  auto* link = static_cast<tcp_link*>(argument);
  const char* fn = link->names_.rcv;
  // One read per call; the remainder stays in the socket for the next readiness. With 10000 bytes
  // waiting, the owner can get 4096, 4096 and 1808. TCP keeps no message boundaries, so a chunk
  // may hold part of a message or several.
  const int n = recv_now(s, link->chunk_->data, static_cast<int>(PIPE_CHUNK_READ));
  if (n > 0) {
    link->chunk_->length = static_cast<std::uint32_t>(n);
    link->chunk_->pipeID = static_cast<std::uint32_t>(s);
    if (link->receive_)
      link->receive_(link->chunk_, link->opaque_);
    else
      QX_LOG(kTopic, 1, 0, "%s: no RECV func!!!", fn);
    return 0;
  }
  // Zero bytes means the peer ended the stream in order, reported as 342. A reset is reported as
  // 341 and other read errors as 343.
  if (n == 0) {
    link->onerror(VELL_REAS_PIPE_STOPPED, s, true);
    return 0;
  }
  const int error = ws::last_socket_error();
  // Nothing to read after all, so the connection stays as it is and the loop will call again.
  if (error == plat::WSAEWOULDBLOCK || error == plat::WSAEINTR) return 0;
  if (error == plat::WSAECONNRESET || error == plat::WSAECONNABORTED) {
    QX_LOG(kTopic, 2, -2, "%s: RST received on socket 0x%x", fn, static_cast<unsigned>(s));
    link->onerror(VELL_REAS_PIPE_BROKEN, s, true);
    return 0;
  }
  QX_LOG(kTopic, 2, -2, "%s: read failed on socket 0x%x", fn, static_cast<unsigned>(s));
  link->onerror(VELL_REAS_PIPE_READ_FAILED, s, true);
  return 0;
}

// An exceptional condition on the socket is taken as a reset without reading, so bytes not yet
// read are dropped with the connection.
int tcp_link::broken_handler(T_socket s, void* argument) {
  auto* link = static_cast<tcp_link*>(argument);
  QX_LOG(kTopic, 2, 0, "%s: RST received on socket 0x%x", link->names_.broken, static_cast<unsigned>(s));
  link->onerror(VELL_REAS_PIPE_BROKEN, s, true);
  return 0;
}

// Reports failure through its result alone; the error callback is not called for a connection that
// never came about.
bool tcp_link::socket_connect(const char* host, int port) {
  const char* fn = names_.socket_connect;
  if (std::strlen(host) > kMaxHostName) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE]: hostname is too long!!!", fn);
    return false;
  }
  YxWinsockInit();
  T_socket s = SkSocket(AF_INET, SOCK_STREAM, 0);
  if (s == ws::INVALID_SOCKET) {
    QX_LOG(kTopic, 1, -2, "%s: [SEVERE]: Failed to create socket!!!", fn);
    return false;
  }
  if (port == 0) port = kDefaultPort;
  hostent* entry = ws::gethostbyname(host);
  if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) {
    QX_LOG(kTopic, 1, -2, "%s: [SEVERE]: Failed to host_addr from gethostbyname", fn);
    SkClose(s);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The address is copied because the hostent belongs to the library and the next lookup may
  // overwrite it. The address type checked above makes these four bytes of IPv4.
  std::memcpy(&addr.sin_addr, entry->h_addr_list[0], sizeof addr.sin_addr);
  if (SkConnect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    QX_LOG(kTopic, 1, -2, "%s: [SEVERE]: Failed to connect to 0x%08x on tcp port %d", fn, ntohl(addr.sin_addr.s_addr),
           port);
    SkClose(s);
    return false;
  }
  sendingfd_ = s;
  if (!watch(s)) {
    close_connection(s);
    return false;
  }
  return true;
}

int tcp_link::connect(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque, const char* port) {
  const char* fn = names_.connect;
  keep_callbacks(receive, error, third);
  opaque_ = opaque;
  if (sendingfd_ != ws::INVALID_SOCKET) {
    QX_LOG(kTopic, 2, 0, "%s: sendingfd socket already exists. Closing it.", fn);
    // The replaced connection is closed without a callback: the owner asked for a new one and
    // hears nothing about the old.
    close_connection(sendingfd_);
  }
  // May stay 0 here; socket_connect puts in the default, and the log line below does the same for
  // its text.
  const int number = port ? std::atoi(port) : 0;
  if (!socket_connect("127.0.0.1", number)) {
    QX_LOG(kTopic, 1, 0, "%s: [SEVERE]: Failed to connect to socket", fn);
    return 0;
  }
  QX_LOG(kTopic, 3, 0, "%s: Successfully connected to socket on port %d", fn, number == 0 ? kDefaultPort : number);
  return 1;
}

int tcp_link::send(const void* bytes, std::uint32_t length, std::uint32_t pipeID) {
  const char* fn = names_.send;
  T_socket s = sendingfd_;
  // TcpPipe ignores pipeID. TcpMultiPipe uses it when serving several clients, or when it has no
  // single connection; a number that is not in the table fails without a callback.
  if (per_object_ && (multi_ || s == ws::INVALID_SOCKET)) {
    s = static_cast<T_socket>(pipeID);
    if (!filed(s)) {
      QX_LOG(kTopic, 1, 0, "%s: [SEVERE]: pipeID %d was not found", fn, static_cast<int>(pipeID));
      return 0;
    }
  }
  // No connection to write on (the client left, or none came yet) is a
  // failed write, reported with no socket to close.
  int n = -1;
  // Only TcpPipe gets here, since the other transport has already returned or found a socket.
  if (s == ws::INVALID_SOCKET) {
    ws::set_last_socket_error(plat::WSAENOTCONN);
  } else if (output_.count(s)) {
    // Earlier bytes still wait: these go behind them.
    return queue(s, static_cast<const char*>(bytes), length) ? 1 : 0;
  } else {
    // If the socket takes 3000 of 5000 bytes, the other 2000 are queued from offset 3000. A result
    // of 1 therefore means accepted for sending, not received by the peer.
    n = ws::send(s, static_cast<const char*>(bytes), static_cast<int>(length), MSG_DONTWAIT);
    // A full socket counts as zero bytes taken, so the whole message goes into the queue instead
    // of failing.
    if (n < 0 && ws::last_socket_error() == plat::WSAEWOULDBLOCK) n = 0;
    if (n >= 0 && n < static_cast<int>(length))
      return queue(s, static_cast<const char*>(bytes) + n, length - static_cast<std::uint32_t>(n)) ? 1 : 0;
  }
  if (n == static_cast<int>(length)) return 1;
  if (n < 0)
    QX_LOG(kTopic, 1, -2, "%s: [SEVERE]: Failed to write to socket (len=%d), error", fn, static_cast<int>(length));
  else
    QX_LOG(kTopic, 1, 0, "%s: Wrong length written to socket, written: %d out of: %d", fn, n, static_cast<int>(length));
  // TcpPipe leaves the socket to its owner; TcpMultiPipe closes it.
  onerror(VELL_REAS_PIPE_WRITE_FAILED, s, per_object_);
  return 0;
}

// Queues what the socket could not take; false when the connection was
// dropped because its queue would grow too long.
bool tcp_link::queue(T_socket s, const char* bytes, std::size_t length) {
  auto found = output_.find(s);
  const std::size_t queued = found == output_.end() ? 0 : found->second.bytes.size();
  // The limit covers old and new bytes together: 250000 queued plus 20000 new exceeds 262144. The
  // connection is dropped rather than the message alone, since a message may already be partly
  // written and the peer would find a hole in the stream.
  if (queued + length > TCP_LINK_MAX_QUEUED) {
    drop_writer(s, "its peer does not read what it is sent");
    return false;
  }
  if (found == output_.end()) {
    // The write handler exists only while a queue does. A socket that can take data is writable
    // nearly all the time, and watching it without need would keep the loop spinning.
    if (T_event_env_set_out(nullptr, s, write_handler, this) != 0) {
      drop_writer(s, "its socket cannot be watched for writing");
      return false;
    }
    // The time is taken once, when the queue comes into being. Later appends and partial writes do
    // not move it, so the queue must become completely empty within the limit.
    found = output_.emplace(s, output{std::string(), T_env_now(nullptr)}).first;
  }
  found->second.bytes.append(bytes, length);
  // One timer serves all queues of the link; drain_check works out the next due time itself.
  if (!drain_timer_) drain_timer_ = T_event_sched(TCP_LINK_DRAIN_TIMEOUT_MS, drain_check, this) != 0;
  return true;
}

void tcp_link::forget_output(T_socket s) {
  // A queue entry and its write handler are removed together, and the handler only if there was an
  // entry.
  if (output_.erase(s)) T_event_env_del_out(nullptr, s);
  if (output_.empty() && drain_timer_) {
    T_event_desched(drain_check, this);
    drain_timer_ = false;
  }
}

// A connection that cannot take what it is sent is closed; its owner hears
// 344, as of a write that failed.
void tcp_link::drop_writer(T_socket s, const char* why) {
  QX_LOG(kTopic, 1, 0, "%s: [SEVERE]: closing connection 0x%x: %s", names_.send, static_cast<unsigned>(s), why);
  // Closes for both transports, unlike a plain failed write: bytes already accepted by send are
  // lost here, so the stream cannot go on.
  onerror(VELL_REAS_PIPE_WRITE_FAILED, s, true);
}

int tcp_link::write_handler(T_socket s, void* argument) {
  auto* link = static_cast<tcp_link*>(argument);
  auto found = link->output_.find(s);
  // Without a queue there is nothing to write, so the handler removes itself instead of being
  // called again and again.
  if (found == link->output_.end()) {
    T_event_env_del_out(nullptr, s);
    return 0;
  }
  std::string& bytes = found->second.bytes;
  const int n = ws::send(s, bytes.data(), static_cast<int>(bytes.size()), MSG_DONTWAIT);
  if (n < 0) {
    const int error = ws::last_socket_error();
    if (error == plat::WSAEWOULDBLOCK || error == plat::WSAEINTR) return 0;
    QX_LOG(kTopic, 1, -2, "%s: [SEVERE]: Failed to write to socket (len=%d), error", link->names_.send,
           static_cast<int>(bytes.size()));
    link->onerror(VELL_REAS_PIPE_WRITE_FAILED, s, true);
    return 0;
  }
  // Only the part taken is removed; with 2000 queued and 1500 written, the last 500 wait for the
  // next call.
  bytes.erase(0, static_cast<std::size_t>(n));
  // This destroys the entry that bytes refers to, so nothing may use bytes afterwards.
  if (bytes.empty()) link->forget_output(s);
  return 0;
}

// Closes the connections whose queue has waited too long; runs again when
// the oldest remaining queue's time is up.
int tcp_link::drain_check(void* argument) {
  auto* link = static_cast<tcp_link*>(argument);
  // The timer has fired, so forget_output must not try to cancel it while connections are dropped
  // below.
  link->drain_timer_ = false;
  const double now = T_env_now(nullptr);
  // Collected first, because dropping a connection erases from output_ and would upset the loop
  // over it.
  std::vector<T_socket> late;
  double oldest = now;
  for (const auto& [s, out] : link->output_) {
    if (now - out.since >= TCP_LINK_DRAIN_TIMEOUT_MS)
      late.push_back(s);
    else
      oldest = std::min(oldest, out.since);
  }
  // The error callback of one drop may close other connections on the list, so each is looked up
  // again before it is dropped.
  for (T_socket s : late)
    if (link->output_.count(s)) link->drop_writer(s, "its peer has not read what it was sent in time");
  if (!link->output_.empty() && !link->drain_timer_) {
    // Queues made at 0 and 20000 ms share the check at 30000. The first is dropped, the second has
    // 20000 left, and the timer is set to 20001; the extra millisecond makes up for the fraction
    // cut off by the cast.
    const auto wait = static_cast<std::int64_t>(oldest + TCP_LINK_DRAIN_TIMEOUT_MS - now) + 1;
    link->drain_timer_ = T_event_sched(wait, drain_check, link) != 0;
  }
  return 0;
}

int tcp_link::close(std::uint32_t pipeID) {
  const char* fn = names_.close;
  if (multi_) {
    if (pipeID == 0) {
      // A new iterator stands on the first entry; the keys are taken by
      // count, since socket 0 is a key that reads as none.
      std::vector<T_socket> all;
      hash_iter* it = hash_iter_create(clients_);
      for (int n = it ? hash_count(clients_) : 0; n > 0; --n)
        all.push_back(static_cast<T_socket>(reinterpret_cast<std::intptr_t>(hash_iter_next_key(it))));
      hash_iter_free(it);
      // The sockets were gathered beforehand because each close removes an entry from the table
      // being walked.
      for (T_socket s : all) close_connection(s);
      return 1;
    }
    const T_socket s = static_cast<T_socket>(pipeID);
    if (!filed(s)) {
      QX_LOG(kTopic, 1, 0, "%s: cannot close connection. conenction %d was not found", fn, static_cast<int>(pipeID));
      return 0;
    }
    close_connection(s);
    return 1;
  }
  // With a single connection pipeID is ignored, and having nothing to close counts as success.
  if (sendingfd_ == ws::INVALID_SOCKET) return 1;
  const T_socket s = sendingfd_;
  // The same order as in close_connection, but this path returns whether SkClose succeeded.
  forget_output(s);
  T_event_del_in(s);
  T_event_del_exp(s);
  sendingfd_ = ws::INVALID_SOCKET;
  const int closed = SkClose(s) == 0 ? 1 : 0;
  resume_accepting();
  return closed;
}

// The result speaks of the listener alone: a client gets 0 even though its connection was closed.
int tcp_link::shutdown() {
  const char* fn = names_.shutdown;
  close(0);
  // Clients turned away but not yet closed are in no other record, so they have to be closed from
  // this list.
  for (T_socket s : rejected_) {
    T_event_del_in(s);
    SkClose(s);
  }
  rejected_.clear();
  if (listenfd_ == ws::INVALID_SOCKET) {
    QX_LOG(kTopic, 3, 0, "%s: no listening socket", fn);
    return 0;
  }
  // The timer holds the link's address and must not outlive the listener it would resume.
  if (accept_timer_) T_event_desched(accept_resume, this);
  accept_timer_ = accept_paused_ = false;
  T_event_del_in(listenfd_);
  const int closed = SkClose(listenfd_);
  listenfd_ = ws::INVALID_SOCKET;
  return closed == 0 ? 1 : 0;
}

// Closes nothing. Handlers that still run find null callbacks and skip them, and the next init or
// connect can install new ones.
void tcp_link::destroy() {
  receive_ = nullptr;
  error_ = nullptr;
  third_ = nullptr;
  opaque_ = nullptr;
}

// ---- TcpPipe ---------------------------------------------------------------

int TcpPipe::pipe_if_server_init(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                                 const char* port) {
  // The mode is set on each start because the shared link may have been a client before. Without
  // multi no table is made, so there is no failure to check.
  tcpipe_state().set_mode(true, false);
  return tcpipe_state().server_init(receive, error, third, opaque, port);
}

int TcpPipe::pipe_if_connect(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque, const char* port) {
  tcpipe_state().set_mode(false, false);
  return tcpipe_state().connect(receive, error, third, opaque, port);
}

int TcpPipe::pipe_if_send(const void* bytes, std::uint32_t length, std::uint32_t pipeID) {
  return tcpipe_state().send(bytes, length, pipeID);
}

// Always closes the one connection, whatever number is given.
int TcpPipe::pipe_if_close(std::uint32_t) { return tcpipe_state().close(0); }
int TcpPipe::pipe_if_shutdown() { return tcpipe_state().shutdown(); }
void TcpPipe::pipe_if_destroy() { tcpipe_state().destroy(); }

// ---- TcpMultiPipe ----------------------------------------------------------

TcpMultiPipe::TcpMultiPipe(int server, int multi) : link_(new tcp_link(kTcpMultiPipeNames, true, &g_multi_chunk)) {
  QX_LOG(kTopic, 4, 0, "%s: server %d, multi %d", "TcpMultiPipe Ctor", server, multi);
  if (!link_->set_mode(server != 0, multi != 0)) QX_LOG(kTopic, 1, 0, "%s: could not create clients hash",
                                                        "TcpMultiPipe Ctor");
}

// Shutdown has to come first, as the link's destructor leaves its sockets and handlers in place.
TcpMultiPipe::~TcpMultiPipe() { delete link_; }

int TcpMultiPipe::pipe_if_server_init(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                                      const char* port) {
  return link_->server_init(receive, error, third, opaque, port);
}

// Uses the single connection and works for an object built as a client; the mode stays as the
// constructor set it.
int TcpMultiPipe::pipe_if_connect(pipe_rcv_cb receive, pipe_err_cb error, void* third, void* opaque,
                                  const char* port) {
  return link_->connect(receive, error, third, opaque, port);
}

int TcpMultiPipe::pipe_if_send(const void* bytes, std::uint32_t length, std::uint32_t pipeID) {
  return link_->send(bytes, length, pipeID);
}

int TcpMultiPipe::pipe_if_close(std::uint32_t pipeID) { return link_->close(pipeID); }
int TcpMultiPipe::pipe_if_shutdown() { return link_->shutdown(); }
void TcpMultiPipe::pipe_if_destroy() { link_->destroy(); }
