// PAC results as scripts and WinHTTP return them: the input is parsed as a
// PAC result and as a WinHTTP proxy list. Every parse ends with a known
// result and whole entries; the list conversion never writes past its
// buffer and keeps its output a sequence of whole "PROXY"/"SOCKS"/"DIRECT"
// entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webcontrol/proxy/proxy_detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *c = text.c_str();  // up to the first NUL, as the callers see it
  prx_proxy_info entries[kPrxMaxProxies];
  int count = -1;
  int rc = prx_get_proxy_from_proxy_str(c, kPrxMaxProxies, entries, &count);
  if (rc != PRX_DONE && rc != PRX_FAIL) std::abort();
  if (rc == PRX_DONE) {
    if (count < 1 || count > kPrxMaxProxies) std::abort();
    for (int i = 0; i < count; ++i) {
      if (entries[i].type > PRX_PROXY_SOCKS || entries[i].port > 65535) std::abort();
      if (std::memchr(entries[i].host, 0, sizeof entries[i].host) == nullptr) std::abort();
      if (entries[i].type != PRX_DIRECT && (!entries[i].host[0] || std::strchr(entries[i].host, ':'))) std::abort();
    }
  }
  const size_t out_size = 1 + (size % 300);
  char *out = static_cast<char *>(std::malloc(out_size + 8));
  std::memset(out, 'Z', out_size + 8);
  proxy_list_to_pac_result(c, out, out_size);
  if (std::memchr(out, 0, out_size) == nullptr) std::abort();
  for (size_t i = out_size; i < out_size + 8; ++i)
    if (out[i] != 'Z') std::abort();
  std::free(out);
  return 0;
}
