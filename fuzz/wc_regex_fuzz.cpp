// The control's regular expressions: the input is a pattern, a NUL byte and
// a subject. Compilation must fail cleanly or give a program whose match
// ends within the engine's step and depth limits (no stack overflow, no
// exponential time), reading only inside the subject.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webcontrol/regex/regexp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  const size_t pattern_len = nul ? static_cast<size_t>(nul - data) : size;
  const std::string pattern(reinterpret_cast<const char *>(data), pattern_len);
  const std::string subject = nul ? std::string(reinterpret_cast<const char *>(nul + 1), size - pattern_len - 1)
                                  : std::string("proxy.corp.example.com");
  const char *error = nullptr;
  wc_regex::regexp *r = wc_regex::regcomp(pattern.c_str(), &error);
  if (r == nullptr) {
    if (error == nullptr) std::abort();  // every failure has its message
    return 0;
  }
  const int found = wc_regex::regexec(r, subject.c_str(), &error);
  if (found) {
    // The whole match lies inside the subject, in order.
    const char *begin = subject.c_str(), *end = begin + std::strlen(begin);
    if (error != nullptr || r->startp[0] < begin || r->endp[0] > end || r->startp[0] > r->endp[0]) std::abort();
  }
  std::free(r);
  return 0;
}
