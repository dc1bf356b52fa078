/*
 * Implements a chained hash table: a power-of-two array of buckets, each the head of a singly
 * linked chain of entries. Lookups, inserts and removals go through slot(), which turns a key into
 * the link that holds its entry or ends its chain. After a new entry or a removal, resize_check()
 * weighs the count against the table's policy and may call hash_do_resize(), which fills a
 * temporary table, swaps the bucket arrays and destroys the temporary one with the old entries.
 * Tables made by hash_create() can also enter a global registry guarded by MtGlobalLock.
 */
#include "foundation/data/hash.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/data/lib_trace.h"
#include "foundation/os/mt.h"
#include "foundation/os/yx_malloc.h"

namespace {

// One link of a bucket's chain. Entries come from yx_malloc and go back through yx_free, while
// tables and bucket arrays use calloc and free; the two must not be mixed.
struct hash_entry {
  void *key;
  void *value;
  hash_entry *next;
};
static_assert(alignof(hash_entry) <= 8, "pool blocks are 8-aligned at most");

constexpr int kDefaultBuckets = 1024;
constexpr int kMaxBuckets = 1 << 30;
constexpr int kDefaultMaxSize = 0x20000;
constexpr int kRegistrySize = 1024;
constexpr int kFactorMin = 2;
constexpr int kFactorMax = 8;

}  // namespace

// The bucket array has mask + 1 slots, and count is the number of entries over all chains. A null
// hash or cmp selects the built-in behaviour.
struct hash_table {
  // The caller's pointer is kept, not a copy of the text, so the string must outlive the table.
  const char *file;
  int line;
  hash_entry **buckets;
  // Bucket count minus one. As the count is a power of two, ANDing a hash with it gives the bucket
  // number.
  unsigned mask;
  int count;
  // The mask at creation. A resize leaves it alone, so it stays the lower limit for shrinking.
  unsigned initial_mask;
  HashResizeMode resize;
  hash_fn hash;
  hash_cmp_fn cmp;
  // Handed to hash, cmp and the policy's on_resize, but not to the destructors.
  void *arg;
  hash_free_fn value_free;
  hash_free_fn key_free;
  bool free_on_remove;
  // Position in g_registry, or -1 when the table is not listed there.
  int debug_index;
};

// A cursor that stands on an entry from creation on, so callers read first and step afterwards.
// cur is null exactly when index is -1.
struct hash_iter {
  hash_table *table;
  int index;  // bucket of the current entry, -1 when finished
  hash_entry *cur;
};

namespace {

// The debug registry, kept for inspection with a debugger. Changed under
// MtGlobalLock.
hash_table *g_registry[kRegistrySize];
// Slots below this number are filled and the rest are null; registry_remove() keeps it so by
// moving the last table into the gap.
int g_registry_count;

bool hash_debug_on() {
  // The environment is read once, at the first call; changing the variable later has no effect in
  // this process.
  static const bool on = getenv("ZQ_HASH_DEBUG") != nullptr;
  return on;
}

void registry_add(hash_table *t) {
  MtGlobalLock();
  // When the registry is full the table stays usable but unlisted, with debug_index still -1, so
  // registry_remove() skips it.
  if (g_registry_count < kRegistrySize) {
    t->debug_index = g_registry_count;
    g_registry[g_registry_count++] = t;
  }
  MtGlobalUnlock();
}

void registry_remove(hash_table *t) {
  if (t->debug_index < 0)
    return;
  MtGlobalLock();
  // The last table fills the gap: with tables at 0..3, removing index 1 moves table 3 to index 1
  // and clears slot 3. When t is itself the last one, it is written back to its own slot and then
  // cleared, which is why debug_index is reset only at the end.
  hash_table *last = g_registry[--g_registry_count];
  g_registry[t->debug_index] = last;
  last->debug_index = t->debug_index;
  g_registry[g_registry_count] = nullptr;
  t->debug_index = -1;
  MtGlobalUnlock();
}

// k + (k >> 16) with an arithmetic shift, over the key's low 32 bits.
int default_hash(const void *key) {
  const int32_t k = static_cast<int32_t>(reinterpret_cast<uintptr_t>(key));
  // The sum is unsigned so that it wraps instead of overflowing. Key 0x12345678 gives 0x12345678 +
  // 0x1234 = 0x123468AC, which in a table of 1024 buckets lands in bucket 0xAC.
  return static_cast<int>(static_cast<uint32_t>(k) + static_cast<uint32_t>(k >> 16));
}

unsigned bucket_of(const hash_table *t, const void *key) {
  const int h = t->hash ? t->hash(key, t->arg) : default_hash(key);
  // The cast comes before the mask so that negative hashes stay in range: -1 with mask 1023 gives
  // bucket 1023.
  return static_cast<unsigned>(h) & t->mask;
}

bool keys_equal(const hash_table *t, const void *stored, const void *key) {
  return t->cmp ? t->cmp(stored, key, t->arg) == 0 : stored == key;
}

// The link that holds the entry equal to key, or the empty link ending its
// chain.
hash_entry **slot(const hash_table *t, const void *key) {
  // Returning the address of the link, not the entry, lets hash_insert() append and hash_remove()
  // unlink without tracking a previous entry or treating the bucket head specially. The link is
  // good only until its chain changes or the table is resized.
  hash_entry **link = &t->buckets[bucket_of(t, key)];
  while (*link && !keys_equal(t, (*link)->key, key))
    link = &(*link)->next;
  return link;
}

// Small integers stored in place of pointers are never destroyed.
bool destructible(const void *p) { return reinterpret_cast<intptr_t>(p) > 16; }

void destroy_value(const hash_table *t, void *value) {
  if (t->value_free && destructible(value))
    t->value_free(value);
}

void destroy_key(const hash_table *t, void *key) {
  if (t->key_free && destructible(key))
    t->key_free(key);
}

// Rounds up to a power of two: 1000 gives 1024 and 1024 stays 1024. The caller must keep size at
// or below kMaxBuckets, or the shift could run out of bits and the loop would not end.
unsigned bucket_count_for(int size) {
  if (size <= 0)
    return kDefaultBuckets;
  unsigned n = 1;
  while (n < static_cast<unsigned>(size))
    n <<= 1;
  return n;
}

int verify_method(int method) {
  if (method == 1)
    return 0;
  lib_trace("HashResizeMode_verify_method: Illegal resize method (%d)", method);
  return -1;
}

// The factor and trigger checks fail without a line for a method other than
// 1 or a factor of 0.
int verify_factor(int method, int factor) {
  if (method != 1 || factor == 0)
    return -1;
  if (factor >= kFactorMin && factor <= kFactorMax)
    return 0;
  lib_trace("HashResizeMode_verify_value: Illegal factor value (%d) should be %d..%d", factor, kFactorMin,
             kFactorMax);
  return -1;
}

int verify_trigger_ratio(int method, int factor, int trigger) {
  if (method != 1 || factor == 0)
    return -1;
  if (trigger >= kFactorMin && trigger <= kFactorMax)
    return 0;
  lib_trace("HashResizeMode_verify_trigger_ratio: Illegal trigger value (%d) should be %d..%d", trigger, kFactorMin,
             kFactorMax);
  return -1;
}

// The directions are bit flags, grow 1 and shrink 2, with both as 3, so resize_check() can test
// them with a mask.
int verify_direction(int direction) {
  if (direction >= HASH_RESIZE_NONE && direction <= HASH_RESIZE_BOTH)
    return 0;
  lib_trace("HashResizeMode_verify_direction: Illegal resize direction (%d)", direction);
  return -1;
}

// Runs before a policy is stored or used. calc_new_size() relies on it, since it divides by
// trigger_ratio without a check of its own.
int verify_params(const HashResizeMode *m, int size) {
  if (!m) {
    lib_trace("HashResizeMode_verify_params: NULL resize-mode pointer");
    return -1;
  }
  if (verify_method(m->method) || verify_factor(m->method, m->factor) ||
      verify_trigger_ratio(m->method, m->factor, m->trigger_ratio) || verify_direction(m->direction))
    return -1;
  if (m->max_size < size) {
    lib_trace("HashResizeMode_verify_max_size: Max size (%d) is lower than current hash size (%d)", m->max_size,
               size);
    return -1;
  }
  return 0;
}

// Picks the target bucket count from the policy's direction alone; whether a resize is due is
// decided in resize_check(), so a direct hash_do_resize() call skips those thresholds. Returns -1
// when the result falls outside the limits.
int calc_new_size(const hash_table *t, const HashResizeMode *m) {
  const int64_t size = int64_t(t->mask) + 1;
  const int64_t n = t->count;
  bool grow;
  switch (m->direction) {
    case HASH_RESIZE_GROW: grow = true; break;
    case HASH_RESIZE_SHRINK: grow = false; break;
    // Agrees with resize_check(), which asks for a shrink only below size entries and for growth
    // only above it.
    case HASH_RESIZE_BOTH: grow = n >= size; break;
    default: return -1;
  }
  // Works in 64 bits because 2^30 buckets times a factor of 8 does not fit an int. The loop below
  // rounds up: 1024 buckets shrunk by a ratio of 3 give 341, which becomes 512.
  const int64_t raw = grow ? size * m->factor : size / m->trigger_ratio;
  int64_t new_size = 1;
  while (new_size < raw)
    new_size <<= 1;
  // A size over the limit is refused, not clamped: with max_size 3000, growing 1024 by 4 asks for
  // 4096 and fails, although 2048 would fit.
  if (new_size > m->max_size) {
    lib_trace("hash_resize_calc_new_size: New size (%d) excceeds size limit (%d)", int(new_size > INT32_MAX ? INT32_MAX : new_size),
               m->max_size);
    return -1;
  }
  if (new_size < int64_t(t->initial_mask) + 1) {
    lib_trace("hash_resize_calc_new_size: New size (%d) is lower than orig size (%d)", int(new_size),
               int(t->initial_mask + 1));
    return -1;
  }
  return int(new_size);
}

enum { kInserted = 1, kRemoved = 2 };

// Called after the count has changed. With factor 4 and trigger ratio 2, a table of 1024 buckets
// grows to 4096 at 2048 entries; it shrinks to 2048 once removals bring it to 1024 entries, and
// back to 1024 at 512. The gap between the thresholds keeps it from flipping between sizes.
void resize_check(hash_table *t, int kind) {
  const HashResizeMode &m = t->resize;
  const int64_t size = int64_t(t->mask) + 1;
  const int64_t n = t->count;
  // Quick way out for tables without a policy, and for those still at their initial size, which
  // may not shrink further.
  if (m.direction == HASH_RESIZE_NONE || (t->mask == t->initial_mask && n < size))
    return;
  bool due;
  if (n < size) {
    if (kind != kRemoved || !(m.direction & HASH_RESIZE_SHRINK))
      return;
    due = m.factor > 0 && n <= size / m.factor;
  } else if (n > size) {
    if (kind != kInserted || !(m.direction & HASH_RESIZE_GROW))
      return;
    due = n >= m.trigger_ratio * size;
  } else {
    return;
  }
  // The result is ignored: a refused or failed resize leaves the table as it was, and the insert
  // or removal has already taken effect.
  if (m.method == 1 && due)
    hash_do_resize(t, &t->resize);
}

// Moves to the head of the first non-empty bucket at or after from, or marks the iterator
// finished. A from just past the last bucket is allowed and finishes it.
void iter_seek(hash_iter *it, unsigned from) {
  const hash_table *t = it->table;
  for (unsigned i = from; i <= t->mask; i++) {
    if (t->buckets[i]) {
      it->index = int(i);
      it->cur = t->buckets[i];
      return;
    }
  }
  it->index = -1;
  it->cur = nullptr;
}

}  // namespace

hash_table *hash_new(int size, hash_fn hash, hash_cmp_fn cmp, void *arg) {
  // Keeps bucket_count_for() within the range where its shift works.
  if (size > kMaxBuckets)
    return nullptr;
  const unsigned n = bucket_count_for(size);
  hash_table *t = static_cast<hash_table *>(calloc(1, sizeof(hash_table)));
  if (!t)
    return nullptr;
  // calloc leaves the bucket heads null, which is what an empty chain looks like.
  t->buckets = static_cast<hash_entry **>(calloc(n, sizeof(hash_entry *)));
  if (!t->buckets) {
    free(t);
    return nullptr;
  }
  t->mask = t->initial_mask = n - 1;
  // Direction 0 makes resize_check() return at once. Method 0 would not pass verify_params(), so
  // these defaults cannot drive hash_do_resize() either.
  t->resize = HashResizeMode{kDefaultMaxSize, 0, 0, 0, 0, nullptr};
  // The default functions only serve as markers here: they become null, and bucket_of() and
  // keys_equal() then use the built-in code. The built-in hash also adds in the upper half of the
  // key, which hash_default_fn() does not.
  t->hash = hash == hash_default_fn ? nullptr : hash;
  t->cmp = cmp == hash_default_cmp ? nullptr : cmp;
  t->arg = arg;
  t->debug_index = -1;
  return t;
}

hash_table *hash_new_ex(int size, hash_fn hash, hash_cmp_fn cmp, hash_free_fn value_free, hash_free_fn key_free,
                        void *arg) {
  hash_table *t = hash_new(size, hash, cmp, arg);
  if (t)
    hash_set_destructors(t, value_free, key_free);
  return t;
}

hash_table *hash_create_nofree(int size, hash_fn hash, hash_cmp_fn cmp, void *arg, const char *file, int line) {
  return hash_create(size, hash, cmp, nullptr, nullptr, arg, file, line);
}

hash_table *hash_create(int size, hash_fn hash, hash_cmp_fn cmp, hash_free_fn value_free, hash_free_fn key_free,
                        void *arg, const char *file, int line) {
  const bool debug = hash_debug_on();
  hash_table *t = hash_new_ex(size, hash, cmp, value_free, key_free, arg);
  if (!t)
    return nullptr;
  t->file = file;
  t->line = line;
  if (debug)
    registry_add(t);
  return t;
}

void hash_set_destructors(hash_table *t, hash_free_fn value_free, hash_free_fn key_free) {
  t->value_free = value_free;
  t->key_free = key_free;
}

void hash_set_free_on_remove(hash_table *t) { t->free_on_remove = true; }

void hash_clear_free_on_remove(hash_table *t) { t->free_on_remove = false; }

// Destructors run while the entries are still linked and earlier ones are already freed, so a
// destructor must not use the table.
void hash_destroy(hash_table *t) {
  if (!t)
    return;
  for (unsigned i = 0; i <= t->mask; i++) {
    for (hash_entry *e = t->buckets[i], *next; e; e = next) {
      // Read before yx_free() releases the entry that holds it.
      next = e->next;
      destroy_value(t, e->value);
      destroy_key(t, e->key);
      yx_free(e);
    }
  }
  // Leaves the registry before the memory is freed, so no listed pointer outlives its table. Does
  // nothing for unlisted tables, including the temporary one of a resize.
  registry_remove(t);
  free(t->buckets);
  free(t);
}

// An equal key is replaced in place, key pointer included, with no count change or resize check; a
// new one is appended to the end of its chain. The first insert into an empty table also returns
// 1, so that result alone does not prove a replacement.
int hash_insert(hash_table *t, void *key, void *value) {
  hash_entry **link = slot(t, key);
  if (hash_entry *e = *link) {
    // The old pointers are saved and the new ones stored first, so the entry no longer refers to
    // what the destructors release.
    void *old_key = e->key;
    void *old_value = e->value;
    e->key = key;
    e->value = value;
    // A pointer stored again stays in the table, so it is not destroyed.
    if (t->free_on_remove) {
      if (old_value != value)
        destroy_value(t, old_value);
      if (old_key != key)
        destroy_key(t, old_key);
    }
    return 1;
  }
  hash_entry *e = static_cast<hash_entry *>(yx_malloc(sizeof(hash_entry)));
  if (!e)
    return 0;
  *e = hash_entry{key, value, nullptr};
  *link = e;
  // Taken before resize_check(), which may run the on_resize callback.
  const int count = ++t->count;
  resize_check(t, kInserted);
  return count;
}

// Null means either no entry or a stored null; hash_lookup_ref() tells the two apart.
void *hash_lookup(const hash_table *t, const void *key) {
  const hash_entry *e = *slot(t, key);
  return e ? e->value : nullptr;
}

// heap_queue keeps these addresses in its entries and writes positions through them. That works
// because its index has no resize policy, so entries stay put until they are removed.
void **hash_lookup_ref(const hash_table *t, const void *key) {
  hash_entry *e = *slot(t, key);
  return e ? &e->value : nullptr;
}

void *hash_lookup_key(const hash_table *t, const void *key) {
  const hash_entry *e = *slot(t, key);
  return e ? e->key : nullptr;
}

// With free_on_remove set, the value destructor has already run on the returned pointer, so it
// must not be dereferenced then. Small integers are not destroyed and stay usable, as with
// heap_queue's positions.
void *hash_remove(hash_table *t, const void *key) {
  hash_entry **link = slot(t, key);
  hash_entry *e = *link;
  if (!e)
    return nullptr;
  *link = e->next;
  // The entry is unlinked and uncounted before the destructors run. key is not used after slot(),
  // so it may be the stored key itself.
  t->count--;
  void *value = e->value;
  if (t->free_on_remove) {
    destroy_value(t, e->value);
    destroy_key(t, e->key);
  }
  yx_free(e);
  resize_check(t, kRemoved);
  return value;
}

int hash_count(const hash_table *t) { return t->count; }

int hash_size(const hash_table *t) { return int(t->mask + 1); }

hash_iter *hash_iter_create(hash_table *t) {
  hash_iter *it = static_cast<hash_iter *>(malloc(sizeof(hash_iter)));
  if (!it)
    return nullptr;
  it->table = t;
  iter_seek(it, 0);
  return it;
}

void hash_iter_free(hash_iter *it) { free(it); }

// Follows the current chain first, then looks for the next non-empty bucket. Once finished it
// keeps returning 0.
int hash_iter_step(hash_iter *it) {
  if (it->index < 0)
    return 0;
  if (it->cur->next) {
    it->cur = it->cur->next;
    return 1;
  }
  iter_seek(it, unsigned(it->index) + 1);
  return it->index >= 0;
}

void *hash_iter_key(const hash_iter *it) { return it->index >= 0 ? it->cur->key : nullptr; }

void *hash_iter_value(const hash_iter *it) { return it->index >= 0 ? it->cur->value : nullptr; }

// Reads, then steps. A stored null key looks like the end, and mixing this with
// hash_iter_next_value() advances twice, pairing a key with the following entry's value.
void *hash_iter_next_key(hash_iter *it) {
  void *key = hash_iter_key(it);
  hash_iter_step(it);
  return key;
}

void *hash_iter_next_value(hash_iter *it) {
  void *value = hash_iter_value(it);
  hash_iter_step(it);
  return value;
}

int HashResizeMode_create(HashResizeMode **out) {
  if (!out) {
    lib_trace("HashResizeMode_create: NULL resize-mode pointer");
    return -1;
  }
  *out = static_cast<HashResizeMode *>(malloc(sizeof(HashResizeMode)));
  if (!*out) {
    lib_trace("HashResizeMode_create: Unable to allocate space for HashResizeMode object");
    return -1;
  }
  **out = HashResizeMode{kDefaultMaxSize, 1, HASH_RESIZE_BOTH, 4, 2, nullptr};
  return 0;
}

void HashResizeMode_destroy(HashResizeMode *mode) {
  if (!mode) {
    lib_trace("HashResizeMode_destroy: NULL resize-mode pointer");
    return;
  }
  free(mode);
}

int HashResizeMode_set_max_size(HashResizeMode *mode, int max_size) {
  if (!mode) {
    lib_trace("HashResizeMode_set_max_size: NULL resize-mode pointer");
    return -1;
  }
  // Stored unchecked; verify_params() compares it with the bucket count when the policy is
  // applied.
  mode->max_size = max_size;
  return 0;
}

int HashResizeMode_set_method(HashResizeMode *mode, int method, int factor, int trigger_ratio) {
  if (!mode) {
    lib_trace("HashResizeMode_set_method: NULL resize-mode pointer");
    return -1;
  }
  // The single & runs all three checks, so an illegal factor and an illegal trigger ratio are both
  // traced in one call.
  const bool ok = (verify_method(method) == 0) & (verify_factor(method, factor) == 0) &
                  (verify_trigger_ratio(method, factor, trigger_ratio) == 0);
  if (!ok)
    return -1;
  mode->method = method;
  mode->factor = factor;
  mode->trigger_ratio = trigger_ratio;
  return 0;
}

int HashResizeMode_set_direction(HashResizeMode *mode, int direction) {
  if (!mode) {
    lib_trace("HashResizeMode_set_direction: NULL resize-mode pointer");
    return -1;
  }
  if (verify_direction(direction) != 0) {
    mode->direction = HASH_RESIZE_BOTH;
    return -1;
  }
  mode->direction = direction;
  return 0;
}

int hash_set_dynamic_size(hash_table *t, const HashResizeMode *mode) {
  if (!t || !mode) {
    lib_trace("hash_set_dynamic_size: NULL parameter (hp=%p; mode=%p)", static_cast<void *>(t),
               static_cast<const void *>(mode));
    return -1;
  }
  if (verify_params(mode, hash_size(t)) != 0) {
    lib_trace("hash_set_dynamic_size: Illegal resize parameters");
    return -1;
  }
  // Stored by value, so the caller may change or destroy mode afterwards. No resize happens here;
  // the next insert of a new key or removal checks the policy.
  t->resize = *mode;
  return 0;
}

// Copies the entries into a second table and swaps bucket arrays only when all copies exist, so a
// failure leaves t untouched. It needs memory for both sets of entries at once. The count, policy
// and initial size of t stay as they are.
int hash_do_resize(hash_table *t, const HashResizeMode *mode) {
  if (!t || !mode) {
    lib_trace("hash_do_resize: %s", "NULL parameter");
    return -1;
  }
  if (verify_params(mode, hash_size(t)) != 0) {
    lib_trace("hash_do_resize: %s", "Illegal resize parameters");
    return -1;
  }
  const int size = hash_size(t);
  const int new_size = calc_new_size(t, mode);
  if (new_size < 0) {
    lib_trace("hash_do_resize: %s", "Unable to set new hash size or hash cannot resize");
    return -1;
  }
  if (new_size == size) {
    lib_trace("hash_do_resize: %s", "Original & new hash have the same size. No resize will be done.");
    return -1;
  }
  lib_trace("hash_do_resize: Resizing hash from %d to %d (n_elements=%d)", size, new_size, t->count);
  // Made without destructors, so destroying it frees entries but not the keys and values it shares
  // with t. It has no policy either, so filling it cannot start another resize.
  hash_table *tmp = hash_new(new_size, t->hash, t->cmp, t->arg);
  if (!tmp) {
    lib_trace("hash_do_resize: %s", "Unable to allocate temporary hash");
    return -1;
  }
  hash_iter *it = hash_iter_create(t);
  if (!it) {
    lib_trace("hash_do_resize: %s", "Failed to create hash iterator");
    hash_destroy(tmp);
    return -1;
  }
  // Tests index directly because the iterator already stands on the first entry, or is finished at
  // once for an empty table.
  for (; it->index >= 0; hash_iter_step(it)) {
    if (!hash_insert(tmp, it->cur->key, it->cur->value)) {
      lib_trace("hash_do_resize: Failed to add to hash (key=%x; val=%x)",
                 unsigned(reinterpret_cast<uintptr_t>(it->cur->key)),
                 unsigned(reinterpret_cast<uintptr_t>(it->cur->value)));
      hash_iter_free(it);
      hash_destroy(tmp);
      return -1;
    }
  }
  hash_iter_free(it);
  hash_entry **buckets = t->buckets;
  const unsigned mask = t->mask;
  // After the swap tmp owns the old array and entries. The masks must move with the arrays, since
  // hash_destroy() walks mask + 1 buckets.
  t->buckets = tmp->buckets;
  t->mask = tmp->mask;
  tmp->buckets = buckets;
  tmp->mask = mask;
  hash_destroy(tmp);
  // Runs last, when t is complete in its new size, so the callback can use the table.
  if (mode->on_resize)
    mode->on_resize(t, t->arg);
  return new_size;
}

// Mixes in one character at a time. For "ab", h is 97 after the first; then (97 << 5) ^ (97 >> 3)
// is 3104 ^ 12 = 3116, plus 98 gives 3214. The signed char cast gives bytes above 127 the same
// hash whether plain char is signed or not. The text must be non-null and zero-terminated.
int hash_str_fn(const void *text, void *) {
  uint32_t h = 0;
  for (const char *p = static_cast<const char *>(text); *p; ++p)
    h = ((h << 5) ^ (h >> 3)) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  return static_cast<int>(h);
}

int hash_str_cmp(const void *stored, const void *text, void *) {
  return strcmp(static_cast<const char *>(stored), static_cast<const char *>(text));
}

int hash_default_fn(const void *key, void *) { return static_cast<int>(reinterpret_cast<intptr_t>(key)); }

// Orders by address, though keys_equal() looks only at whether the result is zero.
int hash_default_cmp(const void *stored, const void *key, void *) {
  return (stored > key) - (stored < key);
}

// Recomputes each bucket number through the hash callback, so it also catches a key whose hash
// changed after it was inserted. The duplicate check compares an entry with those before it in its
// chain, so its cost grows with the square of the chain length.
int hash_verify(const hash_table *t) {
  const unsigned size = t->mask + 1;
  // A power of two shares no bits with itself minus one: 1024 & 1023 is 0, while 1000 & 999 is
  // not.
  if ((size & t->mask) != 0 || t->mask < t->initial_mask)
    return -1;
  int count = 0;
  for (unsigned i = 0; i < size; i++) {
    for (const hash_entry *e = t->buckets[i]; e; e = e->next) {
      if (bucket_of(t, e->key) != i)
        return -1;
      for (const hash_entry *o = t->buckets[i]; o != e; o = o->next)
        if (keys_equal(t, o->key, e->key))
          return -1;
      count++;
    }
  }
  return count == t->count ? 0 : -1;
}

int hash_debug_index(const hash_table *t) { return t->debug_index; }

// The result may exceed max, which tells the caller the output was cut short. The lock covers only
// the copying, so the caller must make sure the tables still exist when it uses them.
int hash_debug_tables(hash_table **tables, int max) {
  MtGlobalLock();
  const int n = g_registry_count;
  for (int i = 0; i < n && i < max; i++)
    tables[i] = g_registry[i];
  MtGlobalUnlock();
  return n;
}
