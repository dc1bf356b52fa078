// Making a connection: the socket with its local address and port choice,
// the non-blocking connect with its time-out, and the switch to the
// connection's reading and writing once connected.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/event/yxasync.h"
#include "foundation/event/yxasync_internal.h"
#include "foundation/os/mt.h"
#include "foundation/os/yxos.h"
#include "foundation/os/yxsock.h"
#include "platform/error/error.h"

namespace ws = plat::sock;

namespace {

// The scan for YXASYNC_PORT_RESERVED runs downwards over these bounds, both included, so it tries
// at most 1023 - 512 + 1 = 512 ports.
constexpr int kLowPortFirst = 1023;
constexpr int kLowPortLast = 512;

int yxasync_connect_timeout(void *conn);
int yxasync_connected_timer(void *conn);

// Refuses a bind option the way a client may not use it: 0, or -1.
int handle_bind_opts(T_socket s, const yxasync_bindopt *opt, bool client, std::uint32_t *local) {
  // Without an option *local stays as the caller set it. The BINDOPT_IPADDR case is the one that
  // writes it.
  if (!opt) return 0;
  switch (opt->type) {
    case BINDOPT_VRID:
      if (opt->vrid == -1 && client) {
        QX_LOG(kYxasyncTopic, 1, 0, "handle_bind_opts: (sock=%d) virtual router id -1 is not supported for clients", s);
        return -1;
      }
      // A virtual router id chooses no address, so *local is left alone and the caller falls back
      // to yxasync_bind_addr.
      if (SkSetVR(s, opt->vrid) != 0) {
        QX_LOG(kYxasyncTopic, 1, 0, "handle_bind_opts: SkSetVR(%d, %d)  failed", s, opt->vrid);
        return -1;
      }
      return 0;
    case BINDOPT_IPADDR:
      if (!client) {
        QX_LOG(kYxasyncTopic, 1, 0, "handle_bind_opts: (sock=%d) BINDOPT_IPADDR is not supported for servers", s);
        return -1;
      }
      *local = opt->ip_addr;
      return 0;
    default:
      QX_LOG(kYxasyncTopic, 1, 0, "handle_bind_opts: error: invalid bind option");
      return -1;
  }
}

// The address is already in network order, while the port is in host order and converted here.
// Port 0 lets the system choose. The result is that of the bind call, so a caller can read the
// socket error right after a failure.
int bind_port(T_socket s, std::uint32_t address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return ws::bind(s, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
}

// A failed socket creation: the error line, the handler told, the socket
// closed.
int create_failed(const char *what, T_socket s, yxasync_handler_t handler, void *opaque) {
  QxReportError(0, -1, "%s", what);
  // INVALID_SOCKET marks a failure from before a socket existed, when there is nothing to close.
  if (s != ws::INVALID_SOCKET) SkClose(s);
  // The handler hears of the failure here, so callers that get -1 must not tell it again.
  if (handler) handler(nullptr, opaque, 0);
  return -1;
}

// Stores addresses and ports in network order, as sockaddr_in holds them. A failed lookup is only
// logged: the peer fields then keep what make_connection put there, and the local ones stay as
// they were.
void read_addresses(yxasync_conn *c) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (ws::getsockname(c->sock, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
    c->local_addr = sa.sin_addr.s_addr;
    c->local_port = sa.sin_port;
  } else {
    QX_LOG(kYxasyncTopic, 2, -2, "yxasync_connected: %d: getsockname", c->sock);
  }
  sa = sockaddr_in{};
  // The length is both input and output, so it is set again before the second lookup.
  len = sizeof sa;
  if (ws::getpeername(c->sock, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
    c->peer_addr = sa.sin_addr.s_addr;
    c->peer_port = sa.sin_port;
  } else {
    QX_LOG(kYxasyncTopic, 2, -2, "yxasync_connected: %d: getpeername", c->sock);
  }
}

// Drops the connect's own write and exception registrations.
void drop_connect_registrations(yxasync_conn *c) {
  // The time-out goes with the registrations, otherwise it could still fire on a connection that
  // is already made. The read registration stays, since both modes start from it.
  T_event_env_desched(c->env, yxasync_connect_timeout, c);
  if (c->reg_out) {
    T_event_env_del_out(c->env, c->sock);
    c->reg_out = false;
  }
  if (c->reg_exp) {
    T_event_env_del_exp(c->env, c->sock);
    c->reg_exp = false;
  }
}

// Tells the handler that the connect failed (once: a closing connection was
// told already) and ends the connection.
void connect_failed(yxasync_conn *c) {
  if (c->closing) return;
  c->connecting = false;
  // The handler gets no connection, and its result is ignored: the connection ends whatever it
  // returns.
  if (c->handler) c->handler(nullptr, c->opaque, 0);
  yxasync_end_conn(c);
}

// Finishes a successful connect, entered from write readiness or from the 0 ms timer. It clears
// the connect's watches, installs the out-of-band one, records the addresses and lets the handler
// make its first requests. Only then does it set up reading and writing for the chosen mode, so
// that the final event update sees those requests.
void yxasync_connected(yxasync_conn *c) {
  T_event_env_desched(c->env, yxasync_connected_timer, c);
  drop_connect_registrations(c);
  if (c->closing) {
    QX_LOG(kYxasyncTopic, 5, 0, "yxasync_connected: connection already closed %d", c->sock);
    return;
  }
  c->connecting = false;
  // During a pending connect the exception set meant failure; from here on it means out-of-band
  // data. If this registration fails, the connection goes on without it and reg_exp stays false.
  if (T_event_env_set_exp(c->env, c->sock, yxasync_do_mux_oob, c) == 0) {
    c->reg_exp = true;
    c->oob_suspended = false;
  }
  read_addresses(c);
  // A connection without a handler counts as an error and is ended below.
  const int r = c->handler ? c->handler(c, c->opaque, 0) : -1;
  // The handler may have ended its own connection. The teardown is deferred, so c can still be
  // read here, but its result no longer matters and nothing more may be registered.
  if (c->closing) return;
  if (r < 0) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_connected: %d: handler returned with error", c->sock);
    yxasync_end_conn(c);
    return;
  }
  if (r == 0) {
    yxasync_end_conn(c);
    return;
  }
  if (c->mux) {
    // Mux mode: the read registration gives way to the WSAEventSelect one,
    // which watches both directions.
    c->mux = false;
    if (c->reg_in) {
      T_event_env_del_in(c->env, c->sock);
      c->reg_in = false;
    }
    if (T_event_mux_set(c->env, c->sock, yxasync_do_mux_in, yxasync_do_mux_out, c) != 0) {
      QX_LOG(kYxasyncTopic, 1, 0, "yxasync_connected: %d: T_event_mux_set failed", c->sock);
      yxasync_end_conn(c);
      return;
    }
    // Set again only after T_event_mux_set succeeded. On the failure path above, the flag is
    // therefore false when yxasync_end_conn runs, in line with there being no mux registration.
    c->mux = true;
    c->in_suspended = c->out_suspended = false;
    yxasync_set_WSAevents(c);
  } else {
    // Select mode keeps the read registration made by yxasync_do_new_conn. The write one was
    // removed with the connect's watches and is made anew with the ordinary write callback.
    if (T_event_env_set_out(c->env, c->sock, yxasync_do_mux_out, c) != 0) {
      QX_LOG(kYxasyncTopic, 1, 0, "yxasync_connected: %d: T_event_env_set_out failed", c->sock);
      yxasync_end_conn(c);
      return;
    }
    c->reg_out = true;
    c->out_suspended = false;
    yxasync_set_events(c);
  }
}

int yxasync_connected_cb(T_socket s, void *p) {
  yxasync_conn *c = static_cast<yxasync_conn *>(p);
  if (s != c->sock) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_connected: internal bug: %d != %d", s, c->sock);
    return 0;
  }
  yxasync_connected(c);
  return 0;
}

int yxasync_connected_timer(void *p) {
  yxasync_connected(static_cast<yxasync_conn *>(p));
  return 0;
}

// Called when the exception set reports the pending socket. The watches are dropped before the
// closing check, so they go even if the connection is already ending.
int yxasync_connected_failed(T_socket s, void *p) {
  yxasync_conn *c = static_cast<yxasync_conn *>(p);
  if (s != c->sock) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_connected_failed: internal bug: %d!=%d", s, c->sock);
    return 0;
  }
  drop_connect_registrations(c);
  if (c->closing) return 0;
  // SO_ERROR holds the reason the non-blocking connect failed. It serves the log line only; the
  // handler is not given it.
  int error = 0;
  int len = sizeof error;
  ws::getsockopt(c->sock, ws::WS_SOL_SOCKET, ws::WS_SO_ERROR, reinterpret_cast<char *>(&error), &len);
  QX_LOG(kYxasyncTopic, 2, error, "yxasync_connected_failed: %d from exception", c->sock);
  connect_failed(c);
  return 0;
}

// Fires only while the connect is pending, since drop_connect_registrations cancels it on success
// and on failure. The connect's watches are left for yxasync_end_conn to delete.
int yxasync_connect_timeout(void *p) {
  yxasync_conn *c = static_cast<yxasync_conn *>(p);
  if (c->closing) return 0;
  QX_LOG(kYxasyncTopic, 2, 0, "yxasync_connect_timeout: %d timedout", c->sock);
  connect_failed(c);
  return 0;
}

// Takes over the socket: on failure it is closed here or, once a connection object exists, by that
// object's teardown. Each failing path tells the handler once and returns none, so the caller must
// neither close the socket nor report the failure again.
yxasync_conn *make_connection(T_env *env, T_socket s, std::uint32_t address, std::uint16_t port,
                              yxasync_handler_t handler, void *opaque, int timeout_ms, bool mux) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  // No htons here, unlike bind_port: the caller passes the port in network order already.
  sa.sin_port = port;
  bool pending = false;
  if (SkConnect(s, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
    const int e = ws::last_socket_error();
    // These two errors are the normal answer of a non-blocking connect that is still under way.
    // Others are final.
    if (e != plat::WSAEINPROGRESS && e != plat::WSAEWOULDBLOCK) {
      QX_LOG(kYxasyncTopic, 2, -2, "yxasync_make_connection: connect to %s failed", yxasync_ip_str(address));
      if (handler) handler(nullptr, opaque, 0);
      SkClose(s);
      return nullptr;
    }
    pending = true;
  }
  yxasync_conn *c = yxasync_do_new_conn(env, s);
  if (!c) {
    if (handler) handler(nullptr, opaque, 0);
    // yxasync_do_new_conn does not close the socket when it fails, so that is done here.
    SkClose(s);
    return nullptr;
  }
  c->handler = handler;
  c->opaque = opaque;
  c->opaque_free = nullptr;
  c->peer_addr = address;
  c->peer_port = port;
  c->mux = false;
  c->connecting = true;
  // Remembered until the connect completes; then the connection switches.
  if (mux) c->mux = true;
  // A connect that completed at once is reported through a 0 ms timer rather than directly, so the
  // caller has the returned pointer before its handler runs.
  if (pending) {
    // Readiness for writing means connected, the exception set a failure.
    T_event_env_del_out(c->env, s);
    T_event_env_del_exp(c->env, s);
    // These callbacks stand in for the ordinary write and out-of-band ones that
    // yxasync_do_new_conn registered, which were deleted just above. yxasync_connected puts the
    // ordinary ones back.
    c->reg_out = T_event_env_set_out(c->env, s, yxasync_connected_cb, c) == 0;
    c->reg_exp = T_event_env_set_exp(c->env, s, yxasync_connected_failed, c) == 0;
    c->out_suspended = c->oob_suspended = false;
    if (!c->reg_out || !c->reg_exp) {
      QX_LOG(kYxasyncTopic, 1, 0, "yxasync_make_connection: %d: cannot watch the connect", s);
      // The object lives on until its deferred teardown, but the caller gets none and cannot touch
      // it.
      connect_failed(c);
      return nullptr;
    }
    // With a time-out of 0 or less no timer is set, and the wait lasts until the socket reports
    // success or failure.
    if (timeout_ms > 0 && !T_event_env_sched(c->env, timeout_ms, yxasync_connect_timeout, c)) {
      connect_failed(c);
      return nullptr;
    }
  } else if (!T_event_env_sched(c->env, 0, yxasync_connected_timer, c)) {
    connect_failed(c);
    return nullptr;
  }
  return c;
}

}  // namespace

// Both callbacks are local to this file, so other code cancels them through this function. The
// timers hold a bare pointer to the connection and must be gone before it is freed.
void yxasync_cancel_connect_timers(yxasync_conn *conn) {
  T_event_env_desched(conn->env, yxasync_connect_timeout, conn);
  T_event_env_desched(conn->env, yxasync_connected_timer, conn);
}

// Creates a zeroed connection with all three select-mode registrations, or returns none with
// nothing left registered. The socket remains the caller's on failure.
yxasync_conn *yxasync_do_new_conn(T_env *env, T_socket s) {
  yxasync_conn *c = new (std::nothrow) yxasync_conn{};
  if (!c) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_do_new_conn: calloc(1,%d) failed", static_cast<int>(sizeof(yxasync_conn)));
    return nullptr;
  }
  c->env = env ? env : T_env_default();
  c->sock = s;
  c->max_buf = YXASYNC_MAX_BUF;
  c->reg_in = T_event_env_set_in(c->env, s, yxasync_do_mux_in, c) == 0;
  c->reg_exp = T_event_env_set_exp(c->env, s, yxasync_do_mux_oob, c) == 0;
  c->reg_out = T_event_env_set_out(c->env, s, yxasync_do_mux_out, c) == 0;
  if (!c->env || !c->reg_in || !c->reg_exp || !c->reg_out) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_do_new_conn: %d: registration failed", s);
    // Undoes just the registrations that succeeded, before the delete, because they carry a
    // pointer to c.
    if (c->reg_in) T_event_env_del_in(c->env, s);
    if (c->reg_exp) T_event_env_del_exp(c->env, s);
    if (c->reg_out) T_event_env_del_out(c->env, s);
    delete c;
    return nullptr;
  }
  yxasync_set_events(c);
  return c;
}

std::uint32_t yxasync_bind_addr() {
  static std::once_flag once;
  static std::uint32_t address = htonl(INADDR_ANY);
  // The first call settles the address for the whole process, and concurrent callers wait for it.
  // Later changes to the environment variable have no effect. An early return from the lambda
  // leaves INADDR_ANY in place.
  std::call_once(once, [] {
    const char *value = std::getenv("MSP_SOMEIP_ADDR");
    if (!value) {
      QX_LOG(kYxasyncTopic, 5, 0, "yxasync_bind_addr: binding to %s", "localhost");
      return;
    }
    // Every form inet_addr takes: dotted with one to four parts, each
    // decimal, octal or hexadecimal ("127.1", "0x7f000001").
    in_addr parsed{};
    // inet_aton returns 0 for text it cannot parse, unlike the socket calls here, where 0 is
    // success. For example, "127.1" is accepted and gives 127.0.0.1.
    if (inet_aton(value, &parsed) == 0) {
      QxReportError(0, 0, "yxasync_bind_addr: MSP_SOMEIP_ADDR is not an IPv4 address (%.64s); binding to any address",
                    value);
      return;
    }
    address = parsed.s_addr;
    QX_LOG(kYxasyncTopic, 5, 0, "yxasync_bind_addr: binding to %s", yxasync_ip_str(address));
  });
  return address;
}

int yxasync_create_socket_bindopt(int port_choice, yxasync_handler_t handler, void *opaque,
                                  T_socket *out_socket, const yxasync_bindopt *bindopt) {
  // Set first, so that the caller finds INVALID_SOCKET after any failure below.
  if (out_socket) *out_socket = ws::INVALID_SOCKET;
  // The accepted range is -1 to 65535: -1 asks for a reserved port, 0 for any port, the rest are
  // port numbers.
  if (port_choice < YXASYNC_PORT_RESERVED || port_choice > 65535)
    return create_failed("yxasync_create_socket_bindopt: invalid port choice", ws::INVALID_SOCKET, handler,
                         opaque);
  T_socket s = SkSocket(AF_INET, SOCK_STREAM, 0);
  if (s == ws::INVALID_SOCKET)
    return create_failed("yxasync_create_socket_bindopt: socket()", s, handler, opaque);

  std::uint32_t local = 0;
  bool have_local = false;
  if (bindopt) {
    if (handle_bind_opts(s, bindopt, true, &local) != 0)
      return create_failed("yxasync_create_socket_bindopt: failed to set bind option", s, handler, opaque);
    // Only BINDOPT_IPADDR supplies an address. With BINDOPT_VRID the process-wide one is still
    // used.
    have_local = bindopt->type == BINDOPT_IPADDR;
  }
  if (!have_local) local = yxasync_bind_addr();

  if (port_choice == YXASYNC_PORT_ANY) {
    // Not fatal, because connect gives an unbound socket a local address and port by itself.
    if (bind_port(s, local, 0) != 0) QX_LOG(kYxasyncTopic, 2, -2, "yxasync_create_socket_bindopt: bind(any port)");
  } else if (port_choice == YXASYNC_PORT_RESERVED) {
    bool bound = false;
    // Only a port in use moves the search on: with 1023 and 1022 taken, the third try binds 1021.
    // Another error, such as a missing privilege for low ports, would recur on each port and ends
    // the search at once.
    for (int p = kLowPortFirst; p >= kLowPortLast && !bound; --p) {
      if (bind_port(s, local, p) == 0) {
        bound = true;
      } else if (ws::last_socket_error() != plat::WSAEADDRINUSE) {
        return create_failed("yxasync_create_socket_bindopt: bind(low port)", s, handler, opaque);
      }
    }
    if (!bound)
      return create_failed("yxasync_create_socket_bindopt: failed to bind to a reserved port", s, handler, opaque);
  } else {
    // SO_REUSEADDR has to be set before the bind to have effect. It lets a fixed port be bound
    // again while an earlier connection from it is still in TIME_WAIT.
    int on = 1;
    if (ws::setsockopt(s, ws::WS_SOL_SOCKET, ws::WS_SO_REUSEADDR, reinterpret_cast<const char *>(&on),
                       sizeof on) != 0)
      return create_failed("yxasync_create_socket_bindopt: setsockopt(SO_REUSEADDR)", s, handler, opaque);
    if (bind_port(s, local, port_choice) != 0)
      return create_failed("yxasync_create_socket_bindopt: bind(low port)", s, handler, opaque);
  }
  // Must come before the connect, which would otherwise block the loop thread until it was
  // decided.
  if (!SkSetNonBlocking(s))
    return create_failed("yxasync_create_socket_bindopt: SkSetNonBlock()", s, handler, opaque);
  if (out_socket) *out_socket = s;
  return 0;
}

yxasync_conn *yxasync_make_connection(T_env *env, T_socket s, std::uint32_t address, std::uint16_t port,
                                      yxasync_handler_t handler, void *opaque, int timeout_ms) {
  return make_connection(env, s, address, port, handler, opaque, timeout_ms, true);
}

yxasync_conn *yxasync_make_connection_e_bindopt(T_env *env, T_socket s, std::uint32_t address,
                                                std::uint16_t port, yxasync_handler_t handler,
                                                void *opaque, int timeout_ms) {
  return make_connection(env, s, address, port, handler, opaque, timeout_ms, false);
}

yxasync_conn *yxasync_connect(std::uint32_t address, std::uint16_t port, int port_choice,
                              yxasync_handler_t handler, void *opaque, int timeout_ms) {
  T_socket s = ws::INVALID_SOCKET;
  // The handler has already been told of this failure by create_failed, so none is returned
  // without another call.
  if (yxasync_create_socket_bindopt(port_choice, handler, opaque, &s, nullptr) != 0) return nullptr;
  return yxasync_make_connection(nullptr, s, address, port, handler, opaque, timeout_ms);
}

yxasync_conn *yxasync_connect_e(std::uint32_t address, std::uint16_t port, int port_choice,
                                yxasync_handler_t handler, void *opaque, int timeout_ms) {
  T_socket s = ws::INVALID_SOCKET;
  if (yxasync_create_socket_bindopt(port_choice, handler, opaque, &s, nullptr) != 0) return nullptr;
  return yxasync_make_connection_e_bindopt(nullptr, s, address, port, handler, opaque, timeout_ms);
}

// Each call on a thread overwrites the text of the one before. Copy the result before formatting a
// second address, or both pointers show the later one.
const char *yxasync_ip_str(std::uint32_t address) {
  static MtKey *key = nullptr;
  char *buffer = static_cast<char *>(MtThreadLocal(&key, 256, nullptr));
  static thread_local char fallback[256];
  // The fallback is also per thread, so the function has a buffer to return even when
  // MtThreadLocal gives none.
  if (!buffer) buffer = fallback;
  YxIpToStr(buffer, address);
  return buffer;
}
