/*
 * Gives the driver its basic services: tagged allocations that remember their size, doubly linked
 * lists built on them, spin locks, copies to and from user memory, checksums and event log output.
 * Failures in the allocator and the user copies are reported through VNK_LOG, which may in turn
 * end in the event log functions here. Log text passes from formatting through the cut at the
 * first newline to splitting into entries of limited length. The event code and the source name
 * are shared by all log calls; vnk_klog changes the code around a single message.
 */
#include "driver/klib/vnk_klib.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "driver/klib/vnk_kdebug.h"
#include "platform/kernel/ctldev.h"

namespace k = plat::kernel;

namespace {

// Space in front of each block for its size. The size takes 4 bytes; the header has 8, so the
// caller's pointer keeps the pool's alignment to 8.
constexpr std::size_t kHeader = 8;
std::atomic<std::uint32_t> g_event_code{ZQDRV_DEFAULT_EVENT_CODE};
std::mutex g_source_mu;
std::string g_source = "\\Driver\\ZQDrv";

}  // namespace

// ---- Allocator

void* vnk_kalloc(std::size_t size, const char* caller) {
  // The comparison keeps size + kHeader from wrapping to a tiny request. Size 0 is valid and
  // yields a block with no usable bytes.
  auto* raw = static_cast<std::uint8_t*>(size > SIZE_MAX - kHeader ? nullptr : k::pool_alloc(size + kHeader, VNK_POOL_TAG));
  if (!raw) {
    VNK_LOG(VNK_DBG_ERROR, "%s: Failed! caller %s\n", "vnk_kalloc", caller);
    return nullptr;
  }
  std::uint32_t s = static_cast<std::uint32_t>(size);
  std::memcpy(raw, &s, 4);
  VNK_LOG(VNK_DBG_MEM, "%s: %s allocated %d bytes @ 0x%x\n", "vnk_kalloc", caller, static_cast<int>(size),
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(raw + kHeader)));
  return raw + kHeader;
}

// Takes pointers from vnk_kalloc, with the size that was asked for there; null is ignored. A
// different size is logged and the block is freed all the same.
void vnk_kfree(void* p, std::size_t size, const char* caller) {
  if (!p) return;
  auto* raw = static_cast<std::uint8_t*>(p) - kHeader;
  VNK_LOG(VNK_DBG_MEM, "%s: %s freed %d bytes @ 0x%x\n", "vnk_kfree", caller, static_cast<int>(size),
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)));
  std::uint32_t stored;
  // Read before pool_free, after which the header may no longer be touched.
  std::memcpy(&stored, raw, 4);
  if (stored != static_cast<std::uint32_t>(size))
    VNK_LOG(VNK_DBG_ERROR | VNK_DBG_MEM, "%s: mismatch in size %u != %u. called by %s\n", "vnk_kfree", stored,
            static_cast<unsigned>(size), caller);
  k::pool_free(raw, VNK_POOL_TAG);
}

// ---- Lists

vnk_list* vnk_list_create(void (*destructor)(void*)) {
  auto* list = static_cast<vnk_list*>(vnk_kalloc(sizeof(vnk_list), "list_alloc"));
  auto* header = static_cast<vnk_list_header*>(vnk_kalloc(sizeof(vnk_list_header), "list_alloc"));
  // Either allocation may have failed; vnk_kfree ignores the null one, so both can be handed to
  // it.
  if (!list || !header) {
    vnk_kfree(list, sizeof(vnk_list), "list_alloc");
    vnk_kfree(header, sizeof(vnk_list_header), "list_alloc");
    return nullptr;
  }
  header->count = 0;
  header->last = nullptr;
  header->destructor = destructor;
  list->header = header;
  list->first = nullptr;
  return list;
}

// A null list means "make one", without a destructor, so callers have to keep the returned
// pointer. Null comes back when memory runs out; the element was then not added, and a list passed
// in is unchanged.
vnk_list* vnk_list_insert(vnk_list* list, void* element, int at_head) {
  bool made = false;
  if (!list) {
    list = vnk_list_create(nullptr);
    if (!list) return nullptr;
    made = true;
  }
  auto* node = static_cast<vnk_list_node*>(vnk_kalloc(sizeof(vnk_list_node), "list_alloc"));
  if (!node) {
    // A list made by this call is unknown to the caller and would leak; the caller's own list is
    // left alone.
    if (made) vnk_list_destroy(list);
    return nullptr;
  }
  node->data = element;
  if (at_head) {
    node->prev = nullptr;
    node->next = list->first;
    if (list->first) list->first->prev = node;
    list->first = node;
    // In an empty list the new node is the first and the last at once.
    if (!list->header->last) list->header->last = node;
  } else {
    node->next = nullptr;
    node->prev = list->header->last;
    if (list->header->last) list->header->last->next = node;
    list->header->last = node;
    if (!list->first) list->first = node;
  }
  list->header->count++;
  return list;
}

vnk_list* vnk_list_insert_head(vnk_list* list, void* element) { return vnk_list_insert(list, element, 1); }
vnk_list* vnk_list_insert_tail(vnk_list* list, void* element) { return vnk_list_insert(list, element, 0); }

namespace {

// Takes the node out of the chain and the count; freeing it and dealing with its data is left to
// the caller. A missing neighbour means the list's own end pointer has to move.
void detach(vnk_list* list, vnk_list_node* node) {
  if (node->prev) node->prev->next = node->next; else list->first = node->next;
  if (node->next) node->next->prev = node->prev; else list->header->last = node->prev;
  list->header->count--;
}

}  // namespace

// Hands the element over without running the destructor, so it now belongs to the caller. Returns
// 0 and leaves *element unset when the list is null or empty.
int vnk_list_take_first(vnk_list* list, void** element) {
  if (!list || !list->first) return 0;
  vnk_list_node* node = list->first;
  detach(list, node);
  *element = node->data;
  vnk_kfree(node, sizeof(vnk_list_node), "list_alloc");
  return 1;
}

// Unlike vnk_list_take_first, this runs the destructor on the element. The node must belong to
// this list and is gone afterwards, so fetch its successor before the call.
int vnk_list_unlink(vnk_list* list, vnk_list_node* node) {
  if (!list || !node) return -1;
  detach(list, node);
  if (list->header->destructor) list->header->destructor(node->data);
  vnk_kfree(node, sizeof(vnk_list_node), "list_alloc");
  return 0;
}

void vnk_list_destroy(vnk_list* list) {
  if (!list) return;
  vnk_list_node* node = list->first;
  while (node) {
    // Saved first, because the node is freed before the loop moves on.
    vnk_list_node* next = node->next;
    if (list->header->destructor) list->header->destructor(node->data);
    vnk_kfree(node, sizeof(vnk_list_node), "list_alloc");
    node = next;
  }
  vnk_kfree(list->header, sizeof(vnk_list_header), "list_alloc");
  vnk_kfree(list, sizeof(vnk_list), "list_alloc");
}

// These accept null, so a walk over a missing list simply ends at once.
int vnk_list_count(const vnk_list* list) { return list ? list->header->count : 0; }
vnk_list_node* vnk_list_first(const vnk_list* list) { return list ? list->first : nullptr; }
vnk_list_node* vnk_list_next(const vnk_list_node* node) { return node ? node->next : nullptr; }
void* vnk_list_data(const vnk_list_node* node) { return node ? node->data : nullptr; }

// ---- Locks and atomics

// A lock is ready from its construction; initialising it again (a ring made
// anew while a reader polls it) must not disturb a holder.
void vnk_lock_init(vnk_lock*) {}
void vnk_lock_acquire(vnk_lock* l) {
  // The old level stays in a local until the lock is held. Writing it to l->irql any earlier could
  // overwrite the level the current holder needs for its release.
  k::KIRQL old = k::acquire_spin_lock(&l->lock);
  l->irql = old;
}
void vnk_lock_release(vnk_lock* l) { k::release_spin_lock(&l->lock, l->irql); }
void vnk_lock_free(vnk_lock*) {}
long vnk_atomic_set(std::atomic<long>* cell, long value) { return cell->exchange(value); }
// Returns the previous value: of several callers that find the cell at 0, exactly one gets 0 back.
long vnk_atomic_test_and_set(std::atomic<long>* cell) { return cell->exchange(1); }

// ---- User memory

int zqdrv_probe_and_read(std::uint64_t user_source, void* destination, std::size_t length) {
  return k::user_read(user_source, destination, length) ? 0 : -1;
}

int zqdrv_probe_and_write(const void* source, std::uint64_t user_destination, std::size_t length) {
  return k::user_write(user_destination, source, length) ? 0 : -1;
}

// Turns a failed read into result 14 and logs it with the caller's description. The addresses in
// the log are cut to their low 32 bits.
int zqdrv_copyin(std::uint64_t user_source, void* destination, std::size_t length, const char* description) {
  int r = zqdrv_probe_and_read(user_source, destination, length);
  if (r == 0) return 0;
  VNK_LOG(VNK_DBG_DRIVER, "zqdrv_copyin: %s: copyin(%x,%x,%d) failed returning %d\n", description,
          static_cast<unsigned>(user_source), static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(destination)),
          static_cast<int>(length), r);
  return 14;
}

int zqdrv_copyout(const void* source, std::uint64_t user_destination, std::size_t length, const char* description) {
  int r = zqdrv_probe_and_write(source, user_destination, length);
  if (r == 0) return 0;
  VNK_LOG(VNK_DBG_DRIVER, "zqdrv_copyout: %s: copyout(%x,%x,%d) failed returning %d\n", description,
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(source)), static_cast<unsigned>(user_destination),
          static_cast<int>(length), r);
  return 14;
}

// ---- Byte order and checksums

std::uint32_t vnk_ntohl(std::uint32_t v) { return __builtin_bswap32(v); }
// Swaps the bytes unconditionally, which suits a little-endian host; the same call converts in
// both directions.
std::uint16_t vnk_ntohs(std::uint16_t v) { return __builtin_bswap16(v); }

// Adds big-endian 16-bit words without folding the carries, so the caller has to fold. Bytes 01 02
// 03 give 0x0102 + 0x0300 = 0x0402: an odd last byte counts as the high half. The sum cannot wrap
// for up to 131074 bytes.
std::uint32_t vnk_ip_checksum_sum(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  if (length & 1) sum += std::uint32_t(p[length - 1]) << 8;
  return sum;
}

// Computes the value the checksum field should hold, whatever it holds now, so a correct header
// returns its own field. The length comes from the low half of the first byte, in units of 4: 0x45
// means 20 bytes. At least 12 bytes must be readable, as the field at offset 10 is read regardless
// of that length.
std::uint16_t vnk_ip_header_checksum(const void* ipv4_header) {
  const auto* h = static_cast<const std::uint8_t*>(ipv4_header);
  std::size_t len = std::size_t(h[0] & 0x0F) * 4;
  std::uint32_t sum = vnk_ip_checksum_sum(h, len);
  std::uint32_t stored = std::uint32_t(h[10]) << 8 | h[11];
  // Subtract the stored field in ones-complement arithmetic.
  sum += 0xFFFF - stored;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  std::uint16_t r = static_cast<std::uint16_t>(~sum & 0xFFFF);
  // 0xFFFF and 0 both stand for zero in ones-complement arithmetic; 0 is the form returned.
  return r == 0xFFFF ? 0 : r;
}

// ---- Event log

void zqdrv_set_event_code(std::uint32_t code) { g_event_code.store(code); }
void zqdrv_reset_event_code() { g_event_code.store(ZQDRV_DEFAULT_EVENT_CODE); }

void zqdrv_set_log_source(const std::string& source) {
  std::lock_guard<std::mutex> lock(g_source_mu);
  g_source = source;
}

int zqdrv_write_error_log_entry(std::uint32_t event_code, std::uint32_t unique_value, std::uint32_t final_status,
                                const char* text) {
  std::size_t len = std::strlen(text);
  // 48 + 2 * 52 = 152, so 51 characters is the longest text accepted. Longer text is dropped,
  // still with result 0; zqdrv_log_text splits it beforehand.
  if (48 + 2 * (len + 1) > 152) return 0;  // larger than an entry may be
  k::event_log_entry e;
  e.error_code = event_code;
  e.unique_value = unique_value;
  e.final_status = final_status;
  for (std::size_t i = 0; i < len; ++i)
    e.text.push_back(static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(text[i]))));
  {
    // The lock covers just the copy of the name and is released before the entry is written.
    std::lock_guard<std::mutex> lock(g_source_mu);
    e.source = g_source;
  }
  k::io_write_error_log_entry(e);
  return 0;
}

// Splits long text into entries of at most 51 characters, with "-->" marking where it continues.
// 120 characters become three entries: the first 48, then 45 between two arrows, then the
// remaining 27 after one arrow.
void zqdrv_log_text(const char* text, std::uint32_t event_code) {
  std::string t(text);
  if (t.size() <= 51) {
    zqdrv_write_error_log_entry(event_code, 1, 0, t.c_str());
    return;
  }
  zqdrv_write_error_log_entry(event_code, 1, 0, (t.substr(0, 48) + "-->").c_str());
  std::size_t pos = 48;
  while (pos < t.size()) {
    std::size_t rest = t.size() - pos;
    // The last piece has one arrow, so it may hold 48 characters, against 45 for a middle piece.
    if (rest <= 48) {
      zqdrv_write_error_log_entry(event_code, 1, 0, ("-->" + t.substr(pos)).c_str());
      break;
    }
    zqdrv_write_error_log_entry(event_code, 1, 0, ("-->" + t.substr(pos, 45) + "-->").c_str());
    pos += 45;
  }
}

// Everything from the first newline on is dropped, so one call logs one line. The event code is
// read at this moment, which is how vnk_klog influences it.
void zqdrv_log_line(const char* text) {
  std::string t(text);
  std::size_t nl = t.find('\n');
  if (nl != std::string::npos) t.resize(nl);
  zqdrv_log_text(t.c_str(), g_event_code.load());
}

// Returns the number of characters actually stored, not the length the full text would have had.
// On a formatting error the buffer becomes an empty string; with size 0 it is not touched.
int zqdrv_vformat(char* buffer, std::size_t size, const char* format, va_list args) {
  if (size == 0) return 0;
  int n = std::vsnprintf(buffer, size, format, args);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return n >= static_cast<int>(size) ? static_cast<int>(size) - 1 : n;
}

// Text beyond 1023 characters is cut. The argument list is used up, so a caller that needs it
// again must copy it first.
int zqdrv_vkdprintf(const char* format, va_list args) {
  char buf[1024];
  int n = zqdrv_vformat(buf, sizeof buf, format, args);
  zqdrv_log_line(buf);
  return n;
}

int zqdrv_kdprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = zqdrv_vkdprintf(format, ap);
  va_end(ap);
  return n;
}

int vnk_klog(const char*, int target, int level, int, const char* format, ...) {
  if (target == 1) {
    VNK_LOG(VNK_DBG_WARN, "%s: log_target_logfile not implemented yet\n", "vnk_klog");
    return -1;
  }
  if (target != 0) {
    VNK_LOG(VNK_DBG_WARN, "%s: called with unknown log target (%d)\n", "vnk_klog", target);
    return -1;
  }
  // Levels other than 1, 2 and 3 use the default event code.
  std::uint32_t code = level == 1 ? 0x80000002 : level == 2 ? 0x40000003 : level == 3 ? 4 : ZQDRV_DEFAULT_EVENT_CODE;
  // Has to be set before the message is logged, because zqdrv_log_line takes the code from there,
  // and reset afterwards so that later lines get the default again.
  zqdrv_set_event_code(code);
  va_list ap;
  va_start(ap, format);
  zqdrv_vkdprintf(format, ap);
  va_end(ap);
  zqdrv_reset_event_code();
  return 0;
}

// Formats 1 and 2 take one string argument; the fallback for an unknown id takes none, so
// arguments passed along with it are ignored.
const char* vnk_log_format(int id) {
  switch (id) {
    case 1: return "Unexpected dhcp message: Server message %s came from client side";
    case 2: return "Unexpected system event:OS removed %s while in use";
    default: return "Error: Bad log format id";
  }
}
