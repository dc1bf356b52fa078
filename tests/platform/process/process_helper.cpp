// A program of ours for the process tests. Usage: process_helper MODE [ARGS]
//   exit N          ExitProcess(N) (N may be negative)
//   return N        return N from main
//   segv | ill | fpe-int | fpe-float | abort     die of that fault
//   sleep           wait until killed
//   args OUT        write argv[3..] to OUT, one per line
//   env NAME OUT    write the variable's value (or "(unset)") to OUT
//   cwd OUT         write the working directory to OUT
//   fds OUT         write the open descriptors above 2, one per line, and
//                   where standard output points
//   sid OUT         write "leader" when the process leads its session
#include <dirent.h>
#include <fenv.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/process/process.h"

// The faults must reach the process as signals, not as sanitizer reports.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0";
}

namespace {

__attribute__((no_sanitize("address", "undefined"))) void store_to_null() {
  volatile int* p = nullptr;
  *p = 1;
}

int divide(int a, int b) {
  int q;
  asm volatile("cltd; idivl %2" : "=a"(q) : "a"(a), "r"(b) : "edx");
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "exit" && argc == 3) plat::exit_process(static_cast<plat::UINT>(std::strtoll(argv[2], nullptr, 10)));
  if (mode == "return" && argc == 3) return std::atoi(argv[2]);
  if (mode == "segv") store_to_null();
  if (mode == "ill") __builtin_trap();
  if (mode == "fpe-int") return divide(argc, 0);
  if (mode == "fpe-float") {
    feenableexcept(FE_DIVBYZERO);
    volatile double zero = 0.0;
    volatile double r = 1.0 / zero;
    return static_cast<int>(r);
  }
  if (mode == "abort") std::abort();
  if (mode == "sleep")
    for (;;) pause();
  if (argc < 3) return 2;
  // Descriptors are listed before the output file takes one.
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != self) fds += std::to_string(fd) + "\n";
    }
    closedir(d);
  }
  std::ofstream out(argv[argc - 1]);
  if (mode == "args") {
    for (int i = 2; i < argc - 1; ++i) out << argv[i] << "\n";
  } else if (mode == "env" && argc == 4) {
    const char* v = std::getenv(argv[2]);
    out << (v ? v : "(unset)");
  } else if (mode == "cwd") {
    char buf[4096];
    out << (getcwd(buf, sizeof buf) ? buf : "?");
  } else if (mode == "fds") {
    out << fds;
    char link[256] = {};
    ssize_t n = readlink("/proc/self/fd/1", link, sizeof link - 1);
    out << "stdout " << (n > 0 ? link : "?") << "\n";
  } else if (mode == "sid") {
    out << (getsid(0) == getpid() ? "leader" : "member");
  } else {
    return 2;
  }
  return 0;
}
