/*
 * Copies text into a per-thread buffer, replacing each %NAME% from the process environment or else
 * from the platform's folder variables. Every write goes through append, which cuts at the
 * buffer's limit.
 */
#include "foundation/os/expand_env.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/paths/paths.h"

namespace {

constexpr size_t kExpandSize = 1024;

// Appends up to len bytes of s, keeping room for the NUL.
void append(char* buf, size_t* used, const char* s, size_t len) {
  // used never exceeds 1023, so this cannot wrap below zero.
  size_t room = kExpandSize - 1 - *used;
  if (len > room) len = room;
  memcpy(buf + *used, s, len);
  *used += len;
}

}  // namespace

const char* YxExpandEnv(const char* text) {
  thread_local char buf[kExpandSize];
  size_t used = 0;
  const char* p = text ? text : "";
  while (*p && used < kExpandSize - 1) {
    if (*p != '%') {
      append(buf, &used, p, 1);
      p++;
      continue;
    }
    const char* end = strchr(p + 1, '%');
    if (!end) break;
    std::string name(p + 1, end - p - 1);
    const char* value = getenv(name.c_str());
    // A variable set to an empty value still counts as found. Inserted values are not scanned for
    // further % signs.
    if (value) {
      append(buf, &used, value, strlen(value));
    } else {
      std::string folder = plat::folder_variable(name);
      append(buf, &used, folder.data(), folder.size());
    }
    p = end + 1;
  }
  buf[used] = '\0';
  return buf;
}
