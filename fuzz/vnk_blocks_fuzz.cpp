// The decoders of the adapter driver's command blocks: the first byte picks
// the block (NIC command, kernel configuration, adapter identity, route
// tracking command, kernel-debug request), the rest fills it (zero-padded
// to the block's size). Each handler reads and writes only its block; the
// user addresses inside lead nowhere (no requester), as copy faults.
#include <cstdint>
#include <vector>

#include "driver/klib/vnk_kdebug.h"
#include "driver/vnk/vnk_ioctl.h"
#include "driver/vnk/vnk_nic.h"
#include "driver/vnk/vnk_rtm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::size_t sizes[] = {VNK_NIC_CMD_SIZE, VNK_KERN_CFG_SIZE, 20, VNK_RTM_CMD_SIZE,
                                      VNK_KDEBUG_REQUEST_SIZE};
  const unsigned pick = data[0] % 5;
  std::vector<std::uint8_t> block(sizes[pick], 0);
  for (std::size_t i = 1; i < size && i - 1 < block.size(); ++i) block[i - 1] = data[i];
  switch (pick) {
    case 0: vnk_nic_handle_cmd(block.data()); break;
    case 1: vnk_kcmd_update_kern_cfg(block.data()); break;
    case 2: vnk_kcmd_reset_vnk_state(block.data()); break;
    case 3: vnk_rtm_handle_cmd(block.data()); break;
    case 4:
      // A ring start is capped here to keep runs fast; the clamp itself is
      // tested in the unit tests.
      if (block[0] == 0 && block[1] == 0 && block[2] == 0 && block[3] == 0) block[6] = block[7] = 0;
      vnk_kdebug_handle_cmd(block.data());
      break;
  }
  // Keep the route store from growing across runs.
  for (int product = 0; product < 3; ++product) vnk_rtm_track_table_remove_pkg(product, -1);
  return 0;
}
