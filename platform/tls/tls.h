// The TLS client package, shaped like SSPI over SChannel and backed by OpenSSL
// 3 with memory BIOs: the caller moves every byte between the package and the
// socket itself, as an SChannel client does.
//
// Token contract (what callers may rely on):
// - Credentials: acquire_credentials_handle takes the package name
//   UNISP_NAME (or "Schannel"), SECPKG_CRED_OUTBOUND and a SchannelCred of
//   version SCHANNEL_CRED_VERSION with SCH_CRED_MANUAL_CRED_VALIDATION and
//   SCH_CRED_NO_DEFAULT_CREDS: the package never judges the server's
//   certificate (the caller does, with the chain policy of platform/cert) and
//   never picks a client certificate by itself. Protocols are the client bits
//   of SP_PROT_TLS1_0 to SP_PROT_TLS1_2 (0: all three); one client
//   certificate with its private key may be given.
// - A handshake step (initialize_security_context) takes its input as
//   {SECBUFFER_TOKEN with the bytes received, SECBUFFER_EMPTY} and consumes
//   whole TLS records only, in order, as many as it can use:
//     SEC_I_CONTINUE_NEEDED  a step was made; the output token (possibly
//                            empty) must be sent, then more input read;
//     SEC_E_OK               the handshake is done (the output token, when not
//                            empty, is a last flight to send);
//     SEC_E_INCOMPLETE_MESSAGE  the input holds no whole record: nothing was
//                            consumed (the second buffer becomes
//                            SECBUFFER_MISSING with the bytes still missing
//                            from the first record); call again with the same
//                            bytes followed by more;
//     SEC_I_INCOMPLETE_CREDENTIALS  the server asked for a client certificate
//                            and the credential has none: call again with
//                            the same input and either a new credential that
//                            holds one, or the same credential to go on
//                            without (an empty Certificate message is sent);
//     a SEC_E_ error         the handshake failed; the context is dead. An
//                            alert for the server may be in the output token,
//                            and then ISC_RET_EXTENDED_ERROR is in *attrs.
//   Whatever was not consumed — a partial record, or application data that
//   followed the server's Finished — is reported by turning the second
//   input buffer into SECBUFFER_EXTRA whose size counts the bytes at the end
//   of the input token that the caller must keep and pass on (to the next
//   step, or to decrypt_message once the handshake is done).
// - The first step has no context (ctx null) and no input; it returns
//   SEC_I_CONTINUE_NEEDED with the ClientHello. Output tokens are allocated
//   by the package with ISC_REQ_ALLOCATE_MEMORY and freed with
//   free_context_buffer; otherwise they go into the caller's token buffer
//   (SEC_E_BUFFER_TOO_SMALL when it is too small).
// - decrypt_message takes {SECBUFFER_DATA with the bytes received, and three
//   SECBUFFER_EMPTY} and decrypts exactly one record, in place:
//     SEC_E_OK               buffers become STREAM_HEADER, DATA (the plain
//                            text, possibly empty), STREAM_TRAILER and, when
//                            bytes follow the record, EXTRA (pointing at
//                            them in the caller's bytes);
//     SEC_E_INCOMPLETE_MESSAGE  no whole record: nothing consumed; the first
//                            empty buffer becomes SECBUFFER_MISSING;
//     SEC_I_RENEGOTIATE      the record was the server's HelloRequest: it is
//                            consumed (EXTRA as above); run handshake steps
//                            again on this context, the first with no input
//                            (its token is the new ClientHello). Until that
//                            handshake is done, encrypt and decrypt return
//                            SEC_E_INVALID_HANDLE;
//     SEC_I_CONTEXT_EXPIRED  the record was the server's close_notify: the
//                            stream has ended (EXTRA as above); every later
//                            encrypt or decrypt returns SEC_E_CONTEXT_EXPIRED;
//     SEC_E_DECRYPT_FAILURE, SEC_E_ILLEGAL_MESSAGE  the record did not
//                            decrypt or broke the protocol (a fatal alert
//                            from the server included): the context is dead
//                            and returns the same status from then on.
// - encrypt_message takes {STREAM_HEADER of StreamSizes::header bytes, DATA
//   of at most StreamSizes::max_message bytes, STREAM_TRAILER of
//   StreamSizes::trailer bytes, EMPTY} and turns them into one record: the
//   header, the data in place and the trailer, whose size is set to what the
//   record used. The record is header + data + trailer, in that order.
// - Shutdown: apply_control_token with a token buffer holding the DWORD
//   SCHANNEL_SHUTDOWN, then a handshake step without input, returns SEC_E_OK
//   with the close_notify as its token. From then on encrypt_message returns
//   SEC_E_CONTEXT_EXPIRED, while decrypt_message still takes the server's
//   last records, its answering close_notify included.
// - query_context_attributes: SECPKG_ATTR_STREAM_SIZES, _CONNECTION_INFO
//   (after the handshake), _REMOTE_CERT_CONTEXT (a certificate context of
//   platform/cert, the caller's to free, whose store holds the chain exactly
//   as the server sent it) and _ISSUER_LIST_EX (the DER names of the
//   authorities the server accepts for client certificates, freed with
//   free_context_buffer).
// - Handles are checked: a handle that was never made or is already freed
//   gives SEC_E_INVALID_HANDLE. One context is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cert/cert.h"
#include "platform/error/error.h"

namespace plat::tls {

using SECURITY_STATUS = std::int32_t;
using TimeStamp = std::int64_t;  // FILETIME

constexpr SECURITY_STATUS sec(std::uint32_t v) { return static_cast<SECURITY_STATUS>(v); }

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = sec(0x00090312);
constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = sec(0x00090317);
constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = sec(0x00090320);
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = sec(0x00090321);
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = sec(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = sec(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = sec(0x80090302);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = sec(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = sec(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = sec(0x80090308);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = sec(0x8009030D);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = sec(0x8009030E);
constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = sec(0x80090317);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = sec(0x80090318);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_CREDENTIALS = sec(0x80090320);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = sec(0x80090321);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = sec(0x80090322);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = sec(0x80090326);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = sec(0x80090330);
constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = sec(0x80090331);

// Buffer types.
constexpr DWORD SECBUFFER_VERSION = 0;
constexpr DWORD SECBUFFER_EMPTY = 0;
constexpr DWORD SECBUFFER_DATA = 1;
constexpr DWORD SECBUFFER_TOKEN = 2;
constexpr DWORD SECBUFFER_MISSING = 4;
constexpr DWORD SECBUFFER_EXTRA = 5;
constexpr DWORD SECBUFFER_STREAM_TRAILER = 6;
constexpr DWORD SECBUFFER_STREAM_HEADER = 7;

// Context request flags (ISC_REQ_*) and the matching returned flags.
constexpr DWORD ISC_REQ_REPLAY_DETECT = 0x4;
constexpr DWORD ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr DWORD ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr DWORD ISC_REQ_USE_SESSION_KEY = 0x20;
constexpr DWORD ISC_REQ_ALLOCATE_MEMORY = 0x100;
constexpr DWORD ISC_REQ_EXTENDED_ERROR = 0x4000;
constexpr DWORD ISC_REQ_STREAM = 0x8000;
constexpr DWORD ISC_RET_ALLOCATED_MEMORY = 0x100;
constexpr DWORD ISC_RET_EXTENDED_ERROR = 0x4000;
constexpr DWORD SECURITY_NATIVE_DREP = 0x10;

constexpr DWORD SECPKG_CRED_OUTBOUND = 2;
constexpr const char* UNISP_NAME = "Microsoft Unified Security Protocol Provider";

// Credential record.
constexpr DWORD SCHANNEL_CRED_VERSION = 4;
constexpr DWORD SP_PROT_TLS1_SERVER = 0x40;
constexpr DWORD SP_PROT_TLS1_CLIENT = 0x80;
constexpr DWORD SP_PROT_TLS1_1_SERVER = 0x100;
constexpr DWORD SP_PROT_TLS1_1_CLIENT = 0x200;
constexpr DWORD SP_PROT_TLS1_2_SERVER = 0x400;
constexpr DWORD SP_PROT_TLS1_2_CLIENT = 0x800;
constexpr DWORD SCH_CRED_NO_SYSTEM_MAPPER = 0x2;
constexpr DWORD SCH_CRED_NO_SERVERNAME_CHECK = 0x4;
constexpr DWORD SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;
constexpr DWORD SCH_CRED_NO_DEFAULT_CREDS = 0x10;

constexpr DWORD SCHANNEL_SHUTDOWN = 1;

// Context attributes.
constexpr DWORD SECPKG_ATTR_STREAM_SIZES = 4;
constexpr DWORD SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
constexpr DWORD SECPKG_ATTR_ISSUER_LIST_EX = 0x59;
constexpr DWORD SECPKG_ATTR_CONNECTION_INFO = 0x5a;

// Algorithm identifiers of ConnectionInfo.
constexpr DWORD CALG_MD5 = 0x8003;
constexpr DWORD CALG_SHA1 = 0x8004;
constexpr DWORD CALG_SHA_256 = 0x800C;
constexpr DWORD CALG_SHA_384 = 0x800D;
constexpr DWORD CALG_DES = 0x6601;
constexpr DWORD CALG_3DES = 0x6603;
constexpr DWORD CALG_AES_128 = 0x660E;
constexpr DWORD CALG_AES_256 = 0x6610;
constexpr DWORD CALG_RC4 = 0x6801;
constexpr DWORD CALG_RSA_KEYX = 0xA400;
constexpr DWORD CALG_DH_EPHEM = 0xAA02;
constexpr DWORD CALG_ECDH_EPHEM = 0xAE06;

struct SecHandle {
  std::uintptr_t lower = 0;
  std::uintptr_t upper = 0;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;

struct SecBuffer {
  DWORD size = 0;  // cbBuffer
  DWORD type = SECBUFFER_EMPTY;
  void* data = nullptr;
};

struct SecBufferDesc {
  DWORD version = SECBUFFER_VERSION;
  DWORD count = 0;
  SecBuffer* buffers = nullptr;
};

struct SchannelCred {
  DWORD version = SCHANNEL_CRED_VERSION;
  DWORD cred_count = 0;
  const cert::CertContext* const* creds = nullptr;
  cert::Store* root_store = nullptr;  // unused: validation is the caller's
  DWORD mapper_count = 0;
  void* mappers = nullptr;
  DWORD alg_count = 0;
  const DWORD* algs = nullptr;
  DWORD enabled_protocols = 0;
  DWORD min_cipher_strength = 0;
  DWORD max_cipher_strength = 0;
  DWORD session_lifespan = 0;
  DWORD flags = 0;
  DWORD cred_format = 0;
};

struct StreamSizes {
  DWORD header;
  DWORD trailer;
  DWORD max_message;
  DWORD buffers;
  DWORD block_size;
};

struct ConnectionInfo {
  DWORD protocol;  // SP_PROT_*_CLIENT
  DWORD cipher;    // CALG_*
  DWORD cipher_strength;
  DWORD hash;      // CALG_*; 0 for AEAD ciphers
  DWORD hash_strength;
  DWORD exchange;  // CALG_*
  DWORD exchange_strength;
};

struct IssuerListInfoEx {
  cert::NameBlob* issuers;  // allocated by the package
  DWORD count;
};

SECURITY_STATUS acquire_credentials_handle(const char* principal, const char* package, DWORD usage,
                                           void* logon_id, const void* auth_data, void* get_key_fn,
                                           void* get_key_arg, CredHandle* cred, TimeStamp* expiry);
SECURITY_STATUS free_credentials_handle(CredHandle* cred);
SECURITY_STATUS initialize_security_context(CredHandle* cred, CtxtHandle* ctx, const char* target, DWORD req_flags,
                                            DWORD reserved1, DWORD data_rep, SecBufferDesc* input,
                                            DWORD reserved2, CtxtHandle* new_ctx, SecBufferDesc* output,
                                            DWORD* attrs, TimeStamp* expiry);
SECURITY_STATUS delete_security_context(CtxtHandle* ctx);
SECURITY_STATUS apply_control_token(CtxtHandle* ctx, SecBufferDesc* input);
SECURITY_STATUS query_context_attributes(CtxtHandle* ctx, DWORD attribute, void* buffer);
SECURITY_STATUS free_context_buffer(void* buffer);
SECURITY_STATUS encrypt_message(CtxtHandle* ctx, DWORD qop, SecBufferDesc* message, DWORD seq);
SECURITY_STATUS decrypt_message(CtxtHandle* ctx, SecBufferDesc* message, DWORD seq, DWORD* qop);

// The package's function table, as InitSecurityInterface hands it out.
struct SecurityFunctionTable {
  decltype(&acquire_credentials_handle) AcquireCredentialsHandle;
  decltype(&free_credentials_handle) FreeCredentialsHandle;
  decltype(&initialize_security_context) InitializeSecurityContext;
  decltype(&delete_security_context) DeleteSecurityContext;
  decltype(&apply_control_token) ApplyControlToken;
  decltype(&query_context_attributes) QueryContextAttributes;
  decltype(&free_context_buffer) FreeContextBuffer;
  decltype(&encrypt_message) EncryptMessage;
  decltype(&decrypt_message) DecryptMessage;
};
const SecurityFunctionTable* security_interface();

}  // namespace plat::tls
