// The INF reader of the SetupAPI stand-in: any text gives a parse or a
// refusal, never a crash; a parsed file's lines keep to the reader's rules
// (keys trimmed, no NUL anywhere).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/setupapi/inf.h"
#include "platform/setupapi/setupapi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  plat::setupapi::inf_file inf;
  if (!plat::setupapi::inf_parse(text, &inf)) return 0;
  for (const auto& [name, lines] : inf.sections) {
    for (const plat::setupapi::inf_line& l : lines) {
      if (l.key.find('\0') != std::string::npos) abort();
      if (!l.key.empty() && (l.key.front() == ' ' || l.key.back() == ' ')) abort();
      for (const std::string& f : l.fields) plat::setupapi::valid_hardware_id(f);
      inf.value(name, l.key);
    }
  }
  return 0;
}
