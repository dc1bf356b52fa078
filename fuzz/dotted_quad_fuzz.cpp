// parse_dotted_quad reads any text; on every text that inet_pton takes as an
// IPv4 address both give the same address.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/data/set_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t ours = parse_dotted_quad(text.c_str());
  in_addr theirs;
  if (inet_pton(AF_INET, text.c_str(), &theirs) == 1 && theirs.s_addr != ours) {
    fprintf(stderr, "dotted_quad: %s gives %08x, inet_pton %08x\n", text.c_str(), ours, theirs.s_addr);
    abort();
  }
  return 0;
}
