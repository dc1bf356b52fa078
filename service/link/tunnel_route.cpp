/*
 * Holds the three route values in file-local globals that start at zero and last until
 * overwritten. The address is stored even with a zero used flag, so readers test the flag first.
 */
#include "service/link/tunnel_route.h"

#include "foundation/log/qxerror.h"

namespace {

int g_used_proxy = 0;
std::uint32_t g_proxy_ip = 0;
int g_exclude_proxy_ip = 0;

}  // namespace

void set_use_proxy(int used, std::uint32_t proxy_ip) {
  g_used_proxy = used;
  g_proxy_ip = proxy_ip;
  QX_LOG("tunnel", 3, 0, "%s: used_proxy=%d proxy_ip = %x", __func__, used, proxy_ip);
}

int get_use_proxy(std::uint32_t* proxy_ip) {
  if (proxy_ip) *proxy_ip = g_proxy_ip;
  return g_used_proxy;
}

void set_exclude_proxy_ip(int exclude) {
  g_exclude_proxy_ip = exclude;
  QX_LOG("tunnel", 3, 0, "%s: exclude_proxy_ip = %d", __func__, exclude);
}

int get_exclude_proxy_ip() { return g_exclude_proxy_ip; }
