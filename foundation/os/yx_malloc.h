// Small-block pool allocator for the foundation's fixed-size records (hash
// entries, set objects and their attribute nodes, scope definitions).
//
// Callers may rely on:
// - yx_malloc(n) serves 0 < n <= 100 bytes (0 counts as 1) in constant time,
//   with no per-block header; a request above 100 bytes ends the process.
// - A block of yx_malloc(sizeof(T)) is aligned for T whenever alignof(T) <= 8.
// - Every call is serialised by one process-wide lock. yx_malloc_lock() takes
//   it for a series of calls by the same thread; the holder's own calls then
//   do not lock again until yx_malloc_unlock(). It is not recursive.
// - With ZQ_CHECK_LEAKS in the environment (read once, at the first call of
//   any function here) both calls are the runtime's malloc and free, so leak
//   checkers see every block.
#pragma once

#include <cstddef>

void *yx_malloc(size_t size);
// A none block is ignored.
void yx_free(void *block);

// 0, or -1 when the lock cannot be taken.
int yx_malloc_lock(void);
// 0.
int yx_malloc_unlock(void);

// Inspection for tests and debugging; each takes the allocator lock like the
// calls above. All report nothing (0, -1) in ZQ_CHECK_LEAKS mode.
struct yx_page_info {
  const void *page;  // the page's header
  int block_size;    // bytes
  int free_blocks;
  int capacity;      // blocks in the page
};
// The page holding `block`: 0, or -1 in ZQ_CHECK_LEAKS mode.
int yx_malloc_page_info(const void *block, yx_page_info *out);
// The pages with a free block in the class serving `size` bytes, head first:
// up to `max` page addresses written, the list's length returned.
int yx_malloc_class_pages(size_t size, const void **pages, int max);
// Pages currently taken from the runtime, all classes.
int yx_malloc_pages_in_use(void);
