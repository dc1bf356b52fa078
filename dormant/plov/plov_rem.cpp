/*
 * Parses a pattern by operator precedence into one operand whose meaning the client defines. The
 * current lexer's table picks a tokenizer by the byte under the cursor, and plov_rem_parse routes
 * the resulting tokens to an operand stack and an operator stack, adding the implied
 * concatenations. The client turns character sets into operands and supplies the evaluators that
 * combine them. Tokenizers, handlers and evaluators share the parser's cursor, lexer pointer,
 * stacks and error. A token owns its data until it is flagged consumed, and destroying the parser
 * frees tokens still stacked after a failure.
 */
#include "dormant/plov/plov_rem.h"

#include <cstring>
#include <iterator>

#include "dormant/plov/plov_pmglob.h"
#include "foundation/data/dlist.h"

namespace {

constexpr const char* kFile = "plov_rem_parser";

unsigned pc(unsigned c) { return plov_is_printable(static_cast<unsigned char>(c)) ? c : '.'; }

void syntax_error(plov_rem_parser* p, const char* message) { plov_set_error(&p->error, 0, message); }

// Tokenizers.
plov_rem_token* range_token(plov_rem_parser* p, plov_pmglob_range* r) {
  // Takes ownership of the set on every path. A null set is reported as an allocation failure, so
  // callers can pass on what plov_pmglob_ranges_create returned without testing it first.
  if (!r) {
    plov_set_error(&p->error, 1, "REM parser failed to allocate memory");
    return nullptr;
  }
  plov_rem_token* t = plov_rem_token_create_2_extra_datas(p, PLOV_TOK_RANGE_OPERAND, r, 0);
  if (!t) plov_pmglob_range_destroy(r);
  return t;
}

// The set gets equal lowest and highest bounds, which is how tok_bracket recognises a character
// that may stand at either end of a range.
plov_rem_token* one_char_token(plov_rem_parser* p, unsigned char c) {
  plov_pmglob_range* r = plov_pmglob_ranges_create();
  if (r) plov_pmglob_range_add_range(r, c, c, 1, &p->error);
  return range_token(p, r);
}

plov_rem_token* simple_token(plov_rem_parser* p, int kind) {
  // Dispatch has only looked at the character, so the tokenizer must consume it here; otherwise
  // the same byte would be tokenized again.
  plov_rem_parser_get_current_char(p);
  return plov_rem_token_create_2_extra_datas(p, kind, nullptr, 0);
}

plov_rem_token* tok_open(plov_rem_parser* p) { return simple_token(p, PLOV_TOK_OPEN_PAREN); }
plov_rem_token* tok_close(plov_rem_parser* p) { return simple_token(p, PLOV_TOK_CLOSE_PAREN); }
plov_rem_token* tok_alternate(plov_rem_parser* p) { return simple_token(p, PLOV_TOK_ALTERNATE); }
plov_rem_token* tok_kleene(plov_rem_parser* p) { return simple_token(p, PLOV_TOK_KLEENE); }
plov_rem_token* tok_hyphen(plov_rem_parser* p) { return simple_token(p, PLOV_TOK_HYPHEN); }
plov_rem_token* tok_close_bracket(plov_rem_parser* p) { return simple_token(p, PLOV_TOK_CLOSE_BRACKET); }

// The dereference relies on plov_rem_parser_get_next_token having checked that a character is left
// before it dispatches.
plov_rem_token* tok_simple(plov_rem_parser* p) { return one_char_token(p, *plov_rem_parser_get_current_char(p)); }

plov_rem_token* tok_dot(plov_rem_parser* p) {
  plov_rem_parser_get_current_char(p);
  plov_pmglob_range* r = plov_pmglob_ranges_create();
  if (r) {
    // Starts from all 256 codes and then clears the exclusions one by one. The exclusions form a C
    // string, so code 0 cannot be listed among them.
    plov_pmglob_range_add_range(r, 0, 255, 1, &p->error);
    if (!(p->flags & PLOV_REM_DOT_ALL) && p->dot_exclusions)
      for (const char* x = p->dot_exclusions; *x; x++) {
        const unsigned char c = static_cast<unsigned char>(*x);
        plov_pmglob_range_add_range(r, c, c, 0, &p->error);
      }
  }
  return range_token(p, r);
}

// Quantifier tokens carry the minimum as an integer in the data pointer and the maximum in extra,
// so "?" is 0 and 1. Their kinds have no destructor in kKinds, which keeps the integer from being
// freed as a pointer.
plov_rem_token* tok_question(plov_rem_parser* p) {
  plov_rem_parser_get_current_char(p);
  return plov_rem_token_create_2_extra_datas(p, PLOV_TOK_BINARY_QUANT, reinterpret_cast<void*>(uintptr_t{0}), 1);
}

plov_rem_token* tok_plus(plov_rem_parser* p) {
  plov_rem_parser_get_current_char(p);
  return plov_rem_token_create_2_extra_datas(p, PLOV_TOK_MIN_QUANT, reinterpret_cast<void*>(uintptr_t{1}), 0);
}

// Decimal digits at the cursor: -1 none, -2 above the repeat limit.
long read_count(plov_rem_parser* p) {
  // Looks before consuming, so a result of -1 leaves the cursor where it was and the caller can
  // test the same character for '}' or ','.
  const unsigned char* c = plov_rem_parser_glimpse_current_char(p);
  if (!c || !plov_is_digit(*c)) return -1;
  long value = 0;
  bool too_large = false;
  while ((c = plov_rem_parser_glimpse_current_char(p)) && plov_is_digit(*c)) {
    plov_rem_parser_get_current_char(p);
    // Accumulation stops once the limit is passed, which keeps a long run of digits from
    // overflowing value. The remaining digits are still consumed, so the cursor ends after the
    // number.
    if (!too_large) value = value * 10 + (*c - '0');
    if (value > PLOV_REM_MAX_REPEAT) too_large = true;
  }
  return too_large ? -2 : value;
}

plov_rem_token* tok_braces(plov_rem_parser* p) {
  plov_rem_parser_get_current_char(p);
  const long lo = read_count(p);
  if (lo == -1) {
    syntax_error(p, "Illegal sequence beginning with '{': '{' must be followed by a digit");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_REM",
               "%s: syntax error: Illegal sequence beginning with '{': '{' must be followed by a digit\n", __func__);
    return nullptr;
  }
  if (lo == -2) {
    syntax_error(p, "repeat count inside braces is too large");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: syntax error: repeat count above %d\n", __func__, PLOV_REM_MAX_REPEAT);
    return nullptr;
  }
  const unsigned char* c = plov_rem_parser_get_current_char(p);
  if (!c || (*c != '}' && *c != ',')) {
    syntax_error(p, "illegal sequence beginning with '{' - expected '}'");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: syntax error: Illegal sequence beginning with '{' - expected '}'\n",
               __func__);
    return nullptr;
  }
  // Both negative results have been turned away above, so lo is a real count here. With a minimum
  // of 3, "{3}" and "{3,3}" become a unary quantifier of 3, "{3,}" a minimum quantifier of 3, and
  // "{3,5}" a binary quantifier of 3 and 5.
  void* min = reinterpret_cast<void*>(static_cast<uintptr_t>(lo));
  if (*c == '}') return plov_rem_token_create_2_extra_datas(p, PLOV_TOK_UNARY_QUANT, min, 0);
  const long hi = read_count(p);
  if (hi == -2) {
    syntax_error(p, "repeat count inside braces is too large");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: syntax error: repeat count above %d\n", __func__, PLOV_REM_MAX_REPEAT);
    return nullptr;
  }
  // A count of -1 is not yet an error: in "{2,}" it means no upper bound. In "{2,x}" it is also
  // -1, and this check refuses the 'x'.
  c = plov_rem_parser_get_current_char(p);
  if (!c || *c != '}') {
    syntax_error(p, "illegal sequence beginning with {number,");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: syntax error: illegal sequence beginning with {number,\n", __func__);
    return nullptr;
  }
  if (hi == -1) return plov_rem_token_create_2_extra_datas(p, PLOV_TOK_MIN_QUANT, min, 0);
  if (hi == lo) return plov_rem_token_create_2_extra_datas(p, PLOV_TOK_UNARY_QUANT, min, 0);
  if (hi > lo) return plov_rem_token_create_2_extra_datas(p, PLOV_TOK_BINARY_QUANT, min, static_cast<uintptr_t>(hi));
  syntax_error(p, "illegal parameters in {min,max}: min > max");
  PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: syntax error: illegal parameters: min_quant(%u) > max_quant(%u)\n",
             __func__, static_cast<unsigned>(lo), static_cast<unsigned>(hi));
  return nullptr;
}

// Declared ahead because tokenizers switch to these lexers while the lexers' tables in turn name
// the tokenizers.
const plov_rem_lexer& escape_lexer();
const plov_rem_lexer& bracket_lexer();

plov_rem_token* tok_escape(plov_rem_parser* p) {
  plov_rem_parser_get_current_char(p);
  // A backslash at the very end of the pattern has nothing to escape and is refused before the
  // lexer is switched.
  if (plov_rem_parser_verify_char(plov_rem_parser_glimpse_current_char(p), p, nullptr, __func__, 0) != 0)
    return nullptr;
  // The escape lexer is in force for exactly one token. The previous lexer is saved rather than
  // assumed, because escapes occur both outside and inside brackets: after "\d" in "[\d-]" reading
  // has to go on with the bracket lexer.
  const plov_rem_lexer* previous = p->lexer;
  p->lexer = &escape_lexer();
  plov_rem_token* t = plov_rem_parser_get_next_token(p);
  p->lexer = previous;
  return t;
}

bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

int hex_value(unsigned char c) {
  if (plov_is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

plov_rem_token* tok_octal(plov_rem_parser* p) {
  unsigned value = 0;
  const unsigned char* c;
  // The first digit is still under the cursor, since the escape table dispatched on it. At most
  // three octal digits are taken: "\101" gives 1*64 + 0*8 + 1 = 65, while "\18" gives code 1 and
  // leaves the '8' as a literal.
  for (int i = 0; i < 3 && (c = plov_rem_parser_glimpse_current_char(p)) && is_octal(*c); i++) {
    plov_rem_parser_get_current_char(p);
    value = value * 8 + (*c - '0');
  }
  // Three octal digits reach 511, so "\400" (256) does not fit a byte and is refused.
  if (value > 255) {
    syntax_error(p, "illegal char: octal number larger than ALPHABET limit");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_REM",
               "%s: syntax error: illegal char: octal number: %o (decimal %u), is larger than ALPHABET limit "
               "(decimal %u). not supported\n",
               __func__, value, value, 255u);
    return nullptr;
  }
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_REM", "%s: handled octa digit: %o (decimal %u)\n", __func__, value, value);
  return one_char_token(p, static_cast<unsigned char>(value));
}

plov_rem_token* tok_hex(plov_rem_parser* p) {
  plov_rem_parser_get_current_char(p);
  unsigned value = 0;
  bool too_large = false;
  const unsigned char* c = plov_rem_parser_glimpse_current_char(p);
  if (c && *c == '{') {
    plov_rem_parser_get_current_char(p);
    while ((c = plov_rem_parser_glimpse_current_char(p)) && hex_value(*c) >= 0) {
      plov_rem_parser_get_current_char(p);
      // The braced form takes any number of digits, so "\x{0041}" is 65. Once the value passes 255
      // it is frozen and the rest is skipped, because further multiplication could wrap back into
      // the byte range.
      if (!too_large) value = value * 16 + static_cast<unsigned>(hex_value(*c));
      if (value > 255) too_large = true;
    }
    c = plov_rem_parser_get_current_char(p);
    if (!c || *c != '}') {
      syntax_error(p, "could not locate '}' after '{'");
      PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: syntax error: could not locate '}'\n", __func__);
      return nullptr;
    }
  } else {
    // Without braces at most two digits are read: "\x41" is 4*16 + 1 = 65, and in "\x414" the last
    // '4' is a separate literal.
    for (int i = 0; i < 2 && (c = plov_rem_parser_glimpse_current_char(p)) && hex_value(*c) >= 0; i++) {
      plov_rem_parser_get_current_char(p);
      value = value * 16 + static_cast<unsigned>(hex_value(*c));
    }
  }
  if (too_large || value > 255) {
    syntax_error(p, "hexa number larger than ALPHABET limit");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_REM",
               "%s: syntax error: hexa number: %x(decimal %u),  is larger than ALPHABET limit (decimal %u). not "
               "supported\n",
               __func__, value, value, 255u);
    return nullptr;
  }
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_REM", "%s: handled hexa digit: %x (decimal %u)\n", __func__, value, value);
  return one_char_token(p, static_cast<unsigned char>(value));
}

plov_rem_token* tok_named(plov_rem_parser* p) {
  const unsigned char c = *plov_rem_parser_get_current_char(p);
  switch (c) {
    case 'a': return one_char_token(p, 7);
    case 'e': return one_char_token(p, 27);
    case 'f': return one_char_token(p, 12);
    case 'n': return one_char_token(p, 10);
    case 'r': return one_char_token(p, 13);
    case 't': return one_char_token(p, 9);
    // The escape lexer sends just the six letters above here, so a letter added to its table for
    // this tokenizer also needs a case. A null return makes plov_rem_parse report an illegal
    // sequence.
    default:
      PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: Illegal unprintable character: %u (%c)\n", __func__, c, pc(c));
      return nullptr;
  }
}

plov_rem_token* tok_control(plov_rem_parser* p) {
  plov_rem_parser_get_current_char(p);
  // "\c" needs the character it modifies.
  const unsigned char* c = plov_rem_parser_get_current_char(p);
  if (plov_rem_parser_verify_char(c, p, nullptr, __func__, 0) != 0) return nullptr;
  // Flipping bit 0x40 of the upper-case character gives the control code: "\cA" and "\ca" both
  // give 65 ^ 64 = 1.
  return one_char_token(p, static_cast<unsigned char>(plov_to_upper(*c) ^ 0x40));
}

plov_rem_token* tok_class(plov_rem_parser* p) {
  const unsigned char c = *plov_rem_parser_get_current_char(p);
  plov_pmglob_range* r = plov_pmglob_ranges_create();
  if (!r) return range_token(p, r);
  plov_error* e = &p->error;
  const bool negate = c == 'D' || c == 'W' || c == 'S';
  // The upper-case classes are complements: the set starts full and the switch then clears the
  // lower-case class's characters from it. "\D" thus ends with all codes but 48 to 57.
  if (negate) plov_pmglob_range_add_range(r, 0, 255, 1, e);
  const int on = negate ? 0 : 1;
  // Folding the case lets "\d" and "\D" share one branch, with on deciding whether its characters
  // are set or cleared.
  switch (plov_to_lower(c)) {
    case 'd': plov_pmglob_range_add_range(r, '0', '9', on, e); break;
    case 'w':
      plov_pmglob_range_add_range(r, 'a', 'z', on, e);
      plov_pmglob_range_add_range(r, 'A', 'Z', on, e);
      plov_pmglob_range_add_range(r, '0', '9', on, e);
      plov_pmglob_range_add_range(r, '_', '_', on, e);
      break;
    case 's':
      for (unsigned char s : {9, 10, 12, 13, 32}) plov_pmglob_range_add_range(r, s, s, on, e);
      break;
    default:
      PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: Unknown character generic type:%u(%c)\n", __func__, c, pc(c));
      plov_pmglob_range_destroy(r);
      return nullptr;
  }
  if (negate) {  // keep the bounds of the whole alphabet
    r->lowest = 0;
    r->highest = 255;
  }
  return range_token(p, r);
}

// Common exit for failures inside brackets. It frees the pending tokens and the set, and puts the
// previous lexer back so that the parser is not left in bracket mode. A null message leaves the
// error to the tokenizer that failed.
plov_rem_token* bracket_fail(plov_rem_parser* p, const plov_rem_lexer* previous, plov_rem_token* a,
                             plov_rem_token* b, plov_pmglob_range* set, const char* message) {
  if (message) syntax_error(p, message);
  PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: failed\n", "plov_rem_tokenize_bracket");
  plov_rem_token_destroy(p, a);
  plov_rem_token_destroy(p, b);
  plov_pmglob_range_destroy(set);
  p->lexer = previous;
  return nullptr;
}

plov_rem_token* tok_bracket(plov_rem_parser* p) {
  plov_rem_parser_get_current_char(p);
  const plov_rem_lexer* previous = p->lexer;
  // Switched before the set is created, so each later failure can leave through bracket_fail,
  // which restores the lexer.
  p->lexer = &bracket_lexer();
  plov_pmglob_range* set = plov_pmglob_ranges_create();
  if (!set) return bracket_fail(p, previous, nullptr, nullptr, nullptr, "REM parser failed to allocate memory");
  const unsigned char* c = plov_rem_parser_glimpse_current_char(p);
  // A '^' negates only directly after the '['; further on it has no entry in the bracket table and
  // is an ordinary member.
  if (c && *c == '^') {
    plov_rem_parser_get_current_char(p);
    set->negated = 1;
  } else if (c && *c == ']') {
    return bracket_fail(p, previous, nullptr, nullptr, set, "Empty sequence inside brackets");
  }
  for (;;) {
    // Tested before fetching a token so that an unclosed bracket gets its own message instead of
    // the general end-of-pattern one.
    if (p->left == 0) return bracket_fail(p, previous, nullptr, nullptr, set, "couldn't find closing bracket ']'");
    plov_rem_token* t = plov_rem_parser_get_next_token(p);
    if (!t) return bracket_fail(p, previous, nullptr, nullptr, set, nullptr);
    if (t->kind == PLOV_TOK_CLOSE_BRACKET) {
      plov_rem_token_destroy(p, t);
      break;
    }
    // A '-' that does not follow an operand arrives as a hyphen token and is refused here, as in
    // "[-a]". Written as "\-" it passes through the escape lexer and comes back as a plain
    // character.
    if (t->kind != PLOV_TOK_RANGE_OPERAND)
      return bracket_fail(p, previous, t, nullptr, set, "Illegal sequence inside brackets");
    auto* first = static_cast<plov_pmglob_range*>(t->data);
    c = plov_rem_parser_glimpse_current_char(p);
    // Looking ahead decides the role of the operand just read: without a following '-' it is
    // merged as it is, otherwise it is held back as the start of a range. Classes are merged the
    // same way, so "[a\d]" holds 'a' and the digits.
    if (!c || *c != '-') {
      plov_pmglob_range_merge(first, set);
      plov_rem_token_destroy(p, t);
      continue;
    }
    plov_rem_token_destroy(p, plov_rem_parser_get_next_token(p));  // the hyphen
    if (p->left == 0) return bracket_fail(p, previous, t, nullptr, set, "couldn't find closing bracket ']'");
    plov_rem_token* u = plov_rem_parser_get_next_token(p);
    if (!u) return bracket_fail(p, previous, t, nullptr, set, nullptr);
    auto* last = static_cast<plov_pmglob_range*>(u->data);
    // The kind test must come first, because a closing bracket or hyphen token has null data and
    // last would then be null. In "[a-]" the ']' lands here and is refused, and "[\d-z]" fails
    // because the bounds 48 and 57 differ.
    if (u->kind != PLOV_TOK_RANGE_OPERAND || !plov_pmglob_range_is_single_char(first) ||
        !plov_pmglob_range_is_single_char(last)) {
      PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: syntax error: Illgegal use of '-' inside brackets\n", __func__);
      return bracket_fail(p, previous, t, u, set, "Illegal use of '-' inside brackets");
    }
    // Reversed ends fail inside the add: for "[z-a]" the last code 97 is below the first code 122.
    if (plov_pmglob_range_add_range(set, plov_pmglob_range_first_char(first), plov_pmglob_range_first_char(last), 1,
                                    &p->error) != 0)
      return bracket_fail(p, previous, t, u, set, "Illegal range inside brackets");
    plov_rem_token_destroy(p, t);
    plov_rem_token_destroy(p, u);
  }
  // The set is returned with its members unchanged even when negated, so the client has to take
  // the negated flag into account, for example through plov_pmglob_range_matches.
  p->lexer = previous;
  return range_token(p, set);
}

// Dispatch arrays, indexed by unsigned character code.
plov_rem_lexer build_lexer(const char* name, const plov_rem_lexer_entry* entries, size_t count,
                           plov_rem_tokenizer_fn fallback) {
  plov_rem_lexer l{};
  l.name = name;
  // Filling all slots with the fallback first means that no byte dispatches to a null tokenizer;
  // the entries then overwrite their own slots.
  for (auto& f : l.dispatch) f = fallback;
  for (size_t i = 0; i < count; i++) l.dispatch[entries[i].c] = entries[i].tokenizer;
  return l;
}

// The table is a function-local static: it is built on the first call and outlives the parsers
// that point to it. Characters without an entry, such as ']', '}', '-' and '^', are literals
// outside brackets.
const plov_rem_lexer& default_lexer() {
  static const plov_rem_lexer_entry entries[] = {
      {'(', tok_open},   {')', tok_close},       {'|', tok_alternate}, {'*', tok_kleene},   {'.', tok_dot},
      {'\\', tok_escape}, {'[', tok_bracket},    {'{', tok_braces},    {'?', tok_question}, {'+', tok_plus},
  };
  static const plov_rem_lexer l = build_lexer("default_lexer_array", entries, std::size(entries), tok_simple);
  return l;
}

// Only three characters are special between brackets, so "[.*]" is a set of a dot and a star.
const plov_rem_lexer& bracket_lexer() {
  static const plov_rem_lexer_entry entries[] = {{']', tok_close_bracket}, {'-', tok_hyphen}, {'\\', tok_escape}};
  static const plov_rem_lexer l = build_lexer("bracket_lexer_array", entries, std::size(entries), tok_simple);
  return l;
}

// Characters without an entry fall back to tok_simple, which is what makes "\." and "\(" literals.
const plov_rem_lexer& escape_lexer() {
  static const plov_rem_lexer_entry entries[] = {
      {'0', tok_octal}, {'1', tok_octal}, {'2', tok_octal}, {'3', tok_octal}, {'4', tok_octal},  {'5', tok_octal},
      {'6', tok_octal}, {'7', tok_octal}, {'x', tok_hex},   {'a', tok_named}, {'e', tok_named},  {'f', tok_named},
      {'n', tok_named}, {'r', tok_named}, {'t', tok_named}, {'d', tok_class}, {'D', tok_class},  {'w', tok_class},
      {'W', tok_class}, {'s', tok_class}, {'S', tok_class}, {'c', tok_control},
  };
  static const plov_rem_lexer l = build_lexer("escape_lexer_array", entries, std::size(entries), tok_simple);
  return l;
}

void range_free(void* r) { plov_pmglob_range_destroy(static_cast<plov_pmglob_range*>(r)); }

// Stands in where a client supplies no evaluator. Being non-null, it also marks the kind as one
// whose evaluator plov_rem_parser_create may replace. Returning the left operand keeps one result
// on the operand stack.
plov_rem_token* dummy_eval(plov_rem_token*, plov_rem_parser*, plov_rem_token* left, plov_rem_token*) {
  PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: using dummy eval\n", __func__);
  plov_assert_report(__func__, "using dummy eval", kFile, __LINE__);
  return left;
}

// Indexed by token kind, so the rows must follow the order of the kind constants. A higher
// precedence binds tighter: in "a|bc*" the star (300) is evaluated first, then the concatenation
// (200), then the alternation (100). An open parenthesis has 0, so an arriving operator does not
// evaluate past it.
const plov_rem_kind_info kKinds[PLOV_TOK_KINDS] = {
    {"OPERAND", -1, 3, plov_rem_syntax_handle_operand, 0, nullptr, nullptr},
    {"CHAR OPERAND", -1, 3, plov_rem_syntax_dummy, 0, nullptr, nullptr},
    {"RANGE OPERAND", -1, 3, plov_rem_syntax_dummy, 0, range_free, nullptr},
    {"OPEN_PAREN", 0, 0, plov_rem_syntax_handle_open_paren, 0, nullptr, nullptr},
    {"CLOSE_PAREN", -1, 2, plov_rem_syntax_handle_close_paren, 0, nullptr, nullptr},
    {"ALTERNATE", 100, 1, plov_rem_syntax_handle_operator, 2, nullptr, dummy_eval},
    {"CONCAT", 200, 1, plov_rem_syntax_handle_operator, 2, nullptr, dummy_eval},
    {"KLEENE (*)", 300, 2, plov_rem_syntax_handle_operator, 1, nullptr, dummy_eval},
    {"HYPHEN (range in [])", -1, 1, plov_rem_syntax_handle_operator, 0, nullptr, nullptr},
    {"CLOSE_BRACKET", 0, 2, plov_rem_syntax_handle_open_paren, 0, nullptr, nullptr},
    {"UNARY QUANTIFIER", 300, 2, plov_rem_syntax_handle_operator, 1, nullptr, dummy_eval},
    {"BINARY QUANTIFIER", 300, 2, plov_rem_syntax_handle_operator, 1, nullptr, dummy_eval},
    {"MIN QUANTIFIER", 300, 2, plov_rem_syntax_handle_operator, 1, nullptr, dummy_eval},
};

// Pushing is done at the front, so the first node is the top of the stack. Callers read a null
// result as an empty stack.
plov_rem_token* top_operator(const plov_rem_parser* p) {
  return static_cast<plov_rem_token*>(list_data(list_next(p->operators)));
}

// Evaluates the top operator; one whose kind has no evaluation function
// (a "]" pushed there) would never leave the stack, so it is refused.
int eval_top(plov_rem_parser* p) {
  plov_rem_token* top = top_operator(p);
  if (!p->kinds[top->kind].eval) {
    syntax_error(p, "Illegal sequence: operator without evaluation");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: syntax error: %s cannot be evaluated\n", __func__,
               p->kinds[top->kind].name);
    return -1;
  }
  return plov_rem_operator_eval(p, top);
}

}  // namespace

// The pattern, the exclusion string, the multi word and the client table are kept as pointers, not
// copied, so they must stay valid for as long as the parser is used.
plov_rem_parser* plov_rem_parser_create(const unsigned char* pattern, size_t length, int flags,
                                        const char* dot_exclusions, unsigned* multi, const plov_rem_client* client) {
  auto* p = static_cast<plov_rem_parser*>(plov_alloc(sizeof(plov_rem_parser), __func__, 0, kFile, __LINE__));
  if (!p) return nullptr;
  p->flags = flags;
  p->multi = multi;
  p->operands = list_new();
  p->operators = list_new();
  p->lexer = &default_lexer();
  // Each parser gets its own copy of the table because the client's functions are written into it
  // below.
  memcpy(p->kinds, kKinds, sizeof(kKinds));
  p->cursor = pattern;
  // A null pattern counts as empty whatever length was given; plov_rem_parse then fails with an
  // unexpected end.
  p->left = pattern ? length : 0;
  p->error = {0, nullptr};
  p->dot_exclusions = dot_exclusions;
  p->client = client;
  if (client) {
    // Replaces only evaluators that already exist, so a client cannot make a parenthesis or an
    // operand evaluable. Entries the client leaves null keep dummy_eval.
    for (int k = 0; k < PLOV_TOK_KINDS; k++)
      if (client->eval[k] && p->kinds[k].eval) p->kinds[k].eval = client->eval[k];
    p->kinds[PLOV_TOK_OPERAND].destructor = client->operand_destructor;
  }
  if (!p->operands || !p->operators) {
    plov_rem_parser_destroy(p);
    return nullptr;
  }
  return p;
}

void plov_rem_parser_destroy(plov_rem_parser* p) {
  if (!p) return;
  // After a failed parse both stacks may still hold tokens. They are destroyed before the lists,
  // and while the kind table is still there to supply their destructors.
  void* t = nullptr;
  while (list_pop_front(p->operands, &t)) plov_rem_token_destroy(p, static_cast<plov_rem_token*>(t));
  while (list_pop_front(p->operators, &t)) plov_rem_token_destroy(p, static_cast<plov_rem_token*>(t));
  list_destroy(p->operands);
  list_destroy(p->operators);
  plov_free(p, sizeof(*p), "plov_rem_parser_create", kFile, __LINE__);
}

// The returned pointer refers to the pattern itself and stays valid after the cursor moves on,
// which the digit loops use. The end is found by count, so a zero byte in a pattern is an ordinary
// character.
const unsigned char* plov_rem_parser_get_current_char(plov_rem_parser* p) {
  if (p->left == 0) {
    PLOV_TRACE(PLOV_LVL_PROGRESS, "K_REM", "%s: no chars left, returning NULL\n", __func__);
    return nullptr;
  }
  const unsigned char* c = p->cursor++;
  p->left--;
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_REM", "%s: getting char %u(%c)\n", __func__, *c, pc(*c));
  return c;
}

const unsigned char* plov_rem_parser_glimpse_current_char(plov_rem_parser* p) {
  if (p->left == 0) return nullptr;
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_REM", "%s: glimpse char %u(%c)\n", __func__, *p->cursor, pc(*p->cursor));
  return p->cursor;
}

// A code of 1 marks an internal error, which is also sent to the assertion report; 0 marks a fault
// in the pattern. A null allowed list accepts any character and leaves just the end-of-pattern
// check.
int plov_rem_parser_verify_char(const unsigned char* c, plov_rem_parser* p, const char* allowed, const char* caller,
                                int code) {
  if (!c) {
    plov_set_error(&p->error, code, "unexpected end of pattern");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: unexpected end of pattern in %s()\n", __func__, caller);
    if (code == 1) plov_assert_report(caller, "internal error: unexpected end of pattern", kFile, __LINE__);
    return -1;
  }
  if (allowed && !strchr(allowed, *c)) {
    plov_set_error(&p->error, code, "unexpected character");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_REM",
               "%s: unexpected char in %s() - %u(%c) instead of one of the following:%s\n", __func__, caller, *c,
               pc(*c), allowed);
    if (code == 1) plov_assert_report(caller, "internal error: unexpected character", kFile, __LINE__);
    return -1;
  }
  return 0;
}

plov_rem_token* plov_rem_parser_get_next_token(plov_rem_parser* p) {
  const unsigned char* c = plov_rem_parser_glimpse_current_char(p);
  if (plov_rem_parser_verify_char(c, p, nullptr, __func__, 0) != 0) return nullptr;
  // The tokenizer has to consume at least one character when it succeeds, because the loop in
  // plov_rem_parse ends only when none are left. The start is remembered so the trace can show
  // what was consumed.
  const unsigned char* from = p->cursor;
  plov_rem_token* t = p->lexer->dispatch[*c](p);
  if (QxMaxLevel >= PLOV_LVL_PROGRESS && plov_trace_enabled(PLOV_LVL_PROGRESS, "K_REM")) {
    plov_print("*** %s: tokenized: ", __func__);
    plov_print_cont("\"");
    const size_t n = static_cast<size_t>(p->cursor - from);
    for (size_t i = 0; i < n; i++) {
      if (plov_is_printable(from[i])) plov_print_cont("%c", from[i]);
      else plov_print_cont("\\x%x", from[i]);
    }
    plov_print_cont("\"");
    if (t) plov_print_cont(" (%u chars) to %s\n", static_cast<unsigned>(n), p->kinds[t->kind].name);
    else plov_print_cont(" (%u chars) to  NULL\n", static_cast<unsigned>(n));
  }
  return t;
}

// The token takes over data only on success; after a null return the caller still owns it, as
// range_token shows.
plov_rem_token* plov_rem_token_create_2_extra_datas(plov_rem_parser* p, int kind, void* data, uintptr_t extra) {
  auto* t = static_cast<plov_rem_token*>(
      plov_alloc(sizeof(plov_rem_token), "plov_rem_token_create_2_extra_datas", 0, kFile, __LINE__));
  if (!t) {
    plov_set_error(&p->error, 1, "REM parser failed to allocate memory");
    return nullptr;
  }
  t->flags = 0;
  t->kind = kind;
  t->data = data;
  t->extra = extra;
  return t;
}

void plov_rem_token_destroy(plov_rem_parser* p, plov_rem_token* t) {
  if (!t) return;
  const plov_rem_destroy_fn d = p->kinds[t->kind].destructor;
  // The destructor depends on the kind, so a token must not change kind while it owns data.
  // Whoever takes the data over sets PLOV_TOK_CONSUMED, and then only the token itself is freed.
  if (!(t->flags & PLOV_TOK_CONSUMED) && d && t->data) d(t->data);
  plov_free(t, sizeof(*t), "plov_rem_token_create_2_extra_datas", kFile, __LINE__);
}

// The handlers take ownership of the token even when they fail, so a caller must not destroy it
// after -1.
int plov_rem_syntax_handle_operand(plov_rem_parser* p, plov_rem_token* t) {
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_REM", "%s: pushing into operands stack\n", __func__);
  if (!list_push_front(p->operands, t)) {
    plov_set_error(&p->error, 1, "REM parser failed to allocate memory");
    plov_rem_token_destroy(p, t);
    return -1;
  }
  return 0;
}

// Pushes without evaluating anything, so operators from before a "(" wait beneath it until the
// group is closed. plov_rem_syntax_handle_operator uses it for its own final push.
int plov_rem_syntax_handle_open_paren(plov_rem_parser* p, plov_rem_token* t) {
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_REM", "%s: pushing into operator stack\n", __func__);
  if (!list_push_front(p->operators, t)) {
    plov_set_error(&p->error, 1, "REM parser failed to allocate memory");
    plov_rem_token_destroy(p, t);
    return -1;
  }
  return 0;
}

// Evaluates operators down to the matching "(" and then drops both parentheses. For "a(b|c)" the
// alternation is reduced to one operand here, while the concatenation with 'a' stays below for
// later.
int plov_rem_syntax_handle_close_paren(plov_rem_parser* p, plov_rem_token* t) {
  for (;;) {
    plov_rem_token* top = top_operator(p);
    if (!top) {
      syntax_error(p, "Did not find a correlating '(' for ')' ");
      PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: syntax error. Did not find a correlating '(' for ')' \n", __func__);
      plov_rem_token_destroy(p, t);
      return -1;
    }
    if (top->kind == PLOV_TOK_OPEN_PAREN) {
      list_pop_front_data(p->operators);
      plov_rem_token_destroy(p, top);
      plov_rem_token_destroy(p, t);
      return 0;
    }
    // A successful evaluation takes the operator off the stack, so each pass brings the loop
    // nearer to the "(" or to an empty stack.
    if (eval_top(p) != 0) {
      plov_rem_token_destroy(p, t);
      return -1;
    }
  }
}

int plov_rem_syntax_handle_operator(plov_rem_parser* p, plov_rem_token* t) {
  const int n = p->kinds[t->kind].precedence;
  while (plov_rem_token* top = top_operator(p)) {
    const int prec = p->kinds[top->kind].precedence;
    if (prec == -1 || n == -1) {
      plov_assert_report("plov_rem_syntax_compare_precedence",
                         "plov_rem_syntax_compare_precedence called with precedence ILLEGAL", kFile, __LINE__);
      syntax_error(p, "Illegal sequence");
      plov_rem_token_destroy(p, t);
      return -1;
    }
    // Equal precedence evaluates the stacked operator first, which makes operators group to the
    // left: "a|b|c" becomes (a|b)|c. With "ab|c" the arriving 100 is not above 200, so "ab" is
    // joined first; with "a|bc" the 200 is above 100 and the alternation waits.
    if (n > prec) break;
    if (eval_top(p) != 0) {
      plov_rem_token_destroy(p, t);
      return -1;
    }
  }
  return plov_rem_syntax_handle_open_paren(p, t);
}

// Raw character and range tokens have this handler because they must first become operands through
// the client; reaching it is an internal error.
int plov_rem_syntax_dummy(plov_rem_parser* p, plov_rem_token* t) {
  plov_assert_report(__func__, "This function should not be called", kFile, __LINE__);
  syntax_error(p, "Illegal sequence");
  plov_rem_token_destroy(p, t);
  return -1;
}

int plov_rem_operator_eval(plov_rem_parser* p, plov_rem_token* op) {
  const plov_rem_kind_info& k = p->kinds[op->kind];
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_REM", "%s: handling %s\n", __func__, k.name);
  if (k.operands >= 3) {
    plov_assert_report(__func__, "more than 2 operands", kFile, __LINE__);
    return -1;
  }
  // Counted before anything is popped, so on failure the operator and the operands stay on their
  // stacks and are freed with the parser.
  const unsigned have = static_cast<unsigned>(list_count(p->operands));
  if (have < k.operands) {
    syntax_error(p, "Not enough operands for the operator");
    PLOV_TRACE(PLOV_LVL_ERROR, "K_REM",
               "%s: syntax error - %s requires %u operands, and there are only %u operands in the stack\n", __func__,
               k.name, k.operands, have);
    return -1;
  }
  if (!k.eval) return 0;
  // From here the operator belongs to this function, which destroys it once the evaluation is
  // over.
  if (top_operator(p) == op) list_pop_front_data(p->operators);
  // The operand pushed last comes off first, so for "a|b" the first pop gives b as the right side
  // and the second gives a. A postfix operator pops once, and its operand is passed in the
  // evaluator's left position.
  auto* right = k.operands >= 1 ? static_cast<plov_rem_token*>(list_pop_front_data(p->operands)) : nullptr;
  auto* left = k.operands == 2 ? static_cast<plov_rem_token*>(list_pop_front_data(p->operands)) : nullptr;
  plov_rem_token* only = left ? left : right;
  plov_rem_token* result = k.eval(op, p, only, left ? right : nullptr);
  PLOV_TRACE(PLOV_LVL_PROGRESS, "K_REM", "%s: Got %s token\n", __func__, result ? p->kinds[result->kind].name : "NULL");
  int rc = 0;
  if (result) rc = plov_rem_syntax_handle_operand(p, result);
  else rc = -1;
  // An evaluator may return one of its operands, which is then back on the stack and must survive.
  // Other operands are destroyed along with their data, so an evaluator that moves data into its
  // result has to flag the operand as consumed.
  if (left != result) plov_rem_token_destroy(p, left);
  if (right != result) plov_rem_token_destroy(p, right);
  plov_rem_token_destroy(p, op);
  if (rc != 0) syntax_error(p, "pattern could not be evaluated");
  return rc;
}

// On success the caller owns the returned token and must destroy it before the parser. On failure
// the result is null, and tokens left on the stacks wait for plov_rem_parser_destroy.
plov_rem_token* plov_rem_parse(plov_rem_parser* p) {
  bool after_operand = false;  // the last token ends an operand
  // Concatenation has no character of its own, so a token is made up wherever an operand or "("
  // directly follows an operand. The handler owns the token once called, so it is not destroyed
  // here.
  auto concat = [&]() -> bool {
    plov_rem_token* c = plov_rem_token_create_2_extra_datas(p, PLOV_TOK_CONCAT, nullptr, 0);
    return c && plov_rem_syntax_handle_operator(p, c) == 0;
  };
  while (p->left > 0) {
    plov_rem_token* t = plov_rem_parser_get_next_token(p);
    if (!t) {
      syntax_error(p, "Illegal sequence");
      return nullptr;
    }
    switch (p->kinds[t->kind].klass) {
      case 3: {  // operand
        if (t->kind != PLOV_TOK_RANGE_OPERAND || !p->client) {
          plov_rem_token_destroy(p, t);
          syntax_error(p, "Illegal sequence");
          return nullptr;
        }
        // The range token is destroyed right after this call, so a client that wants to keep the
        // set itself must flag the token as consumed.
        plov_rem_token* o = p->client->make_operand(p, t);
        plov_rem_token_destroy(p, t);
        if (!o) {
          syntax_error(p, "pattern could not be evaluated");
          return nullptr;
        }
        // Must run before the new operand is pushed. In "a*b" the concatenation (200) makes the
        // waiting star (300) evaluate now, while 'a' is on top; with 'b' already pushed, the star
        // would apply to 'b'.
        if (after_operand && !concat()) {
          plov_rem_token_destroy(p, o);
          return nullptr;
        }
        if (plov_rem_syntax_handle_operand(p, o) != 0) return nullptr;
        after_operand = true;
        break;
      }
      case 0:  // "("
        // The concatenation goes below the "(", so it joins the whole group to what precedes it.
        // Placed above, it would be evaluated at the ")" as part of the group.
        if (after_operand && !concat()) {
          plov_rem_token_destroy(p, t);
          return nullptr;
        }
        if (p->kinds[t->kind].handler(p, t) != 0) return nullptr;
        after_operand = false;
        break;
      default:  // ")", "|" and the postfix operators need an operand before them
        // Refuses "*a", "a||b" and "()", where no operand stands directly before the token. A
        // closing parenthesis is exempt from the evaluator test because its handler evaluates
        // other operators and not itself.
        if (!after_operand || (t->kind != PLOV_TOK_CLOSE_PAREN && p->kinds[t->kind].eval == nullptr)) {
          syntax_error(p, "Not enough operands for the operator");
          PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: syntax error - %s without an operand before it\n", __func__,
                     p->kinds[t->kind].name);
          plov_rem_token_destroy(p, t);
          return nullptr;
        }
        {
          const bool binary = p->kinds[t->kind].klass == 1;
          if (p->kinds[t->kind].handler(p, t) != 0) return nullptr;
          // After "|" a new operand is needed, whereas ")" and the postfix operators complete one,
          // so an operand after them gets a concatenation.
          after_operand = !binary;
        }
        break;
    }
  }
  // Catches an empty pattern and one that stops after "|" or "(", before evaluation starts on too
  // few operands.
  if (!after_operand) {
    syntax_error(p, "unexpected end of pattern");
    return nullptr;
  }
  // Evaluates what is still waiting, tightest first, since the stack holds rising precedences from
  // bottom to top. A "(" found here was not closed.
  while (plov_rem_token* top = top_operator(p)) {
    if (top->kind == PLOV_TOK_OPEN_PAREN) {
      syntax_error(p, "Did not find a correlating ')' for '('");
      PLOV_TRACE(PLOV_LVL_ERROR, "K_REM", "%s: syntax error. Did not find a correlating ')' for '('\n", __func__);
      return nullptr;
    }
    if (eval_top(p) != 0) return nullptr;
  }
  if (list_count(p->operands) != 1) {
    syntax_error(p, "Illegal sequence");
    return nullptr;
  }
  return static_cast<plov_rem_token*>(list_pop_front_data(p->operands));
}
