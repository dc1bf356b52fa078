// The adapter's ARP proxy (module 1, the only filter of the ARP outbound
// chain): every ARP request of the host for another address on the
// adapter's network is answered with the next-hop MAC address, so the host
// sees every peer behind that one address.
//
// The packet logic works on plain bytes: the frame from its Ethernet
// header with its real length. Requests padded to Ethernet's 60 bytes are
// answered like 42-byte ones; only Ethernet/IPv4 requests (hardware type 1,
// protocol 0x0800, address lengths 6 and 4) are answered.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t VARP_FRAME_SIZE = 42;

struct virtual_arp_proxy_cxt {
  std::uint32_t vnk_ip;          // the assigned address, host order
  std::uint8_t vnk_mac[6];       // destination of the replies
  std::uint8_t nexthop_mac[6];   // the owner of every address asked for
};

// Allocates and fills a context and logs it; null when out of memory.
virtual_arp_proxy_cxt* virtual_arp_proxy_cxt_create(std::uint32_t vnk_ip, const std::uint8_t* vnk_mac,
                                                    const std::uint8_t* nexthop_mac);
void virtual_arp_proxy_cxt_destructor(void* cxt);

// Installs a new context in slot 1 of the adapter `identity` names: 0, or
// -1 when out of memory or no adapter matches.
int virtual_arp_proxy_prepare(const std::uint8_t* identity, std::uint32_t vnk_ip, const std::uint8_t* vnk_mac,
                              const std::uint8_t* nexthop_mac);
void virtual_arp_proxy_stop(const std::uint8_t* identity);

// The configuration command's steps (vnk_kern_module_table).
int virtual_arp_proxy_kern_cfg_install(const std::uint8_t* kern_cfg, const std::uint8_t* adapter_mac);
void virtual_arp_proxy_kern_cfg_remove(const std::uint8_t* adapter_mac);

// Decides on one outbound ARP frame and builds the reply into `reply`
// (`capacity` bytes): the reply's length (42), or 0 for no reply.
std::size_t virtual_arp_proxy_process(const virtual_arp_proxy_cxt* cxt, const std::uint8_t* frame, std::size_t length,
                                      std::uint8_t* reply, std::size_t capacity);

struct vnk_filter_cxt;
// The ARP chain's "virtual ARP proxy packet filter": answers the requests
// the proxy answers from the adapter's context (slot 1). 1 when a reply was
// sent (the frame is consumed), else 0.
int virtual_arp_proxy_filter(vnk_filter_cxt* fc);
