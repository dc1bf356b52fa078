// Differential test: plov against the C library's POSIX matcher (regcomp
// with REG_EXTENDED) over generated patterns and subjects of a small
// alphabet, for both "matches somewhere" and "matches the whole subject".
//
// The generator uses only the syntax the two share: literals, ".", groups,
// "|", "*", "+", "?", "{n}", "{n,}", "{n,m}" and bracket expressions of
// letters and ranges, plain or negated. Left out, because the two differ or
// POSIX leaves them undefined:
//  - "^" and "$": anchors in POSIX, literals here;
//  - empty groups "()" and empty alternatives "a|": refused here, undefined
//    in POSIX; likewise the empty pattern;
//  - "]" first in a bracket and "-" at a bracket's edge: literals in POSIX,
//    refused here; POSIX classes "[:alpha:]" and collating elements: not in
//    this syntax;
//  - "{,n}": refused here; stacked quantifiers "a**": undefined in POSIX;
//  - escapes: POSIX defines only escaped special characters, the classes and
//    control escapes here are this library's own (tested by tables).
// A generated pattern whose automata would pass the state limit is refused
// as too complex; those are counted, and must stay a small share.
#include <regex.h>

#include <random>

#include "tests/dormant/plov/plov_test_support.h"

namespace {

using plovtest::Compiled;

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}
  std::string pattern() { return expr(0); }
  std::string subject() {
    std::string s;
    const int n = pick(9);
    for (int i = 0; i < n; i++) s += "abcd"[pick(4)];
    return s;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string expr(int depth) {
    std::string s = branch(depth);
    for (int n = pick(depth == 0 ? 3 : 2); n > 0; n--) s += "|" + branch(depth);
    return s;
  }
  std::string branch(int depth) {
    std::string s;
    for (int n = 1 + pick(3); n > 0; n--) s += piece(depth);
    return s;
  }
  std::string piece(int depth) {
    std::string s = atom(depth);
    switch (pick(10)) {
      case 0: return s + "*";
      case 1: return s + "+";
      case 2: return s + "?";
      case 3: return s + "{" + std::to_string(pick(4)) + "}";
      case 4: return s + "{" + std::to_string(pick(3)) + ",}";
      case 5: {
        const int lo = pick(3);
        return s + "{" + std::to_string(lo) + "," + std::to_string(lo + pick(3)) + "}";
      }
      default: return s;
    }
  }
  std::string atom(int depth) {
    switch (pick(depth < 2 ? 8 : 6)) {
      case 0: return ".";
      case 1: return bracket();
      case 6:
      case 7: return "(" + expr(depth + 1) + ")";
      default: return std::string(1, "abc"[pick(3)]);
    }
  }
  std::string bracket() {
    std::string s = pick(3) == 0 ? "[^" : "[";
    for (int n = 1 + pick(2); n > 0; n--) {
      if (pick(3) == 0) s += "a-" + std::string(1, "bc"[pick(2)]);
      else s += "abc"[pick(3)];
    }
    return s + "]";
  }
  std::mt19937 rng_;
};

struct Posix {
  regex_t re;
  bool ok;
  explicit Posix(const std::string& p) { ok = regcomp(&re, p.c_str(), REG_EXTENDED | REG_NOSUB) == 0; }
  ~Posix() {
    if (ok) regfree(&re);
  }
  bool match(const std::string& s) const { return regexec(&re, s.c_str(), 0, nullptr, 0) == 0; }
};

TEST(PlovDifferential, AgreesWithPosixExtended) {
  Gen gen(20261219);
  constexpr int kPatterns = 800;
  constexpr int kSubjects = 24;
  int compared = 0, too_complex = 0;
  for (int i = 0; i < kPatterns; i++) {
    const std::string p = gen.pattern();
    Posix search(p), whole("^(" + p + ")$");
    ASSERT_TRUE(search.ok && whole.ok) << p;
    Compiled ours(p);
    if (!ours.pat && ours.error.code == 2) {
      too_complex++;
      continue;
    }
    ASSERT_NE(ours.pat, nullptr) << p << ": " << ours.message();
    for (int k = 0; k < kSubjects; k++) {
      const std::string s = gen.subject();
      ASSERT_EQ(ours.search(s), search.match(s)) << "pattern " << p << " subject \"" << s << "\" (search)";
      ASSERT_EQ(ours.whole(s), whole.match(s)) << "pattern " << p << " subject \"" << s << "\" (whole)";
      compared++;
    }
  }
  EXPECT_LT(too_complex, kPatterns / 50);
  EXPECT_EQ(compared, (kPatterns - too_complex) * kSubjects);
}

}  // namespace
