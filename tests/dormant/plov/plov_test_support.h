// Shared pieces of the pattern matcher's tests: compiling a pattern from a
// string, and the counter of live pattern-matcher bytes that shows leaks.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dormant/plov/plov.h"

namespace plovtest {

inline const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct Compiled {
  plov_pattern* pat = nullptr;
  plov_error error = {0, nullptr};
  explicit Compiled(const std::string& pattern, unsigned limit = 0) {
    plov_compile_options o = {0, nullptr, limit};
    pat = plov_pattern_compile(u(pattern), pattern.size(), &o, &error);
  }
  ~Compiled() { plov_pattern_destroy(pat); }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  bool search(const std::string& s) const { return plov_pattern_search(pat, u(s), s.size()) == 1; }
  bool whole(const std::string& s) const { return plov_pattern_match_whole(pat, u(s), s.size()) == 1; }
  std::string message() const { return error.message ? error.message : ""; }
};

}  // namespace plovtest
