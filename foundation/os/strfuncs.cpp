/*
 * Joins the system directory and a library name into one path, measuring the result before writing
 * so that a short buffer is left untouched.
 */
#include "foundation/os/strfuncs.h"

#include <string.h>

#include "foundation/log/qxerror.h"
#include "platform/paths/paths.h"

namespace {
constexpr plat::DWORD kMaxPath = 260;
constexpr const char* kTopic = "vosk_strfuncs";
}  // namespace

size_t AddFullPath(const char* name, char* out, size_t out_size) {
  if (!name || !*name) {
    QX_LOG(kTopic, 2, 0, "%s: no source dll name!", __func__);
    return 0;
  }
  char dir[kMaxPath];
  plat::DWORD n = plat::get_system_directory(dir, kMaxPath);
  // A result of 260 or more is the size the directory would need, so dir then holds no usable
  // path.
  if (n == 0 || n >= kMaxPath) {
    QX_LOG(kTopic, 2, 0, "%s: could not get system directory", __func__);
    return 0;
  }
  size_t name_len = strlen(name);
  // A 19-character directory and an 8-character name give 28, so out needs 29 bytes.
  size_t len = n + 1 + name_len;
  if (!out) return len;
  if (out_size < len + 1) {
    QX_LOG(kTopic, 2, 0, "%s: buffer of %zu bytes is too small for %s", __func__, out_size, name);
    return 0;
  }
  memcpy(out, dir, n);
  out[n] = '\\';
  memcpy(out + n + 1, name, name_len + 1);
  QX_LOG(kTopic, 5, 0, "%s: dll full path is %s", __func__, out);
  return len;
}
