// The packet path between the adapter and the tunnel: the forward slots
// that receive the trap records of the adapter's ring, and injection of
// inbound packets by NIC command.
#include "service/vnk/vnk_traffic.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/log/qxerror.h"
#include "foundation/os/mt.h"
#include "platform/base/bytes.h"
#include "service/vnk/vnk_blocks.h"
#include "service/vnk/vnk_dev.h"
#include "service/vnk/yxkmsg.h"

namespace bytes = plat::bytes;

namespace {

constexpr const char* kTopic = "vnk";
// The receive buffer a polling slot gets beyond its extra prefix: the
// forward context and the largest forwarded packet.
constexpr int kPollBufferBase = 1362;

// One receiver of forwarded packets. The lock is created when the slot is first taken and outlives
// a release, so the next owner reuses it; the table's clearing is what destroys it.
struct fwd_slot {
  std::int32_t in_use;
  MtMutex* lock;
  vnk_packet_handler handler;
  void* opaque;
  std::int32_t extra_prefix;
  // Polling (only with the polling switch on).
  int poll_interval_ms;
  int poll_size;
  char* poll_buffer;
};

// The index into this table is the handle callers hold, and also the receiver number that comes
// back in a trap record's context.
fwd_slot g_slots[VNK_TRAFFIC_FWD_SLOTS];
int g_polling = 0;
bool g_reader_started = false;

// Slot 0 passes this range test although it is never handed out, so callers must still cope with a
// slot that has no lock or handler.
bool valid_slot(int slot) { return slot >= 0 && slot < VNK_TRAFFIC_FWD_SLOTS; }

// Shortens a pointer for the log's 32-bit hex format: 0x123456789 is logged as 0x23456789.
unsigned low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

void clear_table() {
  for (fwd_slot& s : g_slots) {
    if (s.lock) MtMutexDestroy(s.lock);
    std::free(s.poll_buffer);
  }
  // Zeroing drops the freed pointers as well, so clearing twice, or before any slot was used, does
  // no harm.
  std::memset(g_slots, 0, sizeof g_slots);
}

}  // namespace

void vnk_traffic_fwd_setup(int polling) {
  // Handles from before a new set-up no longer name a slot in use, so their holders must create
  // new ones.
  clear_table();
  g_polling = polling;
}

void vnk_traffic_fwd_shutdown() { clear_table(); }

int vnk_traffic_fwd_create_cxt(vnk_packet_handler handler, void* opaque, int extra_prefix) {
  static const char fn[] = "vnk_traffic_fwd_create_cxt";
  int slot = 1;
  while (slot < VNK_TRAFFIC_FWD_SLOTS && g_slots[slot].in_use) ++slot;
  if (slot == VNK_TRAFFIC_FWD_SLOTS) {
    QX_LOG(kTopic, 0, 0, "%s : no open slots", fn);
    return -1;
  }
  fwd_slot& s = g_slots[slot];
  char* poll_buffer = nullptr;
  if (g_polling) {
    // Allocated before the slot is touched, so a failure leaves the slot free. A prefix of 40 asks
    // for 40 + 1362 = 1402 bytes.
    if (extra_prefix < 0 || !(poll_buffer = static_cast<char*>(std::calloc(1, extra_prefix + kPollBufferBase)))) {
      QX_LOG(kTopic, 0, 0, "%s: failed to allocate memory ", fn);
      return -1;
    }
  }
  if (!s.lock && !(s.lock = MtMutexCreate(nullptr))) {
    QX_LOG(kTopic, 0, 0, "%s : failed to create Mutex", fn);
    // The slot does not own the buffer yet, so it has to be freed here.
    std::free(poll_buffer);
    return -1;
  }
  MtMutexLock(s.lock);
  s.handler = handler;
  s.opaque = opaque;
  s.extra_prefix = extra_prefix;
  s.poll_buffer = poll_buffer;
  s.poll_size = poll_buffer ? extra_prefix + kPollBufferBase : 0;
  s.poll_interval_ms = 0;
  s.in_use = 1;
  MtMutexUnlock(s.lock);
  QX_LOG(kTopic, 1, 0, "%s : allocated slot %d - (handler 0x%x, opaque 0x%x, extra_prefix %d)", fn, slot,
         low32(reinterpret_cast<const void*>(handler)), low32(opaque), extra_prefix);
  return slot;
}

void vnk_traffic_fwd_release_cxt(int slot) {
  static const char fn[] = "vnk_traffic_fwd_release_cxt";
  if (!valid_slot(slot)) {
    QX_LOG(kTopic, 0, 0, "%s : invalid handle to cxt (%d)", fn, slot);
    return;
  }
  fwd_slot& s = g_slots[slot];
  // A slot that was never taken has no lock, yet its number is accepted here. The lock itself is
  // kept, and releasing a slot twice is harmless because the buffer pointer is nulled.
  if (s.lock) MtMutexLock(s.lock);
  s.in_use = 0;
  s.handler = nullptr;
  s.opaque = nullptr;
  std::free(s.poll_buffer);
  s.poll_buffer = nullptr;
  s.poll_size = 0;
  if (s.lock) MtMutexUnlock(s.lock);
  QX_LOG(kTopic, 1, 0, "%s : released slot %d", fn, slot);
}

int vnk_traffic_fwd_init_data(int slot, std::uint8_t out[VNK_KFORWARD_CFG_SIZE]) {
  if (!valid_slot(slot) || !out) {
    QX_LOG(kTopic, 0, 0, "%s: invalid handle (%d)", "vnk_traffic_fwd_init_data", slot);
    return -1;
  }
  // The slot number goes out as the receiver; vnk_traffic_fwd_do reads the same number back from a
  // packet's context to find the handler.
  bytes::put_le32(out + VNK_KFWD_RECEIVER, static_cast<std::uint32_t>(slot));
  bytes::put_le32(out + VNK_KFWD_EXTRA_PREFIX, static_cast<std::uint32_t>(g_slots[slot].extra_prefix));
  bytes::put_le32(out + VNK_KFWD_BACKLOG, static_cast<std::uint32_t>(g_polling));
  return 0;
}

void vnk_traffic_fwd_do(const std::uint8_t cxt[VNK_KFWD_TRAP_CXT_SIZE], char* data, int length) {
  static const char fn[] = "vnk_traffic_fwd_do";
  // Read as signed, so 0xFFFFFFFF becomes -1 and fails the range test instead of indexing the
  // table.
  int slot = static_cast<std::int32_t>(bytes::le32(cxt + VNK_KFWD_CXT_RECEIVER));
  if (!valid_slot(slot) || !g_slots[slot].in_use) {
    QX_LOG(kTopic, 0, 0, "%s : failed to obtain context for id %d", fn, slot);
    return;
  }
  int extra_prefix = static_cast<std::int32_t>(bytes::le32(cxt + VNK_KFWD_CXT_EXTRA_PREFIX));
  // The handler writes its header into the prefix and sends what follows:
  // a prefix beyond the data would have it write and read outside.
  if (extra_prefix < 0 || extra_prefix > length) {
    QX_LOG(kTopic, 0, 0, "%s : extra prefix %d does not fit the %d bytes of slot %d", fn, extra_prefix, length,
           slot);
    return;
  }
  fwd_slot& s = g_slots[slot];
  // The pair is copied under the lock and called after it is dropped, so a handler can release its
  // own slot without already holding that lock.
  MtMutexLock(s.lock);
  vnk_packet_handler handler = s.handler;
  void* opaque = s.opaque;
  MtMutexUnlock(s.lock);
  // A slot created with a null opaque gets no packets: they are dropped here without a log line.
  if (!handler || !opaque) return;
  QX_LOG(kTopic, 5, 0, "%s : forwarding packet with %d bytes", fn, length);
  vnk_packet_desc packet{data, length, extra_prefix};
  handler(opaque, &packet);
}

// A record is a fixed header, then the context, then the packet data. Each length is checked
// before the bytes it covers are used, and a record that fails a check is dropped whole.
void vnk_trap(void* data, int length, int /*type*/) {
  static const char fn[] = "vnk_trap";
  if (length < static_cast<int>(VNK_TRAP_HEADER_SIZE) || !data) {
    QX_LOG(kTopic, 0, 0, "%s: trap buffer to short for header (%d <%d)", fn, length,
           static_cast<int>(VNK_TRAP_HEADER_SIZE));
    return;
  }
  auto* rec = static_cast<std::uint8_t*>(data);
  std::uint32_t id = bytes::le32(rec + VNK_TRAP_ID);
  std::uint32_t cxt_len = bytes::le32(rec + VNK_TRAP_CXT_LEN);
  std::uint32_t data_len = bytes::le32(rec + VNK_TRAP_DATA_LEN);
  // Summed in 64 bits: two large lengths must not wrap to a small total.
  std::uint64_t need = std::uint64_t{VNK_TRAP_HEADER_SIZE} + cxt_len + data_len;
  // Spare bytes after the data are accepted. Passing this test also means data_len is no larger
  // than length, so its later cast to int cannot turn negative.
  if (need > static_cast<std::uint64_t>(length)) {
    QX_LOG(kTopic, 0, 0, "%s: length mismatch %d != %d + %d + %d", fn, length,
           static_cast<int>(VNK_TRAP_HEADER_SIZE), static_cast<int>(cxt_len), static_cast<int>(data_len));
    return;
  }
  if (id != VNK_TRAP_FORWARD_PACKET) {
    QX_LOG(kTopic, 0, 0, "%s: recevied unknown trap %d", fn, static_cast<int>(id));
    return;
  }
  QX_LOG(kTopic, 5, 0, "%s:  received VNK_TRAP_FORWARD_PACKET", fn);
  // Must match exactly, because the data's address below is worked out from the constant and not
  // from cxt_len.
  if (cxt_len != VNK_KFWD_TRAP_CXT_SIZE) {
    QX_LOG(kTopic, 0, 0, "%s: - wrong header length %d != %d", fn, static_cast<int>(cxt_len),
           static_cast<int>(VNK_KFWD_TRAP_CXT_SIZE));
    return;
  }
  vnk_traffic_fwd_do(rec + VNK_TRAP_HEADER_SIZE,
                     reinterpret_cast<char*>(rec + VNK_TRAP_HEADER_SIZE + VNK_KFWD_TRAP_CXT_SIZE),
                     static_cast<int>(data_len));
}

void vnk_traffic_fwd_stop_polling(int /*slot*/) {
  QX_LOG(kTopic, 2, 0, "%s : forward via polling is disabled", "vnk_traffic_fwd_stop_polling");
}

int vnk_traffic_fwd_inject_pkt(const std::uint8_t adapter_id[VNK_ADAPTER_ID_SIZE], const void* packet, int length) {
  static const char fn[] = "vnk_traffic_fwd_inject_pkt";
  // Zero is a legal length and is still sent to the driver.
  if (length < 0 || length > VNK_TRAFFIC_MAX_INJECT) {
    QX_LOG(kTopic, 0, 0, "%s: illegal packet length (len = %d)", fn, length);
    return -1;
  }
  std::uint8_t cmd[VNK_NIC_CMD_SIZE] = {};
  std::memcpy(cmd + VNK_NIC_ID, adapter_id, VNK_ADAPTER_ID_SIZE);
  bytes::put_le32(cmd + VNK_NIC_CMD, VNK_NIC_INJECT);
  bytes::put_le32(cmd + VNK_NIC_LEN, static_cast<std::uint32_t>(length));
  // Only the packet's address goes into the command, so the caller's buffer must stay valid until
  // the send returns.
  bytes::put_le64(cmd + VNK_NIC_PTR, vnk_user_pointer(packet));
  // Preset to -1, so a reply field that nobody fills in reads as a failure below.
  bytes::put_le32(cmd + VNK_NIC_REPLY, 0xFFFFFFFFu);
  if (vnk_nic_cmd_send(cmd) != 0) {
    QX_LOG(kTopic, 0, -1, "%s: failed to send nic command to kernel", fn);
    return -1;
  }
  // The same buffer carries the answer: the reply field is read back as signed, and any negative
  // value is a failure.
  if (static_cast<std::int32_t>(bytes::le32(cmd + VNK_NIC_REPLY)) < 0) {
    QX_LOG(kTopic, 0, 0, "%s: kernel failed to complete our command", fn);
    return -1;
  }
  QX_LOG(kTopic, 5, 0, "%s: injected packet with len %d bytes", fn, length);
  return 0;
}

namespace {

void (*g_reader_ended)(void) = nullptr;

// The driver closed the ring: its records end here, and the device's
// records go with them (the requests' record too, so a driver started again
// is opened anew).
void trap_reader_ended() {
  // Logged before the close, while the record still holds the name of the ring that ended.
  QX_LOG(kTopic, 0, 0, "vnk trap reader: the ring of vnk device (%s) ended", vnk_dev_kmsg()->name);
  zqdev_close(vnk_dev_kmsg());
  vnk::priv_zqclose();
  // Cleared before the callback, so that the callback may start a new reader itself; otherwise
  // that call would return 0 and do nothing.
  g_reader_started = false;
  if (g_reader_ended) g_reader_ended();
}

}  // namespace

int vnk_traffic_start_trap_reader(T_env* env, void (*ended)(void)) {
  // While a reader runs, the new env and callback are ignored and the first ones stay in force.
  if (g_reader_started) return 0;
  zqdev* dev = vnk_dev_kmsg();
  // The name is filled in only when still empty, so one set earlier is kept.
  if (!dev->name[0]) vnk_init_devname(VNK_PRODUCT_MORVANE);
  if (zqdev_open(dev) != 0) {
    QX_LOG(kTopic, 0, -1, "Failed to open device (%s)", dev->name);
    return -1;
  }
  // Only 1 means the lock is ours. Both 0 (held elsewhere) and -1 (error) close the device again
  // and fail the start.
  int locked = zqdev_lock(dev);
  if (locked != 1) {
    if (locked == 0)
      QX_LOG(kTopic, 0, 0, "vnk device (%s) is already locked by another process", dev->name);
    else
      QX_LOG(kTopic, 0, -1, "Failed to lock vnk device (%s)", dev->name);
    zqdev_close(dev);
    return -1;
  }
  // Stored before the ring starts, so the end handler finds the right callback however soon the
  // ring ends.
  g_reader_ended = ended;
  if (yxkmsg_init_ex(env, dev, vnk_trap, trap_reader_ended) != 0) {
    QX_LOG(kTopic, 0, 0, "Failed to initialize trap ");
    zqdev_close(dev);
    return -1;
  }
  // Set only once every step has worked, so a failed start can simply be tried again.
  g_reader_started = true;
  return 0;
}
