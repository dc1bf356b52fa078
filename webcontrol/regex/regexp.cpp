// The node program: each node is a one-byte kind, a two-byte big-endian
// offset to the next node (0: none; backwards for BACK) and the operand.
// Alternatives are chains of BRANCH nodes whose operands lead to a common
// tail; loops of complex operands use BACK links.
#include "webcontrol/regex/regexp.h"

#include <cstdlib>
#include <cstring>

namespace wc_regex {
namespace {

enum : unsigned char {
  END = 0,       // end of the program
  BOL = 1,       // match at the start of the text
  EOL = 2,       // match at the end of the text
  ANY = 3,       // any one character
  ANYOF = 4,     // str: any character in it
  ANYBUT = 5,    // str: any character not in it
  BRANCH = 6,    // node: this alternative, or the next BRANCH
  BACK = 7,      // the next pointer points backwards
  EXACTLY = 8,   // str: that text
  NOTHING = 9,   // empty match
  STAR = 10,     // node: simple operand, zero or more
  PLUS = 11,     // node: simple operand, one or more
  WORDA = 12,    // start of a word
  WORDZ = 13,    // end of a word
  OPEN = 20,     // OPEN+n: start of group n
  CLOSE = 30,    // CLOSE+n: end of group n
};

constexpr unsigned char MAGIC = 0234;
constexpr long kMaxProgram = 32767;

// Flags of a compiled piece.
constexpr int HASWIDTH = 01;  // never matches the empty text
constexpr int SIMPLE = 02;    // one character wide: fit for STAR and PLUS
constexpr int SPSTART = 04;   // starts with * or +
constexpr int WORST = 0;

using uchar = unsigned char;

inline uchar OP(const uchar *p) { return p[0]; }
inline unsigned NEXT(const uchar *p) { return (unsigned(p[1]) << 8) | p[2]; }
inline const uchar *OPERAND(const uchar *p) { return p + 3; }
inline uchar *OPERAND(uchar *p) { return p + 3; }

bool is_mult(uchar c) { return c == '*' || c == '+' || c == '?'; }
bool is_word(uchar c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

const uchar *next_node(const uchar *p) {
  const unsigned offset = NEXT(p);
  if (offset == 0) return nullptr;
  return OP(p) == BACK ? p - offset : p + offset;
}

// ---- Compiler ------------------------------------------------------------

struct Compiler {
  const uchar *parse;
  int npar;
  uchar dummy;     // the program position while sizing
  uchar *code;     // &dummy while sizing
  long size;
  const char *error;

  bool sizing() const { return code == &dummy; }

  uchar *fail(const char *message) {
    error = message;
    return nullptr;
  }

  uchar *node(uchar op) {
    uchar *ret = code;
    if (sizing()) {
      size += 3;
      return ret;
    }
    *code++ = op;
    *code++ = 0;
    *code++ = 0;
    return ret;
  }

  void emit(uchar b) {
    if (sizing())
      size++;
    else
      *code++ = b;
  }

  // Inserts a node before opnd (moving the operand up).
  void insert(uchar op, uchar *opnd) {
    if (sizing()) {
      size += 3;
      return;
    }
    std::memmove(opnd + 3, opnd, static_cast<size_t>(code - opnd));
    code += 3;
    opnd[0] = op;
    opnd[1] = 0;
    opnd[2] = 0;
  }

  // Sets the next pointer of the last node of the chain from p.
  void tail(uchar *p, const uchar *val) {
    if (p == &dummy) return;
    uchar *scan = p;
    for (;;) {
      const uchar *temp = next_node(scan);
      if (temp == nullptr) break;
      scan = const_cast<uchar *>(temp);
    }
    const long offset = OP(scan) == BACK ? scan - val : val - scan;
    scan[1] = static_cast<uchar>((offset >> 8) & 0377);
    scan[2] = static_cast<uchar>(offset & 0377);
  }

  // tail on the operand of a BRANCH; nothing for other nodes.
  void optail(uchar *p, const uchar *val) {
    if (p == nullptr || p == &dummy || OP(p) != BRANCH) return;
    tail(OPERAND(p), val);
  }

  uchar *reg(bool paren, int *flagp);
  uchar *branch(int *flagp);
  uchar *piece(int *flagp);
  uchar *atom(int *flagp);
};

// A whole expression or a parenthesised one. Recursion is bounded by the
// group limit: the tenth "(" fails before descending.
uchar *Compiler::reg(bool paren, int *flagp) {
  *flagp = HASWIDTH;
  uchar *ret = nullptr;
  int parno = 0;
  if (paren) {
    if (npar >= NSUBEXP) return fail("too many ()");
    parno = npar++;
    ret = node(static_cast<uchar>(OPEN + parno));
  }
  int flags;
  uchar *br = branch(&flags);
  if (br == nullptr) return nullptr;
  if (ret != nullptr)
    tail(ret, br);
  else
    ret = br;
  if (!(flags & HASWIDTH)) *flagp &= ~HASWIDTH;
  *flagp |= flags & SPSTART;
  while (*parse == '|') {
    parse++;
    br = branch(&flags);
    if (br == nullptr) return nullptr;
    tail(ret, br);
    if (!(flags & HASWIDTH)) *flagp &= ~HASWIDTH;
    *flagp |= flags & SPSTART;
  }
  uchar *ender = node(paren ? static_cast<uchar>(CLOSE + parno) : static_cast<uchar>(END));
  tail(ret, ender);
  for (uchar *b = ret; b != nullptr; b = sizing() ? nullptr : const_cast<uchar *>(next_node(b)))
    optail(b, ender);
  if (paren) {
    if (*parse++ != ')') return fail("unmatched ()");
  } else if (*parse != '\0') {
    return fail(*parse == ')' ? "unmatched ()" : "junk on end");
  }
  return ret;
}

uchar *Compiler::branch(int *flagp) {
  *flagp = WORST;
  uchar *ret = node(BRANCH);
  uchar *chain = nullptr;
  while (*parse != '\0' && *parse != '|' && *parse != ')') {
    int flags;
    uchar *latest = piece(&flags);
    if (latest == nullptr) return nullptr;
    *flagp |= flags & HASWIDTH;
    if (chain == nullptr)
      *flagp |= flags & SPSTART;
    else
      tail(chain, latest);
    chain = latest;
  }
  if (chain == nullptr) node(NOTHING);
  return ret;
}

uchar *Compiler::piece(int *flagp) {
  int flags;
  uchar *ret = atom(&flags);
  if (ret == nullptr) return nullptr;
  const uchar op = *parse;
  if (!is_mult(op)) {
    *flagp = flags;
    return ret;
  }
  if (!(flags & HASWIDTH) && op != '?') return fail("*+ operand could be empty");
  *flagp = op != '+' ? (WORST | SPSTART) : (WORST | HASWIDTH);
  if (op == '*' && (flags & SIMPLE)) {
    insert(STAR, ret);
  } else if (op == '*') {
    // x* as (x&|): & loops back to the branch.
    insert(BRANCH, ret);
    optail(ret, node(BACK));
    optail(ret, ret);
    tail(ret, node(BRANCH));
    tail(ret, node(NOTHING));
  } else if (op == '+' && (flags & SIMPLE)) {
    insert(PLUS, ret);
  } else if (op == '+') {
    // x+ as x(&|): & loops back to x.
    uchar *next = node(BRANCH);
    tail(ret, next);
    tail(node(BACK), ret);
    tail(next, node(BRANCH));
    tail(ret, node(NOTHING));
  } else {
    // x? as (x|).
    insert(BRANCH, ret);
    tail(ret, node(BRANCH));
    uchar *next = node(NOTHING);
    tail(ret, next);
    optail(ret, next);
  }
  parse++;
  if (is_mult(*parse)) return fail("nested *?+");
  return ret;
}

uchar *Compiler::atom(int *flagp) {
  static const char kMeta[] = "^$.[()|?+*\\";
  *flagp = WORST;
  uchar *ret = nullptr;
  switch (*parse++) {
    case '^':
      ret = node(BOL);
      break;
    case '$':
      ret = node(EOL);
      break;
    case '.':
      ret = node(ANY);
      *flagp |= HASWIDTH | SIMPLE;
      break;
    case '[': {
      if (*parse == '^') {
        ret = node(ANYBUT);
        parse++;
      } else {
        ret = node(ANYOF);
      }
      if (*parse == ']' || *parse == '-') emit(*parse++);
      while (*parse != '\0' && *parse != ']') {
        if (*parse == '-') {
          parse++;
          if (*parse == ']' || *parse == '\0') {
            emit('-');
          } else {
            // The start was emitted already: add the rest of the range.
            const int start = parse[-2];
            const int end = parse[0];
            if (start > end + 1) return fail("invalid [] range");
            for (int c = start + 1; c <= end; c++) emit(static_cast<uchar>(c));
            parse++;
          }
        } else {
          emit(*parse++);
        }
      }
      emit('\0');
      if (*parse != ']') return fail("unmatched []");
      parse++;
      *flagp |= HASWIDTH | SIMPLE;
      break;
    }
    case '(': {
      int flags;
      ret = reg(true, &flags);
      if (ret == nullptr) return nullptr;
      *flagp |= flags & (HASWIDTH | SPSTART);
      break;
    }
    case '\0':
    case '|':
    case ')':
      // Caught by the callers; reaching here is a compiler fault.
      return fail("internal urp");
    case '?':
    case '+':
    case '*':
      return fail("?+* follows nothing");
    case '\\':
      if (*parse == '\0') return fail("trailing \\");
      if (*parse == '<') {
        ret = node(WORDA);
        parse++;
      } else if (*parse == '>') {
        ret = node(WORDZ);
        parse++;
      } else {
        ret = node(EXACTLY);
        emit(*parse++);
        emit('\0');
        *flagp |= HASWIDTH | SIMPLE;
      }
      break;
    default: {
      parse--;
      size_t len = std::strcspn(reinterpret_cast<const char *>(parse), kMeta);
      if (len == 0) return fail("internal urp");
      // Leave the last character to a following repeat.
      if (len > 1 && is_mult(parse[len])) len--;
      *flagp |= HASWIDTH;
      if (len == 1) *flagp |= SIMPLE;
      ret = node(EXACTLY);
      for (; len > 0; len--) emit(*parse++);
      emit('\0');
      break;
    }
  }
  return ret;
}

// ---- Matcher -------------------------------------------------------------

struct Matcher {
  regexp *prog;
  const uchar *input;
  const uchar *bol;
  long steps;
  int depth;
  const char *error;

  bool stopped() const { return error != nullptr; }

  bool budget() {
    if (++steps > kMatchSteps) {
      error = "regexp too complex";
      return false;
    }
    return true;
  }

  int try_at(const uchar *start);
  int match(const uchar *p);
  int match_nested(const uchar *p);
  int repeat(const uchar *p);
};

int Matcher::try_at(const uchar *start) {
  input = start;
  for (int i = 0; i < NSUBEXP; i++) {
    prog->startp[i] = nullptr;
    prog->endp[i] = nullptr;
  }
  if (match(reinterpret_cast<const uchar *>(prog->program) + 1)) {
    prog->startp[0] = reinterpret_cast<const char *>(start);
    prog->endp[0] = reinterpret_cast<const char *>(input);
    return 1;
  }
  return 0;
}

// Every backtracking point goes through here, so the stack depth is bounded.
int Matcher::match_nested(const uchar *p) {
  if (depth >= kMatchDepth) {
    error = "regexp too complex";
    return 0;
  }
  depth++;
  const int r = match(p);
  depth--;
  return r;
}

int Matcher::match(const uchar *p) {
  const uchar *scan = p;
  while (scan != nullptr) {
    if (stopped() || !budget()) return 0;
    const uchar *next = next_node(scan);
    const uchar op = OP(scan);
    switch (op) {
      case BOL:
        if (input != bol) return 0;
        break;
      case EOL:
        if (*input != '\0') return 0;
        break;
      case WORDA:
        if (!is_word(*input)) return 0;
        if (input > bol && is_word(input[-1])) return 0;
        break;
      case WORDZ:
        if (is_word(*input)) return 0;
        break;
      case ANY:
        if (*input == '\0') return 0;
        input++;
        break;
      case EXACTLY: {
        const uchar *opnd = OPERAND(scan);
        if (*opnd != *input) return 0;
        const size_t len = std::strlen(reinterpret_cast<const char *>(opnd));
        // strncmp stops at the end of the text, memcmp would read past it.
        if (len > 1 && std::strncmp(reinterpret_cast<const char *>(opnd), reinterpret_cast<const char *>(input), len) != 0)
          return 0;
        input += len;
        break;
      }
      case ANYOF:
        if (*input == '\0' || std::strchr(reinterpret_cast<const char *>(OPERAND(scan)), *input) == nullptr)
          return 0;
        input++;
        break;
      case ANYBUT:
        if (*input == '\0' || std::strchr(reinterpret_cast<const char *>(OPERAND(scan)), *input) != nullptr)
          return 0;
        input++;
        break;
      case NOTHING:
      case BACK:
        break;
      case BRANCH:
        if (next == nullptr || OP(next) != BRANCH) {
          next = OPERAND(scan);  // one alternative: no backtracking point
        } else {
          do {
            const uchar *save = input;
            if (match_nested(OPERAND(scan))) return 1;
            if (stopped()) return 0;
            input = save;
            scan = next_node(scan);
          } while (scan != nullptr && OP(scan) == BRANCH);
          return 0;
        }
        break;
      case STAR:
      case PLUS: {
        // Known following character: try only counts that fit it.
        const uchar nextch = next != nullptr && OP(next) == EXACTLY ? *OPERAND(next) : '\0';
        const int min = op == STAR ? 0 : 1;
        const uchar *save = input;
        int no = repeat(OPERAND(scan));
        while (no >= min) {
          if (nextch == '\0' || *input == nextch) {
            if (match_nested(next)) return 1;
            if (stopped()) return 0;
          }
          no--;
          input = save + no;
        }
        return 0;
      }
      case END:
        return 1;
      default:
        if (op >= OPEN + 1 && op < OPEN + NSUBEXP) {
          const int no = op - OPEN;
          const uchar *save = input;
          if (!match_nested(next)) return 0;
          // The group's last (leftmost-set) start wins.
          if (prog->startp[no] == nullptr) prog->startp[no] = reinterpret_cast<const char *>(save);
          return 1;
        }
        if (op >= CLOSE + 1 && op < CLOSE + NSUBEXP) {
          const int no = op - CLOSE;
          const uchar *save = input;
          if (!match_nested(next)) return 0;
          if (prog->endp[no] == nullptr) prog->endp[no] = reinterpret_cast<const char *>(save);
          return 1;
        }
        error = "memory corruption";
        return 0;
    }
    scan = next;
  }
  error = "corrupted pointers";
  return 0;
}

// How many characters from input the simple operand p matches.
int Matcher::repeat(const uchar *p) {
  const uchar *scan = input;
  const char *opnd = reinterpret_cast<const char *>(OPERAND(p));
  switch (OP(p)) {
    case ANY:
      scan += std::strlen(reinterpret_cast<const char *>(scan));
      break;
    case EXACTLY:
      while (static_cast<uchar>(*opnd) == *scan) scan++;
      break;
    case ANYOF:
      while (*scan != '\0' && std::strchr(opnd, *scan) != nullptr) scan++;
      break;
    case ANYBUT:
      while (*scan != '\0' && std::strchr(opnd, *scan) == nullptr) scan++;
      break;
    default:
      error = "internal foulup";
      return 0;
  }
  const int count = static_cast<int>(scan - input);
  input = scan;
  return count;
}

}  // namespace

regexp *regcomp(const char *exp, const char **error) {
  if (error) *error = nullptr;
  auto failed = [error](const char *message) -> regexp * {
    if (error) *error = message;
    return nullptr;
  };
  if (exp == nullptr) return failed("NULL argument");

  // First pass: size the program.
  Compiler c{};
  c.parse = reinterpret_cast<const uchar *>(exp);
  c.npar = 1;
  c.code = &c.dummy;
  c.emit(MAGIC);
  int flags;
  if (c.reg(false, &flags) == nullptr) return failed(c.error);
  if (c.size >= kMaxProgram) return failed("regexp too big");

  auto *r = static_cast<regexp *>(std::malloc(sizeof(regexp) + static_cast<size_t>(c.size)));
  if (r == nullptr) return failed("out of space");
  std::memset(r, 0, sizeof(regexp));

  // Second pass: emit it.
  c.parse = reinterpret_cast<const uchar *>(exp);
  c.npar = 1;
  c.code = reinterpret_cast<uchar *>(r->program);
  c.emit(MAGIC);
  if (c.reg(false, &flags) == nullptr) {
    std::free(r);
    return failed(c.error);
  }

  // What every match must have, for the matcher's quick checks.
  const uchar *scan = reinterpret_cast<const uchar *>(r->program) + 1;
  if (OP(next_node(scan)) == END) {  // one top-level alternative
    scan = OPERAND(scan);
    if (OP(scan) == EXACTLY)
      r->regstart = static_cast<char>(*OPERAND(scan));
    else if (OP(scan) == BOL)
      r->reganch = 1;
    // A leading * or + makes the start worthless; look for a literal that
    // every match must contain instead.
    if (flags & SPSTART) {
      const char *longest = nullptr;
      size_t len = 0;
      for (; scan != nullptr; scan = next_node(scan)) {
        const char *text = reinterpret_cast<const char *>(OPERAND(scan));
        if (OP(scan) == EXACTLY && std::strlen(text) >= len) {
          longest = text;
          len = std::strlen(text);
        }
      }
      r->regmust = longest;
      r->regmlen = static_cast<int>(len);
    }
  }
  return r;
}

int regexec(regexp *prog, const char *text, const char **error) {
  if (error) *error = nullptr;
  if (prog == nullptr || text == nullptr) {
    if (error) *error = "NULL parameter";
    return 0;
  }
  if (static_cast<uchar>(prog->program[0]) != MAGIC) {
    if (error) *error = "corrupted program";
    return 0;
  }
  if (prog->regmust != nullptr && std::strstr(text, prog->regmust) == nullptr) return 0;

  Matcher m{};
  m.prog = prog;
  m.bol = reinterpret_cast<const uchar *>(text);
  int found = 0;
  const uchar *s = m.bol;
  if (prog->reganch) {
    found = m.try_at(s);
  } else if (prog->regstart != '\0') {
    const uchar first = static_cast<uchar>(prog->regstart);
    for (; *s != '\0' && !found && !m.stopped(); s++)
      if (*s == first) found = m.try_at(s);
  } else {
    for (;;) {
      found = m.try_at(s);
      if (found || m.stopped() || *s == '\0') break;
      s++;
    }
  }
  if (error) *error = m.error;
  return found && !m.stopped() ? 1 : 0;
}

}  // namespace wc_regex
