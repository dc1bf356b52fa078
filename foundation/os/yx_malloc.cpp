// Pool allocator: size classes of 4-byte words, 4092-byte pages carved into
// 256-byte aligned chunks, LIFO free lists per page.
//
// Layout on this 64-bit build. The allocator was laid out for 4-byte
// pointers; what changed and why:
// - The page header holds two pointers, so it is 32 bytes (four ints and two
//   pointers); the first chunk starts at the first 256-byte boundary at
//   least 32 bytes after the page start.
// - A chunk's first word, the address of its page, is 8 bytes, so 248 bytes
//   (62 words) of a chunk hold blocks instead of 63 words. The first block
//   of a chunk is therefore 8-aligned and blocks of a class whose size is a
//   multiple of 8 stay 8-aligned; a record holding pointers always has such
//   a size, so it is always aligned for them.
// - A free block links to the next one by its 32-bit offset from the page
//   start (0 ends the list), since a 4-byte block cannot hold a pointer.
// Unchanged: classes of 4·c bytes (c = 1..25), 4092-byte pages from malloc,
// the page found by rounding a block down to 256 bytes, free lists that hand
// out the highest address first, full pages leaving their class list and
// rejoining it at the tail, empty pages returned to the runtime at once.
#include "foundation/os/yx_malloc.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/log/qxerror.h"
#include "foundation/os/mt.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define YX_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define YX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define YX_POISON(p, n) ((void)(p), (void)(n))
#define YX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kMaxBlock = 100;
constexpr int kClasses = 25;
constexpr size_t kPageSize = 4092;
constexpr uintptr_t kChunkSize = 256;
constexpr size_t kChunkWord = sizeof(void *);

struct YxPage {
  int cls;             // block size in 4-byte words
  int free_blocks;
  int capacity;        // blocks in the page
  uint32_t free_list;  // page offset of the first free block, 0 for none
  YxPage *next;        // class list
  YxPage *prev;
};
static_assert(sizeof(YxPage) == 32);

struct ClassList {
  YxPage *head;
  YxPage *tail;
};

ClassList g_classes[kClasses + 1];
int g_pages_in_use;

std::atomic<MtMutex *> g_lock{nullptr};
// The thread that took the lock through yx_malloc_lock, 0 for none. Only that
// thread stores its own id, so the holder test needs no ordering.
std::atomic<pthread_t> g_holder{0};

bool zq_check_leaks() {
  // Read on first use, so every block, also one allocated by a start-up
  // initialiser that runs before ours, is served and freed the same way.
  static const bool on = getenv("ZQ_CHECK_LEAKS") != nullptr;
  return on;
}

// Start-up initialiser: says so when the leak-check mode is on.
struct InitZqCheckLeaks {
  InitZqCheckLeaks() { _init_zq_check_leaks(); }
  static void _init_zq_check_leaks() {
    if (zq_check_leaks())
      QxReportError(0, 0, "_init_zq_check_leaks: ZQ_CHECK_LEAKS mechanism is on");
  }
} g_init_zq_check_leaks;

MtMutex *lock_get(const char *who) {
  MtMutex *m = g_lock.load(std::memory_order_acquire);
  if (m)
    return m;
  MtGlobalLock();
  m = g_lock.load(std::memory_order_relaxed);
  if (!m) {
    m = MtMutexCreate(nullptr);
    if (m)
      g_lock.store(m, std::memory_order_release);
  }
  MtGlobalUnlock();
  if (!m)
    QxReportError(0, -1, "%s: CreateMutex failed", who);
  return m;
}

bool holds_lock() { return pthread_equal(g_holder.load(std::memory_order_relaxed), pthread_self()); }

// Takes the lock unless this thread holds it through yx_malloc_lock. Returns
// the lock to release afterwards, none when there is nothing to release;
// `ok` tells whether the caller may go on.
MtMutex *enter(const char *who, bool &ok) {
  ok = true;
  if (holds_lock())
    return nullptr;
  MtMutex *m = lock_get(who);
  if (!m || MtMutexLock(m) != 0) {
    if (m)
      QxReportError(0, -1, "%s: request for mutex ownership failed", who);
    ok = false;
    return nullptr;
  }
  return m;
}

void leave(MtMutex *m) {
  if (m)
    MtMutexUnlock(m);
}

char *page_base(YxPage *pg) { return reinterpret_cast<char *>(pg); }

YxPage *page_of(const void *block) {
  YxPage *pg;
  std::memcpy(&pg, reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(block) & ~(kChunkSize - 1)),
              sizeof pg);
  return pg;
}

uint32_t link_of(const char *block) {
  uint32_t off;
  std::memcpy(&off, block, sizeof off);
  return off;
}

void push_free(YxPage *pg, char *block) {
  uint32_t next = pg->free_list;
  std::memcpy(block, &next, sizeof next);
  pg->free_list = static_cast<uint32_t>(block - page_base(pg));
  YX_POISON(block, size_t(pg->cls) * 4);
}

void list_unlink(ClassList &cl, YxPage *pg) {
  (pg->prev ? pg->prev->next : cl.head) = pg->next;
  (pg->next ? pg->next->prev : cl.tail) = pg->prev;
  pg->next = pg->prev = nullptr;
}

void list_append(ClassList &cl, YxPage *pg) {
  pg->next = nullptr;
  pg->prev = cl.tail;
  (cl.tail ? cl.tail->next : cl.head) = pg;
  cl.tail = pg;
}

// A new page of class `cls` with every block on its free list, pushed in
// address order so that the highest address is handed out first.
YxPage *page_new(int cls) {
  char *base = static_cast<char *>(malloc(kPageSize));
  if (!base)
    return nullptr;
  YxPage *pg = reinterpret_cast<YxPage *>(base);
  *pg = YxPage{cls, 0, 0, 0, nullptr, nullptr};
  const size_t bsize = size_t(cls) * 4;
  const uintptr_t end = reinterpret_cast<uintptr_t>(base) + kPageSize;
  uintptr_t chunk = (reinterpret_cast<uintptr_t>(base) + sizeof(YxPage) + kChunkSize - 1) & ~(kChunkSize - 1);
  for (; chunk + kChunkWord + bsize <= end; chunk += kChunkSize) {
    std::memcpy(reinterpret_cast<void *>(chunk), &pg, sizeof pg);
    const uintptr_t limit = chunk + kChunkSize < end ? chunk + kChunkSize : end;
    for (uintptr_t b = chunk + kChunkWord; b + bsize <= limit; b += bsize) {
      push_free(pg, reinterpret_cast<char *>(b));
      pg->capacity++;
    }
  }
  pg->free_blocks = pg->capacity;
  g_pages_in_use++;
  return pg;
}

void page_delete(YxPage *pg) {
  YX_UNPOISON(pg, kPageSize);
  free(pg);
  g_pages_in_use--;
}

void *alloc_locked(size_t n) {
  const int cls = int((n + 3) / 4);
  ClassList &cl = g_classes[cls];
  YxPage *pg = cl.head;
  if (!pg) {
    pg = page_new(cls);
    if (!pg) {
      QxReportError(0, -1, "malloc failed");
      return nullptr;
    }
    list_append(cl, pg);
  }
  char *block = page_base(pg) + pg->free_list;
  YX_UNPOISON(block, size_t(cls) * 4);
  pg->free_list = link_of(block);
  if (--pg->free_blocks == 0)
    list_unlink(cl, pg);
  return block;
}

void free_locked(void *block) {
  YxPage *pg = page_of(block);
  ClassList &cl = g_classes[pg->cls];
  const bool was_listed = pg->free_blocks > 0;
  pg->free_blocks++;
  if (pg->free_blocks == pg->capacity) {
    if (was_listed)
      list_unlink(cl, pg);
    page_delete(pg);
    return;
  }
  push_free(pg, static_cast<char *>(block));
  if (!was_listed)
    list_append(cl, pg);
}

}  // namespace

void *yx_malloc(size_t n) {
  if (zq_check_leaks())
    return malloc(n);
  if (n == 0)
    n = 1;
  if (n > kMaxBlock)
    abort();
  bool ok;
  MtMutex *m = enter("yx_malloc", ok);
  if (!ok)
    return nullptr;
  void *block = alloc_locked(n);
  leave(m);
  return block;
}

void yx_free(void *block) {
  if (zq_check_leaks()) {
    free(block);
    return;
  }
  if (!block)
    return;
  bool ok;
  MtMutex *m = enter("yx_free", ok);
  if (!ok)
    return;
  free_locked(block);
  leave(m);
}

int yx_malloc_lock(void) {
  MtMutex *m = lock_get("yx_malloc");
  if (!m || MtMutexLock(m) != 0) {
    QxPrintRaw(0, -1, "yx_malloc_lock: could not lock.");
    return -1;
  }
  g_holder.store(pthread_self(), std::memory_order_relaxed);
  return 0;
}

int yx_malloc_unlock(void) {
  g_holder.store(0, std::memory_order_relaxed);
  if (MtMutex *m = g_lock.load(std::memory_order_acquire))
    MtMutexUnlock(m);
  return 0;
}

int yx_malloc_page_info(const void *block, yx_page_info *out) {
  if (zq_check_leaks() || !block || !out)
    return -1;
  bool ok;
  MtMutex *m = enter("yx_malloc", ok);
  if (!ok)
    return -1;
  const YxPage *pg = page_of(block);
  *out = yx_page_info{pg, pg->cls * 4, pg->free_blocks, pg->capacity};
  leave(m);
  return 0;
}

int yx_malloc_class_pages(size_t size, const void **pages, int max) {
  if (zq_check_leaks() || size > kMaxBlock)
    return 0;
  bool ok;
  MtMutex *m = enter("yx_malloc", ok);
  if (!ok)
    return 0;
  int n = 0;
  for (const YxPage *pg = g_classes[(size ? size + 3 : 4) / 4].head; pg; pg = pg->next, n++)
    if (n < max)
      pages[n] = pg;
  leave(m);
  return n;
}

int yx_malloc_pages_in_use(void) {
  if (zq_check_leaks())
    return 0;
  bool ok;
  MtMutex *m = enter("yx_malloc", ok);
  if (!ok)
    return 0;
  int n = g_pages_in_use;
  leave(m);
  return n;
}
