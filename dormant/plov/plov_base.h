// plov base layer: trace lines, assertion reports, the first-error record,
// the accounting allocator with optional fault injection, and the statistics
// record of compiled patterns.
//
// Trace lines are gated by topic ("K_PM", "K_PM_INT", "K_REM", "K_HTAB",
// "K_MEMORY", "K_DFA", "K_ERROR", "FL_DFA"): a line of level L is written
// when the topic, or "K_ALL", is enabled at L (rarity 5, delimiters " |"), or
// the ALL default passes. PLOV_TRACE tests the logger's highest level first,
// so a gated-off line builds no arguments.
#pragma once

#include <atomic>
#include <cstddef>

#include "foundation/log/qxerror.h"

// Levels of the trace lines.
enum { PLOV_LVL_ERROR = 3, PLOV_LVL_PROGRESS = 4, PLOV_LVL_LIMIT = 1 };

bool plov_trace_enabled(int level, const char* topic);
// The plain print (level 0, no topics, rarity 5, no added newline); the
// continuation form writes no line prefix.
int plov_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
int plov_print_cont(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define PLOV_TRACE(level, topic, ...)                                          \
  do {                                                                         \
    if (QxMaxLevel >= (level) && plov_trace_enabled((level), (topic))) plov_print(__VA_ARGS__); \
  } while (0)

// Assertion reports: "YX-1: func: text (file:line)" while the report flag is
// set, then the (empty) hook. The DFA's form is written unconditionally.
extern int plov_assert_reports;
void plov_assert_report(const char* func, const char* text, const char* file, int line);
void plov_dfa_assert(int line, const char* text);

// First-error record: only the first error of a parse is kept.
struct plov_error {
  int code;
  const char* message;  // static text
};
void plov_set_error(plov_error* record, int code, const char* message);

// Allocator state, process-wide. The counters are atomic: patterns may be
// built on several threads.
struct plov_alloc_state {
  std::atomic<long> alloc_count;
  std::atomic<long> bytes_allocated;
  std::atomic<long> pm_bytes;  // live pattern-matcher allocations
  int fail_n;                  // count-based failure number, 0 off
  int fail_n_mode;             // 1 equal, 2 above, 3 multiple
  int site_mode;               // 0 off, 1 random, 2 first call per site
  int site_percent;
};
extern plov_alloc_state plov_mem;

void* yx_kmalloc_ex(size_t size, const char* name, int flags, const char* file, int line);
void yx_kfree(void* memory, size_t size, const char* name, const char* file, int line);
int failmem_decide(const char* file, int line, const char* name);
// Forgets every call site seen by call-site mode 2.
void failmem_reset_sites();

void* plov_alloc(size_t size, const char* name, int flags, const char* file, int line);
void plov_free(void* memory, size_t size, const char* name, const char* file, int line);

// Statistics of one compiled pattern.
enum { PLOV_STAT_MATCHES = 1, PLOV_STAT_ATTEMPTS = 2, PLOV_STAT_BYTES = 3, PLOV_STAT_FLAGS = 4,
       PLOV_STAT_RATIO = 5 };
struct plov_pm_stats {
  unsigned matches;
  unsigned attempts;
  unsigned bytes;  // subject bytes scanned
  unsigned flags;
};
unsigned plov_pm_stats_get_match_ratio(const plov_pm_stats* stats, int* valid);
// Comparator of attribute 1 to 5: 1 equal, -1 first smaller, 0 first larger.
typedef int (*plov_pm_stats_cmp_fn)(const plov_pm_stats* a, const plov_pm_stats* b);
plov_pm_stats_cmp_fn plov_pm_stats_comparator(int attribute);
unsigned plov_pm_stats_get_attempts(const plov_pm_stats* stats);
void plov_pm_stats_reset_bytes(plov_pm_stats* stats);
