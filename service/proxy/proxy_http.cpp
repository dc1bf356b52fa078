/*
 * Builds the CONNECT requests in the caller's buffer and parses the head of the proxy's answer in
 * place. Both builders append line by line through one bounded helper, and the first piece that
 * does not fit turns the result into -1. The parser keeps nothing between calls: a caller that
 * gets 0 passes the same bytes again from their start with more behind them. The challenge it
 * reports points into those bytes, so they must outlive its use.
 */
#include "service/proxy/proxy_http.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kUserAgent = "User-Agent: Mozilla/5.0 (compatible; ZQFL 5.0; Windows NT 5.0)\r\n";

void dotted(std::uint32_t host_order, char out[INET_ADDRSTRLEN]) {
  struct in_addr a;
  a.s_addr = htonl(host_order);
  inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN);
}

// Four characters for each started group of three bytes, without a NUL: 3 bytes need 4, 4 bytes
// need 8.
size_t base64_size(size_t n) { return 4 * ((n + 2) / 3); }

// Appends printf-style text at *at; false when it does not fit.
__attribute__((format(printf, 4, 5))) bool add(char* buf, size_t size, size_t* at, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf + *at, size - *at, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text needs, so a result equal to the room left means
  // that its NUL did not fit. *at then stays where it was, though cut text lies behind it.
  if (n < 0 || static_cast<size_t>(n) >= size - *at) return false;
  *at += static_cast<size_t>(n);
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The line starting at `from` of data[0, n): its length without the line
// end in *len, and the start of the next line; -1 when no LF ends it.
int line_at(const char* data, int n, int from, int* len) {
  const void* lf = std::memchr(data + from, '\n', static_cast<size_t>(n - from));
  if (!lf) return -1;
  int end = static_cast<int>(static_cast<const char*>(lf) - data);
  *len = end - from;
  // One CR before the LF is dropped too, so a bare CR LF gives length 0, which the parser takes as
  // an empty line.
  if (*len > 0 && data[end - 1] == '\r') --*len;
  return end + 1;
}

}  // namespace

int prx_basic_request(char* buf, size_t size, std::uint32_t gw_ip, int gw_port, const char* credentials) {
  char gw[INET_ADDRSTRLEN];
  dotted(gw_ip, gw);
  size_t at = 0;
  bool ok = add(buf, size, &at, "CONNECT %s:%d HTTP/1.0\r\n", gw, gw_port) && add(buf, size, &at, "%s", kUserAgent) &&
            add(buf, size, &at, "Host: %s\r\n", gw) && add(buf, size, &at, "Content-Length: 0\r\n") &&
            add(buf, size, &at, "Pragma: no-cache\r\n") &&
            (!credentials || add(buf, size, &at, "Proxy-Authorization: Basic %s\r\n", credentials)) &&
            add(buf, size, &at, "\r\n");
  return ok ? static_cast<int>(at) : -1;
}

size_t prx_ntlm_request_size(size_t token_len) {
  // The fixed lines (with the longest addresses) and the encoded token.
  return 300 + base64_size(token_len);
}

int prx_ntlm_request(char* buf, size_t size, std::uint32_t gw_ip, int gw_port, std::uint32_t proxy_ip,
                     const unsigned char* token, size_t token_len) {
  char gw[INET_ADDRSTRLEN], proxy[INET_ADDRSTRLEN];
  dotted(gw_ip, gw);
  dotted(proxy_ip, proxy);
  size_t at = 0;
  bool ok = add(buf, size, &at, "CONNECT %s:%d HTTP/1.0\r\n", gw, gw_port) && add(buf, size, &at, "%s", kUserAgent) &&
            add(buf, size, &at, "Host: %s\r\n", proxy) && add(buf, size, &at, "Content-Length: 0\r\n") &&
            add(buf, size, &at, "Proxy-Connection: Keep-Alive\r\n") && add(buf, size, &at, "Pragma: no-cache\r\n") &&
            add(buf, size, &at, "Proxy-Authorization: NTLM ");
  // EVP_EncodeBlock takes no buffer size, so the room is checked first: the encoded token, then
  // five bytes for CR LF CR LF and the NUL.
  if (!ok || size - at < base64_size(token_len) + 5) return -1;
  at += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf + at), token,
                                            static_cast<int>(token_len)));
  std::memcpy(buf + at, "\r\n\r\n", 5);
  // Counts the four line-end bytes but not the NUL.
  return static_cast<int>(at + 4);
}

int get_proxy_auth_string(const char* user, const char* password, char* out, size_t out_size, int* user_len,
                          int* pass_len) {
  size_t ul = std::strlen(user), pl = std::strlen(password);
  if (user_len) *user_len = static_cast<int>(ul);
  if (pass_len) *pass_len = static_cast<int>(pl);
  // The lengths are stored before this test so that the caller has them on failure. The joined
  // text can have at most 382 characters, which keeps it within joined.
  if (ul + 1 + pl + 1 >= PRX_AUTH_STRING_MAX) return -1;
  size_t n = ul + 1 + pl;
  // The extra byte is for the NUL that EVP_EncodeBlock writes: 5 joined bytes need 8 + 1.
  if (out_size < base64_size(n) + 1) return -1;
  unsigned char joined[PRX_AUTH_STRING_MAX];
  std::memcpy(joined, user, ul);
  joined[ul] = ':';
  std::memcpy(joined + ul + 1, password, pl);
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), joined, static_cast<int>(n));
  // Unlike a memset of a buffer about to go out of scope, this call is not optimised away.
  explicit_bzero(joined, sizeof joined);
  return len;
}

void prx_split_user(const char* typed, char* user, size_t user_size, char* domain, size_t domain_size) {
  auto copy = [](char* to, size_t size, const char* from, size_t len) {
    if (!size) return;
    if (len >= size) len = size - 1;
    std::memcpy(to, from, len);
    to[len] = '\0';
  };
  size_t n = std::strlen(typed);
  // With both separators the backslash wins: "CORP\joe@lab" gives the domain "CORP" and the user
  // "joe@lab".
  if (const char* bs = std::strchr(typed, '\\')) {
    copy(domain, domain_size, typed, static_cast<size_t>(bs - typed));
    copy(user, user_size, bs + 1, n - static_cast<size_t>(bs - typed) - 1);
  } else if (const char* at = std::strchr(typed, '@')) {
    copy(user, user_size, typed, static_cast<size_t>(at - typed));
    copy(domain, domain_size, at + 1, n - static_cast<size_t>(at - typed) - 1);
  } else {
    copy(user, user_size, typed, n);
    copy(domain, domain_size, "", 0);
  }
}

int check_proxy_reply(const char* data, int n, prx_reply* out) {
  *out = prx_reply{0, -1, PRX_STATUS_NOT_OK, -1, false, nullptr, 0};
  int at = 0, len = 0, next;
  // Empty lines before the status line are skipped.
  while ((next = line_at(data, n, at, &len)) >= 0 && len == 0) at = next;
  if (next < 0) return 0;
  const char* status_line = data + at;
  int status_len = len;
  at = next;
  bool bad = false;
  // Header lines up to the empty line.
  for (;;) {
    next = line_at(data, n, at, &len);
    if (next < 0) return 0;
    const char* line = data + at;
    at = next;
    if (len == 0) break;
    const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(len)));
    if (!colon) continue;
    // Copied to get a NUL for strcasecmp. Blanks before the colon stay in the name, which then
    // matches neither header.
    std::string name(line, colon);
    const char* v = colon + 1;
    const char* end = line + len;
    while (v < end && is_blank(*v)) ++v;
    while (end > v && is_blank(end[-1])) --end;
    if (strcasecmp(name.c_str(), "Content-Length") == 0) {
      long long cl = 0;
      // An empty value counts as malformed, like one with a sign or a letter.
      bool digits = v < end;
      for (const char* p = v; p < end && digits; ++p) {
        // Tested before the multiplication, so cl stays near 10 * 2^40 at most and cannot
        // overflow.
        if (*p < '0' || *p > '9' || cl > (1LL << 40)) digits = false;
        else cl = cl * 10 + (*p - '0');
      }
      if (!digits) bad = true;
      out->content_length = cl;
    } else if (strcasecmp(name.c_str(), "Proxy-Authenticate") == 0 && end - v >= 4 &&
               strncasecmp(v, "NTLM", 4) == 0 && (end - v == 4 || is_blank(v[4]))) {
      out->ntlm_offered = true;
      const char* c = v + 4;
      while (c < end && is_blank(*c)) ++c;
      // A bare "NTLM" is an offer without a challenge. The first line that carries a token
      // supplies the challenge, which has no NUL of its own and ends after challenge_len bytes.
      if (c < end && !out->challenge) {
        out->challenge = c;
        out->challenge_len = static_cast<int>(end - c);
      }
    }
  }
  out->head_len = at;

  // "HTTP/x.y" then blanks, three digits, and a blank or the line end.
  const char* p = status_line;
  const char* e = status_line + status_len;
  // For "HTTP/1.1 407 Denied" p passes the version and the blanks and stops at the 4. A fourth
  // digit, as in "4071", leaves the code at -1.
  if (e - p >= 5 && std::memcmp(p, "HTTP/", 5) == 0) {
    while (p < e && !is_blank(*p)) ++p;
    while (p < e && is_blank(*p)) ++p;
    if (e - p >= 3 && p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9' &&
        (e - p == 3 || is_blank(p[3])))
      out->code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  }
  // A malformed Content-Length spoils the status but not the code, so the code can still be
  // reported.
  if (!bad && out->code == 200) out->status = PRX_STATUS_OK;
  if (!bad && out->code == 407) out->status = PRX_STATUS_AUTH_REQUIRED;
  if (out->code != 407) {
    out->ntlm_offered = false;
  }
  return 1;
}

const char* prx_status_text(int code) {
  switch (code) {
    case 200: return "200 ";
    case 403: return "403 ";
    case 407: return "407 ";
    case 500: return "500 ";
    case 504: return "504 ";
    default: return "Proxy Server Error";
  }
}
