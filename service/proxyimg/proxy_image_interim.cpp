// Interim proxy image: not built yet. Replacing the settings fails and says
// so; since nothing was ever replaced, there is nothing to restore.
#include "foundation/log/qxerror.h"
#include "service/proxyimg/proxy_image.h"

ProxyImage::ProxyImage(const char*) {}
ProxyImage::~ProxyImage() = default;

void ProxyImage::setPeerIP(std::uint32_t) {}

int ProxyImage::SetEncDomainPrxSetting(const prx_enc_range*, int) {
  QX_LOG("proxysupp", 0, 0, "%s: the proxy image is not built yet; the browser's proxy settings are left as they are",
         "ProxyImage::SetEncDomainPrxSetting");
  return PRX_FAILED;
}

int ProxyImage::RestoreProxySetting() { return PRX_RESTORED; }
