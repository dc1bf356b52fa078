// The loaders and the kind descriptors.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "dormant/symtab/getsym.h"
#include "foundation/data/lib_trace.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/netdb_files.h"
#include "foundation/os/yxos.h"
#include "platform/base/bytes.h"
#include "platform/base/text.h"
#include "platform/paths/paths.h"
#include "platform/sysapi/sysapi.h"

namespace {

constexpr const char* kNetmasksPath = "\\etc\\netmasks";
constexpr size_t kNetmasksLine = 256;

// The port field is an int whose low 16 bits hold the port in network byte order, so it is read
// back byte by byte: port 80 lies in memory as 00 50, which a little-endian machine sees as
// 0x5000, and comes out as 80.
uint16_t host_port(int network_port) {
  uint16_t p = static_cast<uint16_t>(network_port);
  return plat::bytes::be16(&p);
}

// The reverse of host_port, for getservbyport, which wants network order; bits above the low 16
// are dropped.
int network_port(uint32_t host) {
  uint16_t p = 0;
  plat::bytes::put_be16(&p, static_cast<uint16_t>(host));
  return p;
}

// Adds the entries of the services database whose protocol passes the
// filter ("services": every entry).
int load_services(const char* kind, const std::string& filter, int no_overwrite) {
  bool all = plat::text::iequals(filter, "services");
  yx::setservent(1);
  while (servent* e = yx::getservent()) {
    if (!e->s_name || !e->s_proto) continue;
    if (!all && !plat::text::iequals(e->s_proto, filter)) continue;
    uint32_t port = host_port(e->s_port);
    // Aliases go in before the official name, so that without no_overwrite the official name is
    // the newest symbol for the port and heads its chain.
    for (char** alias = e->s_aliases; alias && *alias; ++alias) sym_add(kind, *alias, port, no_overwrite);
    sym_add(kind, e->s_name, port, no_overwrite);
  }
  yx::endservent();
  return 1;
}

// A dotted quad at *p ("a.b.c.d", each part 0-255) in host order; p moves
// past it. False when the text does not start with one.
bool dotted_quad(const char** p, uint32_t* out) {
  uint32_t v = 0;
  const char* s = *p;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *s++ != '.') return false;
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    unsigned n = 0;
    // Up to four digits are read, which keeps n at 9999 at most and lets the check below turn down
    // 256 or a fifth digit; "0010" still passes as 10.
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*s)) && digits < 4) n = n * 10 + static_cast<unsigned>(*s++ - '0'), ++digits;
    if (n > 255 || std::isdigit(static_cast<unsigned char>(*s))) return false;
    v = (v << 8) | n;
  }
  *p = s;
  *out = v;
  return true;
}

// ---- Lookups through the system's resolver ----

int proto_by_name(const char* name, uint32_t* value) {
  protoent* p = plat::sysapi::getprotobyname(name);
  if (!p) return 0;
  *value = static_cast<uint32_t>(p->p_proto);
  return 4;
}

// The name lies in the resolver's own storage, which a later lookup may reuse, so a caller that
// wants to keep it must copy it.
const char* proto_by_value(uint32_t value) {
  protoent* p = plat::sysapi::getprotobynumber(static_cast<int>(value));
  return p ? p->p_name : nullptr;
}

int services_by_name(const char* name, uint32_t* value) {
  servent* s = plat::sysapi::getservbyname(name, nullptr);
  if (!s) return 0;
  *value = host_port(s->s_port);
  return 4;
}

const char* services_by_value(uint32_t value) {
  servent* s = plat::sysapi::getservbyport(network_port(value), "tcp");
  if (!s) s = plat::sysapi::getservbyport(network_port(value), "udp");
  return s ? s->s_name : nullptr;
}

int rpc_loader(const char*) {
  // The networks reader has no entries.
  yx::setnetent(1);
  while (yx::getnetent()) {
  }
  return 1;
}

int get_rpc(const char*, uint32_t*) {
  lib_trace("get_rpc: not implemented for WindowsNT");
  return 0;
}

const char* addrrpc(uint32_t) {
  QxReportError(0, 0, "addrrpc: not implemented for WindowsNT");
  return nullptr;
}

int hosts_by_name(const char* name, uint32_t* value) {
  hostent* h = resolver_gethostbyname(name);
  if (!h || !h->h_addr_list || !h->h_addr_list[0]) return 0;
  // The first address is copied as raw bytes, so the value stays in network byte order, unlike a
  // service's port.
  std::memcpy(value, h->h_addr_list[0], 4);
  return 4;
}

const char* hosts_by_value(uint32_t value) {
  static bool opened = false;
  if (!opened) {
    yx::sethostent(1);
    opened = true;
  }
  // Reverse lookups through the resolver are off: the dotted text.
  return YxIpToStr(nullptr, value);
}

int networks_by_name(const char*, uint32_t*) {
  static bool opened = false;
  if (!opened) {
    yx::setnetent(1);
    opened = true;
  }
  return yx::getnetent() ? 4 : 0;
}

const char* networks_by_value(uint32_t) {
  networks_by_name(nullptr, nullptr);
  return nullptr;
}

// A missing netmasks file is not an error here: the -1 is dropped and the kind simply gets no
// symbols.
int netmasks_loader(const char* kind) {
  getsym_read_netmasks(kind);
  return 1;
}

}  // namespace

int getsym_load_services(const char* kind) { return kind ? load_services(kind, kind, 0) : 1; }

// Just the filter is shortened: "tcp_novw" selects the tcp entries and "services_novw" all of
// them, while the symbols carry the full kind. Symbols do not own that string, so it must live as
// long as they do, which the local filter would not.
int getsym_load_services_novw(const char* kind) {
  if (!kind) return 1;
  std::string filter(kind);
  size_t underscore = filter.find('_');
  if (underscore != std::string::npos) filter.resize(underscore);
  return load_services(kind, filter, 1);
}

int getsym_load_proto(const char* kind) {
  if (!kind) return 1;
  yx::setprotoent(1);
  while (protoent* p = yx::getprotoent()) {
    if (!p->p_name) continue;
    for (char** alias = p->p_aliases; alias && *alias; ++alias)
      sym_add(kind, *alias, static_cast<uint32_t>(p->p_proto), 0);
    sym_add(kind, p->p_name, static_cast<uint32_t>(p->p_proto), 0);
  }
  yx::endprotoent();
  return 1;
}

int getsym_read_netmasks(const char* kind) {
  if (!kind) return -1;
  std::string host;
  if (plat::map_path(kNetmasksPath, &host) != plat::ERROR_SUCCESS) return -1;
  FILE* f = std::fopen(host.c_str(), "r");
  if (!f) return -1;
  char line[kNetmasksLine + 1];
  while (std::fgets(line, sizeof(line), f)) {
    size_t len = std::strlen(line);
    // fgets filled the buffer without reaching a newline. A line of 255 characters and its newline
    // also has length 256 but passes.
    if (len == kNetmasksLine && line[len - 1] != '\n') {
      // Longer than a line may be: skip the rest of it too.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
      lib_trace("getsym_read_netmasks: line longer than %zu characters skipped", kNetmasksLine);
      continue;
    }
    const char* p = line;
    uint32_t network = 0, mask = 0;
    // Blank lines, remarks and lines with leading blanks fail here, as the network must start at
    // the first character and be followed by a space or tab. Text after the mask is ignored.
    bool ok = dotted_quad(&p, &network) && (*p == ' ' || *p == '\t');
    if (ok) {
      while (*p == ' ' || *p == '\t') ++p;
      ok = dotted_quad(&p, &mask);
    }
    if (!ok) continue;
    // net_left_justify leaves 0 as it is (0.0.0.0 is a valid line).
    network = yx::net_left_justify(network);
    mask = yx::net_left_justify(mask);
    uint32_t net_order = 0, mask_order = 0;
    plat::bytes::put_be32(&net_order, network);
    plat::bytes::put_be32(&mask_order, mask);
    char name[16];
    sym_add(kind, YxIpToStr(name, net_order), mask_order, 0);
  }
  std::fclose(f);
  return 1;
}

// Loader and lookup pointers may be null, so callers must test them before use. The tcp and udp
// rows reuse the service loaders, with the row's name as the filter. The rows must number
// GETSYM_KINDS: a missing one would be zero-filled and give getsym_kind_find a null name to
// compare.
const getsym_kind getsym_kinds[GETSYM_KINDS] = {
    {"proto", 0, getsym_load_proto, proto_by_name, proto_by_value},
    {"services", 0, getsym_load_services, services_by_name, services_by_value},
    {"services_novw", 0, getsym_load_services_novw, services_by_name, services_by_value},
    {"rpc", 0, rpc_loader, get_rpc, addrrpc},
    {"hosts", 0, nullptr, hosts_by_name, hosts_by_value},
    {"networks", 0, nullptr, networks_by_name, networks_by_value},
    {"netmasks", 0, netmasks_loader, nullptr, nullptr},
    {"tcp", 0, getsym_load_services, nullptr, nullptr},
    {"udp", 0, getsym_load_services, nullptr, nullptr},
    {"tcp_novw", 0, getsym_load_services_novw, nullptr, nullptr},
    {"udp_novw", 0, getsym_load_services_novw, nullptr, nullptr},
};

const getsym_kind* getsym_kind_find(const char* name) {
  if (!name) return nullptr;
  for (const getsym_kind& k : getsym_kinds)
    if (plat::text::iequals(k.name, name)) return &k;
  return nullptr;
}
