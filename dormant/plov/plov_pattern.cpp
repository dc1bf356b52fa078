/*
 * Compiles a pattern into two DFAs and runs subjects through them. Compilation has the parser
 * build one NFA through the NFA client, then converts that NFA twice, once for whole-subject
 * matching and once for searching. The limit stored in the pattern is handed to each conversion,
 * and a failure at any stage destroys the half-built pattern and reports through the caller's
 * error. Both match entry points go through run, which picks the automaton and updates the
 * counters.
 */
#include "dormant/plov/plov.h"

#include "dormant/plov/plov_dfa.h"
#include "dormant/plov/plov_rem.h"

namespace {
constexpr const char* kFile = "plov_pattern";
constexpr unsigned kDefaultStateLimit = 20000;
}  // namespace

struct plov_pattern {
  plov_dfa_limit limit;
  plov_dfa* whole;   // anchored at both ends
  plov_dfa* search;  // finds a match anywhere
  plov_pm_stats stats;
};

plov_pattern* plov_pattern_compile(const unsigned char* pattern, size_t length, const plov_compile_options* options,
                                   plov_error* error) {
  // Null options act like all-zero ones: flags 0, kDefaultStateLimit states, and newline as the
  // dot exclusion.
  const plov_compile_options none = {0, nullptr, 0};
  if (!options) options = &none;
  auto* pat = static_cast<plov_pattern*>(plov_alloc(sizeof(plov_pattern), __func__, 0, kFile, __LINE__));
  if (!pat) {
    plov_set_error(error, 1, "REM parser failed to allocate memory");
    return nullptr;
  }
  *pat = {};
  pat->limit.limit = options->state_limit ? options->state_limit : kDefaultStateLimit;
  // Holds the error outside the parser, whose own error record is freed before the caller's is
  // filled in.
  plov_error local = {0, nullptr};
  plov_nfa_env env = {nullptr, 0};
  env.dfa = plov_dfa_create(0, 0, 0, &pat->limit, &local);
  plov_rem_client client = plov_nfa_client(&env);
  plov_rem_parser* p = env.dfa ? plov_rem_parser_create(pattern, length, options->flags,
                                                        options->dot_exclusions ? options->dot_exclusions : "\n",
                                                        nullptr, &client)
                               : nullptr;
  if (!p) {
    plov_set_error(&local, 1, "REM parser failed to allocate memory");
  } else {
    env.dfa->error = &p->error;
    plov_rem_token* t = plov_rem_parse(p);
    if (t) {
      // Marks the NFA as taken, so destroying the token leaves it alive for the two conversions
      // below.
      t->flags |= PLOV_TOK_CONSUMED;
      auto* nfa = static_cast<plov_nfa*>(t->data);
      plov_rem_token_destroy(p, t);
      pat->whole = plov_nfa_to_dfa(nfa, 0, &pat->limit, &p->error);
      // Built only after whole succeeds, so a non-null search means both DFAs exist; the test
      // further down relies on that.
      pat->search = pat->whole ? plov_nfa_to_dfa(nfa, 1, &pat->limit, &p->error) : nullptr;
      plov_nfa_destroy(nfa);
      if (!pat->search) plov_set_error(&p->error, 2, "This pattern is too complex. Consider rewriting the pattern.");
    } else {
      plov_set_error(&p->error, 0, "Illegal sequence");
    }
    plov_set_error(&local, p->error.code, p->error.message);
    plov_rem_parser_destroy(p);
  }
  plov_dfa_destroy(env.dfa);
  if (!pat->search) {
    plov_set_error(error, local.code, local.message);
    plov_pattern_destroy(pat);
    return nullptr;
  }
  return pat;
}

void plov_pattern_destroy(plov_pattern* pattern) {
  if (!pattern) return;
  plov_dfa_destroy(pattern->whole);
  plov_dfa_destroy(pattern->search);
  plov_free(pattern, sizeof(*pattern), "plov_pattern_compile", kFile, __LINE__);
}

namespace {
int run(plov_pattern* pat, const unsigned char* subject, size_t length, int search) {
  const int m = plov_dfa_match(search ? pat->search : pat->whole, subject, length, search);
  pat->stats.attempts++;
  // The result is added as a number, so matches grows by 1 for a result of 1 and stays put for 0.
  pat->stats.matches += static_cast<unsigned>(m);
  pat->stats.bytes += static_cast<unsigned>(length);
  return m;
}
}  // namespace

int plov_pattern_search(plov_pattern* pattern, const unsigned char* subject, size_t length) {
  return run(pattern, subject, length, 1);
}

int plov_pattern_match_whole(plov_pattern* pattern, const unsigned char* subject, size_t length) {
  return run(pattern, subject, length, 0);
}

const plov_pm_stats* plov_pattern_stats(const plov_pattern* pattern) { return &pattern->stats; }

unsigned plov_pattern_states(const plov_pattern* pattern) {
  return pattern->whole->next_id + pattern->search->next_id;
}
