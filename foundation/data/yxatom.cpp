/*
 * Keeps one counted record per distinct text in a hash table and hands out atoms as pointers to
 * these records, so that equality is a pointer comparison. Counts change under one mutex, and a
 * record whose count reaches 0 leaves the table and is freed under the same lock. Null and empty
 * text have static records outside the table and the counting. The mutex and table are made on
 * first use, and a thread inside yxatom_lock is remembered so that its nested calls skip the
 * mutex.
 */
#include "foundation/data/yxatom.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/data/hash.h"
#include "foundation/data/lib_trace.h"
#include "foundation/os/mt.h"

// A record holds its count and its text inline; interned records are
// allocated with room for the whole text.
struct YxAtomRec {
  // Number of atoms that point at the record; it stays 0 in the two static ones.
  int refs;
  char text[1];
};

namespace {

constexpr int kTableSize = 0x4000;
constexpr int kTableMax = 0x1900000;

// Both static records have the same content and are told apart by address alone. Constant
// initialisation makes them usable from other static constructors.
constinit YxAtomRec g_null_rec{0, {0}};
constinit YxAtomRec g_empty_rec{0, {0}};

MtMutex *g_lock;                     // written once under MtGlobalLock
hash_table *g_table;                 // text -> record
std::atomic<bool> g_ready{false};    // both exist
// Relaxed access is enough: a thread can find its own id here only if it stored it itself.
std::atomic<pthread_t> g_holder{0};  // the thread in yxatom_lock, 0 for none

bool is_static(const YxAtomRec *rec) { return rec == &g_null_rec || rec == &g_empty_rec; }

// Lets a zero-filled atom behave as the null atom everywhere.
YxAtomRec *rec_of(const YxAtom *atom) { return atom->rec ? atom->rec : &g_null_rec; }

// Holds the atom lock for a scope unless this thread holds it through
// yxatom_lock.
class Guard {
 public:
  // For the thread in yxatom_lock, locked_ stays false and ok_ true: the mutex is not taken twice,
  // and the destructor leaves it to yxatom_unlock.
  Guard() {
    if (pthread_equal(g_holder.load(std::memory_order_relaxed), pthread_self()))
      return;
    locked_ = MtMutexLock(g_lock) == 0;
    ok_ = locked_;
  }
  ~Guard() {
    if (locked_)
      MtMutexUnlock(g_lock);
  }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
  bool ok() const { return ok_; }

 private:
  bool locked_ = false;
  bool ok_ = true;
};

// The table entry's key is the text inside the record, so the entry has to go before the memory
// does.
void rec_free(YxAtomRec *rec) {
  // Only this record's own entry leaves the table: a different record under
  // the same text stays interned.
  if (hash_lookup(g_table, rec->text) == rec)
    hash_remove(g_table, rec->text);
  else
    lib_trace("YxAtom: Hash atom corruption at %x", unsigned(reinterpret_cast<uintptr_t>(rec)));
  free(rec);
}

// Under the atom lock.
void rec_addref(YxAtomRec *rec) {
  if (!is_static(rec))
    rec->refs++;
}

void rec_release(YxAtomRec *rec) {
  if (!is_static(rec) && --rec->refs == 0)
    rec_free(rec);
}

}  // namespace

const YxAtom yxatom_null_atom{&g_null_rec};
const YxAtom yxatom_empty_atom{&g_empty_rec};

int yxatom_tables_init(void) {
  if (g_ready.load(std::memory_order_acquire))
    return 0;
  MtGlobalLock();
  // Checked again under the global lock, since another thread may have finished the setup
  // meanwhile. A try that failed halfway keeps the mutex, and the next call makes only what is
  // still absent.
  if (!g_ready.load(std::memory_order_relaxed)) {
    if (!g_lock)
      g_lock = MtMutexCreate(nullptr);
    if (g_lock && !g_table) {
      g_table = hash_new(kTableSize, hash_str_fn, hash_str_cmp, nullptr);
      const HashResizeMode grow{kTableMax, 1, HASH_RESIZE_GROW, 2, 2, nullptr};
      if (g_table && hash_set_dynamic_size(g_table, &grow) != 0) {
        hash_destroy(g_table);
        g_table = nullptr;
      }
    }
    if (g_lock && g_table)
      g_ready.store(true, std::memory_order_release);
  }
  MtGlobalUnlock();
  return g_ready.load(std::memory_order_acquire) ? 0 : -1;
}

void yxatom_from_str(YxAtom *atom, const char *text) {
  // Set first, so that each failure return below leaves a valid null atom. The previous content of
  // atom is overwritten without a release.
  atom->rec = &g_null_rec;
  if (!text)
    return;
  if (!*text) {
    atom->rec = &g_empty_rec;
    return;
  }
  if (yxatom_tables_init() != 0)
    return;
  Guard guard;
  if (!guard.ok())
    return;
  YxAtomRec *rec = static_cast<YxAtomRec *>(hash_lookup(g_table, text));
  if (rec) {
    rec->refs++;
  } else {
    const size_t len = strlen(text);
    rec = static_cast<YxAtomRec *>(malloc(offsetof(YxAtomRec, text) + len + 1));
    if (!rec)
      return;
    rec->refs = 1;
    memcpy(rec->text, text, len + 1);
    // The record's own text serves as the key, so the table needs no second copy of it.
    if (!hash_insert(g_table, rec->text, rec)) {
      free(rec);
      return;
    }
  }
  atom->rec = rec;
}

void yxatom_empty(YxAtom *atom) { atom->rec = &g_empty_rec; }

// Treats atom as uninitialised storage and releases nothing; yxatom_assign is the call for an atom
// that already holds a record.
void yxatom_copy(YxAtom *atom, const YxAtom *other) {
  YxAtomRec *rec = rec_of(other);
  atom->rec = rec;
  if (is_static(rec))
    return;
  Guard guard;
  rec_addref(rec);
}

void yxatom_assign(YxAtom *atom, const YxAtom *other) {
  YxAtomRec *now = rec_of(other);
  YxAtomRec *old = rec_of(atom);
  atom->rec = now;
  if (is_static(now) && is_static(old))
    return;
  Guard guard;
  // The new record gains its reference before the old one loses its own. Assigning an atom to
  // itself with count 1 goes 1, 2, 1; the other order would reach 0 and free the record.
  rec_addref(now);
  rec_release(old);
}

void yxatom_release(YxAtom *atom) {
  YxAtomRec *rec = rec_of(atom);
  atom->rec = &g_null_rec;
  if (is_static(rec))
    return;
  Guard guard;
  rec_release(rec);
}

// The pointer leads into the record, so it is good only while some atom holds that record.
const char *yxatom_str(const YxAtom *atom) {
  YxAtomRec *rec = rec_of(atom);
  return rec == &g_null_rec ? nullptr : rec->text;
}

int yxatom_eq(const YxAtom *atom, const YxAtom *other) { return rec_of(atom) == rec_of(other); }

int yxatom_is_null(const YxAtom *atom) { return rec_of(atom) == &g_null_rec; }

int yxatom_lock(void) {
  if (yxatom_tables_init() != 0 || MtMutexLock(g_lock) != 0) {
    lib_trace_os_error("yxatom_lock: could not lock.");
    return -1;
  }
  g_holder.store(pthread_self(), std::memory_order_relaxed);
  return 0;
}

void yxatom_unlock(void) {
  // Cleared while the mutex is still held; afterwards the store could wipe out the id of the next
  // holder.
  g_holder.store(0, std::memory_order_relaxed);
  if (g_ready.load(std::memory_order_acquire))
    MtMutexUnlock(g_lock);
}

int yxatom_table_stats(int *count, int *buckets) {
  if (!g_ready.load(std::memory_order_acquire))
    return -1;
  Guard guard;
  if (count)
    *count = hash_count(g_table);
  if (buckets)
    *buckets = hash_size(g_table);
  return 0;
}
