// The adapter's DHCP server (module 0 of the IP outbound chain): it answers
// the host's DISCOVER with an OFFER and its REQUEST with an ACK or a NAK,
// always for the one configured address, and builds the reply frame in the
// adapter's reply cache buffer.
//
// The packet logic works on plain bytes: a frame (from its Ethernet header)
// or its IPv4 packet (after it), with its real length. Every field read is
// checked against that length; a request that is cut short, whose lengths
// disagree, or whose options run past its end gets no reply and changes no
// state. A reply that does not fit the cache buffer is not sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/vnk/vnk_ioctl.h"

// The filter's copy of a frame after its Ethernet header; a longer frame is
// not answered.
constexpr std::size_t VDHCP_COPY_SIZE = 1350;
// Where the reply frame starts in the cache buffer (so that its IP header
// lies on a 4-byte boundary).
constexpr std::size_t VDHCP_REPLY_OFFSET = 2;
// Context flag: answer the next REQUEST with NAK.
constexpr int VDHCP_FLAG_NAK_NEXT_REQUEST = 0x1;

enum : int {
  VDHCP_DISCOVER = 1,
  VDHCP_OFFER = 2,
  VDHCP_REQUEST = 3,
  VDHCP_DECLINE = 4,
  VDHCP_ACK = 5,
  VDHCP_NAK = 6,
  VDHCP_RELEASE = 7,
  VDHCP_INFORM = 8,
};

struct vdhcp_cxt {
  std::uint8_t if_config[VNK_IF_CONFIG_SIZE];  // the vnk_if_config block as installed
  std::uint8_t nexthop_mac[6];                 // source of the replies
  std::uint8_t vnk_mac[6];                     // destination of the replies
  int flags;
};

// Allocates and fills a context and logs it; null when out of memory.
vdhcp_cxt* vdhcp_cxt_create(const std::uint8_t* identity, const std::uint8_t* if_config,
                            const std::uint8_t* nexthop_mac, const std::uint8_t* vnk_mac, int flags);
// Frees a context; null is fine.
void vdhcp_cxt_destructor(void* cxt);

// Installs a new context in slot 0 of the adapter `identity` names (the old
// one is destroyed): 1, or 0 when out of memory or no adapter matches.
int vdhcp_set_if_config(const std::uint8_t* identity, const std::uint8_t* if_config,
                        const std::uint8_t* nexthop_mac, const std::uint8_t* vnk_mac, int flags);
// Removes the adapter's context.
void vdhcp_reset_if_config(const std::uint8_t* identity);

// The configuration command's steps (vnk_kern_module_table): install from a
// whole vnk_kern_cfg block for the adapter with this MAC address (0 or -1),
// and remove.
int vdhcp_kern_cfg_install(const std::uint8_t* kern_cfg, const std::uint8_t* adapter_mac);
void vdhcp_kern_cfg_remove(const std::uint8_t* adapter_mac);

const char* vdhcp_msg_type_name(int type);

// True for an IPv4 frame (from its Ethernet header) carrying UDP to port 67.
bool vdhcp_is_server_bound(const std::uint8_t* frame, std::size_t length);

// Looks up option `code` in a BOOTP message of `length` bytes: its length
// with *value pointing at it, or 0 when it is absent, the magic cookie is
// missing, or the walk meets an option that runs past the message's end.
int vdhcp_get_option(const std::uint8_t* bootp, std::size_t length, int code, const std::uint8_t** value);

// Processes one request: `ip` is the frame after its Ethernet header,
// `length` its real bytes. Returns the length of the reply frame built at
// cache + VDHCP_REPLY_OFFSET, or 0 for no reply. A NAK because of the
// context's flag clears the flag.
std::size_t vdhcp_proccess_request(vdhcp_cxt* cxt, const std::uint8_t* ip, std::size_t length, std::uint8_t* cache,
                                   std::size_t cache_size);

// The filter's steps over a whole frame from its Ethernet header: frames
// that are not UDP to port 67 and frames longer than the copy get no reply;
// the others go to vdhcp_proccess_request. Same result.
std::size_t vdhcp_filter_frame(vdhcp_cxt* cxt, const std::uint8_t* frame, std::size_t length, std::uint8_t* cache,
                               std::size_t cache_size);

struct vnk_filter_cxt;
// The IP chain's "virtual dhcp packet filter": answers a UDP frame to port
// 67 from the adapter's context (slot 0) through the reply cache buffer.
// 1 when a reply was sent (the frame is consumed), else 0 (it goes on).
int vdhcp_outbound_filter(vnk_filter_cxt* fc);
