// The longest-simple-string finder (the literal strings every match of a
// pattern must contain; in multi mode the exact set of strings a pattern of
// literals and alternations stands for) and the special-characters
// evaluator (a pattern of literals, concatenation and alternation as its list
// of strings). Both are clients of the parser (plov_rem.h).
#pragma once

#include <cstddef>

#include "dormant/plov/plov_rem.h"

struct dlist;

enum { PLOV_LSS_PREFIX = 0x1, PLOV_LSS_SUFFIX = 0x2 };
// Longest string a repetition builds; a longer one is cut to whole copies.
enum { PLOV_LSS_MAX_LENGTH = 65536 };
// Byte comparisons one alternation may spend on common substrings.
enum { PLOV_LSS_ALTERNATE_WORK = 1 << 24 };

struct plov_pm_lss_candidate {
  unsigned char* bytes;  // owned, null for length 0
  int length;
  int flags;
};

struct plov_pm_lss {
  plov_pm_lss_candidate* prefix;
  plov_pm_lss_candidate* suffix;
  plov_pm_lss_candidate* longest;
  dlist* can_list;  // owns its candidates
  int spare;
};

plov_pm_lss_candidate* plov_pm_lss_candidate_create(const unsigned char* bytes, int length, int flags);
void plov_pm_lss_candidate_destroy(plov_pm_lss_candidate* candidate);
plov_pm_lss* plov_pm_lss_create(const char* name);
void plov_pm_lss_destroy(plov_pm_lss* set);
int plov_pm_lss_add_candidate(plov_pm_lss* set, plov_pm_lss_candidate** candidate);
// Unlinks a member (the caller then owns it); -1 and nothing changes for a
// candidate that is not a member.
int plov_pm_lss_remove_candidate(plov_pm_lss* set, plov_pm_lss_candidate* candidate);
int plov_pm_lss_migrate_candidates(plov_pm_lss* from, plov_pm_lss* to, int mask);
plov_rem_token* plov_pm_lss_create_operand(plov_pm_lss* set, plov_rem_parser* parser);
int plov_pm_lss_count(const plov_pm_lss* set);

plov_rem_token* plov_pm_special_chars_create_string_operand(plov_rem_parser* parser, unsigned char* bytes,
                                                            int length);

// The evaluation tables: the finder (multi mode when the parser has a flag
// word) and the special-characters evaluator.
extern const plov_rem_client plov_pm_lss_client;
extern const plov_rem_client plov_pm_special_chars_client;

// Whole patterns. The finder gives the set (the caller destroys it) or null;
// with `multi` the finder works in multi mode and the word tells why a
// pattern was refused. The special-characters evaluator gives the list of
// candidates (list_destroy frees it) or null.
plov_pm_lss* plov_pm_lss_find(const unsigned char* pattern, size_t length, unsigned* multi, plov_error* error);
dlist* plov_pm_special_chars_find(const unsigned char* pattern, size_t length, plov_error* error);
