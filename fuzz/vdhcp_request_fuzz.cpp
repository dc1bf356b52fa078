// The DHCP server's request parser: any frame from its Ethernet header,
// with a context whose configuration is taken from the input's first
// bytes (counts and names included), and a cache buffer of the smallest
// size. The reply must fit the buffer, its lengths must agree with it, and
// the NAK flag goes only with a NAK built.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/vnk/vnk_dhcp.h"
#include "fuzz/vnk_fuzz_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vnk_fuzz_start_ring();
  // First byte: how many of the following bytes patch the configuration.
  static const std::uint8_t mac[6] = {2, 0, 0x5E, 0, 0, 1};
  std::uint8_t config[VNK_IF_CONFIG_SIZE] = {};
  std::size_t patch = 0;
  if (size > 0) {
    patch = data[0] % 64;
    ++data;
    --size;
  }
  // Patches are (offset, value) pairs over the 1352-byte block.
  for (std::size_t i = 0; i + 2 < size && i / 3 < patch; i += 3)
    config[(std::size_t(data[i]) << 8 | data[i + 1]) % VNK_IF_CONFIG_SIZE] = data[i + 2];
  std::size_t used = std::min(size, patch * 3);
  data += used;
  size -= used;
  std::uint8_t identity[20] = {1};
  vdhcp_cxt* cxt = vdhcp_cxt_create(identity, config, mac, mac, VDHCP_FLAG_NAK_NEXT_REQUEST);
  if (!cxt) return 0;
  std::vector<std::uint8_t> frame(data, data + size);
  std::vector<std::uint8_t> cache(VNK_REPLY_CACHE_BASE);
  std::size_t n = vdhcp_filter_frame(cxt, frame.data(), frame.size(), cache.data(), cache.size());
  if (n > cache.size() - VDHCP_REPLY_OFFSET) __builtin_trap();
  // The reply's own lengths agree with its size.
  const std::uint8_t* reply = cache.data() + VDHCP_REPLY_OFFSET;
  if (n && std::size_t(reply[16] << 8 | reply[17]) + 14 != n) __builtin_trap();
  // The flag goes only with a NAK sent (option 53 comes first).
  if (!(cxt->flags & VDHCP_FLAG_NAK_NEXT_REQUEST) && (n == 0 || reply[14 + 20 + 8 + 240 + 2] != VDHCP_NAK))
    __builtin_trap();
  vdhcp_cxt_destructor(cxt);
  return 0;
}
