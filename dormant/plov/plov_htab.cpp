/*
 * Stores arrays of value words under arrays of key words, in chained hash tables that callers name
 * by registry index. Set, get and delete turn the index into a table, check it with
 * plov_htab_assert, hash the key to a bucket and walk the chain to a link, through which an entry
 * is inserted, replaced or unlinked. An entry with a timeout also sits on a doubly linked list in
 * one slot of the expiry wheel, so it has to leave that list before its memory is freed. While a
 * delete callback runs, sets and deletes on the same table are refused.
 */
#include "dormant/plov/plov_htab.h"

#include <cstdio>
#include <cstring>

#include "dormant/plov/plov_base.h"
#include "foundation/os/mt.h"

namespace {

constexpr const char* kFile = "plov_htab";
constexpr int kMultipliers = 64;

struct plov_htab_entry;

// Allocated apart from the entry, so an entry without a timeout carries just a null pointer.
struct plov_htab_expiry {
  plov_htab_entry* next;   // next entry in the wheel slot
  plov_htab_entry** back;  // the link that points at this entry
  // The ticks last asked for, 1 to 3599, kept so that a refresh can file the entry again for its
  // full time.
  uint16_t timeout;
  // A position on the wheel, not the ticks that remain: with the wheel at 3590, a timeout of 20
  // gives slot 10.
  uint16_t slot;
};

// One block holds the header and all words, the values starting at words + key_count. Both counts
// must stay as they were at allocation, because the size passed to plov_free is worked out from
// them again.
struct plov_htab_entry {
  plov_htab_entry* next;
  plov_htab_expiry* expiry;
  int key_count;
  int value_count;
  uint32_t words[1];  // key words, then value words
};

struct wheel_slot {
  plov_htab_entry* first;
  int count;
};

// Hash multipliers shared by every table, one per key word position; a key
// longer than the table wraps around it.
const uint32_t kMult[kMultipliers] = {
    0x9e3779b1, 0x85ebca77, 0xc2b2ae3d, 0x27d4eb2f, 0x165667b1, 0xd3a2646c, 0xfd7046c5, 0xb55a4f09,
    0x7feb352d, 0x846ca68b, 0x2c1b3c6d, 0x297a2d39, 0xe6546b64, 0xcc9e2d51, 0x1b873593, 0x38495ab5,
    0x5bd1e995, 0x01000193, 0x811c9dc5, 0x6c8e9cf5, 0x94d049bb, 0xbf58476d, 0x1ce4e5b9, 0x2127599b,
    0x72b0f2a7, 0x4cf5ad43, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19, 0x6a09e667,
    0xbb67ae85, 0x3c6ef372, 0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa,
    0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
};

}  // namespace

struct plov_htab {
  plov_htab_entry** buckets;
  // Must be a power of two, since bucket_of masks the hash with bucket_count - 1.
  unsigned bucket_count;
  int count;
  int flags;
  // Nonzero while plov_htab_del is inside the callback; plov_htab_assert reads it to refuse
  // changes made from there.
  int in_callback;
  wheel_slot wheel[PLOV_HTAB_WHEEL];
  // The slot that counts as now: timeouts are added to it, and remaining ticks are measured from
  // it modulo the wheel size.
  int wheel_pos;
  plov_htab_cb callback;
  void* user_data;
  char name[32];
  const uint32_t* mult;
};

namespace {

plov_htab* g_tables[PLOV_HTAB_SLOTS];
char g_last_fatal[64];

// Negative and too large indexes both name no table.
plov_htab* slot(int index) { return index >= 0 && index < PLOV_HTAB_SLOTS ? g_tables[index] : nullptr; }

// Counts from the offset of words, because sizeof would already include the one declared word.
// Three words take the offset plus 12 bytes.
size_t entry_size(int words) { return offsetof(plov_htab_entry, words) + 4u * static_cast<unsigned>(words); }

// Sums 64-bit products of word pairs, each word first added to its multiplier modulo 2^32. Two
// words give (m0 + k0) * (m1 + k1). The key's words alone decide the bucket within a table, so
// lookups and inserts agree.
unsigned bucket_of(const plov_htab* t, const uint32_t* k, int n) {
  const uint32_t* m = t->mult;
  auto mul = [&](int i) { return m[i % kMultipliers]; };
  uint64_t s = 0;
  int i = 0;
  // An odd key has one word without a partner, so the first is multiplied by the multiplier at
  // index n and pairing starts at word 1. With n = 3 that is (m0 + k0) * m3, then the pair of
  // words 1 and 2.
  if (n & 1) {
    s = static_cast<uint64_t>(static_cast<uint32_t>(mul(0) + k[0])) * mul(n);
    i = 1;
  }
  for (; i + 1 < n; i += 2)
    s += static_cast<uint64_t>(static_cast<uint32_t>(mul(i) + k[i])) * static_cast<uint32_t>(mul(i + 1) + k[i + 1]);
  // Folds the high half into the low one before masking, so the upper product bits also affect the
  // bucket.
  return (static_cast<uint32_t>(s >> 32) ^ static_cast<uint32_t>(s)) & (t->bucket_count - 1);
}

// The link that points at the entry of the key, or at the chain's end.
plov_htab_entry** find_link(plov_htab* t, const uint32_t* k, int n) {
  plov_htab_entry** link = &t->buckets[bucket_of(t, k, n)];
  while (*link) {
    // Keys of different lengths can share a bucket. Comparing the count first tells them apart and
    // keeps memcmp within the stored key.
    if ((*link)->key_count == n && memcmp((*link)->words, k, 4u * static_cast<unsigned>(n)) == 0) return link;
    link = &(*link)->next;
  }
  return link;
}

// Takes the entry off its slot's list in constant time through the back link, with no walk from
// the head. The record stays allocated with stale links, so the caller must file it again or free
// it.
void expiry_unlink(plov_htab* t, plov_htab_entry* e) {
  plov_htab_expiry* x = e->expiry;
  if (!x) return;
  *x->back = x->next;
  if (x->next) x->next->expiry->back = x->back;
  t->wheel[x->slot].count--;
}

// Puts the entry at the head of a slot's list. The entry must already have an expiry record and be
// on no list, or the old neighbours would keep links to it.
void expiry_file(plov_htab* t, plov_htab_entry* e, int slot_no) {
  plov_htab_expiry* x = e->expiry;
  wheel_slot& w = t->wheel[slot_no];
  x->slot = static_cast<uint16_t>(slot_no);
  x->next = w.first;
  x->back = &w.first;
  if (w.first) w.first->expiry->back = &x->next;
  w.first = e;
  w.count++;
}

void expiry_remove(plov_htab* t, plov_htab_entry* e) {
  if (!e->expiry) return;
  expiry_unlink(t, e);
  plov_free(e->expiry, sizeof(plov_htab_expiry), "plov_htab_expiry", kFile, __LINE__);
  e->expiry = nullptr;
}

// A full turn of 3600 is refused because modulo the wheel it would land on the current slot and
// read as 0 ticks left.
bool timeout_valid(int timeout) { return timeout >= -1 && timeout < PLOV_HTAB_WHEEL; }

// Applies a checked timeout: 1..3599 files the entry (with `spare` as its
// expiry record when it has none; the spare is then used up), 0 removes its
// expiry, -1 leaves it.
void apply_timeout(plov_htab* t, plov_htab_entry* e, int timeout, plov_htab_expiry** spare) {
  if (timeout == -1) return;
  if (timeout == 0) {
    expiry_remove(t, e);
    return;
  }
  if (!e->expiry) {
    e->expiry = *spare;
    *spare = nullptr;
  } else {
    // The record is reused, so it has to leave its old slot before being filed in the new one.
    expiry_unlink(t, e);
  }
  e->expiry->timeout = static_cast<uint16_t>(timeout);
  expiry_file(t, e, (timeout + t->wheel_pos) % PLOV_HTAB_WHEEL);
}

void print_words(const uint32_t* w, int n) {
  for (int i = 0; i < n; i++) plov_print_cont(i ? ",%x" : "%x", w[i]);
}

// Prints words in hex and the expiry as remaining/total ticks in decimal: key 1,2 with value a, 5
// of 10 ticks left, comes out as <1,2; a; 5/10>.
void print_entry(const plov_htab* t, const plov_htab_entry* e) {
  plov_print_cont("<");
  print_words(e->words, e->key_count);
  if (e->value_count > 0) {
    plov_print_cont("; ");
    print_words(e->words + e->key_count, e->value_count);
  }
  if (e->expiry)
    plov_print_cont("; %d/%d", (e->expiry->slot - t->wheel_pos + PLOV_HTAB_WHEEL) % PLOV_HTAB_WHEEL,
                    e->expiry->timeout);
  plov_print_cont(">\n");
}

void print_key(const uint32_t* k, int n) {
  plov_print_cont("<");
  print_words(k, n);
  plov_print_cont(">\n");
}

bool htab_trace() { return QxMaxLevel >= PLOV_LVL_PROGRESS && plov_trace_enabled(PLOV_LVL_PROGRESS, "K_HTAB"); }

}  // namespace

int plov_htab_create(const char* name, int buckets, int flags, plov_htab_cb callback, void* user_data) {
  // Doubling from 1 rounds up to a power of two: 100 gives 128, while zero or a negative number
  // gives 1. The size stops at 2^20 however many buckets are asked for.
  unsigned count = 1;
  while (count < static_cast<unsigned>(buckets > 0 ? buckets : 1) && count < (1u << 20)) count <<= 1;
  auto* t = static_cast<plov_htab*>(plov_alloc(sizeof(plov_htab), "plov_htab_create", 0, kFile, __LINE__));
  if (!t) return -1;
  memset(t, 0, sizeof(*t));
  t->buckets = static_cast<plov_htab_entry**>(
      plov_alloc(count * sizeof(plov_htab_entry*), "plov_htab_create", 0, kFile, __LINE__));
  if (!t->buckets) {
    plov_free(t, sizeof(plov_htab), "plov_htab_create", kFile, __LINE__);
    return -1;
  }
  memset(t->buckets, 0, count * sizeof(plov_htab_entry*));
  t->bucket_count = count;
  t->flags = flags;
  t->callback = callback;
  t->user_data = user_data;
  t->mult = kMult;
  snprintf(t->name, sizeof(t->name), "%s", name ? name : "");
  // The table is complete before the lock is taken, so the lock covers just the search for a free
  // slot and the store into it.
  MtGlobalLock();
  int index = -1;
  for (int i = 0; i < PLOV_HTAB_SLOTS; i++) {
    if (!g_tables[i]) {
      g_tables[i] = t;
      index = i;
      break;
    }
  }
  MtGlobalUnlock();
  // No slot was free, so the table was never published and can be released here without the lock.
  if (index < 0) {
    plov_free(t->buckets, count * sizeof(plov_htab_entry*), "plov_htab_create", kFile, __LINE__);
    plov_free(t, sizeof(plov_htab), "plov_htab_create", kFile, __LINE__);
  }
  return index;
}

void plov_htab_destroy(int index) {
  MtGlobalLock();
  plov_htab* t = slot(index);
  // The slot is emptied under the lock before anything is freed, so later lookups of this index
  // find no table and a second destroy of it returns early.
  if (t) g_tables[index] = nullptr;
  MtGlobalUnlock();
  if (!t) return;
  for (unsigned b = 0; b < t->bucket_count; b++) {
    plov_htab_entry* e = t->buckets[b];
    while (e) {
      plov_htab_entry* next = e->next;
      expiry_remove(t, e);
      plov_free(e, entry_size(e->key_count + e->value_count), "plov_htab_entry", kFile, __LINE__);
      e = next;
    }
  }
  plov_free(t->buckets, t->bucket_count * sizeof(plov_htab_entry*), "plov_htab_create", kFile, __LINE__);
  plov_free(t, sizeof(plov_htab), "plov_htab_create", kFile, __LINE__);
}

int plov_htab_count(int index) {
  const plov_htab* t = slot(index);
  return t ? t->count : -1;
}

const char* plov_htab_last_fatal() { return g_last_fatal; }

// Checks a table for the operations in ops and returns -1 with the reason recorded, or 0. Bit 0x1
// demands a table; bit 0x8 together with 0x2 or 0x4 refuses one whose callback is running. So 0xB
// (set, delete) fails inside a callback, while 0x5 (get) passes because it lacks 0x8.
int plov_htab_assert(int ops, const plov_htab* table, int index, const char* caller, const char* file, int line) {
  const char* reason = nullptr;
  if ((ops & 0x1) && !table)
    reason = "invalid";
  else if (table && (ops & 0x8) && (ops & 0x6) && table->in_callback)
    reason = "in user context";
  if (!reason) return 0;
  plov_print("%s: fatal error in %s: plov htab(%d) is %s (%s:%d)\n", "plov_htab_assert", caller, index, reason, file,
             line);
  snprintf(g_last_fatal, sizeof(g_last_fatal), "%s: plov htab(%d) is %s!", caller, index, reason);
  return -1;
}

// Inserts or overwrites one entry. The function returns 0 or -1, and *result says more: 1
// inserted, 0 overwritten, -1 out of memory, -2 key present in a no-overwrite table, -3 bad
// arguments, table or timeout.
int plov_htab_set(int index, const uint32_t* key, int key_count, const uint32_t* values, int value_count,
                  int timeout, int* result) {
  int res = -1;
  if (!key || !values || key_count < 1 || value_count < 1) {
    plov_assert_report(__func__, "Invalid arguments", kFile, __LINE__);
    if (result) *result = -3;
    return -1;
  }
  plov_htab* t = slot(index);
  if (plov_htab_assert(0xB, t, index, __func__, kFile, __LINE__) != 0) {
    if (result) *result = -3;
    return -1;
  }
  // A table created without either expiry flag ignores the timeout argument, even one out of
  // range.
  const bool expires = (t->flags & (PLOV_HTAB_EXPIRY | PLOV_HTAB_EXPIRY2)) != 0;
  plov_htab_entry** link = find_link(t, key, key_count);
  plov_htab_entry* e = *link;
  // The timeout is checked, and the expiry record made, before anything
  // changes: a refused timeout or a failed allocation leaves the table as it
  // was.
  plov_htab_expiry* spare = nullptr;
  if (expires && timeout_valid(timeout) && timeout > 0) {
    spare = static_cast<plov_htab_expiry*>(
        plov_alloc(sizeof(plov_htab_expiry), "plov_htab_expiry", 0, kFile, __LINE__));
    if (!spare) {
      res = -1;
      goto done;
    }
  }
  // The timeout is judged before the key, so a bad one gives -3 even where a no-overwrite table
  // would give -2.
  if (expires && !timeout_valid(timeout)) {
    res = -3;
  } else if (e && (t->flags & PLOV_HTAB_NO_OVERWRITE)) {
    res = -2;
  } else if (e) {
    // An entry is allocated for its exact word count, so a different number of values needs a new
    // block. It takes the old one's place in the chain, and the table's count does not change.
    if (e->value_count != value_count) {
      auto* n = static_cast<plov_htab_entry*>(
          plov_alloc(entry_size(key_count + value_count), "plov_htab_entry", 0, kFile, __LINE__));
      if (!n) {
        res = -1;
        goto done;
      }
      n->next = e->next;
      n->expiry = nullptr;
      n->key_count = key_count;
      n->value_count = value_count;
      memcpy(n->words, key, 4u * static_cast<unsigned>(key_count));
      // The wheel links point into the old entry and its record, so they are undone before the
      // block is freed.
      expiry_remove(t, e);
      plov_free(e, entry_size(e->key_count + e->value_count), "plov_htab_entry", kFile, __LINE__);
      *link = n;
      e = n;
    }
    memcpy(e->words + key_count, values, 4u * static_cast<unsigned>(value_count));
    res = 0;
  } else {
    e = static_cast<plov_htab_entry*>(
        plov_alloc(entry_size(key_count + value_count), "plov_htab_entry", 0, kFile, __LINE__));
    if (!e) {
      res = -1;
      goto done;
    }
    e->next = nullptr;
    e->expiry = nullptr;
    e->key_count = key_count;
    e->value_count = value_count;
    memcpy(e->words, key, 4u * static_cast<unsigned>(key_count));
    memcpy(e->words + key_count, values, 4u * static_cast<unsigned>(value_count));
    *link = e;
    t->count++;
    res = 1;
  }
  if (res >= 0 && expires) apply_timeout(t, e, timeout, &spare);
done:
  // The spare is null here if apply_timeout put it to use; otherwise the entry already had a
  // record, or the set was refused, and it is released.
  plov_free(spare, sizeof(plov_htab_expiry), "plov_htab_expiry", kFile, __LINE__);
  if (result) *result = res;
  if (htab_trace()) {
    if (res >= 0) {
      plov_print("%s: \"%s\":%d entry %p ", __func__, t->name, index, static_cast<void*>(e));
      print_entry(t, e);
    } else {
      plov_print("%s: failed \"%s\":%d reason: %d ", __func__, t->name, index, res);
      print_key(key, key_count);
    }
  }
  return res >= 0 ? 0 : -1;
}

// Copies an entry's values out. *capacity gives the room in words on entry and the words copied on
// success; on failure it is left alone. *result is 0, -1 for no such key, -2 when the room is too
// small, or -3 for bad arguments or table state.
int plov_htab_get(int index, const uint32_t* key, int key_count, uint32_t* values, int* capacity, int refresh,
                  int* result) {
  plov_htab* t = slot(index);
  int res = 0;
  plov_htab_entry* e = nullptr;
  if (!key || !values || !capacity || key_count < 1 || *capacity < 1) {
    plov_assert_report(__func__, "Invalid arguments", kFile, __LINE__);
    res = -3;
  } else if (plov_htab_assert(0x5, t, index, __func__, kFile, __LINE__) != 0) {
    res = -3;
  } else if (!(e = *find_link(t, key, key_count))) {
    res = -1;
  } else if (*capacity < e->value_count) {
    if (htab_trace()) {
      plov_print("%s: \"%s\": cannot copy vals of ", __func__, t->name);
      print_key(key, key_count);
      plov_print_cont(". buffer too short (%d < %d)\n", *capacity, e->value_count);
    }
    res = -2;
  } else {
    memcpy(values, e->words + e->key_count, 4u * static_cast<unsigned>(e->value_count));
    // Refreshing changes the wheel, so it needs the stricter 0xA check, which fails inside a
    // callback where a plain read is allowed.
    if (refresh && (t->flags & PLOV_HTAB_REFRESH) && e->expiry) {
      if (plov_htab_assert(0xA, t, index, __func__, kFile, __LINE__) != 0) {
        res = -3;
      } else {
        const int want = (e->expiry->timeout + t->wheel_pos) % PLOV_HTAB_WHEEL;
        // If the wheel has not moved since the entry was filed, it is already in the right slot
        // and the relinking is skipped.
        if (want != e->expiry->slot) {
          expiry_unlink(t, e);
          expiry_file(t, e, want);
        }
      }
    }
    if (res == 0) *capacity = e->value_count;
  }
  if (result) *result = res;
  if (res != 0 && htab_trace()) {
    plov_print("%s: failed \"%s\":%d reason: %d ", __func__, t ? t->name : "N/A", index, res);
    if (key && key_count > 0) print_key(key, key_count);
    else plov_print_cont("\n");
  }
  return res == 0 ? 0 : -1;
}

// Removes one entry and hands it to the table's callback before freeing it. The key and value
// pointers the callback gets lie inside the entry, so they are good just for the length of the
// call.
int plov_htab_del(int index, const uint32_t* key, int key_count, const char* caller) {
  if (!key || key_count < 1) {
    plov_assert_report(__func__, "Invalid arguments", kFile, __LINE__);
    return -1;
  }
  plov_htab* t = slot(index);
  if (plov_htab_assert(0xB, t, index, __func__, kFile, __LINE__) != 0) return -1;
  plov_htab_entry** link = find_link(t, key, key_count);
  plov_htab_entry* e = *link;
  if (!e) {
    if (htab_trace()) {
      plov_print("%s (from %s): \"%s\":%d failed to delete: entry not found ", __func__, caller ? caller : "",
                 t->name, index);
      print_key(key, key_count);
    }
    return -1;
  }
  *link = e->next;
  // The expiry goes before the callback and the trace, so the printed entry shows no ticks.
  expiry_remove(t, e);
  if (t->callback) {
    t->in_callback = 1;
    t->callback(e->words, e->key_count, e->words + e->key_count, e->value_count, 0, caller, t->user_data);
    t->in_callback = 0;
  }
  if (htab_trace()) {
    plov_print("%s (%s): \"%s\":%d entry %p ", __func__, caller ? caller : "", t->name, index, static_cast<void*>(e));
    print_entry(t, e);
  }
  plov_free(e, entry_size(e->key_count + e->value_count), "plov_htab_entry", kFile, __LINE__);
  // Lowered after the callback, which therefore still sees the entry included in plov_htab_count
  // although a lookup no longer finds it.
  t->count--;
  return 0;
}

int plov_htab_expiry_slot(int index, const uint32_t* key, int key_count) {
  plov_htab* t = slot(index);
  if (!t || !key || key_count < 1) return -1;
  plov_htab_entry* e = *find_link(t, key, key_count);
  if (!e || !e->expiry) return -1;
  // Adding the wheel size keeps the difference from going negative: slot 10 with the wheel at 3590
  // gives 20.
  return (e->expiry->slot - t->wheel_pos + PLOV_HTAB_WHEEL) % PLOV_HTAB_WHEEL;
}
