/*
 * Opens named events by their object-manager path and tells which session a process belongs to.
 * nt_open_event strips the namespace prefix from the path, hands the bare name to open_event and
 * turns the thread's last error into an NTSTATUS. process_session_id judges by the owner of the
 * process's /proc folder.
 */
#include "platform/ntobj/ntobj.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/desktop/desktop.h"
#include "platform/error/error.h"
#include "platform/sync/sync.h"

namespace plat {
namespace {

bool eat_ci(const char** s, const char* prefix) {
  if (!text::istarts_with(*s, prefix)) return false;
  *s += strlen(prefix);
  return true;
}

// The object name of an object-manager path, or none.
const char* named_object_of(const char* path) {
  const char* s = path;
  if (eat_ci(&s, "\\Sessions\\")) {
    if (*s < '0' || *s > '9') return nullptr;
    while (*s >= '0' && *s <= '9') s++;
    // The backslash stays unconsumed because the next prefix begins with it. In
    // \Sessions\1\BaseNamedObjects\Foo the session number is only checked for digits and then
    // dropped, which leaves Foo.
    if (*s != '\\') return nullptr;
  }
  if (!eat_ci(&s, "\\BaseNamedObjects\\") || !*s) return nullptr;
  return s;
}

}  // namespace

NTSTATUS nt_open_event(HANDLE* event, DWORD access, const char* object_path) {
  if (!event || !object_path) return STATUS_UNSUCCESSFUL;
  *event = nullptr;
  const char* name = named_object_of(object_path);
  if (!name) return STATUS_OBJECT_PATH_NOT_FOUND;
  HANDLE h = open_event(access, FALSE, name);
  if (h) {
    *event = h;
    return STATUS_SUCCESS;
  }
  switch (last_error()) {
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE: return STATUS_OBJECT_TYPE_MISMATCH;
    case ERROR_PATH_NOT_FOUND: return STATUS_OBJECT_PATH_NOT_FOUND;
    default: return STATUS_UNSUCCESSFUL;
  }
}

BOOL process_session_id(DWORD pid, DWORD* session) {
  struct stat st;
  std::string proc = "/proc/" + std::to_string(pid);
  if (!session || stat(proc.c_str(), &st) != 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (st.st_uid == 0) {
    *session = 0;
    return TRUE;
  }
  // Session 1 is the fallback when the desktop call fails or lists no station named Console.
  DWORD console = 1;
  std::vector<wts_session> sessions;
  if (desktop_sessions(&sessions)) {
    for (const wts_session& s : sessions) {
      if (s.station_name == "Console") console = s.session_id;
    }
  }
  *session = console;
  return TRUE;
}

}  // namespace plat
