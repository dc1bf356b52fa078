// ssl_link: the tunnel's connection to the gateway. A TCP connection (direct,
// or through the HTTP proxy when the direct one fails), TLS over it, the
// gateway check (root fingerprint words remembered or accepted by the user,
// server words equal to those the page gave), then a stream of DORV frames.
//
// What the tunnel may rely on:
// - Everything runs on the service's event-loop thread.
// - A link is one connection attempt at a time: init starts one (again after
//   a failure, for a reconnection). An attempt that fails before the link is
//   up may go once through the proxy.
// - Each end of a connection gives exactly one failure report, with the
//   reason code and its text: 33 the link was up and is lost, 28 after
//   clean_disconnect, 38 the gateway was refused by the trust check, 32 no
//   connection could be established; 30, 31 and 34 for set-up and buffer
//   failures. The link never retries by itself.
// - The packet callback gets each received payload in the link's in buffer,
//   valid for the call only. An empty frame is delivered with length 0; a
//   frame announcing more than DORV_MAX_IN_PAYLOAD bytes is dropped unread
//   into memory, and the stream goes on with the next frame.
// - A failure to start an attempt is reported from inside init. The tunnel
//   must not delete the link from inside a callback (it schedules its stop
//   instead).
//
// Log topic "ssl_tunnel".
#pragma once

#include <cstdint>

#include "foundation/event/yxasync.h"
#include "foundation/messaging/reason.h"
#include "service/dp/tunnel_params.h"
#include "service/link/dorv.h"
#include "service/proxy/proxy.h"
#include "service/tls/zqwinssl.h"

class ssl_tunnel;

// The connection states of a link (the state field of its connection).
enum ssl_link_state {
  CONN_INIT = 1,                         // TCP connected; the TLS handshake starts
  SSL_NEGOTIATION = 2,                   // the handshake ended successfully; the gateway check runs
  RECEIVE_DORV_HEADER = DORV_WAIT_HEADER,  // waiting for the 8 bytes of a frame header
  RECEIVE_PACKT = DORV_WAIT_PAYLOAD,     // waiting for the payload of a frame
  SHUTDOWN = 5,                          // closing cleanly; received data is ignored
};

// Cipher preferences handed to the TLS parameters.
enum {
  SSL_LINK_PREFS_RC4 = 29,
  SSL_LINK_PREFS_3DES = 30,
};

// The gateway's connect time-out, direct or through the proxy.
constexpr int SSL_LINK_CONNECT_TIMEOUT_MS = 40000;
// Socket send and receive buffers once the link is up.
constexpr int SSL_LINK_SOCKET_BUFFER = 0x10000;
// Longest TLS target name kept.
constexpr int SSL_LINK_MAX_TARGET = 255;
// Room for fingerprint words (yxhash2english of 20 bytes).
constexpr int SSL_LINK_WORDS_SIZE = 256;

typedef void (*ssl_link_established_cb)(ssl_tunnel* tunnel);
typedef void (*ssl_link_failure_cb)(ssl_tunnel* tunnel, vell_client_reas_code code, const char* text);
typedef void (*ssl_link_packet_cb)(unsigned char* payload, ssl_tunnel* tunnel, int type, int length);
typedef void (*ssl_link_disconnect_cb)(ssl_tunnel* tunnel);

class ssl_link {
 public:
  // Copies what it needs of params (which the tunnel keeps) and sets up the
  // proxy entity.
  ssl_link(const Tunnel_params* params, ssl_tunnel* tunnel, ssl_link_established_cb established,
           ssl_link_failure_cb failure, ssl_link_packet_cb packet);
  // Ends the connection at once (no report) and frees everything.
  virtual ~ssl_link();
  ssl_link(const ssl_link&) = delete;
  ssl_link& operator=(const ssl_link&) = delete;

  // Starts a connection attempt: 1, or -1 when a callback is missing.
  int init();
  // Sends one frame of `type`: the payload starts `headroom` bytes into
  // buffer, and `length` counts the buffer from its start. With 8 bytes of
  // headroom the header is written in front of the payload (no copy);
  // otherwise a buffer above DORV_MAX_OUT_PAYLOAD bytes is not sent.
  // 1 queued and written as far as the socket takes it, -1 not sent.
  int send_packet(int type, int length, unsigned char* buffer, int headroom);
  // Closes the link cleanly; completion(tunnel) runs when done (at once
  // without a connection).
  void clean_disconnect(ssl_link_disconnect_cb completion);

  // ---- State (read by the connection's handlers) ---------------------------
  ProxyEntity proxy;
  std::uint32_t gw_ip = 0;  // host order
  std::uint16_t gw_port = 0;
  char target_name[SSL_LINK_MAX_TARGET + 1] = {};
  std::uint32_t proxy_ip = 0;  // host order
  std::uint16_t proxy_port = 0;
  int refused = 0;                   // the gateway check refused the gateway
  char* page_fingerprint = nullptr;  // server words the page gave, or none
  int cipher_pref = 0;               // 1 or 2, else 0
  yxasync_conn* conn = nullptr;
  dorv_frame_record* frame = nullptr;  // the record of conn
  zqWinSSLparams* ssl_params = nullptr;
  int up = 0;  // the gateway check passed; frames may be sent
  unsigned char* out_buffer = nullptr;  // DORV_OUT_BUFFER_SIZE bytes, on first use
  unsigned char* in_buffer = nullptr;   // DORV_MAX_IN_PAYLOAD bytes, on first use
  int proxy_tried = 0;                  // the current attempt went to the proxy
  ssl_link_established_cb established_cb = nullptr;
  ssl_link_failure_cb failure_cb = nullptr;
  ssl_link_packet_cb packet_cb = nullptr;
  ssl_link_disconnect_cb disconnect_cb = nullptr;
  // clean_disconnect came while the TLS layer had the connection (a
  // renegotiation): the end of the connection completes it.
  int shutting_down = 0;
  ssl_tunnel* tunnel = nullptr;

  // Reports a failure with the text of its code.
  void report_failure(vell_client_reas_code code);
  // Hands a received payload to the packet callback through the in buffer.
  void handle_received_packet(std::uint32_t type, const unsigned char* payload, std::uint32_t length);

 private:
  int fingerprint_lost = 0;  // the page fingerprint could not be copied
  void ssl_link_ssl_nego_init();
  int ssl_link_create_sslparams(int prefs);
  // The frame in the out buffer or in place, or none (dropped).
  long prepare_buffer_to_send(int type, int length, unsigned char* buffer, int headroom, unsigned char** frame);
};

// Opens the link's connection: directly to the gateway when `proxy_conn` is
// none, else over the proxy's connection to it (already connected). 1, or 0.
int ssl_link_ssl_client_connect(ssl_link* link, yxasync_conn* proxy_conn);
// The proxy entity's result: a connection through the proxy to the gateway,
// or none when the proxy attempt failed (the gateway is then tried directly
// once more).
void ssl_link_proxy_connected_cb(yxasync_conn* conn, void* ignored, void* link);
// The TLS parameters' error callback: logs the failing step. 0.
int ssl_link_error_handler(const char* text, const char* detail);
// The link's handler and end handler on its connection.
int ssl_link_yxasync_client_handler(yxasync_conn* conn, void* data, int length);
void ssl_link_yxasync_end_handler(yxasync_conn* conn);
