// plov_rem: the regular-expression parser of the pattern matcher. A
// character-dispatched tokenizer feeds an operator-precedence evaluator with
// an operand stack and an operator stack; what an operator produces is
// decided by the client's evaluation table (NFA construction, the string
// finder in its two modes, the special-characters evaluator).
//
// Pattern syntax: literals, "." (every character but the dot exclusions),
// "(" ")", "|", "*", "+", "?", "{n}", "{n,}", "{n,m}" (counts at most
// PLOV_REM_MAX_REPEAT), bracket expressions "[...]" with ranges and a leading
// "^", and the escapes \0-\7 (octal), \x.. and \x{..} (hex), \a \e \f \n \r \t,
// \d \D \w \W \s \S and \cX. "^" and "$" are literals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dormant/plov/plov_base.h"

struct dlist;

enum plov_rem_kind {
  PLOV_TOK_OPERAND = 0,
  PLOV_TOK_CHAR_OPERAND,
  PLOV_TOK_RANGE_OPERAND,
  PLOV_TOK_OPEN_PAREN,
  PLOV_TOK_CLOSE_PAREN,
  PLOV_TOK_ALTERNATE,
  PLOV_TOK_CONCAT,
  PLOV_TOK_KLEENE,
  PLOV_TOK_HYPHEN,
  PLOV_TOK_CLOSE_BRACKET,
  PLOV_TOK_UNARY_QUANT,
  PLOV_TOK_BINARY_QUANT,
  PLOV_TOK_MIN_QUANT,
  PLOV_TOK_KINDS
};

enum { PLOV_REM_DOT_ALL = 0x1 };
enum { PLOV_MULTI_NOT_SIMPLE = 0x1, PLOV_MULTI_NOT_MULTI = 0x2 };
// Largest count a brace may give; larger ones are refused.
enum { PLOV_REM_MAX_REPEAT = 1000 };

enum { PLOV_TOK_CONSUMED = 0x1 };

struct plov_rem_token {
  int flags;
  int kind;
  void* data;       // the operand's object, or the first quantifier number
  uintptr_t extra;  // the second quantifier number
};

struct plov_rem_parser;

typedef plov_rem_token* (*plov_rem_eval_fn)(plov_rem_token* op, plov_rem_parser* parser, plov_rem_token* left,
                                            plov_rem_token* right);
typedef int (*plov_rem_handler_fn)(plov_rem_parser* parser, plov_rem_token* token);
typedef void (*plov_rem_destroy_fn)(void* data);
typedef plov_rem_token* (*plov_rem_tokenizer_fn)(plov_rem_parser* parser);

struct plov_rem_kind_info {
  const char* name;
  int precedence;  // -1 none
  int klass;
  plov_rem_handler_fn handler;
  unsigned operands;
  plov_rem_destroy_fn destructor;
  plov_rem_eval_fn eval;
};

// What a client gives the parser: its evaluation functions by kind, the
// conversion of a RANGE OPERAND into its own operand (the range token is
// the client's to mark consumed), and the destructor of its operands.
struct plov_rem_client {
  plov_rem_eval_fn eval[PLOV_TOK_KINDS];
  plov_rem_token* (*make_operand)(plov_rem_parser* parser, plov_rem_token* range);
  plov_rem_destroy_fn operand_destructor;
  void* context;  // the client's own state (the NFA environment)
};

struct plov_rem_lexer_entry {
  unsigned char c;
  plov_rem_tokenizer_fn tokenizer;
};

// A dispatch array of 256 tokenizers, indexed by unsigned character code.
struct plov_rem_lexer {
  const char* name;
  plov_rem_tokenizer_fn dispatch[256];
};

struct plov_rem_parser {
  int flags;
  unsigned* multi;  // the caller's flag word, or null
  dlist* operands;
  dlist* operators;
  const plov_rem_lexer* lexer;
  plov_rem_kind_info kinds[PLOV_TOK_KINDS];
  const unsigned char* cursor;
  size_t left;
  plov_error error;
  const char* dot_exclusions;
  const plov_rem_client* client;
};

// A parser over the pattern with the client's table installed; null when
// memory ran out.
plov_rem_parser* plov_rem_parser_create(const unsigned char* pattern, size_t length, int flags,
                                        const char* dot_exclusions, unsigned* multi, const plov_rem_client* client);
// Destroys the parser and every token its stacks still hold.
void plov_rem_parser_destroy(plov_rem_parser* parser);
// Runs the whole pattern through the parser: the single resulting OPERAND
// token (the caller's), or null with the parser's error record filled.
plov_rem_token* plov_rem_parse(plov_rem_parser* parser);

const unsigned char* plov_rem_parser_get_current_char(plov_rem_parser* parser);
const unsigned char* plov_rem_parser_glimpse_current_char(plov_rem_parser* parser);
int plov_rem_parser_verify_char(const unsigned char* c, plov_rem_parser* parser, const char* allowed,
                                const char* caller, int code);
plov_rem_token* plov_rem_parser_get_next_token(plov_rem_parser* parser);

plov_rem_token* plov_rem_token_create_2_extra_datas(plov_rem_parser* parser, int kind, void* data, uintptr_t extra);
void plov_rem_token_destroy(plov_rem_parser* parser, plov_rem_token* token);

int plov_rem_syntax_handle_operand(plov_rem_parser* parser, plov_rem_token* token);
int plov_rem_syntax_handle_open_paren(plov_rem_parser* parser, plov_rem_token* token);
int plov_rem_syntax_handle_close_paren(plov_rem_parser* parser, plov_rem_token* token);
int plov_rem_syntax_handle_operator(plov_rem_parser* parser, plov_rem_token* token);
int plov_rem_syntax_dummy(plov_rem_parser* parser, plov_rem_token* token);
// Evaluates the operator token on top of the operator stack.
int plov_rem_operator_eval(plov_rem_parser* parser, plov_rem_token* op);

// The quantifier numbers of a quantifier token.
inline unsigned plov_rem_quant_min(const plov_rem_token* t) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(t->data));
}
inline unsigned plov_rem_quant_max(const plov_rem_token* t) { return static_cast<unsigned>(t->extra); }
