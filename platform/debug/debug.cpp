/*
 * Tells whether a tracer is attached from the TracerPid line of /proc/self/status, where a missing
 * file or line counts as no, and writes debug text straight to standard error.
 */
#include "platform/debug/debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

bool is_debugger_present() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  bool present = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      present = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return present;
}

void output_debug_string(const char* text) {
  if (!text) return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

}  // namespace plat
