// CachedObject: an attribute cache of one database object, keyed by
// attribute name and index. The program builds one, for the firewall
// properties, and never fills it.
#pragma once

#include "foundation/data/yxset.h"

struct hash_table;

// Key of the attribute hash: {name (owned when flagged), index}.
struct CacheKey {
  char* name;
  int owned;
  int index;
};

// Value of the attribute hash. Type 1 holds an owned text; types 2 to 5 a
// value the cache does not own.
struct CachedAttribute {
  int type;
  void* value;
  void* extra;  // cleared on destruction
  ~CachedAttribute();
};

class CachedObject {
 public:
  explicit CachedObject(yxset* object);
  virtual ~CachedObject();
  CachedObject(const CachedObject&) = delete;
  CachedObject& operator=(const CachedObject&) = delete;

  // Makes the attribute hash: 0, or -1 when it could not be made.
  int CreateHash(int size);

  yxset* object = nullptr;    // not owned
  hash_table* hash = nullptr;  // owned
  int hash_size = 0;
};

// The hash's callbacks: hash of the name (0 for none) XOR the index; equal
// when names (or their absence) and indexes are equal; key and value
// destructors.
int cached_object_hash_key(const void* key, void* arg);
int cached_object_cmp_key(const void* stored, const void* key, void* arg);
void cached_object_free_key(void* key);
void cached_object_free_value(void* value);
