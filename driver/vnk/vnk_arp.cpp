/*
 * Answers IPv4 ARP requests on a virtual adapter in place of the network, giving the next hop's
 * MAC for the address asked about. Prepare stores a context with the addresses in the adapter's
 * ARP module slot, and stop clears that slot. For a packet, the filter fetches the context, lets
 * virtual_arp_proxy_process check the request and build the reply, sends it and drops the request.
 * Whatever is not answered goes on through the filter chain.
 */
#include "driver/vnk/vnk_arp.h"

#include <cstring>

#include "driver/klib/vnk_kdebug.h"
#include "driver/klib/vnk_klib.h"
#include "driver/vnk/vnk_driver.h"
#include "driver/vnk/vnk_filter.h"
#include "driver/vnk/vnk_ioctl.h"
#include "driver/vnk/vnk_module.h"
#include "driver/vnk/vnk_nic.h"
#include "platform/base/bytes.h"

namespace bytes = plat::bytes;

namespace {

// Frame offsets.
constexpr std::size_t kHtype = 14, kPtype = 16, kHlen = 18, kPlen = 19, kOper = 20, kSha = 22, kSpa = 28, kTha = 32,
                      kTpa = 38;

}  // namespace

virtual_arp_proxy_cxt* virtual_arp_proxy_cxt_create(std::uint32_t vnk_ip, const std::uint8_t* vnk_mac,
                                                    const std::uint8_t* nexthop_mac) {
  const char* fn = "virtual_arp_proxy_prepare";
  auto* c = static_cast<virtual_arp_proxy_cxt*>(vnk_kalloc(sizeof(virtual_arp_proxy_cxt), fn));
  if (!c) {
    VNK_LOG(VNK_DBG_ARP | VNK_DBG_ERROR, "%s: failed to allocate memory\n", fn);
    return nullptr;
  }
  c->vnk_ip = vnk_ip;
  std::memcpy(c->vnk_mac, vnk_mac, 6);
  std::memcpy(c->nexthop_mac, nexthop_mac, 6);
  if (vnk_kdebug_on(VNK_DBG_ARP)) {
    const std::uint8_t* v = c->vnk_mac;
    const std::uint8_t* h = c->nexthop_mac;
    vnk_kdebug_printf("%s: ---- arp context ---\n", fn);
    vnk_kdebug_printf("%s: vnk ip:           %x\n", fn, c->vnk_ip);
    vnk_kdebug_printf("%s: vnk MAC:       %02x-%02x-%02x-%02x-%02x-%02x\n", fn, v[0], v[1], v[2], v[3], v[4], v[5]);
    vnk_kdebug_printf("%s: nexthop MAC: %02x-%02x-%02x-%02x-%02x-%02x\n", fn, h[0], h[1], h[2], h[3], h[4], h[5]);
    vnk_kdebug_printf("%s: -------------- ---\n", fn);
  }
  return c;
}

void virtual_arp_proxy_cxt_destructor(void* cxt) {
  vnk_kfree(cxt, sizeof(virtual_arp_proxy_cxt), "virtual_arp_proxy_cxt_destructor");
}

int virtual_arp_proxy_prepare(const std::uint8_t* identity, std::uint32_t vnk_ip, const std::uint8_t* vnk_mac,
                              const std::uint8_t* nexthop_mac) {
  const char* fn = "virtual_arp_proxy_prepare";
  virtual_arp_proxy_cxt* c = virtual_arp_proxy_cxt_create(vnk_ip, vnk_mac, nexthop_mac);
  if (!c) return -1;
  // On success the slot holds the context together with its destructor. On failure it is still
  // owned here and must be freed, or it would leak.
  if (vnk_module_slot_set(identity, VNK_MODULE_ARP, c, virtual_arp_proxy_cxt_destructor) != 0) {
    VNK_LOG(VNK_DBG_ARP | VNK_DBG_ERROR, "%s: failed to set opaque on adapter\n", fn);
    virtual_arp_proxy_cxt_destructor(c);
    return -1;
  }
  VNK_LOG(VNK_DBG_ARP, "%s: completed\n", fn);
  return 0;
}

void virtual_arp_proxy_stop(const std::uint8_t* identity) {
  // A null context stands for no proxy. The result is dropped, so a failure is not reported to the
  // caller.
  vnk_module_slot_set(identity, VNK_MODULE_ARP, nullptr, virtual_arp_proxy_cxt_destructor);
}

int virtual_arp_proxy_kern_cfg_install(const std::uint8_t* b, const std::uint8_t* adapter_mac) {
  std::uint8_t identity[VNK_ADAPTER_ID_SIZE];
  // The adapter's MAC serves twice: it forms the identity that selects the adapter, and it becomes
  // the address replies are sent to.
  vnk_module_identity(adapter_mac, identity);
  // The block stores the address little-endian: bytes 05 00 00 0A give 0x0A000005, the same number
  // that be32 reads from 0A 00 00 05 in a frame.
  std::uint32_t address = bytes::le32(b + VNK_KCFG_IF_CONFIG + VNK_IFCFG_ADDRESS);
  return virtual_arp_proxy_prepare(identity, address, adapter_mac, b + VNK_KCFG_NEXT_HOP_MAC);
}

void virtual_arp_proxy_kern_cfg_remove(const std::uint8_t* adapter_mac) {
  std::uint8_t identity[VNK_ADAPTER_ID_SIZE];
  vnk_module_identity(adapter_mac, identity);
  virtual_arp_proxy_stop(identity);
}

// Returns the reply's length, or 0 when no reply is due. The reply buffer must not overlap the
// frame, because the address fields are swapped by copying straight from one to the other.
std::size_t virtual_arp_proxy_process(const virtual_arp_proxy_cxt* cxt, const std::uint8_t* f, std::size_t length,
                                      std::uint8_t* reply, std::size_t capacity) {
  const char* fn = "virtual_arp_proxy_filter";
  if (!cxt) {
    VNK_LOG(VNK_DBG_ARP | VNK_DBG_ERROR, "%s: failed to obtain context !!!\n", fn);
    return 0;
  }
  // Ethernet pads short frames to 60 bytes: only the first 42 count.
  if (length < VARP_FRAME_SIZE || capacity < VARP_FRAME_SIZE) {
    VNK_LOG(VNK_DBG_ARP, "%s: failed to get arp packet\n", fn);
    return 0;
  }
  // The length check covers the reads from here on: the last field, the target address, ends at 38
  // + 4 = 42.
  int oper = bytes::be16(f + kOper);
  // Operation 1 is a request and 2 a reply, so replies pass by unanswered.
  if (oper != 1) {
    VNK_LOG(VNK_DBG_ARP, "%s: %d not an ARP request\n", fn, oper);
    return 0;
  }
  // The fixed offsets of the address fields hold only for 6-byte hardware and 4-byte protocol
  // addresses; other lengths would shift them.
  if (bytes::be16(f + kHtype) != 1 || bytes::be16(f + kPtype) != 0x0800 || f[kHlen] != 6 || f[kPlen] != 4) {
    VNK_LOG(VNK_DBG_ARP, "%s: not an Ethernet/IPv4 request (htype %d ptype 0x%x hlen %d plen %d) - not replying\n",
            fn, bytes::be16(f + kHtype), bytes::be16(f + kPtype), f[kHlen], f[kPlen]);
    return 0;
  }
  VNK_LOG(VNK_DBG_ARP, "%s: Dumping ARP proxy request\n", fn);
  vnk_dump_packet(VNK_DBG_ARP, f, VARP_FRAME_SIZE);
  // Hosts ask for their own address to detect duplicates. An answer would look like another
  // machine using it.
  if (bytes::be32(f + kTpa) == cxt->vnk_ip) {
    VNK_LOG(VNK_DBG_ARP, "%s: local arp request for assigned ip  - not replying\n", fn);
    return 0;
  }
  // A zero sender address marks a probe sent before an address is taken into use; answering would
  // signal a conflict.
  if (bytes::be32(f + kSpa) == 0) {
    VNK_LOG(VNK_DBG_ARP, "%s: arp request is for next hop MAC, but vnk ip is 0 - not replying\n", fn);
    return 0;
  }
  std::uint8_t* r = reply;
  std::memcpy(r, cxt->vnk_mac, 6);
  std::memcpy(r + 6, cxt->nexthop_mac, 6);
  bytes::put_be16(r + 12, 0x0806);
  std::memcpy(r + kHtype, f + kHtype, 6);  // types and lengths, checked above
  bytes::put_be16(r + kOper, 2);
  std::memcpy(r + kSha, cxt->nexthop_mac, 6);
  std::memcpy(r + kSpa, f + kTpa, 4);
  std::memcpy(r + kTha, f + kSha, 6);
  std::memcpy(r + kTpa, f + kSpa, 4);
  VNK_LOG(VNK_DBG_ARP, "%s: Dumping ARP proxy reply\n", fn);
  vnk_dump_packet(VNK_DBG_ARP, r, VARP_FRAME_SIZE);
  return VARP_FRAME_SIZE;
}

int virtual_arp_proxy_filter(vnk_filter_cxt* fc) {
  const char* fn = "virtual_arp_proxy_filter";
  auto* cxt = static_cast<const virtual_arp_proxy_cxt*>(vnk_filter_chain_get_module_cxt(fc, VNK_MODULE_ARP));
  // An adapter without a proxy context lets its frames pass unchanged.
  if (!cxt) {
    VNK_LOG(VNK_DBG_ARP, "%s: failed to obtain context !!!\n", fn);
    return vnk_filter_continue;
  }
  // The frame is read in place with its real length, so an Ethernet-padded
  // request is answered too.
  std::uint32_t length = 0;
  const std::uint8_t* frame = vnk_mp_pkt_data(fc->packet, &length);
  if (!frame) {
    VNK_LOG(VNK_DBG_ARP, "%s: failed to get arp packet\n", fn);
    return vnk_filter_continue;
  }
  // Must hold at least VARP_FRAME_SIZE bytes; with less, virtual_arp_proxy_process returns 0 and
  // no request is answered.
  std::uint8_t reply[42];
  std::size_t n = virtual_arp_proxy_process(cxt, frame, length, reply, sizeof reply);
  if (!n) return vnk_filter_continue;
  // If sending fails, the request is not swallowed but goes on through the chain.
  if (vnk_filter_chain_send_raw_buf(fc, reply, static_cast<std::uint32_t>(n)) != 0) {
    VNK_LOG(VNK_DBG_ARP, "%s: failed to send reply\n", fn);
    return vnk_filter_continue;
  }
  VNK_LOG(VNK_DBG_ARP, "%s: replied\n", fn);
  // The request has been answered here, so it must not travel further.
  return vnk_filter_drop;
}
