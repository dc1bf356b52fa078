// ssl_tunnel: one tunnel to the gateway for one INIT_DATA of the web
// control. This header declares what its owner, the dp object, calls and
// what it gets back.
//
// Contract with the owner:
// - Everything runs on the service's event-loop thread.
// - connect takes ownership of the parameters (freed by the destructor).
// - The status callback is called exactly once, when the tunnel has stopped
//   (on its own or after tunnel_disconnect), never from inside a call of
//   the owner; it is the tunnel's last action and the owner deletes the
//   tunnel in it. Deleting the tunnel at any other time stops it at once
//   without a disconnect message to the gateway and without the callback.
// - The established callback is called when the adapter is configured for
//   the tunnel, with the lease parameters (owned by the tunnel).
#pragma once

#include <cstdint>

#include "foundation/messaging/reason.h"
#include "service/dp/tunnel_params.h"
#include "service/msgs/vell_msgs.h"

// An address block of the encryption domain (host order).
struct hl_block {
  std::uint32_t address;
  std::uint32_t mask;
};

constexpr int HL_PARAMS_MAX_APPS = 100;
constexpr int HL_PARAMS_APP_SIZE = 256;

// The lease parameters of a connected tunnel (addresses in host order).
struct hl_params {
  std::uint32_t address;
  std::uint32_t mask;
  std::uint32_t dns[3];
  std::uint32_t wins[3];
  std::uint32_t gateway;
  std::uint32_t block_count;
  hl_block* blocks;
  char dns_suffix[256];
  std::uint32_t keepalive_s;
  std::uint32_t app_count;
  char apps[HL_PARAMS_MAX_APPS][HL_PARAMS_APP_SIZE];
};

typedef int (*ssl_tunnel_status_cb)(vell_client_reas_code code, const char* text, void* owner);
typedef int (*ssl_tunnel_established_cb)(hl_params* lease, void* owner);

class ssl_tunnel {
 public:
  ssl_tunnel(ssl_tunnel_status_cb status, ssl_tunnel_established_cb established, void* owner);
  virtual ~ssl_tunnel();
  ssl_tunnel(const ssl_tunnel&) = delete;
  ssl_tunnel& operator=(const ssl_tunnel&) = delete;

  // Starts the tunnel with the parameters of an INIT_DATA.
  void connect(Tunnel_params* params);
  // Ends it at the user's request; the status callback reports `code`.
  void tunnel_disconnect(vell_client_reas_code code, const char* text);
  // REAUTH_RQ: the new session cookie.
  void reauthenticate(const char* cookie);
  // PROXY_CREDS_RP: what the user typed (both lengths 0: nothing).
  void proxy_authentication(const gui2d_proxy_creds_rp* credentials);
  // INIT_DATA_EX: 1 lets only packets of the Kiln workspace's processes in.
  void SetAllowOnlyPacketsFromKiln(std::uint8_t flag);
};

// A new tunnel, or none when it cannot be made.
ssl_tunnel* ssl_tunnel_new(ssl_tunnel_status_cb status, ssl_tunnel_established_cb established, void* owner);
