/*
 * Moves frames between the host's NDIS calls and the adapter's queues. Host sends run through the
 * outbound filter and are completed in the same call. Packets for the host wait in rx_queue as
 * flow contexts until the softirq's DPC wraps each in a NET_BUFFER_LIST and indicates them as one
 * chain; when the host returns the lists, buffers and lists go back to the free pools and the tx
 * wait queue is moved on to rx_queue. Each queue and pool has its own lock, while a->lock covers
 * flags, MTU, MAC and statistics. vnk_nic_send_packet only queues, so a producer must call
 * vnk_nic_kick_rx afterwards.
 */
#include "driver/vnk/vnk_nic.h"

#include <cstdlib>
#include <cstring>

#include "driver/klib/vnk_kdebug.h"
#include "driver/vnk/vnk_filter.h"
#include "driver/vnk/vnk_kforward.h"
#include "driver/vnk/vnk_miniport.h"
#include "platform/base/bytes.h"

namespace bytes = plat::bytes;
namespace ndis = plat::ndis;
namespace k = plat::kernel;

namespace {

// An rx_queue entry. It owns `packet` until indication moves the packet into a list and nulls the
// field.
struct flow_context {
  vnk_adapter* adapter;
  ndis::NET_BUFFER* answered;
  ndis::NET_BUFFER* packet;
};

// Index into the statistics arrays: 0 directed, 1 multicast, 2 broadcast. Class 0, given to frames
// too short to classify, counts as directed.
int class_index(int cls) { return cls == VNK_CLASS_BROADCAST ? 2 : cls == VNK_CLASS_MULTICAST ? 1 : 0; }

// Callers gather a local delta and merge it once under a->lock, so the lock is not held while
// packets are filtered or freed.
void add_stats(vnk_stats& to, const vnk_stats& d) {
  for (int i = 0; i < 3; ++i) {
    to.tx_bytes[i] += d.tx_bytes[i];
    to.tx_frames[i] += d.tx_frames[i];
    to.rx_bytes[i] += d.rx_bytes[i];
    to.rx_frames[i] += d.rx_frames[i];
  }
  to.tx_errors += d.tx_errors;
  to.rx_errors += d.rx_errors;
  to.rx_drops += d.rx_drops;
}

// Callers read null as an empty list and end their loops on it.
void* take(vnk_lock* l, vnk_list* list) {
  void* p = nullptr;
  vnk_lock_acquire(l);
  vnk_list_take_first(list, &p);
  vnk_lock_release(l);
  return p;
}

// On false the list has not taken `p`, and the caller still has to free or keep it.
bool put(vnk_lock* l, vnk_list* list, void* p, bool at_head = false) {
  vnk_lock_acquire(l);
  bool ok = vnk_list_insert(list, p, at_head ? 1 : 0) != nullptr;
  vnk_lock_release(l);
  return ok;
}

// Falls back to a new allocation when the pool is empty; null means that failed too, and the
// caller drops the packet.
ndis::NET_BUFFER_LIST* take_nbl(vnk_adapter* a) {
  auto* l = static_cast<ndis::NET_BUFFER_LIST*>(take(&a->nbl_lock, a->free_nbl));
  if (l) return l;
  VNK_LOG(VNK_DBG_NDIS, "%s: NBL pool is empty, allocating additional NBL\n", "vnk_nic_indicate_inbound_queue");
  return ndis::allocate_nbl(a->nbl_pool);
}

// Frees the packet only if it is still attached, so the same call serves dropped and indicated
// entries.
void free_flow(vnk_adapter* a, flow_context* f) {
  if (f->packet) vnk_mp_free_packet(a, f->packet);
  vnk_kfree(f, sizeof(flow_context), "vnk_nic_send_packet");
}

}  // namespace

// ---- Construction
int vnk_nic_adapter_constructor(vnk_adapter* a, ndis::NDIS_HANDLE handle) {
  // The locks come before anything that can fail, because the failure path runs the full
  // destructor, which takes them while it drains the queues.
  vnk_lock_init(&a->lock);
  vnk_lock_init(&a->rx_lock);
  vnk_lock_init(&a->tx_lock);
  vnk_lock_init(&a->nbl_lock);
  vnk_lock_init(&a->nb_lock);
  a->ndis = handle;
  a->mtu = VNK_DEFAULT_MTU;
  a->mtu_limit = VNK_DEFAULT_MTU;
  a->link_speed = 1000000;
  const char* fn = "vnk_nic_adapter_constructor";
  bool ok = false;
  if (!(a->rx_queue = vnk_list_create(nullptr)))
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate rx queue\n", fn);
  else if (!(a->tx_wait_queue = vnk_list_create(nullptr)))
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate tx queue\n", fn);
  else if (!(a->free_nbl = vnk_list_create(nullptr)))
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate free NBL queue\n", fn);
  else if (!(a->free_nb = vnk_list_create(nullptr)))
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate free NB queue\n", fn);
  else
    ok = true;
  if (ok) {
    vnk_init_softirq(&a->softirq, a, vnk_nic_indicate_inbound_queue);
    // Success leaves here; a failed list or miniport construction falls through to the destructor,
    // which undoes the part that was built.
    if (vnk_miniport_construct(a, handle) == 0) return 0;
  }
  vnk_nic_adapter_destructor(a);
  return -1;
}

void vnk_nic_adapter_destructor(vnk_adapter* a) {
  // The softirq goes first so that no DPC works on rx_queue during teardown. The queues are
  // emptied before the pools because vnk_mp_free_packet puts its buffers into free_nb, which must
  // still exist then.
  vnk_softirq_remove(&a->softirq);
  delete a->softirq.dpc;
  a->softirq.dpc = nullptr;
  if (a->rx_queue) vnk_nic_empty_rx_queue(a);
  if (a->tx_wait_queue) vnk_nic_empty_tx_wait_queue(a);
  vnk_filter_destroy_adapter_modules(a);
  void* p = nullptr;
  while (vnk_list_take_first(a->free_nbl, &p)) ndis::free_nbl(static_cast<ndis::NET_BUFFER_LIST*>(p));
  while (vnk_list_take_first(a->free_nb, &p)) ndis::free_nb(static_cast<ndis::NET_BUFFER*>(p));
  for (vnk_list** l : {&a->rx_queue, &a->tx_wait_queue, &a->free_nbl, &a->free_nb}) {
    vnk_list_destroy(*l);
    *l = nullptr;
  }
  vnk_miniport_destruct(a);
}

// ---- Packets
ndis::NET_BUFFER* vnk_mp_allocate_packet(vnk_adapter* a, std::uint32_t size) {
  // A size of 0 still allocates one byte. Each kfree of the data applies the same rule, so the
  // size given back matches the size allocated.
  void* data = vnk_kalloc(size ? size : 1, "vnk_mp_allocate_packet");
  if (!data) return nullptr;
  std::memset(data, 0, size ? size : 1);
  k::MDL* mdl = ndis::allocate_mdl(data, size);
  if (!mdl) {
    vnk_kfree(data, size ? size : 1, "vnk_mp_allocate_packet");
    return nullptr;
  }
  auto* nb = static_cast<ndis::NET_BUFFER*>(take(&a->nb_lock, a->free_nb));
  if (nb) {
    // A pooled buffer still carries the reserved words of its last use; left alone, an old class
    // or trap mark would be taken for this packet's.
    nb->CurrentMdl = mdl;
    nb->DataOffset = 0;
    nb->DataLength = size;
    nb->Next = nullptr;
    std::memset(nb->MiniportReserved, 0, sizeof nb->MiniportReserved);
  } else {
    VNK_LOG(VNK_DBG_NDIS, "%s: NB pool is empty, allocating additional NB\n", "vnk_mp_allocate_packet");
    nb = ndis::allocate_nb(a->nb_pool, mdl, 0, size);
  }
  // The buffer could not be had, so the MDL and the data are released here and the caller gets
  // null with nothing to clean up.
  if (!nb) {
    ndis::free_mdl(mdl);
    vnk_kfree(data, size ? size : 1, "vnk_mp_allocate_packet");
  }
  return nb;
}

ndis::NET_BUFFER* vnk_netplat_create_packet_from_buf(vnk_adapter* a, const void* data, std::uint32_t length) {
  ndis::NET_BUFFER* nb = vnk_mp_allocate_packet(a, length);
  if (nb && length) std::memcpy(nb->CurrentMdl->address, data, length);
  return nb;
}

// Frees the data and the MDL but recycles the NET_BUFFER itself. It clears nb->Next, so a caller
// walking a chain must read the link before the call.
void vnk_mp_free_packet(vnk_adapter* a, ndis::NET_BUFFER* nb) {
  if (!nb) return;
  if (k::MDL* mdl = nb->CurrentMdl) {
    vnk_kfree(mdl->address, mdl->byte_count ? mdl->byte_count : 1, "vnk_mp_free_packet");
    ndis::free_mdl(mdl);
  }
  nb->CurrentMdl = nullptr;
  nb->Next = nullptr;
  if (!put(&a->nb_lock, a->free_nb, nb)) ndis::free_nb(nb);
}

const std::uint8_t* vnk_mp_pkt_data(const ndis::NET_BUFFER* nb, std::uint32_t* length) {
  // The sum is taken in 64 bits: in 32 bits an offset of 0xFFFFFFFF plus a length of 2 would wrap
  // to 1 and pass. Only the first MDL is considered, so data that runs past it yields null.
  if (!nb || !nb->CurrentMdl || !nb->CurrentMdl->address ||
      std::uint64_t(nb->DataOffset) + nb->DataLength > nb->CurrentMdl->byte_count) {
    *length = 0;
    return nullptr;
  }
  *length = nb->DataLength;
  return nb->CurrentMdl->address + nb->DataOffset;
}

int vnk_mp_pkt_to_buf(const ndis::NET_BUFFER* nb, std::uint32_t offset, void* destination, std::uint32_t size,
                      std::uint32_t* out_length) {
  std::uint32_t len = 0;
  const std::uint8_t* data = vnk_mp_pkt_data(nb, &len);
  // Testing len < offset first keeps the unsigned subtraction from wrapping. A 60-byte packet read
  // from offset 14 needs a buffer of at least 46 bytes; on failure neither output is written.
  if (!data || len < offset || len - offset > size) {
    VNK_LOG(VNK_DBG_PACKET, "%s: supplied buffer buffer is to small ([pkt_len=%d]  > [offset=%d] + [buf_len=%d])\n",
            "vnk_mp_pkt_to_buf", static_cast<int>(len), static_cast<int>(offset), static_cast<int>(size));
    return -1;
  }
  // Clears the whole buffer, so the bytes after a shorter packet read as zero.
  std::memset(destination, 0, size);
  std::memcpy(destination, data + offset, len - offset);
  if (out_length) *out_length = len - offset;
  return 0;
}

int vnk_netplat_classify_dest(const ndis::NET_BUFFER* nb) {
  std::uint32_t len = 0;
  const std::uint8_t* d = vnk_mp_pkt_data(nb, &len);
  if (!d || len < 14) return 0;
  static const std::uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Broadcast has to be tested first, since its first byte also has the group bit that marks
  // multicast.
  if (std::memcmp(d, bcast, 6) == 0) return VNK_CLASS_BROADCAST;
  return (d[0] & 1) ? VNK_CLASS_MULTICAST : VNK_CLASS_DIRECTED;
}

int vnk_netplat_ethertype(const ndis::NET_BUFFER* nb) {
  std::uint32_t len = 0;
  const std::uint8_t* d = vnk_mp_pkt_data(nb, &len);
  if (!d || len < 14) return -1;
  // The type follows the two 6-byte addresses; a frame shorter than the 14-byte header gives -1
  // instead.
  return bytes::be16(d + 12);
}

// ---- Send and return
void vnk_mp_send_packets(ndis::NDIS_HANDLE context, ndis::NET_BUFFER_LIST* lists, std::uint32_t,
                         std::uint32_t flags) {
  auto* a = static_cast<vnk_adapter*>(context);
  // Flags and power state are sampled once, so the whole chain is judged by one state and the lock
  // is free while the filters run.
  vnk_lock_acquire(&a->lock);
  int f = a->flags;
  int power = a->power_state;
  vnk_lock_release(&a->lock);
  const bool ready = (f & VNK_ADAPTER_LINK_UP) &&
                     !(f & (VNK_ADAPTER_LOW_POWER | VNK_ADAPTER_RESET | VNK_ADAPTER_HALT | VNK_ADAPTER_PAUSED));
  vnk_stats delta;
  for (ndis::NET_BUFFER_LIST* l = lists; l; l = l->Next) {
    if (!ready) {
      // Reset wins over pause when both are set. With neither, power state 1 reports a plain
      // failure and other states report low power.
      l->Status = (f & VNK_ADAPTER_RESET)    ? ndis::NDIS_STATUS_RESET_IN_PROGRESS
                  : (f & VNK_ADAPTER_PAUSED) ? ndis::NDIS_STATUS_PAUSED
                  : power == 1               ? ndis::NDIS_STATUS_FAILURE
                                             : ndis::NDIS_STATUS_LOW_POWER_STATE;
      ++delta.tx_errors;
      continue;
    }
    l->Status = ndis::NDIS_STATUS_SUCCESS;
    for (ndis::NET_BUFFER* b = l->FirstNetBuffer; b; b = b->Next) {
      // Cleared before the filter runs, because a non-null word afterwards is how a failure is
      // reported back.
      b->MiniportReserved[VNK_NB_TRAP_FAILED] = nullptr;
      b->MiniportReserved[VNK_NB_PUBLISH_NOW] = reinterpret_cast<void*>(std::uintptr_t{1});
      vnk_filter_packet_out(a, b);
      if (b->MiniportReserved[VNK_NB_TRAP_FAILED]) {
        l->Status = ndis::NDIS_STATUS_FAILURE;
        ++delta.tx_errors;
        // Status belongs to the whole list, so its remaining buffers are skipped. Those already
        // passed to the filter stay counted as sent.
        break;
      }
      int c = class_index(vnk_netplat_classify_dest(b));
      delta.tx_bytes[c] += b->DataLength;
      ++delta.tx_frames[c];
    }
  }
  // Completes the whole chain, failed lists included. The lists belong to the host again after
  // this, so the counts were taken beforehand.
  ndis::send_complete(a->ndis, lists, flags & 0x1);
  vnk_lock_acquire(&a->lock);
  add_stats(a->stats, delta);
  vnk_lock_release(&a->lock);
  // Indicates whatever reached rx_queue while the filters ran.
  vnk_nic_kick_rx(a);
}

void vnk_miniport_return_netBufferLists(ndis::NDIS_HANDLE context, ndis::NET_BUFFER_LIST* lists, std::uint32_t) {
  auto* a = static_cast<vnk_adapter*>(context);
  vnk_stats delta;
  while (lists) {
    // Read now because the link is cleared below, before the list goes into the pool.
    ndis::NET_BUFFER_LIST* next = lists->Next;
    ndis::NET_BUFFER* b = lists->FirstNetBuffer;
    while (b) {
      ndis::NET_BUFFER* nb_next = b->Next;
      if (lists->Status != ndis::NDIS_STATUS_SUCCESS) {
        ++delta.rx_errors;
      } else {
        // Uses the class that vnk_nic_send_packet stored, so the frame need not be parsed again.
        int c = class_index(static_cast<int>(reinterpret_cast<std::uintptr_t>(b->MiniportReserved[VNK_NB_CLASS])));
        delta.rx_bytes[c] += b->DataLength;
        ++delta.rx_frames[c];
      }
      vnk_mp_free_packet(a, b);
      b = nb_next;
    }
    // The buffers are already freed, so a pooled list must not keep pointing at them.
    lists->FirstNetBuffer = nullptr;
    lists->Next = nullptr;
    lists->Status = 0;
    if (!put(&a->nbl_lock, a->free_nbl, lists)) {
      VNK_LOG(VNK_DBG_ERROR, "%s: failed to add NBL to pool\n", "vnk_miniport_return_netBufferLists");
      ndis::free_nbl(lists);
    }
    lists = next;
  }
  vnk_lock_acquire(&a->lock);
  add_stats(a->stats, delta);
  vnk_lock_release(&a->lock);
  // Returned lists and buffers have refilled the pools, so packets that were waiting get their
  // turn.
  vnk_nic_handle_tx_wait_queue(a);
}

// ---- Queues
int vnk_nic_send_packet(vnk_adapter* a, ndis::NET_BUFFER* answered, ndis::NET_BUFFER* packet) {
  auto* f = static_cast<flow_context*>(vnk_kalloc(sizeof(flow_context), "vnk_nic_send_packet"));
  if (!f) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate send flow context\n", "vnk_nic_send_packet");
    return -1;
  }
  *f = flow_context{a, answered, packet};
  // The class is stored before queueing, because a DPC may take the packet as soon as it is in the
  // queue.
  packet->MiniportReserved[VNK_NB_CLASS] =
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(vnk_netplat_classify_dest(packet)));
  if (!put(&a->rx_lock, a->rx_queue, f)) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to queue packet\n", "vnk_nic_send_packet");
    // Releases the context alone; free_flow would also free the packet, which the caller keeps on
    // failure.
    vnk_kfree(f, sizeof(flow_context), "vnk_nic_send_packet");
    return -1;
  }
  return 0;
}

// Only schedules when something is queued. The lock is dropped first, as the DPC takes rx_lock
// itself.
void vnk_nic_kick_rx(vnk_adapter* a) {
  vnk_lock_acquire(&a->rx_lock);
  int n = vnk_list_count(a->rx_queue);
  vnk_lock_release(&a->rx_lock);
  if (n > 0) vnk_schedule_softirq(&a->softirq);
}

int vnk_nic_queue_put(vnk_adapter* a, ndis::NET_BUFFER* packet, int at_head) {
  return put(&a->tx_lock, a->tx_wait_queue, packet, at_head != 0) ? 0 : -1;
}

void vnk_nic_handle_tx_wait_queue(vnk_adapter* a) {
  vnk_lock_acquire(&a->tx_lock);
  int waiting = vnk_list_count(a->tx_wait_queue);
  vnk_lock_release(&a->tx_lock);
  int failures = 0;
  // Successful sends do not count towards the limit, so the loop runs until the queue is empty or
  // has failed as often as packets were waiting. With 3 waiting and every send failing, the head
  // packet is tried three times and the loop stops.
  while (failures < waiting) {
    auto* p = static_cast<ndis::NET_BUFFER*>(take(&a->tx_lock, a->tx_wait_queue));
    if (!p) break;
    if (vnk_nic_send_packet(a, nullptr, p) == 0) continue;
    ++failures;
    // Back to the head, so the order of the waiting packets is kept.
    if (vnk_nic_queue_put(a, p, 1) != 0) {
      VNK_LOG(VNK_DBG_ERROR, "%s: couldn't re-queue tx packet 0x%x \n", "vnk_nic_handle_tx_wait_queue",
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)));
      // Neither queue holds the packet now, so it is freed here or it would leak.
      vnk_mp_free_packet(a, p);
    }
  }
  vnk_nic_kick_rx(a);
}

void vnk_nic_empty_rx_queue(vnk_adapter* a) {
  while (auto* f = static_cast<flow_context*>(take(&a->rx_lock, a->rx_queue))) free_flow(a, f);
}

void vnk_nic_empty_tx_wait_queue(vnk_adapter* a) {
  while (auto* p = static_cast<ndis::NET_BUFFER*>(take(&a->tx_lock, a->tx_wait_queue))) {
    VNK_LOG(VNK_DBG_PACKET, "%s: finalizing packet 0x%x\n", "vnk_nic_empty_tx_wait_queue",
            static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)));
    vnk_mp_free_packet(a, p);
  }
}

// ---- Softirq and indication
void vnk_init_softirq(vnk_softirq* s, vnk_adapter* a, void (*handler)(vnk_adapter*)) {
  s->adapter = a;
  s->handler = handler;
  s->scheduled.store(0);
  s->removed.store(false);
  s->dpc = new k::DpcQueue;
}

void vnk_schedule_softirq(vnk_softirq* s) {
  // Only the caller that turns 0 into 1 queues the DPC; requests made while one is pending merge
  // into it.
  if (s->scheduled.exchange(1) != 0) return;
  if (!s->dpc) {
    VNK_LOG(VNK_DBG_ERROR, "VNK:Failed to schedule SOFTIRQ for running\n");
    return;
  }
  k::KIRQL old;
  k::raise_irql(k::DISPATCH_LEVEL, &old);
  s->dpc->queue([s] {
    // A removed softirq keeps its flag set, so nothing queues it again.
    if (s->removed.load()) return;
    // Cleared before the handler runs, so that a packet queued during the handler can schedule
    // another DPC. Cleared afterwards, such a request would be lost.
    s->scheduled.store(0);
    s->handler(s->adapter);
  });
  k::lower_irql(old);
}

void vnk_softirq_remove(vnk_softirq* s) {
  // Set before the flush, so a DPC still waiting returns without calling the handler while the
  // adapter is torn down.
  s->removed.store(true);
  s->scheduled.store(1);
  if (s->dpc) s->dpc->flush();
}

void vnk_nic_indicate_inbound_queue(vnk_adapter* a) {
  // The count bounds this run, so a steady producer cannot hold the DPC here for ever; packets
  // that arrive later need their own kick.
  vnk_lock_acquire(&a->rx_lock);
  int n = vnk_list_count(a->rx_queue);
  vnk_lock_release(&a->rx_lock);
  ndis::NET_BUFFER_LIST* head = nullptr;
  ndis::NET_BUFFER_LIST** tail = &head;
  std::uint32_t count = 0;
  for (int i = 0; i < n; ++i) {
    auto* f = static_cast<flow_context*>(take(&a->rx_lock, a->rx_queue));
    if (!f) break;
    ndis::NET_BUFFER_LIST* l = take_nbl(a);
    if (!l) {
      // Without a list the packet cannot be indicated, so it is dropped and the loop goes on with
      // the next one.
      free_flow(a, f);
      continue;
    }
    // Each list carries exactly one buffer, so an old link has to be cut.
    f->packet->Next = nullptr;
    l->FirstNetBuffer = f->packet;
    l->SourceHandle = a->ndis;
    l->Next = nullptr;
    l->Status = 0;
    // The list owns the packet now; nulling the field makes free_flow release only the context.
    f->packet = nullptr;
    free_flow(a, f);
    *tail = l;
    // Appending through the tail pointer keeps the chain in queue order.
    tail = &l->Next;
    ++count;
  }
  if (!head) return;
  // The host owns the chain from here and gives it back through
  // vnk_miniport_return_netBufferLists, so only `count` is used afterwards.
  ndis::indicate_receive(a->ndis, head, 0, count, 0x401);
  VNK_LOG(VNK_DBG_VNIC, "%s: indicated inbound queue (%d packets)\n", "vnk_nic_indicate_inbound_queue",
          static_cast<int>(count));
}

// ---- Injection
namespace {

// The options a fragment after the first carries: those with the copied
// flag, padded with end-of-list to a multiple of 4 bytes.
std::size_t copied_options(const std::uint8_t* opt, std::size_t len, std::uint8_t* out) {
  // `out` never needs more than `len` rounded up to 4. With a 7-byte option of type 0x07, a
  // one-byte type 1 and a 4-byte option of type 0x94, only the last is kept and the result is 4.
  std::size_t i = 0, n = 0;
  while (i < len) {
    std::uint8_t type = opt[i];
    if (type == 0) break;
    if (type == 1) {
      ++i;
      continue;
    }
    // Stops at an option whose length is missing, below 2 or past the end, keeping what was copied
    // so far. A length of 0 would otherwise never advance the loop.
    if (i + 1 >= len || opt[i + 1] < 2 || i + opt[i + 1] > len) break;
    std::size_t olen = opt[i + 1];
    if (type & 0x80) {
      std::memcpy(out + n, opt + i, olen);
      n += olen;
    }
    i += olen;
  }
  while (n % 4) out[n++] = 0;
  return n;
}

}  // namespace

int vnk_nic_inject_buffer(vnk_adapter* a, const std::uint8_t* pkt, std::uint32_t length) {
  const char* fn = "vnk_nic_inject_packet";
  if (length < 20 || length > VNK_MAX_INJECT) {
    VNK_LOG(VNK_DBG_VNIC, "%s: packet len has an invalid IP packet length\n", fn);
    return -1;
  }
  // IPv4 with or without options; anything else is refused as a failure.
  const std::uint32_t hl = std::uint32_t(pkt[0] & 0x0F) * 4;
  // The low nibble counts 4-byte words, so 0x45 means a 20-byte header and 0x46 one of 24 bytes.
  if ((pkt[0] >> 4) != 4 || hl < 20 || hl > length) {
    VNK_LOG(VNK_DBG_VNIC, "%s: not an IPv4 packet (version/header length 0x%02x)\n", fn, pkt[0]);
    return -1;
  }
  const std::uint32_t ip_len = bytes::be16(pkt + 2);
  // The header's total length must equal the buffer's exactly; neither trailing bytes nor
  // truncated packets are accepted.
  if (ip_len < hl || ip_len != length) {
    VNK_LOG(VNK_DBG_VNIC, "%s: Invalid packet (ip_len=%d ; pkt_data_len=%d ; ip_hdr_len=%d)\n", fn,
            static_cast<int>(ip_len), static_cast<int>(length), static_cast<int>(hl));
    return -1;
  }
  const std::uint16_t frag = bytes::be16(pkt + 6);
  // The injected packet may itself be a fragment. Its offset, in units of 8 bytes, and its
  // more-fragments bit are carried into the pieces made below.
  const std::uint32_t first_offset = std::uint32_t(frag & 0x1FFF) * 8;
  const bool more = (frag & 0x2000) != 0;
  const std::uint32_t payload = length - hl;
  // The fragments' offsets must stay inside one datagram of 65535 bytes.
  if (first_offset + payload + 20 > 0xFFFF) {
    VNK_LOG(VNK_DBG_VNIC, "%s: fragment offset %d with %d bytes passes the datagram's end\n", fn,
            static_cast<int>(first_offset), static_cast<int>(payload));
    return -1;
  }
  // MTU and MAC are copied once, so all pieces are cut to the same size even if the MTU changes
  // meanwhile.
  vnk_lock_acquire(&a->lock);
  const std::uint32_t mtu = a->mtu;
  std::uint8_t eth[14];
  std::memcpy(eth, a->mac, 6);
  vnk_lock_release(&a->lock);
  // The destination is the adapter's own MAC, the source is all ones, and type 0x0800 marks IPv4.
  std::memset(eth + 6, 0xFF, 6);
  eth[12] = 0x08;
  eth[13] = 0x00;
  // 60 bytes is the largest IPv4 header: 20 fixed bytes and 40 of options.
  std::uint8_t later[60];
  std::memcpy(later, pkt, 20);
  const std::uint32_t later_hl = 20 + static_cast<std::uint32_t>(copied_options(pkt + 20, hl - 20, later + 20));
  int result = 0;
  std::uint32_t off = 0;
  bool first = true;
  // The test comes last so that a packet with no payload still produces one frame.
  do {
    const std::uint32_t h = first ? hl : later_hl;
    // Pieces before the last are rounded down to 8 bytes, so with less room than that a chunk
    // could become 0 and the loop would not advance.
    if (mtu < h + 8) {
      VNK_LOG(VNK_DBG_VNIC, "%s: mtu %d leaves no room after a %d-byte header\n", fn, static_cast<int>(mtu),
              static_cast<int>(h));
      result = -1;
      break;
    }
    std::uint32_t chunk = payload - off;
    const bool last = chunk <= mtu - h;
    // Offsets count 8-byte units, so every piece but the last must be a multiple of 8. With an MTU
    // of 1500, a 20-byte header and 3000 payload bytes, the chunks are 1480, 1480 and 40, at
    // offset fields 0, 185 and 370.
    if (!last) chunk = (mtu - h) & ~7u;
    const std::uint32_t size = 14 + h + chunk;
    ndis::NET_BUFFER* nb = vnk_mp_allocate_packet(a, size);
    if (!nb) {
      VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate packet\n", fn);
      result = -1;
      break;
    }
    std::uint8_t* d = nb->CurrentMdl->address;
    std::memcpy(d, eth, 14);
    std::uint8_t* ip = d + 14;
    std::memcpy(ip, first ? pkt : later, h);
    ip[0] = static_cast<std::uint8_t>(0x40 | (h / 4));
    bytes::put_be16(ip + 2, static_cast<std::uint16_t>(h + chunk));
    std::uint16_t field = static_cast<std::uint16_t>((first_offset + off) / 8);
    // The last piece keeps the more-fragments bit only if the injected packet had it. The field is
    // built anew, so its other flag bits are not carried over.
    if (!last || more) field |= 0x2000;
    bytes::put_be16(ip + 6, field);
    // The checksum covers its own field, which must be zero while the sum is computed.
    bytes::put_be16(ip + 10, 0);
    bytes::put_be16(ip + 10, vnk_ip_header_checksum(ip));
    std::memcpy(ip + h, pkt + hl + off, chunk);
    if (vnk_nic_send_packet(a, nullptr, nb) != 0) {
      VNK_LOG(VNK_DBG_ERROR, "%s: failed to send packet\n", fn);
      vnk_mp_free_packet(a, nb);
      result = -1;
      break;
    }
    off += chunk;
    first = false;
  } while (off < payload);
  // Runs after an error too, because pieces queued before it are still in rx_queue.
  vnk_nic_kick_rx(a);
  return result;
}

int vnk_nic_inject_packet(vnk_adapter* a, std::uint64_t user_address, std::uint32_t length) {
  // Checked before the allocation, so the caller's length cannot ask for more than VNK_MAX_INJECT
  // bytes.
  if (length < 20 || length > VNK_MAX_INJECT) {
    VNK_LOG(VNK_DBG_VNIC, "%s: packet len has an invalid IP packet length\n", "vnk_nic_inject_packet");
    return -1;
  }
  auto* pkt = static_cast<std::uint8_t*>(vnk_kalloc(length, "vnk_nic_inject_packet"));
  if (!pkt) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate %d bytes\n", "vnk_nic_inject_packet", static_cast<int>(length));
    return -1;
  }
  // The packet is copied in once and checked in the driver's buffer, so user code cannot change it
  // between the checks and their use.
  int r = zqdrv_copyin(user_address, pkt, length, "inject packet") == 0 ? vnk_nic_inject_buffer(a, pkt, length) : -1;
  vnk_kfree(pkt, length, "vnk_nic_inject_packet");
  return r;
}

// ---- Link
int vnk_indicate_link_status_change(bool connected, vnk_adapter* a) {
  // Logs the previous link state, since vnk_nic_indicate_link_status_change updates the flag after
  // this call.
  VNK_LOG(VNK_DBG_VNIC, "%s: indicating link is %s (link_up = %d)\n", a->short_name, connected ? "up" : "down",
          (a->flags & VNK_ADAPTER_LINK_UP) ? 1 : 0);
  vnk_mp_indicate_link(connected, a);
  return 1;
}

int vnk_nic_indicate_link_status_change(bool connected, const std::uint8_t* identity) {
  vnk_adapter_ref a(vnk_adapter_mgr_find_adapter(identity));
  if (!a) {
    VNK_LOG(VNK_DBG_VNIC, "%s: failed to find adapter\n", "vnk_nic_indicate_link_status_change");
    return 0;
  }
  // The indication and the flag change share one hold of the lock, so two link changes cannot
  // interleave.
  vnk_lock_acquire(&a->lock);
  vnk_indicate_link_status_change(connected, a.a);
  if (connected)
    a->flags |= VNK_ADAPTER_LINK_UP;
  else
    a->flags &= ~VNK_ADAPTER_LINK_UP;
  vnk_lock_release(&a->lock);
  return 1;
}

// ---- The NIC command
int vnk_nic_handle_cmd(std::uint8_t* cmd) {
  // The block holds the adapter identity in bytes 0 to 19, the subcommand at 20, a length at 24, a
  // user address at 28 and the reply at 36.
  int sub = static_cast<int>(bytes::le32(cmd + 20));
  int reply = 0;
  VNK_LOG(VNK_DBG_VNIC, "%s: called for command %d \n", "vnk_nic_handle_cmd", sub);
  const std::uint32_t length = bytes::le32(cmd + 24);
  const std::uint64_t user = bytes::le64(cmd + 28);
  switch (sub) {
    case 0: {
      vnk_adapter_ref a(vnk_adapter_mgr_find_adapter(cmd));
      reply = a ? 1 : 0;
      break;
    }
    case 1:
      reply = vnk_adapter_mgr_release_adapter_ex(cmd, true) == 0 ? 1 : 0;
      break;
    case 2: {
      vnk_adapter_ref a(vnk_adapter_mgr_get_first_adapter());
      // Replies with the number that follows the first three characters of the short name, or -1
      // without an adapter.
      reply = a ? std::atoi(a->short_name + 3) : -1;
      break;
    }
    case 3:
    case 4: {
      vnk_adapter_ref a(vnk_adapter_mgr_find_adapter(cmd));
      if (!a) {
        VNK_LOG(VNK_DBG_VNIC, "%s: failed to find adapter object\n", "vnk_nic_handle_cmd");
        reply = -1;
      } else if (sub == 3) {
        reply = vnk_nic_inject_packet(a.a, user, length);
      } else {
        // The lookup above only confirms that the adapter exists; the poll is given the identity.
        reply = vnk_kforward_poll_for_packet(cmd, user, length);
      }
      break;
    }
    case 5: {
      vnk_adapter_ref a(vnk_adapter_mgr_find_adapter(cmd));
      if (!a) {
        reply = -1;
      } else {
        vnk_lock_acquire(&a->lock);
        // The MAC overwrites bytes 24 to 29, where the length stood; that was read before the
        // switch.
        std::memcpy(cmd + 24, a->permanent_mac, 6);
        vnk_lock_release(&a->lock);
        reply = 0;
      }
      break;
    }
    case 6:
      // Here the length field carries the link state, and any nonzero value means up.
      reply = vnk_nic_indicate_link_status_change(length != 0, cmd);
      break;
    default:
      VNK_LOG(VNK_DBG_ERROR, "%s: unknown command code (%d)\n", "vnk_nic_handle_cmd", sub);
      break;
  }
  // The outcome travels in the block, while the function returns 0 even for an unknown subcommand,
  // whose reply stays 0.
  bytes::put_le32(cmd + 36, static_cast<std::uint32_t>(reply));
  VNK_LOG(VNK_DBG_VNIC, "%s: completed with reply %d \n", "vnk_nic_handle_cmd", reply);
  return 0;
}
