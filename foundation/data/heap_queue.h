// heap_queue: a binary min-heap of (double key, item) pairs with an index from
// item to heap position, so that inserting an item equal to a queued one
// replaces it. The event loop's timers are one, keyed by due time. No lock.
//
// Callers may rely on:
// - Items are told apart by the item hash and equality given at creation,
//   callbacks of the hash table's kinds (equality gives 0 when equal; none
//   for either means the item pointer itself).
// - Inserting an item equal to a queued one frees the queued one with the
//   item free function, unless it is the very same pointer, which is simply
//   queued again with the new key; either way it is queued once.
// - Equal keys come out in no promised order.
// - heap_remove frees the queued item, heap_pop hands it out unfreed,
//   heap_destroy frees every queued item.
#pragma once

#include "foundation/data/hash.h"

struct heap_queue;

typedef void (*heap_free_fn)(void *item);

heap_queue *heap_create(hash_fn item_hash, hash_cmp_fn item_equal, heap_free_fn item_free);
// 0, or -1 (no memory, or the index could not take the item).
int heap_insert(heap_queue *heap, double key, void *item);
// The item with the smallest key (and its key when asked), none when empty.
void *heap_peek(const heap_queue *heap, double *key);
// The same, removed from the heap and not freed.
void *heap_pop(heap_queue *heap, double *key);
// 1 when an equal item was queued (it is removed and freed), else 0.
int heap_remove(heap_queue *heap, const void *item);
int heap_count(const heap_queue *heap);
// None is allowed.
void heap_destroy(heap_queue *heap);

// Inspection for tests and debugging: 0 when the heap order holds and every
// item's index entry gives its position, else -1.
int heap_verify(const heap_queue *heap);
