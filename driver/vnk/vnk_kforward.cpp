/*
 * Forwards the host's outbound packets to the service as trap records of the kernel message ring.
 * Preparing an adapter installs a context with the receiver id, the prefix length and, if asked
 * for, a backlog list; the filter looks that context up for each packet, builds the record and
 * sends it. The poll function is a separate path that hands out buffers from the backlog. The
 * adapter lock keeps the context alive while the filter or the poll uses it, and the adapter's
 * module slot owns it once installed.
 */
#include "driver/vnk/vnk_kforward.h"

#include <cstring>
#include <new>

#include "driver/klib/vnk_kdebug.h"
#include "driver/vnk/vnk_ioctl.h"
#include "driver/vnk/vnk_nic.h"
#include "driver/zqdrv/zqntlog.h"
#include "platform/base/bytes.h"

namespace bytes = plat::bytes;

namespace {

// A backlog entry is this header with its data directly behind it in one allocation. With a prefix
// of 20 the data is 12 + 20 + 1350 = 1382 bytes.
struct forwarded_buffer {
  std::size_t size;  // of the block: 12 + extra_prefix + 1350
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

// Serves both as the list's destructor and for the entry a poll has taken. The size must stay as
// it was at allocation, since it is handed back to vnk_kfree.
void lst_data_destruct(void* p) {
  auto* b = static_cast<forwarded_buffer*>(p);
  if (b) vnk_kfree(b, sizeof(forwarded_buffer) + b->size, "vnk_kforward_lst_data_destruct");
}

// The configuration command passes just a MAC, so the adapter identity is rebuilt: a little-endian
// 1, the six MAC bytes, then zeros. remove() must build the same bytes to reach the same adapter.
int install(const std::uint8_t* cfg, const std::uint8_t* mac) {
  std::uint8_t id[VNK_ADAPTER_ID_SIZE] = {};
  bytes::put_le32(id, 1);
  std::memcpy(id + 4, mac, 6);
  return vnk_kforward_prepare(id, cfg + VNK_KCFG_KFORWARD);
}

void remove(const std::uint8_t* mac) {
  std::uint8_t id[VNK_ADAPTER_ID_SIZE] = {};
  bytes::put_le32(id, 1);
  std::memcpy(id + 4, mac, 6);
  vnk_kforward_stop(id);
}

}  // namespace

// Runs when the context is replaced or removed, and from vnk_kforward_prepare when an install
// fails.
void vnk_kforward_cxt_destructor(void* p) {
  auto* c = static_cast<vnk_kforward_cxt*>(p);
  if (!c) return;
  vnk_lock_acquire(&c->backlog_lock);
  vnk_list_destroy(c->backlog);
  c->backlog = nullptr;
  // The lock is part of the context, so it must be released before the memory goes.
  vnk_lock_release(&c->backlog_lock);
  c->~vnk_kforward_cxt();
  vnk_kfree(c, sizeof(vnk_kforward_cxt), "vnk_kforward_cxt_destructor");
}

// The configuration is three little-endian words: receiver id, extra prefix and backlog.
int vnk_kforward_prepare(const std::uint8_t* identity, const std::uint8_t* cfg) {
  const char* fn = "vnk_kforward_prepare";
  const int receiver = static_cast<int>(bytes::le32(cfg));
  const int extra = static_cast<int>(bytes::le32(cfg + 4));
  const int backlog = static_cast<int>(bytes::le32(cfg + 8));
  // Every forwarded record carries the prefix in front of the packet: an
  // unbounded or negative one would not fit the buffer or the ring.
  if (extra < 0 || extra > VNK_KFORWARD_MAX_EXTRA_PREFIX) {
    VNK_LOG(VNK_DBG_ERROR, "%s: extra_prefix %d out of range (0 to %d)\n", fn, extra, VNK_KFORWARD_MAX_EXTRA_PREFIX);
    return -1;
  }
  auto* c = static_cast<vnk_kforward_cxt*>(vnk_kalloc(sizeof(vnk_kforward_cxt), fn));
  if (!c) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate memory\n", fn);
    return -1;
  }
  // Raw memory needs the member initializers run, so that backlog is null before the destructor
  // can see it.
  new (c) vnk_kforward_cxt;
  vnk_lock_init(&c->backlog_lock);
  c->receiver_id = receiver;
  c->extra_prefix = extra;
  // The value works as a switch and is not stored: 1 and 50 both create the same list.
  if (backlog) {
    c->backlog = vnk_list_create(lst_data_destruct);
    if (!c->backlog) {
      VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate packet forward backlog list\n", fn);
      vnk_kforward_cxt_destructor(c);
      return -1;
    }
  }
  VNK_LOG(VNK_DBG_FORWARD, "%s: ---- vnk kforward context ---\n", fn);
  VNK_LOG(VNK_DBG_FORWARD, "%s: receiver id: %d\n", fn, receiver);
  VNK_LOG(VNK_DBG_FORWARD, "%s: extra_prefix: %d\n", fn, extra);
  VNK_LOG(VNK_DBG_FORWARD, "%s: ------------------------------\n", fn);
  // On success the adapter owns the context and destroys it through the destructor passed here. On
  // failure it still belongs to this function, which must destroy it.
  if (vnk_filter_set_adapter_module_cxt(identity, VNK_MODULE_KFORWARD, c, vnk_kforward_cxt_destructor) != 0) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to set opaque on adapter\n", fn);
    vnk_kforward_cxt_destructor(c);
    return -1;
  }
  VNK_LOG(VNK_DBG_FORWARD, "%s: completed\n", fn);
  return 0;
}

// Installing null removes the context; the result is 0 whatever the call returned.
int vnk_kforward_stop(const std::uint8_t* identity) {
  vnk_filter_set_adapter_module_cxt(identity, VNK_MODULE_KFORWARD, nullptr, vnk_kforward_cxt_destructor);
  return 0;
}

// Continues the chain only when the adapter has no forward context. Otherwise it returns drop even
// after a successful send, because the record has then taken the packet's place.
int vnk_kforward_filter(vnk_filter_cxt* cxt) {
  const char* fn = "vnk_kforward_filter";
  auto* c = static_cast<vnk_kforward_cxt*>(vnk_filter_chain_get_module_cxt(cxt, VNK_MODULE_KFORWARD));
  if (!c) {
    VNK_LOG(VNK_DBG_FORWARD, "%s: no forward context - will not forward\n", fn);
    return vnk_filter_continue;
  }
  // With a prefix of 20 the block is 12 + 20 + 1350 = 1382 bytes and the packet starts at offset
  // 32.
  const std::size_t size = VNK_KFORWARD_TRAP_CXT_SIZE + std::size_t(c->extra_prefix) + VNK_KFORWARD_MAX_PACKET;
  auto* buf = static_cast<std::uint8_t*>(vnk_kalloc(size, fn));
  if (!buf) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate %d bytes", fn, static_cast<int>(size));
    return vnk_filter_drop;
  }
  // The packet area is left uncleared, since the record's length covers just the plen bytes
  // reported as copied.
  std::memset(buf, 0, VNK_KFORWARD_TRAP_CXT_SIZE + std::size_t(c->extra_prefix));
  std::uint32_t plen = 0;
  void** reserved = cxt->packet->MiniportReserved;
  if (vnk_mp_pkt_to_buf(cxt->packet, cxt->skip_ethernet ? 14 : 0,
                        buf + VNK_KFORWARD_TRAP_CXT_SIZE + c->extra_prefix, VNK_KFORWARD_MAX_PACKET, &plen) != 0) {
    // A packet that cannot be forwarded fails its send list rather than
    // passing for sent.
    VNK_LOG(VNK_DBG_FORWARD, "%s: failed to copy packet to buffer\n", fn);
    reserved[VNK_NB_TRAP_FAILED] = reinterpret_cast<void*>(std::uintptr_t{1});
    vnk_kfree(buf, size, fn);
    return vnk_filter_drop;
  }
  // Counts the prefix and the packet but not the trap context: a prefix of 20 and a packet of 100
  // bytes give 120.
  const std::uint32_t d = static_cast<std::uint32_t>(c->extra_prefix) + plen;
  bytes::put_le32(buf, static_cast<std::uint32_t>(c->receiver_id));
  bytes::put_le32(buf + 4, static_cast<std::uint32_t>(c->extra_prefix));
  bytes::put_le32(buf + 8, d);
  VNK_LOG(VNK_DBG_FORWARD | VNK_DBG_PACKET, "forward packet len=%d\n", static_cast<int>(plen));
  std::uint8_t header[16];
  bytes::put_le32(header, VNK_TRAP_FORWARD_PACKET);
  bytes::put_le32(header + 4, 16);
  bytes::put_le32(header + 8, VNK_KFORWARD_TRAP_CXT_SIZE);
  bytes::put_le32(header + 12, d);
  // The send path leaves this flag in the packet's reserved slots; the failure mark goes back the
  // same way.
  const int now = static_cast<int>(reinterpret_cast<std::uintptr_t>(reserved[VNK_NB_PUBLISH_NOW]));
  void* rc = zqdrv_send_kmsg(KMSG_TYPE_TRAP, header, sizeof header, buf, VNK_KFORWARD_TRAP_CXT_SIZE,
                             buf + VNK_KFORWARD_TRAP_CXT_SIZE, d, now);
  if (!rc) {
    VNK_LOG(VNK_DBG_FORWARD, "%s: failed to send trap\n", fn);
    reserved[VNK_NB_TRAP_FAILED] = reinterpret_cast<void*>(std::uintptr_t{1});
  } else {
    VNK_LOG(VNK_DBG_FORWARD, "%s: successfully sent trap for (rc = %x)\n", fn,
            static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(rc)));
  }
  vnk_kfree(buf, size, fn);
  return vnk_filter_drop;
}

// Returns 3 when one buffer was copied and others wait, 1 when it was the last, and 0 when there
// was none.
int vnk_kforward_poll_for_packet(const std::uint8_t* identity, std::uint64_t user_address, std::uint32_t length) {
  const char* fn = "vnk_kforward_poll_for_packet";
  vnk_adapter_ref a(vnk_adapter_mgr_find_adapter(identity));
  if (!a) {
    VNK_LOG(VNK_DBG_FORWARD, "%s: failed to obtain context\n", fn);
    return 0;
  }
  // The context cannot be replaced while the adapter lock is held; the
  // backlog buffer is taken under it and copied out at PASSIVE_LEVEL.
  vnk_lock_acquire(&a->lock);
  auto* c = static_cast<vnk_kforward_cxt*>(a->module_cxt[VNK_MODULE_KFORWARD]);
  void* taken = nullptr;
  int rest = 0;
  if (c && c->backlog) {
    // The backlog lock is taken inside the adapter lock; code that needs both must keep this order
    // to avoid a deadlock.
    vnk_lock_acquire(&c->backlog_lock);
    vnk_list_take_first(c->backlog, &taken);
    rest = vnk_list_count(c->backlog);
    vnk_lock_release(&c->backlog_lock);
  }
  vnk_lock_release(&a->lock);
  // With the adapter lock released the context may already be gone, so from here the pointer is
  // compared with null but not followed.
  if (!c) {
    VNK_LOG(VNK_DBG_FORWARD, "%s: failed to obtain context\n", fn);
    return 0;
  }
  int reply = rest > 0 ? 2 : 0;
  if (!taken) {
    VNK_LOG(VNK_DBG_FORWARD, "%s: fwd list probably empty!\n", fn);
    return reply;
  }
  auto* b = static_cast<forwarded_buffer*>(taken);
  // The length word at offset 8 leaves out the 12-byte trap context, so it is added back here.
  std::uint32_t want = VNK_KFORWARD_TRAP_CXT_SIZE + bytes::le32(b->data() + 8);
  if (want > length) {
    VNK_LOG(VNK_DBG_WARN, "%s: usermode buffer is too small (%d < %d)!!!\n", fn, static_cast<int>(length),
            static_cast<int>(want));
    want = length;
  }
  if (zqdrv_copyout(b->data(), user_address, want, "kforward poll") == 0) reply |= 1;
  lst_data_destruct(b);
  return reply;
}

// Has to run before a configuration command with mode bit 0x10 arrives.
void vnk_kforward_register_module() {
  vnk_kern_module_table.forward_install = install;
  vnk_kern_module_table.forward_remove = remove;
}
