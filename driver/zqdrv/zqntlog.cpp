/*
 * Keeps driver messages in a ring buffer and hands them to a reader through read IRPs.
 * zqdrv_send_kmsg appends a record at g_last and, when asked to publish, moves g_avail up to it
 * and calls get_nextlog with no IRP to serve a parked read. A read from the device calls
 * get_nextlog with its IRP, which is filled at once or parked in g_pending until a record or a
 * cancel comes. LogInitialize must have succeeded before records can be stored. Equal g_first and
 * g_avail mean there is nothing to read.
 */
#include "driver/zqdrv/zqntlog.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "driver/klib/vnk_kdebug.h"
#include "driver/klib/vnk_klib.h"
#include "driver/zqdrv/zqdrv.h"
#include "platform/base/bytes.h"

namespace bytes = plat::bytes;

std::uint32_t zqdrv_log_bufsize = ZQDRV_LOG_BUFSIZE;

namespace {

constexpr std::uint32_t kTag = k::pool_tag("ZQlg");

// The writer alone moves last and avail, the reader (under the ring lock)
// first; each reads the other's index without a lock.
std::atomic<std::uint8_t*> g_buf{nullptr};
// Taken from zqdrv_log_bufsize at allocation, so a later change of that variable cannot disagree
// with the buffer in use.
std::uint32_t g_size = 0;
std::atomic<std::uint32_t> g_first{0};
std::atomic<std::uint32_t> g_last{0};
std::atomic<std::uint32_t> g_avail{0};
std::atomic<k::IRP*> g_pending{nullptr};  // changed under g_ring only
vnk_lock g_ring;   // pending read, read index moves, completions
vnk_lock g_write;  // one writer at a time, whichever adapter it serves

void complete(k::IRP* irp, k::NTSTATUS st, std::uint64_t info) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  k::io_complete_request(irp, k::IO_NO_INCREMENT);
}

// Under g_ring: copies whole records up to `avail` into the IRP's buffer,
// keeping one spare byte, and completes it.
void serve_locked(k::IRP* irp, std::uint32_t avail) {
  std::uint8_t* out = irp->MdlAddress ? irp->MdlAddress->address : nullptr;
  if (!out) {
    vnk_kdebug_printf("get_next_log: failed to map memory!\n");
    complete(irp, k::STATUS_NO_MEMORY, 0);
    return;
  }
  std::uint8_t* buf = g_buf.load();
  const std::uint32_t size = irp->MdlAddress->byte_count;
  std::uint32_t total = 0, records = 0;
  std::uint32_t first = g_first.load(std::memory_order_relaxed);
  while (first != avail && total < size) {
    std::uint32_t len = bytes::le32(buf + first) & 0xFFFFFF;
    // The writer wrapped here, so reading goes on at offset 0, where the next record's header
    // lies.
    if (len == 0) {
      first = 0;
      if (first == avail) break;
      len = bytes::le32(buf) & 0xFFFFFF;
    }
    // A record that does not fit stays for the next read. With a 64-byte buffer and two records of
    // 32 bytes, the first is copied and the second stops the loop, as 32 + 32 reaches 64.
    if (std::uint64_t(total) + KMSG_HEADERSIZE + len >= size) {
      VNK_LOG(VNK_DBG_DRIVER,
              "get_nextlog: buffer overflow protection - total+KMSG_HEADERSIZE+len = %d, IrpLen = %d\n",
              static_cast<int>(total + KMSG_HEADERSIZE + len), static_cast<int>(size));
      break;
    }
    std::memcpy(out + total, buf + first, len + KMSG_HEADERSIZE);
    VNK_LOG(VNK_DBG_DRIVER, "get_nextlog: zqdrv_log_first = %d, len = %d\n", static_cast<int>(first),
            static_cast<int>(len));
    total += len + KMSG_HEADERSIZE;
    first += len + KMSG_HEADERSIZE;
    if (first >= g_size) first = 0;
    // The release store pairs with the writer's acquire load of g_first: the space is offered for
    // reuse only after its bytes have been copied out.
    g_first.store(first, std::memory_order_release);
    ++records;
  }
  // Also saves a step over the end marker when the record behind it was not copied.
  g_first.store(first, std::memory_order_release);
  VNK_LOG(VNK_DBG_DRIVER, "get_nextlog: %d records copied\n", static_cast<int>(records));
  complete(irp, k::STATUS_SUCCESS, total);
}

}  // namespace

int LogInitialize() {
  // Opens on several handles at once may all find no ring: one allocates.
  static std::mutex init_mu;
  std::lock_guard<std::mutex> lock(init_mu);
  if (g_buf.load()) return 0;
  auto* b = static_cast<std::uint8_t*>(k::pool_alloc(zqdrv_log_bufsize, kTag));
  if (!b) {
    vnk_kdebug_printf("Zorquin Loomwire: LogInitialize: failed to allocate zqdrv_log_bufsize of size %d\n",
                      static_cast<int>(zqdrv_log_bufsize));
    return -1;
  }
  // Size and indices are set before the pointer is stored, because the other functions take a
  // non-null g_buf as the sign that the ring is ready.
  g_size = zqdrv_log_bufsize;
  g_first = 0;
  g_last = 0;
  g_avail = 0;
  g_buf.store(b);
  return 0;
}

bool LogAllocated() { return g_buf.load() != nullptr; }

// The exchange makes a second call do nothing. Writers and readers use the pointer without a lock
// against this function, so they must have stopped before it runs.
void LogFree() {
  std::uint8_t* b = g_buf.exchange(nullptr);
  if (b) k::pool_free(b, kTag);
}

void* zqdrv_send_kmsg(std::uint32_t type, const void* part1, std::size_t len1, const void* part2, std::size_t len2,
                      const void* part3, std::size_t len3, int now) {
  if (GetRefCount() == 0) {
    VNK_LOG(VNK_DBG_DRIVER, "zqdrv_send_kmsg: not opened\n");
    return nullptr;
  }
  std::uint8_t* buf = g_buf.load();
  if (!buf) {
    vnk_kdebug_printf("Zorquin Loomwire: zqdrv_send_kmsg: no log memory\n");
    return nullptr;
  }
  // The sum is taken in 64 bits so that it cannot wrap in 32. The limits keep the rounded length
  // within the header's 24 bits and leave room for the record's header and an end marker.
  std::uint64_t sum = std::uint64_t(len1) + len2 + len3;
  if (sum > 0xFFFFFF - 3 || sum + 3 + 2 * KMSG_HEADERSIZE > g_size) return nullptr;  // can never fit
  // Rounds up to a multiple of 4: 13 bytes become 16, and 16 stay 16.
  const std::uint32_t elen = static_cast<std::uint32_t>((sum + 3) & ~std::uint64_t{3});

  vnk_lock_acquire(&g_write);
  std::uint32_t last = g_last.load(std::memory_order_relaxed);
  const std::uint32_t first = g_first.load(std::memory_order_acquire);
  bool fits;
  // Four bytes always stay free at the end for a marker. In a ring of 1048576 bytes with last at
  // 1048472, a body of 96 ends at 1048572 and still fits; a body of 100 wraps.
  if (g_size - KMSG_HEADERSIZE < last + elen + KMSG_HEADERSIZE) {
    // Right after a wrap the writer stands behind unread data (or on a
    // read index of 0, which means full).
    fits = elen + KMSG_HEADERSIZE < first && first <= last;
    if (fits) {
      bytes::put_le32(buf + last, 0);
      last = 0;
    }
  } else {
    // The comparison with first is strict: if last caught up with first, a full ring would look
    // empty.
    fits = last >= first || last + elen + KMSG_HEADERSIZE < first;
  }
  if (!fits) {
    VNK_LOG(VNK_DBG_DRIVER,
            "zqdrv_send_kmsg: log buffer full. elen = %d zqdrv_log_first = %d zqdrv_log_last = %d zqdrv_log_avail = "
            "%d Pending = 0x%x\n",
            static_cast<int>(elen), static_cast<int>(first), static_cast<int>(last),
            static_cast<int>(g_avail.load()),
            static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(g_pending.load())));
    vnk_lock_release(&g_write);
    return nullptr;
  }
  // The token is the record's place in the ring, and those bytes are reused after reading, so it
  // serves as a sign of success and not as lasting data.
  void* token = buf + last;
  bytes::put_le32(buf + last, elen | type << 24);
  std::uint32_t at = last + KMSG_HEADERSIZE;
  const std::uint8_t* parts[3] = {static_cast<const std::uint8_t*>(part1), static_cast<const std::uint8_t*>(part2),
                                  static_cast<const std::uint8_t*>(part3)};
  std::size_t lens[3] = {len1, len2, len3};
  for (int i = 0; i < 3; ++i) {
    // A null part with a length is skipped but still counted in elen; the memset below then fills
    // the shortfall with zeros at the record's end.
    if (!lens[i] || !parts[i]) continue;
    VNK_LOG(VNK_DBG_DRIVER, "zqdrv_send_kmsg: copying %d bytes. zqdrv_log_last=%d\n", static_cast<int>(lens[i]),
            static_cast<int>(at));
    std::memcpy(buf + at, parts[i], lens[i]);
    at += static_cast<std::uint32_t>(lens[i]);
  }
  std::memset(buf + at, 0, last + KMSG_HEADERSIZE + elen - at);  // the rounding bytes
  last += KMSG_HEADERSIZE + elen;
  g_last.store(last, std::memory_order_relaxed);
  // The release store makes the record's bytes visible to a reader that loads g_avail. With now at
  // 0 the record stays hidden until a later call with now set moves g_avail past it.
  if (now) g_avail.store(last, std::memory_order_release);
  vnk_lock_release(&g_write);
  // Called after g_write is released, so the two ring locks are never held together here.
  if (now) get_nextlog(nullptr);
  VNK_LOG(VNK_DBG_DRIVER, "zqdrv_send_kmsg: returning %x (zqdrv_log_last = %d)\n",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(token)), static_cast<int>(last));
  return token;
}

k::NTSTATUS get_nextlog(k::IRP* irp) {
  vnk_lock_acquire(&g_ring);
  const std::uint32_t avail = g_avail.load(std::memory_order_acquire);
  const bool empty = avail == g_first.load(std::memory_order_relaxed);
  if (!irp) {
    k::IRP* p = g_pending.load();
    // A read whose cancel routine already runs is left to it.
    if (empty || !p || !k::io_set_cancel_routine(p, nullptr)) {
      vnk_lock_release(&g_ring);
      if (empty) vnk_kdebug_printf("Zorquin Loomwire: get_nextlog: NULL Irp and no log\n");
      else if (!p) VNK_LOG(VNK_DBG_DRIVER, "get_nextlog: log available but no pending Irp\n");
      return 0;
    }
    // The slot is emptied before the IRP is completed, since the IRP may not be used after that.
    g_pending = nullptr;
    serve_locked(p, avail);
    vnk_lock_release(&g_ring);
    return 0;
  }
  if (!g_buf.load()) {
    vnk_lock_release(&g_ring);
    vnk_kdebug_printf("Zorquin Loomwire: No Log Memory\n");
    complete(irp, k::STATUS_NO_MEMORY, 0);
    return k::STATUS_NO_MEMORY;
  }
  if (!empty) {
    serve_locked(irp, avail);
    vnk_lock_release(&g_ring);
    return 0;
  }
  // Only one read can be parked; a second one is refused and the first stays in place.
  if (g_pending) {
    vnk_lock_release(&g_ring);
    vnk_kdebug_printf("Zorquin Loomwire: get_nextlog: Unexpected IRP !!!");
    complete(irp, k::STATUS_NO_MEMORY, 0);
    return k::STATUS_NO_MEMORY;
  }
  // A cancel that starts once the routine is set has to wait in LogCancelIrp for g_ring. That lock
  // is held here until the slot is filled and the IRP marked pending, so the cancel cannot
  // complete it earlier.
  k::KIRQL old;
  k::io_acquire_cancel_spin_lock(&old);
  VNK_LOG(VNK_DBG_DRIVER, "get_nextlog: Calling IoSetCancelRoutine\n");
  k::io_set_cancel_routine(irp, LogCancelIrp);
  k::io_release_cancel_spin_lock(old);
  g_pending = irp;
  irp->IoStatus.Status = k::STATUS_PENDING;
  k::io_mark_irp_pending(irp);
  vnk_lock_release(&g_ring);
  return k::STATUS_PENDING;
}

// Entered with the cancel spin lock held, as the kernel does for cancel routines, so both paths
// have to release it with the IRP's saved level.
void LogCancelIrp(k::DEVICE_OBJECT*, k::IRP* irp) {
  if (!irp->Cancel.load()) {
    k::io_release_cancel_spin_lock(irp->CancelIrql);
    vnk_kdebug_printf("Zorquin Loomwire: LogCancelIrp: Irp->Cancel is not set\n");
    return;
  }
  // Released before g_ring is taken: get_nextlog takes the two locks in the opposite order, and
  // holding both here could deadlock.
  k::io_release_cancel_spin_lock(irp->CancelIrql);
  vnk_lock_acquire(&g_ring);
  // Only the slot's own IRP is cleared; another read may have taken it.
  if (g_pending == irp) g_pending = nullptr;
  complete(irp, k::STATUS_CANCELLED, 0);
  vnk_lock_release(&g_ring);
}

zqdrv_log_state zqdrv_log_snapshot() {
  // The lock holds the read index and the pending slot still; a writer may move last and avail
  // between the loads.
  vnk_lock_acquire(&g_ring);
  zqdrv_log_state s{g_first.load(), g_last.load(), g_avail.load(), g_pending.load() != nullptr};
  vnk_lock_release(&g_ring);
  return s;
}
