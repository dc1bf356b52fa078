// The pieces of the pattern matcher one by one: hash tables, the allocator's
// fault injection, ranges, the string finder and the special-characters
// evaluator, DFA storage and NFA construction, and the parser's tokenizers
// and handlers.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dormant/plov/plov_dfa.h"
#include "dormant/plov/plov_htab.h"
#include "dormant/plov/plov_lss.h"
#include "dormant/plov/plov_pmglob.h"
#include "dormant/plov/plov_rem.h"
#include "foundation/data/dlist.h"
#include "tests/dormant/plov/plov_test_support.h"

namespace {

using plovtest::u;

// One registry table for a test.
struct Table {
  // The number that names the table in each later call; tests hold no pointer to the table itself.
  int index;
  Table(int flags, int buckets = 16, plov_htab_cb cb = nullptr, void* data = nullptr)
      : index(plov_htab_create("test", buckets, flags, cb, data)) {}
  // Runs on early exits from a failed ASSERT too, so a failing test does not leave its table in
  // the registry.
  ~Table() { plov_htab_destroy(index); }
};

// Returns the code written to result, not the function's own return value: 0 for found, -1 for no
// such key, -2 when the buffer is too small, -3 for a bad index. The capacity is a local copy, so
// a caller that needs it back has to call plov_htab_get directly.
int get1(int index, std::vector<uint32_t> key, uint32_t* out, int capacity = 1) {
  int result = 0;
  plov_htab_get(index, key.data(), static_cast<int>(key.size()), out, &capacity, 1, &result);
  return result;
}

// Returns the result code: 1 for a new entry and 0 for a replaced one. The negative codes seen in
// these tests are -1 for no memory, -2 for a key that may not be overwritten, and -3 for a refused
// timeout or a call from inside the delete callback. The default timeout of -1 leaves the expiry
// as it is.
int set(int index, std::vector<uint32_t> key, std::vector<uint32_t> values, int timeout = -1) {
  int result = 0;
  plov_htab_set(index, key.data(), static_cast<int>(key.size()), values.data(), static_cast<int>(values.size()),
                timeout, &result);
  return result;
}

// Since the entries share a chain, a lookup succeeds only by comparing keys, and growing the
// middle entry must keep its neighbours linked. Keys 1 and 3 are read back after key 2 is replaced
// to show this.
TEST(PlovHtab, SetGetReplaceAndBadIndexes) {
  Table t(0, 1);  // one bucket: every entry in one chain
  ASSERT_GE(t.index, 0);
  EXPECT_EQ(set(t.index, {1}, {10}), 1);
  EXPECT_EQ(set(t.index, {2}, {20}), 1);
  EXPECT_EQ(set(t.index, {3}, {30}), 1);
  EXPECT_EQ(set(t.index, {2}, {21, 22}), 0);  // reallocated for two values
  EXPECT_EQ(plov_htab_count(t.index), 3);
  uint32_t v[2] = {0, 0};
  EXPECT_EQ(get1(t.index, {1}, v), 0);
  EXPECT_EQ(v[0], 10u);
  EXPECT_EQ(get1(t.index, {3}, v), 0);
  EXPECT_EQ(v[0], 30u);
  // A marker value, so that a partial copy by the failing call would be noticed.
  v[0] = 99;
  EXPECT_EQ(get1(t.index, {2}, v, 1), -2);  // one word short: nothing copied
  EXPECT_EQ(v[0], 99u);
  // Called without get1 so that both the function's return value and the capacity can be checked.
  int capacity = 2, result = 0;
  const uint32_t two = 2;
  EXPECT_EQ(plov_htab_get(t.index, &two, 1, v, &capacity, 0, &result), 0);
  EXPECT_EQ(capacity, 2);
  EXPECT_EQ(v[0], 21u);
  EXPECT_EQ(v[1], 22u);
  EXPECT_EQ(get1(t.index, {4}, v), -1);

  // Indexes outside the registry name no table, negative ones included.
  const uint32_t k = 1;
  // The calls report a bad index differently: set and delete return -1, while get gives -3 through
  // its result.
  for (int bad : {200, 1000, -1, -200}) {
    EXPECT_EQ(plov_htab_set(bad, &k, 1, &k, 1, -1, &result), -1) << bad;
    EXPECT_EQ(get1(bad, {1}, v), -3) << bad;
    EXPECT_EQ(plov_htab_del(bad, &k, 1, "test"), -1) << bad;
  }
  // A key of zero words is refused even on a valid table, and the unchanged count of 3 shows that
  // nothing was added.
  EXPECT_EQ(plov_htab_set(t.index, &k, 0, &k, 1, -1, &result), -1);  // "Invalid arguments"
  EXPECT_EQ(plov_htab_count(t.index), 3);
}

TEST(PlovHtab, NoOverwriteAndLongKeys) {
  Table t(PLOV_HTAB_NO_OVERWRITE);
  EXPECT_EQ(set(t.index, {7}, {1}), 1);
  EXPECT_EQ(set(t.index, {7}, {2}), -2);
  // Keys far longer than the multiplier table hash and compare whole.
  std::vector<uint32_t> a(301), b(301);
  // Both keys hold the same 301 words until the last one of b changes from 2100 to 1. A comparison
  // that stopped early would take the second key for the first and return -2 in this no-overwrite
  // table.
  for (size_t i = 0; i < a.size(); i++) a[i] = b[i] = static_cast<uint32_t>(i * 7);
  b[300] = 1;
  EXPECT_EQ(set(t.index, a, {5}), 1);
  EXPECT_EQ(set(t.index, b, {6}), 1);
  uint32_t v = 0;
  EXPECT_EQ(get1(t.index, a, &v), 0);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(get1(t.index, b, &v), 0);
  EXPECT_EQ(v, 6u);
}

// The cases put the accepted timeouts between -1 and 3599: 3600, 4000 and -2 are refused with -3.
// The check has to come before the entry is touched, or a refused call could leave a half-made
// change.
TEST(PlovHtab, ExpiryIsValidatedBeforeAnyChange) {
  Table t(PLOV_HTAB_EXPIRY | PLOV_HTAB_REFRESH);
  // A refused timeout adds nothing (and frees nothing still linked).
  EXPECT_EQ(set(t.index, {1}, {10}, 3600), -3);
  EXPECT_EQ(plov_htab_count(t.index), 0);
  uint32_t v = 0;
  EXPECT_EQ(get1(t.index, {1}, &v), -1);
  EXPECT_EQ(set(t.index, {1}, {10}, -2), -3);
  // On an existing entry it changes nothing either.
  EXPECT_EQ(set(t.index, {2}, {20}, 30), 1);
  // Tries to grow the entry to two values with a bad timeout. The read below has room for one word
  // only, so it would give -2 if the new values had been stored.
  EXPECT_EQ(set(t.index, {2}, {21, 22}, 4000), -3);
  EXPECT_EQ(get1(t.index, {2}, &v), 0);
  EXPECT_EQ(v, 20u);
  const uint32_t two = 2;
  // The slot reads back as the timeout given: 30, later 3599, and -1 once the expiry has been
  // removed.
  EXPECT_EQ(plov_htab_expiry_slot(t.index, &two, 1), 30);
  EXPECT_EQ(set(t.index, {2}, {23}, -1), 0);  // -1 keeps the expiry
  EXPECT_EQ(plov_htab_expiry_slot(t.index, &two, 1), 30);
  EXPECT_EQ(set(t.index, {2}, {23}, 3599), 0);
  EXPECT_EQ(plov_htab_expiry_slot(t.index, &two, 1), 3599);
  EXPECT_EQ(set(t.index, {2}, {23}, 0), 0);  // 0 removes it
  EXPECT_EQ(plov_htab_expiry_slot(t.index, &two, 1), -1);
  EXPECT_EQ(plov_htab_count(t.index), 1);
  // No memory for the expiry record: a failure that adds nothing.
  plov_mem.fail_n = static_cast<int>(plov_mem.alloc_count.load()) + 1;
  plov_mem.fail_n_mode = 1;
  // Running out of memory gives -1, distinct from the -3 of a refused timeout.
  EXPECT_EQ(set(t.index, {3}, {30}, 10), -1);
  // The fault settings are global to the process, so they are cleared before further allocations
  // or another test can trip over them.
  plov_mem.fail_n = 0;
  EXPECT_EQ(get1(t.index, {3}, &v), -1);
  EXPECT_EQ(plov_htab_count(t.index), 1);
}

// What the delete callback saw, reached through the data pointer handed to the table. The test
// reads it after the delete returns.
struct DeleteSeen {
  int calls = 0;
  uint32_t key = 0, value = 0;
  // Filled in after the table exists: the table needs this struct's address when it is created,
  // and the struct needs the table's index.
  int index = -1;
  int set_inside = 0;
};

// Reads only the first word of key and values, which is enough because the test stores one of
// each.
void on_delete(const uint32_t* key, int, const uint32_t* values, int, int, const char*, void* data) {
  auto* s = static_cast<DeleteSeen*>(data);
  s->calls++;
  s->key = key[0];
  s->value = values[0];
  s->set_inside = set(s->index, {9}, {9});  // refused inside the callback
}

TEST(PlovHtab, DeleteCallsBackAndGuardsItsTable) {
  // Declared before the table so that it is destroyed after it; the table keeps this address for
  // its callback.
  DeleteSeen seen;
  Table t(0, 16, on_delete, &seen);
  seen.index = t.index;
  EXPECT_EQ(set(t.index, {4}, {44}), 1);
  const uint32_t four = 4;
  EXPECT_EQ(plov_htab_del(t.index, &four, 1, "test"), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.key, 4u);
  EXPECT_EQ(seen.value, 44u);
  // The write tried from the callback was refused, and the reason is kept as text that
  // plov_htab_last_fatal returns.
  EXPECT_EQ(seen.set_inside, -3);
  EXPECT_NE(std::string(plov_htab_last_fatal()).find("is in user context!"), std::string::npos);
  // Zero shows two things: key 4 is gone, and key 9 from the callback never got in.
  EXPECT_EQ(plov_htab_count(t.index), 0);
  EXPECT_EQ(plov_htab_del(t.index, &four, 1, "test"), -1);
}

TEST(PlovAlloc, FaultInjection) {
  // Count-based, mode 1: exactly the next allocation fails.
  plov_mem.fail_n = static_cast<int>(plov_mem.alloc_count.load()) + 1;
  // Mode 1 fails a single allocation, the one whose number equals fail_n, so the second request
  // below succeeds with the setting still in place.
  plov_mem.fail_n_mode = 1;
  EXPECT_EQ(yx_kmalloc_ex(8, "t", 0, "f", 1), nullptr);
  void* p = yx_kmalloc_ex(8, "t", 0, "f", 1);
  EXPECT_NE(p, nullptr);
  yx_kfree(p, 8, "t", "f", 1);
  plov_mem.fail_n = 0;
  // Call-site mode 2: the first call from a site fails, the next succeeds.
  plov_mem.site_mode = 2;
  std::vector<void*> got;
  // Both requests name the same file and line, which makes them one call site. With different
  // lines each would be a first call and fail.
  for (int i = 0; i < 2; i++) got.push_back(yx_kmalloc_ex(8, "site", 0, "plov_parts_test", 42));
  plov_mem.site_mode = 0;
  // Forgets the sites already seen, so a later use of this mode starts fresh.
  failmem_reset_sites();
  EXPECT_EQ(got[0], nullptr);
  ASSERT_NE(got[1], nullptr);
  yx_kfree(got[1], 8, "site", "plov_parts_test", 42);
  // A failed allocation inside the parser is a recorded error, not a crash.
  plov_mem.fail_n = static_cast<int>(plov_mem.alloc_count.load()) + 5;
  plov_mem.fail_n_mode = 1;
  // The fifth allocation from here fails, which falls in the middle of the work and forces a
  // partly built parse to be undone.
  plovtest::Compiled c("(ab|cd)*e{2}");
  plov_mem.fail_n = 0;
  EXPECT_EQ(c.pat, nullptr);
  // Code 1 marks a failed allocation, apart from 0 for syntax and 2 for the state limit.
  EXPECT_EQ(c.error.code, 1);
}

TEST(PlovStats, RatioAndComparators) {
  plov_pm_stats a = {6, 3, 100, 0}, b = {6, 2, 50, 1}, zero = {0, 5, 0, 0};
  int valid = 0;
  EXPECT_EQ(plov_pm_stats_get_match_ratio(&a, &valid), 2u);
  EXPECT_EQ(valid, 1);
  // A ratio of 0 can mean that there is none, so callers need the valid flag to tell.
  EXPECT_EQ(plov_pm_stats_get_match_ratio(&zero, &valid), 0u);
  EXPECT_EQ(valid, 0);
  // Without a place for the flag the result is 0, although the same data gave 2 above.
  EXPECT_EQ(plov_pm_stats_get_match_ratio(&a, nullptr), 0u);
  EXPECT_EQ(plov_pm_stats_comparator(PLOV_STAT_MATCHES)(&a, &b), 1);
  EXPECT_EQ(plov_pm_stats_comparator(PLOV_STAT_ATTEMPTS)(&a, &b), 0);
  // Comparators return -1, 0 or 1 in argument order: 50 bytes against 100 gives -1.
  EXPECT_EQ(plov_pm_stats_comparator(PLOV_STAT_BYTES)(&b, &a), -1);
  EXPECT_EQ(plov_pm_stats_comparator(PLOV_STAT_FLAGS)(&a, &b), -1);
  EXPECT_EQ(plov_pm_stats_comparator(PLOV_STAT_RATIO)(&a, &b), -1);  // 2 < 3
  // An unknown selector gives a null function pointer, so its result has to be checked before it
  // is called.
  EXPECT_EQ(plov_pm_stats_comparator(6), nullptr);
  EXPECT_EQ(plov_pm_stats_get_attempts(&a), 3u);
  plov_pm_stats_reset_bytes(&a);
  EXPECT_EQ(a.bytes, 0u);
}

// The fourth argument of plov_pmglob_range_add_range picks the action, 1 to add and 0 to remove,
// and both ends of the range are included.
TEST(PlovRange, AddRemoveMerge) {
  plov_pmglob_range* r = plov_pmglob_ranges_create();
  plov_error e = {0, nullptr};
  EXPECT_EQ(plov_pmglob_range_add_range(r, 'z', 'a', 1, &e), -1);
  EXPECT_STREQ(e.message, "Illegal range inside brackets");
  EXPECT_EQ(plov_pmglob_range_add_range(r, 'a', 'c', 0, &e), 0);  // removing from an empty set
  for (int c = 0; c < 256; c++) EXPECT_EQ(r->members[c], 0);
  // The bounds widened to a..c although no member was set. They cover the span that was touched,
  // not the characters present, so membership has to be read from members.
  EXPECT_EQ(r->lowest, 'a');
  EXPECT_EQ(r->highest, 'c');
  plov_pmglob_range* all = plov_pmglob_ranges_create();
  EXPECT_EQ(plov_pmglob_range_add_range(all, 0, 255, 1, &e), 0);
  EXPECT_EQ(all->lowest, 0);
  EXPECT_EQ(all->highest, 255);
  for (int c = 0; c < 256; c++) EXPECT_EQ(all->members[c], 1);
  plov_pmglob_range* one = plov_pmglob_ranges_create();
  plov_pmglob_range_add_range(one, 0xe9, 0xe9, 1, &e);
  EXPECT_TRUE(plov_pmglob_range_is_single_char(one));
  EXPECT_EQ(plov_pmglob_range_first_char(one), 0xe9);
  // Merges the first range into the second. The upper bound of r rises from 'c' to 0xe9 while its
  // lower bound stays at 'a'.
  plov_pmglob_range_merge(one, r);
  EXPECT_EQ(r->members[0xe9], 1);
  EXPECT_EQ(r->highest, 0xe9);
  EXPECT_EQ(r->lowest, 'a');
  // A merge copies and takes nothing over, so each range is still destroyed on its own.
  plov_pmglob_range_destroy(r);
  plov_pmglob_range_destroy(all);
  plov_pmglob_range_destroy(one);
}

// Copies the candidates out as text and flags, so they can be compared after the set is destroyed.
// In the flags, 1 marks a string that starts the match, 2 one that ends it, 3 both, and 0 neither.
std::vector<std::pair<std::string, int>> candidates(const plov_pm_lss* s) {
  std::vector<std::pair<std::string, int>> out;
  // The list begins with a head node that carries no candidate, so the walk starts at the one
  // after it.
  for (dlist_node* n = list_next(s->can_list); n; n = list_next(n)) {
    auto* c = static_cast<plov_pm_lss_candidate*>(list_data(n));
    out.emplace_back(std::string(reinterpret_cast<char*>(c->bytes), static_cast<size_t>(c->length)), c->flags);
  }
  return out;
}

using Cands = std::vector<std::pair<std::string, int>>;

// A null multi selects single-string mode; a pointer selects multi mode and receives the reasons
// for a refusal.
Cands find(const std::string& pattern, unsigned* multi = nullptr) {
  plov_error e = {0, nullptr};
  plov_pm_lss* s = plov_pm_lss_find(u(pattern), pattern.size(), multi, &e);
  // A made-up entry stands for a null result, which keeps it apart from the empty set that
  // "(ab){0}" gives.
  if (!s) return {{"<null>", -1}};
  Cands c = candidates(s);
  plov_pm_lss_destroy(s);
  return c;
}

TEST(PlovLss, SingleStringMode) {
  EXPECT_EQ(find("abccde"), (Cands{{"abccde", 3}}));
  // "ello" ends "hello" but not "yellow", and starts neither, so it gets no flag.
  EXPECT_EQ(find("hello|yellow"), (Cands{{"ello", 0}}));
  EXPECT_EQ(find("(ab){3}"), (Cands{{"ababab", 3}}));
  // With no upper limit the match may be longer than "abab", so the string is listed once as its
  // start and once as its end. The exact {2,2} below gives a single entry with both flags.
  EXPECT_EQ(find("(ab){2,}"), (Cands{{"abab", 1}, {"abab", 2}}));
  EXPECT_EQ(find("(ab){2,2}"), (Cands{{"abab", 3}}));
  // The "b*" may match nothing, so no string can run across it and the pattern splits into a start
  // and an end.
  EXPECT_EQ(find("ab*c"), (Cands{{"a", 1}, {"c", 2}}));
  EXPECT_EQ(find("x.y"), (Cands{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(find("(ab){0}"), Cands{});
}

TEST(PlovLss, JoinOfTwoLiterals) {
  // The parser has no text to read; it only gives the evaluator and the tokens something to work
  // with.
  plov_rem_parser* p = plov_rem_parser_create(nullptr, 0, 0, "", nullptr, &plov_pm_lss_client);
  auto operand = [&](const char* text) {
    plov_pm_lss* s = plov_pm_lss_create("t");
    plov_pm_lss_candidate* c = plov_pm_lss_candidate_create(u(text), 3, PLOV_LSS_PREFIX | PLOV_LSS_SUFFIX);
    // Adding takes the candidate over and clears the caller's pointer, which the next line checks.
    EXPECT_EQ(plov_pm_lss_add_candidate(s, &c), 0);
    EXPECT_EQ(c, nullptr);
    return plov_pm_lss_create_operand(s, p);
  };
  plov_rem_token* l = operand("abc");
  plov_rem_token* r = operand("cde");
  plov_rem_token op = {0, PLOV_TOK_CONCAT, nullptr, 0};
  // Calls the concatenation step directly from the client's table, the way a parse would reach it.
  // The operator token lives on the stack and is not destroyed.
  plov_rem_token* joined = plov_pm_lss_client.eval[PLOV_TOK_CONCAT](&op, p, l, r);
  ASSERT_NE(joined, nullptr);
  // Both sides are exact, so they join end to end, and the "c" they share is not folded into one.
  EXPECT_EQ(candidates(static_cast<plov_pm_lss*>(joined->data)), (Cands{{"abccde", 3}}));
  // The evaluator leaves its operands with the caller, so all three tokens are destroyed here,
  // before the parser they are destroyed through.
  plov_rem_token_destroy(p, l);
  plov_rem_token_destroy(p, r);
  plov_rem_token_destroy(p, joined);
  plov_rem_parser_destroy(p);
}

// A repetition longer than the cap keeps whole copies only and is no
// longer exact.
TEST(PlovLss, RepetitionIsCapped) {
  const std::string hundred(100, 'q');
  const Cands c = find("(" + hundred + "){1000}");
  ASSERT_EQ(c.size(), 2u);
  // Rounds the cap down to whole copies of 100 characters; a cap of 250, for example, would keep
  // 200.
  const size_t kept = (PLOV_LSS_MAX_LENGTH / 100) * 100;
  EXPECT_EQ(c[0].first.size(), kept);
  EXPECT_EQ(c[0].second, PLOV_LSS_PREFIX);
  EXPECT_EQ(c[1].second, PLOV_LSS_SUFFIX);
}

// The alternation of two long literals finds their common part without
// cubic work.
TEST(PlovLss, AlternationOfLongLiteralsIsBounded) {
  // The fixed seed gives the same letters on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto text = [&](char edge) {
    std::string s;
    for (int i = 0; i < 3000; i++) s += static_cast<char>('a' + rng() % 26);
    // Puts the digits in the middle of 3000 lowercase letters. The edge differs between the two
    // texts, X in one and Y in the other, so the shared part cannot grow past the ten digits.
    return s.substr(0, 1500) + edge + "0123456789" + edge + s.substr(1500);
  };
  const Cands c = find(text('X') + "|" + text('Y'));
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].first, "0123456789");
  EXPECT_EQ(c[0].second, 0);
}

// Here each alternative has to be a plain string and becomes a candidate of its own. A refusal
// gives null and sets a bit in multi that says why.
TEST(PlovLss, MultiMode) {
  unsigned multi = 0;
  EXPECT_EQ(find("abc|def|g", &multi), (Cands{{"abc", 0}, {"def", 0}, {"g", 0}}));
  EXPECT_EQ(multi, 0u);
  EXPECT_EQ(find("a.c", &multi), (Cands{{"<null>", -1}}));
  EXPECT_EQ(multi & PLOV_MULTI_NOT_MULTI, PLOV_MULTI_NOT_MULTI);
  // Cleared so that the bit checked next cannot be left over from the previous pattern.
  multi = 0;
  // An alternation inside a longer string is refused with a different bit than the dot above, even
  // though it could be spelled out as "xa" and "xb".
  EXPECT_EQ(find("x(a|b)", &multi), (Cands{{"<null>", -1}}));
  EXPECT_EQ(multi & PLOV_MULTI_NOT_SIMPLE, PLOV_MULTI_NOT_SIMPLE);
  multi = 0;
  EXPECT_EQ(find("(ab){2}", &multi), (Cands{{"abab", 3}}));
  EXPECT_EQ(find("a+", &multi), (Cands{{"<null>", -1}}));
  // A repeated alternation is not its own strings.
  multi = 0;
  // Its real strings are "aa", "ab", "ba" and "bb", so returning "a" and "b" would be wrong. One
  // repetition changes nothing, which is why {1} is accepted below.
  EXPECT_EQ(find("(a|b){2}", &multi), (Cands{{"<null>", -1}}));
  EXPECT_EQ(multi & PLOV_MULTI_NOT_MULTI, PLOV_MULTI_NOT_MULTI);
  EXPECT_EQ(find("(a|b){1}", &multi), (Cands{{"a", 0}, {"b", 0}}));
}

// A failed removal must not free the candidate it was given. The test reads the stranger
// afterwards and then destroys it itself, while the member goes with the set that took it over.
TEST(PlovLss, RemovingAStrangerKeepsIt) {
  plov_pm_lss* s = plov_pm_lss_create("t");
  plov_pm_lss_candidate* member = plov_pm_lss_candidate_create(u("ab"), 2, 1);
  plov_pm_lss_candidate* stranger = plov_pm_lss_candidate_create(u("cd"), 2, 0);
  ASSERT_EQ(plov_pm_lss_add_candidate(s, &member), 0);
  EXPECT_EQ(plov_pm_lss_remove_candidate(s, stranger), -1);
  EXPECT_EQ(stranger->length, 2);  // still the caller's, still alive
  EXPECT_EQ(memcmp(stranger->bytes, "cd", 2), 0);
  EXPECT_EQ(plov_pm_lss_count(s), 1);
  plov_pm_lss_candidate_destroy(stranger);
  plov_pm_lss_destroy(s);
}

// Copies the strings out before the list is destroyed. A null list becomes "<null>" so that a
// refusal can be compared like a result.
std::vector<std::string> special(const std::string& pattern) {
  plov_error e = {0, nullptr};
  dlist* l = plov_pm_special_chars_find(u(pattern), pattern.size(), &e);
  if (!l) return {"<null>"};
  std::vector<std::string> out;
  for (dlist_node* n = list_next(l); n; n = list_next(n)) {
    auto* c = static_cast<plov_pm_lss_candidate*>(list_data(n));
    out.emplace_back(reinterpret_cast<char*>(c->bytes), static_cast<size_t>(c->length));
  }
  list_destroy(l);
  return out;
}

TEST(PlovSpecialChars, StringsOfLiteralsAndAlternation) {
  EXPECT_EQ(special("abc|de|f"), (std::vector<std::string>{"abc", "de", "f"}));
  // One alternative that is not a literal refuses the whole pattern: "\d" stands for ten
  // characters, so the good first half is dropped too.
  EXPECT_EQ(special("\\x41\\n|\\d"), (std::vector<std::string>{"<null>"}));
  for (const char* refused : {"ab*", "a{2}", "a{1,2}", "a+", "a(b|c)", "a.b"})
    EXPECT_EQ(special(refused), (std::vector<std::string>{"<null>"})) << refused;
}

TEST(PlovDfa, BlocksAndTheirLimits) {
  // Eight ordinary blocks, then no more states.
  plov_dfa* d = plov_dfa_create(0, 0, 0, nullptr, nullptr);
  const unsigned most = PLOV_DFA_BLOCK_STATES * PLOV_DFA_MAX_BLOCKS;
  for (unsigned i = 0; i < most; i++) ASSERT_NE(plov_dfa_state_create(d), nullptr) << i;
  EXPECT_EQ(d->block_count, PLOV_DFA_MAX_BLOCKS);
  EXPECT_EQ(plov_dfa_state_create(d), nullptr);
  EXPECT_EQ(plov_dfa_block_add(10, d), -1);
  // Ids run on from one block to the next starting at 0, so the last state has the id most - 1 and
  // can still be found.
  EXPECT_EQ(plov_dfa_state_by_id(d, most - 1)->id, most - 1);
  plov_dfa_destroy(d);
  // Small mode: one block; the state after it is refused, not written past it.
  d = plov_dfa_create(PLOV_DFA_SMALL, 0, 0, nullptr, nullptr);
  // The division drops any bytes left over at the end of the block that are too few for another
  // state.
  const int capacity = static_cast<int>(PLOV_DFA_SMALL_BYTES / sizeof(plov_dfa_state));
  for (int i = 0; i < capacity; i++) ASSERT_NE(plov_dfa_state_alloc_and_init(d), nullptr) << i;
  EXPECT_EQ(plov_dfa_state_alloc_and_init(d), nullptr);
  EXPECT_EQ(plov_dfa_block_add(1, d), -1);
  EXPECT_EQ(d->block_count, 1);
  plov_dfa_destroy(d);
  // Preallocated blocks and the state limit.
  plov_dfa_limit limit = {0, 3};
  plov_error e = {0, nullptr};
  // Ten states are reserved but the limit is three, and the limit wins: the fourth state is
  // refused with code 2 although there is room for it.
  d = plov_dfa_create(0, PLOV_DFA_PREALLOCATED, 10, &limit, &e);
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 3; i++) EXPECT_NE(plov_dfa_state_create(d), nullptr);
  EXPECT_EQ(plov_dfa_state_create(d), nullptr);
  EXPECT_EQ(e.code, 2);
  // A global switch that lifts the limit for every automaton, so it has to be set back to 1 before
  // other tests rely on it.
  plov_dfa_enforce_limit = 0;
  EXPECT_NE(plov_dfa_state_create(d), nullptr);
  plov_dfa_enforce_limit = 1;
  plov_dfa_destroy(d);
}

TEST(PlovDfa, Transitions) {
  plov_dfa* d = plov_dfa_create(PLOV_DFA_SMALL, 0, 0, nullptr, nullptr);
  plov_dfa_state* s = plov_dfa_state_create(d);
  plov_dfa_state* t = plov_dfa_state_create(d);
  // This form ignores case: adding 'a' also sets 'A', as the two lookups below show.
  EXPECT_EQ(plov_dfa_state_add_trans_ex('a', s, t, 0), 0);
  EXPECT_EQ(plov_dfa_state_get_trans_target(s, 'a'), t);
  EXPECT_EQ(plov_dfa_state_get_trans_target(s, 'A'), t);
  EXPECT_EQ(plov_dfa_state_add_trans_ex('1', t, s, 0), 0);
  int set = 0;
  // A digit has no other case, so exactly one of the 256 entries may be set.
  for (int c = 0; c < 256; c++) set += t->trans[c] != PLOV_DFA_NO_STATE;
  EXPECT_EQ(set, 1);
  EXPECT_EQ(plov_dfa_state_add_trans(s, 0xff, t), 0);
  EXPECT_EQ(plov_dfa_state_get_trans_target(s, 0xff), t);
  // Negative and too large characters index nothing.
  EXPECT_EQ(plov_dfa_state_add_trans(s, -1, t), -1);
  // As a signed char the byte 0xe9 is -23. Callers have to convert to unsigned first, or bytes
  // above 0x7f are refused.
  EXPECT_EQ(plov_dfa_state_add_trans(s, static_cast<signed char>('\xe9'), t), -1);
  EXPECT_EQ(plov_dfa_state_add_trans(s, 256, t), -1);
  EXPECT_EQ(plov_dfa_state_add_trans(s, 'b', nullptr), -1);
  // The single-successor target needs exactly one epsilon successor.
  plov_dfa_state* u1 = plov_dfa_state_create(d);
  plov_nfa_add_epsilon(u1, s);
  // Follows the one epsilon step to s and from there takes 'a' to t. Once a second epsilon is
  // added the target is ambiguous and the result is null.
  EXPECT_EQ(plov_dfa_state_get_single_trans_target(u1, 'a'), t);
  plov_nfa_add_epsilon(u1, t);
  EXPECT_EQ(plov_dfa_state_get_single_trans_target(u1, 'a'), nullptr);
  plov_dfa_destroy(d);
}

// Builds the smallest automaton, two states joined by one character. The states live in the
// environment's DFA, and the returned handle only points at its start and end.
plov_nfa* letter(plov_nfa_env* env, unsigned char c) {
  plov_nfa* n = plov_nfa_env_create_nfa(env);
  n->start = plov_dfa_state_create(env->dfa);
  n->end = plov_dfa_state_create(env->dfa);
  plov_dfa_state_add_trans(n->start, c, n->end);
  return n;
}

// Builds a separate DFA for each question and destroys it again, leaving n as it was, so a test
// can ask about the same automaton several times.
bool whole(const plov_nfa* n, const std::string& s) {
  plov_dfa_limit limit = {0, 1000};
  plov_dfa* d = plov_nfa_to_dfa(n, 0, &limit, nullptr);
  const bool m = plov_dfa_match(d, u(s), s.size(), 0) == 1;
  plov_dfa_destroy(d);
  return m;
}

TEST(PlovNfa, QuantifyCopiesAndEmpty) {
  plov_nfa_env env = {plov_dfa_create(0, 0, 0, nullptr, nullptr), 0};
  // The builders take over the handles they are given, so the letter must not be used again and
  // only the result still counts as a handle.
  plov_nfa* three = plov_nfa_build_quantify(letter(&env, 'a'), 3);
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(env.dfa->next_id, 6u);  // three chained copies of two states
  EXPECT_EQ(env.handles, 1);
  EXPECT_TRUE(whole(three, "aaa"));
  EXPECT_FALSE(whole(three, "aa"));
  EXPECT_FALSE(whole(three, "aaaa"));
  plov_nfa* none = plov_nfa_build_quantify(letter(&env, 'b'), 0);
  EXPECT_TRUE(whole(none, ""));
  EXPECT_FALSE(whole(none, "b"));
  plov_nfa* star = plov_nfa_build_kleene(letter(&env, 'c'));
  EXPECT_TRUE(whole(star, ""));
  EXPECT_TRUE(whole(star, "ccc"));
  // Takes over both operands; from here on three and star may no longer be used.
  plov_nfa* either = plov_nfa_build_alternate(three, star);
  EXPECT_TRUE(whole(either, "aaa"));
  EXPECT_TRUE(whole(either, "cc"));
  EXPECT_FALSE(whole(either, "ac"));
  // The operand is released even though the call fails: the count drops from two handles, either
  // and none, to one.
  EXPECT_EQ(plov_nfa_build_alternate(none, nullptr), nullptr);  // "params are wrong!"
  EXPECT_EQ(env.handles, 1);
  plov_nfa_destroy(either);
  EXPECT_EQ(env.handles, 0);
  EXPECT_EQ(plov_states_hash_table_count(), 0);  // every copy released its keys
  // Destroyed last, because the states of all the automata above are stored in it.
  plov_dfa_destroy(env.dfa);
}

// Parser pieces, one token or handler at a time.
struct Parser {
  plov_rem_parser* p;
  // The parser is made in the body, not in the initializer list, because p is declared before
  // text_ and would otherwise be set up from a string that does not exist yet.
  explicit Parser(const std::string& text)
      : text_(text), p(nullptr) {
    p = plov_rem_parser_create(u(text_), text_.size(), 0, "\n", nullptr, &plov_pm_lss_client);
  }
  ~Parser() { plov_rem_parser_destroy(p); }
  plov_rem_token* next() { return plov_rem_parser_get_next_token(p); }
  // The parser is given a pointer into this string, so the string has to stay unchanged for as
  // long as the parser lives.
  std::string text_;
};

TEST(PlovRem, Tokens) {
  struct Case {
    const char* text;
    int kind;
    unsigned min, max;
    // Characters still unread after the token, which shows that it took neither too much nor too
    // little.
    size_t left;
  };
  for (const Case& c : std::vector<Case>{{"{2,2}", PLOV_TOK_UNARY_QUANT, 2, 0, 0},
                                         {"{2,}x", PLOV_TOK_MIN_QUANT, 2, 0, 1},
                                         {"{2,5}", PLOV_TOK_BINARY_QUANT, 2, 5, 0},
                                         {"?", PLOV_TOK_BINARY_QUANT, 0, 1, 0},
                                         {"+", PLOV_TOK_MIN_QUANT, 1, 0, 0},
                                         {"{0}", PLOV_TOK_UNARY_QUANT, 0, 0, 0}}) {
    // Equal bounds reduce to an exact count, so "{2,2}" has the same kind as "{2}". Likewise "?"
    // is read as {0,1} and "+" as {1,}.
    Parser ps(c.text);
    plov_rem_token* t = ps.next();
    ASSERT_NE(t, nullptr) << c.text;
    EXPECT_EQ(t->kind, c.kind) << c.text;
    EXPECT_EQ(plov_rem_quant_min(t), c.min) << c.text;
    // Only the kind with two bounds has its maximum compared; the 0 in the other rows is a filler.
    if (c.kind == PLOV_TOK_BINARY_QUANT) EXPECT_EQ(plov_rem_quant_max(t), c.max) << c.text;
    EXPECT_EQ(ps.p->left, c.left) << c.text;
    plov_rem_token_destroy(ps.p, t);
  }
  struct Char {
    std::string text;
    unsigned char c;
    // Escapes stop at their digit limit even if the next character would fit: "\x41B" takes two
    // hex digits and leaves "B", and "\1012" takes three octal digits and leaves "2".
    size_t left;
  };
  for (const Char& c : std::vector<Char>{{"\\x41B", 'A', 1},
                                         {"\\x{41}B", 'A', 1},
                                         {"\\x100", 0x10, 1},
                                         {"\\101", 'A', 0},
                                         {"\\1012", 'A', 1},
                                         {"\xff", 0xff, 0},
                                         {"\x80z", 0x80, 1},
                                         {"\\\xe9", 0xe9, 0}}) {
    Parser ps(c.text);
    plov_rem_token* t = ps.next();
    ASSERT_NE(t, nullptr) << c.text;
    ASSERT_EQ(t->kind, PLOV_TOK_RANGE_OPERAND);
    auto* r = static_cast<plov_pmglob_range*>(t->data);
    EXPECT_TRUE(plov_pmglob_range_is_single_char(r)) << c.text;
    EXPECT_EQ(plov_pmglob_range_first_char(r), c.c) << c.text;
    EXPECT_EQ(ps.p->left, c.left) << c.text;
    plov_rem_token_destroy(ps.p, t);
  }
  Parser neg("[^]");
  plov_rem_token* t = neg.next();
  ASSERT_NE(t, nullptr);
  auto* r = static_cast<plov_pmglob_range*>(t->data);
  // Negation is only noted in the token and the members stay as written, here empty. Code that
  // reads members has to apply the flag itself.
  EXPECT_EQ(r->negated, 1);
  int members = 0;
  for (int c = 0; c < 256; c++) members += r->members[c];
  EXPECT_EQ(members, 0);
  plov_rem_token_destroy(neg.p, t);
  Parser vt("\\s");
  t = vt.next();
  r = static_cast<plov_pmglob_range*>(t->data);
  // Member 11 is the vertical tab, which "\s" leaves out.
  EXPECT_EQ(r->members[11], 0);
  EXPECT_EQ(r->members[' '], 1);
  plov_rem_token_destroy(vt.p, t);
}

TEST(PlovRem, Handlers) {
  Parser ps("");
  plov_rem_parser* p = ps.p;
  // ")" with no "(".
  EXPECT_EQ(plov_rem_syntax_handle_close_paren(p, plov_rem_token_create_2_extra_datas(p, PLOV_TOK_CLOSE_PAREN, nullptr, 0)),
            -1);
  EXPECT_STREQ(p->error.message, "Did not find a correlating '(' for ')' ");
  // ALTERNATE with one operand.
  p->error = {0, nullptr};
  plov_pm_lss* s = plov_pm_lss_create("t");
  ASSERT_EQ(plov_rem_syntax_handle_operand(p, plov_pm_lss_create_operand(s, p)), 0);
  plov_rem_token* alt = plov_rem_token_create_2_extra_datas(p, PLOV_TOK_ALTERNATE, nullptr, 0);
  // This handler simply pushes its token onto the operator stack, so the test uses it to place
  // other operators there too.
  ASSERT_EQ(plov_rem_syntax_handle_open_paren(p, alt), 0);
  // Only one operand is on the stack and an alternation needs two. The token stays on the operator
  // stack after the failure.
  EXPECT_EQ(plov_rem_operator_eval(p, alt), -1);
  EXPECT_STREQ(p->error.message, "Not enough operands for the operator");
  // A "]" on the operator stack has no evaluation: ")" refuses it rather
  // than looping on it.
  p->error = {0, nullptr};
  ASSERT_EQ(plov_rem_syntax_handle_open_paren(p, plov_rem_token_create_2_extra_datas(p, PLOV_TOK_OPEN_PAREN, nullptr, 0)),
            0);
  ASSERT_EQ(
      plov_rem_syntax_handle_open_paren(p, plov_rem_token_create_2_extra_datas(p, PLOV_TOK_CLOSE_BRACKET, nullptr, 0)), 0);
  EXPECT_EQ(plov_rem_syntax_handle_close_paren(p, plov_rem_token_create_2_extra_datas(p, PLOV_TOK_CLOSE_PAREN, nullptr, 0)),
            -1);
  // Only the presence of a message is checked. The error was cleared before this step, since an
  // earlier one would have been kept and made the check pass by itself.
  EXPECT_NE(p->error.message, nullptr);
  // Operand tokens reaching a syntax handler are refused.
  EXPECT_EQ(plov_rem_syntax_dummy(p, plov_rem_token_create_2_extra_datas(p, PLOV_TOK_CHAR_OPERAND, nullptr, 0)), -1);
  // The stacks' leftovers (one operand, three operators) go with the parser.
}

// Later steps often fail because of the first fault, so neither the text nor the code may be
// replaced. A caller who wants no report may pass null.
TEST(PlovRem, FirstErrorIsKept) {
  plov_error e = {0, nullptr};
  plov_set_error(&e, 0, "first");
  plov_set_error(&e, 1, "second");
  EXPECT_STREQ(e.message, "first");
  EXPECT_EQ(e.code, 0);
  plov_set_error(nullptr, 0, "ignored");
}

}  // namespace
