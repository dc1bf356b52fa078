// URL canonicalisation (the shell's UrlCanonicalize with URL_UNESCAPE and
// URL_ESCAPE_UNSAFE) and cracking into parts (WinHttpCrackUrl), for
// hierarchical addresses (scheme "://" authority path [?query] [#fragment]).
//
// What callers may rely on:
// - url_canonicalize: the scheme is lower-cased; the authority keeps its
//   user-info, its host is lower-cased (ASCII letters) and a host label with
//   other characters is given in its ASCII form ("xn--" and its Punycode,
//   RFC 3492), so one server has one spelling; the path has "\" turned into
//   "/", every %XX escape decoded (URL_UNESCAPE), "." and ".." segments
//   resolved (".." never climbs above the root) and the unsafe characters
//   (controls, blank, non-ASCII bytes, < > " { } | \ ^ ` [ ] and a decoded
//   "%", "#" or "?") escaped again as %XX in upper case; the query and fragment are kept
//   as they are, with only controls, blanks and non-ASCII bytes escaped.
//   An address without "scheme://", with an empty host or one of other
//   characters than letters, digits, "-", "_" and "." (or a bracketed IPv6
//   address), a port that is not a number from 1 to 65535, a NUL (also a decoded one), or whose result does not fit in `max_chars` characters (with the
//   NUL, as the caller's buffer) fails: false, *out untouched.
// - url_crack: splits without changing anything: scheme, user name and
//   password (from the user-info before the last "@" of the authority),
//   host, port (the scheme's default, 443 for https and 80 for http, when
//   none is given), path (from the first "/" up to "?" or "#"; empty when
//   there is none) and extra (the "?" or "#" and everything after). False
//   for a malformed address (no "://", empty host, a port that is not a
//   number from 1 to 65535).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

bool url_canonicalize(std::string_view address, std::size_t max_chars, std::string* out);

struct url_parts {
  std::string scheme, user, password, host;
  std::uint16_t port = 0;
  std::string path, extra;
};
bool url_crack(std::string_view address, url_parts* parts);

// A host name in its ASCII form: ASCII letters lower-cased, every label with
// other bytes (UTF-8) as "xn--" and its Punycode. False for invalid UTF-8.
bool url_host_to_ascii(std::string_view host, std::string* out);

}  // namespace plat
