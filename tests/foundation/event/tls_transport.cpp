/*
 * Runs an OpenSSL client over a yxasync connection, with two memory BIOs standing between the SSL
 * object and the socket. tls_start pushes handshake_handler, which feeds received bytes to `rbio`
 * and queues what appears in `wbio` on the connection itself. Once the handshake is done and its
 * output has gone out, finish installs the table from tls_table, and from then on tls_read and
 * tls_write use the socket directly. One Tls object serves both phases, first as the connection's
 * opaque and then as the transport's context.
 */
#include "tests/foundation/event/tls_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "foundation/os/yxsock.h"
#include "platform/error/error.h"

namespace yxtest {

namespace {

constexpr int kHandshaking = 1;
constexpr int kSendingFinished = 2;

struct Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // ciphertext in
  BIO* wbio = nullptr;  // ciphertext out
  T_socket sock = -1;
  int resume_state = 0;
  std::string out;       // ciphertext not yet taken by the socket
  int pending_write = 0;  // plain bytes already encrypted into `out`
};

TlsStats g_stats;

void tls_free(void* p) {
  Tls* t = static_cast<Tls*>(p);
  SSL_free(t->ssl);  // frees both BIOs
  SSL_CTX_free(t->ctx);
  delete t;
}

void drain_wbio(Tls* t) {
  char buf[16384];
  int n;
  while ((n = BIO_read(t->wbio, buf, sizeof buf)) > 0) t->out.append(buf, static_cast<size_t>(n));
}

// Sends what the socket takes, until it would block: false when a send
// failed otherwise (the Winsock error tells).
bool send_out(Tls* t) {
  while (!t->out.empty()) {
    int n = SkSend(t->sock, t->out.data(), static_cast<int>(t->out.size()));
    if (n > 0) {
      t->out.erase(0, static_cast<size_t>(n));
      continue;
    }
    // Would-block counts as success with the rest still in `out`, so tls_write also checks whether
    // `out` is empty. A send result of 0 is a failure.
    return n < 0 && plat::sock::last_socket_error() == plat::WSAEWOULDBLOCK;
  }
  return true;
}

int tls_read(void* ctx, char* buffer, int length) {
  Tls* t = static_cast<Tls*>(ctx);
  g_stats.reads++;
  if (SSL_pending(t->ssl) > 0) g_stats.buffered_reads++;
  for (;;) {
    int n = SSL_read(t->ssl, buffer, length);
    drain_wbio(t);
    // SSL_read can itself produce ciphertext, such as a key update reply. What the socket does not
    // take stays in `out` for a later call.
    if (!t->out.empty()) send_out(t);
    if (n > 0) return n;
    int err = SSL_get_error(t->ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err != SSL_ERROR_WANT_READ) {
      plat::sock::set_last_socket_error(plat::WSAECONNABORTED);
      return -1;
    }
    char in[16384];
    int got = SkRecv(t->sock, in, sizeof in);
    if (got <= 0) return got;  // 0: closed; -1: the Winsock error says whether to wait
    BIO_write(t->rbio, in, got);
  }
}

int tls_write(void* ctx, char* buffer, int length) {
  Tls* t = static_cast<Tls*>(ctx);
  g_stats.writes++;
  if (!t->out.empty()) {
    if (!send_out(t)) return -1;
    if (!t->out.empty()) {
      g_stats.retries++;
      return YXASYNC_RETRY;
    }
    // The retried write was encrypted by an earlier call and has now gone out in full, so its
    // plain length is reported without another SSL_write, which would send the data twice. If 4096
    // bytes were encrypted then, 4096 is returned now.
    if (t->pending_write > 0) {
      int n = t->pending_write;
      t->pending_write = 0;
      return n;
    }
  }
  int n = SSL_write(t->ssl, buffer, length);
  if (n <= 0) {
    plat::sock::set_last_socket_error(plat::WSAECONNABORTED);
    return -1;
  }
  drain_wbio(t);
  if (!send_out(t)) return -1;
  if (t->out.empty()) return n;
  t->pending_write = n;
  g_stats.retries++;
  return YXASYNC_RETRY;
}

int tls_pending(void* ctx) {
  Tls* t = static_cast<Tls*>(ctx);
  // Ciphertext in `rbio` has already left the socket, so the socket's readiness no longer tells of
  // it.
  bool held = SSL_pending(t->ssl) > 0 || BIO_ctrl_pending(t->rbio) > 0;
  if (held) g_stats.pending_yes++;
  return held;
}

int tls_close(void* ctx) {
  Tls* t = static_cast<Tls*>(ctx);
  // SSL_shutdown only puts the close alert into `wbio`, so it has to be drained and sent before
  // the socket is closed.
  SSL_shutdown(t->ssl);
  drain_wbio(t);
  send_out(t);
  SkClose(t->sock);
  return 0;
}

IOFuncs* tls_table() {
  static IOFuncs* table = CreateIOFuncs(tls_read, tls_write, nullptr, tls_close, tls_pending);
  return table;
}

void queue_handshake_output(yxasync_conn* conn, Tls* t) {
  char buf[16384];
  int n;
  while ((n = BIO_read(t->wbio, buf, sizeof buf)) > 0) yxasync_conn_send(conn, buf, n);
}

// The handshake is over: the transport takes the TLS state, the caller's
// handler comes back.
int finish(yxasync_conn* conn, Tls* t) {
  yxasync_conn_cancel_get(conn);
  yxasync_conn_reset_read(conn);
  yxasync_clear_flags(conn, YXASYNC_PARTIAL);
  conn->opaque_free = nullptr;  // the binding frees it from now on
  if (yxasync_set_transport(conn, tls_table(), t, tls_free) != 0) return -1;
  return yxasync_pop_handler(conn) == 1 ? 1 : -1;
}

int handshake_handler(yxasync_conn* conn, void* data, int length) {
  Tls* t = static_cast<Tls*>(conn->opaque);
  if (data && length > 0) {
    BIO_write(t->rbio, data, length);
    yxasync_conn_reset_read(conn);
  }
  if (conn->state == kSendingFinished) {
    // The last flight has gone out raw; what arrives now is for the TLS
    // state to read later.
    return data ? 1 : finish(conn, t);
  }
  g_stats.handshake_steps++;
  int r = SSL_do_handshake(t->ssl);
  queue_handshake_output(conn, t);
  if (r == 1) {
    // Handshake bytes still queued must leave unencrypted. With the transport installed now, they
    // would pass through tls_write and be encrypted a second time.
    if (conn->out_queued > conn->out_sent) {
      conn->state = kSendingFinished;
      return 1;
    }
    return finish(conn, t);
  }
  if (SSL_get_error(t->ssl, r) != SSL_ERROR_WANT_READ) return -1;
  return yxasync_conn_get(conn, 16384) == 0 ? 1 : -1;
}

}  // namespace

TlsStats& tls_stats() { return g_stats; }

int tls_start(yxasync_conn* conn, int resume_state) {
  Tls* t = new Tls;
  t->ctx = SSL_CTX_new(TLS_client_method());
  t->ssl = t->ctx ? SSL_new(t->ctx) : nullptr;
  if (!t->ssl) {
    tls_free(t);
    return -1;
  }
  t->rbio = BIO_new(BIO_s_mem());
  t->wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(t->ssl, t->rbio, t->wbio);
  SSL_set_connect_state(t->ssl);
  t->sock = conn->sock;
  t->resume_state = resume_state;
  if (yxasync_push_handler(conn, handshake_handler, resume_state) != 1) {
    tls_free(t);
    return -1;
  }
  yxasync_set_opaque(conn, t, tls_free);
  conn->state = kHandshaking;
  yxasync_clear_flags(conn, YXASYNC_VOLATILE);
  // Handshake messages have no length known in advance, so each read must reach the handler
  // instead of waiting for all 16384 requested bytes.
  yxasync_set_flags(conn, YXASYNC_PARTIAL);
  return handshake_handler(conn, nullptr, 0) == 1 ? 0 : -1;
}

}  // namespace yxtest
