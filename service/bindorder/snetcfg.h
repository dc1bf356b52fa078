// snetcfg: the adapter's place in the TCP/IP binding order, and binding or
// unbinding a network service component from it. This header declares what
// the tunnel's rebind thread calls. Log topic "snetcfg".
#pragma once

#include <cstdint>

typedef std::int32_t HRESULT;

constexpr HRESULT SNETCFG_S_OK = 0;
constexpr HRESULT SNETCFG_E_FAIL = static_cast<HRESULT>(0x80004005);

// Binds (bind true) or unbinds the component `component` ("ms_server") to
// or from the component `other` (a hardware id such as "zq_vnk"; none: every
// path of the component) → a COM result, 0 or above on success. Any thread.
HRESULT HrBindUnbindComponent(const char* component, const char* other, bool bind);
