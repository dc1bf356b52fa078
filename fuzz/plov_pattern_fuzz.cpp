// Pattern text: compiled, and run through the string finder in both modes
// and the special-characters evaluator; the strings these find must match
// the compiled pattern. Patterns are cut to a fixed size and their automata
// to a fixed number of states.
#include <cstdint>

#include "foundation/log/qxerror.h"
#include "fuzz/plov_fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QxSetLog("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > plovfuzz::kMaxPattern) size = plovfuzz::kMaxPattern;
  plovfuzz::Derived d(data, size);
  d.check_strings();
  if (d.pat) d.check_subject("");
  return 0;
}
