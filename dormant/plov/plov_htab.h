// plov hash tables: a registry of 200 tables keyed by arrays of 32-bit
// words, each entry holding an array of value words and an optional expiry
// on a wheel of 3600 ticks. The registry is not locked; a table's user
// serialises its own use (the states table of the NFA has its mutex).
#pragma once

#include <cstdint>

enum {
  PLOV_HTAB_SLOTS = 200,
  PLOV_HTAB_WHEEL = 3600,
  PLOV_HTAB_NO_OVERWRITE = 0x4,
  PLOV_HTAB_EXPIRY = 0x1,
  PLOV_HTAB_EXPIRY2 = 0x8,
  PLOV_HTAB_REFRESH = 0x2,
};

// Called on delete with (key, key words, values, value words, 0, caller, user data).
typedef void (*plov_htab_cb)(const uint32_t* key, int key_count, const uint32_t* values, int value_count,
                             int reason, const char* caller, void* user_data);

// Creating and destroying registry tables (bucket count rounded up to a
// power of two): the index of the new table, or -1 when the registry is full
// or memory ran out. Destroy frees every entry without calling back.
int plov_htab_create(const char* name, int buckets, int flags, plov_htab_cb callback, void* user_data);
void plov_htab_destroy(int index);
int plov_htab_count(int index);  // entries, -1 for no table

int plov_htab_set(int index, const uint32_t* key, int key_count, const uint32_t* values, int value_count,
                  int timeout, int* result);
int plov_htab_get(int index, const uint32_t* key, int key_count, uint32_t* values, int* capacity, int refresh,
                  int* result);
int plov_htab_del(int index, const uint32_t* key, int key_count, const char* caller);

struct plov_htab;
int plov_htab_assert(int ops, const plov_htab* table, int index, const char* caller, const char* file, int line);
// The last fatal text of plov_htab_assert ("" when none).
const char* plov_htab_last_fatal();
// Remaining ticks of a key's expiry, -1 when it has none or is not there.
int plov_htab_expiry_slot(int index, const uint32_t* key, int key_count);
