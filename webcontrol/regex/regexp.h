// The control's regular-expression engine: compile an expression to a node
// program, match it by backtracking.
//
// Syntax: alternation "|", concatenation, "*" "+" "?" (longest first),
// groups "(...)" (at most 9), ".", "^", "$", sets "[...]" and "[^...]" with
// ranges (a leading "]" or "-" is literal), "\<" start of a word, "\>" end
// of a word (word characters: ASCII letters, digits, "_"), "\c" the
// character c literally. Matching is byte-wise and case-sensitive.
//
// Reentrant: the compiler and matcher keep their state on the stack, so
// different compiled expressions may be used from different threads at the
// same time. One compiled expression holds the match pointers of its last
// match, so one expression must not be matched by two threads at once.
//
// Bounded: a match gives up, with 0 and the message "regexp too complex",
// after kMatchSteps node visits or kMatchDepth nested backtracking points,
// so no pattern and subject take exponential time or overflow the stack.
#pragma once

namespace wc_regex {

constexpr int NSUBEXP = 10;
constexpr long kMatchSteps = 1000000;
constexpr int kMatchDepth = 4000;

struct regexp {
  const char *startp[NSUBEXP];  // entry 0 the whole match, 1..9 the groups
  const char *endp[NSUBEXP];
  char regstart;                // the character every match starts with, or 0
  char reganch;                 // the expression starts with "^"
  const char *regmust;          // literal text every match contains, or none
  int regmlen;
  char program[1];              // the node program, from the check byte on
};

// The compiled expression in one block (release it with free), or none on
// any error; *error (when given) receives the message, or none on success.
regexp *regcomp(const char *exp, const char **error = nullptr);

// 1 when the expression matches somewhere in text, else 0 (also on an
// error, whose message goes to *error when given).
int regexec(regexp *prog, const char *text, const char **error = nullptr);

}  // namespace wc_regex
