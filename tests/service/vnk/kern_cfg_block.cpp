/*
 * Builds the driver's configuration request in a buffer the caller owns and reads the answer back
 * from that same buffer. The buffer must hold size() bytes; fill_forwarder runs before the request
 * is sent, and result, identity and short_name make sense only after the driver has answered.
 */
#include "tests/service/vnk/kern_cfg_block.h"

#include <cstring>

#include "driver/vnk/vnk_ioctl.h"
#include "platform/base/bytes.h"

namespace qtest {

std::uint32_t KernCfgBlock::code() { return VNK_IOCTL_UPDATE_KERN_CFG; }
std::size_t KernCfgBlock::size() { return VNK_KERN_CFG_SIZE; }

void KernCfgBlock::fill_forwarder(std::uint8_t* b, const std::uint8_t kforward[12]) {
  std::memset(b, 0, VNK_KERN_CFG_SIZE);
  plat::bytes::put_le32(b + VNK_KCFG_PRODUCT, 1);
  plat::bytes::put_le32(b + VNK_KCFG_MODE, 0x11);  // reserve an adapter, install the forwarder
  std::memcpy(b + VNK_KCFG_KFORWARD, kforward, 12);
}

int KernCfgBlock::result(const std::uint8_t* b) {
  return static_cast<std::int32_t>(plat::bytes::le32(b + VNK_KCFG_RESULT));
}
// Points into the block, so it is valid only as long as the caller's buffer.
const std::uint8_t* KernCfgBlock::identity(const std::uint8_t* b) { return b + VNK_KCFG_ADAPTER_ID; }
std::string KernCfgBlock::short_name(const std::uint8_t* b) {
  const char* p = reinterpret_cast<const char*>(b + VNK_KCFG_SHORT_NAME);
  // Bounded at 32 bytes, so a name without a terminator does not read on into the fields behind
  // it.
  return std::string(p, strnlen(p, 32));
}

}  // namespace qtest
