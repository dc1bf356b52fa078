#include "service/tunnel/tunnel_link.h"

#include "foundation/log/qxerror.h"

namespace {

// The service's link is not built yet: no link can be made, so a tunnel
// stops as one whose link could not be created.
tunnel_link* no_link(Tunnel_params*, void*, tunnel_link_established_cb, tunnel_link_failure_cb, tunnel_link_packet_cb) {
  QxPrint("ssl_tunnel", 0, 0, "%s: the TLS link is not built yet", "tunnel_link_new");
  return nullptr;
}

tunnel_link_factory g_factory = nullptr;

}  // namespace

tunnel_link* tunnel_link_new(Tunnel_params* params, void* tunnel, tunnel_link_established_cb established,
                             tunnel_link_failure_cb failure, tunnel_link_packet_cb packet) {
  tunnel_link_factory make = g_factory ? g_factory : no_link;
  return make(params, tunnel, established, failure, packet);
}

void tunnel_link_set_factory(tunnel_link_factory factory) { g_factory = factory; }
