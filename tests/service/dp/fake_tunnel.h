// A test double of ssl_tunnel, linked in its place: it records what its
// owner asks of it and lets the test play the tunnel's outcomes (stopped,
// established) as the real one reports them from its own timers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/tunnel/ssl_tunnel.h"

namespace qtest {

struct FakeTunnel {
  ssl_tunnel* self = nullptr;
  ssl_tunnel_status_cb status = nullptr;
  ssl_tunnel_established_cb established = nullptr;
  void* owner = nullptr;
  Tunnel_params* params = nullptr;  // owned from connect on; null once deleted
  // Copies of what connect was given (the record outlives the tunnel).
  std::string username, passwd, gw_res, fingerprint;
  std::vector<std::string> calls;  // "connect", "disconnect 28 User has disconnected.", ...
  bool deleted = false;

  // The tunnel has stopped: its last action, the status callback.
  void stopped(vell_client_reas_code code, const char* text) const { status(code, text, owner); }
  void up(hl_params* lease) const { established(lease, owner); }
};

// Every tunnel made since the last reset, in order.
std::vector<std::unique_ptr<FakeTunnel>>& fake_tunnels();
void reset_fake_tunnels();
// When set, ssl_tunnel_new makes no tunnel.
extern bool fake_tunnel_refuse;

}  // namespace qtest
