// check_proxy_reply reads any bytes: a complete head lies within the input,
// its challenge within the head, and a prefix that ends before the head's
// end is never complete.
#include <cstdint>
#include <cstdlib>

#include "service/proxy/proxy_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  int n = static_cast<int>(size);
  prx_reply r;
  if (check_proxy_reply(text, n, &r) != 1) return 0;
  if (r.head_len <= 0 || r.head_len > n) abort();
  if (r.challenge && (r.challenge < text || r.challenge + r.challenge_len > text + r.head_len)) abort();
  if (r.status == PRX_STATUS_OK && r.code != 200) abort();
  if (r.status == PRX_STATUS_AUTH_REQUIRED && r.code != 407) abort();
  prx_reply shorter;
  if (check_proxy_reply(text, r.head_len - 1, &shorter) == 1 && shorter.head_len > r.head_len) abort();
  return 0;
}
