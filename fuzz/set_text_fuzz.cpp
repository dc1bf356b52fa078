// Parses arbitrary text as a set object; whatever parses must print, parse
// back to the same graph (same names, order and sharing) and print to the
// same text again, with and without the "_" attributes. The one change the
// writer makes is a double quote in a name, written as a single quote; an
// object shared under such a name may then be written out again in full.
// Without the "_" attributes an object may lose all of its attributes: it
// reads back as one without any and prints shorter, so there the text is
// stable from the second print on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/data/yxset_io.h"
#include "tests/foundation/data/set_shape.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "set_text: %s\n%s\n", what, detail.c_str());
  abort();
}

std::string print(yxset* set, int flags) {
  char* text = yxset_print_buf(0, nullptr, nullptr, set, nullptr, flags);
  if (!text) fail("a parsed set does not print", "");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  yxset* first = yxset_parse_str(input.c_str());
  if (!first) return 0;
  for (int flags : {0, YXSET_PRINT_SKIP_HIDDEN}) {
    std::string text = print(first, flags);
    yxset* second = yxset_parse_str(text.c_str());
    if (!second) fail("printed text does not parse", text);
    if (flags == 0) {
      bool quotes = input.find('"') != std::string::npos;
      std::string diff =
          qtest::SetShape(quotes ? qtest::Sharing::kSplits : qtest::Sharing::kSame).compare(first, second);
      if (!diff.empty()) fail("graphs differ after a round trip", diff + "\n" + text);
    }
    std::string again = print(second, flags);
    if (flags == 0 && again != text) fail("second print differs", text + "----\n" + again);
    yxset* third = yxset_parse_str(again.c_str());
    if (!third) fail("second print does not parse", again);
    if (print(third, flags) != again) fail("third print differs", again);
    std::string diff = qtest::SetShape(qtest::Sharing::kSame).compare(second, third);
    if (!diff.empty()) fail("second round trip changes the graph", diff + "\n" + again);
    yxset_release(third);
    yxset_release(second);
  }
  yxset_release(first);
  return 0;
}
