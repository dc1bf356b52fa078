/*
 * Derives literal byte strings from a pattern by running the parser with one of two client tables.
 * The first keeps a set of strings per operand that a match must contain, marks those that begin
 * or end it, and combines the sets operator by operator; in multi mode the set must instead be
 * exactly the pattern's strings. The second accepts just alternations of plain strings and returns
 * them as a list. Evaluators take over their operands' data and either destroy it or move it into
 * the result, so a null return leaves none of it behind.
 */
#include "dormant/plov/plov_lss.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dormant/plov/plov_pmglob.h"
#include "foundation/data/dlist.h"

namespace {
constexpr const char* kFile = "plov_pm_lss_finder";
constexpr const char* kSpecialFile = "plov_pm_special_chars";

// Adapter with the list's element signature: lists made with it own their candidates, and
// destroying the list destroys them.
void candidate_free(void* c) { plov_pm_lss_candidate_destroy(static_cast<plov_pm_lss_candidate*>(c)); }

void lss_free(void* s) { plov_pm_lss_destroy(static_cast<plov_pm_lss*>(s)); }

void list_free(void* l) { list_destroy(static_cast<dlist*>(l)); }

// Takes the set out of an operand token. Marking the token consumed makes the calling evaluator
// the owner, which must destroy the set or pass it on along each path.
plov_pm_lss* operand_set(plov_rem_token* t) {
  t->flags |= PLOV_TOK_CONSUMED;
  return static_cast<plov_pm_lss*>(t->data);
}

// The multi pointer doubles as the mode switch and as the place where the reasons for refusing a
// pattern are OR-ed in.
bool multi_mode(const plov_rem_parser* p) { return p->multi != nullptr; }

// Whether `piece` of `length` bytes is contained in a candidate of `set`
// with at least the given flags.
bool covered(const plov_pm_lss* set, const unsigned char* piece, int length, int flags) {
  for (dlist_node* n = list_next(set->can_list); n; n = list_next(n)) {
    auto* c = static_cast<plov_pm_lss_candidate*>(list_data(n));
    // A candidate lacking one of the wanted flags does not count: a plain "ab" does not cover an
    // "ab" that is known to be a prefix, since dropping the latter would lose that knowledge.
    if ((c->flags & flags) != flags || c->length < length) continue;
    if (plov_memmem(c->bytes, static_cast<size_t>(c->length), piece, static_cast<size_t>(length))) return true;
  }
  return false;
}

// Common substrings of one pair, longest first, into `out`: every piece of
// the shorter string found in the longer, unless a candidate already there
// contains it with at least its flags. Each piece lies in a maximal run of
// equal bytes along one alignment of the two strings and is covered by that
// run, so only the runs are collected, by one walk over the alignments.
// `work` bounds the walk and the containment checks; when it runs out the
// search stops with what it found (each found piece is common to both).
int common_substrings(const plov_pm_lss_candidate* a, const plov_pm_lss_candidate* b, plov_pm_lss* out,
                      long* work) {
  if (!a || !b || !out) {
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: recevied NULL parameter, can1: %p, can2: %p, new_lss: %p", __func__,
               static_cast<const void*>(a), static_cast<const void*>(b), static_cast<void*>(out));
    return -1;
  }
  // x is the longer string and y the shorter, so the walk below has its inner loop bounded by the
  // shorter one.
  const plov_pm_lss_candidate* x = a->length >= b->length ? a : b;
  const plov_pm_lss_candidate* y = x == a ? b : a;
  struct run {
    int length, start, at;  // in y, in x
  };
  // The number of runs that survive a trim. The vector may pass twice this size before it is
  // trimmed, so the selection is not repeated after each alignment.
  constexpr size_t kKeep = 4096;
  std::vector<run> runs;
  auto trim = [&]() {
    // Moves the kKeep longest runs to the front in no particular order. It needs more than kKeep
    // runs, which both callers check first; the final sort puts them in order.
    std::nth_element(runs.begin(), runs.begin() + kKeep, runs.end(),
                     [](const run& l, const run& r) { return l.length > r.length; });
    runs.resize(kKeep);
  };
  // offset is the position in x that lies over y[0]. It runs from y's last byte over x's first to
  // y's first byte over x's last, so each overlap of at least one byte is tried.
  for (int offset = -(y->length - 1); offset < x->length && *work > 0; offset++) {
    int len = 0;
    // j goes one past the end of y, where the bytes count as unequal, so a run that reaches the
    // end is still recorded. For x = "abcd" and y = "bcx", offset 1 gives the run "bc" with length
    // 2, start 0 and at 1.
    for (int j = offset < 0 ? -offset : 0; j <= y->length; j++) {
      const int i = j + offset;
      const bool same = j < y->length && i < x->length && x->bytes[i] == y->bytes[j];
      // Charged for each position but tested between alignments, so an alignment once begun is
      // walked to its end and its runs are complete.
      --*work;
      if (same) {
        len++;
        continue;
      }
      if (len > 0) runs.push_back({len, j - len, i - len});
      len = 0;
      if (i >= x->length) break;
    }
    if (runs.size() > 2 * kKeep) trim();
  }
  if (runs.size() > kKeep) trim();
  // Longest first, so shorter pieces meet the containing ones already in the set and are dropped.
  // The other two keys make the order definite for runs of equal length.
  std::sort(runs.begin(), runs.end(), [](const run& l, const run& r) {
    if (l.length != r.length) return l.length > r.length;
    if (l.start != r.start) return l.start > r.start;
    return l.at < r.at;
  });
  for (const run& r : runs) {
    // The containment check below is charged as the number of candidates times the run's length,
    // plus one, so the budget falls even while the set is empty.
    if (*work <= 0) break;
    const unsigned char* piece = y->bytes + r.start;
    int flags = 0;
    // A common piece is a prefix if it starts both strings, and a suffix if it ends both. For
    // "abc" and "abd" the run "ab" starts both and ends neither, so it can be just a prefix.
    if (r.at == 0 && r.start == 0) flags |= PLOV_LSS_PREFIX;
    if (r.at + r.length == x->length && r.start + r.length == y->length) flags |= PLOV_LSS_SUFFIX;
    // Position within the candidates is not enough: both candidates must themselves begin (or end)
    // what their operands match.
    flags &= a->flags & b->flags;
    *work -= static_cast<long>(list_count(out->can_list)) * r.length + 1;
    if (covered(out, piece, r.length, flags)) continue;
    plov_pm_lss_candidate* c = plov_pm_lss_candidate_create(piece, r.length, flags);
    if (!c || plov_pm_lss_add_candidate(out, &c) != 0) {
      plov_pm_lss_candidate_destroy(c);
      return -1;
    }
  }
  return 0;
}

// The left side's suffix and the right side's prefix are adjacent in a match, so they are joined
// into one longer candidate; the remaining candidates of both sides then move over. With "ab" and
// "cd" both whole, the result is "abcd", whole again.
plov_rem_token* eval_concat(plov_rem_token*, plov_rem_parser* p, plov_rem_token* lt, plov_rem_token* rt) {
  plov_pm_lss* l = operand_set(lt);
  plov_pm_lss* r = operand_set(rt);
  plov_pm_lss* out = nullptr;
  // A side without a suffix or prefix, such as one ending in a character class, leaves nothing to
  // join, and a join beyond the length cap is not made either.
  const bool joinable =
      l->suffix && r->prefix && l->suffix->length + r->prefix->length <= PLOV_LSS_MAX_LENGTH;
  if (joinable) {
    plov_pm_lss_candidate* s = l->suffix;
    plov_pm_lss_candidate* pr = r->prefix;
    const int len = s->length + pr->length;
    {
      out = plov_pm_lss_create(__func__);
      // The extra byte keeps the allocation size above zero when both pieces are empty.
      auto* bytes = static_cast<unsigned char*>(plov_alloc(static_cast<size_t>(len) + 1, __func__, 0, kFile, __LINE__));
      plov_pm_lss_candidate* c = nullptr;
      if (bytes) {
        if (s->length) memcpy(bytes, s->bytes, static_cast<size_t>(s->length));
        if (pr->length) memcpy(bytes + s->length, pr->bytes, static_cast<size_t>(pr->length));
        // The joined string begins the result if the left piece was its operand's whole text,
        // marked prefix as well as suffix; the same holds at the other end for the right piece.
        c = plov_pm_lss_candidate_create(bytes, len, (s->flags & PLOV_LSS_PREFIX) | (pr->flags & PLOV_LSS_SUFFIX));
        plov_free(bytes, static_cast<size_t>(len) + 1, __func__, kFile, __LINE__);
      }
      if (!out || !c || plov_pm_lss_add_candidate(out, &c) != 0) {
        plov_pm_lss_candidate_destroy(c);
        plov_pm_lss_destroy(out);
        out = nullptr;
      } else {
        if (QxMaxLevel >= PLOV_LVL_PROGRESS && plov_trace_enabled(PLOV_LVL_PROGRESS, "K_PM_INT")) {
          plov_print("%s: created new candidate:\n", __func__);
          plov_print_bytes(out->longest->bytes, static_cast<size_t>(out->longest->length));
        }
        // Both pieces are contained in the joined string, so they are taken out before the rest
        // migrates. Removal comes before destruction, since the set would otherwise still own
        // them.
        plov_pm_lss_remove_candidate(l, s);
        plov_pm_lss_candidate_destroy(s);
        plov_pm_lss_remove_candidate(r, pr);
        plov_pm_lss_candidate_destroy(pr);
      }
    }
  } else if (multi_mode(p)) {
    // In multi mode two sides that cannot be joined have no single resulting string, as in (a|b)c,
    // so out stays null and the operand is refused.
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: This is not a bunch of simple strings!\n", __func__);
    *p->multi |= PLOV_MULTI_NOT_SIMPLE;
  } else {
    out = plov_pm_lss_create(__func__);
  }
  // What ended the left side is now in the middle, so its candidates keep at most the prefix flag;
  // by the same reasoning the right side's keep at most the suffix flag.
  if (out && (plov_pm_lss_migrate_candidates(l, out, PLOV_LSS_PREFIX) != 0 ||
              plov_pm_lss_migrate_candidates(r, out, PLOV_LSS_SUFFIX) != 0)) {
    plov_pm_lss_destroy(out);
    out = nullptr;
  }
  plov_pm_lss_destroy(l);
  plov_pm_lss_destroy(r);
  return out ? plov_pm_lss_create_operand(out, p) : nullptr;
}

// A match takes one branch or the other, so just what both branches must contain is still
// required: the common substrings of each pair of candidates. In multi mode the two sets of
// strings are united instead.
plov_rem_token* eval_alternate(plov_rem_token*, plov_rem_parser* p, plov_rem_token* lt, plov_rem_token* rt) {
  plov_pm_lss* l = operand_set(lt);
  plov_pm_lss* r = operand_set(rt);
  plov_pm_lss* out = plov_pm_lss_create(__func__);
  bool ok = out != nullptr;
  if (ok && multi_mode(p)) {
    if (list_count(l->can_list) > 0 && list_count(r->can_list) > 0) {
      // A mask of 0 strips both flags, because no string of a union is the whole operand. A later
      // concatenation then finds no suffix or prefix to join and refuses the pattern.
      ok = plov_pm_lss_migrate_candidates(l, out, 0) == 0 && plov_pm_lss_migrate_candidates(r, out, 0) == 0;
    } else {
      // out stays empty on this path, and plov_pm_lss_create_operand turns an empty set into a
      // refusal in multi mode.
      PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: One of the lss's has no candidates\n", __func__);
    }
  } else if (ok) {
    // One budget is shared by all pairs. Running out is not a failure: the set then holds fewer
    // common strings, each still required by both branches.
    long work = PLOV_LSS_ALTERNATE_WORK;
    for (dlist_node* a = list_next(l->can_list); ok && a && work > 0; a = list_next(a))
      for (dlist_node* b = list_next(r->can_list); ok && b && work > 0; b = list_next(b))
        ok = common_substrings(static_cast<plov_pm_lss_candidate*>(list_data(a)),
                               static_cast<plov_pm_lss_candidate*>(list_data(b)), out, &work) == 0;
  }
  plov_pm_lss_destroy(l);
  plov_pm_lss_destroy(r);
  if (!ok) {
    plov_pm_lss_destroy(out);
    return nullptr;
  }
  return plov_pm_lss_create_operand(out, p);
}

// Zero repetitions are allowed, so nothing in the operand is required and the result is an empty
// set. In multi mode that empty set is refused when the operand is made.
plov_rem_token* eval_kleene(plov_rem_token*, plov_rem_parser* p, plov_rem_token* a, plov_rem_token*) {
  plov_pm_lss_destroy(operand_set(a));
  plov_pm_lss* out = plov_pm_lss_create(__func__);
  return out ? plov_pm_lss_create_operand(out, p) : nullptr;
}

// Repeats the operand's set n times (exact or at least n times).
plov_rem_token* quantify(plov_rem_parser* p, plov_rem_token* a, unsigned n, bool exact) {
  plov_pm_lss* set = operand_set(a);
  // With a minimum of 0 no text is required. In multi mode an open or varying count stands for
  // more than one string, so it too becomes the empty set that gets refused.
  if (n == 0 || (multi_mode(p) && !exact)) {
    plov_pm_lss_destroy(set);
    set = plov_pm_lss_create(__func__);
    return set ? plov_pm_lss_create_operand(set, p) : nullptr;
  }
  if (n == 1 && exact) return plov_pm_lss_create_operand(set, p);
  // Prefix and suffix being the same candidate means the operand is one fixed string, the case
  // that can be multiplied. Otherwise the set holds for repetitions as it is: two rounds of a.b
  // still start with "a" and end with "b".
  if (!set->prefix || set->prefix != set->suffix) {
    // In multi mode the set must stay exactly the pattern's strings, which a
    // repeated alternation is not: (a|b){2} is not {a, b}.
    if (multi_mode(p)) {
      plov_pm_lss_destroy(set);
      set = plov_pm_lss_create(__func__);
      return set ? plov_pm_lss_create_operand(set, p) : nullptr;
    }
    return plov_pm_lss_create_operand(set, p);
  }
  plov_pm_lss_candidate* whole = set->prefix;
  const int len = whole->length;
  // A repetition longer than the cap keeps as many whole copies as fit; it
  // then no longer is the whole pattern.
  unsigned copies = n;
  if (len > 0 && static_cast<unsigned long>(len) * n > PLOV_LSS_MAX_LENGTH) {
    // Integer division keeps whole copies: with a cap of 10, a string of 3 bytes would be kept 3
    // times, 9 bytes in all.
    copies = PLOV_LSS_MAX_LENGTH / static_cast<unsigned>(len);
    // A string that alone exceeds the cap is kept once rather than dropped.
    if (copies == 0) copies = 1;
    exact = false;
  }
  const size_t total = static_cast<size_t>(len) * copies;
  auto* bytes = static_cast<unsigned char*>(plov_alloc(total + 1, __func__, 0, kFile, __LINE__));
  if (!bytes) {
    plov_pm_lss_destroy(set);
    return nullptr;
  }
  for (unsigned i = 0; i < copies; i++) memcpy(bytes + static_cast<size_t>(i) * len, whole->bytes, static_cast<size_t>(len));
  // The single copy is contained in the repeated string, so it leaves the set before its
  // replacement is added.
  plov_pm_lss_remove_candidate(set, whole);
  plov_pm_lss_candidate_destroy(whole);
  // An exact count yields one whole string. Otherwise more text may follow, so the same bytes go
  // in twice, once as prefix and once as suffix: (ab){2,} starts with "abab" and ends with "abab",
  // with an unknown stretch or overlap between.
  plov_pm_lss_candidate* first =
      plov_pm_lss_candidate_create(bytes, static_cast<int>(total), exact ? PLOV_LSS_PREFIX | PLOV_LSS_SUFFIX : PLOV_LSS_PREFIX);
  plov_pm_lss_candidate* second = exact ? nullptr : plov_pm_lss_candidate_create(bytes, static_cast<int>(total), PLOV_LSS_SUFFIX);
  plov_free(bytes, total + 1, __func__, kFile, __LINE__);
  const bool ok = first && (exact || second) && plov_pm_lss_add_candidate(set, &first) == 0 &&
                  (exact || plov_pm_lss_add_candidate(set, &second) == 0);
  // Adding a candidate nulls the caller's pointer, so these two calls free just what the set did
  // not take.
  plov_pm_lss_candidate_destroy(first);
  plov_pm_lss_candidate_destroy(second);
  if (!ok) {
    plov_pm_lss_destroy(set);
    return nullptr;
  }
  return plov_pm_lss_create_operand(set, p);
}

plov_rem_token* eval_unary(plov_rem_token* op, plov_rem_parser* p, plov_rem_token* a, plov_rem_token*) {
  return quantify(p, a, plov_rem_quant_min(op), true);
}
plov_rem_token* eval_binary(plov_rem_token* op, plov_rem_parser* p, plov_rem_token* a, plov_rem_token*) {
  // Equal bounds, as in {2,2}, are an exact count; {2,4} promises two copies and leaves the rest
  // open.
  return quantify(p, a, plov_rem_quant_min(op), plov_rem_quant_min(op) == plov_rem_quant_max(op));
}
plov_rem_token* eval_min(plov_rem_token* op, plov_rem_parser* p, plov_rem_token* a, plov_rem_token*) {
  return quantify(p, a, plov_rem_quant_min(op), false);
}

plov_rem_token* lss_make_operand(plov_rem_parser* p, plov_rem_token* range) {
  auto* r = static_cast<plov_pmglob_range*>(range->data);
  plov_pm_lss* set = plov_pm_lss_create(__func__);
  if (!set) return nullptr;
  // One definite character is a whole one-byte string. A class, a negated range or a range whose
  // member entry is zero gives an empty set, which is a valid operand that requires no text,
  // except in multi mode.
  if (!r->negated && plov_pmglob_range_is_single_char(r) && r->members[r->lowest]) {
    const unsigned char c = plov_pmglob_range_first_char(r);
    plov_pm_lss_candidate* cand = plov_pm_lss_candidate_create(&c, 1, PLOV_LSS_PREFIX | PLOV_LSS_SUFFIX);
    if (!cand || plov_pm_lss_add_candidate(set, &cand) != 0) {
      plov_pm_lss_candidate_destroy(cand);
      plov_pm_lss_destroy(set);
      return nullptr;
    }
  }
  return plov_pm_lss_create_operand(set, p);
}

// Special characters: operands are lists of candidates.
dlist* operand_list(plov_rem_token* t) {
  t->flags |= PLOV_TOK_CONSUMED;
  return static_cast<dlist*>(t->data);
}

// Takes over the list: when no token can be made the list is destroyed here, so callers return the
// result without further cleanup.
plov_rem_token* list_operand(plov_rem_parser* p, dlist* l) {
  plov_rem_token* t = plov_rem_token_create_2_extra_datas(p, PLOV_TOK_OPERAND, l, 0);
  if (!t) list_destroy(l);
  return t;
}

// Moves the right list's strings behind the left one's, so the result keeps the order in which the
// pattern names them.
plov_rem_token* sc_alternate(plov_rem_token*, plov_rem_parser* p, plov_rem_token* lt, plov_rem_token* rt) {
  dlist* l = operand_list(lt);
  dlist* r = operand_list(rt);
  if (list_count(l) == 0 || list_count(r) == 0) {
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: one of the candidates list is empty (%d, %d)\n", __func__,
               list_count(l), list_count(r));
    list_destroy(l);
    list_destroy(r);
    return nullptr;
  }
  void* c = nullptr;
  while (list_pop_front(r, &c)) {
    if (!list_push_back(l, c)) {
      // The popped candidate is in neither list at this point, so destroying the lists would not
      // free it.
      candidate_free(c);
      list_destroy(l);
      list_destroy(r);
      return nullptr;
    }
  }
  list_destroy(r);
  return list_operand(p, l);
}

plov_rem_token* sc_concat(plov_rem_token*, plov_rem_parser* p, plov_rem_token* lt, plov_rem_token* rt) {
  dlist* l = operand_list(lt);
  dlist* r = operand_list(rt);
  // Joining needs exactly one string on each side. So a|bc is accepted, while (a|b)c is refused
  // instead of being expanded into its products.
  if (list_count(l) != 1 || list_count(r) != 1) {
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT",
               "%s: one of the candidates list does not contain only a single candidate (%d, %d)\n", __func__,
               list_count(l), list_count(r));
    list_destroy(l);
    list_destroy(r);
    return nullptr;
  }
  auto* a = static_cast<plov_pm_lss_candidate*>(list_data(list_next(l)));
  auto* b = static_cast<plov_pm_lss_candidate*>(list_data(list_next(r)));
  const size_t len = static_cast<size_t>(a->length) + static_cast<size_t>(b->length);
  auto* bytes = static_cast<unsigned char*>(plov_alloc(len + 1, __func__, 0, kSpecialFile, __LINE__));
  // The bytes are copied before the lists are destroyed, because a and b belong to those lists.
  if (bytes) {
    if (a->length) memcpy(bytes, a->bytes, static_cast<size_t>(a->length));
    if (b->length) memcpy(bytes + a->length, b->bytes, static_cast<size_t>(b->length));
  }
  list_destroy(l);
  list_destroy(r);
  if (!bytes) return nullptr;
  if (len > PLOV_LSS_MAX_LENGTH) {
    plov_free(bytes, len + 1, __func__, kSpecialFile, __LINE__);
    return nullptr;
  }
  plov_rem_token* t = plov_pm_special_chars_create_string_operand(p, bytes, static_cast<int>(len));
  plov_free(bytes, len + 1, __func__, kSpecialFile, __LINE__);
  return t;
}

// Shared refusal for the repetition operators. what is a format string whose one %s receives func,
// and the operand's list is destroyed because the refused operator has taken it over.
plov_rem_token* sc_refuse(const char* func, const char* what, plov_rem_token* a) {
  PLOV_TRACE(PLOV_LVL_ERROR, "K_PM", what, func);
  list_destroy(operand_list(a));
  return nullptr;
}
plov_rem_token* sc_kleene(plov_rem_token*, plov_rem_parser*, plov_rem_token* a, plov_rem_token*) {
  return sc_refuse("plov_pm_special_chars_eval_kleene", "%s: lss pattern should not contain 'kleene' operator\n", a);
}
plov_rem_token* sc_unary(plov_rem_token*, plov_rem_parser*, plov_rem_token* a, plov_rem_token*) {
  return sc_refuse("plov_pm_special_chars_eval_quantify_unary", "%s: should not contain 'quantify_unary' operator\n",
                   a);
}
plov_rem_token* sc_binary(plov_rem_token*, plov_rem_parser*, plov_rem_token* a, plov_rem_token*) {
  return sc_refuse("plov_pm_special_chars_eval_quantify_binary",
                   "%s: should not contain 'quantify_binary' operator\n", a);
}
plov_rem_token* sc_min(plov_rem_token*, plov_rem_parser*, plov_rem_token* a, plov_rem_token*) {
  return sc_refuse("plov_pm_special_chars_eval_quantify_min", "%s: should not contain 'quantify_min' operator\n", a);
}

// Each literal character starts as a list with one string of one byte, which sc_concat then
// lengthens. Any range that is not one plain character ends the search with an error.
plov_rem_token* sc_make_operand(plov_rem_parser* p, plov_rem_token* range) {
  auto* r = static_cast<plov_pmglob_range*>(range->data);
  if (r->negated || !plov_pmglob_range_is_single_char(r) || !r->members[r->lowest]) {
    plov_set_error(&p->error, 0, "pattern is not made of simple strings");
    return nullptr;
  }
  unsigned char c = plov_pmglob_range_first_char(r);
  return plov_pm_special_chars_create_string_operand(p, &c, 1);
}

}  // namespace

// Makes its own copy of the bytes, with no terminator. A length of 0 is valid and leaves bytes
// null, so readers must go by length; a negative length returns null.
plov_pm_lss_candidate* plov_pm_lss_candidate_create(const unsigned char* bytes, int length, int flags) {
  if (length < 0) return nullptr;
  auto* c = static_cast<plov_pm_lss_candidate*>(
      plov_alloc(sizeof(plov_pm_lss_candidate), "plov_pm_lss_candidate_create", 0, kFile, __LINE__));
  if (!c) return nullptr;
  c->bytes = nullptr;
  c->length = length;
  c->flags = flags;
  if (length > 0) {
    c->bytes = static_cast<unsigned char*>(
        plov_alloc(static_cast<size_t>(length), "plov_pm_lss_candidate_create", 0, kFile, __LINE__));
    if (!c->bytes) {
      plov_free(c, sizeof(*c), "plov_pm_lss_candidate_create", kFile, __LINE__);
      return nullptr;
    }
    memcpy(c->bytes, bytes, static_cast<size_t>(length));
  }
  return c;
}

void plov_pm_lss_candidate_destroy(plov_pm_lss_candidate* c) {
  if (!c) return;
  // length doubles as the size of the allocation, so it must not be changed after the candidate is
  // made.
  plov_free(c->bytes, static_cast<size_t>(c->length), "plov_pm_lss_candidate_create", kFile, __LINE__);
  plov_free(c, sizeof(*c), "plov_pm_lss_candidate_create", kFile, __LINE__);
}

// The set owns its candidates through the list; prefix, suffix and longest merely point at members
// of it and are never freed on their own.
plov_pm_lss* plov_pm_lss_create(const char* name) {
  auto* s = static_cast<plov_pm_lss*>(plov_alloc(sizeof(plov_pm_lss), name, 0, kFile, __LINE__));
  if (!s) return nullptr;
  s->prefix = s->suffix = s->longest = nullptr;
  s->spare = 0;
  s->can_list = list_create(candidate_free);
  if (!s->can_list) {
    plov_free(s, sizeof(*s), name, kFile, __LINE__);
    return nullptr;
  }
  return s;
}

void plov_pm_lss_destroy(plov_pm_lss* set) {
  if (!set) return;
  list_destroy(set->can_list);
  plov_free(set, sizeof(*set), "plov_pm_lss_create", kFile, __LINE__);
}

int plov_pm_lss_count(const plov_pm_lss* set) { return set ? list_count(set->can_list) : 0; }

// On success the set owns the candidate and the caller's pointer becomes null; on failure the
// caller still owns it. Callers rely on this to destroy their pointer after either outcome.
int plov_pm_lss_add_candidate(plov_pm_lss* set, plov_pm_lss_candidate** candidate) {
  if (!set || !candidate || !*candidate) {
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: Ilegal parameters: new_candidate: %p, *new_candidate: %p, lss: %p\n",
               __func__, static_cast<void*>(candidate), candidate ? static_cast<void*>(*candidate) : nullptr,
               static_cast<void*>(set));
    plov_assert_report(__func__, "Ilegal parameters", kFile, __LINE__);
    return -1;
  }
  plov_pm_lss_candidate* c = *candidate;
  if (!list_push_back(set->can_list, c)) return -1;
  // The latest candidate with a flag takes over the pointer. An earlier one stays in the list with
  // its flag still set.
  if (c->flags & PLOV_LSS_SUFFIX) set->suffix = c;
  if (c->flags & PLOV_LSS_PREFIX) set->prefix = c;
  // The strict comparison lets the first of equals stand: lengths 3, 5, 5 leave the second
  // candidate as longest.
  if (!set->longest || c->length > set->longest->length) set->longest = c;
  *candidate = nullptr;
  return 0;
}

// Gives the candidate back to the caller, who must then destroy it or add it to another set.
int plov_pm_lss_remove_candidate(plov_pm_lss* set, plov_pm_lss_candidate* candidate) {
  if (!set || !candidate) {
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: Ilegal parameters: can: %p, lss: %p\n", __func__,
               static_cast<void*>(candidate), static_cast<void*>(set));
    return -1;
  }
  dlist_node* node = list_find(set->can_list, nullptr, candidate, nullptr);
  if (!node) {
    // Not a member: the caller keeps it.
    plov_assert_report(__func__, "candidate not found in lss->can_list", kFile, __LINE__);
    return -1;
  }
  // Pointers to the departing candidate are cleared, since the caller may free it at once.
  if (set->prefix == candidate) set->prefix = nullptr;
  if (set->suffix == candidate) set->suffix = nullptr;
  if (set->longest == candidate) set->longest = nullptr;
  node->element = nullptr;  // unlinked, not destroyed
  list_remove_node(set->can_list, node);
  return 0;
}

// Empties one set into another in list order, keeping just the flags in mask. On failure the sets
// share the remaining candidates, some moved and some not, and the caller destroys both sets.
int plov_pm_lss_migrate_candidates(plov_pm_lss* from, plov_pm_lss* to, int mask) {
  void* c = nullptr;
  // Cleared up front, as their targets are about to belong to the other set, which works out its
  // own pointers while adding.
  from->prefix = from->suffix = from->longest = nullptr;
  while (list_pop_front(from->can_list, &c)) {
    auto* cand = static_cast<plov_pm_lss_candidate*>(c);
    // Masked before the add, because plov_pm_lss_add_candidate reads the flags to set prefix and
    // suffix.
    cand->flags &= mask;
    if (plov_pm_lss_add_candidate(to, &cand) != 0) {
      plov_pm_lss_candidate_destroy(cand);
      PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: error when migrating lss from lss %p to lss %p\n", __func__,
                 static_cast<void*>(from), static_cast<void*>(to));
      return -1;
    }
  }
  return 0;
}

// Wraps a set in an operand token and takes it over whatever the outcome, so evaluators can return
// the result directly. In multi mode an empty set is where unsupported constructs end up, and it
// is refused here for all of them.
plov_rem_token* plov_pm_lss_create_operand(plov_pm_lss* set, plov_rem_parser* parser) {
  if (multi_mode(parser) && list_count(set->can_list) == 0) {
    PLOV_TRACE(PLOV_LVL_ERROR, "K_PM_INT", "%s: This pattern cannot be represented by multi-LSS", __func__);
    *parser->multi |= PLOV_MULTI_NOT_MULTI;
    plov_pm_lss_destroy(set);
    return nullptr;
  }
  plov_rem_token* t = plov_rem_token_create_2_extra_datas(parser, PLOV_TOK_OPERAND, set, 0);
  if (!t) plov_pm_lss_destroy(set);
  return t;
}

// The candidate copies the bytes, so the caller keeps its buffer and may free it afterwards. Flags
// are 0 because these lists have no notion of prefix or suffix.
plov_rem_token* plov_pm_special_chars_create_string_operand(plov_rem_parser* parser, unsigned char* bytes,
                                                            int length) {
  dlist* l = list_create(candidate_free);
  plov_pm_lss_candidate* c = l ? plov_pm_lss_candidate_create(bytes, length, 0) : nullptr;
  if (!c || !list_push_back(l, c)) {
    plov_pm_lss_candidate_destroy(c);
    list_destroy(l);
    return nullptr;
  }
  return list_operand(parser, l);
}

// Evaluators are found by their position in the table, so their order has to follow the parser's
// operator numbering.
const plov_rem_client plov_pm_lss_client = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, eval_alternate, eval_concat, eval_kleene, nullptr, nullptr,
     eval_unary, eval_binary, eval_min},
    lss_make_operand,
    lss_free,
    nullptr,
};

const plov_rem_client plov_pm_special_chars_client = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, sc_alternate, sc_concat, sc_kleene, nullptr, nullptr, sc_unary,
     sc_binary, sc_min},
    sc_make_operand,
    list_free,
    nullptr,
};

namespace {

// Runs a whole pattern through the parser with a client's table: the
// resulting operand's object (the caller's), or null with `error` filled.
void* parse_whole(const unsigned char* pattern, size_t length, unsigned* multi, const plov_rem_client* client,
                  plov_error* error) {
  plov_rem_parser* p = plov_rem_parser_create(pattern, length, 0, "\n", multi, client);
  if (!p) {
    plov_set_error(error, 1, "REM parser failed to allocate memory");
    return nullptr;
  }
  void* data = nullptr;
  if (plov_rem_token* t = plov_rem_parse(p)) {
    // Marked consumed before the token is destroyed, so the data outlives the token and passes to
    // the caller.
    t->flags |= PLOV_TOK_CONSUMED;
    data = t->data;
    plov_rem_token_destroy(p, t);
  } else {
    // The error is held by the parser, so it is copied out before the parser is destroyed.
    plov_set_error(error, p->error.code, p->error.message);
  }
  plov_rem_parser_destroy(p);
  return data;
}

}  // namespace

// The caller owns the returned set. An empty set is a valid answer without multi, meaning no text
// is required; null means the pattern was refused or memory ran out. A non-null multi selects
// multi mode.
plov_pm_lss* plov_pm_lss_find(const unsigned char* pattern, size_t length, unsigned* multi, plov_error* error) {
  return static_cast<plov_pm_lss*>(parse_whole(pattern, length, multi, &plov_pm_lss_client, error));
}

// Passes no multi pointer, since this client does its own refusing. The caller owns the list, and
// destroying it frees the strings: the pattern ab|c gives "ab" and then "c".
dlist* plov_pm_special_chars_find(const unsigned char* pattern, size_t length, plov_error* error) {
  return static_cast<dlist*>(parse_whole(pattern, length, nullptr, &plov_pm_special_chars_client, error));
}
