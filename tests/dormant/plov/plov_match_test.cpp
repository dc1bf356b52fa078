// Compiled patterns: the constructs only this syntax has (escapes, classes,
// literal "^" and "$", the dot's exclusions, bytes above 0x7f), syntax
// errors with the messages they record, the limits that keep a pattern from
// growing without bound, and that nothing leaks when a parse fails.
#include <string>
#include <vector>

#include "dormant/plov/plov_dfa.h"
#include "foundation/data/dlist.h"
#include "tests/dormant/plov/plov_test_support.h"

namespace {

using plovtest::Compiled;

// Each row is checked two ways: whole needs the pattern to cover the full subject, search accepts
// a match anywhere inside it. So "^" on "x^y" has whole false and search true, since "^" stands
// for itself here.
struct MatchCase {
  std::string pattern;
  // Kept as a std::string with its own length, because some rows hold a zero byte, where a plain
  // literal would end early; those rows use std::string(1, '\0').
  std::string subject;
  bool whole;
  bool search;
};

// Backslashes are doubled for C++, so "\\x100" reaches the compiler as \x100: the escape takes two
// hex digits, 0x10, and the last "0" is a literal of its own.
TEST(PlovMatch, OwnConstructs) {
  const std::vector<MatchCase> cases = {
      {"\\d+", "0123456789", true, true},
      {"\\d", "a", false, false},
      {"\\D", "7", false, false},
      {"\\D", "x", true, true},
      {"\\w+", "az_AZ09", true, true},
      {"\\W", "_", false, false},
      {"\\W", "-", true, true},
      {"\\s", "\t", true, true},
      {"\\s", std::string(1, '\x0b'), false, false},  // no vertical tab
      {"\\s\\s\\s\\s\\s", "\t\n\f\r ", true, true},
      {"\\S", " ", false, false},
      {"\\x41", "A", true, true},
      {"\\x{41}", "A", true, true},
      {"\\x{}", std::string(1, '\0'), true, true},
      {"\\x{000000000000000041}", "A", true, true},  // leading zeros do not overflow
      {"\\x100", std::string("\x10") + "0", true, true},
      {"\\101", "A", true, true},
      {"\\0", std::string(1, '\0'), true, true},
      {"\\a\\e\\f\\n\\r\\t", "\a\x1b\f\n\r\t", true, true},
      {"\\cA", "\x01", true, true},
      {"\\ca", "\x01", true, true},
      {"\\c[", "\x1b", true, true},
      {"\\(\\)\\*\\+\\?\\.\\[\\{\\|\\\\", "()*+?.[{|\\", true, true},
      {"\\q", "q", true, true},  // unknown escapes are the character itself
      {"a^b$", "a^b$", true, true},
      {"^", "x^y", false, true},
      {".", "\n", false, false},  // the dot's exclusion
      {".", "\xff", true, true},
      {"\\xff\\x80", "\xff\x80", true, true},
      {"[\\x80-\\xff]+", "\x80\xc3\xa9\xff", true, true},
      {"[\\x80-\\xff]", "z", false, false},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", true, true},
      {"[^a]", "a", false, false},
      {"[^a]", "b", true, true},
      {"[^a-c]+", "xyz", true, true},
      {"[^a-c]", "b", false, false},
      {"[^]", "\n", true, true},  // complement of the empty set
      {"[\\d_]+", "4_2", true, true},
      {"[\\x41-\\x43]", "B", true, true},
      {"[\\]]", "]", true, true},
      {"[[]", "[", true, true},
      {"[a^]", "^", true, true},
      {"a{0}", "", true, true},
      {"a{0,0}", "a", false, true},
      {"(ab){1000}", std::string(2000, 'x'), false, false},
      {"x(ab){2,}y", "xababababy", true, true},
      {"x(ab){2,}y", "xaby", false, false},
  };
  for (const MatchCase& c : cases) {
    Compiled p(c.pattern);
    // A null pattern stops the whole test here, because the two checks below would otherwise match
    // with it. Their own failures let the remaining rows run.
    ASSERT_NE(p.pat, nullptr) << c.pattern << ": " << p.message();
    EXPECT_EQ(p.whole(c.subject), c.whole) << c.pattern;
    EXPECT_EQ(p.search(c.subject), c.search) << c.pattern;
  }
  // One thousand copies, 2000 characters, at the highest repeat count the tests accept;
  // SyntaxErrors shows {1001} refused.
  std::string ab;
  for (int i = 0; i < 1000; i++) ab += "ab";
  Compiled thousand("(ab){1000}");
  EXPECT_TRUE(thousand.whole(ab));
  // Dropping the first two characters leaves 999 copies, one short of the exact count.
  EXPECT_FALSE(thousand.whole(ab.substr(2)));
}

// Calls the library directly because Compiled passes no flags and no dot exclusions, the two
// options tested here.
TEST(PlovMatch, DotAllAndOwnExclusions) {
  plov_error e = {0, nullptr};
  plov_compile_options all = {PLOV_REM_DOT_ALL, nullptr, 0};
  plov_pattern* p = plov_pattern_compile(plovtest::u("a.b"), 3, &all, &e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(plov_pattern_match_whole(p, plovtest::u("a\nb"), 3), 1);
  plov_pattern_destroy(p);
  // A caller's exclusion string replaces the default instead of adding to it: with "xy" the dot
  // takes the newline again but refuses "y".
  plov_compile_options own = {0, "xy", 0};
  p = plov_pattern_compile(plovtest::u("a.b"), 3, &own, &e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(plov_pattern_match_whole(p, plovtest::u("a\nb"), 3), 1);
  EXPECT_EQ(plov_pattern_match_whole(p, plovtest::u("ayb"), 3), 0);
  plov_pattern_destroy(p);
}

// Messages are compared to the letter, so the mixed capitals and the space after "')' " are part
// of what must be kept. The count 4294967297 is 2^32 + 1, which would wrap to 1 in 32 bits and
// pass as a valid repeat if it were not caught.
TEST(PlovMatch, SyntaxErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a{2,1}", "illegal parameters in {min,max}: min > max"},
      {"a{,2}", "Illegal sequence beginning with '{': '{' must be followed by a digit"},
      {"a{2", "illegal sequence beginning with '{' - expected '}'"},
      {"a{2x}", "illegal sequence beginning with '{' - expected '}'"},
      {"a{2,3", "illegal sequence beginning with {number,"},
      {"\\x{100}", "hexa number larger than ALPHABET limit"},
      {"\\x{41", "could not locate '}' after '{'"},
      {"\\400", "illegal char: octal number larger than ALPHABET limit"},
      {"[]", "Empty sequence inside brackets"},
      {"[a-]", "Illegal use of '-' inside brackets"},
      {"[\\d-z]", "Illegal use of '-' inside brackets"},
      {"[z-a]", "Illegal range inside brackets"},
      {"[abc", "couldn't find closing bracket ']'"},
      {"[a-", "couldn't find closing bracket ']'"},
      {"[-a]", "Illegal sequence inside brackets"},
      {"a)", "Did not find a correlating '(' for ')' "},
      {"(a", "Did not find a correlating ')' for '('"},
      {"|a", "Not enough operands for the operator"},
      {"a(|b)", "Not enough operands for the operator"},
      {"*a", "Not enough operands for the operator"},
      {"a|*", "Not enough operands for the operator"},
      {"()", "Not enough operands for the operator"},
      {"a|", "unexpected end of pattern"},
      {"", "unexpected end of pattern"},
      {"\\", "unexpected end of pattern"},
      {"a\\c", "unexpected end of pattern"},
      {"a{1001}", "repeat count inside braces is too large"},
      {"a{4294967297}", "repeat count inside braces is too large"},
      {"a{1,4294967297}", "repeat count inside braces is too large"},
  };
  for (const auto& [pattern, message] : cases) {
    Compiled p(pattern);
    EXPECT_EQ(p.pat, nullptr) << pattern;
    EXPECT_EQ(p.message(), message) << pattern;
    // Syntax errors carry code 0, so a caller has to look at the null pattern or the message, not
    // the code, to notice them. Code 2 is the state limit and code 1 a failed allocation.
    EXPECT_EQ(p.error.code, 0) << pattern;
  }
}

// A pattern whose automata would pass the state limit is refused as too
// complex rather than built.
TEST(PlovMatch, StateLimit) {
  // The nested counts ask for 1000 * 1000 copies of the group, far past the 5000 states allowed,
  // although each count alone is within the repeat limit.
  Compiled big("((a|b|c){1000}){1000}", 5000);
  EXPECT_EQ(big.pat, nullptr);
  EXPECT_EQ(big.error.code, 2);
  EXPECT_EQ(big.message(), "This pattern is too complex. Consider rewriting the pattern.");
  // The subset construction is limited the same way: (a|b)*a(a|b){12}
  // needs 2^13 DFA states.
  Compiled blowup("(a|b)*a(a|b){12}", 3000);
  EXPECT_EQ(blowup.pat, nullptr);
  EXPECT_EQ(blowup.error.code, 2);
  // The same shape with {3} has to remember only the last four characters, about 2^4 = 16 subsets,
  // so it stays well under 3000.
  Compiled fits("(a|b)*a(a|b){3}", 3000);
  ASSERT_NE(fits.pat, nullptr);
  // The fourth character from the end must be "a": "bbabab" ends in "abab" and matches, while
  // "bbbbab" ends in "bbab" and does not.
  EXPECT_TRUE(fits.whole("bbabab"));
  EXPECT_FALSE(fits.whole("bbbbab"));
  EXPECT_LE(plov_pattern_states(fits.pat), 3000u);
}

// Operands left on the stacks by a failed parse are destroyed with it.
TEST(PlovMatch, FailedParseLeaksNothing) {
  { Compiled warm("a{2}"); }  // the shared states table is made once
  // Read after the warm-up pattern is gone, so the shared table is already counted; otherwise its
  // bytes would show up below as a leak.
  const long before = plov_mem.pm_bytes.load();
  // The patterns fail at different points: at an unclosed group, a stray ")", a bad count after a
  // good one, an open bracket, and an escape cut off at the end.
  for (const char* bad : {"ab(c", "a|b)", "(a|b", "a{2}{1,0}", "ab[", "a*b\\c", "(ab)*|(cd"}) {
    Compiled p(bad);
    EXPECT_EQ(p.pat, nullptr) << bad;
  }
  EXPECT_EQ(plov_mem.pm_bytes.load(), before);
  EXPECT_EQ(plov_states_hash_table_count(), 0);
}

// The return values are ignored, as only the counters matter. Searches and whole matches add to
// the same ones.
TEST(PlovMatch, StatisticsCountAttempts) {
  Compiled p("ab+");
  ASSERT_NE(p.pat, nullptr);
  p.search("xabb");
  p.search("xyz");
  p.whole("abbb");
  const plov_pm_stats* s = plov_pattern_stats(p.pat);
  EXPECT_EQ(s->attempts, 3u);
  EXPECT_EQ(s->matches, 2u);
  // Subject lengths add up whether or not they match: 4 + 3 + 4 = 11.
  EXPECT_EQ(s->bytes, 11u);
  int valid = 0;
  // Integer division gives 0 here, and valid is what tells this real ratio from the case where
  // there is none.
  EXPECT_EQ(plov_pm_stats_get_match_ratio(s, &valid), 0u);  // 2 / 3
  EXPECT_EQ(valid, 1);
}

}  // namespace
