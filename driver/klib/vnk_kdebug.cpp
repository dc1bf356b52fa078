/*
 * Keeps the driver's log text in one circular buffer, guarded by one spin lock, and carries out
 * the commands that control it. A log site first tests the topic mask without the lock;
 * vnk_kdebug_printf then formats the text, appends it as a record and falls back to the event log
 * unless the ring is running. Records have a 4-byte header, two tag characters and a big-endian
 * 16-bit length, followed by the data, and may wrap around the end. Functions ending in _locked
 * expect the caller to hold the ring's lock. vnk_kdebug_handle_cmd reads its arguments from the
 * request block and writes results back into it.
 */
#include "driver/klib/vnk_kdebug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/klib/vnk_klib.h"
#include "platform/base/bytes.h"

namespace bytes = plat::bytes;

std::atomic<std::uint32_t> vnk_kdebug_mask{VNK_KDEBUG_DEFAULT_MASK};

namespace {

constexpr const char* kProduct = "Zorquin Loomwire";
// Requested sizes are clamped to the range from 1 KiB to 16 MiB.
constexpr std::uint32_t kMinSize = 1024;
constexpr std::uint32_t kMaxSize = 0x1000000;

struct Topic {
  const char* name;
  std::uint32_t bit;
};
// Names are matched exactly, case included. A listing needs room for all 17 entries, so adding a
// topic also raises the capacity that callers must offer.
constexpr Topic kTopics[] = {
    {"driver", VNK_DBG_DRIVER},   {"error", VNK_DBG_ERROR},     {"warn", VNK_DBG_WARN},
    {"ndis", VNK_DBG_NDIS},       {"packet", VNK_DBG_PACKET},   {"mem", VNK_DBG_MEM},
    {"init", VNK_DBG_INIT},       {"ioctl", VNK_DBG_IOCTL},     {"redirect", VNK_DBG_REDIRECT},
    {"arp", VNK_DBG_ARP},         {"vdhcp", VNK_DBG_VDHCP},     {"vnic", VNK_DBG_VNIC},
    {"rtm", VNK_DBG_RTM},         {"filter", VNK_DBG_FILTER},   {"softirq", VNK_DBG_SOFTIRQ},
    {"plo", VNK_DBG_PLO},         {"forward", VNK_DBG_FORWARD},
};
constexpr int kTopicCount = static_cast<int>(sizeof kTopics / sizeof kTopics[0]);

// The ring; every field under `lock`.
struct Ring {
  vnk_lock lock;
  std::uint8_t* buf = nullptr;
  std::uint32_t size = 0;
  // Offset of the oldest record. Equal to write means empty, so put_locked leaves at least one
  // byte free to keep a full ring distinct.
  std::uint32_t read = 0;
  // Offset where the next header goes; like read, it is kept below size.
  std::uint32_t write = 0;
  // A buffer may exist without running: it still takes records, but the text then goes to the
  // event log too and opcode 8 refuses to read.
  bool running = false;
  // Limits the "buffer is full" message to one until the next read or re-initialisation.
  bool full_reported = false;
  bool in_use = false;
};
Ring g;

// What a locked operation wants logged once the lock is released.
struct Deferred {
  std::string text;
};

// Splits the copy at the end of the buffer. With size 1024, at 1020 and len 10, 4 bytes go to the
// end and 6 to the start. Needs at below size and len no larger than size.
void copy_in_ring(std::uint32_t at, const void* data, std::uint32_t len) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t first = std::min(len, g.size - at);
  std::memcpy(g.buf + at, p, first);
  std::memcpy(g.buf, p + first, len - first);
}

void copy_from_ring(std::uint32_t at, void* out, std::uint32_t len) {
  auto* p = static_cast<std::uint8_t*>(out);
  std::uint32_t first = std::min(len, g.size - at);
  std::memcpy(p, g.buf + at, first);
  std::memcpy(p + first, g.buf, len - first);
}

// Length of the data alone; the 4 header bytes are not counted. The header itself may wrap, hence
// the copy.
std::uint32_t record_length(std::uint32_t at) {
  std::uint8_t h[4];
  copy_from_ring(at, h, 4);
  return bytes::be16(h + 2);
}

void free_locked() {
  vnk_kfree(g.buf, g.size, "vnk_kdebug");
  g.buf = nullptr;
  g.size = 0;
  g.running = false;
}

// Drops the oldest records until `missing` more bytes are free (and 4 for
// the lost marker when the ring runs).
int make_room_locked(std::int64_t missing) {
  std::int64_t space = -missing;
  // The 4 bytes for the marker are reserved before dropping starts, so writing it cannot eat into
  // the space just gained.
  if (g.running) space -= 4;
  while (space < 0) {
    if (g.read == g.write) return -1;  // nothing left to drop
    std::uint32_t skip = record_length(g.read);
    // No valid record can be this long, so the indices or headers are no longer usable. The ring
    // is given up and logging is switched off by clearing the mask.
    if (skip >= g.size) {
      char line[160];
      std::snprintf(line, sizeof line, "%s: vnk_kdebug_put (#1): skip=%d, read=%d, write=%d, space=%d\n", kProduct,
                    static_cast<int>(skip), static_cast<int>(g.read), static_cast<int>(g.write),
                    static_cast<int>(space));
      zqdrv_log_line(line);
      free_locked();
      vnk_kdebug_mask.store(0);
      return -1;
    }
    g.read = (g.read + 4 + skip) % g.size;
    // With 15 bytes missing and the ring running, space starts at -19; dropping a record with 30
    // data bytes frees 34 and ends the loop at 15.
    space += 4 + skip;
  }
  if (g.running) {
    // Steps back into the space just freed, so the marker becomes the oldest record. The next
    // overflow drops it first and puts a new one in its place.
    g.read = (g.read + g.size - 4) % g.size;
    const std::uint8_t marker[4] = {'F', 'F', 0, 0};
    copy_in_ring(g.read, marker, 4);
  }
  return 0;
}

// Appends one record, or drops it silently when there is no buffer or it cannot fit. The length
// field has 16 bits, so len must stay below 65536.
void put_locked(char op, char sub, const void* data, std::uint32_t len) {
  if (!g.buf || !data) return;
  std::int64_t need = std::int64_t(len) + 4;
  std::int64_t free = std::int64_t(g.read) - std::int64_t(g.write);
  // Covers both the wrapped case and the empty ring, where the difference is 0 and the whole size
  // is free.
  if (free <= 0) free += g.size;
  if (free <= need) {
    // Such a record would not fit even an empty ring, so no older records are sacrificed for it.
    if (need >= g.size) return;
    // Goes straight to the event log: VNK_LOG would come back through vnk_kdebug_printf and ask
    // for the lock held here.
    if (g.running && !g.full_reported) zqdrv_kdprintf("%s: vnk_kdebug_put: buffer is full\n", kProduct);
    // The extra byte keeps write from landing on read, which would make a full ring look empty.
    if (make_room_locked(need - free + 1) != 0) return;
    if (g.running) g.full_reported = true;
  }
  std::uint8_t h[4] = {static_cast<std::uint8_t>(op), static_cast<std::uint8_t>(sub), 0, 0};
  bytes::put_be16(h + 2, static_cast<std::uint16_t>(len));
  copy_in_ring(g.write, h, 4);
  copy_in_ring((g.write + 4) % g.size, data, len);
  g.write = static_cast<std::uint32_t>((std::uint64_t(g.write) + 4 + len) % g.size);
}

// Returns the clamped size, or -1 without memory. A buffer of the same size is reused, but its
// records are discarded in any case; one of another size is freed before the new allocation, so a
// failure leaves no ring at all.
int buf_init_locked(std::uint32_t size, bool start) {
  size = std::clamp(size, kMinSize, kMaxSize);
  if (g.buf && g.size != size) free_locked();
  if (!g.buf) {
    g.buf = static_cast<std::uint8_t*>(vnk_kalloc(size, "vnk_kdebug"));
    if (!g.buf) return -1;
    g.size = size;
  }
  // The ring begins with an empty record tagged SS, which is why write starts at 4.
  const std::uint8_t start_record[4] = {'S', 'S', 0, 0};
  std::memcpy(g.buf, start_record, 4);
  g.read = 0;
  g.write = 4;
  g.full_reported = false;
  g.running = start;
  return static_cast<int>(size);
}

// Without free_buffer, a running ring is replaced by a fresh, stopped one of the default size,
// while a buffer that was already stopped stays with its records. The topic mask is reset too: to
// the default, or to 0 when the buffer goes for good.
void stop_locked(bool free_buffer) {
  if (g.buf && (g.running || free_buffer)) free_locked();
  g.running = false;
  if (!free_buffer && !g.buf) buf_init_locked(VNK_KDEBUG_DEFAULT_SIZE, false);
  vnk_kdebug_mask.store(free_buffer ? 0 : VNK_KDEBUG_DEFAULT_MASK);
}

// A name field of at most 32 bytes, not necessarily terminated.
std::string bounded(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

const Topic* find_topic(const std::string& name) {
  for (const Topic& t : kTopics)
    if (name == t.name) return &t;
  return nullptr;
}

// Request layout: name at 4, index at 36, capacity in records at 44, caller's address at 48. The
// module is chosen by index 0, or by a negative index together with the name "vnk". On success the
// count replaces the capacity and the name is filled in.
int list_topics(std::uint8_t* req, bool enabled_only) {
  int index = static_cast<int>(bytes::le32(req + 36));
  std::string name = bounded(req + 4, 32);
  if (index > 0 || (index < 0 && (name.empty() || name != "vnk"))) return 6;
  int capacity = static_cast<int>(bytes::le32(req + 44));
  // Room for the full table is required even when just the enabled topics are wanted.
  if (capacity < kTopicCount) return 7;
  std::uint64_t user = bytes::le64(req + 48);
  std::size_t bytes_out = std::size_t(kTopicCount) * VNK_KDEBUG_TOPIC_SIZE;
  auto* records = static_cast<std::uint8_t*>(vnk_kalloc(bytes_out, "vnk_kdebug_list"));
  if (!records) return 12;
  // Clearing terminates the names and keeps old pool contents from reaching the caller.
  std::memset(records, 0, bytes_out);
  std::uint32_t mask = vnk_kdebug_mask.load();
  int count = 0;
  for (const Topic& t : kTopics) {
    if (enabled_only && !(mask & t.bit)) continue;
    std::memcpy(records + count * VNK_KDEBUG_TOPIC_SIZE, t.name, std::strlen(t.name));
    ++count;
  }
  int r = zqdrv_copyout(records, user, std::size_t(count) * VNK_KDEBUG_TOPIC_SIZE, "kdebug - topics");
  vnk_kfree(records, bytes_out, "vnk_kdebug_list");
  if (r) return 14;
  bytes::put_le32(req + 44, static_cast<std::uint32_t>(count));
  std::memcpy(req + 4, "vnk", 4);
  return 0;
}

// All names are checked before the mask is touched, so one unknown name leaves every topic as it
// was. The count limit bounds the allocation to 64 * 36 = 2304 bytes.
int set_topics(std::uint8_t* req, bool add) {
  int count = static_cast<int>(bytes::le32(req + 4));
  if (count < 0 || count > VNK_KDEBUG_MAX_TOPIC_RECORDS) return 22;
  std::uint64_t user = bytes::le64(req + 8);
  std::size_t n = std::size_t(count) * VNK_KDEBUG_TOPIC_SIZE;
  auto* records = static_cast<std::uint8_t*>(vnk_kalloc(n, "vnk_kdebug_set"));
  if (!records) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate memory\n", "vnk_kdebug_set_topics");
    return 12;
  }
  int result = zqdrv_copyin(user, records, n, "kdebug - set topics") ? 14 : 0;
  for (int i = 0; result == 0 && i < count; ++i) {
    std::string name = bounded(records + i * VNK_KDEBUG_TOPIC_SIZE, 32);
    if (name != "all" && !find_topic(name)) {
      VNK_LOG(VNK_DBG_IOCTL, "%s: unknown option %s\n", "vnk_kdebug_set_topics", name.c_str());
      result = 22;
    }
  }
  if (result == 0) {
    std::uint32_t mask = vnk_kdebug_mask.load();
    for (int i = 0; i < count; ++i) {
      std::string name = bounded(records + i * VNK_KDEBUG_TOPIC_SIZE, 32);
      // find_topic cannot return null here, as the loop above has accepted each name in this same
      // copy.
      std::uint32_t bits = name == "all" ? 0xFFFFFFFFu : find_topic(name)->bit;
      mask = add ? (mask | bits) : (mask & ~bits);
    }
    vnk_kdebug_mask.store(mask);
    // Logged under the new mask, so removing the ioctl topic also silences this line.
    VNK_LOG(VNK_DBG_IOCTL, "%s: debugging mask for module %s set to %x\n", "vnk_kdebug_set_topics", "vnk", mask);
  }
  vnk_kfree(records, n, "vnk_kdebug_set");
  return result;
}

// Opcode 8: whole records, at most the capacity, taken from the ring under
// the lock and copied to the caller after it is released.
int read_records(std::uint8_t* req) {
  int capacity = static_cast<int>(bytes::le32(req + 4));
  if (capacity < 0) capacity = 0;
  std::uint64_t user = bytes::le64(req + 8);
  std::uint8_t* copy = nullptr;
  std::uint32_t n = 0;
  vnk_lock_acquire(&g.lock);
  if (!g.buf || !g.running) {
    vnk_lock_release(&g.lock);
    VNK_LOG(VNK_DBG_IOCTL, "%s: no buffer\n", "vnk_kdebug_read");
    return 6;
  }
  std::int64_t avail = std::int64_t(g.write) - std::int64_t(g.read);
  if (avail < 0) avail += g.size;
  // When not everything fits, records are counted until the next would exceed the capacity. With
  // 100 bytes of room and records of 40, 50 and 30 bytes, headers included, 90 bytes are taken. If
  // even the first is too long, the call succeeds with length 0.
  if (avail > capacity) {
    std::uint32_t at = g.read;
    while (true) {
      std::uint32_t len = 4 + record_length(at);
      if (n + len > static_cast<std::uint32_t>(capacity) || n + len > avail) break;
      n += len;
      at = (at + len) % g.size;
    }
  } else {
    n = static_cast<std::uint32_t>(avail);
  }
  if (n) {
    copy = static_cast<std::uint8_t*>(vnk_kalloc(n, "vnk_kdebug_read"));
    if (!copy) {
      vnk_lock_release(&g.lock);
      return 12;
    }
    copy_from_ring(g.read, copy, n);
    // The records leave the ring here, before the copy to the caller, so a later result of 14 does
    // not put them back.
    g.read = (g.read + n) % g.size;
  }
  g.full_reported = false;
  vnk_lock_release(&g.lock);
  int r = n ? zqdrv_copyout(copy, user, n, "kdebug - read") : 0;
  vnk_kfree(copy, n, "vnk_kdebug_read");
  if (r) return 14;
  bytes::put_le32(req + 4, n);
  return 0;
}

}  // namespace

int vnk_kdebug_printf(const char* format, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, format);
  // vsnprintf uses up ap, and the event log path formats the arguments a second time, so it needs
  // its own copy.
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  bool to_event_log = true;
  vnk_lock_acquire(&g.lock);
  if (g.buf) {
    // The terminating zero is stored as part of the record, hence n + 1. Text that did not fit the
    // local buffer is not put in the ring.
    if (n >= 0 && n < static_cast<int>(sizeof text)) put_locked('R', 'R', text, static_cast<std::uint32_t>(n) + 1);
    to_event_log = !g.running;
  }
  vnk_lock_release(&g.lock);
  // Called after the lock is released. The result is 0 when the ring alone took the text.
  int r = to_event_log ? zqdrv_vkdprintf(format, again) : 0;
  va_end(again);
  return r;
}

int vnk_kdebug_init() {
  vnk_lock_acquire(&g.lock);
  bool was = g.in_use;
  g.in_use = true;
  vnk_lock_release(&g.lock);
  if (was) VNK_LOG(VNK_DBG_INIT, "%s: already using kernel debug system\n", "vnk_kdebug_init");
  return 0;
}

// Frees the ring and clears the mask, so VNK_LOG sites stay quiet afterwards until topics are
// enabled again.
void vnk_kdebug_fini() {
  vnk_lock_acquire(&g.lock);
  bool was = g.in_use;
  if (was) {
    stop_locked(true);
    g.in_use = false;
  }
  vnk_lock_release(&g.lock);
  if (!was) VNK_LOG(VNK_DBG_INIT, "%s: kernel debug system was not in use\n", "vnk_kdebug_fini");
}

int vnk_kdebug_buf_init(std::uint32_t size, bool start) {
  vnk_lock_acquire(&g.lock);
  int r = buf_init_locked(size, start);
  vnk_lock_release(&g.lock);
  // Repeats the clamp of buf_init_locked for the messages, which wait until the lock is released
  // because logging takes it again.
  std::uint32_t clamped = std::clamp(size, kMinSize, kMaxSize);
  if (r < 0)
    VNK_LOG(VNK_DBG_ERROR, "%s: Failed to allocate debugging buffer (%dK)\n", kProduct,
            static_cast<int>(clamped / 1024));
  else if (start)
    VNK_LOG(VNK_DBG_INIT, "%s: Initializing debugging buffer to size %dK\n", kProduct,
            static_cast<int>(clamped / 1024));
  return r;
}

void vnk_kdebug_stop(bool free_buffer) {
  vnk_lock_acquire(&g.lock);
  stop_locked(free_buffer);
  vnk_lock_release(&g.lock);
}

int vnk_kdebug_handle_cmd(std::uint8_t* req) {
  int opcode = static_cast<int>(bytes::le32(req));
  // Reads are not logged, since with this topic enabled each poll of the ring would add a record
  // for the next poll to find.
  if (opcode != 8) VNK_LOG(VNK_DBG_PLO, "%s: opcode =%d\n", "vnk_kdebug_handle_cmd", opcode);
  switch (opcode) {
    case 0: {
      // Size 0 asks for the default. Starting a ring that already runs empties it.
      std::uint32_t size = bytes::le32(req + 4);
      return vnk_kdebug_buf_init(size ? size : VNK_KDEBUG_DEFAULT_SIZE, true) < 0 ? 12 : 0;
    }
    case 1: {
      vnk_lock_acquire(&g.lock);
      std::uint32_t size = g.buf ? g.size : 0;
      vnk_lock_release(&g.lock);
      bytes::put_le32(req + 4, size);
      return 0;
    }
    case 2:
      vnk_kdebug_stop(false);
      return 0;
    case 3:
    case 4:
      return list_topics(req, opcode == 4);
    case 5:
    case 6:
      return set_topics(req, opcode == 5);
    case 8:
      return read_records(req);
    default:
      VNK_LOG(VNK_DBG_WARN, "%s: unkonown command (%d)\n", "vnk_kdebug_handle_cmd", opcode);
      return 22;
  }
}

// Taking all four values under one lock hold keeps the indices consistent with each other.
vnk_kdebug_state vnk_kdebug_snapshot() {
  vnk_lock_acquire(&g.lock);
  vnk_kdebug_state s{g.buf ? g.size : 0, g.running, g.read, g.write};
  vnk_lock_release(&g.lock);
  return s;
}
