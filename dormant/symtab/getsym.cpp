// The two symbol tables and sym_add.
#include "dormant/symtab/getsym.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/data/hash.h"
#include "foundation/os/mt.h"
#include "platform/base/text.h"

namespace {

// Keeps symbols findable both by name and by 32-bit value. sym_add puts a definition in the name
// table first, then links a separate record with the same name pointer into the value table.
// Records sharing a key form a chain through next, with the preferred definition at the front, and
// the two find functions walk that chain for the first matching kind.
hash_table* g_by_name = nullptr;
hash_table* g_by_value = nullptr;
int g_trace = -1;  // -1 until the first sym_add reads the switch

#define GETSYM_TRACE(...)              \
  do {                                 \
    if (g_trace > 0) printf(__VA_ARGS__); \
  } while (0)

int value_hash(const void* key, void*) { return static_cast<int>(reinterpret_cast<uintptr_t>(key)); }

void* value_key(uint32_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

// Creates whichever table is absent, so a call after a partial failure retries only that one. The
// pointers are tested again under the lock because another thread may have created them meanwhile.
bool tables() {
  if (g_by_name && g_by_value) return true;
  MtGlobalLock();
  if (!g_by_name) g_by_name = hash_create(0, hash_str_fn, hash_str_cmp, nullptr, nullptr, nullptr, "getsym", 353);
  if (!g_by_value)
    g_by_value = hash_create(0, value_hash, hash_default_cmp, nullptr, nullptr, nullptr, "getsym", 415);
  MtGlobalUnlock();
  return g_by_name && g_by_value;
}

// Names are not compared, since callers walk a chain that already belongs to one name.
bool same(const getsym_symbol* s, const char* kind, uint32_t value) {
  return s->value == value && plat::text::iequals(s->kind, kind);
}

// Stores the pointers as given, so the caller's kind string must outlive the record.
getsym_symbol* new_symbol(char* name, const char* kind, uint32_t value, getsym_symbol* next) {
  return new getsym_symbol{name, kind, value, next};
}

}  // namespace

getsym_symbol* sym_add(const char* kind, const char* name, uint32_t value, int no_overwrite) {
  if (!kind || !name) return nullptr;
  // Only the variable's presence counts; an empty value also turns tracing on.
  if (g_trace < 0) g_trace = std::getenv("YX_GETSYM_DEBUG") ? 1 : 0;
  if (!tables()) return nullptr;
  GETSYM_TRACE("sym_add %s (table %s value %d(0x%x)): ", name, kind, static_cast<int>(value), value);

  getsym_symbol* result = nullptr;
  auto* head = static_cast<getsym_symbol*>(hash_lookup(g_by_name, name));
  if (head) {
    if (same(head, kind, value)) {
      GETSYM_TRACE("already exists (sym=%s)\n", head->name);
      return head;
    }
    for (getsym_symbol* prev = head; prev->next; prev = prev->next) {
      getsym_symbol* s = prev->next;
      if (!same(s, kind, value)) continue;
      // Moves the match to the front: A, B, C with C matching becomes C, A, B. The value table is
      // left untouched.
      prev->next = s->next;
      s->next = head;
      hash_insert(g_by_name, s->name, s);
      GETSYM_TRACE("already exists (sym=%s)\n", s->name);
      return s;
    }
    // The head keeps its place in the table and takes the new definition;
    // its previous one moves second.
    head->next = new_symbol(head->name, head->kind, head->value, head->next);
    // Overwriting in place means a pointer returned earlier for this record now reads the new
    // definition. Adding value 5, then 7, leaves 7 in the head and 5 second.
    head->kind = kind;
    head->value = value;
    GETSYM_TRACE("added before %d(%x) (table %s)\n", static_cast<int>(head->next->value), head->next->value,
                 head->next->kind);
    result = head;
  } else {
    char* copy = strdup(name);
    if (!copy) return nullptr;
    result = new_symbol(copy, kind, value, nullptr);
    if (hash_insert(g_by_name, copy, result) == 0) {
      delete result;
      std::free(copy);
      return nullptr;
    }
    GETSYM_TRACE("added\n");
  }

  GETSYM_TRACE("sym_add(r) %d(0x%x): name %s table %s ", static_cast<int>(value), value, name, kind);
  auto* vhead = static_cast<getsym_symbol*>(hash_lookup(g_by_value, value_key(value)));
  if (vhead) {
    if (no_overwrite) {
      GETSYM_TRACE("already exists (%s=0x%x) and no overwrite\n", vhead->name, value);
      // The name table already has the new definition here, yet the caller gets the value's
      // existing record, whose name may differ.
      return vhead;
    }
    vhead->next = new_symbol(vhead->name, vhead->kind, vhead->value, vhead->next);
    vhead->name = result->name;
    vhead->kind = kind;
    GETSYM_TRACE("added before %s (table %s)\n", vhead->next->name, vhead->next->kind);
  } else {
    getsym_symbol* s = new_symbol(result->name, kind, value, nullptr);
    if (hash_insert(g_by_value, value_key(value), s) == 0) {
      delete s;
      return nullptr;
    }
    GETSYM_TRACE(" added\n");
  }
  return result;
}

getsym_symbol* sym_find_name(const char* kind, const char* name) {
  if (!kind || !name || !g_by_name) return nullptr;
  // With several definitions of one kind, the one nearest the front wins.
  for (auto* s = static_cast<getsym_symbol*>(hash_lookup(g_by_name, name)); s; s = s->next)
    if (plat::text::iequals(s->kind, kind)) return s;
  return nullptr;
}

getsym_symbol* sym_find_value(const char* kind, uint32_t value) {
  if (!kind || !g_by_value) return nullptr;
  for (auto* s = static_cast<getsym_symbol*>(hash_lookup(g_by_value, value_key(value))); s; s = s->next)
    if (plat::text::iequals(s->kind, kind)) return s;
  return nullptr;
}
