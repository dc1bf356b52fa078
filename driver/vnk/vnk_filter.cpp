/*
 * Runs outbound packets through a chain of filters chosen by Ethernet type, and manages what those
 * filters use: a context per module and a reply cache buffer per adapter. A chain runs under the
 * adapter's lock, but a filter that sends a reply releases the lock during the send. A counter of
 * running chains covers that gap: whoever replaces a context or the cache swaps the pointer under
 * the lock, waits until the counter is 0, and only then frees the old one.
 */
#include "driver/vnk/vnk_filter.h"

#include <cstring>
#include <thread>

#include "driver/klib/vnk_kdebug.h"
#include "driver/vnk/vnk_arp.h"
#include "driver/vnk/vnk_dhcp.h"
#include "driver/vnk/vnk_kforward.h"
#include "driver/vnk/vnk_nic.h"

namespace {

// The order matters: a DHCP request that was answered ends the chain, so the forwarder sees only
// the frames that the DHCP filter let go on.
const vnk_filter_row kIpRows[] = {
    {vdhcp_outbound_filter, "virtual dhcp packet filter"},
    {vnk_kforward_filter, "vnk packet forwarder"},
};

const vnk_filter_row kArpRows[] = {
    {virtual_arp_proxy_filter, "virtual ARP proxy packet filter"},
};

// Waits, with the lock released, until no chain runs in the adapter.
void wait_chains_idle(vnk_adapter* a) {
  // The caller must have swapped its pointer already, so that chains starting later cannot pick up
  // the old one. Calling this with the lock held, or from inside a filter, would never finish: the
  // filter's own chain keeps the counter above 0.
  for (;;) {
    vnk_lock_acquire(&a->lock);
    bool idle = a->chains_running == 0;
    vnk_lock_release(&a->lock);
    if (idle) return;
    std::this_thread::yield();
  }
}

}  // namespace

const vnk_filter_chain vnk_ip_outbound_chain = {"IP outbound packet filter",
                                                static_cast<int>(sizeof kIpRows / sizeof kIpRows[0]), kIpRows};
const vnk_filter_chain vnk_arp_outbound_chain = {"ARP outbound packet filter",
                                                 static_cast<int>(sizeof kArpRows / sizeof kArpRows[0]), kArpRows};

const char* vnk_filter_verdict_name(int verdict) {
  switch (verdict) {
    case vnk_filter_continue: return "vnk_filter_continue";
    case vnk_filter_drop: return "vnk_filter_drop";
    case vnk_filter_hold: return "vnk_filter_hold";
    default: return "Unknown status";
  }
}

int vnk_filter_chain_apply(vnk_adapter* a, plat::ndis::NET_BUFFER* packet, int skip_ethernet,
                           const vnk_filter_chain* chain) {
  VNK_LOG(VNK_DBG_FILTER, "%s: Running %s\n", "vnk_filter_chain_apply", chain->name);
  vnk_filter_cxt cxt{a, packet, skip_ethernet};
  // Called with the adapter's lock held. The first verdict other than continue ends the chain and
  // becomes its result; later filters do not see the packet.
  for (int i = 0; i < chain->count; ++i) {
    int v = chain->rows[i].filter(&cxt);
    VNK_LOG(VNK_DBG_FILTER, "%s: %s returned %s\n", "vnk_filter_chain_apply", chain->rows[i].name,
            vnk_filter_verdict_name(v));
    if (v != vnk_filter_continue) return v;
  }
  return vnk_filter_continue;
}

namespace {
int packet_out_do(vnk_adapter* a, plat::ndis::NET_BUFFER* packet) {
  int type = vnk_netplat_ethertype(packet);
  const vnk_filter_chain* chain = type == 0x0800 ? &vnk_ip_outbound_chain
                                  : type == 0x0806 ? &vnk_arp_outbound_chain
                                                   : nullptr;
  if (!chain) {
    VNK_LOG(VNK_DBG_PACKET, "%s: other protocol - not filtering\n", "vnk_filter_packet_out_do");
    return vnk_filter_continue;
  }
  vnk_lock_acquire(&a->lock);
  // The lock alone does not show that a chain is active, since vnk_filter_chain_send_raw_buf lets
  // go of it midway. Another chain can enter in that time, so this is a count and not a flag.
  ++a->chains_running;
  int v = vnk_filter_chain_apply(a, packet, 1, chain);
  --a->chains_running;
  vnk_lock_release(&a->lock);
  VNK_LOG(VNK_DBG_PACKET, "%s: returned with %s \n", "vnk_filter_packet_out_do", vnk_filter_verdict_name(v));
  return v;
}
}  // namespace

int vnk_filter_packet_out(vnk_adapter* a, plat::ndis::NET_BUFFER* packet) {
  int v = packet_out_do(a, packet);
  VNK_LOG(VNK_DBG_PACKET, "%s: completion with status %s \n", "vnk_filter_packet_out", vnk_filter_verdict_name(v));
  return v;
}

void* vnk_filter_chain_get_module_cxt(vnk_filter_cxt* cxt, int module_id) {
  if (!cxt || !cxt->adapter || module_id < 0 || module_id >= VNK_NUM_MODULES) {
    VNK_LOG(VNK_DBG_ERROR, "%s: invalid parameter [module id = %d]\n", "vnk_filter_chain_get_module_cxt", module_id);
    return nullptr;
  }
  // Takes no lock, because the filter that asks already runs under it.
  return cxt->adapter->module_cxt[module_id];
}

void* vnk_filter_get_adapter_module_cxt(const std::uint8_t* identity, int module_id) {
  if (module_id < 0 || module_id >= VNK_NUM_MODULES) {
    VNK_LOG(VNK_DBG_ERROR, "%s: invalid module id (%d)\n", "vnk_filter_get_adapter_module_cxt", module_id);
    return nullptr;
  }
  vnk_adapter_ref a(vnk_adapter_mgr_find_adapter(identity));
  if (!a) {
    VNK_LOG(VNK_DBG_ERROR, "%s: no adapter!!!\n", "vnk_filter_get_adapter_module_cxt");
    return nullptr;
  }
  vnk_lock_acquire(&a->lock);
  void* c = a->module_cxt[module_id];
  vnk_lock_release(&a->lock);
  return c;
}

int vnk_filter_set_adapter_module_cxt(const std::uint8_t* identity, int module_id, void* context,
                                      void (*destructor)(void*)) {
  if (module_id < 0 || module_id >= VNK_NUM_MODULES) {
    VNK_LOG(VNK_DBG_ERROR, "%s: invalid module id (%d)\n", "vnk_filter_set_adapter_module_cxt", module_id);
    return -1;
  }
  vnk_adapter_ref a(vnk_adapter_mgr_find_adapter(identity));
  if (!a) {
    VNK_LOG(VNK_DBG_ERROR, "%s: no adapter!!!\n", "vnk_filter_set_adapter_module_cxt");
    return -1;
  }
  vnk_lock_acquire(&a->lock);
  // The old context is destroyed below with the destructor passed in now, not with the one stored
  // earlier. A call that only empties the slot must therefore pass the destructor too, and it must
  // accept null, as the slot may have been empty.
  void* old = a->module_cxt[module_id];
  a->module_cxt[module_id] = context;
  a->module_dtor[module_id] = destructor;
  vnk_lock_release(&a->lock);
  VNK_LOG(VNK_DBG_FILTER, "%s: changing opaque for module id %d from 0x%x to 0x%x\n",
          "vnk_filter_set_adapter_module_cxt", module_id, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(old)),
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(context)));
  // A chain that released the lock inside a filter may still hold the old
  // context: it is destroyed only after such chains have left.
  wait_chains_idle(a.a);
  if (destructor) destructor(old);
  return 0;
}

void vnk_filter_destroy_adapter_modules(vnk_adapter* a) {
  // Takes no lock and waits for no chain, so the caller must make sure that none can still run on
  // this adapter.
  for (int i = 0; i < VNK_NUM_MODULES; ++i) {
    void* c = a->module_cxt[i];
    a->module_cxt[i] = nullptr;
    if (c && a->module_dtor[i]) a->module_dtor[i](c);
    a->module_dtor[i] = nullptr;
  }
  if (a->cache_buf) vnk_kfree(a->cache_buf, a->cache_size, "vnk_filter_release_cache_buf");
  a->cache_buf = nullptr;
  a->cache_size = 0;
}

int vnk_filter_allocate_cache_buf(const std::uint8_t* identity, std::size_t size) {
  vnk_adapter_ref a(vnk_adapter_mgr_find_adapter(identity));
  if (!a) return -1;
  // Allocated before the lock is taken and before anything is swapped, so a failure, or a size of
  // 0, returns -1 and leaves the present buffer in use.
  void* buf = size ? vnk_kalloc(size, "vnk_filter_allocate_cache_buf") : nullptr;
  if (!buf) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate %d bytes\n", "vnk_filter_allocate_cache_buf", static_cast<int>(size));
    return -1;
  }
  std::memset(buf, 0, size);
  vnk_lock_acquire(&a->lock);
  void* old = a->cache_buf;
  std::size_t old_size = a->cache_size;
  // Pointer and size change under one lock, so a chain cannot pair the new buffer with the old
  // size. The old size is kept because vnk_kfree needs it.
  a->cache_buf = buf;
  a->cache_size = size;
  vnk_lock_release(&a->lock);
  VNK_LOG(VNK_DBG_FILTER, "%s: allocate %d bytes for the cache buffer\n", "vnk_filter_allocate_cache_buf",
          static_cast<int>(size));
  if (old) {
    wait_chains_idle(a.a);
    vnk_kfree(old, old_size, "vnk_filter_allocate_cache_buf");
  }
  return 0;
}

int vnk_filter_release_cache_buf(const std::uint8_t* identity) {
  vnk_adapter_ref a(vnk_adapter_mgr_find_adapter(identity));
  if (!a) return -1;
  vnk_lock_acquire(&a->lock);
  void* old = a->cache_buf;
  std::size_t old_size = a->cache_size;
  // From here on new chains find no cache and the DHCP filter sends no reply; the wait below is
  // for chains that fetched the buffer earlier.
  a->cache_buf = nullptr;
  a->cache_size = 0;
  vnk_lock_release(&a->lock);
  VNK_LOG(VNK_DBG_FILTER, "%s: buffer 0x%x (size=%d)\n", "vnk_filter_release_cache_buf",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(old)), static_cast<int>(old_size));
  if (old) {
    wait_chains_idle(a.a);
    vnk_kfree(old, old_size, "vnk_filter_release_cache_buf");
  }
  return 0;
}

void* vnk_filter_chain_get_cache_buffer(vnk_filter_cxt* cxt) {
  return cxt && cxt->adapter ? cxt->adapter->cache_buf : nullptr;
}

std::size_t vnk_filter_chain_get_cache_size(vnk_filter_cxt* cxt) {
  return cxt && cxt->adapter ? cxt->adapter->cache_size : 0;
}

int vnk_filter_chain_send_raw_buf(vnk_filter_cxt* cxt, const void* frame, std::uint32_t length) {
  vnk_adapter* a = cxt->adapter;
  plat::ndis::NET_BUFFER* p = vnk_netplat_create_packet_from_buf(a, frame, length);
  if (!p) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to create packet\n", "vnk_filter_chain_send_raw_buf");
    return -1;
  }
  // The packet is sent without the lock, which other chains can take meanwhile. The caller's
  // context stays valid, because its chain is still counted as running.
  vnk_lock_release(&a->lock);
  int r = vnk_nic_send_packet(a, nullptr, p);
  // A failed send leaves the packet with this function, so it is freed here.
  if (r != 0) vnk_mp_free_packet(a, p);
  // The lock is taken again on success and failure alike, since packet_out_do changes the counter
  // and releases the lock after the chain.
  vnk_lock_acquire(&a->lock);
  return r == 0 ? 0 : -1;
}
