// The engine against the C library's POSIX extended expressions (regcomp
// with REG_EXTENDED | REG_NOSUB): over seeded generated patterns and
// subjects on the alphabet {a, b, c}, both must agree on match or no match.
// Which match is chosen differs by design (first alternative, longest
// repeat here; leftmost-longest there), so only the result is compared.
//
// Left out of the generated syntax, because the two differ there:
// - "\<" and "\>": POSIX has no such operators (glibc's extension needs a
//   word character before "\>", ours does not);
// - a backslash before an ordinary character, and a "[" inside a set:
//   undefined or a class/collating element in POSIX, literal here;
// - "*" or "+" on an operand that can match the empty text, a repeat after
//   a repeat, a repeat with nothing before it: errors here, valid there;
// - empty groups and empty alternatives: undefined in POSIX;
// - ranges whose start is above their end: errors or empty sets that the
//   two treat differently; "{" intervals: not in this syntax;
// - "^" and "$" inside groups: glibc's regexec finds a match for
//   (^b.?(.a?)?)+a in "bccbcac" where grep -E, Python and this engine
//   find none, so anchors are generated only around top-level branches.
#include "webcontrol/regex/regexp.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

struct Gen {
  std::mt19937 rng;
  int groups = 0;

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  char letter() { return "abc"[pick(3)]; }

  // An atom; *can_be_empty tells whether it may match the empty text.
  std::string atom(int depth, bool *can_be_empty) {
    *can_be_empty = false;
    const int kind = pick(depth > 0 && groups < 9 ? 8 : 6);
    switch (kind) {
      case 0:
      case 1:
      case 2:
        return std::string(1, letter());
      case 3:
        return ".";
      case 4:
      case 5: {
        std::string set = "[";
        if (pick(3) == 0) set += '^';
        const int n = 1 + pick(3);
        for (int i = 0; i < n; i++) {
          const char lo = letter();
          set += lo;
          if (pick(3) == 0) {
            set += '-';
            set += static_cast<char>(lo + pick('c' - lo + 1));
          }
        }
        return set + "]";
      }
      default:
        groups++;
        return "(" + expr(depth - 1, can_be_empty) + ")";
    }
  }

  std::string piece(int depth, bool *can_be_empty) {
    bool empty;
    std::string a = atom(depth, &empty);
    *can_be_empty = empty;
    switch (pick(6)) {
      case 0:
        if (empty) break;
        *can_be_empty = true;
        return a + "*";
      case 1:
        if (empty) break;
        return a + "+";
      case 2:
        *can_be_empty = true;
        return a + "?";
      default:
        break;
    }
    return a;
  }

  std::string branch(int depth, bool *can_be_empty) {
    std::string b;
    *can_be_empty = true;
    const bool top = depth == 2;
    if (top && pick(6) == 0) b += '^';
    const int n = 1 + pick(3);
    for (int i = 0; i < n; i++) {
      bool empty;
      b += piece(depth, &empty);
      *can_be_empty = *can_be_empty && empty;
    }
    if (top && pick(6) == 0) b += '$';
    return b;
  }

  std::string expr(int depth, bool *can_be_empty) {
    std::string e = branch(depth, can_be_empty);
    while (pick(4) == 0) {
      bool empty;
      e += "|" + branch(depth, &empty);
      *can_be_empty = *can_be_empty || empty;
    }
    return e;
  }

  std::string pattern() {
    groups = 0;
    bool empty;
    return expr(2, &empty);
  }

  std::string subject() {
    std::string s;
    const int n = pick(9);
    for (int i = 0; i < n; i++) s += letter();
    return s;
  }
};

TEST(WcRegexPosix, AgreesOnGeneratedPatterns) {
  Gen gen{std::mt19937(20261219)};
  int compared = 0, matched = 0;
  for (int round = 0; round < 3000; round++) {
    const std::string pattern = gen.pattern();
    const char *error = nullptr;
    wc_regex::regexp *ours = wc_regex::regcomp(pattern.c_str(), &error);
    ASSERT_NE(ours, nullptr) << pattern << ": " << (error ? error : "");
    regex_t posix;
    ASSERT_EQ(::regcomp(&posix, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0) << pattern;
    for (int i = 0; i < 12; i++) {
      const std::string subject = gen.subject();
      const int expected = ::regexec(&posix, subject.c_str(), 0, nullptr, 0) == 0 ? 1 : 0;
      const int got = wc_regex::regexec(ours, subject.c_str(), &error);
      ASSERT_EQ(error, nullptr) << pattern << " on " << subject;
      ASSERT_EQ(got, expected) << "pattern " << pattern << " on \"" << subject << "\"";
      compared++;
      matched += got;
    }
    ::regfree(&posix);
    std::free(ours);
  }
  // Both outcomes must be well represented for the comparison to mean much.
  EXPECT_GT(matched, compared / 10);
  EXPECT_LT(matched, compared - compared / 10);
}

}  // namespace
