#include "foundation/data/heap_queue.h"

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int kIndexBuckets = 128;
constexpr int kGrowBy = 1024;

struct heap_entry {
  double key;
  void *item;
  void **slot;  // the index's stored position of this item
};

}  // namespace

// Entries are used from position 1: the children of position i are 2i and
// 2i+1. The index maps each item to its position and frees items removed
// through it.
struct heap_queue {
  heap_entry *entries;
  int count;
  int capacity;
  hash_table *index;
};

namespace {

void *pos_value(int pos) { return reinterpret_cast<void *>(static_cast<intptr_t>(pos)); }

void set_pos(heap_queue *h, int pos) { *h->entries[pos].slot = pos_value(pos); }

// Moves the entry at pos down until neither child has a smaller key; the left
// child wins over the right one, and the entry stays, on equal keys.
void sift_down(heap_queue *h, int pos) {
  heap_entry *e = h->entries;
  for (;;) {
    const int left = 2 * pos;
    const int right = left + 1;
    int min = pos;
    if (left <= h->count && e[left].key < e[min].key)
      min = left;
    if (right <= h->count && e[right].key < e[min].key)
      min = right;
    if (min == pos)
      return;
    const heap_entry tmp = e[pos];
    e[pos] = e[min];
    e[min] = tmp;
    set_pos(h, pos);
    set_pos(h, min);
    pos = min;
  }
}

// Removes the queued item equal to `item`, freeing it when `free_item`.
int remove_item(heap_queue *h, const void *item, bool free_item) {
  if (!free_item)
    hash_clear_free_on_remove(h->index);
  const int pos = static_cast<int>(reinterpret_cast<intptr_t>(hash_remove(h->index, item)));
  if (!free_item)
    hash_set_free_on_remove(h->index);
  if (pos == 0)
    return 0;
  const int last = h->count--;
  if (pos != last) {
    h->entries[pos] = h->entries[last];
    set_pos(h, pos);
    sift_down(h, pos);
    for (int up = pos / 2; up >= 1; up /= 2)
      sift_down(h, up);
  }
  return 1;
}

}  // namespace

heap_queue *heap_create(hash_fn item_hash, hash_cmp_fn item_equal, heap_free_fn item_free) {
  heap_queue *h = static_cast<heap_queue *>(calloc(1, sizeof(heap_queue)));
  if (!h)
    return nullptr;
  h->index = hash_new(kIndexBuckets, item_hash, item_equal, nullptr);
  if (!h->index) {
    free(h);
    return nullptr;
  }
  hash_set_destructors(h->index, nullptr, item_free);
  hash_set_free_on_remove(h->index);
  return h;
}

int heap_insert(heap_queue *h, double key, void *item) {
  if (hash_lookup_ref(h->index, item)) {
    // The very same item queued again only moves; an equal one is freed.
    const bool same = hash_lookup_key(h->index, item) == item;
    remove_item(h, item, !same);
  }
  if (h->count + 1 >= h->capacity) {
    const int capacity = h->count + 2 + kGrowBy;
    heap_entry *grown = static_cast<heap_entry *>(realloc(h->entries, sizeof(heap_entry) * size_t(capacity)));
    if (!grown)
      return -1;
    h->entries = grown;
    h->capacity = capacity;
  }
  // Into the index first, so a failure leaves the heap as it was.
  if (!hash_insert(h->index, item, pos_value(h->count + 1)))
    return -1;
  void **slot = hash_lookup_ref(h->index, item);
  int pos = ++h->count;
  while (pos > 1 && key < h->entries[pos / 2].key) {
    h->entries[pos] = h->entries[pos / 2];
    set_pos(h, pos);
    pos /= 2;
  }
  h->entries[pos] = heap_entry{key, item, slot};
  *slot = pos_value(pos);
  return 0;
}

void *heap_peek(const heap_queue *h, double *key) {
  if (h->count == 0)
    return nullptr;
  if (key)
    *key = h->entries[1].key;
  return h->entries[1].item;
}

void *heap_pop(heap_queue *h, double *key) {
  void *item = heap_peek(h, key);
  if (h->count > 0)
    remove_item(h, item, false);
  return item;
}

int heap_remove(heap_queue *h, const void *item) { return remove_item(h, item, true); }

int heap_count(const heap_queue *h) { return h->count; }

void heap_destroy(heap_queue *h) {
  if (!h)
    return;
  hash_destroy(h->index);
  free(h->entries);
  free(h);
}

int heap_verify(const heap_queue *h) {
  if (hash_count(h->index) != h->count || hash_verify(h->index) != 0)
    return -1;
  for (int i = 1; i <= h->count; i++) {
    const heap_entry &e = h->entries[i];
    if (i > 1 && e.key < h->entries[i / 2].key)
      return -1;
    if (hash_lookup_ref(h->index, e.item) != e.slot || *e.slot != pos_value(i))
      return -1;
  }
  return 0;
}
