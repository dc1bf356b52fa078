// Proxy detection by the browser's manual proxy setting only: the LAN
// connection's proxy server (INTERNET_OPTION_PROXY) when it is on, else no
// proxy. Automatic detection and configuration scripts are not evaluated
// in this build, nor the bypass list.
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/error/error.h"
#include "platform/inet/inet.h"
#include "platform/sock/sock.h"
#include "webcontrol/control/proxy_detection_iface.h"

namespace inet = plat::inet;

namespace {

// The HTTP proxy of a server list: "host:port", or the "http=" entry of a
// per-protocol list ("http=host:port;https=...").
bool http_proxy_of(std::string list, std::string* host, int* port) {
  std::size_t at = list.find("http=");
  if (at != std::string::npos) list = list.substr(at + 5);
  else if (list.find('=') != std::string::npos) return false;
  list = list.substr(0, list.find_first_of("; "));
  std::size_t colon = list.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = list.substr(0, colon);
  *port = std::atoi(list.c_str() + colon + 1);
  return *port > 0 && *port < 65536;
}

}  // namespace

int GetDetectedProxyIPnPort(ProxyImage*, std::uint32_t gateway, DetectedProxy* out, int) {
  static const char fn[] = "GetDetectedProxyIPnPort";
  if (!out) {
    QX_LOG("proxysupp", 1, 0, "%s: detectedProxy struct is NULL", fn);
    return -1;
  }
  *out = {};
  std::vector<char> buffer(4096);
  plat::DWORD length = static_cast<plat::DWORD>(buffer.size());
  if (!inet::internet_query_option(nullptr, inet::INTERNET_OPTION_PROXY, buffer.data(), &length)) {
    QX_LOG("proxysupp", 1, 0, "%s: Failed to query the proxy options (%d).", fn, static_cast<int>(plat::last_error()));
    return -1;
  }
  const auto* info = reinterpret_cast<const inet::INTERNET_PROXY_INFO*>(buffer.data());
  std::string host;
  int port = 0;
  if (info->dwAccessType != inet::INTERNET_OPEN_TYPE_PROXY || !info->lpszProxy ||
      !http_proxy_of(info->lpszProxy, &host, &port)) {
    QX_LOG("proxysupp", 1, 0, "%s: No proxy configured for %x", fn, gateway);
    return 0;
  }
  out->port = port;
  hostent* h = plat::sock::gethostbyname(host.c_str());
  if (!h || !h->h_addr_list || !h->h_addr_list[0]) {
    QX_LOG("proxysupp", 1, 0, "%s: Failed to resolve the proxy name %s", fn, host.c_str());
    *out = {};
  } else {
    out->address = plat::bytes::be32(h->h_addr_list[0]);
  }
  QX_LOG("proxysupp", 1, 0, "%s: The detected proxy for %x is: [%x:%d]", fn, gateway, out->address, out->port);
  return 1;
}
