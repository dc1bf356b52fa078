// hash_table: a chained hash table of pointer-sized keys and values with
// optional hash and compare callbacks, key and value destructors and a resize
// policy. No lock: a table belongs to one thread or to its owner's lock.
//
// Callers may rely on:
// - The bucket count is a power of two. Without callbacks keys are hashed as
//   k + (k >> 16) over their low 32 bits and compared by identity.
// - Destructors never run on keys or values of 16 or less (small integers
//   stored in place of pointers); the value destructor runs before the key
//   destructor. They run on replace and remove only with free-on-remove set,
//   and always at hash_destroy. A replace that stores the same key or value
//   pointer again does not destroy it.
// - Without a resize policy (the default) the bucket count never changes.
//   With one, the table grows or shrinks after inserts and removals, never
//   below its initial size nor above the policy's max size; a resize moves
//   the entries, so addresses from hash_lookup_ref do not survive it.
// - The table must not change during an iteration.
#pragma once

typedef int (*hash_fn)(const void *key, void *arg);
// 0 when the stored key equals key.
typedef int (*hash_cmp_fn)(const void *stored_key, const void *key, void *arg);
typedef void (*hash_free_fn)(void *);

struct hash_table;
struct hash_iter;

struct HashResizeMode {
  int max_size;       // largest bucket count allowed
  int method;         // must be 1
  int direction;      // 0 none, 1 grow only, 2 shrink only, 3 both
  int factor;         // 2..8: growth multiplier; shrink when n <= size / factor
  int trigger_ratio;  // 2..8: grow when n >= trigger_ratio * size; shrink divisor
  void (*on_resize)(hash_table *table, void *arg);
};

enum {
  HASH_RESIZE_NONE = 0,
  HASH_RESIZE_GROW = 1,
  HASH_RESIZE_SHRINK = 2,
  HASH_RESIZE_BOTH = 3,
};

// Creation and destruction. The bucket count is the smallest power of two not
// below size (size 0: 1024). hash_default_fn and hash_default_cmp select the
// default hash and compare.
hash_table *hash_new(int size, hash_fn hash, hash_cmp_fn cmp, void *arg);
hash_table *hash_new_ex(int size, hash_fn hash, hash_cmp_fn cmp, hash_free_fn value_free, hash_free_fn key_free,
                        void *arg);
// Also enter the table in the debug registry when ZQ_HASH_DEBUG is set.
hash_table *hash_create_nofree(int size, hash_fn hash, hash_cmp_fn cmp, void *arg, const char *file, int line);
hash_table *hash_create(int size, hash_fn hash, hash_cmp_fn cmp, hash_free_fn value_free, hash_free_fn key_free,
                        void *arg, const char *file, int line);
void hash_set_destructors(hash_table *table, hash_free_fn value_free, hash_free_fn key_free);
void hash_set_free_on_remove(hash_table *table);
void hash_clear_free_on_remove(hash_table *table);
// Every entry's destructors run, whatever the free-on-remove flag.
void hash_destroy(hash_table *table);

// 1 when an equal key was present (its entry now holds key and value),
// otherwise the new count; 0 when no entry could be allocated.
int hash_insert(hash_table *table, void *key, void *value);
void *hash_lookup(const hash_table *table, const void *key);
// Address of the stored value, or none.
void **hash_lookup_ref(const hash_table *table, const void *key);
// The stored key equal to key, or none.
void *hash_lookup_key(const hash_table *table, const void *key);
// The removed value, or none when absent.
void *hash_remove(hash_table *table, const void *key);
int hash_count(const hash_table *table);
// The current bucket count.
int hash_size(const hash_table *table);

// Iteration in bucket order, then chain order.
hash_iter *hash_iter_create(hash_table *table);
void hash_iter_free(hash_iter *iter);
// 1 when it moved to a next entry, 0 at the end.
int hash_iter_step(hash_iter *iter);
void *hash_iter_key(const hash_iter *iter);
void *hash_iter_value(const hash_iter *iter);
// The current key or value, advancing afterwards; none at the end.
void *hash_iter_next_key(hash_iter *iter);
void *hash_iter_next_value(hash_iter *iter);

// Resize policy. A created policy: max size 0x20000, method 1, both
// directions, factor 4, trigger ratio 2.
int HashResizeMode_create(HashResizeMode **out);
void HashResizeMode_destroy(HashResizeMode *mode);
int HashResizeMode_set_max_size(HashResizeMode *mode, int max_size);
// 0 and all three set when all are valid, else -1 and nothing changes.
int HashResizeMode_set_method(HashResizeMode *mode, int method, int factor, int trigger_ratio);
// 0; an invalid direction is replaced by 3 and gives -1.
int HashResizeMode_set_direction(HashResizeMode *mode, int direction);
// 0 when the policy verifies (its max size not below the current bucket
// count); the policy is then copied into the table. Else -1.
int hash_set_dynamic_size(hash_table *table, const HashResizeMode *mode);
// The new bucket count, or -1 (the table is then unchanged).
int hash_do_resize(hash_table *table, const HashResizeMode *mode);

// Text keys.
int hash_str_fn(const void *text, void *arg);
int hash_str_cmp(const void *stored, const void *text, void *arg);
int hash_default_fn(const void *key, void *arg);
int hash_default_cmp(const void *stored, const void *key, void *arg);

// Inspection for tests and debugging.
// 0 when the table's structure is sound (count, bucket of every entry, no
// equal keys, bucket count a power of two not below the initial one), else -1.
int hash_verify(const hash_table *table);
// The table's index in the debug registry, -1 when not registered.
int hash_debug_index(const hash_table *table);
// The registered tables in index order: up to max written, the count returned.
int hash_debug_tables(hash_table **tables, int max);
