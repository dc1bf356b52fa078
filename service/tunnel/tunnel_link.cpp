/*
 * Joins a tunnel to the service's ssl_link behind the tunnel_link interface. Requests pass down to
 * the link almost unchanged; its reports come back through static callbacks, which recover the
 * service_link from the pointer the link was given and call the tunnel's own callback with the
 * tunnel's own pointer. tunnel_link_new makes this link unless a factory has been set.
 */
#include "service/tunnel/tunnel_link.h"

#include "service/link/ssl_link.h"

namespace {

// The service's link: an ssl_link whose tunnel is this object, so that its
// reports come here and go on to the tunnel in the tunnel's terms.
class service_link : public tunnel_link {
 public:
  service_link(Tunnel_params* params, void* tunnel, tunnel_link_established_cb established,
               tunnel_link_failure_cb failure, tunnel_link_packet_cb packet)
      : tunnel_(tunnel),
        established_(established),
        failure_(failure),
        packet_(packet),
        link_(params, as_tunnel(), on_established, on_failure, on_packet) {}

  int init() override { return link_.init(); }
  // Both numbers pass through as they are: 100 payload bytes behind 20 bytes of headroom go down
  // as length 120, headroom 20.
  int send_packet(int type, int length, char* buffer, int headroom) override {
    return link_.send_packet(type, length, reinterpret_cast<unsigned char*>(buffer), headroom);
  }
  void clean_disconnect(tunnel_link_done_cb completion) override {
    // Stored before the link is asked to close, so that on_done finds it whenever the link calls
    // back.
    done_ = completion;
    link_.clean_disconnect(on_done);
  }
  int proxy_credentials(const char* user, const char* password) override {
    return link_.proxy.gotUserPassFromGUI(user, password);
  }
  int connect_direct() override { return ssl_link_ssl_client_connect(&link_, nullptr); }

 private:
  // The link never looks behind its tunnel pointer; it only hands it back.
  ssl_tunnel* as_tunnel() { return reinterpret_cast<ssl_tunnel*>(this); }
  // Undoes as_tunnel, so it is valid only for the pointer this object gave to link_, not for a
  // real ssl_tunnel.
  static service_link* of(ssl_tunnel* t) { return reinterpret_cast<service_link*>(t); }

  static void on_established(ssl_tunnel* t) { of(t)->established_(of(t)->tunnel_); }
  static void on_failure(ssl_tunnel* t, vell_client_reas_code code, const char* text) {
    of(t)->failure_(of(t)->tunnel_, static_cast<int>(code), text);
  }
  static void on_packet(unsigned char* payload, ssl_tunnel* t, int type, int length) {
    of(t)->packet_(reinterpret_cast<const char*>(payload), of(t)->tunnel_, type, length);
  }
  static void on_done(ssl_tunnel* t) {
    if (of(t)->done_) of(t)->done_(of(t)->tunnel_);
  }

  void* tunnel_;
  tunnel_link_established_cb established_;
  tunnel_link_failure_cb failure_;
  tunnel_link_packet_cb packet_;
  tunnel_link_done_cb done_ = nullptr;
  ssl_link link_;  // last: it is set up with the callbacks above
};

tunnel_link* make_service_link(Tunnel_params* params, void* tunnel, tunnel_link_established_cb established,
                               tunnel_link_failure_cb failure, tunnel_link_packet_cb packet) {
  return new (std::nothrow) service_link(params, tunnel, established, failure, packet);
}

tunnel_link_factory g_factory = nullptr;

}  // namespace

tunnel_link* tunnel_link_new(Tunnel_params* params, void* tunnel, tunnel_link_established_cb established,
                             tunnel_link_failure_cb failure, tunnel_link_packet_cb packet) {
  // Read at each creation, so a changed factory affects only links made afterwards.
  tunnel_link_factory make = g_factory ? g_factory : make_service_link;
  return make(params, tunnel, established, failure, packet);
}

void tunnel_link_set_factory(tunnel_link_factory factory) { g_factory = factory; }
