// vnk_utils: the adapter utility program.
#include "platform/process/process.h"
#include "setup/utils/vnk_utils.h"

int main(int argc, char** argv) {
  // ExitProcess keeps the 32-bit exit code for our programs (-1, -99).
  plat::exit_process(static_cast<unsigned>(vnk_utils_main(argc, argv)));
}
