// msiexec: the Windows Installer's program, as our stand-in (msi.h).
#include <cstdio>

#include "platform/msi/msi.h"
#include "platform/process/process.h"

namespace {
void to_stderr(const char* line) { std::fprintf(stderr, "msiexec: %s\n", line); }
}  // namespace

int main(int argc, char** argv) {
  plat::exit_process(plat::msi::run_command(argc - 1, argv + 1, to_stderr));
}
