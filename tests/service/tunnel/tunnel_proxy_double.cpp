// The proxy image double: records what the tunnel asks of it (see
// fake_proxy_calls), linked in place of svc_proxyimg.
#include <cstdio>
#include <string>

#include "service/proxyimg/proxy_image.h"
#include "tests/service/tunnel/tunnel_doubles.h"

// Records each call on a proxy image as one text in the shared fake_proxy_calls() list, in call
// order, without touching any settings.
ProxyImage::ProxyImage(const char*) { qtest::fake_proxy_calls().push_back("new"); }
ProxyImage::~ProxyImage() { qtest::fake_proxy_calls().push_back("delete"); }
void ProxyImage::setPeerIP(std::uint32_t address) {
  char text[32];
  snprintf(text, sizeof text, "peer %08x", address);
  qtest::fake_proxy_calls().push_back(text);
}
int ProxyImage::SetEncDomainPrxSetting(const prx_enc_range* ranges, int count) {
  std::string call = "set";
  for (int i = 0; i < count; i++) {
    char text[32];
    // Each range adds 18 characters, well within the buffer: network 0x0a020000 with mask
    // 0xffffff00 gives " 0a020000/ffffff00".
    snprintf(text, sizeof text, " %08x/%08x", ranges[i].network, ranges[i].mask);
    call += text;
  }
  qtest::fake_proxy_calls().push_back(call);
  return PRX_OK;
}
int ProxyImage::RestoreProxySetting() {
  qtest::fake_proxy_calls().push_back("restore");
  return qtest::fake_proxy_restore_result();
}
