// The HTTP side of the proxy connection: the CONNECT request texts, the Basic
// credentials, the split of a typed "DOMAIN\user" or "user@domain" name, and
// the parser of the proxy's answer head. No I/O and no logging here.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the buffer the Basic request is built in.
constexpr size_t PRX_REQUEST_SIZE = 1024;
// The Basic "user:password" text must stay below this, its NUL included.
constexpr size_t PRX_AUTH_STRING_MAX = 384;
// Answer heads of fewer bytes, or of more, are refused.
constexpr int PRX_REPLY_MIN = 6;
constexpr int PRX_REPLY_MAX = 2048;
// The most bytes one request may send.
constexpr int PRX_SEND_MAX = 65536;
// Room for the typed user name, password, split user and domain (99
// characters and the NUL).
constexpr size_t PRX_NAME_SIZE = 100;

// Outcomes of an answer: the proxy connected, asks for authentication, or
// anything else.
constexpr int PRX_STATUS_OK = 200;
constexpr int PRX_STATUS_AUTH_REQUIRED = 407;
constexpr int PRX_STATUS_NOT_OK = 0;

// The request without NTLM, into buf:
//   CONNECT <gateway>:<port> HTTP/1.0, User-Agent, Host: <gateway>,
//   Content-Length: 0, Pragma: no-cache, with credentials
//   Proxy-Authorization: Basic <credentials>, and the empty line.
// Addresses in host order. Returns the length, or -1 when it does not fit.
int prx_basic_request(char* buf, size_t size, std::uint32_t gw_ip, int gw_port, const char* credentials);

// The request with an NTLM token, into buf: the same start with Host: <proxy>,
// Proxy-Connection: Keep-Alive, Pragma: no-cache, Proxy-Authorization: NTLM
// <token in base64> and the empty line. Returns the length, or -1 when it
// does not fit (prx_ntlm_request_size gives the room a token needs).
int prx_ntlm_request(char* buf, size_t size, std::uint32_t gw_ip, int gw_port, std::uint32_t proxy_ip,
                     const unsigned char* token, size_t token_len);
size_t prx_ntlm_request_size(size_t token_len);

// Basic credentials: base64 of "user:password" on one line, into out (room
// for 4 * ceil((PRX_AUTH_STRING_MAX - 1) / 3) + 1 bytes is always enough).
// Returns the encoded length; -1 when the joined text is not below
// PRX_AUTH_STRING_MAX bytes with its NUL (*user_len, *pass_len tell the
// lengths then) or out is too small. The joined text is wiped after use.
int get_proxy_auth_string(const char* user, const char* password, char* out, size_t out_size, int* user_len,
                          int* pass_len);

// Splits a typed name: "DOMAIN\user" and "user@domain" give both parts (the
// backslash form is looked for first); a name with neither is a user with an
// empty domain. Each part is cut to fit its buffer (PRX_NAME_SIZE).
void prx_split_user(const char* typed, char* user, size_t user_size, char* domain, size_t domain_size);

// What the head of an answer says.
struct prx_reply {
  int head_len;          // bytes up to and including the empty line ending the head
  int code;              // the status code of the status line, -1 when it has none
  int status;            // PRX_STATUS_OK, PRX_STATUS_AUTH_REQUIRED or PRX_STATUS_NOT_OK
  long long content_length;  // -1 when the head gives none
  bool ntlm_offered;     // a 407 whose Proxy-Authenticate offers NTLM
  const char* challenge;     // the base64 after "NTLM " of a Proxy-Authenticate, or null
  int challenge_len;
};

// Parses the head at the start of data[0, n): leading empty lines are
// skipped, the status line must read "HTTP/<version> <3 digits>" followed
// by a blank or the line end, and the head ends at the first empty line
// (lines end with LF or CR LF). Returns 1 with *out filled when the head is
// complete (a malformed status line or Content-Length gives status
// PRX_STATUS_NOT_OK), 0 when more bytes are needed.
int check_proxy_reply(const char* data, int n, prx_reply* out);

// The log text of a status code: "200 ", "403 ", "407 ", "500 ", "504 ",
// else "Proxy Server Error".
const char* prx_status_text(int code);
