// ProxyImage: the browser's proxy settings of the logged-on user, saved
// while a tunnel is up and replaced by a PAC script that sends the
// encryption domain direct; restored afterwards. This header declares what
// the tunnel calls. Event-loop thread only. Log topic "proxysupp".
#pragma once

#include <cstdint>

// One block of the encryption domain (host order).
struct prx_enc_range {
  std::uint32_t network;
  std::uint32_t mask;
};

// Results.
enum {
  PRX_OK = 1,            // SetEncDomainPrxSetting
  PRX_RESTORED = 2,      // RestoreProxySetting: done, or nothing to restore
  PRX_FAILED = 3,
};

class ProxyImage {
 public:
  // connection: the WinINet connection name; none for the default one.
  explicit ProxyImage(const char* connection);
  ~ProxyImage();
  ProxyImage(const ProxyImage&) = delete;
  ProxyImage& operator=(const ProxyImage&) = delete;

  // The gateway address, left out of the DIRECT rules.
  void setPeerIP(std::uint32_t address);
  // Stores the current settings and installs a PAC that sends the ranges
  // direct → PRX_OK or PRX_FAILED.
  int SetEncDomainPrxSetting(const prx_enc_range* ranges, int count);
  // Applies the stored settings again → PRX_RESTORED or PRX_FAILED.
  int RestoreProxySetting();
};
