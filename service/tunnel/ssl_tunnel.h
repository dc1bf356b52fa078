// ssl_tunnel: one tunnel to the gateway for one INIT_DATA of the web
// control. It owns the TLS link and the control protocol, sends
// client_hello when the link is up, turns the gateway's hello_reply into a
// configuration of the adapter through the lease manager, sends keep-alives,
// carries IP packets between the adapter and the link, reconnects after a
// lost link, answers re-authentication and proxy credentials, optionally
// replaces the browser's proxy settings while it is up, and tells its owner
// when it is established and when it has stopped. Log topic "ssl_tunnel".
//
// Contract with the owner:
// - Everything runs on the service's event-loop thread (the default
//   environment's), except the optional rebind thread, which only binds a
//   service component to the adapter.
// - connect takes ownership of the parameters (freed by the destructor).
// - The status callback is called exactly once, when the tunnel has stopped
//   (on its own or after tunnel_disconnect), never from inside a call of
//   the owner; it is the tunnel's last action and the owner deletes the
//   tunnel in it. Deleting the tunnel at any other time stops it at once
//   without a disconnect message to the gateway and without the callback.
// - The established callback is called when the adapter is configured for
//   the tunnel, with the lease parameters (owned by the tunnel).
// - A lost link is reconnected every 2000 ms, at most 10 times, asking the
//   gateway to keep the leased address; the configuration stays in place
//   meanwhile. Once the tunnel is stopping, a failure of the link changes
//   neither the reason nor the outcome.
// - A hello_reply while the tunnel is configured releases the previous
//   configuration before it configures the new lease; one that arrives while
//   a configuration is still being applied is not applied.
#pragma once

#include <cstdint>
#include <string>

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

// Reason codes the tunnel reports besides the link's and the gateway's.
enum : vell_client_reas_code {
  TUNNEL_REAS_USER = 28,
  TUNNEL_REAS_LINK_LOST = 33,
  TUNNEL_REAS_LINK_CREATE = 35,
  TUNNEL_REAS_HL_LINK = 36,
  TUNNEL_REAS_ROUTING = 37,
  TUNNEL_REAS_CFG_ALLOC = 41,
  TUNNEL_REAS_PARAMS_ALLOC = 42,
  TUNNEL_REAS_LINK_INIT = 43,
  TUNNEL_REAS_VNK_INIT = 44,
};

// Tunnel states.
enum { TUNNEL_CONNECTING = 0, TUNNEL_CONNECTED = 1, TUNNEL_STOPPED = 2 };

constexpr int TUNNEL_REUSE_MS = 2000;     // between reconnection attempts
constexpr int TUNNEL_MAX_REUSE = 10;      // attempts after a lost link
constexpr int TUNNEL_EXTRA_PREFIX = 20;   // headroom the adapter leaves for the frame header
constexpr int TUNNEL_ADAPTER_MTU = 1350;
constexpr std::uint32_t TUNNEL_LEASE_SECONDS = 172800;

class tunnel_link;
class vell_protocol;
class ProxyImage;
struct hl_link_cxt;
struct vell_lease_data;
struct vnk_config_data;
struct vnk_packet_desc;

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

  // Inspection (tests, logs).
  int state() const { return state_; }
  int reuse_count() const { return reuse_count_; }
  const hl_params* lease() const { return hl_params_; }

 private:
  // Link callbacks.
  static void link_established_cb(void* tunnel);
  static void link_failure_cb(void* tunnel, int code, const char* text);
  static void packet_receive_cb(const char* payload, void* tunnel, int type, int length);
  static void tunnel_disconnect_completion(void* tunnel);
  // Protocol callbacks.
  static int send_vell_protocol(void* tunnel, const char* text, int length);
  static void vell_connected(void* tunnel, const vell_lease_data* lease);
  static void vell_reconnected(void* tunnel);
  static void vell_disconnected(void* tunnel, int code, const char* text);
  static void vell_abort(void* tunnel, int code, const char* text);
  // Lease-manager callbacks.
  static void hl_cfg_completion_cb(int failed, void* tunnel);
  friend void ssl_tunnel_adapter_packet_cb(void* tunnel, const vnk_packet_desc* packet);
  // Timers.
  friend int send_tunnel_test_packt(void* tunnel);
  friend int tunnel_stop_handler(void* tunnel);
  static int reuse(void* tunnel);

  void on_link_failure(int code);
  void on_connected(const vell_lease_data* lease);
  bool copy_ipcp_params(const vell_lease_data* lease);
  void ConfigReadOnlyBindingOrderMonitoring();
  void hl_link_init();
  void prepare_hl_config_data(vnk_config_data* cfg);
  bool vnk_config_routing_table();
  void on_cfg_completion(int failed);
  void set_enc_domain_proxy();
  int send_ip_frame(const vnk_packet_desc* packet);
  bool IsProcessInsideKiln(const vnk_packet_desc* packet);
  void release_lease();
  void schedule_stop(vell_client_reas_code code);
  void tunnel_stop();

  ProxyImage* proxy_image_ = nullptr;
  std::uint32_t gw_ip_ = 0;
  hl_params* hl_params_ = nullptr;
  Tunnel_params* params_ = nullptr;
  std::uint8_t allow_only_kiln_ = 0;
  tunnel_link* link_ = nullptr;
  vell_protocol* protocol_ = nullptr;
  hl_link_cxt* hl_link_ = nullptr;
  ssl_tunnel_established_cb established_ = nullptr;
  ssl_tunnel_status_cb status_ = nullptr;
  void* owner_ = nullptr;
  int reason_code_ = -1;
  std::string reason_text_;
  int state_ = TUNNEL_STOPPED;
  int reuse_count_ = 0;
  std::uint8_t readonly_binding_order_ = 0;
  bool configuring_ = false;  // between hl_mngr_connect_link and its completion
  bool stopping_ = false;     // the stop is scheduled
  bool runas_ = false;        // FLRunAsInit succeeded
};

// A new tunnel, or none when it cannot be made.
ssl_tunnel* ssl_tunnel_new(ssl_tunnel_status_cb status, ssl_tunnel_established_cb established, void* owner);

// The adapter's receiver of outbound packets for a tunnel.
void ssl_tunnel_adapter_packet_cb(void* tunnel, const vnk_packet_desc* packet);
// Timer callbacks (argument: the tunnel).
int send_tunnel_test_packt(void* tunnel);
int tunnel_stop_handler(void* tunnel);
