// The generated PAC script from any bypass and proxy lists the user's
// settings may hold: every text lands inside a closed string literal, so
// the script's structure is the generator's whatever the lists say. The
// input is "<bypass list>\0<proxy list>"; server and port parsing reads it
// too.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/proxyimg/proxy_image.h"

namespace {

// Scans the generated text as JavaScript string literals go: a literal must
// close on its own line, and the text must end outside one.
void check_literals(const std::string& s) {
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (quote) {
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '\n' || c == '\r' || c < 0x20 || c >= 0x7f || c == '<') abort();
      if (c == static_cast<unsigned char>(quote)) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = static_cast<char>(c);
    }
  }
  if (quote) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string bypass = in.substr(0, nul);
  std::string proxy = nul == std::string::npos ? std::string("p.example:1") : in.substr(nul + 1);
  const prx_enc_range ranges[] = {{0x0A000000, 0xFF000000}, {0xC0000201, 0xFFFFFFFF}};
  prx_pac_params p;
  p.ranges = ranges;
  p.count = 2;
  p.peer_ip = 0xC0000201;
  p.rename = true;
  p.manual_flag = true;
  p.proxy_list = proxy;
  p.bypass_list = bypass;
  check_literals(prx_pac_text(std::string(), p));
  check_literals(prx_manual_pac_text(proxy, proxy, true));
  check_literals(prx_manual_pac_text(bypass, std::string(), false));
  char server[PRX_TEXT];
  std::uint32_t port = 0;
  if (prx_parse_serverNport(proxy.c_str(), server, sizeof server, &port) == PRX_PARSE_OK && port > 65535) abort();
  return 0;
}
