#include "platform/file/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/error/error.h"
#include "platform/paths/paths.h"

namespace plat {
namespace {

// The host path of a Windows path; false with the last error set.
bool host_of(const char* windows_path, std::string* host) {
  if (!windows_path) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  const DWORD error = map_path(windows_path, host);
  if (error != ERROR_SUCCESS) {
    set_last_error(error);
    return false;
  }
  return true;
}

// Sets the last error of a failed host call: ENOENT is a missing file, or a
// missing path when the folder that would hold it is missing too.
void set_error(int e, const std::string& host) {
  if (e == ENOENT) {
    const std::string::size_type slash = host.find_last_of('/');
    struct stat st;
    const bool parent = slash != std::string::npos && stat(host.substr(0, slash).c_str(), &st) == 0;
    set_last_error(parent ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return;
  }
  set_last_error_from_errno(e);
}

}  // namespace

FILE* open_file_stream(const char* windows_path, const char* mode) {
  std::string host;
  if (!host_of(windows_path, &host)) return nullptr;
  FILE* f = std::fopen(host.c_str(), mode ? mode : "r");
  if (!f) set_error(errno, host);
  return f;
}

DWORD get_file_attributes(const char* windows_path) {
  std::string host;
  if (!host_of(windows_path, &host)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    set_error(errno, host);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL create_directory(const char* windows_path, const SECURITY_ATTRIBUTES*) {
  std::string host;
  if (!host_of(windows_path, &host)) return FALSE;
  if (mkdir(host.c_str(), 0755) != 0) {
    // A missing parent is a missing path, as Windows reports it.
    set_last_error(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32_from_errno(errno));
    return FALSE;
  }
  return TRUE;
}

}  // namespace plat
