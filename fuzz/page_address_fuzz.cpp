// The control's page address is outside input: url_canonicalize and
// url_crack read any text. A canonical address is canonical again (the same
// text), holds no blank, control or non-ASCII byte, and cracks into a host
// without user-info.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/urlcanon/urlcanon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string once, twice;
  plat::url_parts parts;
  plat::url_crack(text, &parts);
  if (!plat::url_canonicalize(text, 2048, &once)) return 0;
  for (unsigned char c : once)
    if (c <= 0x20 || c >= 0x7F) {
      fprintf(stderr, "page_address: byte %02x left in %s\n", c, once.c_str());
      abort();
    }
  if (!plat::url_canonicalize(once, 2048, &twice) || twice != once) {
    fprintf(stderr, "page_address: %s canonicalises again to %s\n", once.c_str(), twice.c_str());
    abort();
  }
  if (!plat::url_crack(once, &parts) || parts.host.find('@') != std::string::npos) {
    fprintf(stderr, "page_address: %s cracks to host %s\n", once.c_str(), parts.host.c_str());
    abort();
  }
  return 0;
}
