// Bypass lists of the browser's manual proxy settings: each entry (the
// input up to a NUL) becomes an anchored expression within its allocation
// (twice the entry plus three), which compiles or fails cleanly and matches
// a host (after the NUL) within the engine's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webcontrol/proxy/proxy_detect.h"
#include "webcontrol/regex/regexp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  const size_t entry_len = nul ? static_cast<size_t>(nul - data) : size;
  const std::string entry(reinterpret_cast<const char *>(data), entry_len);
  const std::string host = nul ? std::string(reinterpret_cast<const char *>(nul + 1), size - entry_len - 1)
                               : std::string("10.1.2.3");
  char *expression = wildcard_to_regexp(entry.c_str());
  if (!expression) std::abort();
  const size_t n = std::strlen(expression);
  if (n + 1 > 2 * entry_len + 3 || expression[0] != '^' || expression[n - 1] != '$') std::abort();
  const char *error = nullptr;
  wc_regex::regexp *re = wc_regex::regcomp(expression, &error);
  if (re) {
    wc_regex::regexec(re, host.c_str(), &error);
    std::free(re);
  } else if (!error) {
    std::abort();
  }
  std::free(expression);
  return 0;
}
