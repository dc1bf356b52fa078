// The connection's buffers, read and write passes, handler loop, interest,
// inactivity time-out, handler stack, transport binding and teardown.

#include "foundation/event/yxasync.h"

#include <sys/socket.h>

#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/event/yxasync_internal.h"
#include "foundation/os/yxsock.h"
#include "platform/error/error.h"

namespace ws = plat::sock;

namespace {

// Trace lines show a pointer as bare hex digits, whole at any width.
std::uintptr_t hex_of(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

int yxasync_call_mux_in(void *conn);
int yxasync_call_mux_out(void *conn);
int yxasync_mux_timeout(void *conn);
int yxasync_do_end_conn(void *conn);

// Room for `needed` bytes and one more, so that a line can always be
// terminated after its last byte: 0, or -1.
int yxasync_connbuf_realloc(yxasync_conn *c, yxasync_buf *b, int needed) {
  if (needed > c->max_buf) {
    QX_LOG(kYxasyncTopic, 1, 0,
           "yxasync_connbuf_realloc: Connection buffer overflow. Cannot allocate %d bytes of memory. Limit is "
           "%d.",
           needed, c->max_buf);
    return -1;
  }
  if (b->capacity > needed) return 0;
  int size = needed + 1024;
  char *p = static_cast<char *>(std::realloc(b->mem, static_cast<size_t>(size)));
  if (!p) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_connbuf_realloc: realloc(%" PRIxPTR ", %d) failed", hex_of(b->mem), size);
    return -1;
  }
  b->mem = p;
  b->capacity = size;
  return 0;
}

// The end of the first line in the first n bytes: the index of its
// terminator (NUL, LF, or the CR of CR LF), or -1.
int find_line_end(const char *b, int n) {
  for (int i = 0; i < n; ++i) {
    if (b[i] == '\0' || b[i] == '\n') return i;
    if (b[i] == '\r' && i + 1 < n && b[i + 1] == '\n') return i;
  }
  return -1;
}

bool transport_pending(yxasync_conn *c) {
  return c->transport && c->transport->funcs && c->transport->funcs->pending &&
         c->transport->funcs->pending(c->transport->context) != 0;
}

// Whether the bytes already held answer the request, so that the handler
// can be called without reading. In line mode too only a complete request
// (or the partial flag, after a read) hands lines over.
bool input_ready(yxasync_conn *c) {
  if (c->in_requested <= 0 || c->in_state == YXASYNC_IO_PAUSED || c->in_received <= 0) return false;
  return c->in_received >= c->in_requested && !c->request_served;
}

int conn_read(yxasync_conn *c, char *buffer, int length, bool oob) {
  if (oob) {
    unsigned long at_mark = 0;
    if (SkIoctl(c->sock, ws::WS_SIOCATMARK, &at_mark) != 0) {
      QX_LOG(kYxasyncTopic, 1, -2, "yxasync_read: ioctl(%d, SIOCATMARK", c->sock);
      return -1;
    }
    return ws::recv(c->sock, buffer, length, at_mark ? MSG_OOB : 0);
  }
  if (c->transport && c->transport->funcs && c->transport->funcs->read)
    return c->transport->funcs->read(c->transport->context, buffer, length);
  return SkRecv(c->sock, buffer, length);
}

int conn_write(yxasync_conn *c, char *buffer, int length) {
  if (c->transport && c->transport->funcs && c->transport->funcs->write)
    return c->transport->funcs->write(c->transport->context, buffer, length);
  return SkSend(c->sock, buffer, length);
}

// ---- Registrations ---------------------------------------------------------

void suspend_read(yxasync_conn *c) {
  if (!c->in_suspended) {
    if (c->mux)
      T_event_WSA_suspend_in(c->env, c->sock);
    else if (c->reg_in)
      T_event_env_suspend_in(c->env, c->sock);
    c->in_suspended = true;
  }
  if (c->reg_exp && !c->oob_suspended) {
    T_event_env_suspend_exp(c->env, c->sock);
    c->oob_suspended = true;
  }
}

void resume_read(yxasync_conn *c) {
  if (c->in_suspended) {
    if (c->mux)
      T_event_WSA_resume_in(c->env, c->sock);
    else if (c->reg_in)
      T_event_env_resume_in(c->env, c->sock);
    c->in_suspended = false;
  }
  if (c->reg_exp && c->oob_suspended) {
    T_event_env_resume_exp(c->env, c->sock);
    c->oob_suspended = false;
  }
}

void suspend_write(yxasync_conn *c) {
  if (c->out_suspended) return;
  if (c->mux)
    T_event_WSA_suspend_out(c->env, c->sock);
  else if (c->reg_out)
    T_event_env_suspend_out(c->env, c->sock);
  c->out_suspended = true;
}

void resume_write(yxasync_conn *c) {
  if (!c->out_suspended) return;
  if (c->mux)
    T_event_WSA_resume_out(c->env, c->sock);
  else if (c->reg_out)
    T_event_env_resume_out(c->env, c->sock);
  c->out_suspended = false;
}

// Interest recomputation. Registrations are suspended and resumed the way
// the connection is watched (select or WSAEventSelect); the mux rule also
// schedules a write pass, since FD_WRITE comes again only after a send that
// would have blocked.
void set_interest(yxasync_conn *c, bool mux_rule) {
  const char *name = mux_rule ? "yxasync_set_WSAevents" : "yxasync_set_events";
  if (c->closing) {
    QX_LOG(kYxasyncTopic, 5, 0, "%s: connection %d already closed", name, c->sock);
    return;
  }
  if (c->connecting) return;  // the connect's own registrations stay as they are

  // A kept request that the handler already had asks for nothing more: the
  // socket stays readable and a read pass would have nothing to read.
  const bool served = c->request_served && c->in_received >= c->in_requested;
  const bool want_read = c->in_requested > 0 && c->in_state != YXASYNC_IO_PAUSED && !served &&
                         yxasync_connbuf_realloc(c, &c->inbuf, c->in_requested) == 0;
  if (want_read) {
    if (transport_pending(c) || input_ready(c)) {
      if (!c->read_scheduled && T_event_env_sched(c->env, 0, yxasync_call_mux_in, c)) c->read_scheduled = true;
    } else if (c->read_scheduled && !((c->flags & YXASYNC_LINEMODE) && c->in_received > 0)) {
      T_event_env_desched(c->env, yxasync_call_mux_in, c);
      c->read_scheduled = false;
    }
    // Armed in either case: a scheduled pass may find that the transport
    // needs more from the socket after all.
    resume_read(c);
  } else {
    suspend_read(c);
    if (c->read_scheduled) {
      QX_LOG(kYxasyncTopic, 5, 0, "%s: descheduling call mux in (conn id=%d)", name, c->sock);
      T_event_env_desched(c->env, yxasync_call_mux_in, c);
      c->read_scheduled = false;
    }
  }

  const bool want_write = c->out_queued - c->out_sent > 0 && c->out_state != YXASYNC_IO_PAUSED;
  if (want_write) {
    resume_write(c);
    if (mux_rule && !c->write_scheduled && T_event_env_sched(c->env, 0, yxasync_call_mux_out, c))
      c->write_scheduled = true;
  } else {
    suspend_write(c);
  }

  // The inactivity timer of a busy connection with a long time-out moves at
  // most once a second; a timer that is not pending is always scheduled.
  const bool run = c->timeout > 0 && (want_write || (want_read && !(c->flags & YXASYNC_NO_READ_TIMEOUT)));
  if (run) {
    const double now = T_env_now(c->env);
    if (!c->timer_scheduled || now - c->timeout_rearmed >= 1000 || c->timeout < 10000) {
      if (T_event_env_sched(c->env, c->timeout, yxasync_mux_timeout, c)) {
        c->timer_scheduled = true;
        c->timeout_rearmed = now;
      }
    }
  } else if (c->timer_scheduled) {
    T_event_env_desched(c->env, yxasync_mux_timeout, c);
    c->timer_scheduled = false;
  }
}

// ---- Handler loop ------------------------------------------------------------

enum Pass { PASS_IN, PASS_OUT };

int call_handler(yxasync_conn *c, void *data, int length, bool oob) {
  yxasync_handler_t h = (oob && c->oob_handler) ? c->oob_handler : c->handler;
  if (!h) return -1;
  return h(c, data, length);
}

// Line mode: hands over the lines held at the buffer's start, then a partial
// line when the buffer is full or nothing is requested. Only a result of 1
// takes the next line; any other leaves the rest for a later pass. The last
// handler result, 1 when none was called.
int deliver_lines(yxasync_conn *c, bool oob, bool *called) {
  int r = 1;
  *called = false;
  while (c->in_received > 0 && r == 1 && c->in_state == YXASYNC_IO_NORMAL && !c->closing) {
    char *b = c->inbuf.mem;
    const int n = c->in_received;
    const int end = find_line_end(b, n);
    if (end >= 0) {
      int consumed = end + 1;
      if (b[end] == '\r' && (c->flags & YXASYNC_STRIP_CR)) {
        b[end + 1] = '\0';
        consumed = end + 2;
      }
      b[end] = '\0';
      *called = true;
      r = call_handler(c, b, end, oob);
      if (c->closing) return r;
      // The handler may have dropped the held bytes (yxasync_conn_reset_read);
      // the buffer may have moved.
      if (c->in_received >= consumed) {
        std::memmove(c->inbuf.mem, c->inbuf.mem + consumed, static_cast<size_t>(c->in_received - consumed));
        c->in_received -= consumed;
      }
      continue;
    }
    const bool full = c->in_requested > 0 && n >= c->in_requested;
    if (!full && c->in_requested > 0) break;
    QX_LOG(kYxasyncTopic, 5, 0, "yxasync_do_mux_in: %d: linemode: buffer is full, %s.", c->sock,
           "calling handler with partial line");
    // Terminated after its last byte: the buffer always has room for it.
    if (yxasync_connbuf_realloc(c, &c->inbuf, n) != 0) return -1;
    b = c->inbuf.mem;
    b[n] = '\0';
    *called = true;
    r = call_handler(c, b, n, oob);
    if (!c->closing) c->in_received = 0;
    break;
  }
  return r;
}

// Runs the handler until it requests input or queues output (or, with
// VOLATILE, once). false when the connection ended.
bool handler_loop(yxasync_conn *c, Pass pass, bool complete, bool oob) {
  const char *name = pass == PASS_IN ? "yxasync_do_mux_in" : "yxasync_do_mux_out";
  for (int calls = 1;; ++calls) {
    int r;
    if (pass == PASS_IN && (c->flags & YXASYNC_LINEMODE) && c->in_received > 0) {
      bool called = false;
      r = deliver_lines(c, oob, &called);
      // No whole line to give (input paused, or a line still incomplete):
      // an unterminated buffer is not handed over.
      if (!called) return true;
    } else if (pass == PASS_IN) {
      c->in_restored = false;
      r = call_handler(c, c->inbuf.mem, c->in_received, oob);
    } else
      r = call_handler(c, nullptr, 0, false);
    if (c->closing) return false;  // the handler ended its connection
    if (r < 0) {
      QX_LOG(kYxasyncTopic, 1, 0, "%s: %d: handler returned with error", name, c->sock);
      yxasync_end_conn(c);
      return false;
    }
    if (r == 0) {
      QX_LOG(kYxasyncTopic, 5, 0, "%s: %d: handler closed connection", name, c->sock);
      yxasync_end_conn(c);
      return false;
    }
    if (complete) {
      // In line mode the delivered lines have already left the buffer; what
      // is left is the start of the next line, kept so that the next read
      // completes it instead of losing it.
      if (!(c->flags & (YXASYNC_KEEP_REQUEST | YXASYNC_LINEMODE)) && !c->in_restored) c->in_received = 0;
      complete = false;
    }
    const bool idle = (c->in_requested == 0 || c->in_state == YXASYNC_IO_PAUSED) &&
                      (c->out_queued - c->out_sent == 0 || c->out_state == YXASYNC_IO_PAUSED);
    if (!idle || (c->flags & YXASYNC_VOLATILE)) return true;
    if (calls > 100) {
      QX_LOG(kYxasyncTopic, 1, 0, "%s: %d: infinite loop", name, c->sock);
      yxasync_end_conn(c);
      return false;
    }
  }
}

// ---- Passes ------------------------------------------------------------------

// A read pass. True when it delivered input without reading the socket
// itself: bytes already held, or bytes from a transport's read, which may
// have come from the transport's own buffer.
bool read_pass(yxasync_conn *c, bool oob) {
  if (c->closing || c->connecting) return false;
  if (c->in_state == YXASYNC_IO_SKIP) {
    c->in_state = YXASYNC_IO_NORMAL;
    yxasync_update_events(c);
    return false;
  }
  if (c->in_state == YXASYNC_IO_PAUSED) return false;

  bool socket_unread = true;
  if (!input_ready(c)) {
    const int need = c->in_requested - c->in_received;
    // Nothing requested: nothing is read (a read of 0 bytes would look like
    // the peer's close).
    if (need <= 0) return false;
    if (yxasync_connbuf_realloc(c, &c->inbuf, c->in_requested) != 0) {
      QX_LOG(kYxasyncTopic, 1, 0, "yxasync_do_mux_in: requested input buffer length to big (%d)", c->in_requested);
      yxasync_end_conn(c);
      return false;
    }
    const int n = conn_read(c, c->inbuf.mem + c->in_received, need, oob);
    if (n == YXASYNC_RETRY) {
      QX_LOG(kYxasyncTopic, 5, 0, "yxasync_do_mux_in:  SSL should retry");
      return false;
    }
    if (n == -1) {
      const int e = ws::last_socket_error();
      if (e == plat::WSAEINTR || e == plat::WSAEWOULDBLOCK) return false;
      c->close_reason = YXASYNC_CLOSE_READ_ERROR;
      QX_LOG(kYxasyncTopic, 1, -2, "yxasync_do_mux_in: %d: read", c->sock);
      yxasync_end_conn(c);
      return false;
    }
    if (n == 0) {
      c->close_reason = YXASYNC_CLOSE_PEER;
      QX_LOG(kYxasyncTopic, 5, 0, "yxasync_do_mux_in: %d: peer closed connection", c->sock);
      yxasync_end_conn(c);
      return false;
    }
    if (n < 0 || n > need) {
      QX_LOG(kYxasyncTopic, 1, 0, "yxasync_do_mux_in: %d Unknown error %d", c->sock, n);
      yxasync_end_conn(c);
      return false;
    }
    c->in_received += n;
    socket_unread = !oob && c->transport && c->transport->funcs && c->transport->funcs->read;
  }

  const bool complete = c->in_requested > 0 && c->in_received >= c->in_requested;
  if (complete || (c->flags & YXASYNC_PARTIAL)) {
    if (complete) {
      if (c->flags & YXASYNC_KEEP_REQUEST)
        c->request_served = true;  // a new request (or dropped bytes) makes it deliverable again
      else
        c->in_requested = 0;
    }
    if (!handler_loop(c, PASS_IN, complete, oob)) return false;
  }
  if (c->in_requested > c->max_buf) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_do_mux_in: requested input buffer length to big (%d)", c->in_requested);
    yxasync_end_conn(c);
    return false;
  }
  yxasync_update_events(c);
  return socket_unread;
}

// 0, or -1 when the connection is closing or ended here.
int write_pass(yxasync_conn *c, bool flush) {
  if (c->closing) return -1;
  if (c->connecting) return 0;
  const int left = c->out_queued - c->out_sent;
  if (left <= 0) return 0;
  if (c->out_state == YXASYNC_IO_SKIP) {
    c->out_state = YXASYNC_IO_NORMAL;
    yxasync_update_events(c);
    return 0;
  }
  if (c->out_state == YXASYNC_IO_PAUSED) return 0;

  const int length = left < YXASYNC_MAX_WRITE ? left : YXASYNC_MAX_WRITE;
  const int n = conn_write(c, c->outbuf.mem + c->out_sent, length);
  if (n == YXASYNC_RETRY) {
    QX_LOG(kYxasyncTopic, 5, 0, "yxasync_do_mux_out: %d: SSL retry", c->sock);
    return 0;
  }
  if (n == -1) {
    const int e = ws::last_socket_error();
    if (e == plat::WSAEINTR || e == plat::WSAEWOULDBLOCK) return 0;
    c->close_reason = YXASYNC_CLOSE_WRITE_ERROR;
    QX_LOG(kYxasyncTopic, 1, -2, "yxasync_do_mux_out: %d: write", c->sock);
    yxasync_end_conn(c);
    return -1;
  }
  if (n == 0) {
    if (flush) {
      c->close_reason = YXASYNC_CLOSE_WRITE_ERROR;
      QX_LOG(kYxasyncTopic, 1, 0, "yxasync_do_mux_out: in flush and couldn't write");
    } else {
      c->close_reason = YXASYNC_CLOSE_PEER;
      QX_LOG(kYxasyncTopic, 5, 0, "yxasync_do_mux_out: %d: peer closed connection", c->sock);
    }
    yxasync_end_conn(c);
    return -1;
  }
  if (n < 0 || n > length) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_do_mux_out: %d: Unknown error %d", c->sock, n);
    yxasync_end_conn(c);
    return -1;
  }
  c->out_sent += n;
  if (c->out_sent >= c->out_queued) {
    c->out_queued = c->out_sent = 0;
    if (!handler_loop(c, PASS_OUT, false, false)) return -1;
  }
  if (c->in_requested > c->max_buf) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_do_mux_out: requested input buffer length to big (%d)", c->in_requested);
    yxasync_end_conn(c);
    return -1;
  }
  yxasync_update_events(c);
  return 0;
}

// ---- Timers ------------------------------------------------------------------

int yxasync_call_mux_in(void *p) {
  yxasync_conn *c = static_cast<yxasync_conn *>(p);
  c->read_scheduled = false;
  if (c->closing) return 0;
  if (!transport_pending(c) && !input_ready(c))
    QX_LOG(kYxasyncTopic, 5, 0, "%s: %d: internal error: inbuf.state=%d",
           c->mux ? "yxasync_call_WSAmux_in" : "yxasync_call_mux_in", c->sock, c->in_state);
  read_pass(c, false);
  return 0;
}

int yxasync_call_mux_out(void *p) {
  yxasync_conn *c = static_cast<yxasync_conn *>(p);
  c->write_scheduled = false;
  if (c->closing) return 0;
  write_pass(c, false);
  return 0;
}

int yxasync_mux_timeout(void *p) {
  yxasync_conn *c = static_cast<yxasync_conn *>(p);
  c->timer_scheduled = false;
  if (c->closing) return 0;
  QX_LOG(kYxasyncTopic, 2, 0, "yxasync_mux_timeout: %d: timed out after %d miliseconds", c->sock, c->timeout);
  QX_LOG(kYxasyncTopic, 2, 0, "yxasync_mux_timeout: %d: inbuf: %d/%d outbuf: %d/%d state: %x %d", c->sock,
         c->in_received, c->in_requested, c->out_sent, c->out_queued, c->flags, c->state);
  if (!c->timeout_handler) {
    yxasync_end_conn(c);
    return 0;
  }
  QX_LOG(kYxasyncTopic, 5, 0, "yxasync_mux_timeout: %d: calling handler %" PRIxPTR, c->sock,
         reinterpret_cast<std::uintptr_t>(c->timeout_handler));
  const int r = c->timeout_handler(c, nullptr, 0);
  if (c->closing) return 0;
  if (r != 1) {
    yxasync_end_conn(c);
    return 0;
  }
  // Kept: the rule of the connection's own mode, so that a mux-mode
  // connection keeps its WSAEventSelect registration.
  yxasync_update_events(c);
  return 0;
}

void free_entry_opaque(yxasync_conn *c) {
  if (c->opaque && c->opaque_free) {
    QX_LOG(kYxasyncTopic, 5, 0, "yxasync_do_end_conn: %d: calling %p to free opaque %p", c->sock,
           reinterpret_cast<void *>(c->opaque_free), c->opaque);
    c->opaque_free(c->opaque);
  }
  c->opaque = nullptr;
  c->opaque_free = nullptr;
}

int yxasync_do_end_conn(void *p) {
  yxasync_conn *c = static_cast<yxasync_conn *>(p);
  QX_LOG(kYxasyncTopic, 5, 0, "yxasync_do_end_conn: closing connection %d (conn=%" PRIxPTR ")", c->sock, hex_of(p));
  if (c->end_handler) c->end_handler(c);
  free_entry_opaque(c);
  if (c->transport && c->transport->funcs && c->transport->funcs->close) {
    c->transport->funcs->close(c->transport->context);
  } else if (c->sock != ws::INVALID_SOCKET && SkClose(c->sock) != 0) {
    QX_LOG(kYxasyncTopic, 1, -2, "yxasync_close: close(%d)", c->sock);
  }
  std::free(c->inbuf.mem);
  std::free(c->outbuf.mem);
  c->inbuf = yxasync_buf{nullptr, 0};
  c->outbuf = yxasync_buf{nullptr, 0};
  c->in_requested = c->in_received = 0;
  c->out_queued = c->out_sent = 0;
  while (yxasync_stack_entry *e = c->stack) {
    c->stack = e->next;
    c->state = e->resume_state;
    c->opaque = e->opaque;
    c->opaque_free = e->opaque_free;
    if (e->end_handler) e->end_handler(c);
    free_entry_opaque(c);
    delete e;
  }
  std::free(c->err_str);
  c->err_str = nullptr;
  yxasync_free_transport(c);
  QX_LOG(kYxasyncTopic, 5, 0, "yxasync_do_end_conn: end closing connection %" PRIxPTR " %d", hex_of(p), c->sock);
  delete c;
  return 0;
}

}  // namespace

// ---- Registration callbacks ------------------------------------------------------

namespace {

// The connection of a registration callback, or none (reported) when the
// callback came for another socket.
yxasync_conn *for_socket(T_socket s, void *p, const char *name) {
  yxasync_conn *c = static_cast<yxasync_conn *>(p);
  if (s == c->sock) return c;
  QX_LOG(kYxasyncTopic, 1, 0, "%s: internal bug: %d != %d", name, s, c->sock);
  return nullptr;
}

}  // namespace

int yxasync_do_mux_in(T_socket s, void *p) {
  yxasync_conn *c = for_socket(s, p, "yxasync_do_mux_in");
  if (!c) return 0;
  // In mux mode the read event that called us is used up, and it comes
  // again only after a read of the socket. A pass that did not read the
  // socket re-arms it with a peek, so that bytes waiting there are not left
  // unannounced while the connection still wants input.
  if (read_pass(c, false) && c->mux && !c->closing && !c->in_suspended) {
    char byte;
    ws::recv(c->sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  }
  return 0;
}

int yxasync_do_mux_oob(T_socket s, void *p) {
  if (yxasync_conn *c = for_socket(s, p, "yxasync_do_mux_in")) read_pass(c, true);
  return 0;
}

int yxasync_do_mux_out(T_socket s, void *p) {
  if (yxasync_conn *c = for_socket(s, p, "yxasync_do_mux_out")) write_pass(c, false);
  return 0;
}

// ---- Public calls --------------------------------------------------------------

int yxasync_conn_get(yxasync_conn *conn, int n) {
  if (!conn) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_conn_get: NULL conn");
    return -1;
  }
  if (n > conn->max_buf) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_conn_get: requested length too big (%d). Closing the connection.", n);
    yxasync_end_conn(conn);
    return -1;
  }
  if (n < 0) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_conn_get: invalid requested length (%d)", n);
    return -1;
  }
  conn->in_requested = n;
  conn->in_state = YXASYNC_IO_NORMAL;
  conn->request_served = false;
  return 0;
}

void yxasync_conn_cancel_get(yxasync_conn *conn) {
  if (!conn) return;
  conn->in_requested = 0;
  conn->request_served = false;
}

void yxasync_conn_reset_read(yxasync_conn *conn) {
  if (!conn) return;
  conn->in_received = 0;
  conn->request_served = false;
}

int yxasync_conn_restore_input(yxasync_conn *conn, const void *data, int length) {
  if (!conn || conn->closing || conn->in_received != 0 || length < 0 || (length > 0 && !data)) return -1;
  if (length == 0) return 0;
  if (yxasync_connbuf_realloc(conn, &conn->inbuf, length) != 0) return -1;
  std::memcpy(conn->inbuf.mem, data, static_cast<size_t>(length));
  conn->in_received = length;
  conn->request_served = false;
  conn->in_restored = true;
  return 0;
}

int yxasync_conn_send(yxasync_conn *conn, const void *data, int length) {
  if (!conn) return -1;
  if (conn->closing) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_conn_send: connection closing");
    return -1;
  }
  if (length < 0 || (length > 0 && !data)) return -1;
  if (length == 0) return 0;
  // Sent bytes leave the buffer's front before it grows, so that steady
  // traffic that never drains completely keeps the buffer at the size of
  // what is still unsent.
  if (conn->out_sent > 0 && static_cast<long long>(conn->out_queued) + length >= conn->outbuf.capacity) {
    const int unsent = conn->out_queued - conn->out_sent;
    std::memmove(conn->outbuf.mem, conn->outbuf.mem + conn->out_sent, static_cast<size_t>(unsent));
    conn->out_queued = unsent;
    conn->out_sent = 0;
  }
  const long long needed = static_cast<long long>(conn->out_queued) + length;
  if (yxasync_connbuf_realloc(conn, &conn->outbuf, needed > conn->max_buf ? conn->max_buf + 1 : static_cast<int>(needed)) != 0) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_conn_send: yxasync_connbuf_realloc() failed");
    return -1;
  }
  char *at = conn->outbuf.mem + conn->out_queued;
  std::memcpy(at, data, static_cast<size_t>(length));
  conn->out_queued += length;
  conn->out_state = YXASYNC_IO_NORMAL;
  if (conn->transport && conn->transport->funcs && conn->transport->funcs->on_send)
    conn->transport->funcs->on_send(conn->transport->context, at, length);
  return 0;
}

int yxasync_conn_drop_output(yxasync_conn *conn, int keep) {
  if (!conn || keep < 0) return 0;
  const int unsent = conn->out_queued - conn->out_sent;
  if (keep >= unsent) return 0;
  conn->out_queued = conn->out_sent + keep;
  if (keep == 0) conn->out_queued = conn->out_sent = 0;
  return unsent - keep;
}

int yxasync_flush(yxasync_conn *conn, int keep_scheduled) {
  if (!conn || conn->closing) return -1;
  if (!keep_scheduled && conn->write_scheduled) {
    T_event_env_desched(conn->env, yxasync_call_mux_out, conn);
    conn->write_scheduled = false;
  }
  return write_pass(conn, true);
}

void yxasync_set_events(yxasync_conn *conn) {
  if (conn) set_interest(conn, false);
}

void yxasync_set_WSAevents(yxasync_conn *conn) {
  if (conn) set_interest(conn, true);
}

void yxasync_update_events(yxasync_conn *conn) {
  if (conn) set_interest(conn, conn->mux);
}

int yxasync_set_flags(yxasync_conn *conn, unsigned bits) {
  if (!conn) return -1;
  conn->flags |= bits;
  return 0;
}

int yxasync_clear_flags(yxasync_conn *conn, unsigned bits) {
  if (!conn) return -1;
  conn->flags &= ~bits;
  return 0;
}

void yxasync_set_opaque(yxasync_conn *conn, void *opaque, yxasync_free_t free_fn) {
  if (!conn) return;
  if (conn->opaque && conn->opaque != opaque && conn->opaque_free) {
    QX_LOG(kYxasyncTopic, 5, 0, "yxasync_set_opaque: %d: purging opaque %" PRIxPTR, conn->sock, hex_of(conn->opaque));
    conn->opaque_free(conn->opaque);
  }
  conn->opaque = opaque;
  conn->opaque_free = free_fn;
}

int yxasync_push_handler(yxasync_conn *conn, yxasync_handler_t handler, int resume_state) {
  if (!conn) return -1;
  yxasync_stack_entry *e = new (std::nothrow)
      yxasync_stack_entry{conn->stack, conn->handler, resume_state, conn->end_handler, conn->opaque,
                          conn->opaque_free};
  if (!e) return -1;
  conn->stack = e;
  conn->opaque = nullptr;
  conn->opaque_free = nullptr;
  conn->state = 0;
  conn->end_handler = nullptr;
  conn->handler = handler;
  return 1;
}

int yxasync_pop_handler(yxasync_conn *conn) {
  if (!conn || !conn->stack) return -1;
  yxasync_stack_entry *e = conn->stack;
  conn->stack = e->next;
  yxasync_set_opaque(conn, e->opaque, e->opaque_free);
  conn->handler = e->handler;
  conn->end_handler = e->end_handler;
  conn->state = e->resume_state;
  delete e;
  return 1;
}

IOFuncs *CreateIOFuncs(int (*read)(void *, char *, int), int (*write)(void *, char *, int),
                       void (*on_send)(void *, const char *, int), int (*close)(void *),
                       int (*pending)(void *)) {
  IOFuncs *t = new (std::nothrow) IOFuncs{read, write, on_send, close, pending};
  if (!t) QX_LOG(kYxasyncTopic, 1, 0, "CreateIOFuncs: could not allocate mem.");
  return t;
}

int yxasync_set_transport(yxasync_conn *conn, IOFuncs *table, void *context, yxasync_free_t free_fn) {
  if (!conn) return -1;
  yxasync_transport *t = new (std::nothrow) yxasync_transport{table, context, free_fn};
  if (!t) {
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_set_transport: could not allocate memory.");
    return -1;
  }
  if (conn->transport) {
    // Replaced: the old context goes unless it is handed on.
    if (conn->transport->context == context) conn->transport->context_free = nullptr;
    yxasync_free_transport(conn);
  }
  conn->transport = t;
  return 0;
}

void *yxasync_get_transport_ctx(yxasync_conn *conn) {
  return (conn && conn->transport) ? conn->transport->context : nullptr;
}

void yxasync_free_transport(yxasync_conn *conn) {
  if (!conn || !conn->transport) return;
  yxasync_transport *t = conn->transport;
  conn->transport = nullptr;
  if (t->context && t->context_free) t->context_free(t->context);
  delete t;
}

int yxasync_set_err_str(yxasync_conn *conn, const char *text) {
  if (!conn) return -1;
  char *copy = nullptr;
  if (text) {
    copy = strdup(text);
    if (!copy) return -1;
  }
  std::free(conn->err_str);
  conn->err_str = copy;
  return 0;
}

int yxasync_get_max_buf(yxasync_conn *conn, int *out_limit) {
  if (out_limit) *out_limit = conn ? conn->max_buf : YXASYNC_MAX_BUF;
  return 0;
}

void yxasync_end_conn(yxasync_conn *conn) {
  if (!conn) return;
  if (conn->closing) {
    QX_LOG(kYxasyncTopic, 5, 0, "yxasync_end_conn: connection %d already closed", conn->sock);
    return;
  }
  conn->closing = 1;
  QX_LOG(kYxasyncTopic, 5, 0, "yxasync_end_conn: scheduling the end of connection %d", conn->sock);
  T_env *env = conn->env;
  T_event_env_desched(env, yxasync_mux_timeout, conn);
  T_event_env_desched(env, yxasync_call_mux_in, conn);
  T_event_env_desched(env, yxasync_call_mux_out, conn);
  yxasync_cancel_connect_timers(conn);
  conn->timer_scheduled = conn->read_scheduled = conn->write_scheduled = false;
  // Every registration goes, those of a pending connect included, so that
  // no readiness reaches the connection after this.
  if (conn->mux) T_event_env_del_mux(env, conn->sock);
  if (conn->reg_in) T_event_env_del_in(env, conn->sock);
  if (conn->reg_out) T_event_env_del_out(env, conn->sock);
  if (conn->reg_exp) T_event_env_del_exp(env, conn->sock);
  conn->mux = conn->reg_in = conn->reg_out = conn->reg_exp = false;
  if (!T_event_env_sched(env, 0, yxasync_do_end_conn, conn))
    QX_LOG(kYxasyncTopic, 1, 0, "yxasync_end_conn: %d: could not schedule the end of the connection", conn->sock);
}
