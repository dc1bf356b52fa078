/*
 * Rewrites a hierarchical URL into a single spelling, or cuts one into its parts. url_canonicalize
 * and url_crack both begin with split, then take the last "@" as the end of the user-info and let
 * port_colon find the port. The canonical form also sends its host through url_host_to_ascii and
 * valid_host, and its path through decoding, dot resolution and re-escaping, in that order. The
 * functions share no mutable state, and the public ones build into locals and store the result
 * last, so a failure leaves the caller's output as it was.
 */
#include "platform/urlcanon/urlcanon.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace plat {

namespace {

bool is_unsafe_path_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '<': case '>': case '"': case '{': case '}': case '|': case '\\': case '^': case '`': case '[': case ']':
    case '%': case '#': case '?':  // decoded ones: in the path they are data
      return true;
    default:
      return false;
  }
}

void append_escaped(std::string* out, unsigned char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  *out += buf;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits "scheme://authority/rest" into its three parts; false without "://"
// or with an empty authority.
bool split(std::string_view a, std::string_view* scheme, std::string_view* authority, std::string_view* rest) {
  size_t colon = a.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(a[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  *scheme = a.substr(0, colon);
  std::string_view after = a.substr(colon + 3);
  size_t end = after.find_first_of("/\\?#");
  *authority = after.substr(0, end);
  *rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  return !authority->empty();
}

// Decodes the UTF-8 of a label into code points; false when it is invalid.
bool decode_utf8(std::string_view s, std::vector<std::uint32_t>* cps) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (!n || i + n > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: for C3 BC, n is 2, 0xC3 & 0x1F is 3, and 3
    // << 6 | 0x3C gives 0xFC.
    std::uint32_t v = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      v = v << 6 | (d & 0x3F);
    }
    // The least value each length may carry. It refuses overlong forms, such as C0 AF for "/"
    // (0x2F is below 0x80), so a code point has one accepted encoding.
    static const std::uint32_t min_of[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < min_of[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    cps->push_back(v);
    i += n;
  }
  return true;
}

// RFC 3492 encoding of one label's code points.
std::string punycode(const std::vector<std::uint32_t>& input) {
  const std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  // Sets the bias for the next number from the size of this one. The first delta is divided by 700
  // and not by 2, since it also spans the jump from 0x80 to the first code point.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out;
  for (auto c : input)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  std::uint32_t b = static_cast<std::uint32_t>(out.size()), h = b;
  if (b > 0) out.push_back('-');
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  // Each pass writes the smallest code point not yet handled. For "bücher", "bcher-" is out, h is
  // 5 and m is 0xFC, so delta is 124 * 6 = 744, and the "b" before the "ü" makes it 745. The
  // digits are then 10, 21 and 0, giving "bcher-kva".
  while (h < input.size()) {
    std::uint32_t m = 0xFFFFFFFF;
    for (auto c : input)
      if (c >= n && c < m) m = c;
    delta += (m - n) * (h + 1);
    n = m;
    for (auto c : input) {
      if (c < n) ++delta;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = base;; k += base) {
          // The threshold t is k - bias held between 1 and 26. A digit below t ends the number,
          // which is how a decoder finds where the next one starts.
          std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
          if (q < t) break;
          out.push_back(digit(t + (q - t) % (base - t)));
          q = (q - t) / (base - t);
        }
        out.push_back(digit(q));
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// The ":" before the port of "host[:port]"; a bracketed IPv6 address keeps
// its own colons.
size_t port_colon(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  size_t bracket = hostport.rfind(']');
  if (bracket != std::string_view::npos && colon != std::string_view::npos && colon < bracket) return std::string_view::npos;
  return colon;
}

// A host name (letters, digits, "-", "_" and ".") or a bracketed IPv6
// address.
bool valid_host(const std::string& host) {
  // Only lower-case hex digits are listed, so the host must have been lower-cased first, as
  // url_host_to_ascii does. "[]" is too short for this branch and fails below on its brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.find_first_not_of("0123456789abcdef:.", 1) == host.size() - 1;
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

}  // namespace

bool url_host_to_ascii(std::string_view host, std::string* out) {
  std::string result;
  size_t pos = 0;
  for (;;) {
    size_t dot = host.find('.', pos);
    std::string_view label = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    bool ascii = true;
    for (char c : label)
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) {
      for (char c : label) result.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      std::vector<std::uint32_t> cps;
      if (!decode_utf8(label, &cps)) return false;
      // Punycode copies ASCII characters as they are, so their case must be folded before
      // encoding, or two spellings of one host would differ.
      for (auto& c : cps)
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      result += "xn--" + punycode(cps);
    }
    if (dot == std::string_view::npos) break;
    result.push_back('.');
    pos = dot + 1;
  }
  *out = result;
  return true;
}

bool url_canonicalize(std::string_view address, std::size_t max_chars, std::string* out) {
  if (address.find('\0') != std::string_view::npos) return false;
  std::string_view scheme, authority, rest;
  if (!split(address, &scheme, &authority, &rest)) return false;
  std::string result;
  for (char c : scheme) result.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  result += "://";
  size_t at = authority.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  for (char c : userinfo) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) append_escaped(&result, u);
    else result.push_back(c);
  }
  size_t colon = port_colon(hostport);
  std::string_view host = hostport.substr(0, colon), port;
  if (colon != std::string_view::npos) port = hostport.substr(colon);
  if (host.empty()) return false;
  std::string ascii_host;
  if (!url_host_to_ascii(host, &ascii_host) || !valid_host(ascii_host)) return false;
  if (!port.empty()) {
    // port still holds its ":", so size 1 is a colon without digits and more than 6 is over five
    // digits. After this test std::stoul sees one to five digits, which it can neither reject nor
    // overflow on.
    if (port.size() == 1 || port.size() > 6 || port.find_first_not_of("0123456789", 1) != std::string_view::npos)
      return false;
    unsigned long n = std::stoul(std::string(port.substr(1)));
    if (n == 0 || n > 65535) return false;
  }
  result += ascii_host;
  result += port;

  // The path is cut off before anything is decoded, so a "%3F" in it becomes a "?" that is still
  // path data and is escaped again below.
  size_t extra_at = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, extra_at);
  std::string_view extra = extra_at == std::string_view::npos ? std::string_view() : rest.substr(extra_at);

  // Decode every escape of the path, then resolve its dot segments.
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // There is one pass only, so "%2541" becomes "%41" and is written back as "%2541". A "%"
    // without two hex digits stays a plain character: "%4" comes out as "%254".
    if (c == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      c = static_cast<char>(hex(path[i + 1]) << 4 | hex(path[i + 2]));
      if (c == '\0') return false;
      i += 2;
    } else if (c == '\\') {
      c = '/';
    }
    // A decoded "%5C" becomes a slash as well, and a decoded "%2F" is one already. Both thus
    // separate segments before the dots are resolved: "/a/%2E%2E%2Fb" gives "/b".
    decoded.push_back(c == '\\' ? '/' : c);
  }
  std::vector<std::string> segments;
  bool trailing_slash = false;
  if (!decoded.empty()) {
    // decoded[0] is a slash here, because split ended the authority at one, so the first segment
    // starts at 1.
    size_t pos = 1;
    for (;;) {
      size_t slash = decoded.find('/', pos);
      std::string seg = decoded.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      bool last = slash == std::string::npos;
      if (seg == ".") {
        trailing_slash = last;
      } else if (seg == "..") {
        if (!segments.empty()) segments.pop_back();
        trailing_slash = last;
      } else {
        // Empty segments are kept: "/a//b" stays as it is, and "/a/" ends in an empty one, which
        // yields its final slash when joined.
        segments.push_back(seg);
        trailing_slash = false;
      }
      if (last) break;
      pos = slash + 1;
    }
  }
  std::string canonical_path;
  if (!decoded.empty()) {
    canonical_path = "/";
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i) canonical_path += '/';
      canonical_path += segments[i];
    }
    // A final "." or ".." names a directory, so "/a/b/.." gives "/a/". When no segment is left,
    // the root slash is already there.
    if (trailing_slash && !segments.empty()) canonical_path += '/';
  }
  for (char c : canonical_path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c != '/' && is_unsafe_path_char(u)) append_escaped(&result, u);
    else result.push_back(c);
  }
  for (char c : extra) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) append_escaped(&result, u);
    else result.push_back(c);
  }
  if (result.size() + 1 > max_chars) return false;
  *out = result;
  return true;
}

bool url_crack(std::string_view address, url_parts* parts) {
  std::string_view scheme, authority, rest;
  if (!split(address, &scheme, &authority, &rest)) return false;
  url_parts p;
  p.scheme = std::string(scheme);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    p.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) p.password = std::string(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  size_t colon = port_colon(authority);
  p.host = std::string(authority.substr(0, colon));
  if (p.host.empty()) return false;
  std::string lower;
  for (char c : p.scheme) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  p.port = lower == "https" ? 443 : lower == "http" ? 80 : 0;
  if (colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    // At most five digits keep v at 99999 or less, so the sum cannot overflow before the range
    // check.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    p.port = static_cast<std::uint16_t>(v);
  }
  size_t extra_at = rest.find_first_of("?#");
  p.path = std::string(rest.substr(0, extra_at));
  if (extra_at != std::string_view::npos) p.extra = std::string(rest.substr(extra_at));
  *parts = p;
  return true;
}

}  // namespace plat
