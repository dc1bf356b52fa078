// plov: compiling a pattern (plov_rem.h syntax) into automata and matching
// subjects with it. A compiled pattern is used by one thread at a time;
// patterns may be compiled on several threads at once.
#pragma once

#include <cstddef>

#include "dormant/plov/plov_base.h"

struct plov_pattern;

struct plov_compile_options {
  int flags;                   // PLOV_REM_DOT_ALL
  const char* dot_exclusions;  // characters "." does not match; null: "\n"
  unsigned state_limit;        // states of all the pattern's automata; 0: 20000
};

// The compiled pattern, or null with `error` filled (code 0 syntax, 1 no
// memory, 2 too complex).
plov_pattern* plov_pattern_compile(const unsigned char* pattern, size_t length, const plov_compile_options* options,
                                   plov_error* error);
void plov_pattern_destroy(plov_pattern* pattern);
// 1 when the pattern matches somewhere in the subject (search) or the whole
// subject (anchored), 0 when not.
int plov_pattern_search(plov_pattern* pattern, const unsigned char* subject, size_t length);
int plov_pattern_match_whole(plov_pattern* pattern, const unsigned char* subject, size_t length);
const plov_pm_stats* plov_pattern_stats(const plov_pattern* pattern);
// States the automata of a compiled pattern hold.
unsigned plov_pattern_states(const plov_pattern* pattern);
