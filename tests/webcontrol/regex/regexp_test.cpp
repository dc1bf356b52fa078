// The engine's constructs, results and limits.
#include "webcontrol/regex/regexp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using wc_regex::regexp;

struct Freer {
  void operator()(regexp *r) const { std::free(r); }
};
using Prog = std::unique_ptr<regexp, Freer>;

Prog compile(const std::string &exp) {
  const char *error = nullptr;
  Prog r(wc_regex::regcomp(exp.c_str(), &error));
  EXPECT_TRUE(r) << exp << ": " << (error ? error : "");
  EXPECT_EQ(error, nullptr);
  return r;
}

int match(const std::string &exp, const std::string &text) {
  Prog r = compile(exp);
  if (!r) return -1;
  return wc_regex::regexec(r.get(), text.c_str());
}

struct MatchCase {
  const char *exp;
  const char *text;
  int expected;
};

TEST(WcRegex, ConstructsMatchAsDescribed) {
  const MatchCase cases[] = {
      // Anchored bypass patterns.
      {"^10\\..*$", "10.1.2.3", 1},
      {"^10\\..*$", "110.1.2.3", 0},
      {"^.*\\.corp$", "a.corp", 1},
      {"^.*\\.corp$", "a.corp.x", 0},
      // Alternation, first branch that leads to a match.
      {"ab|cd", "xcdx", 1},
      {"^(ab|a)c$", "ac", 1},
      {"^(ab|a)bc$", "abc", 1},
      // Repeats.
      {"^a*$", "", 1},
      {"^a+$", "", 0},
      {"^a+$", "aaa", 1},
      {"^ab?c$", "ac", 1},
      {"^ab?c$", "abbc", 0},
      {"^(ab)+$", "ababab", 1},
      {"^(ab)*c$", "c", 1},
      {"^(ab)*c$", "abac", 0},
      {"^(a|b)*b$", "aabab", 1},
      // "." and sets never match the end of the text.
      {"a.", "a", 0},
      {"a[b]", "a", 0},
      {"a[^b]", "a", 0},
      {"a[^b]", "ac", 1},
      // Sets and ranges; leading "]" and "-" literal; trailing "-" literal.
      {"^[a-c]+$", "abcba", 1},
      {"^[a-c]+$", "abd", 0},
      {"^[]a]$", "]", 1},
      {"^[-a]$", "-", 1},
      {"^[a-]$", "-", 1},
      {"^[^]a]$", "]", 0},
      {"^[^]a]$", "b", 1},
      {"^[0-9.]*$", "10.0.0.1", 1},
      // Escapes take the next character literally.
      {"^a\\*b$", "a*b", 1},
      {"^a\\*b$", "aab", 0},
      {"\\(", "(", 1},
      {"^\\a$", "a", 1},
      // "^" and "$" are the text's start and end.
      {"^b", "ab", 0},
      {"a$", "ab", 0},
      {"a|^b", "cb", 0},
      // Case-sensitive and byte-wise, also above 0x7F.
      {"Corp", "corp", 0},
      {"^\xc3\xa9t\xc3\xa9$", "\xc3\xa9t\xc3\xa9", 1},
      {"^[\xe0-\xef]$", "\xe9", 1},
      {"^[^\xe0-\xef]$", "\xe9", 0},
      {"^.$", "\xff", 1},
      // Empty alternatives.
      {"^(a|)b$", "b", 1},
      {"^$", "", 1},
      {"", "x", 1},
  };
  for (const MatchCase &c : cases) EXPECT_EQ(match(c.exp, c.text), c.expected) << c.exp << " on " << c.text;
}

TEST(WcRegex, WordAnchors) {
  const MatchCase cases[] = {
      {"\\<ab", "ab", 1},       // start of the text
      {"\\<ab", "x ab", 1},     // after a blank
      {"\\<ab", "xab", 0},      // after a letter
      {"\\<ab", "1ab", 0},      // after a digit
      {"\\<ab", "_ab", 0},      // after "_"
      {"\\<ab", ".ab", 1},
      {"\\<ab", "x\xe9" "ab", 1},  // bytes above 0x7F are not word characters
      {"ab\\>", "ab", 1},       // end of the text
      {"ab\\>", "ab cd", 1},
      {"ab\\>", "abc", 0},
      {"ab\\>", "ab_", 0},
      {"^\\<$", "", 0},         // the next character must be a word character
      {"^\\>$", "", 1},         // end of the text is not a word character
      {"\\<corp\\>", "my corp net", 1},
      {"\\<corp\\>", "mycorp", 0},
      {"\\<corp\\>", "corpnet", 0},
  };
  for (const MatchCase &c : cases) EXPECT_EQ(match(c.exp, c.text), c.expected) << c.exp << " on " << c.text;
}

TEST(WcRegex, MatchPointers) {
  Prog r = compile("b(c+)(d|e)");
  const char *text = "abccef";
  ASSERT_EQ(wc_regex::regexec(r.get(), text), 1);
  EXPECT_EQ(r->startp[0], text + 1);
  EXPECT_EQ(r->endp[0], text + 5);
  EXPECT_EQ(r->startp[1], text + 2);
  EXPECT_EQ(r->endp[1], text + 4);
  EXPECT_EQ(r->startp[2], text + 4);
  EXPECT_EQ(r->endp[2], text + 5);
  EXPECT_EQ(r->startp[3], nullptr);
  // Longest first: the first position wins, then the longest repeat.
  Prog s = compile("a*");
  const char *t2 = "baaa";
  ASSERT_EQ(wc_regex::regexec(s.get(), t2), 1);
  EXPECT_EQ(s->startp[0], t2);
  EXPECT_EQ(s->endp[0], t2);
  Prog u = compile("a+");
  ASSERT_EQ(wc_regex::regexec(u.get(), t2), 1);
  EXPECT_EQ(u->startp[0], t2 + 1);
  EXPECT_EQ(u->endp[0], t2 + 4);
}

TEST(WcRegex, QuickChecksAreFilled) {
  Prog a = compile("^abc");
  EXPECT_EQ(a->reganch, 1);
  Prog b = compile("abc|x");
  EXPECT_EQ(b->regstart, 0);
  Prog c = compile("abc");
  EXPECT_EQ(c->regstart, 'a');
  Prog d = compile(".*foo.*barbaz");
  ASSERT_NE(d->regmust, nullptr);
  EXPECT_STREQ(d->regmust, "barbaz");
  EXPECT_EQ(d->regmlen, 6);
  EXPECT_EQ(wc_regex::regexec(d.get(), "xfooybarbaz"), 1);
  EXPECT_EQ(wc_regex::regexec(d.get(), "xfooybarba"), 0);
  EXPECT_EQ(static_cast<unsigned char>(d->program[0]), 0234);
}

TEST(WcRegex, CompileErrors) {
  const struct {
    const char *exp;
    const char *message;
  } cases[] = {
      {"a**", "nested *?+"},
      {"a*?", "nested *?+"},
      {"(ab", "unmatched ()"},
      {"ab)", "unmatched ()"},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "too many ()"},
      {"(((((((((())))))))))", "too many ()"},
      {"(a*)*", "*+ operand could be empty"},
      {"(a|)+", "*+ operand could be empty"},
      {"^*", "*+ operand could be empty"},
      {"\\<+", "*+ operand could be empty"},
      {"*a", "?+* follows nothing"},
      {"a|?", "?+* follows nothing"},
      {"(+a)", "?+* follows nothing"},
      {"ab\\", "trailing \\"},
      {"[d-b]", "invalid [] range"},
      {"[z-a]", "invalid [] range"},
      {"[abc", "unmatched []"},
      {"[]", "unmatched []"},
      {"[^]", "unmatched []"},
  };
  for (const auto &c : cases) {
    const char *error = nullptr;
    regexp *r = wc_regex::regcomp(c.exp, &error);
    EXPECT_EQ(r, nullptr) << c.exp;
    std::free(r);
    ASSERT_NE(error, nullptr) << c.exp;
    EXPECT_STREQ(error, c.message) << c.exp;
  }
  const char *error = nullptr;
  EXPECT_EQ(wc_regex::regcomp(nullptr, &error), nullptr);
  EXPECT_STREQ(error, "NULL argument");
  // Nine groups are fine; "?" on an operand that can be empty is fine.
  EXPECT_TRUE(compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)"));
  EXPECT_TRUE(compile("(a*)?b"));
  // A range whose start exceeds its end by exactly one is empty, not an error.
  EXPECT_EQ(match("^a[c-b]$", "ac"), 1);
  EXPECT_EQ(match("^a[c-b]$", "ab"), 0);
}

TEST(WcRegex, ProgramSizeLimit) {
  // An EXACTLY node costs 3 bytes plus the text and its terminator; with the
  // check byte and the BRANCH and END nodes the program is len + 11 bytes.
  const char *error = nullptr;
  std::string fits(32767 - 12, 'a');
  Prog r(wc_regex::regcomp(fits.c_str(), &error));
  EXPECT_TRUE(r) << (error ? error : "");
  std::string too_big(32767 - 11, 'a');
  EXPECT_EQ(wc_regex::regcomp(too_big.c_str(), &error), nullptr);
  EXPECT_STREQ(error, "regexp too big");
  // Ranges grow the program by one byte per character.
  std::string sets;
  for (int i = 0; i < 140; i++) sets += "[\x01-\xff]";
  EXPECT_EQ(wc_regex::regcomp(sets.c_str(), &error), nullptr);
  EXPECT_STREQ(error, "regexp too big");
}

TEST(WcRegex, ExecErrors) {
  const char *error = nullptr;
  EXPECT_EQ(wc_regex::regexec(nullptr, "a", &error), 0);
  EXPECT_STREQ(error, "NULL parameter");
  Prog r = compile("a");
  EXPECT_EQ(wc_regex::regexec(r.get(), nullptr, &error), 0);
  EXPECT_STREQ(error, "NULL parameter");
  r->program[0] = 0;
  EXPECT_EQ(wc_regex::regexec(r.get(), "a", &error), 0);
  EXPECT_STREQ(error, "corrupted program");
}

// Patterns that backtrack exponentially on a subject that does not match
// stop at the step limit with 0 instead of running for ages or overflowing
// the stack.
TEST(WcRegex, BacktrackingIsBounded) {
  // Anchored, so neither the required-literal check nor the start
  // character cuts the search short: each has exponentially many ways to
  // split the a's before failing on the final "b". 40 a's reach the step
  // limit; 5000 reach the depth limit first.
  const char *patterns[] = {"^(a|aa)*$", "^(a+)+$", "^((a|a)|(a|a))*$"};
  for (int length : {40, 5000}) {
    const std::string subject = std::string(length, 'a') + "b";
    for (const char *p : patterns) {
      const char *error = nullptr;
      Prog r = compile(p);
      EXPECT_EQ(wc_regex::regexec(r.get(), subject.c_str(), &error), 0) << p;
      ASSERT_NE(error, nullptr) << p << " on " << length;
      EXPECT_STREQ(error, "regexp too complex") << p;
    }
  }
  // Repeats of an operand that can be empty never get that far.
  const char *error = nullptr;
  EXPECT_EQ(wc_regex::regcomp("(a?)*b", &error), nullptr);
  EXPECT_STREQ(error, "*+ operand could be empty");
  // The same patterns still match quickly where a match exists early on.
  EXPECT_EQ(match("(a|aa)*b", std::string(200, 'a') + "b"), 1);
  // A long subject with a complex loop reaches the depth limit, not the end
  // of the stack.
  Prog deep = compile("^(a|b)*$");
  EXPECT_EQ(wc_regex::regexec(deep.get(), std::string(100000, 'a').c_str(), &error), 0);
  EXPECT_STREQ(error, "regexp too complex");
  // Host names stay well inside the limits.
  EXPECT_EQ(wc_regex::regexec(deep.get(), std::string(255, 'b').c_str(), &error), 1);
  EXPECT_EQ(error, nullptr);
}

}  // namespace
