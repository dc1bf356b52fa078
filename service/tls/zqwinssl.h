// TLS under an asynchronous connection: the client handshake as a handler
// pushed onto the connection's handler stack, then TLS read, write, pending
// and close functions in place of the connection's transport, so the user's
// handler reads and writes plain text. Renegotiation asked for by the server
// runs the handshake again in the middle of the stream. Log topic "zqwssl".
//
// What callers may rely on:
// - zqWinSSL_yxasync_connect takes a connected connection. The user's
//   handler, opaque and end handler are saved on the handler stack; when the
//   handshake is done they are back and the handler is called in the resume
//   state given to connect. A renegotiation gives the connection back as it
//   found it: the user's state, flags, read request and the bytes of that
//   request received so far; the user's handler is not called for it (nor is
//   its output lost: it waits, and goes encrypted afterwards). Any failure
//   ends the connection; the user's end handler then runs, in the state the
//   user was in (the TLS connection's result code says why: see
//   wssl_rc_text).
// - Every wait for the peer during a handshake is bounded by the handshake
//   time-out (ZQWSSL_HANDSHAKE_TIMEOUT_MS) on the connection's event
//   environment, whose clock may be a test's.
// - After the handshake, a record that fails to decrypt fails the
//   connection; the server's close_notify ends the stream as a TCP close
//   does (bytes decrypted before it are delivered first).
// - The connection layer owns the socket: it is closed once, by the
//   transport's close or by the connection's teardown.
#pragma once

#include <cstdint>

#include "foundation/event/yxasync.h"
#include "platform/cert/cert.h"
#include "service/tls/wssl.h"

constexpr int ZQWSSL_HANDSHAKE_TIMEOUT_MS = 60000;
// Plain text taken into one record by a write.
constexpr int ZQWSSL_RECORD_CHUNK = 15000;
// Bytes asked of the connection for each handshake read.
constexpr int ZQWSSL_NEGOTIATION_READ = 0x10000;

// Result codes of the transport (wssl_rc_text gives their texts).
enum {
  ZQWSSL_RC_OK = 0,
  ZQWSSL_RC_NOT_INITIALIZED = -1,
  ZQWSSL_RC_TIMEOUT = -2,
  ZQWSSL_RC_SSL_ERROR = -3,
  ZQWSSL_RC_SEND = -4,
  ZQWSSL_RC_RECEIVE = -5,
  ZQWSSL_RC_READ = -6,
  ZQWSSL_RC_MEMORY = -7,
  ZQWSSL_RC_NEGOTIATION = -8,
  ZQWSSL_RC_CONNECT = -9,
};

// The close reason a failed handshake step puts on the connection.
constexpr int ZQWSSL_CLOSE_REASON_NEGOTIATION = -10;

// Handshake states.
enum {
  ZQWSSL_STATE_INIT = 1,
  ZQWSSL_STATE_AFTER_READ_NO_INPUT = 2,
  ZQWSSL_STATE_READ = 3,
  ZQWSSL_STATE_AFTER_READ = 4,
  ZQWSSL_STATE_CONNECTED = 6,
  ZQWSSL_STATE_SEND_FINISHED = 7,
};

// Told when a handshake step fails: (the transport's text, the step's text).
typedef int (*zqWinSSL_error_cb)(const char* text, const char* detail);

// What the caller gives every connection attempt; shared by reference count.
struct zqWinSSLparams {
  int prefs;         // cipher preference of the caller; kept, not used
  int refs;
  int no_verify;     // non-zero: the server's chain is not verified
  zqWinSSL_error_cb error_cb;
  char* peer_name;   // the TLS target name (owned)
  const CertContext* client_cert;  // chosen by the caller, or none (a reference)
};

struct zqWinSSL_conn;
// The completion callback: (TLS connection, extra bytes, their length,
// result code) -> 0 or -1.
typedef int (*zqWinSSL_connected_cb)(zqWinSSL_conn* tls, unsigned char* extra, int extra_len, int rc);

// One TLS connection: the connection's opaque during a handshake, its
// transport context afterwards.
struct zqWinSSL_conn {
  yxasync_conn* conn;
  T_env* env;
  T_socket sock;
  std::uint32_t peer_addr;  // network order
  std::uint16_t peer_port;  // network order
  zqWinSSLparams* params;   // a reference
  int timeout_ms;
  zqWinSSL_connected_cb connected;
  std::uint16_t header_size, trailer_size;
  int established;  // a handshake finished and the peer has not closed TCP
  int rc;           // -1 while a handshake runs, 0 after success, else why it failed

  // Facts about the server, filled after each handshake.
  char* subject;
  char* issuer;
  char* cn;
  unsigned char* server_hash;  // SHA-1, 20 bytes and a zero
  unsigned char* root_hash;
  int verify_status;  // -1 not verified yet; 0 skipped or valid; else the chain status
  char protocol[WSSL_INFO_TEXT_SIZE];
  char cipher[WSSL_INFO_TEXT_SIZE];
  char hash[WSSL_INFO_TEXT_SIZE];
  char cert_name[WSSL_CERT_NAME_SIZE];  // the client certificate, when one was sent
  std::uint32_t cert_expiry;

  int resume_state;
  int state;  // handshake state (ZQWSSL_STATE_*)
  CredHandle* cred;
  CtxtHandle ctx;
  int have_ctx;
  unsigned char* saved;  // handshake input kept for the next step
  int saved_len;
  unsigned char* token;  // a handshake token to send
  int token_len;
  int pending_write;     // what a write reported while its records were still queued
  int stream_status;     // 0 open; 1 the server's close_notify came; -1 a record failed
  int bound;             // the connection's transport context
  int timer_armed;
  IoBuffer enc_in;
  IoBuffer dec_in;
  IoBuffer enc_out;
  // The user's plain output while a renegotiation runs, sent encrypted
  // once it is done (malloc'd).
  unsigned char* held;
  int held_len;
  // What a renegotiation took from the user and gives back: its flags, its
  // read request and the bytes of it already received (malloc'd).
  int renegotiating;
  unsigned user_flags;
  int user_requested;
  unsigned char* user_input;
  int user_input_len;
  int queuing_own;  // the bytes being queued are the transport's own (records)
};

zqWinSSLparams* zqWinSSLparams_New(int prefs, const char* peer_name, int no_verify, zqWinSSL_error_cb error_cb,
                                   const CertContext* client_cert);
void zqWinSSLparams_AddRef(zqWinSSLparams* params);
void zqWinSSLparams_Free(zqWinSSLparams* params);

// 0 handshake under way, -1 error, -2 credentials could not be made, -3 the
// first step failed.
int zqWinSSL_yxasync_connect(yxasync_conn* conn, zqWinSSLparams* params, int resume_state);

// The handshake handler: 1 go on, -1 error (the connection ends).
int zqWinSSL_yxasync_NegotiateHandler(yxasync_conn* conn, void* data, int length);
// The handshake time-out: result code -2, the connection ends.
int zqWinSSL_Timeout(zqWinSSL_conn* tls);
int zqWinSSL_yxasync_connected(zqWinSSL_conn* tls, unsigned char* extra, int extra_len, int rc);
// The server asked for a new handshake: -6; -1 when it cannot start; the
// completion's result (0) when its first step fails.
int zqWinSSL_Renegotiate(zqWinSSL_conn* tls);
void zqWinSSL_yxasync_end_handler(yxasync_conn* conn);

// The transport functions (context: the TLS connection).
int zqWinSSL_yxasync_read(void* tls, char* buffer, int length);
int zqSSL_yxasync_write(void* tls, char* buffer, int length);
int zqSSL_yxasync_pending(void* tls);
int zqWinSSL_yxasync_close(void* tls);

// Decrypts the whole records of the encrypted input: the last status.
SECURITY_STATUS zqWinSSL_Decrypt_buffer(zqWinSSL_conn* tls);

// Facts of a connection's TLS connection; none (-1) when it has none.
const char* zqWinSSL_get_cn(yxasync_conn* conn);
const unsigned char* zqWinSSL_get_root_hash(yxasync_conn* conn);
const unsigned char* zqWinSSL_get_server_hash(yxasync_conn* conn);
int zqWinSSL_get_verify_status(yxasync_conn* conn);
// The TLS connection of a connection (during or after the handshake), or none.
zqWinSSL_conn* zqWinSSL_of(yxasync_conn* conn);

const char* wssl_rc_text(int rc);
