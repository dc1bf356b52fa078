// Prints "code<TAB>text" for every code that reason_text knows, in order, for
// the row-by-row check of the reason table.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "foundation/messaging/reason.h"

int main() {
  // Every code the table could hold, and the edges of the 32-bit range.
  for (std::uint32_t code = 0; code <= 100000; ++code) {
    const char* text = reason_text(code);
    if (std::strcmp(text, "unknown") != 0) std::printf("%u\t%s\n", code, text);
  }
  for (std::uint32_t code : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
    if (std::strcmp(reason_text(code), "unknown") != 0) std::printf("%u\t%s\n", code, reason_text(code));
  return 0;
}
