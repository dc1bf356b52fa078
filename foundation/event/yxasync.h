// yxasync_conn: an outgoing TCP stream on the T_event loop with exact-length
// (or line-by-line) reads, a growing output buffer, an inactivity time-out,
// a connect time-out, and one handler that the connection calls whenever a
// read completes, the output drains, or the connection is made or fails.
// Its I/O goes through a replaceable transport table (IOFuncs): plain
// sockets by default, TLS when a layer installs its own functions.
//
// What callers may rely on:
// - Every call is made on the loop thread of the connection's environment.
// - The handler returns -1 (error) or 0 (close) to end the connection, a
//   value above 0 to go on. It is called:
//     connected:          (conn, opaque, 0)
//     connect failed or timed out: (none, opaque, 0), once; the connection
//                         then ends
//     a read completed:   (conn, input buffer, bytes received); in line
//                         mode once per line: (conn, line, length), the
//                         line NUL-terminated in place
//     the output drained: (conn, none, 0)
//   and again, in the same form, while nothing is requested (or input is
//   paused) and nothing is queued (or output is paused), unless
//   YXASYNC_VOLATILE is set; after 100 such repeated calls the connection
//   ends ("infinite loop"). A handler swapped in during a call (push or pop)
//   is the one called next.
// - Ending is deferred: yxasync_end_conn marks the connection closing and
//   the teardown runs from a 0 ms timer, so a handler may end its own
//   connection and return. The end handler (and those saved on the handler
//   stack, newest first) are called once, at the teardown; the connection
//   is freed after them.
// - Requests: yxasync_conn_get(n) asks for the input buffer to hold n bytes
//   (counted from its start) before the handler is called. Bytes already
//   held count; a request they already satisfy is delivered at once,
//   without a read.
// - Time-outs run on the environment's clock (T_env_set_clock).
// - Log lines go to topic "yxasync".
#pragma once

#include <cstdint>

#include "foundation/event/tevent.h"

struct yxasync_conn;

typedef int (*yxasync_handler_t)(yxasync_conn *conn, void *data, int length);
typedef void (*yxasync_end_handler_t)(yxasync_conn *conn);
typedef void (*yxasync_free_t)(void *pointer);

// Flags (yxasync_set_flags / yxasync_clear_flags).
enum : unsigned {
  YXASYNC_PARTIAL = 0x1,          // call the handler after every read
  YXASYNC_VOLATILE = 0x2,         // the handler may leave nothing requested and nothing queued
  YXASYNC_NO_READ_TIMEOUT = 0x4,  // no inactivity time-out while only waiting for input
  YXASYNC_LINEMODE = 0x8,         // deliver input line by line
  YXASYNC_KEEP_REQUEST = 0x10,    // keep a completed request and its bytes
  YXASYNC_STRIP_CR = 0x20,        // line mode: CR LF is one terminator
};

// Input and output states.
enum { YXASYNC_IO_NORMAL = 0, YXASYNC_IO_PAUSED = 1, YXASYNC_IO_SKIP = 2 };

// Close reasons.
enum { YXASYNC_CLOSE_PEER = 1, YXASYNC_CLOSE_READ_ERROR = 4, YXASYNC_CLOSE_WRITE_ERROR = 8 };

// Results of a transport's read and write besides a byte count: 0 the peer
// closed, -1 an error (the Winsock error says whether to wait: WSAEINTR or
// WSAEWOULDBLOCK), or this: repeat the call later.
constexpr int YXASYNC_RETRY = -6;

// The input and output buffers reach at most this many bytes.
constexpr int YXASYNC_MAX_BUF = 0x4000000;
// A write pass hands the transport at most this many bytes.
constexpr int YXASYNC_MAX_WRITE = 0x9000;

// The transport table. Any slot may be none; without read or write,
// recv/send on the socket are used.
struct IOFuncs {
  int (*read)(void *context, char *buffer, int length);
  // The buffer is the connection's output buffer at the first unsent byte;
  // the transport may change it in place (encrypt). After YXASYNC_RETRY the
  // same bytes are offered again (perhaps moved, perhaps with more after
  // them).
  int (*write)(void *context, char *buffer, int length);
  // Told of every block appended to the output buffer, as it lies there.
  void (*on_send)(void *context, const char *data, int length);
  // Used instead of closesocket at the teardown.
  int (*close)(void *context);
  // Non-zero when the transport holds input that select cannot see
  // (decrypted bytes already buffered): a read pass then runs without
  // waiting for the socket.
  int (*pending)(void *context);
};

struct yxasync_buf {
  char *mem;
  int capacity;
};

struct yxasync_bindopt;
struct yxasync_stack_entry;
struct yxasync_transport;

struct yxasync_conn {
  // ---- Set by the owner ------------------------------------------------
  yxasync_handler_t handler;
  int state;  // free for the handler's owner; saved and restored by the handler stack
  yxasync_handler_t oob_handler;      // out-of-band reads, when set
  yxasync_handler_t timeout_handler;  // inactivity: (conn, none, 0); 1 keeps the connection
  yxasync_end_handler_t end_handler;
  int timeout;  // inactivity time-out in ms, 0 for none

  // ---- Kept by the library (read-only for owners) ----------------------
  int closing;
  T_socket sock;
  T_env *env;
  double timeout_rearmed;  // clock reading of the inactivity timer's last re-arm

  yxasync_buf inbuf;
  int in_requested;
  int in_received;
  int in_state;

  yxasync_buf outbuf;
  int out_queued;
  int out_sent;
  int out_state;

  unsigned flags;

  // Network order.
  std::uint32_t local_addr;
  std::uint16_t local_port;
  std::uint32_t peer_addr;
  std::uint16_t peer_port;

  void *opaque;
  yxasync_free_t opaque_free;

  yxasync_stack_entry *stack;  // newest first
  int close_reason;
  yxasync_transport *transport;
  char *err_str;
  int max_buf;

  // Bookkeeping.
  bool mux;             // watched through WSAEventSelect (after the connect)
  bool connecting;      // the connect is pending
  bool reg_in, reg_out, reg_exp;  // select-mode registrations present
  bool in_suspended, out_suspended, oob_suspended;
  bool read_scheduled, write_scheduled;
  bool timer_scheduled;  // the inactivity timer is pending
  bool request_served;   // the handler had the completed request (kept requests)
  bool in_restored;      // the current handler call restored input (yxasync_conn_restore_input)
};

// ---- Connecting ----------------------------------------------------------

// Local port choices.
enum {
  YXASYNC_PORT_ANY = 0,        // any port (a bind failure is only traced)
  YXASYNC_PORT_RESERVED = -1,  // the first free port from 1023 down to 512
};

// Bind options (the system passes none).
enum { BINDOPT_VRID = 1, BINDOPT_IPADDR = 2 };
struct yxasync_bindopt {
  int type;
  int vrid;                // BINDOPT_VRID: only 0 is accepted
  std::uint32_t ip_addr;   // BINDOPT_IPADDR: the local address, network order
};

// Connects to address:port (network order) from the local port choice
// (YXASYNC_PORT_ANY, YXASYNC_PORT_RESERVED, or a port number, bound with
// SO_REUSEADDR) on the default environment; timeout_ms > 0 limits the
// connect. The local address is MSP_SOMEIP_ADDR's when it is set (read
// once), else any. The result is the pending connection, or none after the
// handler was told (none, opaque, 0). yxasync_connect runs the connection in
// mux mode (WSAEventSelect) once connected; yxasync_connect_e stays in
// select mode.
yxasync_conn *yxasync_connect(std::uint32_t address, std::uint16_t port, int port_choice,
                              yxasync_handler_t handler, void *opaque, int timeout_ms);
yxasync_conn *yxasync_connect_e(std::uint32_t address, std::uint16_t port, int port_choice,
                                yxasync_handler_t handler, void *opaque, int timeout_ms);

// The steps of yxasync_connect, for callers that need them apart.
// A non-blocking TCP socket bound as the port choice and the bind option
// (none: no option) say: 0, or -1 after an error line, the handler told
// (none, opaque, 0) and the socket closed.
int yxasync_create_socket_bindopt(int port_choice, yxasync_handler_t handler, void *opaque,
                                  T_socket *out_socket, const yxasync_bindopt *bindopt);
// Starts the connect of `s` on env (none: the default one).
yxasync_conn *yxasync_make_connection(T_env *env, T_socket s, std::uint32_t address, std::uint16_t port,
                                      yxasync_handler_t handler, void *opaque, int timeout_ms);
yxasync_conn *yxasync_make_connection_e_bindopt(T_env *env, T_socket s, std::uint32_t address,
                                                std::uint16_t port, yxasync_handler_t handler,
                                                void *opaque, int timeout_ms);

// The process-wide local address of new connections (network order).
std::uint32_t yxasync_bind_addr();

// ---- Reading and writing -------------------------------------------------

// Asks for the input buffer to hold n bytes before the handler is called,
// and makes the input state normal: 0, or -1 (none; n negative; n above the
// buffer limit, which ends the connection).
int yxasync_conn_get(yxasync_conn *conn, int n);
void yxasync_conn_cancel_get(yxasync_conn *conn);  // nothing requested
void yxasync_conn_reset_read(yxasync_conn *conn);  // no bytes held
// Puts bytes into the empty input buffer as if they had been received (a
// layer that borrowed the connection's reads gives its user's partial read
// back). They stay when the handler call that put them returns, even after
// a completed request. 0, or -1 (bytes already held, closing, no memory).
int yxasync_conn_restore_input(yxasync_conn *conn, const void *data, int length);

// Appends to the output buffer (telling the transport's on_send) and makes
// the output state normal: 0, or -1 (closing, no memory, above the limit).
// The bytes go out after the current handler call; outside one, call
// yxasync_flush.
int yxasync_conn_send(yxasync_conn *conn, const void *data, int length);
// Takes back the unsent output after its first `keep` bytes (a transport
// that must not send them yet keeps them itself): the count taken back.
int yxasync_conn_drop_output(yxasync_conn *conn, int keep);
// Runs a write pass now; unless keep_scheduled is set, a write pass already
// scheduled is dropped. A write of 0 bytes counts as an error here. 0, or
// -1 when the connection is closing or ended in the pass.
int yxasync_flush(yxasync_conn *conn, int keep_scheduled);

// Recomputes what the connection waits for (reads, writes, the inactivity
// timer): the select rule, the mux rule, or the rule of the connection's
// mode. Needed after changing requests or states outside a handler call.
void yxasync_set_events(yxasync_conn *conn);
void yxasync_set_WSAevents(yxasync_conn *conn);
void yxasync_update_events(yxasync_conn *conn);

int yxasync_set_flags(yxasync_conn *conn, unsigned bits);    // 0, -1 for none
int yxasync_clear_flags(yxasync_conn *conn, unsigned bits);  // 0, -1 for none

// ---- Opaque, handler stack, transport --------------------------------------

// Frees the previous opaque with its free function (unless it is the same
// pointer), then sets the new one.
void yxasync_set_opaque(yxasync_conn *conn, void *opaque, yxasync_free_t free_fn);

// Saves handler, resume_state, end handler, opaque and its free function,
// clears opaque, free function, state and end handler, and installs
// `handler`: 1, or -1 without memory.
int yxasync_push_handler(yxasync_conn *conn, yxasync_handler_t handler, int resume_state);
// Restores the newest saved entry (the current opaque is freed through
// yxasync_set_opaque); the state becomes the saved resume state: 1, or -1
// when the stack is empty.
int yxasync_pop_handler(yxasync_conn *conn);

// A transport table (the caller keeps it for as long as connections use it),
// or none ("CreateIOFuncs: could not allocate mem.").
IOFuncs *CreateIOFuncs(int (*read)(void *, char *, int), int (*write)(void *, char *, int),
                       void (*on_send)(void *, const char *, int), int (*close)(void *),
                       int (*pending)(void *));
// Binds a table and its context (freed with free_fn when the binding goes).
// An existing binding is freed first. 0, or -1.
int yxasync_set_transport(yxasync_conn *conn, IOFuncs *table, void *context, yxasync_free_t free_fn);
void *yxasync_get_transport_ctx(yxasync_conn *conn);
// Frees the context with its free function and drops the binding.
void yxasync_free_transport(yxasync_conn *conn);

// ---- Miscellany ------------------------------------------------------------

int yxasync_set_err_str(yxasync_conn *conn, const char *text);  // 0, -1 without memory
int yxasync_get_max_buf(yxasync_conn *conn, int *out_limit);    // 0
// Ends the connection: the first call marks it closing, cancels its timers,
// deletes its registrations and schedules the teardown; later calls only
// trace.
void yxasync_end_conn(yxasync_conn *conn);
// Dotted text of a network-order address, in a 256-byte buffer of the
// calling thread.
const char *yxasync_ip_str(std::uint32_t address);
