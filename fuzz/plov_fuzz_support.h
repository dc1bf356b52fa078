// Shared checks of the pattern fuzz targets: what the string finder and
// the special-characters evaluator say about a pattern must hold for every
// subject the compiled pattern matches whole.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dormant/plov/plov.h"
#include "dormant/plov/plov_lss.h"
#include "foundation/data/dlist.h"

namespace plovfuzz {

// Inputs are cut to these, and the automata of one pattern to this many
// states, so no input can take long or much memory.
constexpr size_t kMaxPattern = 192;
constexpr size_t kMaxSubject = 512;
constexpr unsigned kStateLimit = 3000;

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "plov fuzz: %s\n", what);
    std::abort();
  }
}

struct Strings {
  std::vector<std::pair<std::string, int>> items;
  bool ok = false;
};

inline Strings from_list(dlist* l) {
  Strings s;
  if (!l) return s;
  s.ok = true;
  for (dlist_node* n = list_next(l); n; n = list_next(n)) {
    auto* c = static_cast<plov_pm_lss_candidate*>(list_data(n));
    check(c->length >= 0 && (c->length == 0 || c->bytes), "candidate bytes");
    s.items.emplace_back(std::string(reinterpret_cast<char*>(c->bytes), static_cast<size_t>(c->length)), c->flags);
  }
  return s;
}

// Everything the pattern's clients derive from it.
struct Derived {
  plov_pattern* pat = nullptr;
  Strings single, multi, special;
  Derived(const unsigned char* p, size_t n) {
    plov_error e = {0, nullptr};
    plov_compile_options o = {0, nullptr, kStateLimit};
    pat = plov_pattern_compile(p, n, &o, &e);
    check(pat || e.message, "refused without a message");
    plov_pm_lss* s = plov_pm_lss_find(p, n, nullptr, &e);
    if (s) single = from_list(s->can_list);
    plov_pm_lss_destroy(s);
    unsigned flags = 0;
    s = plov_pm_lss_find(p, n, &flags, &e);
    if (s) multi = from_list(s->can_list);
    plov_pm_lss_destroy(s);
    dlist* l = plov_pm_special_chars_find(p, n, &e);
    special = from_list(l);
    list_destroy(l);
  }
  ~Derived() { plov_pattern_destroy(pat); }
  Derived(const Derived&) = delete;
  Derived& operator=(const Derived&) = delete;

  bool whole(const std::string& s) const {
    return plov_pattern_match_whole(pat, reinterpret_cast<const unsigned char*>(s.data()), s.size()) == 1;
  }
  bool search(const std::string& s) const {
    return plov_pattern_search(pat, reinterpret_cast<const unsigned char*>(s.data()), s.size()) == 1;
  }

  // The strings of a pattern of literals each match it whole.
  void check_strings() const {
    if (!pat) return;
    for (const auto& [text, flags] : special.items) check(whole(text), "special string does not match");
    for (const auto& [text, flags] : multi.items) check(whole(text), "multi string does not match");
  }

  // A subject the pattern matches whole contains every string the finder
  // found, at its start or end as the flags say; and for a pattern of
  // literals it is one of them.
  void check_subject(const std::string& s) const {
    if (!pat) return;
    const bool w = whole(s);
    check(!w || search(s), "matches whole but not somewhere");
    if (!w) return;
    for (const auto& [text, flags] : single.items) {
      check(s.find(text) != std::string::npos, "subject lacks a required string");
      if (flags & PLOV_LSS_PREFIX) check(s.compare(0, text.size(), text) == 0, "subject lacks the prefix");
      if (flags & PLOV_LSS_SUFFIX)
        check(s.size() >= text.size() && s.compare(s.size() - text.size(), text.size(), text) == 0,
              "subject lacks the suffix");
    }
    if (multi.ok) {
      bool found = false;
      for (const auto& item : multi.items) found = found || item.first == s;
      check(found, "subject is none of the multi strings");
    }
  }
};

}  // namespace plovfuzz
