/*
 * Stores sets of byte values as a 256-entry membership table plus the lowest and highest code
 * touched, and supplies ASCII tests, case conversion, byte search and printing. Adding and merging
 * write members and can widen the bounds but not narrow them. Negation is a separate flag that
 * leaves the table alone and takes effect in the matching test. The character helpers ignore the
 * locale, so bytes from 128 up are neither letters nor printable.
 */
#include "dormant/plov/plov_pmglob.h"

#include <cstring>

#include "dormant/plov/plov_base.h"

namespace {
constexpr const char* kFile = "plov_pmglob_impl";
unsigned pc(unsigned c) { return plov_is_printable(static_cast<unsigned char>(c)) ? c : '.'; }
}  // namespace

plov_pmglob_range* plov_pmglob_ranges_create() {
  auto* s = static_cast<plov_pmglob_range*>(
      plov_alloc(sizeof(plov_pmglob_range), "plov_pmglob_ranges_create", 0, kFile, __LINE__));
  if (!s) return nullptr;
  memset(s->members, 0, sizeof(s->members));
  // Crossed bounds mark the empty set and are neutral for the later minimum and maximum: adding
  // 'a' (97) sets both to 97.
  s->lowest = 255;
  s->highest = 0;
  s->negated = 0;
  return s;
}

void plov_pmglob_range_destroy(plov_pmglob_range* set) {
  plov_free(set, sizeof(plov_pmglob_range), "plov_pmglob_ranges_create", kFile, __LINE__);
}

int plov_pmglob_range_add_range(plov_pmglob_range* set, unsigned first, unsigned last, int positive,
                                plov_error* error) {
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_PM", "%s: Adding range to %p - first:%u(%c), last:%u(%c), positive: %d\n",
             __func__, static_cast<void*>(set), first, pc(first), last, pc(last), positive);
  if (last < first || last > 255) {
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM", "%s: Illegal range: last(%u) < first(%u) \n", __func__, last, first);
    plov_set_error(error, 0, "Illegal range inside brackets");
    return -1;
  }
  for (unsigned c = first; c <= last; c++) set->members[c] = positive ? 1 : 0;
  // Bounds widen for removals too, so they enclose the members but need not be members themselves.
  // Clearing 10 from a full set leaves the bounds at 0 and 255.
  if (first < set->lowest) set->lowest = static_cast<unsigned char>(first);
  if (last > set->highest) set->highest = static_cast<unsigned char>(last);
  return 0;
}

int plov_pmglob_range_merge(const plov_pmglob_range* source, plov_pmglob_range* destination) {
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_PM", "%s: merging, src_first:%u(%c), src_last:%u(%c)\n", __func__,
             source->lowest, pc(source->lowest), source->highest, pc(source->highest));
  // The unsigned counter can reach 256 and end the loop when highest is 255; an unsigned char
  // would wrap to 0. An empty source (255 > 0) copies nothing.
  for (unsigned c = source->lowest; c <= source->highest && source->lowest <= source->highest; c++)
    destination->members[c] |= source->members[c];
  if (source->lowest < destination->lowest) destination->lowest = source->lowest;
  if (source->highest > destination->highest) destination->highest = source->highest;
  return 0;
}

int plov_pmglob_range_is_single_char(const plov_pmglob_range* set) { return set->lowest == set->highest; }
unsigned char plov_pmglob_range_first_char(const plov_pmglob_range* set) { return set->lowest; }

bool plov_pmglob_range_matches(const plov_pmglob_range* set, unsigned char c) {
  // Works as an exclusive or: a member of a negated set gives true != true, hence no match.
  return (set->members[c] != 0) != (set->negated != 0);
}

bool plov_is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool plov_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool plov_is_special(unsigned char c) { return c > 32 && c < 127 && !plov_is_letter(c) && !plov_is_digit(c); }
bool plov_is_printable(unsigned char c) { return plov_is_digit(c) || plov_is_letter(c) || c == ' ' || plov_is_special(c); }
unsigned char plov_to_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
unsigned char plov_to_upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

const unsigned char* plov_memmem(const unsigned char* buffer, size_t length, const unsigned char* needle,
                                 size_t needle_length) {
  if (needle_length == 0) return buffer;
  // Adding on the left avoids the wraparound of length - needle_length when the needle is longer
  // than the buffer.
  for (size_t i = 0; i + needle_length <= length; i++)
    if (memcmp(buffer + i, needle, needle_length) == 0) return buffer + i;
  return nullptr;
}

const char* plov_strnchr(const char* text, size_t n, char c) {
  for (size_t i = 0; i < n && text[i]; i++)
    if (text[i] == c) return text + i;
  return nullptr;
}

void plov_print_bytes(const unsigned char* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (plov_is_printable(bytes[i])) plov_print_cont("%c", bytes[i]);
    else plov_print_cont("\\x%x", bytes[i]);
  }
  plov_print_cont("\n");
}
