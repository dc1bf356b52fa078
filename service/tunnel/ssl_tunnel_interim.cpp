// Interim tunnel: the tunnel object is not built yet. No tunnel can be made,
// so every INIT_DATA is answered as for a tunnel that cannot start; the
// members are never reached and only say so.
#include "foundation/log/qxerror.h"
#include "service/tunnel/ssl_tunnel.h"

ssl_tunnel* ssl_tunnel_new(ssl_tunnel_status_cb, ssl_tunnel_established_cb, void*) {
  QxPrint("ssl_tunnel", 0, 0, "%s: the tunnel is not built yet; no tunnel can be created", "ssl_tunnel_new");
  return nullptr;
}

ssl_tunnel::ssl_tunnel(ssl_tunnel_status_cb, ssl_tunnel_established_cb, void*) {}
ssl_tunnel::~ssl_tunnel() = default;

void ssl_tunnel::connect(Tunnel_params* params) {
  QxPrint("ssl_tunnel", 0, 0, "%s: the tunnel is not built yet", "ssl_tunnel::connect");
  Tunnel_params_free(params);
}

void ssl_tunnel::tunnel_disconnect(vell_client_reas_code, const char*) {
  QxPrint("ssl_tunnel", 0, 0, "%s: the tunnel is not built yet", "ssl_tunnel::tunnel_disconnect");
}

void ssl_tunnel::reauthenticate(const char*) {
  QxPrint("ssl_tunnel", 0, 0, "%s: the tunnel is not built yet", "ssl_tunnel::reauthenticate");
}

void ssl_tunnel::proxy_authentication(const gui2d_proxy_creds_rp*) {
  QxPrint("ssl_tunnel", 0, 0, "%s: the tunnel is not built yet", "ssl_tunnel::proxy_authentication");
}

void ssl_tunnel::SetAllowOnlyPacketsFromKiln(std::uint8_t) {
  QxPrint("ssl_tunnel", 0, 0, "%s: the tunnel is not built yet", "ssl_tunnel::SetAllowOnlyPacketsFromKiln");
}
