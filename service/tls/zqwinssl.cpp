#include "service/tls/zqwinssl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/error/error.h"
#include "platform/sock/sock.h"
#include "service/runas/runas.h"

namespace pt = plat::tls;
namespace ps = plat::sock;
namespace pc = plat::cert;

const char kTopic[] = "zqwssl";

namespace {

// Rarities of this module's lines.
constexpr int kErr = 1;
constexpr int kInfo = 3;
constexpr int kTrace = 5;

// The most steps one handler call runs; each step consumes whole records, so
// this is a guard, never the reason input is left over.
constexpr int kMaxSteps = 64;

// ---- The connection layer --------------------------------------------------

T_socket conn_socket(yxasync_conn* conn) { return conn->sock; }
T_env* conn_env(yxasync_conn* conn) { return conn->env; }
void* conn_opaque(yxasync_conn* conn) { return conn->opaque; }
void conn_set_state(yxasync_conn* conn, int state) { conn->state = state; }
void conn_set_close_reason(yxasync_conn* conn, int reason) { conn->close_reason = reason; }
void conn_set_end_handler(yxasync_conn* conn, void (*end)(yxasync_conn*)) { conn->end_handler = end; }
void conn_recompute_interest(yxasync_conn* conn) { yxasync_update_events(conn); }

// ---- Transport tables --------------------------------------------------------

struct Tables {
  IOFuncs* full;
  IOFuncs* close_only;
};

void hold_output(void* ctx, const char* data, int length);

const Tables& tables() {
  static const Tables t = {
      CreateIOFuncs(zqWinSSL_yxasync_read, zqSSL_yxasync_write, nullptr, zqWinSSL_yxasync_close,
                    zqSSL_yxasync_pending),
      // During a renegotiation the socket carries handshake records only:
      // the user's output is held.
      CreateIOFuncs(nullptr, nullptr, hold_output, zqWinSSL_yxasync_close, nullptr),
  };
  return t;
}

// ---- Helpers -----------------------------------------------------------------

// The TLS connections of this loop thread, to tell them from other
// transport contexts.
thread_local std::unordered_set<const zqWinSSL_conn*> t_live;

// Socket reads of the transport land here before they join the encrypted
// input (one buffer per loop thread).
thread_local unsigned char t_socket_buf[IoBuffer::kSize];
// Plain text of one record, encrypted in place.
thread_local unsigned char t_record_buf[ZQWSSL_RECORD_CHUNK];

// A transport failure the connection layer must not take for "try again".
int io_failure() {
  ps::set_last_socket_error(plat::WSAECONNABORTED);
  return -1;
}

int timeout_cb(void* tls) { return zqWinSSL_Timeout(static_cast<zqWinSSL_conn*>(tls)); }

void arm_timer(zqWinSSL_conn* tls) {
  T_event_env_sched(tls->env, tls->timeout_ms, timeout_cb, tls);
  tls->timer_armed = 1;
}

void cancel_timer(zqWinSSL_conn* tls) {
  if (!tls->timer_armed) return;
  T_event_env_desched(tls->env, timeout_cb, tls);
  tls->timer_armed = 0;
}

void free_token(zqWinSSL_conn* tls) {
  std::free(tls->token);
  tls->token = nullptr;
  tls->token_len = 0;
}

void free_saved(zqWinSSL_conn* tls) {
  std::free(tls->saved);
  tls->saved = nullptr;
  tls->saved_len = 0;
}

void free_held(zqWinSSL_conn* tls) {
  std::free(tls->held);
  tls->held = nullptr;
  tls->held_len = 0;
}

// Keeps the user's plain bytes for after the renegotiation: 0, or -1
// without memory.
int keep_held(zqWinSSL_conn* tls, const char* data, int length) {
  if (length <= 0) return 0;
  auto* more = static_cast<unsigned char*>(std::realloc(tls->held, static_cast<size_t>(tls->held_len) + length));
  if (!more) return -1;
  std::memcpy(more + tls->held_len, data, static_cast<size_t>(length));
  tls->held = more;
  tls->held_len += length;
  return 0;
}

// Queues bytes that go to the socket as they are (handshake tokens,
// records already encrypted).
int queue_own(zqWinSSL_conn* tls, const void* data, int length) {
  tls->queuing_own = 1;
  int r = yxasync_conn_send(tls->conn, data, length);
  tls->queuing_own = 0;
  return r;
}

// The close-only table's hook: a block the user queued during a
// renegotiation leaves the connection's output and waits in the TLS
// connection; unencrypted it must not reach the socket.
void hold_output(void* ctx, const char* data, int length) {
  auto* tls = static_cast<zqWinSSL_conn*>(ctx);
  if (!tls || tls->queuing_own || !tls->conn) return;
  yxasync_conn* conn = tls->conn;
  const int failed = keep_held(tls, data, length);
  yxasync_conn_drop_output(conn, conn->out_queued - conn->out_sent - length);
  if (failed) {
    QX_LOG(kTopic, kErr, 0, "%s: Memory allocation failure (held output).", "zqWinSSL_Renegotiate");
    yxasync_set_err_str(conn, "Memory allocation failure.");
    yxasync_end_conn(conn);
  }
}

// At the start of a renegotiation: the user's bytes the write has not
// taken yet are held, and the records it already made go first, before the
// handshake's (they carry the earlier sequence numbers). 0, or -1.
int hold_queued_output(zqWinSSL_conn* tls) {
  yxasync_conn* conn = tls->conn;
  const int unsent = conn->out_queued - conn->out_sent;
  int taken = tls->enc_out.count ? tls->pending_write : 0;
  if (taken > unsent) taken = unsent;
  if (keep_held(tls, conn->outbuf.mem + conn->out_sent + taken, unsent - taken) != 0) return -1;
  yxasync_conn_drop_output(conn, 0);
  if (tls->enc_out.count) {
    unsigned char* p;
    size_t n;
    tls->enc_out.peek(&p, &n);
    if (queue_own(tls, p, static_cast<int>(n)) != 0) return -1;
    tls->enc_out.init();
  }
  tls->pending_write = 0;
  return 0;
}

void free_facts(zqWinSSL_conn* tls) {
  std::free(tls->subject);
  std::free(tls->issuer);
  std::free(tls->cn);
  std::free(tls->server_hash);
  std::free(tls->root_hash);
  tls->subject = tls->issuer = tls->cn = nullptr;
  tls->server_hash = tls->root_hash = nullptr;
}

zqWinSSL_conn* tls_new(yxasync_conn* conn, zqWinSSLparams* params) {
  auto* tls = static_cast<zqWinSSL_conn*>(std::calloc(1, sizeof(zqWinSSL_conn)));
  if (!tls) return nullptr;
  tls->conn = conn;
  tls->env = conn_env(conn);
  tls->sock = conn_socket(conn);
  tls->peer_addr = conn->peer_addr;
  tls->peer_port = conn->peer_port;
  zqWinSSLparams_AddRef(params);
  tls->params = params;
  tls->timeout_ms = ZQWSSL_HANDSHAKE_TIMEOUT_MS;
  tls->connected = zqWinSSL_yxasync_connected;
  tls->rc = ZQWSSL_RC_NOT_INITIALIZED;
  tls->verify_status = -1;
  tls->enc_in.init();
  tls->dec_in.init();
  tls->enc_out.init();
  t_live.insert(tls);
  return tls;
}

// Frees the TLS connection; the socket stays the connection's.
void tls_destroy(zqWinSSL_conn* tls) {
  t_live.erase(tls);
  cancel_timer(tls);
  free_facts(tls);
  free_token(tls);
  free_saved(tls);
  free_held(tls);
  std::free(tls->user_input);
  if (tls->have_ctx) ::delete_security_context(&tls->ctx);
  free_credentials(tls->cred);
  zqWinSSLparams_Free(tls->params);
  std::free(tls);
}

// A TLS connection that is not (or no longer) the connection's transport
// context is freed here; a bound one is freed by the transport's close,
// which the connection's teardown calls.
void tls_release(zqWinSSL_conn* tls) {
  if (tls->bound) return;
  if (tls->conn && conn_opaque(tls->conn) == tls) yxasync_set_opaque(tls->conn, nullptr, nullptr);
  tls_destroy(tls);
}

// Sends from the front of `out` until it is empty or the socket takes no
// more: the bytes sent, or the failing send's result when nothing went.
// Sending until the socket refuses keeps the writable notification armed.
int send_queued(zqWinSSL_conn* tls, IoBuffer* out) {
  int total = 0;
  while (out->count) {
    unsigned char* p;
    size_t n;
    out->peek(&p, &n);
    int sent = ps::send(tls->sock, reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
    QX_LOG(kTopic, kTrace, 0, "%s: send returned %d", "zqSSL_yxasync_write", sent);
    if (sent <= 0) return total ? total : sent;
    out->consume(static_cast<size_t>(sent));
    total += sent;
  }
  return total;
}

int send_token(zqWinSSL_conn* tls) {
  if (queue_own(tls, tls->token, tls->token_len) != 0) {
    QX_LOG(kTopic, kErr, 0, "%s: Failed to send data to server.", "zqWinSSL_yxasync_NegotiateHandler");
    tls->rc = ZQWSSL_RC_SEND;
    return -1;
  }
  return 0;
}

// Step D: the token is with the connection; wait for its drain.
int token_sent(zqWinSSL_conn* tls) {
  QX_LOG(kTopic, kInfo, 0, "%s: Sent %d negotiation bytes to peer.", "zqWinSSL_yxasync_NegotiateHandler",
         tls->token_len);
  free_token(tls);
  tls->state = ZQWSSL_STATE_READ;
  return 1;
}

int request_read(zqWinSSL_conn* tls) {
  if (yxasync_conn_get(tls->conn, ZQWSSL_NEGOTIATION_READ) != 0) {
    QX_LOG(kTopic, kErr, 0, "%s: Failed to read data (sync).", "zqWinSSL_yxasync_NegotiateHandler");
    tls->rc = ZQWSSL_RC_RECEIVE;
    return -1;
  }
  tls->state = ZQWSSL_STATE_AFTER_READ;
  return 1;
}

// Keeps `bytes` as the input of the next step, then reads more.
int save_and_read(zqWinSSL_conn* tls, unsigned char* bytes, int len) {
  free_saved(tls);
  tls->saved = bytes;
  tls->saved_len = bytes ? len : 0;
  return request_read(tls);
}

// The handshake is done: the completion takes over, with the application
// data that came with the last handshake message (extra, malloc'd, freed here).
int handshake_done(zqWinSSL_conn* tls, unsigned char* extra, int extra_len) {
  tls->rc = ZQWSSL_RC_OK;
  yxasync_conn_cancel_get(tls->conn);
  // Set first: that data may start a renegotiation inside the completion,
  // which sets its own state.
  tls->state = ZQWSSL_STATE_CONNECTED;
  int r = tls->connected(tls, extra, extra_len, ZQWSSL_RC_OK);
  std::free(extra);
  if (r < 0) {
    QX_LOG(kTopic, kErr, 0, "%s: failed to connect.", "zqWinSSL_yxasync_NegotiateHandler");
    tls->rc = ZQWSSL_RC_CONNECT;
    return -1;
  }
  return 1;
}

// One handshake step, as the logged-on user when that user can be found.
int run_step(zqWinSSL_conn* tls, const unsigned char* in, int in_len, int* incomplete, unsigned char** extra,
             int* extra_len, const char** error_text) {
  bool impersonating = false;
  if (FLRunAsInit() == 0) {
    security_context_description user{RUNAS_CONTEXT_LOGGED_ON_USER, 0};
    StartRunAsUser(&user, nullptr);
    impersonating = true;
  } else {
    QX_LOG(kTopic, kErr, 0, "%s: FLRunAsInit failed. trying winthout impersonation",
           "zqWinSSL_yxasync_NegotiateHandler");
  }
  int rc = ClientBufferedNeg(tls->cred, &tls->ctx, tls->params->peer_name, incomplete, in, in_len, &tls->token,
                             &tls->token_len, extra, extra_len, error_text, tls->cert_name, &tls->cert_expiry,
                             tls->params->client_cert);
  if (impersonating) {
    StopRunAsUser();
    FLRunAsTerm();
  }
  return rc;
}

// The step loop over `input` (malloc'd, owned; may be none).
int step_loop(zqWinSSL_conn* tls, unsigned char* input, int input_len) {
  static const char* const fn = "zqWinSSL_yxasync_NegotiateHandler";
  yxasync_conn* conn = tls->conn;
  unsigned char* in = input;
  int in_len = input ? input_len : 0;
  unsigned char* extra = nullptr;
  int extra_len = 0;
  int incomplete = 0;
  int rc = WSSL_NEG_STEP;
  for (int step = 1;; ++step) {
    free_token(tls);
    std::free(extra);
    extra = nullptr;
    extra_len = 0;
    const char* error_text = nullptr;
    rc = run_step(tls, in, in_len, &incomplete, &extra, &extra_len, &error_text);
    if (rc == WSSL_NEG_ERROR) {
      QX_LOG(kTopic, kErr, 0, "%s: ClientBufferedNeg returned with error.", fn);
      tls->rc = ZQWSSL_RC_NEGOTIATION;
      const char* detail = error_text ? error_text : "";
      if (tls->params->error_cb) tls->params->error_cb(wssl_rc_text(ZQWSSL_RC_NEGOTIATION), detail);
      conn_set_close_reason(conn, ZQWSSL_CLOSE_REASON_NEGOTIATION);
      yxasync_set_err_str(conn, detail);
      free_token(tls);
      std::free(in);
      return -1;
    }
    if (extra_len) {
      QX_LOG(kTopic, kInfo, 0, "%s: Extra data returned:  length=%u", fn, static_cast<unsigned>(extra_len));
      if (QxTopicsActive) QxHexDump("zqwssl", kTrace, extra, extra_len);
    }
    if (step >= kMaxSteps) break;
    if (rc == WSSL_NEG_NO_CLIENT_CERT || rc == WSSL_NEG_CLIENT_CERT) {
      QX_LOG(kTopic, kInfo, 0, "%s: Server requested a certificate, Will try to continue.", fn);
      continue;
    }
    if (tls->token || incomplete || rc == WSSL_NEG_DONE) break;
    // Only some records were taken: the rest is the next step's input.
    if (extra_len && extra_len < in_len) {
      QX_LOG(kTopic, kInfo, 0, "%s: Step not complete (#%d).  Retrying.", fn, step);
      std::free(in);
      in = extra;
      in_len = extra_len;
      extra = nullptr;
      extra_len = 0;
      continue;
    }
    break;
  }

  if (rc == WSSL_NEG_DONE && !tls->token) {
    QX_LOG(kTopic, kInfo, 0, "%s: negotiation finished successfully.", fn);
    std::free(in);
    return handshake_done(tls, extra, extra_len);
  }
  if (rc == WSSL_NEG_DONE) {
    // A last flight to send; the handshake is done once it has drained.
    // Nothing is read meanwhile: application data waits for the new
    // transport.
    std::free(in);
    tls->state = ZQWSSL_STATE_SEND_FINISHED;
    yxasync_conn_cancel_get(conn);
    if (extra_len) {
      if (!tls->enc_in.append(extra, static_cast<size_t>(extra_len))) {
        std::free(extra);
        tls->rc = ZQWSSL_RC_MEMORY;
        return -1;
      }
      QX_LOG(kTopic, kInfo, 0, "%s: %u extra bytes added to encrypted buffer", fn, static_cast<unsigned>(extra_len));
    }
    std::free(extra);
    if (send_token(tls) != 0) return -1;
    free_token(tls);
    return 1;
  }
  if (incomplete) {
    QX_LOG(kTopic, kInfo, 0, "%s: Not enough data. Will read again.", fn);
    std::free(extra);
    return save_and_read(tls, in, in_len);
  }
  std::free(in);
  if (!tls->token) {
    // Records were taken and nothing is to be sent: what is left (a part of
    // a record) goes in front of the next read.
    QX_LOG(kTopic, kInfo, 0, "%s: no out buf, wait for next message", fn);
    return save_and_read(tls, extra, extra_len);
  }
  free_saved(tls);
  tls->saved = extra;
  tls->saved_len = extra ? extra_len : 0;
  if (send_token(tls) != 0) return -1;
  return token_sent(tls);
}

int negotiate(yxasync_conn* conn, zqWinSSL_conn* tls, unsigned char* data, int length) {
  static const char* const fn = "zqWinSSL_yxasync_NegotiateHandler";
  switch (tls->state) {
    case ZQWSSL_STATE_INIT: {
      QX_LOG(kTopic, kInfo, 0, "%s: state_init.", fn);
      free_token(tls);
      if (StartClientHandshake(tls->cred, tls->params->peer_name, &tls->ctx, &tls->token, &tls->token_len) != 1 ||
          !tls->token) {
        free_token(tls);
        tls->rc = ZQWSSL_RC_SSL_ERROR;
        QX_LOG(kTopic, kErr, 0, "%s: Failed to start handshake.", fn);
        return -1;
      }
      tls->have_ctx = 1;
      if (send_token(tls) != 0) return -1;
      return token_sent(tls);
    }
    case ZQWSSL_STATE_READ:
      QX_LOG(kTopic, kInfo, 0, "%s: state_read.", fn);
      // Bytes that came before the token drained are this read's.
      if (data && length > 0) break;
      return request_read(tls);
    case ZQWSSL_STATE_AFTER_READ:
      break;
    case ZQWSSL_STATE_AFTER_READ_NO_INPUT:
      free_saved(tls);
      return step_loop(tls, nullptr, 0);
    case ZQWSSL_STATE_CONNECTED:
      QX_LOG(kTopic, kInfo, 0, "%s: state_connected.", fn);
      return 1;
    case ZQWSSL_STATE_SEND_FINISHED: {
      if (data || length) {
        QX_LOG(kTopic, kErr, 0, "%s: state_send_finished - error in protocol.", fn);
        return -1;
      }
      QX_LOG(kTopic, kInfo, 0, "%s: negotiation finished successfully(2).", fn);
      unsigned char* extra = nullptr;
      int extra_len = 0;
      if (tls->enc_in.count) {
        extra_len = static_cast<int>(tls->enc_in.count);
        extra = static_cast<unsigned char*>(std::malloc(tls->enc_in.count));
        if (!extra) {
          tls->rc = ZQWSSL_RC_MEMORY;
          return -1;
        }
        std::memcpy(extra, tls->enc_in.read_pos, tls->enc_in.count);
        tls->enc_in.consume(tls->enc_in.count);
      }
      return handshake_done(tls, extra, extra_len);
    }
    default:
      QX_LOG(kTopic, kErr, 0, "%s: Bad state %d.", fn, tls->state);
      return -1;
  }

  // After a read.
  QX_LOG(kTopic, kInfo, 0, "%s: state_afterRead.", fn);
  if (data && length > 0) {
    QX_LOG(kTopic, kInfo, 0, "%s: Got %d negotiation bytes from peer.", fn, length);
    int in_len = tls->saved_len + length;
    auto* in = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(in_len)));
    if (!in) {
      QX_LOG(kTopic, kErr, 0, "%s: Memory allocation failure (indata).", fn);
      tls->rc = ZQWSSL_RC_MEMORY;
      return -1;
    }
    if (tls->saved_len) std::memcpy(in, tls->saved, static_cast<size_t>(tls->saved_len));
    std::memcpy(in + tls->saved_len, data, static_cast<size_t>(length));
    yxasync_conn_reset_read(conn);
    free_saved(tls);
    return step_loop(tls, in, in_len);
  }
  if (!data && !length) {
    QX_LOG(kTopic, kInfo, 0, "%s: called after sending data - Ok.", fn);
    return 1;
  }
  QX_LOG(kTopic, kErr, 0, "%s: Failed to read data.", fn);
  tls->rc = ZQWSSL_RC_READ;
  return -1;
}

// Plain bytes from the decrypted input to the caller.
int deliver(zqWinSSL_conn* tls, char* buffer, int length) {
  size_t n = tls->dec_in.count < static_cast<size_t>(length) ? tls->dec_in.count : static_cast<size_t>(length);
  if (n == tls->dec_in.count)
    QX_LOG(kTopic, kTrace, 0, "%s: delivering %u chars to application", "zqWinSSL_yxasync_read",
           static_cast<unsigned>(n));
  else
    QX_LOG(kTopic, kTrace, 0, "%s: delivering %u of %u bytes to application", "zqWinSSL_yxasync_read",
           static_cast<unsigned>(n), static_cast<unsigned>(tls->dec_in.count));
  std::memcpy(buffer, tls->dec_in.read_pos, n);
  tls->dec_in.consume(n);
  return static_cast<int>(n);
}

// The read's answer once the stream has ended or failed.
int stream_end(zqWinSSL_conn* tls) {
  if (tls->stream_status > 0) {
    QX_LOG(kTopic, kInfo, 0, "%s: Peer has closed the TLS stream (close_notify).", "zqWinSSL_yxasync_read");
    return 0;
  }
  if (tls->conn) yxasync_set_err_str(tls->conn, "SSL failure. A record from the peer could not be decrypted.");
  return io_failure();
}

}  // namespace

// ---- Parameters ----------------------------------------------------------------

zqWinSSLparams* zqWinSSLparams_New(int prefs, const char* peer_name, int no_verify, zqWinSSL_error_cb error_cb,
                                   const CertContext* client_cert) {
  tables();
  auto* p = static_cast<zqWinSSLparams*>(std::calloc(1, sizeof(zqWinSSLparams)));
  if (!p) return nullptr;
  p->prefs = prefs;
  p->refs = 1;
  p->no_verify = no_verify;
  p->error_cb = error_cb;
  p->peer_name = strdup(peer_name ? peer_name : "");
  if (!p->peer_name) {
    std::free(p);
    return nullptr;
  }
  p->client_cert = client_cert ? pc::duplicate_certificate_context(client_cert) : nullptr;
  QX_LOG(kTopic, kInfo, 0, "%s: SSL params prefs: 0x%x verification: %d, peerdns %s", __func__,
         static_cast<unsigned>(prefs), no_verify, p->peer_name);
  return p;
}

void zqWinSSLparams_AddRef(zqWinSSLparams* params) {
  if (params) ++params->refs;
}

void zqWinSSLparams_Free(zqWinSSLparams* params) {
  if (!params) return;
  if (--params->refs > 0) return;
  if (params->refs < 0) {
    QX_LOG(kTopic, kErr, 0, "%s:  references = %d", __func__, params->refs);
    return;
  }
  pc::free_certificate_context(params->client_cert);
  std::free(params->peer_name);
  std::free(params);
}

// ---- Handshake -----------------------------------------------------------------

int zqWinSSL_yxasync_connect(yxasync_conn* conn, zqWinSSLparams* params, int resume_state) {
  if (!conn) {
    QX_LOG(kTopic, kErr, 0, "%s: no YxConn.", __func__);
    return -1;
  }
  if (!params) return -1;
  zqWinSSL_conn* tls = tls_new(conn, params);
  if (!tls) {
    yxasync_set_err_str(conn, "Memory allocation failure.");
    return -1;
  }
  tls->resume_state = resume_state;
  if (CreateCredentials(&tls->cred) != 0) {
    QX_LOG(kTopic, kErr, 0, "%s: Failed to create credentials.", __func__);
    tls_destroy(tls);
    return -2;
  }
  if (yxasync_push_handler(conn, zqWinSSL_yxasync_NegotiateHandler, resume_state) != 1) {
    QX_LOG(kTopic, kErr, 0, "%s: Failed to push handler.", __func__);
    tls_destroy(tls);
    return -1;
  }
  yxasync_set_opaque(conn, tls, nullptr);
  conn_set_state(conn, ZQWSSL_STATE_INIT);
  conn_set_end_handler(conn, zqWinSSL_yxasync_end_handler);
  yxasync_clear_flags(conn, YXASYNC_VOLATILE);
  yxasync_set_flags(conn, YXASYNC_PARTIAL);
  tls->state = ZQWSSL_STATE_INIT;
  if (zqWinSSL_yxasync_NegotiateHandler(conn, nullptr, 0) == 1) return 0;
  QX_LOG(kTopic, kErr, 0, "%s Failed to negotiate SSL with peer.", __func__);
  zqWinSSL_yxasync_connected(tls, nullptr, 0, ZQWSSL_RC_SSL_ERROR);
  return -3;
}

int zqWinSSL_yxasync_NegotiateHandler(yxasync_conn* conn, void* data, int length) {
  if (!conn) {
    QX_LOG(kTopic, kErr, 0, "%s: no conn.", __func__);
    return -1;
  }
  auto* tls = static_cast<zqWinSSL_conn*>(conn_opaque(conn));
  if (!tls) {
    QX_LOG(kTopic, kErr, 0, "%s: Internal error, no opaque.", __func__);
    return -1;
  }
  cancel_timer(tls);
  int r = negotiate(conn, tls, static_cast<unsigned char*>(data), length);
  // Every wait for the peer during a handshake is bounded, the wait for a
  // token to drain included.
  if (r == 1 && tls->state != ZQWSSL_STATE_CONNECTED) arm_timer(tls);
  return r;
}

int zqWinSSL_Timeout(zqWinSSL_conn* tls) {
  tls->timer_armed = 0;
  QX_LOG(kTopic, kErr, 0, "%s: 0x%X timeouted.", __func__,
         static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(tls)));
  tls->rc = ZQWSSL_RC_TIMEOUT;
  yxasync_end_conn(tls->conn);
  return 0;
}

int zqWinSSL_yxasync_connected(zqWinSSL_conn* tls, unsigned char* extra, int extra_len, int rc) {
  static const char* const fn = "zqWinSSL_yxasync_connected";
  if (!tls) {
    QX_LOG(kTopic, kErr, 0, "%s: Error - no connection.", fn);
    return -1;
  }
  yxasync_conn* conn = tls->conn;
  if (rc != 0) {
    const char* text = wssl_rc_text(rc);
    QX_LOG(kTopic, kErr, 0, "%s: SSL failure: %s", fn, text);
    tls->rc = rc;
    tls->established = 0;
    // The connection ends and closes its socket itself; the TLS connection
    // goes with the handshake (or with the transport's close when bound).
    if (conn) {
      yxasync_set_err_str(conn, text);
      if (!conn->closing) yxasync_end_conn(conn);
    }
    tls->connected = nullptr;
    tls_release(tls);
    return 0;
  }

  auto fail = [&](const char* text) {
    yxasync_set_err_str(conn, text);
    if (!conn->closing) yxasync_end_conn(conn);
    return -1;
  };
  tls->established = 1;
  QX_LOG(kTopic, kInfo, 0, "%s: SSL negotiation finished successfully.", fn);
  free_facts(tls);
  tls->verify_status = tls->params->no_verify ? 0 : -1;
  if (GetServerCertificate(&tls->ctx, &tls->subject, &tls->issuer, &tls->root_hash, &tls->server_hash, &tls->cn,
                           QxTopicsActive, &tls->verify_status, tls->params->peer_name) != 0 ||
      GetConnectionInfo(&tls->ctx, tls->protocol, tls->cipher, tls->hash, QxTopicsActive) != 0) {
    QX_LOG(kTopic, kErr, 0, "%s: failed to UpdateConnection parameters.", fn);
    return fail("SSL failure. Failed to update connection properties.");
  }
  // The old binding (close-only during a renegotiation) goes when the new
  // one is set.
  QX_LOG(kTopic, kInfo, 0, "%s: free old iofuncs", fn);
  if (yxasync_set_transport(conn, tables().full, tls, nullptr) != 0) {
    QX_LOG(kTopic, kErr, 0, "%s: can't do yxasync_set_transport", fn);
    return fail("Internal error.");
  }
  tls->bound = 1;
  if (tls->held_len) {
    // What the user queued during a renegotiation goes now, encrypted.
    QX_LOG(kTopic, kInfo, 0, "%s: %d bytes held during the negotiation queued for sending", fn, tls->held_len);
    int r = yxasync_conn_send(conn, tls->held, tls->held_len);
    free_held(tls);
    if (r != 0) return fail("Internal error.");
    conn_recompute_interest(conn);
  }
  if (yxasync_pop_handler(conn) != 1) {
    QX_LOG(kTopic, kErr, 0, "%s: can't yxasync_handler_return.", fn);
    return fail("Internal error.Failed to return handlers.");
  }
  if (tls->renegotiating) {
    // The user goes on where the renegotiation found it.
    tls->renegotiating = 0;
    yxasync_clear_flags(conn, ~0u);
    yxasync_set_flags(conn, tls->user_flags);
    yxasync_conn_reset_read(conn);
    const int restored = yxasync_conn_restore_input(conn, tls->user_input, tls->user_input_len);
    std::free(tls->user_input);
    tls->user_input = nullptr;
    tls->user_input_len = 0;
    if (restored != 0) return fail("Memory allocation failure.");
    if (tls->user_requested > 0) {
      if (yxasync_conn_get(conn, tls->user_requested) != 0) return fail("Internal error.");
    } else {
      yxasync_conn_cancel_get(conn);
    }
    conn_recompute_interest(conn);
  }
  get_stream_sizes(&tls->ctx, &tls->header_size, &tls->trailer_size);
  if (extra && extra_len > 0) {
    if (!tls->enc_in.append(extra, static_cast<size_t>(extra_len))) {
      tls->stream_status = -1;
    } else {
      QX_LOG(kTopic, kInfo, 0, "%s: %u extra bytes added to encrypted buffer", fn, static_cast<unsigned>(extra_len));
      if (zqWinSSL_Decrypt_buffer(tls) == pt::SEC_I_RENEGOTIATE) zqWinSSL_Renegotiate(tls);
    }
  }
  return 0;
}

int zqWinSSL_Renegotiate(zqWinSSL_conn* tls) {
  static const char* const fn = "zqWinSSL_Renegotiate";
  yxasync_conn* conn = tls->conn;
  // Ends the connection (the transport's close frees the TLS connection);
  // the read fails.
  auto give_up = [&](const char* log_text, const char* error_text) {
    QX_LOG(kTopic, kErr, 0, log_text, fn);
    if (error_text) yxasync_set_err_str(conn, error_text);
    tls->established = 0;
    yxasync_end_conn(conn);
    return io_failure();
  };
  QX_LOG(kTopic, kInfo, 0, "%s: Setting closeOnly iofuncs", fn);
  // Setting a binding replaces the old one only when it succeeds: the TLS
  // connection stays bound either way, and the transport's close frees it.
  if (yxasync_set_transport(conn, tables().close_only, tls, nullptr) != 0)
    return give_up("%s: can't do yxasync_set_transport", "Internal error.");
  if (hold_queued_output(tls) != 0)
    return give_up("%s: Memory allocation failure (held output).", "Memory allocation failure.");
  // The user's read (its request, the bytes of it received so far, its
  // flags) is kept aside while the handshake reads, and the user's state is
  // the one it resumes in: the renegotiation is invisible to the user, whose
  // end handler also sees its own state if the connection ends meanwhile.
  std::free(tls->user_input);
  tls->user_input = nullptr;
  tls->user_input_len = 0;
  if (conn->in_received > 0) {
    tls->user_input = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(conn->in_received)));
    if (!tls->user_input)
      return give_up("%s: Memory allocation failure (pending read).", "Memory allocation failure.");
    std::memcpy(tls->user_input, conn->inbuf.mem, static_cast<size_t>(conn->in_received));
    tls->user_input_len = conn->in_received;
  }
  tls->user_flags = conn->flags;
  tls->user_requested = conn->in_requested;
  tls->renegotiating = 1;
  tls->rc = ZQWSSL_RC_NOT_INITIALIZED;
  tls->connected = zqWinSSL_yxasync_connected;
  tls->state = ZQWSSL_STATE_AFTER_READ_NO_INPUT;
  if (yxasync_push_handler(conn, zqWinSSL_yxasync_NegotiateHandler, conn->state) != 1)
    return give_up("%s: Failed to push handler.", nullptr);
  yxasync_set_opaque(conn, tls, nullptr);
  conn_set_state(conn, ZQWSSL_STATE_INIT);
  conn_set_end_handler(conn, zqWinSSL_yxasync_end_handler);
  // As for the first handshake: the handshake reads whatever arrives.
  yxasync_clear_flags(conn, YXASYNC_VOLATILE);
  yxasync_set_flags(conn, YXASYNC_PARTIAL);
  yxasync_conn_reset_read(conn);
  yxasync_conn_cancel_get(conn);
  if (zqWinSSL_yxasync_NegotiateHandler(conn, nullptr, 0) == 1) {
    conn_recompute_interest(conn);
    return YXASYNC_RETRY;
  }
  QX_LOG(kTopic, kErr, 0, "%s Failed to negotiate SSL with peer.", fn);
  // The completion has ended the connection; its result (0) is the read's.
  return zqWinSSL_yxasync_connected(tls, nullptr, 0, ZQWSSL_RC_SSL_ERROR);
}

void zqWinSSL_yxasync_end_handler(yxasync_conn* conn) {
  static const char* const fn = "zqWinSSL_yxasync_end_handler";
  if (!conn) return;
  auto* tls = static_cast<zqWinSSL_conn*>(conn_opaque(conn));
  QX_LOG(kTopic, kInfo, 0, "%s: 0x%X ended", fn, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(tls)));
  if (!tls || !tls->connected) return;
  if (!tls->conn) {
    QX_LOG(kTopic, kErr, 0, "%s: Error - ssl object has no conn.", fn);
    tls->conn = conn;
  }
  int rc = tls->rc == ZQWSSL_RC_OK ? ZQWSSL_RC_NOT_INITIALIZED : tls->rc;
  tls->connected(tls, nullptr, 0, rc);
}

// ---- Transport -------------------------------------------------------------------

SECURITY_STATUS zqWinSSL_Decrypt_buffer(zqWinSSL_conn* tls) {
  static const char* const fn = "zqWinSSL_Decrypt_buffer";
  SECURITY_STATUS st = pt::SEC_E_OK;
  int prev_extra = -1;
  while (tls->enc_in.count) {
    unsigned char* p;
    size_t n;
    tls->enc_in.peek(&p, &n);
    // A record decrypts in place and cannot be taken back: decrypt only
    // when its plain text surely fits.
    size_t record = n;
    if (n >= 5) {
      size_t whole = 5 + plat::bytes::be16(p + 3);
      if (whole < record) record = whole;
    }
    if (record > IoBuffer::kSize - tls->dec_in.count) break;
    unsigned char* data = nullptr;
    int data_len = 0, extra_len = 0;
    st = WinSSL_Decrypt(&tls->ctx, p, static_cast<int>(n), &data, &data_len, &extra_len);
    QX_LOG(kTopic, kTrace, 0, "%s: Decrypt status = %08X.  in=%u, out=%u, extra_len=%d)", fn, static_cast<unsigned>(st),
           static_cast<unsigned>(n), static_cast<unsigned>(data_len), extra_len);
    if (st == pt::SEC_E_OK) {
      if (data_len) tls->dec_in.append(data, static_cast<size_t>(data_len));
      tls->enc_in.consume(n - static_cast<size_t>(extra_len));
    } else if (st == pt::SEC_E_INCOMPLETE_MESSAGE) {
      QX_LOG(kTopic, kTrace, 0, "%s: incomplete ssl record. retry next data. in=%u, out=%u, extra_len=%d)", fn,
             static_cast<unsigned>(n), static_cast<unsigned>(data_len), extra_len);
      break;
    } else if (st == pt::SEC_I_RENEGOTIATE) {
      tls->enc_in.consume(n - static_cast<size_t>(extra_len));
      return st;
    } else if (st == pt::SEC_I_CONTEXT_EXPIRED || st == pt::SEC_E_CONTEXT_EXPIRED) {
      // The server's close_notify: the stream ends after what came before it.
      QX_LOG(kTopic, kInfo, 0, "%s: the peer closed the TLS stream (%s).", fn, sec_status_name(st));
      tls->enc_in.consume(n);
      tls->stream_status = 1;
      return st;
    } else {
      QX_LOG(kTopic, kErr, 0, "%s: SSL decrypt Error:  %08X.", fn, static_cast<unsigned>(st));
      tls->stream_status = -1;
      return st;
    }
    if (extra_len == 0 || extra_len == prev_extra) break;
    prev_extra = extra_len;
  }
  return st;
}

int zqWinSSL_yxasync_read(void* ctx, char* buffer, int length) {
  static const char* const fn = "zqWinSSL_yxasync_read";
  auto* tls = static_cast<zqWinSSL_conn*>(ctx);
  if (length <= 0) return YXASYNC_RETRY;
  if (tls->dec_in.count) return deliver(tls, buffer, length);
  if (tls->stream_status != 0) return stream_end(tls);
  // Whole records may wait from an earlier pass (after a renegotiation).
  if (tls->enc_in.count > 5) {
    SECURITY_STATUS st = zqWinSSL_Decrypt_buffer(tls);
    if (st == pt::SEC_I_RENEGOTIATE) return zqWinSSL_Renegotiate(tls);
    if (tls->dec_in.count) return deliver(tls, buffer, length);
    if (tls->stream_status != 0) return stream_end(tls);
  }
  size_t room = IoBuffer::kSize - tls->enc_in.count;
  if (room == 0) {
    // A full buffer without one record that decrypts: not TLS.
    tls->stream_status = -1;
    return stream_end(tls);
  }
  int n = ps::recv(tls->sock, reinterpret_cast<char*>(t_socket_buf), static_cast<int>(room), 0);
  if (n == 0) {
    QX_LOG(kTopic, kInfo, 0, "%s: Peer has closed connection. %u bytes not yet decrypted.", fn,
           static_cast<unsigned>(tls->enc_in.count));
    tls->established = 0;
    return 0;
  }
  if (n < 0) {
    QX_LOG(kTopic, kTrace, 0, "%s: Could not read anything from the socket (%d)", fn, ps::last_socket_error());
    return n;
  }
  QX_LOG(kTopic, kTrace, 0, "%s: %d bytes read from socket.", fn, n);
  tls->enc_in.append(t_socket_buf, static_cast<size_t>(n));
  SECURITY_STATUS st = zqWinSSL_Decrypt_buffer(tls);
  QX_LOG(kTopic, kTrace, 0, "%s: zqWinSSL_Decrypt_buffer returned:  %08X", fn, static_cast<unsigned>(st));
  if (st == pt::SEC_I_RENEGOTIATE) return zqWinSSL_Renegotiate(tls);
  if (tls->dec_in.count) return deliver(tls, buffer, length);
  if (tls->stream_status != 0) return stream_end(tls);
  QX_LOG(kTopic, kTrace, 0, "%s: nothing to return to application.", fn);
  return YXASYNC_RETRY;
}

int zqSSL_yxasync_write(void* ctx, char* buffer, int length) {
  static const char* const fn = "zqSSL_yxasync_write";
  auto* tls = static_cast<zqWinSSL_conn*>(ctx);
  QX_LOG(kTopic, kTrace, 0, "%s: Entering... buf=%x, len=%u", fn,
         static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(buffer)), static_cast<unsigned>(length));
  if (tls->enc_out.count) {
    QX_LOG(kTopic, kTrace, 0,
           "%s: %u bytes still pending in buffer (%d).  Trying to send and signaline yxasync to retry", fn,
           static_cast<unsigned>(tls->enc_out.count), tls->pending_write);
    int sent = send_queued(tls, &tls->enc_out);
    if (sent == 0) {
      QX_LOG(kTopic, kInfo, 0, "%s: Peer has closed connection.  %u bytes unsent.", fn,
             static_cast<unsigned>(tls->enc_out.count));
      return 0;
    }
    if (sent < 0) return sent;
    if (tls->enc_out.count) return YXASYNC_RETRY;
    int done = tls->pending_write;
    tls->pending_write = 0;
    return done;
  }
  if (length <= 0) return 0;

  // Records of at most ZQWSSL_RECORD_CHUNK bytes, as many as the output
  // buffer holds; a write that does not fit whole is taken in part.
  int taken = 0;
  while (taken < length) {
    int chunk = length - taken < ZQWSSL_RECORD_CHUNK ? length - taken : ZQWSSL_RECORD_CHUNK;
    size_t need = static_cast<size_t>(tls->header_size) + static_cast<size_t>(chunk) + tls->trailer_size;
    if (need > IoBuffer::kSize - tls->enc_out.count) break;
    std::memcpy(t_record_buf, buffer + taken, static_cast<size_t>(chunk));
    unsigned char* header = nullptr;
    unsigned char* trailer = nullptr;
    int header_size = tls->header_size, trailer_size = tls->trailer_size;
    SECURITY_STATUS st = WinSSL_Encrypt(&tls->ctx, t_record_buf, chunk, &header, &header_size, &trailer, &trailer_size);
    QX_LOG(kTopic, kTrace, 0, "%s: Encrypt status = %X.  in=%u, hdr=%u, trailer=%u", fn, static_cast<unsigned>(st),
           static_cast<unsigned>(chunk), static_cast<unsigned>(header_size), static_cast<unsigned>(trailer_size));
    if (st != pt::SEC_E_OK) {
      QX_LOG(kTopic, kErr, 0, "%s: Encrypt failed.  Status = 0x%X", fn, static_cast<unsigned>(st));
      tls->enc_out.init();
      if (tls->conn) yxasync_set_err_str(tls->conn, "SSL failure. A record could not be encrypted.");
      return io_failure();
    }
    tls->enc_out.append(header, static_cast<size_t>(header_size));
    tls->enc_out.append(t_record_buf, static_cast<size_t>(chunk));
    tls->enc_out.append(trailer, static_cast<size_t>(trailer_size));
    taken += chunk;
  }
  if (taken == 0) {
    QX_LOG(kTopic, kTrace, 0, "%s: No space in outbuf.  Retry later.", fn);
    return YXASYNC_RETRY;
  }
  unsigned total = static_cast<unsigned>(tls->enc_out.count);
  int sent = send_queued(tls, &tls->enc_out);
  QX_LOG(kTopic, kTrace, 0, "%s: %d of %u bytes sent", fn, sent, total);
  if (!tls->enc_out.count) return taken;
  QX_LOG(kTopic, kTrace, 0, "%s: %u bytes not yet sent", fn, static_cast<unsigned>(tls->enc_out.count));
  tls->pending_write = taken;
  return YXASYNC_RETRY;
}

int zqSSL_yxasync_pending(void* ctx) {
  auto* tls = static_cast<zqWinSSL_conn*>(ctx);
  // The end of the stream is input select cannot see either.
  int pending = tls->dec_in.count > 0 || tls->stream_status != 0;
  QX_LOG(kTopic, kTrace, 0, "%s:%s input data is pending.", "zqSSL_yxasync_pending", pending ? "" : " No");
  return pending;
}

int zqWinSSL_yxasync_close(void* ctx) {
  static const char* const fn = "zqWinSSL_yxasync_close";
  auto* tls = static_cast<zqWinSSL_conn*>(ctx);
  if (!tls) return 0;
  cancel_timer(tls);
  if (tls->established && tls->stream_status >= 0) {
    QX_LOG(kTopic, kInfo, 0, "%s: start shutdown", fn);
    // Records still queued go first: a close_notify behind half a record
    // would be garbage to the peer.
    if (tls->enc_out.count) send_queued(tls, &tls->enc_out);
    unsigned char* token = nullptr;
    int len = 0;
    if (tls->enc_out.count == 0 &&
        DisconnectFromServer(tls->cred, &tls->ctx, tls->params->peer_name, &token, &len) == 0 && token) {
      QX_LOG(kTopic, kInfo, 0, "%s: Sending Close Notification.", fn);
      int sent = ps::send(tls->sock, reinterpret_cast<const char*>(token), len, 0);
      QX_LOG(kTopic, kInfo, 0, "%s: Sent %d of %u bytes of close notification.", fn, sent, static_cast<unsigned>(len));
    } else {
      QX_LOG(kTopic, kErr, 0, "%s: Failed to prepare close message.", fn);
    }
    std::free(token);
  }
  ps::closesocket(tls->sock);
  QX_LOG(kTopic, kInfo, 0, "%s: closing - conn - 0x%x", fn,
         static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(tls->conn)));
  tls_destroy(tls);
  return 0;
}

// ---- Accessors -------------------------------------------------------------------

zqWinSSL_conn* zqWinSSL_of(yxasync_conn* conn) {
  if (!conn) return nullptr;
  if (conn->handler == zqWinSSL_yxasync_NegotiateHandler) return static_cast<zqWinSSL_conn*>(conn->opaque);
  auto* tls = static_cast<zqWinSSL_conn*>(yxasync_get_transport_ctx(conn));
  return tls && t_live.count(tls) && tls->conn == conn ? tls : nullptr;
}

const char* zqWinSSL_get_cn(yxasync_conn* conn) {
  zqWinSSL_conn* tls = zqWinSSL_of(conn);
  return tls ? tls->cn : nullptr;
}

const unsigned char* zqWinSSL_get_root_hash(yxasync_conn* conn) {
  zqWinSSL_conn* tls = zqWinSSL_of(conn);
  return tls ? tls->root_hash : nullptr;
}

const unsigned char* zqWinSSL_get_server_hash(yxasync_conn* conn) {
  zqWinSSL_conn* tls = zqWinSSL_of(conn);
  return tls ? tls->server_hash : nullptr;
}

int zqWinSSL_get_verify_status(yxasync_conn* conn) {
  zqWinSSL_conn* tls = zqWinSSL_of(conn);
  return tls ? tls->verify_status : -1;
}

const char* wssl_rc_text(int rc) {
  thread_local char text[128];
  const char* fixed = nullptr;
  switch (rc) {
    case 0: fixed = "No Error."; break;
    case -1: fixed = "not initialized."; break;
    case -2: fixed = "timeout."; break;
    case -3: fixed = "SSL error."; break;
    case -4: fixed = "Could not send data to peer."; break;
    case -5: fixed = "Could not get data from peer."; break;
    case -6: fixed = "Could not read data."; break;
    case -7: fixed = "memory allocation problem."; break;
    case -8: fixed = "SSL negotiation error."; break;
    case -9: fixed = "Failed to connect."; break;
    default: break;
  }
  if (fixed)
    std::snprintf(text, sizeof text, "%s", fixed);
  else
    std::snprintf(text, sizeof text, "%s %d", "Internal Error. Unknown rc -", rc);
  return text;
}
