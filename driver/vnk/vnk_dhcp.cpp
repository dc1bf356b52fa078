/*
 * Answers the host's DHCP requests on the adapter itself, from one configuration held in a
 * context. The configuration command installs or removes that context; the outbound filter copies
 * a matching frame, fetches the context and the reply cache, and has the request processed.
 * Processing first checks lengths and options, then picks OFFER, ACK or NAK, writes the options,
 * and last fills the headers whose lengths depend on them. Two things carry over between requests:
 * the context's flag, which a forced NAK clears, and the IP identification counter. The adapter's
 * lock, held around the filter, guards context and cache.
 */
#include "driver/vnk/vnk_dhcp.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/klib/vnk_kdebug.h"
#include "driver/klib/vnk_klib.h"
#include "driver/vnk/vnk_driver.h"
#include "driver/vnk/vnk_filter.h"
#include "driver/vnk/vnk_module.h"
#include "driver/vnk/vnk_nic.h"
#include "platform/base/bytes.h"

namespace bytes = plat::bytes;

namespace {

constexpr std::size_t kEthHeader = 14;
constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kBootp = 236;
constexpr std::size_t kCookieAt = 236;
constexpr std::size_t kOptionsAt = 240;
constexpr std::uint32_t kMagicCookie = 0x63825363;

// BOOTP fields.
constexpr std::size_t kOp = 0, kHtype = 1, kHlen = 2, kXid = 4, kCiaddr = 12, kYiaddr = 16, kSiaddr = 20,
                      kChaddr = 28;

// The driver's IP identification counter: each reply takes its value and
// increments it; 0 is skipped.
std::atomic<std::uint16_t> g_ip_id{1};

// Relaxed order is enough, because the number itself matters and not its order against other
// memory. After 65535 the counter wraps to 0; the call that draws 0 draws again and normally gets
// 1.
std::uint16_t next_ip_id() {
  std::uint16_t v = g_ip_id.fetch_add(1, std::memory_order_relaxed);
  if (v == 0) v = g_ip_id.fetch_add(1, std::memory_order_relaxed);
  return v;
}

enum class Walk { found, absent, malformed };

// Walks the options of a BOOTP message of `length` bytes for `code` (255
// walks to the end and reports whether the options are well formed).
Walk walk_options(const std::uint8_t* m, std::size_t length, int code, const std::uint8_t** value, int* len) {
  std::size_t at = kOptionsAt;
  while (at < length) {
    std::uint8_t c = m[at];
    // The end code has no length byte, so it is handled before one is read. *value and *len stay
    // untouched here, so a caller asking for 255 may use the result only.
    if (c == 255) return code == 255 ? Walk::found : Walk::absent;
    if (c == 0) {
      ++at;
      continue;
    }
    if (at + 1 >= length) return Walk::malformed;
    std::size_t n = m[at + 1];
    // With length 244, an option at 242 that claims 1 byte would need 242 + 2 + 1 = 245 and is
    // malformed. One that ends exactly at length passes.
    if (at + 2 + n > length) return Walk::malformed;
    if (c == code) {
      *value = m + at + 2;
      *len = static_cast<int>(n);
      return Walk::found;
    }
    at += 2 + n;
  }
  // Options that end with the message but without code 255 are accepted.
  return Walk::absent;
}

// The length test must come first: locate_bootp accepts a message of just 236 bytes, which has no
// cookie to read.
bool has_cookie(const std::uint8_t* m, std::size_t length) {
  return length >= kOptionsAt && bytes::be32(m + kCookieAt) == kMagicCookie;
}

std::uint32_t cfg32(const vdhcp_cxt* c, std::size_t at) { return bytes::le32(c->if_config + at); }

// A configured count, bounded by the block's five slots.
int bounded_count(const vdhcp_cxt* c, std::size_t at, const char* what) {
  // One byte is read, so the count is never negative. The upper bound matters because addresses()
  // fills a stack buffer of VNK_IFCFG_MAX_SERVERS entries and the domain loop steps through as
  // many fields.
  int n = c->if_config[at];
  if (n > VNK_IFCFG_MAX_SERVERS) {
    VNK_LOG(VNK_DBG_VDHCP, "%s: %s count %d - using %d\n", "vdhcp_add_dhcp_options", what, n,
            VNK_IFCFG_MAX_SERVERS);
    n = VNK_IFCFG_MAX_SERVERS;
  }
  return n;
}

// Appends options to the reply; a reply that would pass `end` is refused.
struct OptionWriter {
  std::uint8_t* at;
  std::uint8_t* end;
  // Once set it stays set, so a later, shorter option cannot slip in behind a refused one, and a
  // single test at the end covers all writes.
  bool overflow = false;

  // Needs at <= end, as the distance is cast to an unsigned type; the cache size check in
  // vdhcp_proccess_request ensures it.
  bool room(std::size_t n) {
    if (overflow || static_cast<std::size_t>(end - at) < n) overflow = true;
    return !overflow;
  }
  void raw(const void* data, std::size_t n) {
    if (!room(n)) return;
    std::memcpy(at, data, n);
    at += n;
  }
  void option(std::uint8_t code, const void* data, std::size_t n) {
    if (!room(2 + n)) return;
    at[0] = code;
    at[1] = static_cast<std::uint8_t>(n);
    std::memcpy(at + 2, data, n);
    at += 2 + n;
  }
  void option32(std::uint8_t code, std::uint32_t v) {
    std::uint8_t b[4];
    bytes::put_be32(b, v);
    option(code, b, 4);
  }
  // Addresses from host-order 32-bit integers of the block.
  void addresses(std::uint8_t code, const std::uint8_t* list, int n) {
    std::uint8_t b[4 * VNK_IFCFG_MAX_SERVERS];
    // The block stores 0x01020304 as 04 03 02 01 and the wire needs 01 02 03 04, so entries are
    // converted, not copied. n must have passed bounded_count.
    for (int i = 0; i < n; ++i) bytes::put_be32(b + 4 * i, bytes::le32(list + 4 * i));
    option(code, b, 4 * std::size_t(n));
  }
};

// Writes the options of a reply of `type`; the bytes written, or 0 when
// they do not fit before `end`.
std::size_t add_dhcp_options(const vdhcp_cxt* c, int type, std::uint8_t* start, std::uint8_t* end) {
  // Cookie, message type and the five 32-bit options take 4 + 3 + 5 * 6 = 37 bytes and the end
  // code one more. A finished list thus has at least 38 bytes, which leaves 0 free to mean
  // failure.
  OptionWriter w{start, end};
  std::uint8_t cookie[4];
  bytes::put_be32(cookie, kMagicCookie);
  w.raw(cookie, 4);
  const std::uint8_t t = static_cast<std::uint8_t>(type);
  w.option(53, &t, 1);
  w.option32(1, cfg32(c, VNK_IFCFG_MASK));
  w.option32(54, cfg32(c, VNK_IFCFG_SERVER));
  w.option32(51, cfg32(c, VNK_IFCFG_LEASE));
  w.option32(58, cfg32(c, VNK_IFCFG_T1));
  w.option32(59, cfg32(c, VNK_IFCFG_T2));
  int dns = bounded_count(c, VNK_IFCFG_DNS_COUNT, "dns");
  if (dns) w.addresses(6, c->if_config + VNK_IFCFG_DNS, dns);
  int wins = bounded_count(c, VNK_IFCFG_WINS_COUNT, "wins");
  if (wins) w.addresses(44, c->if_config + VNK_IFCFG_WINS, wins);
  int domains = bounded_count(c, VNK_IFCFG_DOMAIN_COUNT, "domain");
  for (int i = 0; i < domains; ++i) {
    const char* name = reinterpret_cast<const char*>(c->if_config + VNK_IFCFG_DOMAINS + i * VNK_IFCFG_DOMAIN_SIZE);
    // A name that fills its field without a NUL ends with the field.
    std::size_t n = strnlen(name, VNK_IFCFG_DOMAIN_SIZE);
    char text[VNK_IFCFG_DOMAIN_SIZE + 1];
    std::memcpy(text, name, n);
    text[n] = 0;
    // An empty name would make an empty option: it is left out.
    if (n == 0) continue;
    // Only the first slot feeds the single domain name option, which goes out without a NUL. If
    // that slot is empty the option is missing, as no later name takes its place.
    if (i == 0) {
      VNK_LOG(VNK_DBG_VDHCP, "%s: adding %s (len = %d)\n", "vdhcp_add_dhcp_options", text, static_cast<int>(n));
      w.option(15, text, n);
    }
    // The NUL counts in the one-byte option length, so 254 + 1 = 255 is the most that fits.
    if (n > 254) {
      VNK_LOG(VNK_DBG_VDHCP, "%s: domain name is %d - skipping\n", "vdhcp_add_dhcp_options", static_cast<int>(n));
      continue;
    }
    // The search option carries the name as plain text with its NUL.
    VNK_LOG(VNK_DBG_VDHCP, "%s: adding %s (len = %d)\n", "vdhcp_add_dhcp_options", text, static_cast<int>(n + 1));
    w.option(119, text, n + 1);
  }
  std::uint16_t mtu = bytes::le16(c->if_config + VNK_IFCFG_MTU);
  if (mtu) {
    std::uint8_t b[2];
    bytes::put_be16(b, mtu);
    w.option(26, b, 2);
  }
  const std::uint8_t end_code = 255;
  w.raw(&end_code, 1);
  if (w.overflow) {
    VNK_LOG(VNK_DBG_VDHCP, "%s: reply does not fit the cache buffer - not replying\n",
            "vdhcp_add_dhcp_options");
    return 0;
  }
  std::size_t added = static_cast<std::size_t>(w.at - start);
  VNK_LOG(VNK_DBG_VDHCP, "vdhcp_add_dhcp_options: added %d bytes\n", static_cast<int>(added));
  return added;
}

// The NAK decision for a REQUEST. *by_flag tells that the context's flag
// decided it (the flag is cleared once the NAK is built).
bool respond_nack_to_request(const vdhcp_cxt* c, const std::uint8_t* m, std::size_t length, bool* by_flag) {
  *by_flag = false;
  // The flag decides first, then ciaddr, then option 50. An address that is 0 or absent raises no
  // objection, so a REQUEST that names no address at all gets an ACK.
  const char* fn = "vdhcp_respond_nack_to_request";
  std::uint32_t assigned = cfg32(c, VNK_IFCFG_ADDRESS);
  // The flag is only read here. Clearing it is left to vdhcp_proccess_request, because the reply
  // may still turn out not to fit.
  if (c->flags & VDHCP_FLAG_NAK_NEXT_REQUEST) {
    VNK_LOG(VNK_DBG_VDHCP, "%s: client sent request due to renewal event - respond with NACK\n", fn);
    *by_flag = true;
    return true;
  }
  std::uint32_t ciaddr = bytes::be32(m + kCiaddr);
  if (ciaddr != 0 && ciaddr != assigned) {
    VNK_LOG(VNK_DBG_VDHCP, "%s: client ip address (ciaddr = %x)is different then what we would like to assign\n", fn,
            ciaddr);
    return true;
  }
  const std::uint8_t* v = nullptr;
  int n = vdhcp_get_option(m, length, 50, &v);
  if (n != 0 && n != 4) {
    // A requested address that is not 4 bytes names no address we know.
    VNK_LOG(VNK_DBG_VDHCP, "%s: requested ip address option of %d bytes - respond with NACK\n", fn, n);
    return true;
  }
  if (n == 4) {
    std::uint32_t requested = bytes::be32(v);
    if (requested != 0 && requested != assigned) {
      VNK_LOG(VNK_DBG_VDHCP, "%s: client sent request ip address which is different then we would like to assign\n",
              fn);
      return true;
    }
  }
  return false;
}

bool malformed(const char* why) {
  VNK_LOG(VNK_DBG_VDHCP, "%s: malformed request (%s) - dropping\n", "vdhcp_proccess_request", why);
  return false;
}

// Finds the BOOTP message inside an IPv4 packet of `length` real bytes,
// checking every length on the way.
bool locate_bootp(const std::uint8_t* ip, std::size_t length, const std::uint8_t** m, std::size_t* m_len) {
  if (length < kIpHeader) return malformed("short ip header");
  if ((ip[0] >> 4) != 4) return malformed("not ipv4");
  // The low nibble counts 4-byte words: 5 gives 20 bytes, and a larger value means IP options
  // before the UDP header.
  std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
  std::size_t total = bytes::be16(ip + 2);
  // total >= ihl + 8 keeps the UDP header inside the packet and total - ihl from wrapping. Bytes
  // beyond total, such as Ethernet padding, are accepted and ignored.
  if (ihl < kIpHeader || total < ihl + kUdpHeader || total > length) return malformed("ip lengths");
  // The mask covers the more-fragments bit 0x2000 and the offset bits 0x1FFF. The don't-fragment
  // bit 0x4000 lies outside it, so packets that carry it pass.
  if (bytes::be16(ip + 6) & 0x3FFF) return malformed("ip fragment");
  const std::uint8_t* udp = ip + ihl;
  std::size_t udp_len = bytes::be16(udp + 4);
  // The smallest UDP length accepted is 8 + 236 = 244, so the caller can read every fixed BOOTP
  // field without a further check.
  if (udp_len < kUdpHeader + kBootp || udp_len > total - ihl) return malformed("udp length");
  *m = udp + kUdpHeader;
  *m_len = udp_len - kUdpHeader;
  return true;
}

}  // namespace

const char* vdhcp_msg_type_name(int type) {
  switch (type) {
    case 1: return "DISCOVER";
    case 2: return "OFFER";
    case 3: return "REQUEST";
    case 4: return "DECLINE";
    case 5: return "ACK";
    case 6: return "NAK";
    case 7: return "RELEASE";
    case 8: return "INFORM";
    default: return "unknown";
  }
}

// Copies the block and both MAC addresses, so the caller's buffers need not outlive the call.
// identity is used for the log alone.
vdhcp_cxt* vdhcp_cxt_create(const std::uint8_t* identity, const std::uint8_t* if_config,
                            const std::uint8_t* nexthop_mac, const std::uint8_t* vnk_mac, int flags) {
  const char* fn = "vdhcp_set_if_config";
  auto* c = static_cast<vdhcp_cxt*>(vnk_kalloc(sizeof(vdhcp_cxt), fn));
  if (!c) {
    VNK_LOG(VNK_DBG_VDHCP | VNK_DBG_ERROR, "%s: failed to allocate memory\n", fn);
    return nullptr;
  }
  std::memcpy(c->if_config, if_config, VNK_IF_CONFIG_SIZE);
  std::memcpy(c->nexthop_mac, nexthop_mac, 6);
  std::memcpy(c->vnk_mac, vnk_mac, 6);
  c->flags = flags;
  if (vnk_kdebug_on(VNK_DBG_VDHCP)) {
    const std::uint8_t* v = c->vnk_mac;
    const std::uint8_t* h = c->nexthop_mac;
    vnk_kdebug_printf("%s: -------------- vdhcp context --------\n", fn);
    vnk_kdebug_printf("%s: vnk id:  ", fn);
    vnk_kdebug_printf("%u %02x-%02x-%02x-%02x-%02x-%02x\n", bytes::le32(identity), identity[4], identity[5],
                      identity[6], identity[7], identity[8], identity[9]);
    vnk_kdebug_printf("%s: assigned ip  : %x\n", fn, cfg32(c, VNK_IFCFG_ADDRESS));
    vnk_kdebug_printf("%s: assigned mask: %x\n", fn, cfg32(c, VNK_IFCFG_MASK));
    vnk_kdebug_printf("%s: vdhcp server : %x\n", fn, cfg32(c, VNK_IFCFG_SERVER));
    vnk_kdebug_printf("%s: vnk MAC      :%02x-%02x-%02x-%02x-%02x-%02x\n", fn, v[0], v[1], v[2], v[3], v[4], v[5]);
    vnk_kdebug_printf("%s: nexthop MAC  :%02x-%02x-%02x-%02x-%02x-%02x\n", fn, h[0], h[1], h[2], h[3], h[4], h[5]);
    vnk_kdebug_printf("%s: lease_time   : %d\n", fn, static_cast<int>(cfg32(c, VNK_IFCFG_LEASE)));
    vnk_kdebug_printf("%s: flags        : 0x%x\n", fn, static_cast<unsigned>(c->flags));
    vnk_kdebug_printf("%s: -------------------------------------\n", fn);
  }
  return c;
}

void vdhcp_cxt_destructor(void* cxt) { vnk_kfree(cxt, sizeof(vdhcp_cxt), "vdhcp_cxt_destructor"); }

int vdhcp_set_if_config(const std::uint8_t* identity, const std::uint8_t* if_config,
                        const std::uint8_t* nexthop_mac, const std::uint8_t* vnk_mac, int flags) {
  vdhcp_cxt* c = vdhcp_cxt_create(identity, if_config, nexthop_mac, vnk_mac, flags);
  if (!c) return 0;
  // Once the slot is set, the adapter owns the context and frees it through the destructor. On
  // failure it still belongs to this function, which must free it.
  if (vnk_module_slot_set(identity, VNK_MODULE_VDHCP, c, vdhcp_cxt_destructor) != 0) {
    VNK_LOG(VNK_DBG_VDHCP | VNK_DBG_ERROR, "%s: failed to set opaque on adapter\n", "vdhcp_set_if_config");
    vdhcp_cxt_destructor(c);
    return 0;
  }
  return 1;
}

void vdhcp_reset_if_config(const std::uint8_t* identity) {
  if (vnk_kdebug_on(VNK_DBG_VDHCP)) {
    vnk_kdebug_printf("%s: resetting dhcp data for vnk id:  ", "vdhcp_reset_if_config");
    vnk_kdebug_printf("%u %02x-%02x-%02x-%02x-%02x-%02x\n", bytes::le32(identity), identity[4], identity[5],
                      identity[6], identity[7], identity[8], identity[9]);
  }
  vnk_module_slot_set(identity, VNK_MODULE_VDHCP, nullptr, vdhcp_cxt_destructor);
}

int vdhcp_kern_cfg_install(const std::uint8_t* b, const std::uint8_t* adapter_mac) {
  std::uint8_t identity[VNK_ADAPTER_ID_SIZE];
  vnk_module_identity(adapter_mac, identity);
  int flags = bytes::le32(b + VNK_KCFG_MODE) & 0x8 ? VDHCP_FLAG_NAK_NEXT_REQUEST : 0;
  return vdhcp_set_if_config(identity, b + VNK_KCFG_IF_CONFIG, b + VNK_KCFG_NEXT_HOP_MAC, adapter_mac, flags) ? 0
                                                                                                             : -1;
}

void vdhcp_kern_cfg_remove(const std::uint8_t* adapter_mac) {
  std::uint8_t identity[VNK_ADAPTER_ID_SIZE];
  vnk_module_identity(adapter_mac, identity);
  vdhcp_reset_if_config(identity);
}

// A cheap test that spares other traffic the copy. The IP version, the length fields and fragments
// are left to locate_bootp.
bool vdhcp_is_server_bound(const std::uint8_t* frame, std::size_t length) {
  if (length < kEthHeader + kIpHeader) return false;
  const std::uint8_t* ip = frame + kEthHeader;
  if (ip[9] != 17) return false;
  std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
  // The 4 extra bytes reach to the end of the destination port. With a 20-byte IP header that
  // needs 14 + 20 + 4 = 38 bytes, the port being at offset 36.
  if (ihl < kIpHeader || length < kEthHeader + ihl + 4) return false;
  return bytes::be16(ip + ihl + 2) == 67;
}

int vdhcp_get_option(const std::uint8_t* m, std::size_t length, int code, const std::uint8_t** value) {
  if (!has_cookie(m, length)) {
    VNK_LOG(VNK_DBG_VDHCP, "%s: option do not begin with the correct magic!!!\n", "vdhcp_get_option");
    return 0;
  }
  const std::uint8_t* v = nullptr;
  int n = 0;
  // Malformed and absent look the same to the caller, which is why vdhcp_proccess_request checks
  // the whole list beforehand.
  if (walk_options(m, length, code, &v, &n) != Walk::found) return 0;
  *value = v;
  return n;
}

std::size_t vdhcp_proccess_request(vdhcp_cxt* cxt, const std::uint8_t* ip, std::size_t length, std::uint8_t* cache,
                                   std::size_t cache_size) {
  const char* fn = "vdhcp_proccess_request";
  const std::uint8_t* m = nullptr;
  std::size_t m_len = 0;
  if (!locate_bootp(ip, length, &m, &m_len)) return 0;
  // A search for one option stops at its match and would miss a broken option behind it. So the
  // list is walked to its end before the type is read or the context is touched.
  if (has_cookie(m, m_len)) {
    const std::uint8_t* v = nullptr;
    int n = 0;
    if (walk_options(m, m_len, 255, &v, &n) == Walk::malformed) {
      malformed("options run past the end");
      return 0;
    }
  }
  if (m[kOp] != 1) {
    VNK_LOG(VNK_DBG_VDHCP, "%s: got DHCP reply packet. dropping\n", fn);
    return 0;
  }
  const std::uint8_t* v = nullptr;
  int type = vdhcp_get_option(m, m_len, 53, &v) >= 1 ? v[0] : 0;
  const char* name = vdhcp_msg_type_name(type);
  switch (type) {
    case VDHCP_DISCOVER:
    case VDHCP_REQUEST:
      VNK_LOG(VNK_DBG_VDHCP, "%s: client sent %s. continue.\n", fn, name);
      break;
    case VDHCP_DECLINE:
      VNK_LOG(VNK_DBG_VDHCP, "%s: Client declined the DHCP.\n", fn);
      return 0;
    case VDHCP_RELEASE:
      VNK_LOG(VNK_DBG_VDHCP, "%s: client released the ip.\n", fn);
      return 0;
    case VDHCP_INFORM:
      VNK_LOG(VNK_DBG_VDHCP, "%s: client sent %s. returning.\n", fn, name);
      return 0;
    case VDHCP_OFFER:
    case VDHCP_ACK:
    case VDHCP_NAK:
      VNK_LOG(VNK_DBG_VDHCP, "%s: Server message %s came from client side. dropping\n", fn, name);
      vnk_klog("vdhcp", 1, 1, 0, vnk_log_format(1), name);
      return 0;
    // A missing or unknown type does not end the processing: it is not a REQUEST, so it gets an
    // OFFER as a DISCOVER does.
    default:
      VNK_LOG(VNK_DBG_VDHCP | VNK_DBG_WARN, "%s: Failed to obtain message type %d\n", fn, type);
      break;
  }
  if (!cxt) {
    VNK_LOG(VNK_DBG_VDHCP | VNK_DBG_ERROR, "%s: failed to obtain context !!!\n", "vdhcp_get_cxt");
    VNK_LOG(VNK_DBG_VDHCP | VNK_DBG_ERROR, "%s: failed to obtain context\n", fn);
    return 0;
  }
  // The frame up to its options takes 2 + 14 + 20 + 8 + 236 = 280 bytes of the cache. With less,
  // the options would start beyond the end and the distance in OptionWriter::room would be
  // negative.
  if (!cache || cache_size < VDHCP_REPLY_OFFSET + kEthHeader + kIpHeader + kUdpHeader + kBootp) {
    VNK_LOG(VNK_DBG_VDHCP | VNK_DBG_ERROR, "%s: vnk_filter_chain_get_cache_buffer failed\n", fn);
    return 0;
  }
  bool nak_by_flag = false;
  int reply_type = VDHCP_OFFER;
  if (type == VDHCP_REQUEST)
    reply_type = respond_nack_to_request(cxt, m, m_len, &nak_by_flag) ? VDHCP_NAK : VDHCP_ACK;

  std::uint8_t* frame = cache + VDHCP_REPLY_OFFSET;
  std::uint8_t* eth = frame;
  std::uint8_t* rip = eth + kEthHeader;
  std::uint8_t* udp = rip + kIpHeader;
  std::uint8_t* bootp = udp + kUdpHeader;
  std::uint8_t* options = bootp + kBootp;
  // The options come first because the UDP and IP headers need their length, and because a reply
  // that does not fit is then given up before the flag or the identification counter changes.
  std::size_t opt_len = add_dhcp_options(cxt, reply_type, options, cache + cache_size);
  if (opt_len == 0) return 0;

  // Fields not set below must be 0, and the cache may hold an earlier reply. The clearing stops at
  // 236 bytes, just before the options already written.
  std::memset(bootp, 0, kBootp);
  bootp[kOp] = 2;
  bootp[kHtype] = m[kHtype];
  bootp[kHlen] = m[kHlen];
  // The client matches a reply to its request by this transaction id, so it goes back byte for
  // byte.
  std::memcpy(bootp + kXid, m + kXid, 4);
  bytes::put_be32(bootp + kYiaddr, cfg32(cxt, VNK_IFCFG_ADDRESS));
  bytes::put_be32(bootp + kSiaddr, cfg32(cxt, VNK_IFCFG_SERVER));
  std::memcpy(bootp + kChaddr, m + kChaddr, 16);

  // With the minimum of 38 option bytes this is 282, which makes an IP total length of 302 and a
  // frame of 316 bytes.
  std::size_t udp_len = kUdpHeader + kBootp + opt_len;
  bytes::put_be16(udp, 67);
  bytes::put_be16(udp + 2, 68);
  bytes::put_be16(udp + 4, static_cast<std::uint16_t>(udp_len));
  // In UDP over IPv4 a checksum of 0 means that none was computed.
  bytes::put_be16(udp + 6, 0);

  std::memset(rip, 0, kIpHeader);
  rip[0] = 0x45;
  bytes::put_be16(rip + 2, static_cast<std::uint16_t>(udp_len + kIpHeader));
  bytes::put_be16(rip + 4, next_ip_id());
  rip[8] = 255;
  rip[9] = 17;
  bytes::put_be32(rip + 12, cfg32(cxt, VNK_IFCFG_SERVER));
  // The client may not have an address yet, so the packet goes to the IP broadcast address, while
  // the Ethernet header names the adapter's MAC address.
  bytes::put_be32(rip + 16, 0xFFFFFFFF);
  // Must follow the other header fields, with its own two bytes still 0 from the memset.
  bytes::put_be16(rip + 10, vnk_ip_header_checksum(rip));

  std::memcpy(eth, cxt->vnk_mac, 6);
  std::memcpy(eth + 6, cxt->nexthop_mac, 6);
  bytes::put_be16(eth + 12, 0x0800);

  // Cleared only when the reply is complete, so a request that got none leaves the NAK due for the
  // next REQUEST.
  if (nak_by_flag) cxt->flags &= ~VDHCP_FLAG_NAK_NEXT_REQUEST;
  std::size_t frame_len = kEthHeader + kIpHeader + udp_len;
  VNK_LOG(VNK_DBG_VDHCP, "dhcp replay with packet\n");
  vnk_dump_packet(VNK_DBG_VDHCP, frame, frame_len);
  return frame_len;
}

std::size_t vdhcp_filter_frame(vdhcp_cxt* cxt, const std::uint8_t* frame, std::size_t length, std::uint8_t* cache,
                               std::size_t cache_size) {
  if (!vdhcp_is_server_bound(frame, length)) return 0;
  // The subtraction cannot wrap, as vdhcp_is_server_bound has required at least 34 bytes.
  if (length - kEthHeader > VDHCP_COPY_SIZE) {
    VNK_LOG(VNK_DBG_VDHCP | VNK_DBG_ERROR, "%s: failed to copy packet to buffer", "vdhcp_outbound_filter");
    return 0;
  }
  return vdhcp_proccess_request(cxt, frame + kEthHeader, length - kEthHeader, cache, cache_size);
}

int vdhcp_outbound_filter(vnk_filter_cxt* fc) {
  const char* fn = "vdhcp_outbound_filter";
  std::uint32_t frame_length = 0;
  const std::uint8_t* frame = vnk_mp_pkt_data(fc->packet, &frame_length);
  if (!frame || !vdhcp_is_server_bound(frame, frame_length)) return vnk_filter_continue;
  auto* copy = static_cast<std::uint8_t*>(vnk_kalloc(VDHCP_COPY_SIZE, fn));
  if (!copy) {
    VNK_LOG(VNK_DBG_VDHCP, "%s: failed to allocate %d bytes\n", fn, static_cast<int>(VDHCP_COPY_SIZE));
    return vnk_filter_continue;
  }
  std::uint32_t length = 0;
  int verdict = vnk_filter_continue;
  // Offset 14 leaves out the Ethernet header, so the copy starts with the IP header that
  // vdhcp_proccess_request expects.
  if (vnk_mp_pkt_to_buf(fc->packet, 14, copy, VDHCP_COPY_SIZE, &length) != 0) {
    VNK_LOG(VNK_DBG_VDHCP, "%s: failed to copy packet to buffer\n", fn);
  } else {
    auto* cxt = static_cast<vdhcp_cxt*>(vnk_filter_chain_get_module_cxt(fc, VNK_MODULE_VDHCP));
    auto* cache = static_cast<std::uint8_t*>(vnk_filter_chain_get_cache_buffer(fc));
    const std::size_t cache_size = vnk_filter_chain_get_cache_size(fc);
    std::size_t n = cxt && cache ? vdhcp_proccess_request(cxt, copy, length, cache, cache_size) : 0;
    // The send releases the adapter's lock for a while and another chain may then write the cache,
    // so its contents must not be used afterwards. The host's frame is consumed only if the send
    // worked; otherwise it goes on to the next filter.
    if (n && vnk_filter_chain_send_raw_buf(fc, cache + VDHCP_REPLY_OFFSET, static_cast<std::uint32_t>(n)) == 0)
      verdict = vnk_filter_drop;
  }
  vnk_kfree(copy, VDHCP_COPY_SIZE, fn);
  return verdict;
}
