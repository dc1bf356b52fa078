// plov character-range sets (bracket expressions, classes, single
// characters) and the character utilities the pattern modules share.
// Character codes are always unsigned: a byte >= 0x80 is 128..255.
#pragma once

#include <cstddef>

struct plov_error;

struct plov_pmglob_range {
  unsigned char lowest;   // 255 when empty
  unsigned char highest;  // 0 when empty
  unsigned char members[256];
  int negated;            // a bracket expression that starts with "^"
};

plov_pmglob_range* plov_pmglob_ranges_create();
void plov_pmglob_range_destroy(plov_pmglob_range* set);
int plov_pmglob_range_add_range(plov_pmglob_range* set, unsigned first, unsigned last, int positive,
                                plov_error* error);
int plov_pmglob_range_merge(const plov_pmglob_range* source, plov_pmglob_range* destination);
int plov_pmglob_range_is_single_char(const plov_pmglob_range* set);
unsigned char plov_pmglob_range_first_char(const plov_pmglob_range* set);
// The characters the set stands for as an operand: its members, or for a
// negated set every character that is not a member.
bool plov_pmglob_range_matches(const plov_pmglob_range* set, unsigned char c);

bool plov_is_letter(unsigned char c);
bool plov_is_digit(unsigned char c);
bool plov_is_special(unsigned char c);
bool plov_is_printable(unsigned char c);
unsigned char plov_to_lower(unsigned char c);
unsigned char plov_to_upper(unsigned char c);
// First occurrence of needle in buffer, or null.
const unsigned char* plov_memmem(const unsigned char* buffer, size_t length, const unsigned char* needle,
                                 size_t needle_length);
// The character within the first n characters of text, or null.
const char* plov_strnchr(const char* text, size_t n, char c);
// Each printable byte as itself, any other as "\x.." , then a newline.
void plov_print_bytes(const unsigned char* bytes, size_t length);
