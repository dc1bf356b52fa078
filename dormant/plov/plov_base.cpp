/*
 * Carries out the printing, allocation and pattern statistics that the rest of plov builds on. An
 * allocation goes from plov_alloc to yx_kmalloc_ex, which counts the call, lets the count-based
 * and then the site-based fault mode refuse it, and only then asks malloc. Both layers add to
 * counters in plov_mem, so a block has to be released through the layer that allocated it, with
 * the same size, for the totals to balance. The table of call sites has its own lock.
 */
#include "dormant/plov/plov_base.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

int plov_assert_reports = 0;
plov_alloc_state plov_mem = {};

bool plov_trace_enabled(int level, const char* topic) {
  return QxTopicEnabled(level, topic, 5, " |") || QxTopicEnabled(level, "K_ALL", 5, " |") ||
         QxAllEnabled(level, 5);
}

int plov_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = QxVPrint(0, nullptr, nullptr, 5, 0, 0, 0, format, args);
  va_end(args);
  return n;
}

int plov_print_cont(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = QxVPrint(0, nullptr, nullptr, 5, 0, 0, 1, format, args);
  va_end(args);
  return n;
}

static void plov_assert_hook() {}

void plov_assert_report(const char* func, const char* text, const char* file, int line) {
  if (!plov_assert_reports) return;
  plov_print("YX-1: %s: %s (%s:%d)\n", func, text, file, line);
  plov_assert_hook();
}

void plov_dfa_assert(int line, const char* text) {
  plov_print("Assert at (%s:%d)\n", "plov_dfa", line);
  plov_print("%s\n", text);
}

// The message pointer marks the record as taken, so an error with code 0 also blocks later ones.
// Only the pointer is stored, so the text must outlive the record.
void plov_set_error(plov_error* record, int code, const char* message) {
  if (!record || record->message) return;
  record->code = code;
  record->message = message;
}

// Call sites seen by fault mode 2.
namespace {
struct failmem_site {
  const char* name;
  const char* file;
  int line;
};
constexpr int kSites = 2000;
failmem_site g_sites[kSites];
std::mutex g_sites_lock;
}  // namespace

void failmem_reset_sites() {
  std::lock_guard<std::mutex> hold(g_sites_lock);
  for (auto& s : g_sites) s = {};
}

int failmem_decide(const char* file, int line, const char* name) {
  if (plov_mem.site_mode == 1) {
    // The remainder is 0 to 99, so 0 percent never fails and 100 percent fails each time.
    if (rand() % 100 < plov_mem.site_percent) {
      PLOV_TRACE(PLOV_LVL_PROGRESS, "K_MEMORY", "%s: Random failure for %s (%d%%)\n", "failmem_decide", name,
                 plov_mem.site_percent);
      return 1;
    }
    PLOV_TRACE(PLOV_LVL_PROGRESS, "K_MEMORY", "%s: No random failure for %s (%d%%)\n", "failmem_decide", name,
               plov_mem.site_percent);
    return 0;
  }
  if (plov_mem.site_mode != 2) return 0;
  std::lock_guard<std::mutex> hold(g_sites_lock);
  // A site is known by its pointer values and line, not by its text, so equal strings at different
  // addresses count as separate sites.
  const uintptr_t start =
      (reinterpret_cast<uintptr_t>(name) + reinterpret_cast<uintptr_t>(file) + static_cast<unsigned>(line)) % kSites;
  for (int probe = 0; probe < kSites; probe++) {
    failmem_site& s = g_sites[(start + probe) % kSites];
    // Entries are not removed one by one, so reaching a free slot proves that the site is new. It
    // is recorded here and this call fails.
    if (!s.name) {
      s = {name, file, line};
      break;
    }
    if (s.name == name && s.file == file && s.line == line) {
      PLOV_TRACE(PLOV_LVL_PROGRESS, "K_MEMORY", "%s: Caller %s(%s:%d) already seen - OK\n", "failmem_decide", name,
                 file, line);
      return 0;
    }
  }
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_MEMORY", "%s: Caller %s(%s:%d) seen first time - fail\n", "failmem_decide", name,
             file, line);
  return 1;
}

void* yx_kmalloc_ex(size_t size, const char* name, int /*flags*/, const char* file, int line) {
  // Refused calls are counted too. With fail_n 3, mode 1 refuses call 3, mode 2 refuses call 4 and
  // later ones, and mode 3 refuses calls 3, 6, 9 and so on.
  const long count = ++plov_mem.alloc_count;
  const long n = plov_mem.fail_n;
  if (n > 0) {
    if ((plov_mem.fail_n_mode == 1 && count == n) || (plov_mem.fail_n_mode == 2 && count > n) ||
        (plov_mem.fail_n_mode == 3 && count % n == 0))
      return nullptr;
  }
  if (failmem_decide(file, line, name) == 1) return nullptr;
  // malloc(0) may return null, which would look like a failure, so one byte is requested; the
  // counters still record 0.
  void* p = malloc(size ? size : 1);
  if (!p) {
    PLOV_TRACE(PLOV_LVL_ERROR, "K_MEMORY", "%s: Failed to allocate %d bytes for %s\n", "yx_kmalloc_ex",
               static_cast<int>(size), name);
    return nullptr;
  }
  plov_mem.bytes_allocated += static_cast<long>(size);
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_MEMORY", "%s: Successfully allocated %d bytes for %s\n", "yx_kmalloc_ex",
             static_cast<int>(size), name);
  return p;
}

// The size must be the one given at allocation, since it is subtracted from the live total as
// passed.
void yx_kfree(void* memory, size_t size, const char* name, const char* /*file*/, int /*line*/) {
  if (!memory) return;
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_MEMORY", "%s: Releasing %d bytes for %s\n", "yx_kfree", static_cast<int>(size),
             name);
  plov_mem.bytes_allocated -= static_cast<long>(size);
  free(memory);
}

void* plov_alloc(size_t size, const char* name, int flags, const char* file, int line) {
  void* p = yx_kmalloc_ex(size, name, flags, file, line);
  if (p) plov_mem.pm_bytes += static_cast<long>(size);
  return p;
}

void plov_free(void* memory, size_t size, const char* name, const char* file, int line) {
  if (!memory) return;
  plov_mem.pm_bytes -= static_cast<long>(size);
  yx_kfree(memory, size, name, file, line);
}

unsigned plov_pm_stats_get_match_ratio(const plov_pm_stats* stats, int* valid) {
  if (!valid) {
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM", "%s: Illegal attribute\n", "plov_pm_stats_get_match_ratio");
    return 0;
  }
  *valid = 1;
  if (stats->matches == 0) {
    *valid = 0;
    return 0;
  }
  if (stats->attempts == 0) return 0;
  return stats->matches / stats->attempts;
}

namespace {
// Zero means that a is larger, not that the values are equal, so these results do not fit
// strcmp-style callers: (2, 5) gives -1, (5, 5) gives 1 and (5, 2) gives 0.
int cmp_values(unsigned a, unsigned b) { return a == b ? 1 : (a < b ? -1 : 0); }
int cmp_matches(const plov_pm_stats* a, const plov_pm_stats* b) { return cmp_values(a->matches, b->matches); }
int cmp_attempts(const plov_pm_stats* a, const plov_pm_stats* b) { return cmp_values(a->attempts, b->attempts); }
int cmp_bytes(const plov_pm_stats* a, const plov_pm_stats* b) { return cmp_values(a->bytes, b->bytes); }
int cmp_flags(const plov_pm_stats* a, const plov_pm_stats* b) { return cmp_values(a->flags, b->flags); }
int cmp_ratio(const plov_pm_stats* a, const plov_pm_stats* b) {
  int va = 0, vb = 0;
  return cmp_values(plov_pm_stats_get_match_ratio(a, &va), plov_pm_stats_get_match_ratio(b, &vb));
}
}  // namespace

plov_pm_stats_cmp_fn plov_pm_stats_comparator(int attribute) {
  switch (attribute) {
    case PLOV_STAT_MATCHES: return cmp_matches;
    case PLOV_STAT_ATTEMPTS: return cmp_attempts;
    case PLOV_STAT_BYTES: return cmp_bytes;
    case PLOV_STAT_FLAGS: return cmp_flags;
    case PLOV_STAT_RATIO: return cmp_ratio;
    default: return nullptr;
  }
}

unsigned plov_pm_stats_get_attempts(const plov_pm_stats* stats) { return stats->attempts; }
void plov_pm_stats_reset_bytes(plov_pm_stats* stats) { stats->bytes = 0; }
