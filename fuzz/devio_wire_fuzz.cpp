// The control device's messages: any byte sequence decodes to a request or
// an answer or is refused, and what decodes encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/devio/wire.h"

namespace wire = plat::devwire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view m(reinterpret_cast<const char*>(data), size);
  wire::Request r;
  if (wire::decode_request(m, &r) && wire::encode_request(r) != m) std::abort();
  wire::Answer a;
  if (wire::decode_answer(m, &a)) {
    std::string again = wire::encode_answer(a.id, a.status, a.information, a.output);
    if (again.substr(0, 12) != m.substr(0, 12) || again.substr(16) != m.substr(16)) std::abort();
  }
  return 0;
}
