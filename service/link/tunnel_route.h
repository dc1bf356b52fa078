// The tunnel route state of the process: whether the current connection to
// the gateway runs through the proxy (and the proxy's address), and whether
// that address lies inside the encryption domain, so that the tunnel's
// routing keeps a host route to the proxy rather than to the gateway.
// Set by the TLS link and the hello_reply parser, read by the tunnel's
// routing. One per process, on the worker thread only, without a lock.
// Log topic "tunnel".
#pragma once

#include <cstdint>

// proxy_ip in host order.
void set_use_proxy(int used, std::uint32_t proxy_ip);
// The used-proxy flag; *proxy_ip (when given) gets the proxy's address.
int get_use_proxy(std::uint32_t* proxy_ip);

void set_exclude_proxy_ip(int exclude);
int get_exclude_proxy_ip();
