// SChannel client wrappers: credentials, handshake steps over buffered
// input, a client certificate from the user's personal store, the
// close-notify token, facts about the server certificate, connection
// information, record encryption and decryption, and the IoBuffer that
// holds a TLS connection's byte streams. Log topic "wssl".
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cert/cert.h"
#include "platform/tls/tls.h"

using plat::cert::CertContext;
using plat::tls::CredHandle;
using plat::tls::CtxtHandle;
using plat::tls::SECURITY_STATUS;

// The verification status given for a chain that holds a certificate signed
// with an algorithm outside the accepted list.
constexpr int WSSL_WEAK_SIGNATURE_STATUS = 12345;
// Size of the client-certificate name buffer of ClientBufferedNeg.
constexpr size_t WSSL_CERT_NAME_SIZE = 256;
// Size of each text of GetConnectionInfo (31 characters and the NUL).
constexpr size_t WSSL_INFO_TEXT_SIZE = 32;

int InitSecurity();

// Credentials live in a heap cell of their own so that a new credential
// (with a client certificate) can replace them in place.
int CreateCredentials(CredHandle** cred_cell);
void free_credentials(CredHandle* cred_cell);
// (Call it as ::delete_security_context: the stand-in's function of the same
// name is found by argument-dependent lookup too.)
void delete_security_context(CtxtHandle* ctx);

// The first handshake step: 1 with the ClientHello in *token (malloc'd, the
// caller's), -1 on failure.
int StartClientHandshake(CredHandle* cred, const char* target, CtxtHandle* ctx, unsigned char** token,
                         int* token_len);

// Results of ClientBufferedNeg.
enum WsslNegResult : int {
  WSSL_NEG_ERROR = -1,         // *error_text says why
  WSSL_NEG_DONE = 0,           // the handshake finished
  WSSL_NEG_STEP = 1,           // step done (send *token when set; with *incomplete set,
                               // read more and call again with the same bytes in front)
  WSSL_NEG_NO_CLIENT_CERT = 2, // the server asked for a client certificate, none could be made
  WSSL_NEG_CLIENT_CERT = 3,    // a client credential was made: repeat the step with the same input
};

// A later handshake step over `in`, giving a WsslNegResult. *token and
// *extra (the bytes at the end of `in` that were not consumed) are malloc'd
// for the caller.
// cert_name (WSSL_CERT_NAME_SIZE bytes) and cert_expiry describe the client
// certificate once one was taken.
int ClientBufferedNeg(CredHandle* cred_cell, CtxtHandle* ctx, const char* target, int* incomplete,
                      const unsigned char* in, int in_len, unsigned char** token, int* token_len,
                      unsigned char** extra, int* extra_len, const char** error_text, char* cert_name,
                      std::uint32_t* cert_expiry, const CertContext* chosen);

// 1 when a credential with a client certificate replaced the one in the
// cell, 0 when none could be made.
int GetNewClientCredentials(CredHandle* cred_cell, CtxtHandle* ctx, char* name, std::uint32_t* expiry,
                            const CertContext* chosen);
// name = "<subject>;<issuer>" (simple names, WSSL_CERT_NAME_SIZE bytes in
// all); expiry = not-after in seconds since 1970. 0, or -1 without a
// certificate.
int GetNewCertName(const CertContext* cert, char* name, std::uint32_t* expiry);

// The close_notify token for the caller (malloc'd): 0, or -1.
int DisconnectFromServer(CredHandle* cred, CtxtHandle* ctx, const char* target, unsigned char** token, int* len);

// Facts about the server certificate, each malloc'd for the caller: subject
// and issuer in X.500 form, the CN, and the SHA-1 hashes (20 bytes and a
// zero) of the topmost certificate of the chain as sent and of the server's.
// A non-zero *verify_status asks for the chain policy check, whose status
// replaces it; a chain with a certificate signed outside the accepted
// algorithms gives WSSL_WEAK_SIGNATURE_STATUS. 0, or -1.
int GetServerCertificate(CtxtHandle* ctx, char** subject, char** issuer, unsigned char** root_hash,
                         unsigned char** server_hash, char** cn, int log, int* verify_status, const char* target);
// The SSL chain policy status of `cert` for `server_name` (0 valid); an
// empty name skips the name check, a missing one is refused.
std::uint32_t VerifyServerCertificate(const CertContext* cert, const char* server_name, std::uint32_t check_flags);

// Protocol, cipher and hash texts (WSSL_INFO_TEXT_SIZE bytes each): 0 or -1.
int GetConnectionInfo(CtxtHandle* ctx, char* protocol, char* cipher, char* hash, int log);
SECURITY_STATUS get_stream_sizes(CtxtHandle* ctx, std::uint16_t* header, std::uint16_t* trailer);

// Decrypts the record at the start of `bytes` in place: *data points at its
// plain text, *extra_len counts the bytes after the record (also with
// SEC_I_RENEGOTIATE and SEC_I_CONTEXT_EXPIRED). -1 when a success gave no
// data buffer.
SECURITY_STATUS WinSSL_Decrypt(CtxtHandle* ctx, unsigned char* bytes, int len, unsigned char** data, int* data_len,
                               int* extra_len);
// Encrypts `bytes` in place into one record; its header and trailer are in
// buffers of this module (*header, *trailer). *header_size and
// *trailer_size: in the stream sizes, out what the record used.
SECURITY_STATUS WinSSL_Encrypt(CtxtHandle* ctx, unsigned char* bytes, int len, unsigned char** header,
                               int* header_size, unsigned char** trailer, int* trailer_size);

const char* sec_status_name(SECURITY_STATUS status);

// A fixed-size byte stream: unread bytes from read_pos, count of them.
struct IoBuffer {
  static constexpr size_t kSize = 100000;
  unsigned char data[kSize];
  unsigned char* read_pos;
  size_t count;

  void init();
  // 1, or 0 when count + len would exceed kSize (nothing appended).
  int append(const void* bytes, size_t len);
  void peek(unsigned char** p, size_t* n);
  // 1, or 0 when n exceeds count.
  int consume(size_t n);
  void compact();
};
