/*
 * Runs the client side of TLS 1.0 to 1.2 with OpenSSL behind SSPI-style calls that own no socket:
 * records travel between the caller's buffers and two memory BIOs. A credential supplies the
 * SSL_CTX, initialize_security_context is repeated until it gives SEC_E_OK, and then
 * encrypt_message and decrypt_message handle one record per call. When decrypt_message gives
 * SEC_I_RENEGOTIATE, the caller returns to initialize_security_context; apply_control_token sets a
 * flag that makes the next such step produce the close_notify. A fatal status is kept in the
 * context and given again by later steps. The handle tables lock themselves but a context has no
 * lock, so its calls must not overlap.
 */
#include "platform/tls/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/cert/cert_x509.h"
#include "platform/tls/sec_handles.h"

namespace plat::tls {

namespace {

constexpr size_t kRecordHeader = 5;
// The largest plain text of a record plus the 2048 bytes by which TLS 1.2 lets encryption expand
// it.
constexpr size_t kMaxRecordBody = 16384 + 2048;
constexpr DWORD kMaxMessage = 16384;
constexpr std::uintptr_t kCredTag = 0x43524544;  // "CRED"
constexpr std::uintptr_t kCtxtTag = 0x43545854;  // "CTXT"
constexpr DWORD kClientProtocols = SP_PROT_TLS1_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_2_CLIENT;

// Owns one reference to the SSL_CTX and its own duplicate of the certificate;
// free_credentials_handle gives both back.
struct Credential {
  SSL_CTX* ssl_ctx = nullptr;
  const cert::CertContext* cert = nullptr;  // client certificate, with its key
};

// State of one connection. After SSL_set_bio the two BIOs belong to ssl, so these pointers are
// valid just as long as it is; client_cert is a reference of the context's own.
struct Context {
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // records from the server, fed one at a time
  BIO* wbio = nullptr;  // records for the server
  const cert::CertContext* client_cert = nullptr;  // of the credential of the current step
  bool cert_request_reported = false;  // this handshake already gave INCOMPLETE_CREDENTIALS
  std::vector<std::uint8_t> replay;    // input consumed before INCOMPLETE_CREDENTIALS
  bool established = false;            // a handshake finished and no new one runs
  bool shutdown_requested = false;
  bool sent_close = false;      // our close_notify was made
  bool received_close = false;  // the server's close_notify was decrypted
  SECURITY_STATUS failure = SEC_E_OK;  // the status every call gives once dead
};

// The tags differ, so a credential handle passed where a context is expected is simply not found.
SecHandleTable<Credential> g_creds(kCredTag);
SecHandleTable<Context> g_ctxs(kCtxtTag);

Credential* find_cred(const CredHandle* h) { return g_creds.find(h); }

Context* find_ctx(const CtxtHandle* h) { return g_ctxs.find(h); }

// Registers the slot that leads from an SSL back to its Context, which client_cert_cb needs. The
// local static makes this happen once, even with several threads.
int ctx_index() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// The length of the whole record at the start of data: 0 when the record is
// not complete, the header alone when the header is not a TLS record header
// (OpenSSL then reports the protocol error).
size_t record_length(const std::uint8_t* data, size_t len) {
  if (len < kRecordHeader) return 0;
  // A header of 22, 3, 3, 0, 40 announces 40 bytes: with 45 bytes present the result is 45, with
  // 44 it is 0.
  size_t body = plat::bytes::be16(data + 3);
  bool sane = data[0] >= 20 && data[0] <= 24 && data[1] == 3 && body <= kMaxRecordBody;
  if (!sane) return kRecordHeader;
  return len >= kRecordHeader + body ? kRecordHeader + body : 0;
}

// Call this after record_length gave 0; for a complete record followed by more data the
// subtraction would wrap. Three bytes give 2, the rest of the header; 20 bytes of a record with a
// 40-byte body give 25.
size_t missing_bytes(const std::uint8_t* data, size_t len) {
  if (len < kRecordHeader) return kRecordHeader - len;
  size_t body = plat::bytes::be16(data + 3);
  return kRecordHeader + body - len;
}

// Empties the BIO and returns its bytes, so what is drained exists nowhere else afterwards.
std::vector<std::uint8_t> drain(BIO* bio) {
  std::vector<std::uint8_t> out(static_cast<size_t>(BIO_ctrl_pending(bio)));
  if (!out.empty()) {
    int n = BIO_read(bio, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

// Turns the newest entry of OpenSSL's error queue into an SSPI status; errors from other OpenSSL
// libraries and unlisted reasons become SEC_E_ILLEGAL_MESSAGE. The queue is cleared so that old
// entries cannot influence a later SSL_get_error.
SECURITY_STATUS status_of_error() {
  unsigned long e = ERR_peek_last_error();
  int reason = ERR_GET_REASON(e);
  SECURITY_STATUS st = SEC_E_ILLEGAL_MESSAGE;
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    switch (reason) {
      case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        st = SEC_E_DECRYPT_FAILURE;
        break;
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        st = SEC_E_UNSUPPORTED_FUNCTION;
        break;
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_NO_CIPHERS_AVAILABLE:
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        st = SEC_E_ALGORITHM_MISMATCH;
        break;
      default:
        break;
    }
  }
  ERR_clear_error();
  return st;
}

// OpenSSL asks for the client certificate when the server requested one.
// The credential's certificate goes out when there is one; otherwise the
// first request suspends the handshake (INCOMPLETE_CREDENTIALS) and the next
// step goes on without a certificate.
int client_cert_cb(SSL* ssl, X509** x509, EVP_PKEY** pkey) {
  auto* c = static_cast<Context*>(SSL_get_ex_data(ssl, ctx_index()));
  if (!c) return 0;
  if (c->client_cert && cert::context_private_key(c->client_cert)) {
    X509* x = cert::context_x509(c->client_cert);
    EVP_PKEY* k = cert::context_private_key(c->client_cert);
    // OpenSSL takes over the references handed out here and frees them itself, so the ones held by
    // the context must be kept apart from them.
    X509_up_ref(x);
    EVP_PKEY_up_ref(k);
    *x509 = x;
    *pkey = k;
    return 1;
  }
  if (!c->cert_request_reported) {
    c->cert_request_reported = true;
    // A negative result makes SSL_do_handshake stop with SSL_ERROR_WANT_X509_LOOKUP. The next
    // SSL_do_handshake asks again, and by then set_client_cert may have supplied a certificate.
    return -1;
  }
  return 0;
}

// Gives the first buffer of the type, or null, also for a missing descriptor, so callers test just
// the result.
SecBuffer* find_buffer(SecBufferDesc* desc, DWORD type) {
  if (!desc || !desc->buffers) return nullptr;
  for (DWORD i = 0; i < desc->count; ++i)
    if (desc->buffers[i].type == type) return &desc->buffers[i];
  return nullptr;
}

// Hands a token to the caller: allocated, or copied into its buffer.
SECURITY_STATUS put_token(const std::vector<std::uint8_t>& token, DWORD req_flags, SecBufferDesc* output) {
  SecBuffer* out = find_buffer(output, SECBUFFER_TOKEN);
  // A caller without a token buffer is accepted as long as there is nothing to send.
  if (!out) return token.empty() ? SEC_E_OK : SEC_E_INVALID_TOKEN;
  if (req_flags & ISC_REQ_ALLOCATE_MEMORY) {
    // Cleared first, so an empty token or a failed allocation leaves no stale pointer that the
    // caller might pass to free_context_buffer.
    out->data = nullptr;
    out->size = 0;
    if (token.empty()) return SEC_E_OK;
    out->data = std::malloc(token.size());
    if (!out->data) return SEC_E_INSUFFICIENT_MEMORY;
    std::memcpy(out->data, token.data(), token.size());
    out->size = static_cast<DWORD>(token.size());
    return SEC_E_OK;
  }
  // The needed size is not reported here; out->size keeps the capacity the caller gave.
  if (out->size < token.size() || (!out->data && !token.empty())) return SEC_E_BUFFER_TOO_SMALL;
  if (!token.empty()) std::memcpy(out->data, token.data(), token.size());
  out->size = static_cast<DWORD>(token.size());
  return SEC_E_OK;
}

// Echoes the requested bits listed in keep and drops the others; it does not look at what was
// negotiated.
DWORD returned_flags(DWORD req_flags) {
  DWORD keep = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_STREAM |
               ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_USE_SESSION_KEY;
  return req_flags & keep;
}

bool is_ip_literal(const char* s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s, buf) == 1 || inet_pton(AF_INET6, s, buf) == 1;
}

// For a context that is in no table, either not yet added or already taken, because the handle is
// not removed here.
void destroy_context(Context* c) {
  SSL_free(c->ssl);  // frees both BIOs
  cert::free_certificate_context(c->client_cert);
  delete c;
}

// A step may bring another credential than the one before, which is how a certificate gets in
// after INCOMPLETE_CREDENTIALS. The context takes its own reference, so it does not depend on the
// credential staying open.
void set_client_cert(Context* c, const Credential* cred) {
  if (c->client_cert == cred->cert) return;
  cert::free_certificate_context(c->client_cert);
  c->client_cert = cred->cert ? cert::duplicate_certificate_context(cred->cert) : nullptr;
}

// Marks the context dead: initialize_security_context, encrypt_message and decrypt_message will
// return this status from now on.
SECURITY_STATUS fail(Context* c, SECURITY_STATUS st) {
  c->failure = st;
  return st;
}

// One handshake step over input (the bytes after any replayed prefix).
// *consumed gets the bytes OpenSSL used.
SECURITY_STATUS handshake_step(Context* c, const std::uint8_t* in, size_t len, size_t* consumed,
                               std::vector<std::uint8_t>* token, bool* alert) {
  *consumed = 0;
  *alert = false;
  // Counts the bytes given to rbio. Records go in one by one, each after OpenSSL asked for more,
  // so whatever follows the last handshake record stays with the caller. With 45 bytes of whole
  // record and 30 of the next, 45 are fed and consumed.
  size_t fed = 0;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so leftovers of other OpenSSL work
    // would turn a plain wait for input into a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(c->ssl);
    if (r == 1) break;
    int err = SSL_get_error(c->ssl, r);
    if (err == SSL_ERROR_WANT_X509_LOOKUP) {
      *consumed = fed - static_cast<size_t>(BIO_ctrl_pending(c->rbio));
      *token = drain(c->wbio);
      return SEC_I_INCOMPLETE_CREDENTIALS;
    }
    // The output, normally an alert for the server, is drained before the context is marked dead.
    // *consumed stays 0 on this path.
    if (err != SSL_ERROR_WANT_READ) {
      *token = drain(c->wbio);
      *alert = !token->empty();
      return fail(c, status_of_error());
    }
    if (BIO_ctrl_pending(c->rbio) > 0) break;  // a record OpenSSL did not take (never with read-ahead off)
    size_t rec = record_length(in + fed, len - fed);
    // A partial record is not fed at all; the caller has to present it again once it is whole.
    if (rec == 0) break;
    BIO_write(c->rbio, in + fed, static_cast<int>(rec));
    fed += rec;
  }
  // Bytes written but not read stay the caller's.
  std::vector<std::uint8_t> left = drain(c->rbio);
  *consumed = fed - left.size();
  *token = drain(c->wbio);
  // The loop also ends when input runs out, so the state of the handshake decides between finished
  // and more to come.
  return SSL_is_init_finished(c->ssl) ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
}

// Computes what a record adds around the data: an exact header and an upper bound for the trailer.
// AES-128-GCM gives 5 + 8 = 13 and 16; AES-128-CBC with SHA-1 under TLS 1.2 gives 5 + 16 = 21 and
// 20 + 16 = 36.
void stream_sizes_of(SSL* ssl, StreamSizes* s) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  DWORD explicit_iv = 0, trailer = 0, block = 1;
  if (cipher) {
    const EVP_CIPHER* ev = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
    if (SSL_CIPHER_is_aead(cipher)) {
      int mode = ev ? EVP_CIPHER_get_mode(ev) : 0;
      bool ccm8 = std::strstr(SSL_CIPHER_get_name(cipher), "CCM8") != nullptr;
      // GCM and CCM send 8 nonce bytes in each record; ChaCha20-Poly1305 derives its nonce and
      // sends none, so its header stays at 5.
      explicit_iv = (mode == EVP_CIPH_GCM_MODE || mode == EVP_CIPH_CCM_MODE) ? 8 : 0;
      trailer = ccm8 ? 8 : 16;
    } else {
      block = ev ? static_cast<DWORD>(EVP_CIPHER_get_block_size(ev)) : 1;
      const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
      DWORD mac = md ? static_cast<DWORD>(EVP_MD_get_size(md)) : 0;
      // From TLS 1.1 on a CBC record carries its own IV of one block; TLS 1.0 chains from the
      // previous record and sends none.
      if (block > 1 && SSL_version(ssl) >= TLS1_1_VERSION) explicit_iv = block;
      // CBC padding takes from one byte up to a full block when no extra blocks are added, so a
      // full block is reserved.
      trailer = mac + (block > 1 ? block : 0);
    }
  }
  s->header = static_cast<DWORD>(kRecordHeader) + explicit_iv;
  s->trailer = trailer;
  s->max_message = kMaxMessage;
  s->buffers = 4;
  s->block_size = block;
}

// Starts from a default value, so whatever the switches do not recognise keeps its default, and
// without a cipher just the protocol is filled in.
void connection_info_of(SSL* ssl, ConnectionInfo* ci) {
  *ci = ConnectionInfo{};
  switch (SSL_version(ssl)) {
    case TLS1_VERSION: ci->protocol = SP_PROT_TLS1_CLIENT; break;
    case TLS1_1_VERSION: ci->protocol = SP_PROT_TLS1_1_CLIENT; break;
    case TLS1_2_VERSION: ci->protocol = SP_PROT_TLS1_2_CLIENT; break;
    default: break;
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (!cipher) return;
  int bits = SSL_CIPHER_get_bits(cipher, nullptr);
  ci->cipher_strength = static_cast<DWORD>(bits);
  switch (SSL_CIPHER_get_cipher_nid(cipher)) {
    case NID_aes_128_cbc: case NID_aes_128_gcm: case NID_aes_128_ccm: ci->cipher = CALG_AES_128; break;
    case NID_aes_256_cbc: case NID_aes_256_gcm: case NID_aes_256_ccm: ci->cipher = CALG_AES_256; break;
    case NID_des_ede3_cbc: ci->cipher = CALG_3DES; break;
    case NID_des_cbc: ci->cipher = CALG_DES; break;
    case NID_rc4: ci->cipher = CALG_RC4; break;
    default: break;
  }
  // AEAD suites authenticate without a separate MAC, so hash and hash_strength are left alone for
  // them.
  if (!SSL_CIPHER_is_aead(cipher)) {
    switch (SSL_CIPHER_get_digest_nid(cipher)) {
      case NID_md5: ci->hash = CALG_MD5; ci->hash_strength = 128; break;
      case NID_sha1: ci->hash = CALG_SHA1; ci->hash_strength = 160; break;
      case NID_sha256: ci->hash = CALG_SHA_256; ci->hash_strength = 256; break;
      case NID_sha384: ci->hash = CALG_SHA_384; ci->hash_strength = 384; break;
      default: break;
    }
  }
  EVP_PKEY* key = nullptr;
  switch (SSL_CIPHER_get_kx_nid(cipher)) {
    case NID_kx_rsa: {
      ci->exchange = CALG_RSA_KEYX;
      X509* peer = SSL_get0_peer_certificate(ssl);
      if (peer) ci->exchange_strength = static_cast<DWORD>(EVP_PKEY_get_bits(X509_get0_pubkey(peer)));
      break;
    }
    case NID_kx_ecdhe: ci->exchange = CALG_ECDH_EPHEM; break;
    case NID_kx_dhe: ci->exchange = CALG_DH_EPHEM; break;
    default: break;
  }
  // With an ephemeral exchange the strength is that of the server's temporary key, such as 256 for
  // P-256, not of its certificate. This call hands out a reference that must be freed, unlike the
  // get0 call above.
  if (ci->exchange != CALG_RSA_KEYX && SSL_get_peer_tmp_key(ssl, &key) == 1) {
    ci->exchange_strength = static_cast<DWORD>(EVP_PKEY_get_bits(key));
    EVP_PKEY_free(key);
  }
}

}  // namespace

SECURITY_STATUS acquire_credentials_handle(const char* principal, const char* package, DWORD usage,
                                           void* logon_id, const void* auth_data, void* get_key_fn,
                                           void* get_key_arg, CredHandle* cred, TimeStamp* expiry) {
  (void)principal;
  (void)logon_id;
  (void)get_key_fn;
  (void)get_key_arg;
  if (!cred) return SEC_E_INVALID_HANDLE;
  if (!package || (std::strcmp(package, UNISP_NAME) != 0 && strcasecmp(package, "Schannel") != 0))
    return SEC_E_SECPKG_NOT_FOUND;
  if (usage != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  auto* sc = static_cast<const SchannelCred*>(auth_data);
  if (!sc || sc->version != SCHANNEL_CRED_VERSION || sc->cred_count > 1 || (sc->cred_count && !sc->creds))
    return SEC_E_UNKNOWN_CREDENTIALS;
  // Both flags are required because they match what happens here: verification is set to
  // SSL_VERIFY_NONE below, so judging the server's certificate is the caller's task, and no client
  // certificate is searched for.
  if ((sc->flags & (SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS)) !=
      (SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS))
    return SEC_E_UNSUPPORTED_FUNCTION;
  const cert::CertContext* client = sc->cred_count ? sc->creds[0] : nullptr;
  // Without its private key a certificate could not prove ownership in the handshake, so it is
  // turned down now and not in the middle of a connection.
  if (client && !cert::context_private_key(client)) return SEC_E_NO_CREDENTIALS;
  // Zero selects all three client protocols. Other bits are masked off, and a request with nothing
  // left fails.
  DWORD protocols = sc->enabled_protocols ? (sc->enabled_protocols & kClientProtocols) : kClientProtocols;
  if (!protocols) return SEC_E_ALGORITHM_MISMATCH;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return SEC_E_INSUFFICIENT_MEMORY;
  // OpenSSL takes a range, so the lowest and highest requested versions become its ends. Asking
  // for 1.0 and 1.2 gives the range 1.0 to 1.2, and the option below then cuts out 1.1.
  int min = (protocols & SP_PROT_TLS1_CLIENT) ? TLS1_VERSION
            : (protocols & SP_PROT_TLS1_1_CLIENT) ? TLS1_1_VERSION : TLS1_2_VERSION;
  int max = (protocols & SP_PROT_TLS1_2_CLIENT) ? TLS1_2_VERSION
            : (protocols & SP_PROT_TLS1_1_CLIENT) ? TLS1_1_VERSION : TLS1_VERSION;
  SSL_CTX_set_min_proto_version(ctx, min);
  SSL_CTX_set_max_proto_version(ctx, max);
  if (min == TLS1_1_VERSION && max == TLS1_2_VERSION) {
    // contiguous
  } else if (min == TLS1_VERSION && max == TLS1_2_VERSION && !(protocols & SP_PROT_TLS1_1_CLIENT)) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_1);
  }
  // OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0; lowered in
  // this context only.
  if (min < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  // One record per encrypt; renegotiation requested by the server is taken.
  SSL_CTX_set_options(ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_client_cert_cb(ctx, client_cert_cb);

  auto* c = new Credential;
  c->ssl_ctx = ctx;
  // A duplicate, so the caller may free its own certificate context once this returns.
  c->cert = client ? cert::duplicate_certificate_context(client) : nullptr;
  g_creds.add(c, cred);
  if (expiry) *expiry = INT64_MAX;
  return SEC_E_OK;
}

SECURITY_STATUS free_credentials_handle(CredHandle* cred) {
  // Taking the handle out first means later lookups fail. Existing contexts survive, but each
  // further initialize_security_context step needs some valid credential handle.
  Credential* c = g_creds.take(cred);
  if (!c) return SEC_E_INVALID_HANDLE;
  SSL_CTX_free(c->ssl_ctx);  // contexts made from it keep their own reference
  cert::free_certificate_context(c->cert);
  delete c;
  return SEC_E_OK;
}

SECURITY_STATUS initialize_security_context(CredHandle* cred_h, CtxtHandle* ctx_h, const char* target,
                                            DWORD req_flags, DWORD reserved1, DWORD data_rep,
                                            SecBufferDesc* input, DWORD reserved2, CtxtHandle* new_ctx,
                                            SecBufferDesc* output, DWORD* attrs, TimeStamp* expiry) {
  (void)reserved1;
  (void)reserved2;
  (void)data_rep;
  // Written before any check, so attrs and expiry are set on failing returns too.
  if (attrs) *attrs = returned_flags(req_flags);
  if (expiry) *expiry = INT64_MAX;
  Credential* cred = find_cred(cred_h);
  if (!cred) return SEC_E_INVALID_HANDLE;
  std::vector<std::uint8_t> token;

  if (!ctx_h) {
    // First step: a new context and its ClientHello.
    auto* c = new Context;
    c->ssl = SSL_new(cred->ssl_ctx);
    if (!c->ssl) {
      delete c;
      return SEC_E_INSUFFICIENT_MEMORY;
    }
    c->rbio = BIO_new(BIO_s_mem());
    c->wbio = BIO_new(BIO_s_mem());
    // An empty memory BIO would otherwise report end of file; with -1 OpenSSL sees a retry and
    // asks for more input with SSL_ERROR_WANT_READ.
    BIO_set_mem_eof_return(c->rbio, -1);
    SSL_set_bio(c->ssl, c->rbio, c->wbio);
    SSL_set_connect_state(c->ssl);
    // Must precede the first handshake step, since client_cert_cb finds the context through this
    // slot.
    SSL_set_ex_data(c->ssl, ctx_index(), c);
    // The server name extension carries host names and not addresses, so an IPv4 or IPv6 literal
    // is left out.
    if (target && *target && !is_ip_literal(target)) SSL_set_tlsext_host_name(c->ssl, target);
    set_client_cert(c, cred);
    size_t consumed = 0;
    bool alert = false;
    // With no input OpenSSL writes the ClientHello and then wants to read, so
    // SEC_I_CONTINUE_NEEDED is the one good outcome. Another status that is not an error is turned
    // into SEC_E_INTERNAL_ERROR.
    SECURITY_STATUS st = handshake_step(c, nullptr, 0, &consumed, &token, &alert);
    if (st != SEC_I_CONTINUE_NEEDED) {
      destroy_context(c);
      return st < 0 ? st : SEC_E_INTERNAL_ERROR;
    }
    SECURITY_STATUS put = put_token(token, req_flags, output);
    if (put != SEC_E_OK) {
      destroy_context(c);
      return put;
    }
    g_ctxs.add(c, new_ctx);
    return SEC_I_CONTINUE_NEEDED;
  }

  Context* c = find_ctx(ctx_h);
  if (!c) return SEC_E_INVALID_HANDLE;
  // Both handles then name the same context, so it must be deleted through just one of them.
  if (new_ctx && new_ctx != ctx_h) *new_ctx = *ctx_h;
  if (c->failure != SEC_E_OK) return c->failure;
  set_client_cert(c, cred);

  // The request is used up by this call and the input is not looked at. Before the handshake has
  // finished there is no close_notify to send, and the token comes out empty.
  if (c->shutdown_requested) {
    c->shutdown_requested = false;
    c->sent_close = true;
    if (SSL_is_init_finished(c->ssl)) {
      SSL_shutdown(c->ssl);
      token = drain(c->wbio);
    }
    ERR_clear_error();
    return put_token(token, req_flags, output);
  }
  if (c->sent_close || c->received_close) return SEC_E_CONTEXT_EXPIRED;

  const std::uint8_t* in = nullptr;
  size_t len = 0;
  SecBuffer* in_token = find_buffer(input, SECBUFFER_TOKEN);
  // The second input buffer is where leftover or missing byte counts are reported, so a non-empty
  // token without it is refused.
  SecBuffer* second = (input && input->count >= 2 && input->buffers) ? &input->buffers[1] : nullptr;
  if (in_token && in_token->size) {
    if (!in_token->data || !second || second == in_token) return SEC_E_INVALID_TOKEN;
    in = static_cast<const std::uint8_t*>(in_token->data);
    len = in_token->size;
  }
  // The step after INCOMPLETE_CREDENTIALS gets the same input again: skip
  // what was consumed then.
  size_t skip = 0;
  if (!c->replay.empty()) {
    // If 3000 of 3200 bytes were consumed before, the same 3200 now give a skip of 3000 and
    // OpenSSL sees just the last 200. Input that does not begin with the saved bytes is treated as
    // new.
    if (len >= c->replay.size() && std::memcmp(in, c->replay.data(), c->replay.size()) == 0) skip = c->replay.size();
    c->replay.clear();
  }
  if (c->established) {
    // Steps on an established context run only after SEC_I_RENEGOTIATE,
    // when OpenSSL is in its new handshake.
    if (!SSL_in_init(c->ssl)) return SEC_E_INVALID_TOKEN;
    // Blocks encrypt_message and decrypt_message until the new handshake has finished.
    c->established = false;
  }

  size_t consumed = 0;
  bool alert = false;
  SECURITY_STATUS st = handshake_step(c, in + skip, len - skip, &consumed, &token, &alert);
  size_t used = skip + consumed;
  size_t rest = len - used;
  if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
    c->replay.assign(in, in + used);
    rest = 0;  // the whole input comes again
  }
  if (st < 0) {
    if (alert && attrs) *attrs |= ISC_RET_EXTENDED_ERROR;
    // The result is ignored on purpose: the handshake error matters more than an alert that did
    // not fit.
    if (alert) put_token(token, req_flags, output);
    return st;
  }
  // Nothing was used and nothing is to be sent, so the input holds no whole record. If a record
  // was used and a partial one follows, the step goes on and reports the rest as SECBUFFER_EXTRA.
  if (st == SEC_I_CONTINUE_NEEDED && used == 0 && token.empty()) {
    if (second) {
      second->type = SECBUFFER_MISSING;
      second->size = static_cast<DWORD>(len ? missing_bytes(in, len) : kRecordHeader);
    }
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  if (st == SEC_E_OK) {
    c->established = true;
    // Lets a later renegotiation report a certificate request anew.
    c->cert_request_reported = false;
  }
  SECURITY_STATUS put = put_token(token, req_flags, output);
  // The token has already left wbio and cannot be produced again, so the handshake cannot continue
  // and the context is marked dead.
  if (put != SEC_E_OK) return fail(c, put);
  // Just the size is given, not a pointer: the extra bytes are the last ones of the input token.
  // With 100 bytes in and 60 used, the final 40 belong to the next call.
  if (rest && second) {
    second->type = SECBUFFER_EXTRA;
    second->size = static_cast<DWORD>(rest);
  }
  return st;
}

SECURITY_STATUS delete_security_context(CtxtHandle* ctx_h) {
  Context* c = g_ctxs.take(ctx_h);
  if (!c) return SEC_E_INVALID_HANDLE;
  destroy_context(c);
  return SEC_E_OK;
}

SECURITY_STATUS apply_control_token(CtxtHandle* ctx_h, SecBufferDesc* input) {
  Context* c = find_ctx(ctx_h);
  if (!c) return SEC_E_INVALID_HANDLE;
  SecBuffer* b = find_buffer(input, SECBUFFER_TOKEN);
  if (!b || !b->data || b->size < sizeof(DWORD)) return SEC_E_INVALID_TOKEN;
  DWORD code;
  // Copied because the caller's buffer need not be aligned for a DWORD.
  std::memcpy(&code, b->data, sizeof code);
  if (code != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
  // No bytes are made here; the next initialize_security_context call on this context returns the
  // close_notify.
  c->shutdown_requested = true;
  return SEC_E_OK;
}

SECURITY_STATUS query_context_attributes(CtxtHandle* ctx_h, DWORD attribute, void* buffer) {
  Context* c = find_ctx(ctx_h);
  if (!c) return SEC_E_INVALID_HANDLE;
  if (!buffer) return SEC_E_INVALID_TOKEN;
  switch (attribute) {
    case SECPKG_ATTR_STREAM_SIZES:
      if (c->failure != SEC_E_OK) return c->failure;
      if (!SSL_get_current_cipher(c->ssl)) return SEC_E_INVALID_HANDLE;  // no handshake finished yet
      stream_sizes_of(c->ssl, static_cast<StreamSizes*>(buffer));
      return SEC_E_OK;
    case SECPKG_ATTR_CONNECTION_INFO:
      if (c->failure != SEC_E_OK) return c->failure;
      if (!SSL_get_current_cipher(c->ssl)) return SEC_E_INVALID_HANDLE;
      connection_info_of(c->ssl, static_cast<ConnectionInfo*>(buffer));
      return SEC_E_OK;
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
      // There is no test of c->failure here, so the server's certificate can still be asked for
      // after the connection has failed.
      const cert::CertContext* leaf = cert::context_from_chain(SSL_get_peer_cert_chain(c->ssl));
      *static_cast<const cert::CertContext**>(buffer) = leaf;
      return leaf ? SEC_E_OK : SEC_E_NO_CREDENTIALS;
    }
    case SECPKG_ATTR_ISSUER_LIST_EX: {
      auto* out = static_cast<IssuerListInfoEx*>(buffer);
      out->issuers = nullptr;
      out->count = 0;
      // On a client these are the authorities named in the server's certificate request, useful
      // for choosing a certificate after INCOMPLETE_CREDENTIALS. No names means success with a
      // count of 0.
      STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(c->ssl);
      int n = names ? sk_X509_NAME_num(names) : 0;
      std::vector<std::vector<std::uint8_t>> ders;
      size_t total = 0;
      for (int i = 0; i < n; ++i) {
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_X509_NAME allocates the output itself, hence the OPENSSL_free
        // in each round.
        int len = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
        if (len > 0) {
          ders.emplace_back(der, der + len);
          total += static_cast<size_t>(len);
        }
        OPENSSL_free(der);
      }
      if (ders.empty()) return SEC_E_OK;
      // One allocation: the blobs, then their bytes.
      size_t head = ders.size() * sizeof(cert::NameBlob);
      // One block lets the caller release everything by passing issuers to free_context_buffer.
      // For names of 50 and 70 bytes, the first blob points at head and the second at head + 50.
      auto* mem = static_cast<std::uint8_t*>(std::malloc(head + total));
      if (!mem) return SEC_E_INSUFFICIENT_MEMORY;
      auto* blobs = reinterpret_cast<cert::NameBlob*>(mem);
      std::uint8_t* p = mem + head;
      for (size_t i = 0; i < ders.size(); ++i) {
        std::memcpy(p, ders[i].data(), ders[i].size());
        blobs[i].data = p;
        blobs[i].size = static_cast<DWORD>(ders[i].size());
        p += ders[i].size();
      }
      out->issuers = blobs;
      out->count = static_cast<DWORD>(ders.size());
      return SEC_E_OK;
    }
    default:
      return SEC_E_UNSUPPORTED_FUNCTION;
  }
}

// Pairs with the malloc calls in put_token and the issuer list; null is accepted, as free allows
// it.
SECURITY_STATUS free_context_buffer(void* buffer) {
  std::free(buffer);
  return SEC_E_OK;
}

namespace {

// The context may carry records only when established and not closed in
// that direction: after our close_notify the server's records (its own
// close_notify, say) still decrypt.
SECURITY_STATUS usable(const Context* c, bool decrypting) {
  if (c->failure != SEC_E_OK) return c->failure;
  if (c->received_close || (c->sent_close && !decrypting)) return SEC_E_CONTEXT_EXPIRED;
  // A renegotiation that has begun also counts as not ready, so data stops in both directions
  // until it is done.
  if (!c->established || SSL_in_init(c->ssl)) return SEC_E_INVALID_HANDLE;
  return SEC_E_OK;
}

}  // namespace

SECURITY_STATUS encrypt_message(CtxtHandle* ctx_h, DWORD qop, SecBufferDesc* message, DWORD seq) {
  (void)qop;
  (void)seq;
  Context* c = find_ctx(ctx_h);
  if (!c) return SEC_E_INVALID_HANDLE;
  if (SECURITY_STATUS st = usable(c, false); st != SEC_E_OK) return st;
  SecBuffer* header = find_buffer(message, SECBUFFER_STREAM_HEADER);
  SecBuffer* data = find_buffer(message, SECBUFFER_DATA);
  SecBuffer* trailer = find_buffer(message, SECBUFFER_STREAM_TRAILER);
  if (!header || !data || !trailer || !header->data || !trailer->data || (data->size && !data->data))
    return SEC_E_INVALID_TOKEN;
  StreamSizes sizes;
  stream_sizes_of(c->ssl, &sizes);
  if (data->size > sizes.max_message) return SEC_E_INVALID_TOKEN;
  if (header->size < sizes.header || trailer->size < sizes.trailer) return SEC_E_BUFFER_TOO_SMALL;
  // Empty data makes no record; the zero sizes tell the caller that there is nothing to send.
  if (data->size == 0) {
    header->size = 0;
    trailer->size = 0;
    return SEC_E_OK;
  }
  ERR_clear_error();
  // The size check above keeps the data within a single record, which the split below relies on.
  int n = SSL_write(c->ssl, data->data, static_cast<int>(data->size));
  if (n != static_cast<int>(data->size)) return fail(c, status_of_error());
  std::vector<std::uint8_t> record = drain(c->wbio);
  // The first comparison keeps the subtraction in the second from wrapping. For 100 bytes under
  // AES-128-GCM the record has 129: a header of 13, 100 of cipher text and a trailer of 16.
  if (record.size() < sizes.header + data->size || record.size() - sizes.header - data->size > sizes.trailer)
    return fail(c, SEC_E_INTERNAL_ERROR);
  size_t tail = record.size() - sizes.header - data->size;
  std::memcpy(header->data, record.data(), sizes.header);
  header->size = sizes.header;
  // The cipher text replaces the plain text in place. The caller sends header, data and trailer in
  // that order, with the trailer's updated size.
  std::memcpy(data->data, record.data() + sizes.header, data->size);
  std::memcpy(trailer->data, record.data() + sizes.header + data->size, tail);
  trailer->size = static_cast<DWORD>(tail);
  return SEC_E_OK;
}

SECURITY_STATUS decrypt_message(CtxtHandle* ctx_h, SecBufferDesc* message, DWORD seq, DWORD* qop) {
  (void)seq;
  if (qop) *qop = 0;
  Context* c = find_ctx(ctx_h);
  if (!c) return SEC_E_INVALID_HANDLE;
  if (SECURITY_STATUS st = usable(c, true); st != SEC_E_OK) return st;
  // Success rewrites the first four buffers, so fewer cannot hold the result.
  if (!message || message->count < 4 || !message->buffers) return SEC_E_INVALID_TOKEN;
  SecBuffer* b = message->buffers;
  if (b[0].type != SECBUFFER_DATA || (b[0].size && !b[0].data)) return SEC_E_INVALID_TOKEN;
  auto* in = static_cast<std::uint8_t*>(b[0].data);
  size_t len = b[0].size;
  size_t rec = record_length(in, len);
  if (rec == 0) {
    // The first empty buffer gets the number of bytes still needed. The input is unchanged, so the
    // caller appends to it and passes the whole again.
    for (DWORD i = 1; i < message->count; ++i) {
      if (b[i].type == SECBUFFER_EMPTY) {
        b[i].type = SECBUFFER_MISSING;
        b[i].size = static_cast<DWORD>(missing_bytes(in, len));
        break;
      }
    }
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  ERR_clear_error();
  // Feeding exactly one record lets the bytes after it go back to the caller untouched.
  BIO_write(c->rbio, in, static_cast<int>(rec));
  std::vector<std::uint8_t> plain;
  SECURITY_STATUS st = SEC_E_OK;
  // Reads until OpenSSL asks for more, which shows that the record is used up; a record without
  // application data leaves plain empty.
  for (;;) {
    std::uint8_t buf[kMaxMessage + 1024];
    int n = SSL_read(c->ssl, buf, sizeof buf);
    if (n > 0) {
      plain.insert(plain.end(), buf, buf + n);
      continue;
    }
    int err = SSL_get_error(c->ssl, n);
    if (err == SSL_ERROR_WANT_READ) {
      // The caller then goes back to initialize_security_context, whose handshake step drains that
      // ClientHello as its token.
      if (SSL_in_init(c->ssl)) st = SEC_I_RENEGOTIATE;  // its ClientHello waits in wbio
      break;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      c->received_close = true;
      st = SEC_I_CONTEXT_EXPIRED;
      break;
    }
    return fail(c, status_of_error());
  }
  ERR_clear_error();
  // The record must be used up and its plain text must fit behind the header, otherwise the
  // trailer length below would wrap.
  if (BIO_ctrl_pending(c->rbio) != 0 || plain.size() + kRecordHeader > rec) return fail(c, SEC_E_INTERNAL_ERROR);
  // In place: header, plain text, trailer, then what follows the record.
  if (!plain.empty()) std::memmove(in + kRecordHeader, plain.data(), plain.size());
  // The header is given as 5 bytes even if a nonce or IV follows it; those count towards the
  // trailer. A 129-byte AES-128-GCM record with 100 bytes of text and 11 bytes behind it gives 5,
  // 100, 24 and 11.
  b[0] = {static_cast<DWORD>(kRecordHeader), SECBUFFER_STREAM_HEADER, in};
  b[1] = {static_cast<DWORD>(plain.size()), SECBUFFER_DATA, in + kRecordHeader};
  b[2] = {static_cast<DWORD>(rec - kRecordHeader - plain.size()), SECBUFFER_STREAM_TRAILER,
          in + kRecordHeader + plain.size()};
  if (len > rec)
    b[3] = {static_cast<DWORD>(len - rec), SECBUFFER_EXTRA, in + rec};
  else
    b[3] = {0, SECBUFFER_EMPTY, nullptr};
  return st;
}

const SecurityFunctionTable* security_interface() {
  // Filled by position, so the order must match the members of SecurityFunctionTable. The table is
  // static and is not the caller's to free.
  static const SecurityFunctionTable table = {
      acquire_credentials_handle, free_credentials_handle, initialize_security_context,
      delete_security_context,    apply_control_token,     query_context_attributes,
      free_context_buffer,        encrypt_message,         decrypt_message,
  };
  return &table;
}

}  // namespace plat::tls
