// The tunnel route state: whether the current connection to the gateway runs
// through the proxy (and its address, host order), and whether that proxy
// lies inside the encryption domain. One per process; unlocked, worker
// thread only.
#pragma once

#include <cstdint>

void set_use_proxy(int used, std::uint32_t proxy_ip);
// The used-proxy flag; the proxy address goes to proxy_ip when given.
int get_use_proxy(std::uint32_t* proxy_ip);
void set_exclude_proxy_ip(int exclude);
int get_exclude_proxy_ip();
