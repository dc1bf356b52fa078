// The outbound filter chains: every frame the host sends passes the chain
// of its EtherType under the adapter's lock; the modules' per-adapter
// contexts, the reply cache buffer, and the path by which a filter hands a
// reply frame to the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/vnk/vnk_adapter.h"
#include "platform/ndis/ndis.h"

enum : int { vnk_filter_continue = 0, vnk_filter_drop = 1, vnk_filter_hold = 2 };
const char* vnk_filter_verdict_name(int verdict);

struct vnk_filter_cxt {
  vnk_adapter* adapter;
  plat::ndis::NET_BUFFER* packet;
  int skip_ethernet;  // 1: filters that copy the frame start after its 14-byte header
};

using vnk_filter_fn = int (*)(vnk_filter_cxt* cxt);
struct vnk_filter_row {
  vnk_filter_fn filter;
  const char* name;
};
struct vnk_filter_chain {
  const char* name;
  int count;
  const vnk_filter_row* rows;
};
extern const vnk_filter_chain vnk_ip_outbound_chain;
extern const vnk_filter_chain vnk_arp_outbound_chain;

int vnk_filter_packet_out(vnk_adapter* a, plat::ndis::NET_BUFFER* packet);
int vnk_filter_chain_apply(vnk_adapter* a, plat::ndis::NET_BUFFER* packet, int skip_ethernet,
                           const vnk_filter_chain* chain);

// Module contexts. A context is destroyed by its module's destructor when
// it is replaced or removed; the destructor runs outside the adapter lock
// and only after every chain that might still use the old context has
// left the adapter.
void* vnk_filter_chain_get_module_cxt(vnk_filter_cxt* cxt, int module_id);  // caller holds the adapter lock
void* vnk_filter_get_adapter_module_cxt(const std::uint8_t* identity, int module_id);
int vnk_filter_set_adapter_module_cxt(const std::uint8_t* identity, int module_id, void* context,
                                      void (*destructor)(void* context));
// The destructors of the adapter's installed contexts (from the adapter's
// destructor).
void vnk_filter_destroy_adapter_modules(vnk_adapter* a);

int vnk_filter_allocate_cache_buf(const std::uint8_t* identity, std::size_t size);
int vnk_filter_release_cache_buf(const std::uint8_t* identity);
void* vnk_filter_chain_get_cache_buffer(vnk_filter_cxt* cxt);
std::size_t vnk_filter_chain_get_cache_size(vnk_filter_cxt* cxt);

// Queues a reply frame for indication to the host, with the adapter lock
// released around the queueing; 0 or -1.
int vnk_filter_chain_send_raw_buf(vnk_filter_cxt* cxt, const void* frame, std::uint32_t length);
