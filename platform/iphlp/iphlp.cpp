/*
 * Answers Windows-style questions about network links, IPv4 addresses and routes, and changes
 * addresses and routes, by exchanging rtnetlink messages with the kernel. A typical call opens a
 * short-lived socket, dumps the kernel's state into a Snapshot, searches that in memory and fills
 * the caller's row or sends a change. Interface metrics and the DHCP flag come from the registry
 * instead, under a key named after the first word of the link's alias. A RouteSocket lives longer:
 * its thread waits for kernel notifications, repeats the pending route lookups and sets the events
 * of those that came out differently, sharing one query socket and one list with callers under a
 * mutex. Addresses and masks stay in network order and are swapped to host order just for sorting
 * and mask arithmetic.
 */
#include "platform/iphlp/iphlp.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fd.h"
#include "platform/reg/reg.h"

namespace plat::iphlp {
namespace {

// Ends in a backslash because the adapter name is appended directly to it.
constexpr const char* kInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

// ---- Netlink ------------------------------------------------------------------

// One rtnetlink socket of the calling thread's namespace.
class Netlink {
 public:
  // Binding with port id 0 lets the kernel choose one, and getsockname reads it back so that run
  // can match answers to this socket. `groups` is a bit mask of notification groups; 0 makes a
  // socket that just asks and gets answers. On failure errno is left for the caller, which
  // route_change and addr_change return.
  bool open(unsigned groups = 0) {
    fd_.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd_) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    socklen_t len = sizeof local;
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    portid_ = local.nl_pid;
    return true;
  }
  int fd() const { return fd_.get(); }

  // Sends the request and runs cb on every answer up to its end: 0 or errno.
  int run(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& cb) {
    // A new number for each request lets mnl_cb_run2 tell this request's answers from those of an
    // earlier one on the same socket.
    nlh->nlmsg_seq = ++seq_;
    nlh->nlmsg_pid = 0;
    if (send(fd_.get(), nlh, nlh->nlmsg_len, 0) < 0) return errno;
    // A netlink datagram that does not fit is cut short by recv, so the buffer is a multiple of
    // libmnl's usual size to leave room for large dump parts.
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 4);
    for (;;) {
      ssize_t n = recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // One datagram can hold several messages and a dump can span several datagrams, so the
      // context is made anew for each recv while cb keeps collecting across them.
      Ctx ctx{&cb, 0, false};
      int r = mnl_cb_run2(buf.data(), static_cast<size_t>(n), seq_, portid_, on_data, &ctx, nullptr, 0);
      if (ctx.error) return ctx.error;
      // The end-of-dump message and an acknowledgement both make libmnl return MNL_CB_STOP, which
      // is the normal way out for dumps and changes.
      if (r == MNL_CB_STOP || ctx.done) return 0;
      if (r == MNL_CB_ERROR) return errno ? errno : EIO;
      // A plain request such as route_get's asks for neither a dump nor an acknowledgement, so
      // nothing marks its end; without this exit the next recv would block after the single
      // answer.
      if (!(nlh->nlmsg_flags & (NLM_F_DUMP | NLM_F_ACK)) && ctx.got) return 0;
    }
  }

 private:
  // Carries the C++ callback through libmnl's void pointer, together with what on_data learned
  // from the current datagram.
  struct Ctx {
    const std::function<void(const nlmsghdr*)>* cb;
    int error;
    bool done;
    bool got = false;
  };
  // Bridges libmnl's C callback to cb. Returning MNL_CB_OK keeps the parser going through the rest
  // of the datagram.
  static int on_data(const nlmsghdr* nlh, void* data) {
    auto* ctx = static_cast<Ctx*>(data);
    ctx->got = true;
    (*ctx->cb)(nlh);
    return MNL_CB_OK;
  }

  UniqueFd fd_;
  // The port id read back in open; run passes it to mnl_cb_run2 as the expected addressee of
  // answers.
  unsigned portid_ = 0;
  unsigned seq_ = 0;
};

// mnl_cb_run2 reports NLMSG_ERROR as -1 with errno set; an ACK (error 0)
// ends with MNL_CB_STOP. So run() returns errno for a refusal.

struct Link {
  unsigned index = 0;
  std::string name;
  // Read by alias_parts as the adapter name, a blank, then the description; empty when the link
  // has no alias.
  std::string alias;
  unsigned flags = 0;
  unsigned mtu = 0;
  unsigned short arptype = 0;
  unsigned char hw[MAXLEN_PHYSADDR] = {};
  // At most MAXLEN_PHYSADDR, as read_links clips it, so copies of hwlen bytes from hw stay inside
  // the array.
  unsigned hwlen = 0;
};

// One IPv4 address of a link; a link with three addresses gives three of these with the same
// index.
struct Addr {
  unsigned index = 0;
  uint32_t addr = 0;  // network order
  unsigned prefix = 0;
  uint32_t broadcast = 0;
};

struct Route {
  uint32_t dst = 0;
  unsigned dst_len = 0;
  uint32_t gateway = 0;  // 0: on-link
  uint32_t prefsrc = 0;
  unsigned oif = 0;
  uint32_t priority = 0;
  unsigned char protocol = 0;
  unsigned char scope = 0;
  unsigned char type = 0;
};

// Calls f on each attribute of a message after its fixed header of `offset`
// bytes.
template <class F>
void for_each_attr(const nlmsghdr* m, size_t offset, F f) {
  // The attributes start after the netlink header plus the aligned fixed header. mnl_attr_ok ends
  // the walk when the bytes left cannot hold the length the next attribute claims.
  auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, offset));
  const char* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
  while (mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}

// Starts a message at the front of buf. The extra header and attributes added later go into the
// same buffer and grow nlmsg_len, so buf must live until run has sent it.
nlmsghdr* put_header(char* buf, uint16_t type, uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  return nlh;
}

uint32_t mask_of(unsigned prefix) { return prefix == 0 ? 0 : htonl(~0u << (32 - prefix)); }

// The prefix length of a network-order mask, -1 when it is not a prefix.
int prefix_of(uint32_t mask) {
  uint32_t m = ntohl(mask);
  int n = __builtin_popcount(m);
  return mask_of(static_cast<unsigned>(n)) == mask ? n : -1;
}

// Appends to *links as messages arrive, so a false result can leave part of the list behind; the
// callers then drop the whole snapshot.
bool read_links(Netlink& nl, std::vector<Link>* links) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = put_header(buf, RTM_GETLINK, NLM_F_DUMP);
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  return nl.run(nlh, [&](const nlmsghdr* m) {
           if (m->nlmsg_type != RTM_NEWLINK) return;
           auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
           Link l;
           l.index = static_cast<unsigned>(ifi->ifi_index);
           l.flags = ifi->ifi_flags;
           l.arptype = ifi->ifi_type;
           for_each_attr(m, sizeof(*ifi), [&](const nlattr* a) {
             switch (mnl_attr_get_type(a)) {
               case IFLA_IFNAME: l.name = mnl_attr_get_str(a); break;
               case IFLA_IFALIAS: l.alias = mnl_attr_get_str(a); break;
               case IFLA_MTU: l.mtu = mnl_attr_get_u32(a); break;
               case IFLA_ADDRESS:
                 // Hardware addresses can be longer than the array, so the length is clipped
                 // before it bounds the copy.
                 l.hwlen = std::min<unsigned>(mnl_attr_get_payload_len(a), MAXLEN_PHYSADDR);
                 memcpy(l.hw, mnl_attr_get_payload(a), l.hwlen);
                 break;
             }
           });
           links->push_back(std::move(l));
         }) == 0;
}

bool read_addrs(Netlink& nl, std::vector<Addr>* addrs) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = put_header(buf, RTM_GETADDR, NLM_F_DUMP);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  return nl.run(nlh, [&](const nlmsghdr* m) {
           if (m->nlmsg_type != RTM_NEWADDR) return;
           auto* am = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
           // Addr has room for a 32-bit address, so a message of another family must not get past
           // this point.
           if (am->ifa_family != AF_INET) return;
           Addr ad;
           ad.index = am->ifa_index;
           ad.prefix = am->ifa_prefixlen;
           uint32_t address = 0, local = 0;
           bool have_local = false, have_brd = false;
           for_each_attr(m, sizeof(*am), [&](const nlattr* a) {
             switch (mnl_attr_get_type(a)) {
               case IFA_ADDRESS: address = mnl_attr_get_u32(a); break;
               case IFA_LOCAL: local = mnl_attr_get_u32(a); have_local = true; break;
               case IFA_BROADCAST: ad.broadcast = mnl_attr_get_u32(a); have_brd = true; break;
             }
           });
           // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the link's own
           // address, so the local one wins when both are present.
           ad.addr = have_local ? local : address;
           if (!have_brd) ad.broadcast = ad.addr | ~mask_of(ad.prefix);
           addrs->push_back(ad);
         }) == 0;
}

// Returns false, with both outputs untouched, for a route that is not IPv4. Attributes missing
// from the message leave the defaults of *r standing.
bool parse_route(const nlmsghdr* m, Route* r, unsigned* table) {
  auto* rm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
  if (rm->rtm_family != AF_INET) return false;
  *table = rm->rtm_table;
  r->dst_len = rm->rtm_dst_len;
  r->protocol = rm->rtm_protocol;
  r->scope = rm->rtm_scope;
  r->type = rm->rtm_type;
  for_each_attr(m, sizeof(*rm), [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case RTA_DST: r->dst = mnl_attr_get_u32(a); break;
      case RTA_GATEWAY: r->gateway = mnl_attr_get_u32(a); break;
      case RTA_PREFSRC: r->prefsrc = mnl_attr_get_u32(a); break;
      case RTA_OIF: r->oif = mnl_attr_get_u32(a); break;
      case RTA_PRIORITY: r->priority = mnl_attr_get_u32(a); break;
      // The header's table field has just 8 bits; this attribute carries the full 32-bit number
      // and so overrides it.
      case RTA_TABLE: *table = mnl_attr_get_u32(a); break;
    }
  });
  return true;
}

bool read_routes(Netlink& nl, std::vector<Route>* routes) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = put_header(buf, RTM_GETROUTE, NLM_F_DUMP);
  auto* rm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rm->rtm_family = AF_INET;
  return nl.run(nlh, [&](const nlmsghdr* m) {
           if (m->nlmsg_type != RTM_NEWROUTE) return;
           Route r;
           unsigned table = 0;
           if (!parse_route(m, &r, &table)) return;
           // Keeps what a Windows route table can show through one interface. The kernel's own
           // local and broadcast routes sit in another table, and a multipath route names its
           // interfaces in a nested attribute, so its oif stays 0 and it is left out.
           if (table != RT_TABLE_MAIN || r.type != RTN_UNICAST || r.oif == 0) return;
           routes->push_back(r);
         }) == 0;
}

// The kernel's route toward `dst`: 0 with the source and interface, or errno.
int route_get(Netlink& nl, uint32_t dst, uint32_t* src, unsigned* oif) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  // No dump flag: the kernel resolves one destination and sends a single answer, at which run
  // stops.
  nlmsghdr* nlh = put_header(buf, RTM_GETROUTE, 0);
  auto* rm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rm->rtm_family = AF_INET;
  rm->rtm_dst_len = 32;
  mnl_attr_put_u32(nlh, RTA_DST, dst);
  Route r;
  bool got = false;
  int e = nl.run(nlh, [&](const nlmsghdr* m) {
    unsigned table = 0;
    if (m->nlmsg_type == RTM_NEWROUTE && parse_route(m, &r, &table)) got = true;
  });
  if (e) return e;
  // An exchange that ended without an IPv4 route counts as unreachable, so a 0 result means the
  // outputs were filled from a real answer.
  if (!got) return ENETUNREACH;
  *src = r.prefsrc;
  *oif = r.oif;
  return 0;
}

// A copy of the kernel's state at about one moment. find_link and find_route return pointers into
// its vectors, which hold only while the snapshot lives and those vectors are not changed.
struct Snapshot {
  std::vector<Link> links;
  std::vector<Addr> addrs;
  std::vector<Route> routes;
};

// The lists come from separate dumps run one after the other, so a link can appear or vanish
// between them. routes stays empty unless with_routes is set.
bool snapshot(Snapshot* s, bool with_routes) {
  Netlink nl;
  if (!nl.open()) return false;
  if (!read_links(nl, &s->links) || !read_addrs(nl, &s->addrs)) return false;
  return !with_routes || read_routes(nl, &s->routes);
}

const Link* find_link(const Snapshot& s, unsigned index) {
  for (const Link& l : s.links)
    if (l.index == index) return &l;
  return nullptr;
}

bool is_loopback(const Link& l) { return l.arptype == ARPHRD_LOOPBACK || (l.flags & IFF_LOOPBACK); }

// The adapter name (GUID) and description a link's alias holds.
void alias_parts(const Link& l, std::string* guid, std::string* descr) {
  // An alias "{A} Office card" gives "{A}" and "Office card". With no blank the description falls
  // back to the link name, and with no alias both do. Either output may be null.
  std::string a = l.alias;
  size_t blank = a.find(' ');
  std::string first = a.substr(0, blank);
  std::string rest = blank == std::string::npos ? std::string() : a.substr(blank + 1);
  if (guid) *guid = first.empty() ? l.name : first;
  if (descr) *descr = rest.empty() ? l.name : rest;
}

DWORD if_type(const Link& l) {
  // Tested first because a link can carry the loopback flag with another hardware type.
  if (is_loopback(l)) return MIB_IF_TYPE_LOOPBACK;
  if (l.arptype == ARPHRD_ETHER) return MIB_IF_TYPE_ETHERNET;
  if (l.arptype == ARPHRD_PPP) return MIB_IF_TYPE_PPP;
  return MIB_IF_TYPE_OTHER;
}

// The address an on-link route of `oif` shows as its next hop.
uint32_t on_link_hop(const Snapshot& s, const Route& r) {
  // The route's preferred source comes first, then the interface's first address in dump order,
  // and 0 if it has none. find_route compares against the same value, so a row shown to a caller
  // can be handed back to name its route.
  if (r.prefsrc) return r.prefsrc;
  for (const Addr& a : s.addrs)
    if (a.index == r.oif) return a.addr;
  return 0;
}

bool is_local_address(const Snapshot& s, unsigned index, uint32_t addr) {
  for (const Addr& a : s.addrs)
    if (a.index == index && a.addr == addr) return true;
  return false;
}

MIB_IPFORWARDROW to_row(const Snapshot& s, const Route& r) {
  MIB_IPFORWARDROW row{};
  row.dwForwardDest = r.dst;
  row.dwForwardMask = mask_of(r.dst_len);
  // Windows shows an on-link route with the interface's own address as next hop, where the kernel
  // has no gateway at all.
  row.dwForwardNextHop = r.gateway ? r.gateway : on_link_hop(s, r);
  row.dwForwardIfIndex = r.oif;
  row.dwForwardType = r.gateway ? MIB_IPROUTE_TYPE_INDIRECT : MIB_IPROUTE_TYPE_DIRECT;
  row.dwForwardProto = r.protocol == RTPROT_KERNEL ? MIB_IPPROTO_LOCAL : MIB_IPPROTO_NETMGMT;
  row.dwForwardMetric1 = r.priority;
  // All bits set is the MIB convention for a metric that is not used; the kernel's priority is the
  // single metric available.
  row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 = 0xFFFFFFFF;
  return row;
}

// Turns the kernel's refusal into the nearest Win32 code. ENETUNREACH counts as a bad parameter
// because, for a change, it means the gateway cannot be reached through the given interface; ESRCH
// is the answer to deleting a route that is not there.
DWORD win32_from_route_errno(int e) {
  switch (e) {
    case 0: return NO_ERROR;
    case EEXIST: return ERROR_OBJECT_ALREADY_EXISTS;
    case EINVAL:
    case ENETUNREACH:
    case ERANGE: return ERROR_INVALID_PARAMETER;
    case ENODEV:
    case ESRCH:
    case ENOENT: return ERROR_NOT_FOUND;
    case EPERM:
    case EACCES: return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

// Sends one route change: 0 or errno.
int route_change(uint16_t type, uint16_t flags, const Route& r) {
  // Asks for an acknowledgement, so the result is the kernel's verdict on the change and not
  // merely that the message was sent.
  Netlink nl;
  if (!nl.open()) return errno ? errno : EIO;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = put_header(buf, type, NLM_F_ACK | flags);
  auto* rm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rm->rtm_family = AF_INET;
  rm->rtm_dst_len = static_cast<unsigned char>(r.dst_len);
  rm->rtm_table = RT_TABLE_MAIN;
  // A route taken from a snapshot keeps its protocol, which the kernel compares on delete; 0 falls
  // back to static.
  rm->rtm_protocol = r.protocol ? r.protocol : RTPROT_STATIC;
  rm->rtm_type = RTN_UNICAST;
  // For a delete RT_SCOPE_NOWHERE matches a route of whatever scope. For an add the kernel needs
  // link scope when there is no gateway and universe scope when there is one.
  rm->rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : (r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  mnl_attr_put_u32(nlh, RTA_DST, r.dst);
  mnl_attr_put_u32(nlh, RTA_OIF, r.oif);
  // Tells apart routes that are otherwise alike, which set_ip_forward_entry relies on when the old
  // and the new route exist side by side.
  mnl_attr_put_u32(nlh, RTA_PRIORITY, r.priority);
  if (r.gateway) mnl_attr_put_u32(nlh, RTA_GATEWAY, r.gateway);
  if (r.prefsrc && type == RTM_NEWROUTE) mnl_attr_put_u32(nlh, RTA_PREFSRC, r.prefsrc);
  return nl.run(nlh, [](const nlmsghdr*) {});
}

// The route a Windows row identifies (destination, mask, next hop as
// shown, interface), or null.
const Route* find_route(const Snapshot& s, const MIB_IPFORWARDROW& row) {
  // A mask that is not a prefix gives -1, which equals no dst_len, so nothing is found.
  int prefix = prefix_of(row.dwForwardMask);
  for (const Route& r : s.routes) {
    if (r.dst != row.dwForwardDest || static_cast<int>(r.dst_len) != prefix || r.oif != row.dwForwardIfIndex) continue;
    uint32_t hop = r.gateway ? r.gateway : on_link_hop(s, r);
    // An on-link route matches either its displayed hop or 0. The metric is not compared, so of
    // several routes that differ just in metric the first in the snapshot is returned.
    if (hop == row.dwForwardNextHop || (!r.gateway && row.dwForwardNextHop == 0)) return &r;
  }
  return nullptr;
}

// Checks a row's destination and mask: 0 or ERROR_INVALID_PARAMETER.
DWORD check_prefix(DWORD dest, DWORD mask) {
  int prefix = prefix_of(mask);
  if (prefix < 0 || (dest & ~mask) != 0) return ERROR_INVALID_PARAMETER;
  return NO_ERROR;
}

DWORD add_route(uint32_t dest, uint32_t mask, uint32_t hop, unsigned index, uint32_t metric) {
  if (DWORD e = check_prefix(dest, mask)) return e;
  Snapshot s;
  if (!snapshot(&s, true)) return ERROR_GEN_FAILURE;
  if (!find_link(s, index)) return ERROR_NOT_FOUND;
  // find_route reads just these four fields; the others can stay zero.
  MIB_IPFORWARDROW probe{};
  probe.dwForwardDest = dest;
  probe.dwForwardMask = mask;
  probe.dwForwardNextHop = hop;
  probe.dwForwardIfIndex = index;
  // Checked here because NLM_F_APPEND lets the kernel put a route with another metric beside the
  // existing one. The same destination, hop and interface is thus refused even when the metric
  // differs.
  if (find_route(s, probe)) return ERROR_OBJECT_ALREADY_EXISTS;
  Route r;
  r.dst = dest;
  r.dst_len = static_cast<unsigned>(prefix_of(mask));
  r.gateway = (hop == 0 || is_local_address(s, index, hop)) ? 0 : hop;
  r.oif = index;
  r.priority = metric;
  r.protocol = RTPROT_STATIC;
  return win32_from_route_errno(route_change(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND, r));
}

// Builds the registry path of an interface that exists now. `error` must not be null; it is
// written on each path, and the string is empty when it is nonzero.
std::string key_of(unsigned index, DWORD* error) {
  Snapshot s;
  if (!snapshot(&s, false)) {
    *error = ERROR_GEN_FAILURE;
    return {};
  }
  const Link* l = find_link(s, index);
  if (!l) {
    *error = ERROR_NOT_FOUND;
    return {};
  }
  std::string guid;
  alias_parts(*l, &guid, nullptr);
  *error = NO_ERROR;
  return kInterfacesKey + guid;
}

void addr_text(uint32_t addr, char out[16]) {
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, out, 16);
}

}  // namespace

// ---- Interfaces ------------------------------------------------------------------

DWORD get_number_of_interfaces(DWORD* count) {
  if (!count) return ERROR_INVALID_PARAMETER;
  Snapshot s;
  // Counts loopback links as well, unlike get_adapters_info, which leaves them out.
  if (!snapshot(&s, false)) return ERROR_GEN_FAILURE;
  *count = static_cast<DWORD>(s.links.size());
  return NO_ERROR;
}

DWORD get_ip_addr_table(MIB_IPADDRTABLE* table, ULONG* size, BOOL order) {
  if (!size) return ERROR_INVALID_PARAMETER;
  Snapshot s;
  if (!snapshot(&s, false)) return ERROR_GEN_FAILURE;
  if (order)
    std::stable_sort(s.addrs.begin(), s.addrs.end(),
                     [](const Addr& a, const Addr& b) { return ntohl(a.addr) < ntohl(b.addr); });
  ULONG need = static_cast<ULONG>(offsetof(MIB_IPADDRTABLE, table) + s.addrs.size() * sizeof(MIB_IPADDRROW));
  // A caller can pass a null table to learn the size and call again. The list is read anew each
  // time, so it may have grown by the second call and this answer can come back.
  if (!table || *size < need) {
    *size = need;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<DWORD>(s.addrs.size());
  for (size_t i = 0; i < s.addrs.size(); ++i) {
    MIB_IPADDRROW& row = table->table[i];
    row = MIB_IPADDRROW{};
    row.dwAddr = s.addrs[i].addr;
    row.dwIndex = s.addrs[i].index;
    row.dwMask = mask_of(s.addrs[i].prefix);
    row.dwBCastAddr = s.addrs[i].broadcast;
    row.dwReasmSize = 65535;
    row.wType = 1;  // MIB_IPADDR_PRIMARY
  }
  return NO_ERROR;
}

DWORD get_if_entry(MIB_IFROW* row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  Snapshot s;
  if (!snapshot(&s, false)) return ERROR_GEN_FAILURE;
  const Link* l = find_link(s, row->dwIndex);
  if (!l) return ERROR_INVALID_DATA;
  // The row is both input and output, so the index is saved before the row is cleared.
  DWORD index = row->dwIndex;
  *row = MIB_IFROW{};
  row->dwIndex = index;
  row->dwType = if_type(*l);
  row->dwMtu = l->mtu;
  // Linux gives loopback a hardware address of zeros; a length of 0 reports it as having none.
  row->dwPhysAddrLen = is_loopback(*l) ? 0 : l->hwlen;
  memcpy(row->bPhysAddr, l->hw, row->dwPhysAddrLen);
  row->dwAdminStatus = (l->flags & IFF_UP) ? 1 : 2;
  row->dwOperStatus = (l->flags & IFF_RUNNING) ? MIB_IF_OPER_STATUS_OPERATIONAL : MIB_IF_OPER_STATUS_NON_OPERATIONAL;
  std::string descr;
  alias_parts(*l, nullptr, &descr);
  // Leaves room for the terminator, which the cleared row already supplies. The reported length
  // counts it, so "eth0" gives 5.
  size_t n = std::min<size_t>(descr.size(), MAXLEN_IFDESCR - 1);
  memcpy(row->bDescr, descr.data(), n);
  row->dwDescrLen = static_cast<DWORD>(n + 1);
  return NO_ERROR;
}

DWORD get_adapters_info(IP_ADAPTER_INFO* info, ULONG* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  Snapshot s;
  if (!snapshot(&s, false)) return ERROR_GEN_FAILURE;
  std::vector<const Link*> adapters;
  for (const Link& l : s.links)
    if (!is_loopback(l)) adapters.push_back(&l);
  if (adapters.empty()) return ERROR_NO_DATA;
  // One extra address string per address beyond an adapter's first.
  size_t extra = 0;
  for (const Link* l : adapters) {
    // The first address lives inside IP_ADAPTER_INFO itself. Adapters with 3, 1 and 0 addresses
    // thus need 2 extra strings, and the test on n keeps n - 1 from wrapping at 0.
    size_t n = 0;
    for (const Addr& a : s.addrs) n += a.index == l->index;
    if (n > 1) extra += n - 1;
  }
  ULONG need = static_cast<ULONG>(adapters.size() * sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING));
  if (!info || *size < need) {
    *size = need;
    return ERROR_BUFFER_OVERFLOW;
  }
  // The extra strings follow the adapter array in the caller's own buffer. Next pointers lead into
  // that buffer, so the list breaks if the caller moves or copies it elsewhere.
  auto* strings = reinterpret_cast<IP_ADDR_STRING*>(info + adapters.size());
  for (size_t i = 0; i < adapters.size(); ++i) {
    const Link& l = *adapters[i];
    IP_ADAPTER_INFO& ai = info[i];
    ai = IP_ADAPTER_INFO{};
    ai.Next = i + 1 < adapters.size() ? &info[i + 1] : nullptr;
    ai.ComboIndex = l.index;
    std::string guid, descr;
    alias_parts(l, &guid, &descr);
    snprintf(ai.AdapterName, sizeof ai.AdapterName, "%s", guid.c_str());
    snprintf(ai.Description, sizeof ai.Description, "%s", descr.c_str());
    ai.AddressLength = l.hwlen;
    memcpy(ai.Address, l.hw, l.hwlen);
    ai.Index = l.index;
    ai.Type = if_type(l);
    reg::HKEY key;
    // A missing key, a missing value or one that is not a DWORD leaves DhcpEnabled at 0 from the
    // cleared entry.
    if (reg::open_key(reg::HKEY_LOCAL_MACHINE, (kInterfacesKey + guid).c_str(), 0, reg::KEY_READ, &key) ==
        ERROR_SUCCESS) {
      DWORD v = 0, type = 0, len = sizeof v;
      if (reg::query_value(key, "EnableDHCP", &type, &v, &len) == ERROR_SUCCESS && type == reg::REG_DWORD)
        ai.DhcpEnabled = v ? 1 : 0;
      reg::close_key(key);
    }
    IP_ADDR_STRING* tail = nullptr;
    // Stands for an adapter without addresses; the first address found below overwrites it.
    snprintf(ai.IpAddressList.IpAddress, 16, "0.0.0.0");
    snprintf(ai.IpAddressList.IpMask, 16, "0.0.0.0");
    for (const Addr& a : s.addrs) {
      if (a.index != l.index) continue;
      // A null tail marks the first address, which goes into the embedded string; later ones take
      // the next slot after the array. This must use up exactly the slots counted in `extra`, so
      // both loops have to select addresses alike.
      IP_ADDR_STRING* str = tail ? strings++ : &ai.IpAddressList;
      if (tail) tail->Next = str;
      *str = IP_ADDR_STRING{};
      // The address doubles as its context, the same value add_ip_address returns and
      // delete_ip_address looks up.
      str->Context = a.addr;
      addr_text(a.addr, str->IpAddress);
      addr_text(mask_of(a.prefix), str->IpMask);
      tail = str;
    }
  }
  return NO_ERROR;
}

namespace {
// One address change on a link: 0 or errno.
int addr_change(uint16_t type, uint16_t flags, unsigned index, uint32_t addr, unsigned prefix) {
  Netlink nl;
  if (!nl.open()) return errno ? errno : EIO;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = put_header(buf, type, NLM_F_ACK | flags);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(prefix);
  ifa->ifa_index = index;
  // Equal local and peer addresses describe an ordinary address with no point-to-point partner.
  mnl_attr_put_u32(nlh, IFA_LOCAL, addr);
  mnl_attr_put_u32(nlh, IFA_ADDRESS, addr);
  if (type == RTM_NEWADDR && prefix < 31) mnl_attr_put_u32(nlh, IFA_BROADCAST, addr | ~mask_of(prefix));
  return nl.run(nlh, [](const nlmsghdr*) {});
}
}  // namespace

DWORD add_ip_address(DWORD address, DWORD mask, DWORD if_index, ULONG* context, ULONG* instance) {
  int prefix = prefix_of(mask);
  if (prefix < 0 || !address) return ERROR_INVALID_PARAMETER;
  Snapshot s;
  if (!snapshot(&s, false)) return ERROR_GEN_FAILURE;
  if (!find_link(s, if_index)) return ERROR_NOT_FOUND;
  // An address held by another interface is refused too, which keeps the address usable as a
  // context that names one entry.
  for (const Addr& a : s.addrs)
    if (a.addr == address) return ERROR_OBJECT_ALREADY_EXISTS;
  int e = addr_change(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, if_index, address, static_cast<unsigned>(prefix));
  // The address can be added by someone else after the snapshot; NLM_F_EXCL makes the kernel
  // report that instead of replacing the entry.
  if (e == EEXIST) return ERROR_OBJECT_ALREADY_EXISTS;
  if (e) return e == ENODEV ? ERROR_NOT_FOUND : ERROR_INVALID_PARAMETER;
  if (context) *context = address;
  if (instance) *instance = 0;
  return NO_ERROR;
}

DWORD delete_ip_address(ULONG context) {
  Snapshot s;
  if (!snapshot(&s, false)) return ERROR_GEN_FAILURE;
  // The context is the address itself, so the interface and prefix the kernel needs for the delete
  // are taken from the snapshot.
  for (const Addr& a : s.addrs)
    if (a.addr == context)
      return addr_change(RTM_DELADDR, 0, a.index, a.addr, a.prefix) == 0 ? NO_ERROR : ERROR_INVALID_PARAMETER;
  return ERROR_INVALID_PARAMETER;
}

// ---- Routes -------------------------------------------------------------------

DWORD get_ip_forward_table(MIB_IPFORWARDTABLE* table, ULONG* size, BOOL order) {
  if (!size) return ERROR_INVALID_PARAMETER;
  Snapshot s;
  if (!snapshot(&s, true)) return ERROR_GEN_FAILURE;
  std::vector<MIB_IPFORWARDROW> rows;
  // Rows are built before sorting because the sort works on the displayed form; rows with the same
  // destination keep the kernel's order.
  for (const Route& r : s.routes) rows.push_back(to_row(s, r));
  if (order)
    std::stable_sort(rows.begin(), rows.end(), [](const MIB_IPFORWARDROW& a, const MIB_IPFORWARDROW& b) {
      return ntohl(a.dwForwardDest) < ntohl(b.dwForwardDest);
    });
  ULONG need = static_cast<ULONG>(offsetof(MIB_IPFORWARDTABLE, table) + rows.size() * sizeof(MIB_IPFORWARDROW));
  if (!table || *size < need) {
    *size = need;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  std::copy(rows.begin(), rows.end(), table->table);
  return NO_ERROR;
}

// Takes the destination, mask, next hop, interface and first metric from the row; its type and
// protocol fields are ignored.
DWORD create_ip_forward_entry(const MIB_IPFORWARDROW* row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  return add_route(row->dwForwardDest, row->dwForwardMask, row->dwForwardNextHop, row->dwForwardIfIndex,
                   row->dwForwardMetric1);
}

DWORD delete_ip_forward_entry(const MIB_IPFORWARDROW* row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  if (DWORD e = check_prefix(row->dwForwardDest, row->dwForwardMask)) return e;
  Snapshot s;
  if (!snapshot(&s, true)) return ERROR_GEN_FAILURE;
  const Route* r = find_route(s, *row);
  if (!r) return ERROR_NOT_FOUND;
  // Deletes by the route found and not by the row, so the kernel gets the real metric, protocol
  // and gateway even if the row's metric is out of date.
  return win32_from_route_errno(route_change(RTM_DELROUTE, 0, *r));
}

// The metric is part of what identifies a kernel route, so a change is made as an add followed by
// a delete. Changing 10 to 20 puts the route with 20 beside the old one, then removes the one with
// 10.
DWORD set_ip_forward_entry(const MIB_IPFORWARDROW* row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  if (DWORD e = check_prefix(row->dwForwardDest, row->dwForwardMask)) return e;
  Snapshot s;
  if (!snapshot(&s, true)) return ERROR_GEN_FAILURE;
  const Route* old = find_route(s, *row);
  if (!old) return ERROR_NOT_FOUND;
  // With an equal metric the new route would be identical to the old one, leaving nothing to add
  // and the old one to be deleted.
  if (old->priority == row->dwForwardMetric1) return NO_ERROR;
  Route updated = *old;
  updated.priority = row->dwForwardMetric1;
  // Adding first keeps the destination routed throughout, and a refused add leaves the old route
  // as it was.
  if (int e = route_change(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND, updated)) return win32_from_route_errno(e);
  return win32_from_route_errno(route_change(RTM_DELROUTE, 0, *old));
}

void initialize_ip_forward_entry(MIB_IPFORWARD_ROW2* row) {
  *row = MIB_IPFORWARD_ROW2{};
  row->SitePrefixLength = 0;
  row->Metric = 0;
  row->Protocol = MIB_IPPROTO_NETMGMT;
}

DWORD create_ip_forward_entry2(const MIB_IPFORWARD_ROW2* row) {
  // The length must be checked before mask_of, whose shift is undefined beyond 32.
  if (!row || row->DestinationPrefixLength > 32) return ERROR_INVALID_PARAMETER;
  return add_route(row->DestinationPrefix, mask_of(row->DestinationPrefixLength), row->NextHop,
                   row->InterfaceIndex, row->Metric);
}

void initialize_ip_interface_entry(MIB_IPINTERFACE_ROW* row) {
  *row = MIB_IPINTERFACE_ROW{};
  row->Family = AF_INET;
  // Passing the row on to set_ip_interface_entry unchanged removes a stored metric, as TRUE there
  // means deleting the value.
  row->UseAutomaticMetric = TRUE;
}

DWORD get_ip_interface_entry(MIB_IPINTERFACE_ROW* row) {
  if (!row || row->Family != AF_INET) return ERROR_INVALID_PARAMETER;
  DWORD error;
  std::string path = key_of(row->InterfaceIndex, &error);
  if (error) return error;
  // Automatic is represented by the absence of an InterfaceMetric value, so these defaults stand
  // when the key or value is missing or has another type.
  row->UseAutomaticMetric = TRUE;
  row->Metric = 0;
  reg::HKEY key;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD v = 0, type = 0, len = sizeof v;
    if (reg::query_value(key, "InterfaceMetric", &type, &v, &len) == ERROR_SUCCESS && type == reg::REG_DWORD) {
      row->UseAutomaticMetric = FALSE;
      row->Metric = v;
    }
    reg::close_key(key);
  }
  return NO_ERROR;
}

// Writes the metric to the registry, where get_ip_interface_entry reads it back; nothing here
// sends it to the kernel.
DWORD set_ip_interface_entry(const MIB_IPINTERFACE_ROW* row) {
  if (!row || row->Family != AF_INET) return ERROR_INVALID_PARAMETER;
  DWORD error;
  std::string path = key_of(row->InterfaceIndex, &error);
  if (error) return error;
  reg::HKEY key;
  DWORD r = reg::create_key(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_ALL_ACCESS, &key, nullptr);
  if (r != ERROR_SUCCESS) return r;
  if (row->UseAutomaticMetric) {
    r = reg::delete_value(key, "InterfaceMetric");
    // A value that was never stored already means automatic, so its absence counts as success.
    if (r == ERROR_FILE_NOT_FOUND) r = ERROR_SUCCESS;
  } else {
    DWORD v = row->Metric;
    r = reg::set_value(key, "InterfaceMetric", reg::REG_DWORD, &v, sizeof v);
  }
  reg::close_key(key);
  return r;
}

// ---- Routing control requests ----------------------------------------------------

struct RouteSocket {
  // Guards `query` and `pending`, which callers and the watcher share. A request and its answers
  // must not interleave with another on one socket. `groups` needs no lock because only the
  // watcher receives from it.
  std::mutex mu;
  Netlink query;   // route lookups, in the opener's namespace
  Netlink groups;  // the kernel's change notifications
  UniqueFd wake;   // eventfd: ends the helper thread
  std::thread watcher;
  // A one-shot request, removed once its event is set. dest 0 asks for the next change of whatever
  // kind, so its state and local are not used.
  struct Pending {
    uint32_t dest;
    int state;       // the lookup's errno when made
    uint32_t local;  // and its local address
    // Belongs to the caller: it is set here but not closed, so it must stay valid until it fires,
    // is cancelled or the socket is closed.
    HANDLE event;
  };
  std::vector<Pending> pending;

  // The lookup of `dest`, under mu: errno (0 when routed) and local address.
  int lookup(uint32_t dest, uint32_t* local) {
    // route_get needs somewhere to put the interface, but it is not kept: a route that moves to
    // another interface with the same source address does not count as a change.
    unsigned oif = 0;
    *local = 0;
    return route_get(query, dest, local, &oif);
  }

  void watch() {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    pollfd fds[2] = {{groups.fd(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the notifications, so a busy network cannot delay closing. The eventfd is
      // not read, so it stays readable once written.
      if (fds[1].revents) return;
      // A receive overflow shows up as POLLERR, so it has to lead to a recheck as well.
      if (!(fds[0].revents & (POLLIN | POLLERR))) continue;
      // Drain what arrived; an overflow (ENOBUFS) also means "changed".
      while (recv(groups.fd(), buf.data(), buf.size(), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
      }
      // Taken after the drain: a change that arrives during the comparison leaves a new message in
      // the socket and brings another pass.
      std::lock_guard<std::mutex> g(mu);
      for (auto it = pending.begin(); it != pending.end();) {
        uint32_t local = 0;
        int state = it->dest == 0 ? -1 : lookup(it->dest, &local);
        if (it->dest == 0 || state != it->state || local != it->local) {
          set_event(it->event);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
};

RouteSocket* open_route_socket(int* error) {
  auto* s = new RouteSocket;
  s->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The sockets are opened on the caller's thread, which fixes the network namespace they belong
  // to. No thread has started yet, so a failure can simply delete the object.
  if (!s->query.open() || !s->groups.open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE) || !s->wake) {
    if (error) *error = WSAENOBUFS;
    delete s;
    return nullptr;
  }
  s->watcher = std::thread([s] { s->watch(); });
  return s;
}

void close_route_socket(RouteSocket* s) {
  if (!s) return;
  // An eventfd takes writes of exactly 8 bytes; a nonzero count makes it readable and wakes the
  // poll.
  uint64_t one = 1;
  if (write(s->wake.get(), &one, sizeof one) < 0) {
  }
  // After the join the watcher can no longer touch the object, so the list is read without the
  // lock. Callers must have stopped using the socket by then.
  s->watcher.join();
  // Requests still pending are signalled, so a thread waiting on such an event is not left
  // hanging.
  for (const auto& p : s->pending) set_event(p.event);
  delete s;
}

int get_interface_list(RouteSocket* s, INTERFACE_INFO* list, DWORD length, DWORD* bytes_returned) {
  if (!s) return WSAENOTSOCK;
  Snapshot snap;
  {
    // The watcher does its lookups on the same query socket, so both dumps run under the lock; the
    // rest works on the local snapshot.
    std::lock_guard<std::mutex> g(s->mu);
    if (!read_links(s->query, &snap.links) || !read_addrs(s->query, &snap.addrs)) return WSAENETDOWN;
  }
  DWORD need = static_cast<DWORD>(snap.addrs.size() * sizeof(INTERFACE_INFO));
  // Set even when the buffer is too small, so the caller can learn the size. There is one entry
  // per address: a link with two appears twice and one with none not at all.
  if (bytes_returned) *bytes_returned = need;
  if (!list || length < need) return WSAEFAULT;
  for (size_t i = 0; i < snap.addrs.size(); ++i) {
    const Addr& a = snap.addrs[i];
    INTERFACE_INFO& e = list[i];
    memset(&e, 0, sizeof e);
    const Link* l = find_link(snap, a.index);
    // A link missing from the earlier dump gives no flags instead of dropping the address.
    unsigned f = l ? l->flags : 0;
    // The two systems use different bit values for some of these flags, so each is mapped by
    // itself and kernel flags without a counterpart are dropped.
    e.iiFlags = ((f & IFF_UP) ? iphlp::IFF_UP : 0) | ((f & ::IFF_BROADCAST) ? iphlp::IFF_BROADCAST : 0) |
                ((f & ::IFF_LOOPBACK) ? iphlp::IFF_LOOPBACK : 0) |
                ((f & ::IFF_POINTOPOINT) ? iphlp::IFF_POINTTOPOINT : 0) |
                ((f & ::IFF_MULTICAST) ? iphlp::IFF_MULTICAST : 0);
    e.iiAddress.AddressIn.sin_family = AF_INET;
    e.iiAddress.AddressIn.sin_addr.s_addr = a.addr;
    e.iiBroadcastAddress.AddressIn.sin_family = AF_INET;
    e.iiBroadcastAddress.AddressIn.sin_addr.s_addr = a.broadcast;
    e.iiNetmask.AddressIn.sin_family = AF_INET;
    e.iiNetmask.AddressIn.sin_addr.s_addr = mask_of(a.prefix);
  }
  return 0;
}

int routing_interface_query(RouteSocket* s, const sockaddr_in* destination, sockaddr_in* local) {
  if (!s) return WSAENOTSOCK;
  if (!destination || !local || destination->sin_family != AF_INET) return WSAEFAULT;
  uint32_t src = 0;
  int e;
  {
    std::lock_guard<std::mutex> g(s->mu);
    e = s->lookup(destination->sin_addr.s_addr, &src);
  }
  // These errors mean that no route leads to the destination; others are reported as a failed
  // network. *local is written just on success.
  if (e == ENETUNREACH || e == EHOSTUNREACH || e == EINVAL) return WSAEHOSTUNREACH;
  if (e) return WSAENETDOWN;
  memset(local, 0, sizeof *local);
  local->sin_family = AF_INET;
  local->sin_addr.s_addr = src;
  return 0;
}

int routing_interface_change(RouteSocket* s, const sockaddr_in* destination, HANDLE event) {
  if (!s) return WSAENOTSOCK;
  if (!destination || !event) return WSAEFAULT;
  // Held across both the lookup and the insertion. If the route changes right after the lookup,
  // the watcher has to wait for the lock and then finds this entry to compare.
  std::lock_guard<std::mutex> g(s->mu);
  RouteSocket::Pending p{destination->sin_addr.s_addr, 0, 0, event};
  if (p.dest != 0) p.state = s->lookup(p.dest, &p.local);
  s->pending.push_back(p);
  // The normal result of an accepted request, even when the destination is unreachable now; that
  // state becomes the baseline for the comparison.
  return WSA_IO_PENDING;
}

void cancel_routing_interface_change(RouteSocket* s, HANDLE event) {
  if (!s) return;
  std::lock_guard<std::mutex> g(s->mu);
  // Drops each request with this event, whatever its destination, without setting the event.
  std::erase_if(s->pending, [event](const RouteSocket::Pending& p) { return p.event == event; });
}

size_t pending_change_requests(RouteSocket* s) {
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  return s->pending.size();
}

}  // namespace plat::iphlp
