// vnkrtm: the route manager. Turns a link's address blocks into changes of
// the IPv4 route table and undoes them. Each lease link owns one route
// package (ids 1 to 10): a profile type, a virtual gateway, up to ten
// excluded subnets and a list of planned changes. Adding a route compares it
// with a snapshot of the system's routes and plans more specific routes, or
// a metric change of an existing route, where an existing route would win.
// Applying performs the changes on the adapter's interface and records each
// one in the adapter driver's track table, so that a service that dies with
// changes in place undoes them at its next start (vnkrtm_init).
//
// Addresses are in host byte order. Event-loop thread only; no locks.
#pragma once

#include <cstdint>

enum {
  VNKRTM_METRIC_DELETE_AND_CREATE = 0,  // "delete and create"
  VNKRTM_METRIC_MODIFY = 1,             // "modify existing route" (the default)
};

// Route profile types.
enum {
  DONT_CHANGE_ROUTING = 0,
  CLASSIC = 1,             // routes are added one by one until the apply
  ALL_TRAFIC_THRU_GW = 2,  // one default route through the virtual gateway
};

constexpr int VNKRTM_MAX_PACKAGES = 10;
constexpr int VNKRTM_MAX_EXCLUSIONS = 10;

struct vnkrtm_route {
  std::uint32_t destination;
  std::uint32_t mask;
  std::uint32_t gateway;
  std::int32_t if_index;  // -1: not known yet
  std::int32_t metric;
};

struct vnkrtm_subnet {
  std::uint32_t network;
  std::uint32_t mask;
};

// The metric method of the changes of existing routes (VNKRTM_METRIC_*).
void vnkrtm_set_metric_method(int method);
// 0, or -1 (also for a second call). Undoes the changes an earlier run
// recorded in the driver for the product, then takes the route snapshot.
int vnkrtm_init(int product_id);
// Releases every package, forgets the product's records, clears the state.
void vnkrtm_fini();
// A package id (1 to 10), 0 on failure.
int vnkrtm_allocate_route_package(int profile_type, std::uint32_t virtual_gateway);
// Excludes a subnet from every later route of the package: 0 or -1 (after
// the first route, or beyond ten).
int vnkrtm_exclude_subnet(int package_id, const vnkrtm_subnet* subnet);
// Adds a route through the package's virtual gateway; priority 0..3 gives
// metric 1..4, any other value is the metric. The exclusion (optional) cuts
// a subnet out of this route only. 0 or -1.
int vnkrtm_add_route_entry_ex(int package_id, const vnkrtm_route* route, int priority,
                              const vnkrtm_subnet* exclusion);
// Performs the planned changes on the interface and records them: 1 all
// applied and recorded, -1 when any change failed, could not be recorded,
// or the package is unknown.
int vnkrtm_apply_route_requests(int package_id, int if_index);
// Undoes the applied changes and frees the id: 1, or -1 when an undo or
// the record's removal failed, the package was never applied (its id is
// freed all the same) or is unknown.
int vnkrtm_release_route_package(int package_id);
// Undoes the product's recorded changes and forgets them: the lowest
// result of the undos (1 done, -1 failed), 0 when nothing was recorded, -1
// when the records could not be read or forgotten.
int vnkrtm_restore_system_changes(int product_id);
