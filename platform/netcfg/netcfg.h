// The network configuration store: INetCfg's components, their ordered
// binding paths with enable flags, and its write lock, kept in the registry.
//
// What callers may rely on:
// - Service components ("ms_tcpip", "ms_server") are added with
//   add_component; adapters are the device store's complete nodes, with
//   their first hardware id as component id and NetCfgInstanceId as bind
//   name. A service component has one binding path to every adapter.
// - State lives under HKLM NETCFG_KEY: Components\<id> (DisplayName,
//   BindName, and Order/Disabled REG_MULTI_SZ of lower ids). Adapters
//   missing from Order follow the ordered ones in device-store order.
// - The write lock is NETCFG_KEY's LockOwner (owner text), LockPid and
//   LockToken; a lock whose process is gone is free. open with a write lock
//   waits up to its time-out on the clock (set_clock for tests), then fails
//   with NETCFG_E_NO_WRITE_LOCK and the holder's owner text.
// - apply saves order and flags and, for "ms_tcpip", rewrites
//   Tcpip\Linkage\Bind as "\Device\" + bind name of each enabled path, in
//   order. Changes without apply are lost at close.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat::netcfg {

using result = std::int32_t;
constexpr result NETCFG_S_OK = 0;
constexpr result NETCFG_E_FAIL = static_cast<result>(0x80004005);
constexpr result NETCFG_E_NO_WRITE_LOCK = static_cast<result>(0x8004A024);
constexpr result NETCFG_E_NEED_LOCK = static_cast<result>(0x8004A022);
constexpr result NETCFG_E_NOT_FOUND = static_cast<result>(0x80070490);

constexpr const char* NETCFG_KEY = "SYSTEM\\CurrentControlSet\\Control\\Network\\NetCfg";
constexpr const char* TCPIP_LINKAGE_KEY = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage";

// Time for the lock wait: now in ms, and a wait of ms (the real one sleeps).
struct clock {
  double (*now_ms)(void* self);
  void (*wait_ms)(void* self, double ms);
  void* self;
};
// nullptr restores the real clock.
void set_clock(const clock* c);

struct component {
  std::string id, display_name, bind_name;
};
struct binding_path {
  std::string upper, lower;  // component ids
  component lower_component;
  bool enabled = true;
};

struct session;

bool add_component(const std::string& id, const std::string& display_name, const std::string& bind_name);

// Opens a session; with write_lock, takes the lock as `owner` within
// timeout_ms. On NETCFG_E_NO_WRITE_LOCK *holder gets the holder's text.
result open(bool write_lock, const char* owner, std::uint32_t timeout_ms, session** out, std::string* holder);
// Ends the session, releasing its lock.
void close(session* s);
bool find_component(session* s, const std::string& id, component* out);
// The paths below component `id`, in order.
std::vector<binding_path> paths_below(session* s, const std::string& id);
// Moves the path upper→lower before `before` (empty: before all others).
result move_before(session* s, const std::string& upper, const std::string& lower, const std::string& before);
result set_enabled(session* s, const std::string& upper, const std::string& lower, bool enabled);
// Needs the write lock.
result apply(session* s);

}  // namespace plat::netcfg
