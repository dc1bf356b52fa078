// The adapter driver's configuration request as tests and benchmarks send
// it to install a forward slot's forwarder: filled from the driver's own
// block layout (in a source of its own, since the driver's and the
// service's headers name the same control codes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qtest {

struct KernCfgBlock {
  static std::uint32_t code();  // VNK_IOCTL_UPDATE_KERN_CFG
  static std::size_t size();
  // Reserve an adapter of product 1 and install the forwarder block
  // `kforward` (12 bytes, as vnk_traffic_fwd_init_data fills it).
  static void fill_forwarder(std::uint8_t* block, const std::uint8_t kforward[12]);
  static int result(const std::uint8_t* block);
  static const std::uint8_t* identity(const std::uint8_t* block);  // 20 bytes
  static std::string short_name(const std::uint8_t* block);
};

}  // namespace qtest
