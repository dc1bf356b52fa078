/*
 * Turns a parsed pattern into a table-driven matcher. The parser's callbacks build an NFA out of
 * small fragments joined by epsilon edges, plov_nfa_to_dfa turns it into a DFA by subset
 * construction, and plov_dfa_match walks the resulting table. NFA and DFA states share one type
 * and live in blocks owned by a plov_dfa, while a plov_nfa is only a handle on a start and an end
 * state. Duplicating a fragment and building the DFA both map sets of source state ids to new
 * states through one process-wide hash table. That table is guarded by a mutex, and each run
 * removes its own keys at the end.
 */
#include "dormant/plov/plov_dfa.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "dormant/plov/plov_htab.h"
#include "dormant/plov/plov_pmglob.h"
#include "foundation/data/dlist.h"
#include "foundation/os/mt.h"

// Zero lifts only the shared limit passed in by the caller; the max_states of each DFA still
// holds.
int plov_dfa_enforce_limit = 1;

namespace {

constexpr const char* kFile = "plov_dfa";
constexpr const char* kNfaFile = "plov_nfa";

// The states hash table, its mutex and the copy counter: shared by every
// thread that builds patterns.
int g_states_table = -1;
MtMutex* g_states_mutex = nullptr;
uint32_t g_copy_counter = 0;

// Holds the table mutex for one scope. plov_states_hash_table_init must have succeeded first,
// because it creates the mutex.
struct states_lock {
  states_lock() { MtMutexLock(g_states_mutex); }
  ~states_lock() { MtMutexUnlock(g_states_mutex); }
};

bool fl_trace() { return QxMaxLevel >= PLOV_LVL_PROGRESS && plov_trace_enabled(PLOV_LVL_PROGRESS, "FL_DFA FL_ALL"); }

size_t block_bytes(int states) { return static_cast<size_t>(states) * sizeof(plov_dfa_state); }

// At least one state is promised even if a single state is larger than the small block size.
int small_capacity() {
  const int n = static_cast<int>(PLOV_DFA_SMALL_BYTES / sizeof(plov_dfa_state));
  return n > 0 ? n : 1;
}

}  // namespace

// A max_states of 0, or one above what the blocks can hold, becomes that ceiling. In preallocated
// mode all blocks are made here: with 10 states per block and a maximum of 25, they get 10, 10 and
// 5. In other modes blocks are added as states are requested. The limit and error records stay the
// caller's and must outlive the DFA's use of them.
plov_dfa* plov_dfa_create(int flags, int mode, unsigned max_states, plov_dfa_limit* limit, plov_error* error) {
  auto* d = static_cast<plov_dfa*>(plov_alloc(sizeof(plov_dfa), "plov_dfa_create", 0, kFile, __LINE__));
  if (!d) return nullptr;
  // A zero block_count lets plov_dfa_destroy clean up correctly when a later preallocation step
  // fails.
  memset(d, 0, sizeof(*d));
  d->flags = flags & PLOV_DFA_SMALL;
  d->mode = mode;
  d->per_block = (d->flags & PLOV_DFA_SMALL) ? small_capacity() : PLOV_DFA_BLOCK_STATES;
  const unsigned most = static_cast<unsigned>(d->per_block) * ((d->flags & PLOV_DFA_SMALL) ? 1 : PLOV_DFA_MAX_BLOCKS);
  d->max_states = max_states == 0 || max_states > most ? most : max_states;
  d->limit = limit;
  d->error = error;
  if (mode == PLOV_DFA_PREALLOCATED) {
    unsigned left = d->max_states;
    while (left > 0) {
      const int n = static_cast<int>(std::min<unsigned>(left, static_cast<unsigned>(d->per_block)));
      if (plov_dfa_block_add(n, d) != 0) {
        plov_dfa_destroy(d);
        return nullptr;
      }
      left -= static_cast<unsigned>(n);
    }
  }
  return d;
}

void plov_dfa_destroy(plov_dfa* dfa) {
  if (!dfa) return;
  for (int b = 0; b < dfa->block_count; b++) {
    plov_dfa_block& blk = dfa->blocks[b];
    // Only states handed out have an initialised eps pointer; the rest of the block is raw memory
    // and must not be read.
    for (int i = 0; i < blk.used; i++) list_destroy(blk.states[i].eps);
    plov_free(blk.states, block_bytes(blk.capacity), "plov_dfa_block_add", kFile, __LINE__);
  }
  plov_free(dfa, sizeof(*dfa), "plov_dfa_create", kFile, __LINE__);
}

int plov_dfa_block_add(int states, plov_dfa* dfa) {
  if (dfa->block_count >= PLOV_DFA_MAX_BLOCKS) {
    PLOV_TRACE(PLOV_LVL_LIMIT, "K_PM|K_DFA", "%s: can't add more blocks: max blocks reached (%d)\n", __func__,
               PLOV_DFA_MAX_BLOCKS);
    return -1;
  }
  if ((dfa->flags & PLOV_DFA_SMALL) && dfa->block_count >= 1) {
    PLOV_TRACE(PLOV_LVL_LIMIT, "K_PM|K_DFA", "%s: can't add more blocks: max small blocks reached (%d)\n", __func__, 1);
    return -1;
  }
  // A block larger than per_block would break the division that turns an id into a block and slot.
  if (states < 1 || states > dfa->per_block) return -1;
  auto* s = static_cast<plov_dfa_state*>(plov_alloc(block_bytes(states), "plov_dfa_block_add", 0, kFile, __LINE__));
  if (!s) return -1;
  // The count rises only after the memory is obtained, so a failed call leaves the DFA unchanged.
  plov_dfa_block& blk = dfa->blocks[dfa->block_count++];
  blk.states = s;
  blk.capacity = states;
  blk.used = 0;
  return 0;
}

// Ids are handed out in sequence from 0, and callers rely on that. The shared limit is not checked
// or counted here; plov_dfa_state_create does that.
plov_dfa_state* plov_dfa_state_alloc_and_init(plov_dfa* dfa) {
  const unsigned id = dfa->next_id;
  if (id >= dfa->max_states) {
    plov_dfa_assert(573, "Exceeded intrnal max states of dfa, more states in dfa than predefined");
    return nullptr;
  }
  // Ids map onto blocks by the block size this DFA uses, so a small DFA's
  // one block is never indexed past its end.
  const unsigned b = id / static_cast<unsigned>(dfa->per_block);
  // With 10 states per block, id 25 falls in block 2, slot 5.
  const unsigned slot = id % static_cast<unsigned>(dfa->per_block);
  if (dfa->mode != PLOV_DFA_PREALLOCATED && b >= dfa->block_count) {
    const int n = (dfa->flags & PLOV_DFA_SMALL) ? small_capacity() : PLOV_DFA_BLOCK_STATES;
    PLOV_TRACE(PLOV_LVL_PROGRESS, "K_DFA", "%s: adding dfa block with %d states\n", __func__, n);
    if (plov_dfa_block_add(n, dfa) != 0) return nullptr;  // a refused block fails the allocation
  }
  // A last preallocated block can be shorter than per_block, so the slot is checked against its
  // real capacity.
  if (b >= dfa->block_count || slot >= static_cast<unsigned>(dfa->blocks[b].capacity)) return nullptr;
  plov_dfa_block& blk = dfa->blocks[b];
  plov_dfa_state* s = &blk.states[slot];
  // Blocks arrive uninitialised, so each field is set here; an unset transition would otherwise
  // look like a real target.
  for (auto& t : s->trans) t = PLOV_DFA_NO_STATE;
  s->flags = 0;
  s->size = 256;
  s->id = static_cast<uint16_t>(id);
  s->word1 = s->word2 = 0;
  s->eps = nullptr;
  s->dfa = dfa;
  // Both counters move only once the state is complete, so a refused request uses up no id.
  blk.used++;
  dfa->next_id++;
  return s;
}

// Adds the shared limit to the plain allocation. The limit's count rises only when a state was
// really made, and hitting the limit records an error for the user, while a failed allocation just
// returns null.
plov_dfa_state* plov_dfa_state_create(plov_dfa* dfa) {
  if (fl_trace()) plov_print("Entering: %s, vsid %d\n", __func__, -2);
  plov_dfa_state* s = nullptr;
  if (!dfa) {
    plov_dfa_assert(656, "Illegal arguments");
  } else if (dfa->limit && dfa->limit->count >= dfa->limit->limit && plov_dfa_enforce_limit) {
    plov_set_error(dfa->error, 2, "This pattern is too complex. Consider rewriting the pattern.");
    PLOV_TRACE(PLOV_LVL_LIMIT, "K_DFA", "%s: failed because dfa's state limit (%u states) has been exceeded\n",
               __func__, dfa->limit->limit);
  } else {
    s = plov_dfa_state_alloc_and_init(dfa);
    if (s && dfa->limit) dfa->limit->count++;
  }
  if (fl_trace()) plov_print("Leaving with return value %p\n", static_cast<void*>(s));
  return s;
}

// Returns null for an id not yet handed out. Blocks are never moved or resized, so the pointer
// stays valid until the DFA is destroyed.
plov_dfa_state* plov_dfa_state_by_id(const plov_dfa* dfa, unsigned id) {
  if (!dfa || id >= dfa->next_id) return nullptr;
  const unsigned b = id / static_cast<unsigned>(dfa->per_block);
  return &dfa->blocks[b].states[id % static_cast<unsigned>(dfa->per_block)];
}

// Each character has one slot, so a second edge on the same character replaces the first. The
// target is stored as an id, which means that source and target must belong to the same DFA.
// Without case sensitivity both the upper and lower case slots are written.
int plov_dfa_state_add_trans_ex(int c, plov_dfa_state* source, plov_dfa_state* target, int case_sensitive) {
  if (!source || !target) {
    plov_dfa_assert(720, "Illegal arguments");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_DFA", "%s: Illegal arguments: source %p, target %p\n", __func__,
               static_cast<void*>(source), static_cast<void*>(target));
    return -1;
  }
  // A character is an index into the table: negative ones are refused too.
  if (c < 0 || c >= source->size) {
    plov_dfa_assert(726, "Illegal arguments");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_DFA", "%s: Illegal arguments: source transition table size %u, input char %c(%d)\n",
               __func__, static_cast<unsigned>(source->size), c > 0 && c < 127 ? c : '.', c);
    return -1;
  }
  const unsigned char ch = static_cast<unsigned char>(c);
  if (case_sensitive) {
    source->trans[ch] = target->id;
  } else {
    source->trans[plov_to_upper(ch)] = target->id;
    source->trans[plov_to_lower(ch)] = target->id;
  }
  if (plov_is_printable(ch) && target->id != 0)
    PLOV_TRACE(PLOV_LVL_PROGRESS, "K_DFA", "%s: Adding edge%s (%s): %d--%c(%d)-->%d\n", __func__,
               case_sensitive ? "" : "s", case_sensitive ? "sensitive" : "insensitive", source->id, ch, c, target->id);
  return 0;
}

int plov_dfa_state_add_trans(plov_dfa_state* source, int c, plov_dfa_state* target) {
  return plov_dfa_state_add_trans_ex(c, source, target, 1);
}

plov_dfa_state* plov_dfa_state_get_trans_target(const plov_dfa_state* state, unsigned char c) {
  const uint16_t t = state->trans[c];
  return t == PLOV_DFA_NO_STATE ? nullptr : plov_dfa_state_by_id(state->dfa, t);
}

// Follows a character from the sole member of the state's epsilon set, not from the state itself.
plov_dfa_state* plov_dfa_state_get_single_trans_target(const plov_dfa_state* state, unsigned char c) {
  if (list_count(state->eps) != 1) {
    plov_dfa_assert(2095, "number of states is not 1");
    return nullptr;
  }
  return plov_dfa_state_get_trans_target(static_cast<plov_dfa_state*>(list_data(list_next(state->eps))), c);
}

// Orders states by id with the convention 1 equal, -1 smaller, 0 larger, as the lists here use it;
// a strcmp-style result would not do.
int plov_dfa_state_cmp(const void* key, const void* element) {
  const unsigned a = static_cast<const plov_dfa_state*>(key)->id;
  const unsigned b = static_cast<const plov_dfa_state*>(element)->id;
  return a == b ? 1 : (a < b ? -1 : 0);
}

namespace {

// The set is created without a destructor because the states belong to the blocks of their DFA,
// not to the list.
dlist* new_state_set() {
  dlist* l = list_create(nullptr);
  if (l) list_set_compare(l, plov_dfa_state_cmp);
  return l;
}

}  // namespace

// The target set is created on first use and stays sorted without duplicates. Returns 0 also when
// the edge is already there.
int plov_nfa_add_epsilon(plov_dfa_state* from, plov_dfa_state* to) {
  if (!from->eps && !(from->eps = new_state_set())) return -1;
  const int before = list_count(from->eps);
  list_insert_sorted_ex(from->eps, to, 1, 1);
  // An unchanged count means either a duplicate or a failed insertion; the lookup tells the two
  // apart.
  if (list_count(from->eps) == before && !list_find(from->eps, nullptr, to, nullptr)) return -1;
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_PM_INT", "%d--Epsilon-->%d\n", from->id, to->id);
  return 0;
}

// NFA construction.
namespace {

// The epsilon set is created at once, even if it stays empty, because the copy and closure loops
// walk it without a null test. If that fails, the state stays in the DFA and goes when the DFA is
// destroyed.
plov_dfa_state* nfa_state(plov_nfa_env* env) {
  plov_dfa_state* s = plov_dfa_state_create(env->dfa);
  if (s && !(s->eps = new_state_set())) return nullptr;
  return s;
}

}  // namespace

// The handle owns no states: they belong to env->dfa. The handles counter tracks how many handles
// are live.
plov_nfa* plov_nfa_env_create_nfa(plov_nfa_env* env) {
  auto* n = static_cast<plov_nfa*>(plov_alloc(sizeof(plov_nfa), "plov_nfa_env_create_nfa", 0, kNfaFile, __LINE__));
  if (!n) return nullptr;
  n->env = env;
  n->start = n->end = nullptr;
  env->handles++;
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_PM_INT", "%s: Created nfa %p\n", __func__, static_cast<void*>(n));
  return n;
}

// Frees the handle alone. The states stay in the environment's DFA, which is why the builders can
// drop one handle after linking its states into another fragment.
void plov_nfa_destroy(plov_nfa* nfa) {
  if (!nfa) return;
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_PM_INT", "%s: destroying nfa_h %p\n", __func__, static_cast<void*>(nfa));
  nfa->env->handles--;
  plov_free(nfa, sizeof(*nfa), "plov_nfa_env_create_nfa", kNfaFile, __LINE__);
}

// Matches the empty string through a single epsilon edge from start to end.
plov_nfa* plov_nfa_build_empty(plov_nfa_env* env) {
  plov_nfa* n = plov_nfa_env_create_nfa(env);
  if (!n) return nullptr;
  n->start = nfa_state(env);
  n->end = n->start ? nfa_state(env) : nullptr;
  if (!n->end || plov_nfa_add_epsilon(n->start, n->end) != 0) {
    plov_nfa_destroy(n);
    return nullptr;
  }
  return n;
}

// Like the other builders, this consumes its arguments: on success a is reused as the result and b
// is freed, on failure both are freed. Null arguments are accepted, so calls can be nested and a
// failure passes outwards without leaking the other operand. The two handles must be different.
plov_nfa* plov_nfa_build_concat(plov_nfa* a, plov_nfa* b) {
  if (!a || !b) {
    plov_assert_report(__func__, "params are wrong!", kNfaFile, __LINE__);
    plov_nfa_destroy(a);
    plov_nfa_destroy(b);
    return nullptr;
  }
  if (plov_nfa_add_epsilon(a->end, b->start) != 0) {
    plov_nfa_destroy(a);
    plov_nfa_destroy(b);
    return nullptr;
  }
  a->end = b->end;
  plov_nfa_destroy(b);
  return a;
}

plov_nfa* plov_nfa_build_alternate(plov_nfa* a, plov_nfa* b) {
  if (!a || !b) {
    plov_assert_report(__func__, "params are wrong!", kNfaFile, __LINE__);
    plov_nfa_destroy(a);
    plov_nfa_destroy(b);
    return nullptr;
  }
  // A new start leads to both branches and both ends lead to a new end, so neither branch gains an
  // edge back into the other.
  plov_dfa_state* s = nfa_state(a->env);
  plov_dfa_state* e = s ? nfa_state(a->env) : nullptr;
  if (!e || plov_nfa_add_epsilon(s, a->start) || plov_nfa_add_epsilon(s, b->start) ||
      plov_nfa_add_epsilon(a->end, e) || plov_nfa_add_epsilon(b->end, e)) {
    plov_nfa_destroy(a);
    plov_nfa_destroy(b);
    return nullptr;
  }
  a->start = s;
  a->end = e;
  plov_nfa_destroy(b);
  return a;
}

plov_nfa* plov_nfa_build_kleene(plov_nfa* a) {
  if (!a) return nullptr;
  plov_dfa_state* s = nfa_state(a->env);
  plov_dfa_state* e = s ? nfa_state(a->env) : nullptr;
  // The four edges are, in order: repeat the body, enter it, leave it, and skip it altogether for
  // zero repetitions.
  if (!e || plov_nfa_add_epsilon(a->end, a->start) || plov_nfa_add_epsilon(s, a->start) ||
      plov_nfa_add_epsilon(a->end, e) || plov_nfa_add_epsilon(s, e)) {
    plov_nfa_destroy(a);
    return nullptr;
  }
  a->start = s;
  a->end = e;
  return a;
}

// Builds n copies in a row and consumes a. For n = 3, p starts as one duplicate, k = 2 appends a
// second, and k = 3 appends a itself. The original goes last because its handle is needed for each
// duplicate before that.
plov_nfa* plov_nfa_build_quantify(plov_nfa* a, unsigned n) {
  if (!a) return nullptr;
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_PM_INT", "%s: quantifying nfa %p %u times\n", __func__, static_cast<void*>(a), n);
  if (n == 0) {
    // The environment is read first, since destroying the handle makes a unusable.
    plov_nfa_env* env = a->env;
    plov_nfa_destroy(a);
    return plov_nfa_build_empty(env);
  }
  if (n == 1) return a;
  plov_nfa* p = plov_nfa_dup(a);
  for (unsigned k = 2; p; k++) {
    if (k >= n) return plov_nfa_build_concat(p, a);
    PLOV_TRACE(PLOV_LVL_PROGRESS, "K_PM_INT", "%s: iteration number %u \n", __func__, k);
    // If the duplicate is null, the concatenation frees p and returns null, which ends the loop; a
    // is then freed below.
    p = plov_nfa_build_concat(p, plov_nfa_dup(a));
  }
  PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: FAILED\n", __func__);
  plov_nfa_destroy(a);
  return nullptr;
}

// The states hash table.
int plov_states_hash_table_init() {
  // May be called any number of times. The global lock keeps two threads from creating the table
  // twice, and each part is made only if absent, so a call after a partial failure can finish the
  // job.
  MtGlobalLock();
  if (!g_states_mutex) g_states_mutex = MtMutexCreate(nullptr);
  if (g_states_mutex && g_states_table < 0) g_states_table = plov_htab_create("states_hash_table", 4096, 0, nullptr, nullptr);
  const int ok = g_states_mutex && g_states_table >= 0 ? 0 : -1;
  MtGlobalUnlock();
  return ok;
}

// Gives -1 until the table has been created.
int plov_states_hash_table_index() {
  MtGlobalLock();
  const int i = g_states_table;
  MtGlobalUnlock();
  return i;
}

int plov_states_hash_table_count() {
  if (plov_states_hash_table_init() != 0) return -1;
  states_lock hold;
  return plov_htab_count(g_states_table);
}

namespace {

// The count covers all words of the key, including the two leading ones, and is also needed to
// free the words with the right size.
struct states_key {
  uint32_t* words;
  int count;
};

void key_free(void* k) {
  auto* key = static_cast<states_key*>(k);
  plov_free(key->words, 4u * static_cast<unsigned>(key->count), "plov_states_key", kNfaFile, __LINE__);
  plov_free(key, sizeof(*key), "plov_states_key", kNfaFile, __LINE__);
}

// The key is the copy id, the number of ids, then the ids. For copy 7 and ids 3 and 9 the words
// are 7, 2, 3, 9 and count is 4. The length word and copy id keep keys of different sets and
// copies apart.
states_key* key_create(uint32_t copy_id, const uint16_t* ids, int n) {
  // Stands for the empty set. It cannot clash with a real one, because the sets passed in do not
  // repeat an id.
  static const uint16_t kEmpty[3] = {1, 1, 1};
  if (n == 0) {
    ids = kEmpty;
    n = 3;
  }
  auto* k = static_cast<states_key*>(plov_alloc(sizeof(states_key), "plov_states_key", 0, kNfaFile, __LINE__));
  if (!k) return nullptr;
  k->count = n + 2;
  k->words = static_cast<uint32_t*>(
      plov_alloc(4u * static_cast<unsigned>(k->count), "plov_states_key", 0, kNfaFile, __LINE__));
  if (!k->words) {
    plov_free(k, sizeof(*k), "plov_states_key", kNfaFile, __LINE__);
    return nullptr;
  }
  k->words[0] = copy_id;
  k->words[1] = static_cast<uint32_t>(n);
  for (int i = 0; i < n; i++) k->words[i + 2] = ids[i];
  return k;
}

}  // namespace

// Each successful call must be followed by plov_states_hash_table_local_nfa_fini, or the keys stay
// in the shared table. The table is initialised first because the lock below needs its mutex.
int plov_states_copy_begin(plov_states_copy* copy, plov_dfa* target) {
  if (plov_states_hash_table_init() != 0) return -1;
  copy->target = target;
  copy->keys = list_create(key_free);
  if (!copy->keys) return -1;
  states_lock hold;
  // A fresh number per copy keeps threads that build patterns at the same time from finding each
  // other's states in the shared table.
  copy->copy_id = ++g_copy_counter;
  return 0;
}

// Returns the target state that stands for the given id set, creating it on first request, with
// *existed telling which happened. The ids must be in a fixed order, since the key compares them
// as a sequence. Null means failure, after which the caller abandons the whole copy.
plov_dfa_state* plov_states_list_get_correlating_state(plov_states_copy* copy, const uint16_t* ids, int n,
                                                       int* existed) {
  *existed = 0;
  states_key* key = key_create(copy->copy_id, ids, n);
  if (!key) {
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: failed to allocate states hash table key\n", __func__);
    return nullptr;
  }
  uint32_t value = 0;
  int capacity = 1, result = 0;
  {
    // The lock can be released between this lookup and the later insertion because other copies
    // use other copy ids and cannot add the same key.
    states_lock hold;
    plov_htab_get(g_states_table, key->words, key->count, &value, &capacity, 0, &result);
  }
  if (result == 0) {
    key_free(key);
    PLOV_TRACE(PLOV_LVL_PROGRESS, "K_PM_INT", "%s: state already exists, returning it\n", __func__);
    *existed = 1;
    return plov_dfa_state_by_id(copy->target, value);
  }
  // The lookup gives 0 for found and -1 for absent; any other result is an error and must not lead
  // to a new state.
  if (result != -1) {
    key_free(key);
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: plov_htab_get failed\n", __func__);
    return nullptr;
  }
  plov_dfa_state* s = plov_dfa_state_create(copy->target);
  if (!s) {
    key_free(key);
    return nullptr;
  }
  value = s->id;
  int set_result = 0;
  {
    states_lock hold;
    plov_htab_set(g_states_table, key->words, key->count, &value, 1, -1, &set_result);
  }
  if (set_result != 1) {
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: plov_htab_set failed and returned %d\n", __func__, set_result);
    key_free(key);
    return nullptr;
  }
  // The count is compared because it shows whether the key was really added to the list.
  const int before = list_count(copy->keys);
  list_push_back(copy->keys, key);
  if (list_count(copy->keys) == before) {
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: failed to insert new key into states_hash_table_free_list\n", __func__);
    states_lock hold;
    // Cleanup only visits listed keys, so an entry whose key could not be listed has to leave the
    // table now, before the key is freed.
    plov_htab_del(g_states_table, key->words, key->count, __func__);
    key_free(key);
    return nullptr;
  }
  return s;
}

// Removes this copy's entries and frees their keys; the states themselves remain in the target.
// The lock is taken per key, so other threads can use the table in between.
void plov_states_hash_table_local_nfa_fini(plov_states_copy* copy) {
  void* k = nullptr;
  while (list_pop_front(copy->keys, &k)) {
    auto* key = static_cast<states_key*>(k);
    {
      states_lock hold;
      plov_htab_del(g_states_table, key->words, key->count, __func__);
    }
    key_free(key);
  }
  list_destroy(copy->keys);
  copy->keys = nullptr;
}

// Copies everything reachable from a->start into new states of the same DFA and leaves a
// untouched. It must run before a is joined to a larger fragment, or what follows a->end would be
// copied as well. The copies count against the state limit.
plov_nfa* plov_nfa_dup(plov_nfa* a) {
  if (!a || plov_states_hash_table_init() != 0) return nullptr;
  plov_states_copy copy;
  if (plov_states_copy_begin(&copy, a->env->dfa) != 0) return nullptr;
  plov_nfa* n = plov_nfa_env_create_nfa(a->env);
  bool ok = n != nullptr;
  dlist* work = ok ? new_state_set() : nullptr;
  ok = ok && work;
  // A new copy's epsilon set starts as {its source}.
  auto correlate = [&](plov_dfa_state* src, int* existed) -> plov_dfa_state* {
    // The key is the single source id, so a source state reached by several paths, or through a
    // loop, gets one copy only.
    plov_dfa_state* c = plov_states_list_get_correlating_state(&copy, &src->id, 1, existed);
    if (!c || *existed) return c;
    if (!(c->eps = new_state_set()) || plov_nfa_add_epsilon(c, src) != 0) return nullptr;
    // Only new copies are queued, which is what ends the loop on cyclic fragments.
    list_insert_sorted_ex(work, c, 1, 1);
    return c;
  };
  int existed = 0;
  if (ok) ok = (n->start = correlate(a->start, &existed)) != nullptr;
  while (ok && list_count(work) > 0) {
    auto* k = static_cast<plov_dfa_state*>(list_pop_front_data(work));
    PLOV_TRACE(PLOV_LVL_PROGRESS, "K_PM_INT", "%s: taking care of state %p (id: %i) \n", __func__,
               static_cast<void*>(k), k->id);
    // Takes out the source stored there by correlate, leaving the set empty for the copy's real
    // epsilon edges. No edge can have been added earlier, since edges leave a copy only while it
    // is being handled here.
    auto* s = static_cast<plov_dfa_state*>(list_pop_front_data(k->eps));
    plov_dfa_state* last = nullptr;  // a range leads many characters to one target
    plov_dfa_state* last_copy = nullptr;
    for (int c = 0; ok && c < 256; c++) {
      plov_dfa_state* t = plov_dfa_state_get_trans_target(s, static_cast<unsigned char>(c));
      if (!t) continue;
      if (t != last) {
        last = t;
        last_copy = correlate(t, &existed);
      }
      ok = last_copy && plov_dfa_state_add_trans(k, c, last_copy) == 0;
    }
    for (dlist_node* e = list_next(s->eps); ok && e; e = list_next(e)) {
      plov_dfa_state* ec = correlate(static_cast<plov_dfa_state*>(list_data(e)), &existed);
      ok = ec && plov_nfa_add_epsilon(k, ec) == 0;
    }
  }
  if (ok) {
    n->end = plov_states_list_get_correlating_state(&copy, &a->end->id, 1, &existed);
    // The end must have been met during the walk. If this call had to create it, the source end
    // was not reachable from the start and the copy is unusable.
    if (!n->end || !existed) {
      plov_assert_report(__func__, "No end state", kNfaFile, __LINE__);
      ok = false;
    }
  }
  list_destroy(work);
  plov_states_hash_table_local_nfa_fini(&copy);
  if (!ok) {
    plov_nfa_destroy(n);
    return nullptr;
  }
  return n;
}

// The NFA client of the parser.
namespace {

// Moves the handle out of the token. The builders reuse or free it, so the flag marks that the
// token no longer owns it.
plov_nfa* take_nfa(plov_rem_token* t) {
  t->flags |= PLOV_TOK_CONSUMED;
  return static_cast<plov_nfa*>(t->data);
}

// A null fragment passes through as a null token, so builder failures need no test in the
// callbacks. If no token can be made, the fragment is freed here.
plov_rem_token* wrap(plov_rem_parser* p, plov_nfa* n) {
  if (!n) return nullptr;
  plov_rem_token* t = plov_rem_token_create_2_extra_datas(p, PLOV_TOK_OPERAND, n, 0);
  if (!t) plov_nfa_destroy(n);
  return t;
}

plov_rem_token* nfa_alternate(plov_rem_token*, plov_rem_parser* p, plov_rem_token* l, plov_rem_token* r) {
  return wrap(p, plov_nfa_build_alternate(take_nfa(l), take_nfa(r)));
}
plov_rem_token* nfa_concat(plov_rem_token*, plov_rem_parser* p, plov_rem_token* l, plov_rem_token* r) {
  return wrap(p, plov_nfa_build_concat(take_nfa(l), take_nfa(r)));
}
plov_rem_token* nfa_kleene(plov_rem_token*, plov_rem_parser* p, plov_rem_token* a, plov_rem_token*) {
  return wrap(p, plov_nfa_build_kleene(take_nfa(a)));
}
plov_rem_token* nfa_unary(plov_rem_token* op, plov_rem_parser* p, plov_rem_token* a, plov_rem_token*) {
  return wrap(p, plov_nfa_build_quantify(take_nfa(a), plov_rem_quant_min(op)));
}
// Builds {lo,hi} as lo required copies followed by hi - lo optional ones: {2,4} becomes two copies
// and then two of (copy or empty). When lo equals hi, the second part is an empty fragment.
plov_rem_token* nfa_binary(plov_rem_token* op, plov_rem_parser* p, plov_rem_token* a, plov_rem_token*) {
  const unsigned lo = plov_rem_quant_min(op), hi = plov_rem_quant_max(op);
  plov_nfa* n = take_nfa(a);
  // Checked first because hi - lo is unsigned and would wrap to a huge repeat count.
  if (lo > hi) {
    plov_set_error(&p->error, 0, "Illegal parameters inside braces: {min,max} min > max");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: syntax error: Illegal parameters: min_quant(%u) > max_quant(%u)\n",
               __func__, lo, hi);
    plov_nfa_destroy(n);
    return nullptr;
  }
  // The duplicate is taken before n is quantified, as that consumes n and links its states
  // onwards.
  plov_nfa* copy = plov_nfa_dup(n);
  if (!copy) {
    plov_nfa_destroy(n);
    return nullptr;
  }
  // Read now, because the next call may free n.
  plov_nfa_env* env = n->env;
  plov_nfa* first = plov_nfa_build_quantify(n, lo);
  plov_nfa* optional = plov_nfa_build_alternate(copy, plov_nfa_build_empty(env));
  plov_nfa* rest = optional ? plov_nfa_build_quantify(optional, hi - lo) : nullptr;
  // Either part may be null; the concatenation then frees the other one.
  return wrap(p, plov_nfa_build_concat(first, rest));
}
// Builds {n,} as n copies followed by a starred one, so {2,} is two copies and then zero or more.
plov_rem_token* nfa_min(plov_rem_token* op, plov_rem_parser* p, plov_rem_token* a, plov_rem_token*) {
  plov_nfa* n = take_nfa(a);
  plov_nfa* copy = plov_nfa_dup(n);
  if (!copy) {
    plov_nfa_destroy(n);
    return nullptr;
  }
  plov_nfa* first = plov_nfa_build_quantify(n, plov_rem_quant_min(op));
  return wrap(p, plov_nfa_build_concat(first, plov_nfa_build_kleene(copy)));
}

// A range operand: start --members--> end.
plov_rem_token* nfa_make_operand(plov_rem_parser* p, plov_rem_token* range) {
  auto* env = static_cast<plov_nfa_env*>(p->client->context);
  auto* r = static_cast<const plov_pmglob_range*>(range->data);
  plov_nfa* n = plov_nfa_env_create_nfa(env);
  if (!n) return nullptr;
  n->start = nfa_state(env);
  n->end = n->start ? nfa_state(env) : nullptr;
  if (!n->end) {
    plov_nfa_destroy(n);
    return nullptr;
  }
  // All members share one end state, so a range costs two states whatever its size.
  for (int c = 0; c < 256; c++)
    if (plov_pmglob_range_matches(r, static_cast<unsigned char>(c))) plov_dfa_state_add_trans(n->start, c, n->end);
  return wrap(p, n);
}

void nfa_free(void* n) { plov_nfa_destroy(static_cast<plov_nfa*>(n)); }

}  // namespace

// The environment is kept as a pointer and must outlive the client and the fragments built through
// it.
plov_rem_client plov_nfa_client(plov_nfa_env* env) {
  plov_rem_client c = {};
  c.eval[PLOV_TOK_ALTERNATE] = nfa_alternate;
  c.eval[PLOV_TOK_CONCAT] = nfa_concat;
  c.eval[PLOV_TOK_KLEENE] = nfa_kleene;
  c.eval[PLOV_TOK_UNARY_QUANT] = nfa_unary;
  c.eval[PLOV_TOK_BINARY_QUANT] = nfa_binary;
  c.eval[PLOV_TOK_MIN_QUANT] = nfa_min;
  c.make_operand = nfa_make_operand;
  c.operand_destructor = nfa_free;
  c.context = env;
  return c;
}

// Subset construction.
namespace {

// The epsilon closure of `set` (NFA ids), sorted; `mark` is scratch of the
// NFA's size, left cleared.
void closure(const plov_dfa* nfa_dfa, std::vector<uint16_t>& set, std::vector<char>& mark) {
  // The ids in set must be distinct and mark must be clear on entry. Each id is pushed once, when
  // first marked, so epsilon cycles end.
  std::vector<uint16_t> stack(set);
  for (uint16_t id : set) mark[id] = 1;
  while (!stack.empty()) {
    const uint16_t id = stack.back();
    stack.pop_back();
    const plov_dfa_state* s = plov_dfa_state_by_id(nfa_dfa, id);
    for (dlist_node* e = list_next(s->eps); e; e = list_next(e)) {
      const uint16_t t = static_cast<plov_dfa_state*>(list_data(e))->id;
      if (!mark[t]) {
        mark[t] = 1;
        set.push_back(t);
        stack.push_back(t);
      }
    }
  }
  // Clears just the marks that were set, which is cheaper than wiping the vector on each call.
  for (uint16_t id : set) mark[id] = 0;
  // Sorting gives equal sets the same key, so {5, 2} and {2, 5} lead to one DFA state.
  std::sort(set.begin(), set.end());
}

}  // namespace

// Each DFA state stands for the set of NFA states that can be active at once. The closure of the
// start becomes state 0; each set is then expanded by character class, and sets not seen before
// are appended for later expansion. With search set, a match may begin at any position. Returns
// null on failure, including when the state limit is hit.
plov_dfa* plov_nfa_to_dfa(const plov_nfa* nfa, int search, plov_dfa_limit* limit, plov_error* error) {
  const plov_dfa* src = nfa->env->dfa;
  plov_dfa* d = plov_dfa_create(0, 0, 0, limit, error);
  if (!d) return nullptr;
  plov_states_copy copy;
  if (plov_states_copy_begin(&copy, d) != 0) {
    plov_dfa_destroy(d);
    return nullptr;
  }
  // Characters that every NFA transition treats alike form one class; the
  // construction then works per class instead of per character.
  std::vector<char> mover(src->next_id, 0);
  std::vector<uint16_t> cls(256, 0);
  int classes = 1;
  for (unsigned id = 0; id < src->next_id; id++) {
    const plov_dfa_state* s = plov_dfa_state_by_id(src, id);
    // States with only epsilon edges have done their work once a closure is taken, so they are
    // marked as non-movers and skipped later.
    for (int c = 0; c < 256 && !mover[id]; c++) mover[id] = s->trans[c] != PLOV_DFA_NO_STATE;
    if (!mover[id]) continue;
    // Splits the classes by where this state goes. If it moves to 7 on a to c, class 0 becomes 0
    // for the other characters and 1 for a to c. If the next state moves to 9 on c alone, c gets
    // class 2 while a and b keep 1.
    std::map<std::pair<int, int>, int> renumber;
    for (int c = 0; c < 256; c++) {
      const auto key = std::make_pair(static_cast<int>(cls[c]), static_cast<int>(s->trans[c]));
      auto it = renumber.try_emplace(key, static_cast<int>(renumber.size())).first;
      cls[c] = static_cast<uint16_t>(it->second);
    }
    classes = static_cast<int>(renumber.size());
  }
  // The lowest character of a class speaks for the whole class.
  std::vector<int> representative(static_cast<size_t>(classes), -1);
  for (int c = 0; c < 256; c++)
    if (representative[cls[c]] < 0) representative[cls[c]] = c;

  std::vector<char> mark(src->next_id, 0);
  std::vector<std::vector<uint16_t>> sets;  // NFA set of each DFA state, by id
  // This set is registered first in an empty DFA and so gets id 0, the state where plov_dfa_match
  // begins.
  std::vector<uint16_t> start{nfa->start->id};
  closure(src, start, mark);
  int existed = 0;
  bool ok = plov_states_list_get_correlating_state(&copy, start.data(), static_cast<int>(start.size()), &existed) !=
            nullptr;
  if (ok) sets.push_back(start);
  std::vector<uint16_t> next, movers;
  std::vector<plov_dfa_state*> target(static_cast<size_t>(classes));
  // The vector grows during the loop. New states get consecutive ids and their sets are appended
  // in the same order, so sets[at] always belongs to state at.
  for (size_t at = 0; ok && at < sets.size(); at++) {
    plov_dfa_state* ds = plov_dfa_state_by_id(d, static_cast<unsigned>(at));
    // A separate list is needed because appending to sets below may relocate its elements.
    movers.clear();
    for (uint16_t id : sets[at]) {
      if (mover[id]) movers.push_back(id);
      if (id == nfa->end->id) ds->flags |= PLOV_STATE_ACCEPT;
    }
    for (int k = 0; ok && k < classes; k++) {
      const int c = representative[static_cast<size_t>(k)];
      next.clear();
      for (uint16_t id : movers) {
        const uint16_t t = plov_dfa_state_by_id(src, id)->trans[c];
        // Several NFA states can lead to the same target; the mark keeps it from entering the set
        // twice.
        if (t != PLOV_DFA_NO_STATE && !mark[t]) {
          mark[t] = 1;
          next.push_back(t);
        }
      }
      // Adding the start set at each step lets a new match attempt begin after any character. It
      // also means that no target set is empty.
      if (search)
        for (uint16_t id : start)
          if (!mark[id]) {
            mark[id] = 1;
            next.push_back(id);
          }
      // closure sets its own marks and expects none left over from this step.
      for (uint16_t id : next) mark[id] = 0;
      // The vector is reused for each DFA state, so an old target must not remain when the set is
      // empty.
      target[static_cast<size_t>(k)] = nullptr;
      if (next.empty()) continue;
      closure(src, next, mark);
      plov_dfa_state* t =
          plov_states_list_get_correlating_state(&copy, next.data(), static_cast<int>(next.size()), &existed);
      ok = t != nullptr;
      if (ok && !existed) sets.push_back(next);
      target[static_cast<size_t>(k)] = t;
    }
    // Expands the classes back into all 256 characters; a class without a target keeps its empty
    // slots.
    for (int c = 0; ok && c < 256; c++)
      if (plov_dfa_state* t = target[cls[c]]) ok = plov_dfa_state_add_trans(ds, c, t) == 0;
  }
  // Runs on success and failure alike, so that no keys of this build stay in the shared table.
  plov_states_hash_table_local_nfa_fini(&copy);
  if (!ok) {
    plov_dfa_destroy(d);
    return nullptr;
  }
  return d;
}

// Without search the whole subject must match, so an empty subject matches only if state 0
// accepts. With search the result is 1 as soon as an accepting state is reached. A null DFA or one
// without states gives 0.
int plov_dfa_match(const plov_dfa* dfa, const unsigned char* subject, size_t length, int search) {
  const plov_dfa_state* s = plov_dfa_state_by_id(dfa, 0);
  if (!s) return 0;
  // A pattern that accepts the empty string is found before any character is read.
  if (search && (s->flags & PLOV_STATE_ACCEPT)) return 1;
  for (size_t i = 0; i < length; i++) {
    const uint16_t t = s->trans[subject[i]];
    // A table built with search set has a target for each character, so a missing transition
    // occurs only in tables built without it.
    if (t == PLOV_DFA_NO_STATE) {
      if (!search) return 0;
      s = plov_dfa_state_by_id(dfa, 0);
      continue;
    }
    s = plov_dfa_state_by_id(dfa, t);
    if (search && (s->flags & PLOV_STATE_ACCEPT)) return 1;
  }
  return (s->flags & PLOV_STATE_ACCEPT) ? 1 : 0;
}
