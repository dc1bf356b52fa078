/*
 * Runs a gateway connection from the TCP connect to its end, driven by the event loop's callbacks.
 * init builds the TLS parameters and opens the connection; the handler then moves conn->state from
 * the handshake through the gateway check into the loop of frame header and payload, and hands
 * payloads to the owner. Link and connection share a heap-allocated frame record: it is the
 * connection's opaque, and clearing its link pointer cuts the two apart. The end handler frees
 * that record and chooses between a proxy attempt and a failure report. Sending works only while
 * `up` is set, from the passed check to the end.
 */
#include "service/link/ssl_link.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "foundation/log/qxerror.h"
#include "foundation/os/yxsock.h"
#include "service/link/tunnel_route.h"
#include "service/trust/gw_trust.h"
#include "service/trust/hash_words.h"

namespace {

constexpr char kTopic[] = "ssl_tunnel";
// Rarities: failures, the attempt's milestones, per-frame lines.
constexpr int kErr = 0;
constexpr int kInfo = 2;
constexpr int kFrame = 5;

// The certificate hashes are SHA-1, 20 bytes.
constexpr size_t kHashLen = 20;
// 41 for 20 bytes. One less would lose the last byte of the hash, because fingerprint_to_hex wants
// 3 free characters before it writes a pair.
constexpr size_t kHexSize = 2 * kHashLen + 1;

// A null pointer must not reach a %s of the log format.
const char* text_or_empty(const char* s) { return s ? s : ""; }

// The gateway check after the handshake: 1 passed, -1 not (refused by the
// trust check, or the server words differ from the page's).
int ssl_link_check_gateway(ssl_link* link, yxasync_conn* conn) {
  static const char fn[] = "ssl_link_yxasync_client_handler";
  const char* cn = zqWinSSL_get_cn(conn);
  const unsigned char* server_hash = zqWinSSL_get_server_hash(conn);
  const unsigned char* root_hash = zqWinSSL_get_root_hash(conn);
  const int verify_status = zqWinSSL_get_verify_status(conn);
  if (QxMaxLevel >= QX_LEVEL_INFO) {
    char server_hex[kHexSize], root_hex[kHexSize];
    fingerprint_to_hex(server_hash, sizeof server_hex, server_hex);
    fingerprint_to_hex(root_hash, sizeof root_hex, root_hex);
    QX_LOG(kTopic, kInfo, 0, "%s: server_cn = %s, certificate hashes: server = %s, root = %s", fn,
           text_or_empty(cn), server_hex, root_hex);
  }

  // Both start as terminated strings, so a certificate without a hash can still be logged, looked
  // up and compared.
  char server_words[SSL_LINK_WORDS_SIZE] = "";
  char root_words[SSL_LINK_WORDS_SIZE] = "";
  if (server_hash) yxhash2english(server_hash, kHashLen, server_words, sizeof server_words);
  if (root_hash) yxhash2english(root_hash, kHashLen, root_words, sizeof root_words);
  QX_LOG(kTopic, kInfo, 0, "%s: server_cn = %s, server_fingerprint = '%s', root_fingerprint = '%s'", fn,
         text_or_empty(cn), server_words, root_words);

  int code = 0;
  // The trust decision rests on the root's words, the name and the verify status; the server's
  // words are compared separately below. A result of 0 is a refusal, and code then holds the
  // reason that is logged.
  const int accepted =
      lookup_gw(cn, root_words, nullptr, DAEMON_PLACE, 1, &code, 1, verify_status, nullptr, nullptr, nullptr, 0);
  QX_LOG(kTopic, kInfo, 0, "%s: (termination code #%d) %s", fn, code,
         reason_text(static_cast<vell_client_reas_code>(code)));
  if (!accepted) {
    // The end handler reads this flag to report 38 and to skip the proxy attempt. A mismatch with
    // the page's words further down leaves it 0, so that failure is handled like a connection that
    // never came up.
    link->refused = 1;
    QX_LOG(kTopic, kErr, 0, "%s: [SEVERE]: Fingerprint do not match. DISCONNECTING.", fn);
    return -1;
  }
  if (link->page_fingerprint) {
    if (std::strncmp(server_words, link->page_fingerprint, SSL_LINK_WORDS_SIZE) != 0) {
      QX_LOG(kTopic, kErr, 0, "%s: server_fingerprint_for_verification = %s does not match gw_fingerprint = %s", fn,
             link->page_fingerprint, server_words);
      return -1;
    }
    QX_LOG(kTopic, kInfo, 0, "%s: server_fingerprint_for_verification = %s matches gw_fingerprint = %s", fn,
           link->page_fingerprint, server_words);
  } else {
    QX_LOG(kTopic, kInfo, 0, "%s: server_fingerprint_for_verification is NULL, connection was done from command line.",
           fn);
  }
  return 1;
}

}  // namespace

// ---- Construction ------------------------------------------------------------

ssl_link::ssl_link(const Tunnel_params* params, ssl_tunnel* owner, ssl_link_established_cb established,
                   ssl_link_failure_cb failure, ssl_link_packet_cb packet)
    : established_cb(established), failure_cb(failure), packet_cb(packet), tunnel(owner) {
  int (*credentials_request)(void*) = nullptr;
  void* credentials_owner = nullptr;
  if (params) {
    gw_ip = params->gw_ip;
    gw_port = params->gw_port;
    // At most 255 characters are copied into a zeroed array of 256, so the last byte stays 0 and a
    // longer name is cut but still terminated.
    if (params->gw_res) std::strncpy(target_name, params->gw_res, SSL_LINK_MAX_TARGET);
    proxy_ip = params->proxy_ip;
    proxy_port = params->proxy_port;
    if (params->server_fingerprint) {
      page_fingerprint = strdup(params->server_fingerprint);
      // Without its copy the server words could not be checked: init refuses.
      fingerprint_lost = !page_fingerprint;
    }
    // Other values leave cipher_pref at 0, which ssl_link_ssl_nego_init handles like 2: everything
    // but 1 selects 3DES.
    if (params->ssl_alg == 1 || params->ssl_alg == 2) {
      cipher_pref = params->ssl_alg;
      QX_LOG(kTopic, kInfo, 0, "%s: got ssl_alg: %d", "ssl_link::ssl_link", cipher_pref);
    }
    credentials_request = params->proxy_auth_request;
    credentials_owner = params->proxy_auth_owner;
  }
  // Comes last because it passes on the addresses set above. They keep their zero defaults when
  // params is null. `this` comes back as the opaque of ssl_link_proxy_connected_cb.
  proxy.init(ssl_link_proxy_connected_cb, this, gw_ip, gw_port, proxy_ip, proxy_port, credentials_request,
             credentials_owner, 1);
}

// The frame record is not freed here although the link points to it: it belongs to the connection,
// and the end handler frees it. Clearing its link pointer before yxasync_end_conn keeps that
// handler from using a deleted link.
ssl_link::~ssl_link() {
  QX_LOG(kTopic, kInfo, 0, "%s: delete link", "ssl_link::~ssl_link");
  if (ssl_params) {
    zqWinSSLparams_Free(ssl_params);
    ssl_params = nullptr;
  }
  up = 0;
  if (conn) {
    // The connection's end comes later; the record tells it the link is gone.
    if (frame) frame->link = nullptr;
    yxasync_end_conn(conn);
    conn = nullptr;
    frame = nullptr;
  }
  std::free(out_buffer);
  std::free(in_buffer);
  std::free(page_fingerprint);
}

// The return value covers the constructor's input only. An attempt that cannot be started still
// gives 1, and the owner learns of it through failure_cb with code 30 before init returns.
int ssl_link::init() {
  if (!established_cb || !failure_cb || !packet_cb || fingerprint_lost) {
    QX_LOG(kTopic, kErr, 0, "%s: bad input to constructor", "ssl_link::init");
    return -1;
  }
  ssl_link_ssl_nego_init();
  return 1;
}

void ssl_link::report_failure(vell_client_reas_code code) {
  if (failure_cb) failure_cb(tunnel, code, reason_text(code));
}

int ssl_link::ssl_link_create_sslparams(int prefs) {
  // init may run again for a reconnection, so the set from the previous attempt is released before
  // a new one is made.
  if (ssl_params) {
    zqWinSSLparams_Free(ssl_params);
    ssl_params = nullptr;
  }
  ssl_params = zqWinSSLparams_New(prefs, target_name, 0, ssl_link_error_handler, nullptr);
  if (!ssl_params) {
    QX_LOG(kTopic, kErr, 0, "%s: Memory allocation failure (zqWinSSLparams)", "ssl_link_create_sslparams");
    return 0;
  }
  return 1;
}

void ssl_link::ssl_link_ssl_nego_init() {
  static const char fn[] = "ssl_link_ssl_nego_init";
  int prefs;
  if (cipher_pref == 1) {
    prefs = SSL_LINK_PREFS_RC4;
    QX_LOG(kTopic, kInfo, 0, "%s: using RC4", fn);
  } else {
    prefs = SSL_LINK_PREFS_3DES;
    QX_LOG(kTopic, kInfo, 0, "%s: using 3DES", fn);
  }
  // Must come before connecting: ssl_link_ssl_client_connect turns down a link without ssl_params.
  if (!ssl_link_create_sslparams(prefs)) {
    QX_LOG(kTopic, kErr, 0, "%s: failed to create zqksslparams", fn);
    report_failure(30);
    return;
  }
  proxy_tried = 0;
  // Left over from an earlier attempt, this would make the end handler report 38 for a plain
  // connection failure and never try the proxy.
  refused = 0;
  shutting_down = 0;
  // Success means only that the attempt is under way. Its outcome arrives later, as established_cb
  // from the handler or as a report from the end handler.
  if (ssl_link_ssl_client_connect(this, nullptr)) return;
  if (proxy.isExist()) {
    QX_LOG(kTopic, kInfo, 0, "%s: failed to connect direct, will try via proxy", fn);
    // One proxy attempt per connection attempt, as after a failure that
    // comes later.
    if (proxy.connectToProxy(this)) {
      proxy_tried = 1;
      return;
    }
  }
  QX_LOG(kTopic, kErr, 0, "%s: failed to connect", fn);
  report_failure(30);
}

// ---- Connecting --------------------------------------------------------------

int ssl_link_ssl_client_connect(ssl_link* link, yxasync_conn* proxy_conn) {
  // Returns 0 with nothing attached to the link, and a proxy_conn passed in then still belongs to
  // the caller. After a 1 the connection's handlers own the outcome, so the caller must not report
  // a failure itself.
  static const char fn[] = "ssl_link_ssl_client_connect";
  if (!link || !link->gw_ip || !link->ssl_params) {
    QX_LOG(kTopic, kErr, 0, "%s:  no input", fn);
    return 0;
  }
  // A link holds one connection at a time. Overwriting conn would leave the older connection with
  // a record that still points to this link.
  if (link->conn) {
    QX_LOG(kTopic, kErr, 0, "%s: there is already a conn !!! (conn=%x; connectionID=%x)", fn,
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(link->conn)),
           static_cast<unsigned>(link->conn->sock));
    return 0;
  }
  auto* record = static_cast<dorv_frame_record*>(std::calloc(1, sizeof(dorv_frame_record)));
  if (!record) {
    QX_LOG(kTopic, kErr, 0, "%s: failed to calloc conn_data", fn);
    return 0;
  }
  record->link = link;
  // calloc already gives length and discard their resting value of 0, but the type between frames
  // is 3 and has to be set.
  record->type = DORV_TYPE_NONE;
  set_exclude_proxy_ip(0);

  yxasync_conn* conn;
  if (!proxy_conn) {
    QX_LOG(kTopic, kInfo, 0, "%s: Connecting to gw: 0x%08x, port: %d:", fn, link->gw_ip, link->gw_port);
    set_use_proxy(0, 0);
    conn = yxasync_connect(htonl(link->gw_ip), htons(link->gw_port), YXASYNC_PORT_ANY, ssl_link_yxasync_client_handler,
                           record, SSL_LINK_CONNECT_TIMEOUT_MS);
    if (!conn) {
      QX_LOG(kTopic, kErr, 0, "%s:  failed to connect", fn);
      // No connection took the record over, so no end handler will free it.
      std::free(record);
      return 0;
    }
  } else {
    QX_LOG(kTopic, kInfo, 0, "%s: connecting through proxy", fn);
    set_use_proxy(1, link->proxy_ip);
    conn = proxy_conn;
    // The proxy exchange ran with its own handler; from here on events must reach the link's state
    // machine.
    conn->handler = ssl_link_yxasync_client_handler;
    // Whatever the proxy exchange left: the link reads exact lengths, without
    // an inactivity time-out, as on a direct connection.
    conn->timeout_handler = nullptr;
    conn->timeout = 0;
    yxasync_clear_flags(conn, YXASYNC_PARTIAL | YXASYNC_LINEMODE | YXASYNC_STRIP_CR | YXASYNC_KEEP_REQUEST |
                                  YXASYNC_NO_READ_TIMEOUT);
    yxasync_conn_cancel_get(conn);
    yxasync_conn_reset_read(conn);
  }
  link->conn = conn;
  link->frame = record;

  const int nodelay = SkSetTCP_NODELAY(conn->sock, 1);
  QX_LOG(kTopic, kFrame, 0, "%s: SkSetTCP_NODELAY returned %d", fn, nodelay);
  conn->end_handler = ssl_link_yxasync_end_handler;
  yxasync_set_flags(conn, YXASYNC_VOLATILE);
  // State and opaque must be in place before the handler runs, since it picks its case by the one
  // and finds the link through the other.
  conn->state = CONN_INIT;
  yxasync_set_opaque(conn, record, nullptr);
  if (!proxy_conn) {
    QX_LOG(kTopic, kInfo, 0, "%s: Connection created successfully", fn);
    return 1;
  }
  QX_LOG(kTopic, kInfo, 0, "%s: connection passed successfuly from the proxy authentication module", fn);
  // Already connected: the handshake starts now.
  if (ssl_link_yxasync_client_handler(conn, record, 0) <= 0) yxasync_end_conn(conn);
  return 1;
}

void ssl_link_proxy_connected_cb(yxasync_conn* conn, void* /*ignored*/, void* opaque) {
  auto* link = static_cast<ssl_link*>(opaque);
  if (!link) return;
  // A null conn makes this call open a direct connection. With proxy_tried set, a failure of that
  // connection is not sent to the proxy again but reported as 32.
  if (ssl_link_ssl_client_connect(link, conn)) return;
  // No connection came of it, so no end will report on this attempt.
  if (conn) yxasync_end_conn(conn);
  link->proxy_tried = 0;
  link->report_failure(32);
}

int ssl_link_error_handler(const char* text, const char* detail) {
  QX_LOG(kTopic, kErr, 0, "%s: %s-%s", "ssl_link_error_handler", text_or_empty(text), text_or_empty(detail));
  return 0;
}

// ---- The connection's handler --------------------------------------------------

int ssl_link_yxasync_client_handler(yxasync_conn* conn, void* data, int length) {
  // Called by the event loop, and directly by this file to start a handshake or a shutdown. A
  // result of 1 keeps the connection; the direct callers end it on 0 or less. The link is looked
  // up through the record each time, as it may be gone while the connection lives on.
  static const char fn[] = "ssl_link_yxasync_client_handler";
  if (!conn) {
    QX_LOG(kTopic, kErr, 0, "%s: failed to create conn", fn);
    return -1;
  }
  // The output drained. (The first call after the handshake may come in
  // this form too; it runs the gateway check.)
  if (!data && !length && conn->state != SHUTDOWN && conn->state != SSL_NEGOTIATION) {
    QX_LOG(kTopic, kFrame, 0, "%s: after sending packet, vola %d", fn, (conn->flags & YXASYNC_VOLATILE) ? 1 : 0);
    if (!(conn->flags & YXASYNC_VOLATILE)) {
      QX_LOG(kTopic, kFrame, 0, "%s: VOLATILE was not set - setting it now", fn);
      yxasync_set_flags(conn, YXASYNC_VOLATILE);
      yxasync_update_events(conn);
    }
    return 1;
  }
  auto* record = static_cast<dorv_frame_record*>(conn->opaque);
  ssl_link* link = record ? record->link : nullptr;

  switch (conn->state) {
    case CONN_INIT:
      QX_LOG(kTopic, kInfo, 0, "%s: state: CONN_INIT - entering", fn);
      if (!link) return -1;
      link->conn = conn;
      // The handshake is handed the state in which this handler is to be called again once it has
      // succeeded. Here 0 means it was started.
      if (zqWinSSL_yxasync_connect(conn, link->ssl_params, SSL_NEGOTIATION) == 0) return 1;
      QX_LOG(kTopic, kErr, 0, "%s:  yxasync failed to init ssl", fn);
      return -41;

    case SSL_NEGOTIATION:
      QX_LOG(kTopic, kInfo, 0, "%s: state: << SSL_NEGOTIATION >> - negotiation ended and succeeded", fn);
      if (!link) return -1;
      // Nothing is read or sent before this passes. On failure the state is still SSL_NEGOTIATION,
      // so the end handler treats the connection as one that never came up.
      if (ssl_link_check_gateway(link, conn) != 1) return -1;
      yxasync_clear_flags(conn, YXASYNC_PARTIAL);
      yxasync_conn_reset_read(conn);
      conn->state = RECEIVE_DORV_HEADER;
      // Set before established_cb, so the owner can already send from inside that callback;
      // send_packet refuses while up is 0. The first header is requested before the callback too,
      // so receiving does not depend on what the owner does there.
      link->up = 1;
      SkSetSndBuf(conn->sock, SSL_LINK_SOCKET_BUFFER);
      SkSetRcvBuf(conn->sock, SSL_LINK_SOCKET_BUFFER);
      if (yxasync_conn_get(conn, DORV_HEADER_SIZE) != 0) return -1;
      link->established_cb(link->tunnel);
      return 1;

    case RECEIVE_DORV_HEADER:
    case RECEIVE_PACKT: {
      const int was = conn->state;
      if (was == RECEIVE_DORV_HEADER) {
        QX_LOG(kTopic, kFrame, 0, "%s: state: RECEIVE_DORV_HEADER - entering", fn);
      } else {
        QX_LOG(kTopic, kFrame, 0, "%s: state: RECEIVE_PACKT - entering", fn);
      }
      if (!record || !link) {
        if (was == RECEIVE_DORV_HEADER) {
          QX_LOG(kTopic, kErr, 0, "%s: failure - no opaque", "handle_DORV_header");
          QX_LOG(kTopic, kErr, 0, "%s: failed to handle DORV header", fn);
        } else {
          QX_LOG(kTopic, kErr, 0, "%s: failure - no DORV opaque", fn);
        }
        return -1;
      }
      if (was == RECEIVE_PACKT)
        QX_LOG(kTopic, kFrame, 0, "%s: RECEIVE_PACKT state - expecting %d bytes", fn,
               static_cast<int>(record->length));
      // A copy, because dorv_receive overwrites it with the next state. conn->state keeps its old
      // value until the packet callback has returned, and so a change seen after the callback can
      // only come from the callback itself.
      int wait = was;
      std::uint32_t request = 0;
      // A negative length becomes 0xFFFFFFFF. No request is that large, so dorv_receive answers
      // DORV_RX_BAD and the connection ends.
      const dorv_rx_result r = dorv_receive(record, &wait, static_cast<const unsigned char*>(data),
                                            length < 0 ? ~0u : static_cast<std::uint32_t>(length), &request);
      if (r == DORV_RX_BAD) {
        if (was == RECEIVE_DORV_HEADER) {
          QX_LOG(kTopic, kErr, 0, "%s: expected DORV header but received the wrong number of bytes ", fn);
        } else {
          QX_LOG(kTopic, kErr, 0, "%s: received wrong number of bytes for pakcet", fn);
        }
        return -1;
      }
      if (was == RECEIVE_DORV_HEADER) {
        QX_LOG(kTopic, kFrame, 0, "%s: DORV header: with len= %d and type= %d", "handle_DORV_header",
               static_cast<int>(record->length), static_cast<int>(record->type));
        // Logged with the header only, so a long payload dropped in many chunks gives one line.
        if (record->discard) QX_LOG(kTopic, kErr, 0, "%s: received a too long packet ", "handle_received_packet");
      }
      if (r == DORV_RX_FRAME) {
        // Must precede dorv_frame_done, which wipes the type and length passed here.
        link->handle_received_packet(record->type, static_cast<const unsigned char*>(data), record->length);
        // The callback may have closed the link (a clean disconnect).
        if (conn->closing || conn->state != was) return 1;
        dorv_frame_done(record);
        if (was == RECEIVE_PACKT) QX_LOG(kTopic, kFrame, 0, "%s: received packet ok", fn);
      }
      conn->state = wait;
      // A header announcing 1400 bytes leads to RECEIVE_PACKT and a request for 1400; that payload
      // leads back to RECEIVE_DORV_HEADER and a request for 8. An empty frame stays in the header
      // state and asks for 8 at once. Without this request the stream would stall.
      return yxasync_conn_get(conn, static_cast<int>(request)) == 0 ? 1 : -1;
    }

    case SHUTDOWN:
      if (data && length > 0) {
        QX_LOG(kTopic, kFrame, 0, "%s: Data received while disconnecting; IGNORED", fn);
        return 1;
      }
      QX_LOG(kTopic, kInfo, 0, "%s: No more data to send; closing tunnel", fn);
      if (link && link->disconnect_cb) {
        // Taken out of the link before it is called, so it runs once even if this state is entered
        // again. The 0 returned afterwards ends the connection, and the end handler then reports
        // 28.
        ssl_link_disconnect_cb completion = link->disconnect_cb;
        link->disconnect_cb = nullptr;
        completion(link->tunnel);
        return 0;
      }
      QX_LOG(kTopic, kErr, 0, "%s: No \"clean disconnect\" callback set; LEAK", fn);
      return 0;

    default:
      QX_LOG(kTopic, kErr, 0, "%s: state is different than the states exist - ending connection", fn);
      return 0;
  }
}

void ssl_link::handle_received_packet(std::uint32_t type, const unsigned char* payload, std::uint32_t length) {
  static const char fn[] = "handle_received_packet";
  QX_LOG(kTopic, kFrame, 0, "%s: received packet with length: %u", fn, length);
  // Allocated once at the largest size dorv_receive lets through, so later frames need no length
  // check here. If the allocation fails, this frame is lost and 34 is reported, but this function
  // does not end the connection.
  if (!in_buffer) {
    in_buffer = static_cast<unsigned char*>(std::calloc(1, DORV_MAX_IN_PAYLOAD));
    if (!in_buffer) {
      QX_LOG(kTopic, kErr, 0, "%s: failed to calloc the in buffer", fn);
      report_failure(34);
      return;
    }
  }
  // For an empty frame payload still points at the header just read. Nothing is copied, and the
  // callback gets length 0 with whatever the buffer held before.
  if (length) std::memcpy(in_buffer, payload, length);
  QX_LOG(kTopic, kFrame, 0, "%s: receiving packet: length=%d, type= %d", fn, static_cast<int>(length),
         static_cast<int>(type));
  packet_cb(in_buffer, tunnel, static_cast<int>(type), static_cast<int>(length));
}

// ---- The end of a connection ---------------------------------------------------

void ssl_link_yxasync_end_handler(yxasync_conn* conn) {
  static const char fn[] = "ssl_link_yxasync_end_handler";
  if (!conn) return;
  // This is where the record's life ends, whichever side closed the connection. The link is read
  // out of it first, and the opaque is cleared so that a second call finds nothing and returns.
  auto* record = static_cast<dorv_frame_record*>(conn->opaque);
  if (!record) return;
  ssl_link* link = record->link;
  std::free(record);
  yxasync_set_opaque(conn, nullptr, nullptr);
  if (!link) {
    QX_LOG(kTopic, kInfo, 0, "%s: link is NULL - free the conn opaque", fn);
    return;
  }
  QX_LOG(kTopic, kInfo, 0, "%s: ending connection ", fn);
  link->up = 0;
  // Has to happen before any new attempt below: ssl_link_ssl_client_connect refuses a link that
  // still has a conn. The comparison leaves a different connection of the link untouched.
  if (link->conn == conn) {
    link->conn = nullptr;
    link->frame = nullptr;
  }
  // A clean disconnect that the TLS layer's handshake kept from running the
  // link's own handler: its completion runs here, and the end is the clean
  // one.
  const bool shut_during_handshake = link->shutting_down;
  if (shut_during_handshake) {
    link->shutting_down = 0;
    // The completion runs before the report of 28, the same order as in a shutdown that goes
    // through the link's own handler.
    if (ssl_link_disconnect_cb completion = link->disconnect_cb) {
      link->disconnect_cb = nullptr;
      completion(link->tunnel);
    }
  }
  // During a renegotiation conn->state is not one of the link's values, so the saved flag selects
  // the case instead.
  switch (shut_during_handshake ? SHUTDOWN : conn->state) {
    case RECEIVE_DORV_HEADER:
    case RECEIVE_PACKT:
      link->report_failure(33);
      return;
    case SHUTDOWN:
      QX_LOG(kTopic, kInfo, 0, "%s: Entered with SHUTDOWN, normal - calling link failure.", fn);
      link->report_failure(28);
      return;
    default:
      break;
  }
  // The connection never came up: TCP or TLS failed, the connect timed out,
  // or the gateway check failed.
  if (link->refused) {
    link->report_failure(38);
    return;
  }
  // The order of the tests matters, because connectToProxy starts an attempt as a side effect and
  // must run only when one is still allowed. If it starts, nothing is reported yet; the report
  // comes with the outcome of that attempt.
  if (!link->proxy_tried && link->proxy.isExist() && link->proxy.connectToProxy(link)) {
    QX_LOG(kTopic, kInfo, 0, "%s: failed to connect direct, will try via proxy", fn);
    link->proxy_tried = 1;
    return;
  }
  // The attempt is over, so the flag returns to its resting value before the owner hears of it and
  // perhaps starts another.
  link->proxy_tried = 0;
  link->report_failure(32);
}

// ---- Sending and closing -------------------------------------------------------

long ssl_link::prepare_buffer_to_send(int type, int length, unsigned char* buffer, int headroom,
                                      unsigned char** frame_out) {
  static const char fn[] = "prepare_buffer_to_send";
  if (dorv_needs_copy(static_cast<std::uint32_t>(headroom))) {
    // dorv_frame_payload has the same limit. Testing it here first avoids allocating the out
    // buffer for a packet that will not be sent.
    if (static_cast<std::uint32_t>(length) > DORV_MAX_OUT_PAYLOAD) {
      QX_LOG(kTopic, kErr, 0, "%s:  got a too long packet - not sending", fn);
      return 0;
    }
    if (!out_buffer) {
      out_buffer = static_cast<unsigned char*>(std::calloc(1, DORV_OUT_BUFFER_SIZE));
      if (!out_buffer) {
        QX_LOG(kTopic, kErr, 0, "%s: failed to calloc the out buffer", fn);
        report_failure(31);
        return 0;
      }
    }
  }
  // With 8 or more bytes of headroom out_buffer may still be null, as it is not used then. In the
  // copy case it exists by now, so a negative result means that headroom is larger than length.
  const long n = dorv_frame_payload(static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(length), buffer,
                                    static_cast<std::uint32_t>(headroom), out_buffer, frame_out);
  if (n < 0) {
    QX_LOG(kTopic, kErr, 0, "%s: no input", fn);
    return 0;
  }
  return n;
}

int ssl_link::send_packet(int type, int length, unsigned char* buffer, int headroom) {
  static const char fn[] = "ssl_link::send_packet";
  QX_LOG(kTopic, kFrame, 0, "%s: Entering for %d bytes", fn, length);
  // Negative numbers have to stop here: the framing below converts both to unsigned, where -1
  // would turn into a huge length.
  if (!type || length <= 0 || !buffer || headroom < 0) {
    QX_LOG(kTopic, kErr, 0, "%s: no input", fn);
    return -1;
  }
  if (!up || !conn) {
    QX_LOG(kTopic, kErr, 0, "%s: link is down - Failed to send", fn);
    return -1;
  }
  unsigned char* frame_start = nullptr;
  // With length 1408 and headroom 8 the header says 1400, the frame starts at the buffer's first
  // byte, and n is 1408. The 8 bytes in front are overwritten. A result of 0 means dropped, which
  // the caller sees as -1.
  const long n = prepare_buffer_to_send(type, length, buffer, headroom, &frame_start);
  if (n <= 0) return -1;
  if (yxasync_conn_send(conn, frame_start, static_cast<int>(n)) != 0) {
    QX_LOG(kTopic, kErr, 0, "%s: yxasync_conn_send failed", fn);
    return -1;
  }
  yxasync_update_events(conn);
  yxasync_flush(conn, 1);
  return 1;
}

void ssl_link::clean_disconnect(ssl_link_disconnect_cb completion) {
  static const char fn[] = "clean_disconnect";
  // Stored before anything is closed, because the handler and the end handler fetch the completion
  // from the link.
  disconnect_cb = completion;
  if (conn && up && conn->handler != ssl_link_yxasync_client_handler) {
    // A renegotiation has the connection: its state and opaque are the TLS
    // layer's, and the link's are saved under them. The connection ends
    // now, and its end runs the completion and reports the clean end.
    QX_LOG(kTopic, kInfo, 0, "%s: set SHUTDOWN", fn);
    // Set before the connection is ended, since this flag is how the end handler tells a requested
    // close from a lost link.
    shutting_down = 1;
    yxasync_end_conn(conn);
    return;
  }
  if (conn && up) {
    QX_LOG(kTopic, kInfo, 0, "%s: set SHUTDOWN", fn);
    conn->state = SHUTDOWN;
    yxasync_conn* c = conn;
    // Enters the SHUTDOWN case with no data: the completion runs inside this call, and the 0 it
    // returns ends the connection. The local copy keeps the pointer at hand whatever the
    // completion does to the link's conn.
    if (ssl_link_yxasync_client_handler(c, nullptr, 0) <= 0) yxasync_end_conn(c);
    return;
  }
  if (conn) {
    // Still connecting (the connection's state and opaque may be the TLS
    // handshake's): the attempt is dropped without a report.
    QX_LOG(kTopic, kInfo, 0, "%s: link not up - dropping the connection attempt", fn);
    // Without its link the record makes the end handler free it and return, so no failure is
    // reported and no proxy attempt follows.
    if (frame) frame->link = nullptr;
    yxasync_end_conn(conn);
    conn = nullptr;
    frame = nullptr;
  }
  // Cleared first, so that no later end of a connection can run the same completion a second time.
  disconnect_cb = nullptr;
  if (completion) completion(tunnel);
}
