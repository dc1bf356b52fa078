#include "foundation/os/strfuncs.h"

#include <string.h>

#include "platform/paths/paths.h"

namespace {
constexpr plat::DWORD kMaxPath = 260;
}

size_t AddFullPath(const char* name, char* out, size_t out_size) {
  if (!name || !*name) {
    // "%s: no source dll name!" (rarity 2): wired in with the logger.
    return 0;
  }
  char dir[kMaxPath];
  plat::DWORD n = plat::get_system_directory(dir, kMaxPath);
  if (n == 0 || n >= kMaxPath) {
    // "%s: could not get system directory" (rarity 2)
    return 0;
  }
  size_t name_len = strlen(name);
  size_t len = n + 1 + name_len;
  if (!out) return len;
  if (out_size < len + 1) return 0;
  memcpy(out, dir, n);
  out[n] = '\\';
  memcpy(out + n + 1, name, name_len + 1);
  // "%s: dll full path is %s" (rarity 5)
  return len;
}
