// plov automata: DFA state storage in blocks of 256-entry transition tables,
// NFAs built from parsed operators by the Thompson rules (NFA states are DFA
// states that also carry a sorted set of epsilon successors), the states
// hash table that correlates state sets with new states (used to copy an
// NFA and to convert one into a DFA), and DFA matching.
//
// The states hash table and the copy counter are process-wide and every use
// holds the states mutex; a DFA or NFA is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dormant/plov/plov_base.h"
#include "dormant/plov/plov_rem.h"

struct dlist;

enum {
  PLOV_DFA_BLOCK_STATES = 7767,
  PLOV_DFA_MAX_BLOCKS = 8,
  PLOV_DFA_SMALL_BYTES = 524288,
  PLOV_DFA_SMALL = 0x2000,
  PLOV_DFA_PREALLOCATED = 1,  // mode: every block made at creation
  PLOV_DFA_NO_STATE = 0xFFFF,
  PLOV_STATE_ACCEPT = 0x1,
};

struct plov_dfa;

struct plov_dfa_state {
  int flags;
  int size;  // transition table size, 256
  uint16_t id;
  int word1, word2;
  dlist* eps;  // epsilon successors sorted by id, or null
  plov_dfa* dfa;
  uint16_t trans[256];
};

struct plov_dfa_block {
  plov_dfa_state* states;
  int capacity;
  uint16_t used;
};

// States made so far and the most allowed, shared by the automata of one
// pattern.
struct plov_dfa_limit {
  unsigned count;
  unsigned limit;
};

struct plov_dfa {
  uint16_t block_count;
  int flags;
  int mode;
  plov_dfa_block blocks[PLOV_DFA_MAX_BLOCKS];
  unsigned next_id;
  unsigned max_states;
  plov_error* error;
  plov_dfa_limit* limit;
  int per_block;  // states per block: 7767, or the small block's capacity
};

extern int plov_dfa_enforce_limit;  // on at start

// A DFA (flags PLOV_DFA_SMALL or 0; mode PLOV_DFA_PREALLOCATED or 0) with
// at most max_states states (0: 8 full blocks), counting its states in
// `limit` and reporting to `error`. Destroy frees every block and the
// epsilon sets its states hold.
plov_dfa* plov_dfa_create(int flags, int mode, unsigned max_states, plov_dfa_limit* limit, plov_error* error);
void plov_dfa_destroy(plov_dfa* dfa);

int plov_dfa_block_add(int states, plov_dfa* dfa);
plov_dfa_state* plov_dfa_state_alloc_and_init(plov_dfa* dfa);
plov_dfa_state* plov_dfa_state_create(plov_dfa* dfa);
plov_dfa_state* plov_dfa_state_by_id(const plov_dfa* dfa, unsigned id);
int plov_dfa_state_add_trans_ex(int c, plov_dfa_state* source, plov_dfa_state* target, int case_sensitive);
int plov_dfa_state_add_trans(plov_dfa_state* source, int c, plov_dfa_state* target);
plov_dfa_state* plov_dfa_state_get_trans_target(const plov_dfa_state* state, unsigned char c);
plov_dfa_state* plov_dfa_state_get_single_trans_target(const plov_dfa_state* state, unsigned char c);
// Epsilon-set order: 1 equal, -1 key smaller, 0 key larger.
int plov_dfa_state_cmp(const void* key, const void* element);

struct plov_nfa_env {
  plov_dfa* dfa;
  int handles;
};

struct plov_nfa {
  plov_nfa_env* env;
  plov_dfa_state* start;
  plov_dfa_state* end;
};

plov_nfa* plov_nfa_env_create_nfa(plov_nfa_env* env);
void plov_nfa_destroy(plov_nfa* nfa);
plov_nfa* plov_nfa_build_empty(plov_nfa_env* env);
plov_nfa* plov_nfa_build_concat(plov_nfa* a, plov_nfa* b);
plov_nfa* plov_nfa_build_alternate(plov_nfa* a, plov_nfa* b);
plov_nfa* plov_nfa_build_kleene(plov_nfa* a);
plov_nfa* plov_nfa_dup(plov_nfa* a);
plov_nfa* plov_nfa_build_quantify(plov_nfa* a, unsigned n);
int plov_nfa_add_epsilon(plov_dfa_state* from, plov_dfa_state* to);

// The states hash table: made on first use (0, or -1 when it cannot be).
int plov_states_hash_table_init();
// Registry index of the table, -1 while there is none.
int plov_states_hash_table_index();
// Keys the table holds now (every copy releases its own when it ends).
int plov_states_hash_table_count();

struct plov_states_copy {
  uint32_t copy_id;
  plov_dfa* target;  // where new correlated states are made
  dlist* keys;       // keys this copy inserted
};
int plov_states_copy_begin(plov_states_copy* copy, plov_dfa* target);
// The state correlated with the sorted id set in this copy, made when new
// (*existed tells which); null on failure.
plov_dfa_state* plov_states_list_get_correlating_state(plov_states_copy* copy, const uint16_t* ids, int n,
                                                       int* existed);
void plov_states_hash_table_local_nfa_fini(plov_states_copy* copy);

// The NFA client of the parser; its context is the plov_nfa_env.
plov_rem_client plov_nfa_client(plov_nfa_env* env);

// The DFA of an NFA by subset construction: its start state has id 0 and
// accepting states carry PLOV_STATE_ACCEPT. With `search` every state also
// holds the NFA's start, so the DFA finds a match anywhere in a subject.
plov_dfa* plov_nfa_to_dfa(const plov_nfa* nfa, int search, plov_dfa_limit* limit, plov_error* error);
// 1 when the subject matches (whole subject for an anchored DFA; anywhere
// for a search DFA), 0 otherwise.
int plov_dfa_match(const plov_dfa* dfa, const unsigned char* subject, size_t length, int search);
