// ANY and its two process-wide tables: by integer (keyed by the integer's
// value, the hash table's default hash and identity compare) and by OID
// (keyed by the entry's own OID). Both own their entries.
#include <cstdint>
#include <cstring>

#include "dormant/asn1/asn_trace.h"
#include "dormant/asn1/asn_types.h"
#include "foundation/data/hash.h"

namespace {

constexpr int kAnyTableBuckets = 256;

hash_table* g_by_int = nullptr;
hash_table* g_by_oid = nullptr;

void entry_free(void* entry) { delete static_cast<yxAsnAnyEntry*>(entry); }

// Mixes each octet into a 32-bit value, folding the top bits back in before the shift loses them.
// Octets 2A 03 give 3 ^ 0x2A00 = 0x2A03, and the final fold adds 0. The arithmetic is unsigned so
// that it wraps instead of overflowing; an empty OID hashes to 0.
int oid_hash(const void* key, void*) {
  const auto* oid = static_cast<const yxAsnOid*>(key);
  const unsigned char* c = oid->Octets();
  const int n = oid->Length();
  if (n <= 0) return 0;
  uint32_t h = c[0];
  for (int i = 1; i < n; i++) h = (c[i] + (h >> 23)) ^ (h << 8);
  return static_cast<int>(h + (h >> 16));
}

// Length decides first, so memcmp runs only on equal lengths and cannot read past the shorter OID.
// The order is by length, not the usual order of OIDs; the table needs only equality.
int oid_cmp(const void* stored, const void* key, void*) {
  const auto* a = static_cast<const yxAsnOid*>(stored);
  const auto* b = static_cast<const yxAsnOid*>(key);
  if (a->Length() != b->Length()) return a->Length() < b->Length() ? -1 : 1;
  return std::memcmp(a->Octets(), b->Octets(), static_cast<size_t>(a->Length()));
}

// Carries the number in the pointer itself; the result must never be dereferenced.
void* int_key(int value) { return reinterpret_cast<void*>(static_cast<intptr_t>(value)); }

}  // namespace

// Returns 1 when added, 0 for a duplicate and -1 on failure. The call takes over `prototype`: it
// is deleted when the table can't be created or the key exists, so the caller must not use it
// after a 0 either. The table is created on first use, without a lock.
int yxAsnAny::InstallAnyByInt(const yxAsnInt& integer, int anyId, yxAsnType* prototype) {
  if (!g_by_int) {
    g_by_int = hash_create(kAnyTableBuckets, hash_default_fn, hash_default_cmp, entry_free, nullptr, nullptr,
                           "asn-any", 137);
    if (!g_by_int) {
      delete prototype;
      asn_trace("yxAsnAny::InstallAnyByInt attempt to insert into  hash failed");
      return -1;
    }
  }
  const int key = integer.Value();
  // The first registration wins: a second one with the same value leaves the stored entry as it
  // is.
  if (hash_lookup(g_by_int, int_key(key))) {
    asn_trace("yxAsnAny::InstallAnyByInt Duplicate Int");
    delete prototype;
    return 0;
  }
  auto* entry = new yxAsnAnyEntry;
  entry->anyId = anyId;
  entry->integer = integer;
  entry->prototype = prototype;
  if (hash_insert(g_by_int, int_key(key), entry) == 0) {
    asn_trace("yxAsnAny::InstallAnyByInt attempt to insert into  hash failed");
    delete entry;
    return -1;
  }
  return 1;
}

// Same ownership and return values as InstallAnyByInt, in a separate table, so one type may be
// registered in both without a clash.
int yxAsnAny::InstallAnyByOid(const yxAsnOid& oid, int anyId, yxAsnType* prototype) {
  if (!g_by_oid) {
    g_by_oid = hash_create(kAnyTableBuckets, oid_hash, oid_cmp, entry_free, nullptr, nullptr, "asn-any", 124);
    if (!g_by_oid) {
      delete prototype;
      asn_trace("yxAsnAny::InstallAnyByOid attempt to insert into hash failed");
      return -1;
    }
  }
  if (hash_lookup(g_by_oid, &oid)) {
    asn_trace("yxAsnAny::InstallAnyByOid: duplicate OID ");
    delete prototype;
    return 0;
  }
  auto* entry = new yxAsnAnyEntry;
  entry->anyId = anyId;
  entry->oid = oid;
  entry->prototype = prototype;
  // The key points into the entry itself, not at the caller's `oid`, which may be gone after the
  // call. The entry's OID must not change while it is in the table.
  if (hash_insert(g_by_oid, &entry->oid, entry) == 0) {
    asn_trace("yxAsnAny::InstallAnyByOid attempt to insert into hash failed");
    delete entry;
    return -1;
  }
  return 1;
}

// Null means either no such entry or no table yet. The result still belongs to the table.
const yxAsnAnyEntry* yxAsnAny::FindByInt(int value) {
  return g_by_int ? static_cast<const yxAsnAnyEntry*>(hash_lookup(g_by_int, int_key(value))) : nullptr;
}

const yxAsnAnyEntry* yxAsnAny::FindByOid(const yxAsnOid& oid) {
  return g_by_oid ? static_cast<const yxAsnAnyEntry*>(hash_lookup(g_by_oid, &oid)) : nullptr;
}

int yxAsnAny::CountByInt() { return g_by_int ? hash_count(g_by_int) : 0; }
int yxAsnAny::CountByOid() { return g_by_oid ? hash_count(g_by_oid) : 0; }

// Clearing the pointers lets a later install start afresh. Entries die with their tables, so an
// ANY value that still holds one in `entry` must not decode after this.
void yxAsnAny::DestroyTables() {
  if (g_by_int) hash_destroy(g_by_int);
  if (g_by_oid) hash_destroy(g_by_oid);
  g_by_int = nullptr;
  g_by_oid = nullptr;
}

// ---- The ANY value ---------------------------------------------------------------

yxAsnAny::yxAsnAny(const yxAsnAny& other) : yxAsnType(other), entry(other.entry) {
  // The value is copied deeply because each ANY deletes its own; `entry` is shared because the
  // table owns it.
  value = other.value ? other.value->Duplicate() : nullptr;
}

yxAsnAny& yxAsnAny::operator=(const yxAsnAny& other) {
  if (this == &other) return *this;
  entry = other.entry;
  // The duplicate is made before SetValue deletes the old value, so `other` may even live inside
  // that old value.
  SetValue(other.value ? other.value->Duplicate() : nullptr);
  return *this;
}

// Takes ownership of `v`. Setting the current value again must do nothing, or the object being
// kept would be deleted.
void yxAsnAny::SetValue(yxAsnType* v) {
  if (v == value) return;
  delete value;
  value = v;
}

void yxAsnAny::SetTypeByOid(const yxAsnOid& oid) { entry = FindByOid(oid); }

// Tests this object first, then asks the contained value, so the outermost match is returned.
yxAsnType* yxAsnAny::IsTypeNamed(const char* name) {
  if (name && std::strcmp(name, TypeName()) == 0) return this;
  return value ? value->IsTypeNamed(name) : nullptr;
}

// The type must be chosen beforehand, for example with SetTypeByOid; with no entry the octets are
// kept raw. Any earlier value is replaced before reading starts, and a failed decode leaves the
// new, possibly partial value in place.
int yxAsnAny::BDec(yxAsnReadBuf& b, int& decoded) {
  // An entry registered without a prototype identifies no class of its own:
  // its value is kept as raw octets.
  if (entry && entry->prototype)
    SetValue(entry->prototype->NewEmpty());
  else
    SetValue(new yxAsnRawAny);
  if (!value) {
    asn_trace("yxAsnAny::BDec value is NULL");
    return -1;
  }
  if (value->BDec(b, decoded) < 0) {
    asn_trace("yxAsnAny::BDec attempt to decoded failed");
    return -1;
  }
  return 0;
}

// An ANY adds no octets of its own, so the result is the value's count. Having no value is an
// error here, while Print and Herror show it as <null>.
int yxAsnAny::BEnc(yxAsnWriteBuf& b) {
  const int n = value ? value->BEnc(b) : -1;
  if (n < 0) {
    asn_trace("YxAsnAny::BEnc attempt to encoded failed");
    return -1;
  }
  return n;
}

int yxAsnAny::Herror(int level) {
  if (value) return value->Herror(level + 1);
  char indent[ASN_INDENT_SIZE];
  asn_trace("%s<null>", AsnIndent(level, indent, sizeof indent));
  return 0;
}

int yxAsnAny::Print(FILE* file, int level) {
  if (value) return value->Print(file, level);
  std::fprintf(file ? file : stdout, "<null>\n");
  return 0;
}
