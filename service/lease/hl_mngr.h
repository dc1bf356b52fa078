// hl_mngr: the lease manager, which turns the gateway's address lease into
// a configured adapter for a tunnel. This header declares what the service
// shell calls at start-up and shutdown, and what a tunnel calls to
// configure, use and release one link (hl_link_cxt) for its gateway. Every
// call comes from the service's event-loop thread (or its worker before the
// loop runs).
//
// Results: 0 ok, 1 failed, unless said otherwise.
#pragma once

#include <cstdint>

struct T_env;

// The event-loop environment the manager and the adapter code use for
// their timers and handle waits.
void hl_mngr_set_env(T_env* env);
// The route metric method the route manager uses (VNKRTM_METRIC_*).
void hl_mngr_set_metric_set_method(int method);
// 0 initialised (or already), 1 failed. The service passes product id 1.
int hl_mngr_init(unsigned product_id);
// 0; releases every link left.
int hl_mngr_fini();

// ---- One link ------------------------------------------------------------

constexpr int VNK_IF_MAX_SERVERS = 5;   // slots of DNS and WINS servers
constexpr int VNK_IF_MAX_SUFFIXES = 5;  // slots of DNS search suffixes
constexpr int VNK_IF_SUFFIX_SIZE = 255;  // one suffix slot, its NUL included

// The interface configuration that the adapter's DHCP server serves
// (addresses in host order). Its byte layout toward the driver is written
// where the configuration request is encoded.
struct vnk_if_config {
  std::uint32_t address;
  std::uint32_t mask;
  std::uint32_t dhcp_server;  // also the adapter's default gateway
  std::int16_t mtu;           // 0: no MTU option
  std::uint32_t lease_time;   // seconds
  std::uint32_t renewal_time;
  std::uint32_t rebinding_time;
  std::uint8_t dns_count;
  std::uint32_t dns[VNK_IF_MAX_SERVERS];
  std::uint8_t suffix_count;
  char suffixes[VNK_IF_MAX_SUFFIXES][VNK_IF_SUFFIX_SIZE];
  std::uint8_t wins_count;
  std::uint32_t wins[VNK_IF_MAX_SERVERS];
};

// An outbound packet as the adapter's packet path hands it on: `start`
// points at `extra_prefix` free bytes followed by the packet; `length`
// counts both.
struct vnk_packet_desc {
  char* start;
  int length;
  int extra_prefix;
};

// Receiver of outbound packets (called on the event-loop thread).
typedef void (*vnk_packet_handler)(void* opaque, const vnk_packet_desc* packet);
// End of a link's configuration: failed is 0 when the adapter, DNS
// suffixes, metric, routes and binding order are in place, 1 otherwise.
typedef void (*vnk_completion_cb)(int failed, void* arg);

// Route profile types.
enum { VNK_ROUTE_PROFILE_CLASSIC = 1 };

// What a tunnel hands to hl_mngr_allocate_link (copied by the manager).
struct vnk_config_data {
  std::uint32_t peer_ip;  // host order: the gateway, or the proxy the tunnel runs through
  vnk_if_config if_config;
  std::int32_t route_profile_type;
  vnk_packet_handler packet_handler;
  void* packet_opaque;
  std::int32_t extra_prefix;
  vnk_completion_cb completion;
  void* completion_arg;
};

struct hl_link_cxt;

// A new link for the link id (the tunnel passes its gateway address), or
// none.
hl_link_cxt* hl_mngr_allocate_link(std::uint32_t* link_id, vnk_config_data* config);
// Sets (flag non-zero) or clears read-only binding-order monitoring → 0.
int hl_link_readonly_binding_order_monitoring(hl_link_cxt* link, int flag);
// Excludes a subnet from the link's routes; before the first route.
int hl_link_add_route_exclusion(hl_link_cxt* link, std::uint32_t address, std::uint32_t mask);
// Adds a route of the encryption domain; the exclusion pair (both non-zero)
// cuts a subnet out of this route only.
int hl_link_add_route_ex(hl_link_cxt* link, std::uint32_t network, std::uint32_t mask, std::uint32_t exclusion_network,
                         std::uint32_t exclusion_mask, int priority);
// 0 when the asynchronous configuration started: its outcome arrives later,
// exactly once, through the completion callback; 1 on failure. When the
// adapter's driver stops, every link with a configuration (finished or not)
// gets the callback with 1 once more: its adapter is gone, and the tunnel
// releases the link.
int hl_mngr_connect_link(hl_link_cxt* link);
// Undoes the link; the handle is invalid afterwards.
void hl_mngr_release_link(hl_link_cxt* link);
// Hands a packet from the tunnel to the adapter.
int hl_link_inject_packet(hl_link_cxt* link, const void* packet, int length);
// Moves the adapter to the top of the binding order again: 0 ok.
int hl_mngr_change_binding_order(hl_link_cxt* link);
// Resets the adapter after a failed configuration: 0 ok.
int hl_mngr_unload_driver();
int hl_mngr_load_driver();
