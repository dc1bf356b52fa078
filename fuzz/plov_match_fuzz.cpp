// Pattern plus subject: the input's first byte gives the pattern's length,
// the rest after the pattern is the subject. The subject is matched whole
// and somewhere, and what the string finder says about the pattern must
// hold for it (and for each of its suffixes and prefixes). Patterns,
// subjects and the automata's states are capped.
#include <cstdint>
#include <string>

#include "foundation/log/qxerror.h"
#include "fuzz/plov_fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QxSetLog("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t n = data[0];
  if (n > size - 1) n = size - 1;
  if (n > plovfuzz::kMaxPattern) n = plovfuzz::kMaxPattern;
  plovfuzz::Derived d(data + 1, n);
  if (!d.pat) return 0;
  std::string subject(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);
  if (subject.size() > plovfuzz::kMaxSubject) subject.resize(plovfuzz::kMaxSubject);
  d.check_strings();
  d.check_subject(subject);
  // Somewhere-matching agrees with trying every piece whole, on a short head.
  const std::string head = subject.substr(0, 24);
  bool any = false;
  for (size_t i = 0; i <= head.size() && !any; i++)
    for (size_t j = i; j <= head.size() && !any; j++) any = d.whole(head.substr(i, j - i));
  plovfuzz::check(any == d.search(head), "search disagrees with whole matches of the pieces");
  return 0;
}
