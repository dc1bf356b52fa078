// The TAP medium behind platform/ndis: one Linux TAP device per adapter.
#pragma once

#include <cstdint>
#include <string>

namespace plat::ndis::tap {

// Creates TAP `name` in the calling thread's network namespace with the
// MAC address and MTU, up, carrier off; the descriptor (non-blocking) or -1
// with the failing step in *why.
int create(const std::string& name, const std::uint8_t mac[6], std::uint32_t mtu, std::string* why);
bool set_carrier(int fd, bool on);
// Sets the link's alias (what IP Helper reads as "{GUID} description").
bool set_alias(const std::string& name, const std::string& alias);

}  // namespace plat::ndis::tap
