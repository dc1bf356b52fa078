// The ARP proxy's request parser: any frame from its Ethernet header. A
// reply is 42 bytes and only ever answers an Ethernet/IPv4 request.
#include <cstdint>
#include <vector>

#include "driver/vnk/vnk_arp.h"
#include "fuzz/vnk_fuzz_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vnk_fuzz_start_ring();
  static const std::uint8_t vnk[6] = {2, 0, 0x5E, 0, 0, 1}, hop[6] = {2, 0x50, 0, 0, 0, 0x99};
  virtual_arp_proxy_cxt* cxt = virtual_arp_proxy_cxt_create(0x0A141E28, vnk, hop);
  if (!cxt) return 0;
  std::vector<std::uint8_t> frame(data, data + size);
  std::uint8_t reply[VARP_FRAME_SIZE];
  std::size_t n = virtual_arp_proxy_process(cxt, frame.data(), frame.size(), reply, sizeof reply);
  if (n != 0 && (n != VARP_FRAME_SIZE || size < VARP_FRAME_SIZE || frame[18] != 6 || frame[19] != 4)) __builtin_trap();
  virtual_arp_proxy_cxt_destructor(cxt);
  return 0;
}
