// snetcfg: the adapter's place in the TCP/IP binding order, and binding or
// unbinding a network service component from it. Log topic "snetcfg".
#pragma once

#include <cstdint>
#include <string>

#include "platform/netcfg/netcfg.h"

typedef std::int32_t HRESULT;

constexpr HRESULT SNETCFG_S_OK = 0;
constexpr HRESULT SNETCFG_E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT NETCFG_E_NO_WRITE_LOCK = static_cast<HRESULT>(0x8004A024);

// The owner text other programs see while this service holds the write lock.
constexpr const char* SNETCFG_LOCK_OWNER = "YX-1 Network Configuration (yxkern.exe)";
constexpr std::uint32_t SNETCFG_LOCK_TIMEOUT_MS = 15000;

// Moves the adapter (its hardware id, its NetCfgInstanceId "{GUID}") to the
// top of the TCP/IP bindings, through INetCfg and then the registry's Bind
// list → 0 when the Bind list was rewritten, -1 otherwise.
int snetcfg_move_adapter_to_top(const char* hardware_id, const char* net_cfg_instance_id);

// 0 the adapter is first or was moved first; 2 it is not first and no write
// lock was asked for; 1 failure.
int ChangeBindingOrder(const char* hardware_id, bool write_lock);
// 0 when Bind was rewritten with "\Device\" + id first; -1 when it was
// already first, the id is null, or on a failure.
int moveVnkToTop(const char* net_cfg_instance_id);
// The "Bind" value as stored (REG_MULTI_SZ bytes); false when unreadable.
bool GetCurrentBindings(std::string* out);

// Binds (bind true) or unbinds the component `component` ("ms_server") to
// or from the component `other` (a hardware id such as "zq_vnk"; none: every
// path of the component) → a COM result, 0 or above on success. Any thread.
HRESULT HrBindUnbindComponent(const char* component, const char* other, bool bind);

HRESULT HrGetINetCfg(bool write_lock, plat::netcfg::session** out);
void HrReleaseINetCfg(plat::netcfg::session* cfg);
