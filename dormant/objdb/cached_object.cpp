/*
 * Implements a hash table of attributes for one database object, together with the callbacks the
 * table uses to hash, compare and free its entries. The object only supplies the attribute count
 * that sizes the table; none of its attributes is copied in here. Entries belong to the table, so
 * the key and value destructors must match how entries are allocated: structs with new, owned
 * texts with malloc.
 */
#include "dormant/objdb/cached_object.h"

#include <cstdlib>
#include <cstring>

#include "dormant/objdb/objdb_trace.h"
#include "foundation/data/hash.h"

namespace {

constexpr int kMinHashSize = 10;

}  // namespace

CachedAttribute::~CachedAttribute() {
  // Types 2 to 5 fall through both tests, so their value is left alone. Type 0 or 6 is only
  // logged, and its value is not freed either.
  if (type == 1) {
    std::free(value);
  } else if (type < 1 || type > 5) {
    OBJDB_TRACE("%s: Illigal attribute type: %d. THIS SHOULD NEVER HAPPEN!",
                "CachedObject::CachedAttribute::~CachedAttribute", type);
  }
  value = nullptr;
  extra = nullptr;
}

int cached_object_hash_key(const void* key, void*) {
  const CacheKey* k = static_cast<const CacheKey*>(key);
  if (!k) {
    OBJDB_TRACE("%s: NULL key specified. THIS SHOULD NEVER HAPPEN!", "CachedObject, HashCacheKey");
    return 0;
  }
  int h = k->name ? hash_str_fn(k->name, nullptr) : 0;
  return h ^ k->index;
}

int cached_object_cmp_key(const void* stored, const void* key, void*) {
  const CacheKey* a = static_cast<const CacheKey*>(stored);
  const CacheKey* b = static_cast<const CacheKey*>(key);
  if (!a || !b) {
    OBJDB_TRACE("%s: NULL key specified. THIS SHOULD NEVER HAPPEN!", "CachedObject, CmpCacheKey");
    return 1;
  }
  // A null name and an empty name are different keys: only two null names count as equal without a
  // text comparison.
  if (a->index != b->index) return 1;
  if (!a->name || !b->name) return a->name == b->name ? 0 : 1;
  return std::strcmp(a->name, b->name) == 0 ? 0 : 1;
}

void cached_object_free_key(void* key) {
  CacheKey* k = static_cast<CacheKey*>(key);
  if (!k) {
    OBJDB_TRACE("%s: NULL key specified. THIS SHOULD NEVER HAPPEN!", "CachedObject, FreeCachKey");
    return;
  }
  if (k->owned) std::free(k->name);
  delete k;
}

void cached_object_free_value(void* value) {
  if (!value) {
    OBJDB_TRACE("%s: NULL value specified. THIS SHOULD NEVER HAPPEN!", "CachedObject, FreeCacheVal");
    return;
  }
  delete static_cast<CachedAttribute*>(value);
}

CachedObject::CachedObject(yxset* obj) : object(obj) {
  const char* fn = "CachedObject::CachedObject";
  if (!object) {
    OBJDB_TRACE("%s: No object specified!", fn);
    return;
  }
  hash_size = yxset_num_attrs(object);
  // An object with 3 attributes gets a table of 10, one with 25 keeps 25.
  if (hash_size < kMinHashSize) {
    OBJDB_TRACE("%s: small size, modifying (%d --> %d)", fn, hash_size, kMinHashSize);
    hash_size = kMinHashSize;
  }
  CreateHash(hash_size);
}

CachedObject::~CachedObject() {
  hash_destroy(hash);
  hash = nullptr;
}

int CachedObject::CreateHash(int size) {
  const char* fn = "CachedObject::CreateHash";
  hash_table* t = hash_create(size, cached_object_hash_key, cached_object_cmp_key, cached_object_free_value,
                              cached_object_free_key, nullptr, "CachedObject", 153);
  if (!t) {
    OBJDB_TRACE("%s: Could not allocate hashtable (size: %d)!", fn, size);
    return -1;
  }
  // The new table is complete before the old one is destroyed, so a failed creation leaves the
  // previous table in use.
  hash_set_free_on_remove(t);
  hash_destroy(hash);
  hash = t;
  hash_size = size;
  OBJDB_TRACE("%s: Created internal hashtable, size: %d", fn, size);
  return 0;
}
