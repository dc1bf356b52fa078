// The resolver of proxy detection: the system's through the socket layer,
// or one set by the caller.
#include "webcontrol/proxy/proxy_resolver.h"

#include <cstdio>
#include <cstring>

#include "platform/base/bytes.h"
#include "platform/sock/sock.h"

namespace {

// Names through the socket layer, which wants its start-up call first.
bool system_resolve(void *, const char *name, std::vector<std::uint32_t> *out) {
  std::uint32_t literal;
  // A dotted name is answered before the socket layer starts, so it needs no lookup; a null name
  // fails this parse and is caught below.
  if (prx_parse_dotted(name, &literal)) {
    out->assign(1, literal);
    return true;
  }
  // gethostbyname takes a null or empty name as this host itself, so without this test an empty
  // name would appear to resolve.
  if (!name || !*name) return false;
  plat::sock::WSADATA data{};
  if (plat::sock::sockets_startup(0x0202, &data) != 0) return false;
  hostent *h = plat::sock::gethostbyname(name);
  out->clear();
  // The family and length tests guarantee the four bytes be32 reads from each entry.
  if (h && h->h_addrtype == AF_INET && h->h_length == 4)
    for (char **a = h->h_addr_list; *a; ++a)
      out->push_back(plat::bytes::be32(reinterpret_cast<const unsigned char *>(*a)));
  // The hostent belongs to the socket layer, so the addresses are copied out before the clean-up.
  plat::sock::sockets_cleanup();
  return !out->empty();
}

std::uint32_t system_my_address(void *arg) {
  std::vector<std::uint32_t> found;
  plat::sock::WSADATA data{};
  if (plat::sock::sockets_startup(0x0202, &data) != 0) return 0;
  // Here the null name is deliberate: it asks for this host's own addresses, and the first is
  // used.
  hostent *h = plat::sock::gethostbyname(nullptr);
  if (h && h->h_addrtype == AF_INET && h->h_length == 4 && h->h_addr_list[0])
    found.push_back(plat::bytes::be32(reinterpret_cast<const unsigned char *>(h->h_addr_list[0])));
  plat::sock::sockets_cleanup();
  (void)arg;
  return found.empty() ? 0 : found[0];
}

std::string system_domain(void *) {
  char name[256] = {};
  plat::sock::WSADATA data{};
  if (plat::sock::sockets_startup(0x0202, &data) != 0) return {};
  int rc = plat::sock::gethostname(name, sizeof name);
  plat::sock::sockets_cleanup();
  if (rc != 0) return {};
  // "pc1.dept.example" gives "dept.example"; a name without a dot gives an empty domain.
  const char *dot = std::strchr(name, '.');
  return dot ? std::string(dot + 1) : std::string();
}

// reverse stays null, so callers must test it before calling.
prx_resolver system_resolver() {
  prx_resolver r;
  r.resolve = system_resolve;
  r.my_address = system_my_address;
  r.domain = system_domain;
  return r;
}

prx_resolver g_resolver = system_resolver();

}  // namespace

const prx_resolver &prx_current_resolver() { return g_resolver; }

void prx_set_resolver(const prx_resolver *resolver) { g_resolver = resolver ? *resolver : system_resolver(); }

bool prx_resolve_first(const char *name, std::uint32_t *address) {
  std::vector<std::uint32_t> found;
  const prx_resolver &r = g_resolver;
  // A resolver may report success with an empty list; testing for that protects found[0], and
  // *address is unchanged on failure.
  if (!name || !r.resolve || !r.resolve(r.arg, name, &found) || found.empty()) return false;
  *address = found[0];
  return true;
}

std::string prx_dotted(std::uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return text;
}

bool prx_parse_dotted(const char *text, std::uint32_t *address) {
  if (!text) return false;
  std::uint32_t value = 0;
  const char *p = text;
  for (int part = 0; part < 4; ++part) {
    if (part && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    unsigned n = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      n = n * 10 + static_cast<unsigned>(*p++ - '0');
      // Checked after each digit, so n cannot overflow: "256" and "0001" fail, while "010" is
      // decimal 10.
      if (++digits > 3 || n > 255) return false;
    }
    value = value << 8 | n;
  }
  if (*p) return false;
  *address = value;
  return true;
}
