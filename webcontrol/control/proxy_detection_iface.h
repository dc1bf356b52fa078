// The proxy through which the browser would reach the gateway: the one call
// the service client makes into the control's proxy detection.
//
// `image` is the browser's proxy configuration as the detection keeps it
// (none: the detection's own); `gateway` the gateway's IPv4 address in host
// order; `load_flag` 1 loads the configuration from the stored image file
// when it is not loaded yet, 0 from the browser's current settings.
// Results: 1 a proxy (its address 0 when its name did not resolve), 0 no
// proxy, -1 failure or a SOCKS proxy. The address is in host order.
#pragma once

#include <cstdint>

struct ProxyImage;

struct DetectedProxy {
  std::uint32_t address = 0;
  std::int32_t port = 0;
};

int GetDetectedProxyIPnPort(ProxyImage* image, std::uint32_t gateway, DetectedProxy* out, int load_flag);
