// vnk_install64: the 64-bit installer that the 32-bit programs start on
// 64-bit Windows to install, remove, enable and disable the adapter devices
// natively. The result is the exit code: 0 done, 1 done with a reboot
// needed, -1 (0xFFFFFFFF) failed. Missing arguments or another verb do
// nothing and give 0; extra arguments are ignored.
//
//   vnk_install64 install <inf> <hwid>
//   vnk_install64 remove <hwid>
//   vnk_install64 changestate <hwid> <2 enable | 1 disable>
#include <cstdio>
#include <cstring>

#include "platform/process/process.h"
#include "setup/devinst/vnk_inst_util.h"

int main(int argc, char** argv) {
  int result = 0;
  if (argc >= 4 && std::strcmp(argv[1], "install") == 0) {
    std::printf("installing\n");
    result = vnk_inst_util_install_win(argv[2], argv[3]);
  } else if (argc >= 3 && std::strcmp(argv[1], "remove") == 0) {
    result = vnk_inst_util_remove_win(argv[2]);
  } else if (argc >= 4 && std::strcmp(argv[1], "changestate") == 0) {
    // The tunnel service's and the utility's enable (2) and disable (1).
    if (std::strcmp(argv[3], "2") == 0)
      result = vnk_inst_util_change_dev_state_win(argv[2], VNK_DEV_STATE_ENABLE);
    else if (std::strcmp(argv[3], "1") == 0)
      result = vnk_inst_util_change_dev_state_win(argv[2], VNK_DEV_STATE_DISABLE);
    else
      result = -1;
  }
  std::fflush(stdout);
  plat::exit_process(static_cast<unsigned>(result));
}
