/*
 * Carries out file calls given as Windows paths on the POSIX file system. Each call turns the path
 * into a host path through host_of, makes the host call and translates a failure into the thread's
 * last error. set_error does that translation for most calls, while create_directory maps its own
 * errors and delete_file turns away directories before trying.
 */
#include "platform/file/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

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
  // The errno arrives by value, so the stat below may overwrite the global one without harm.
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
  // Directories are reported as such whatever their permissions. For the rest the owner's write
  // bit decides, not the caller's access: mode 0444 gives read-only, 0644 normal.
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

UINT get_temp_file_name(const char* windows_dir, const char* prefix, UINT unique, char* out) {
  if (!windows_dir || !out) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string dir(windows_dir);
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  std::string pre = prefix ? std::string(prefix).substr(0, 3) : std::string();
  // A separator or colon in the prefix would make the name point outside the given folder.
  if (pre.find_first_of("\\/:") != std::string::npos) {
    set_last_error(ERROR_INVALID_NAME);
    return 0;
  }
  std::random_device rd;
  // Without a given number the search starts at a random 16-bit value and wraps past 0xFFFF,
  // skipping 0 because that is the failure result. Each other value is tried once.
  UINT start = unique ? unique : (rd() & 0xFFFF);
  for (UINT i = 0; i < 0x10000; ++i) {
    UINT n = unique ? unique : ((start + i) & 0xFFFF);
    if (n == 0) continue;
    char name[32];
    // Prefix abcdef, cut to abc, with number 0x1A2B gives abc1A2B.tmp.
    std::snprintf(name, sizeof name, "%s%X.tmp", pre.c_str(), n);
    std::string win = dir + "\\" + name;
    // With its terminator the path then takes at most 260 bytes, which the caller's buffer must
    // hold.
    if (win.size() >= 260) {
      set_last_error(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    std::string host;
    if (!host_of(win.c_str(), &host)) return 0;
    if (unique) {  // a given number names the file; nothing is created
      std::memcpy(out, win.c_str(), win.size() + 1);
      return n;
    }
    // O_EXCL makes the check and the creation one step, so two callers cannot get the same name.
    // The empty file stays behind to reserve it.
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      std::memcpy(out, win.c_str(), win.size() + 1);
      return n;
    }
    if (errno != EEXIST) {
      set_error(errno, host);
      return 0;
    }
  }
  set_last_error(ERROR_FILE_EXISTS);
  return 0;
}

BOOL delete_file(const char* windows_path) {
  std::string host;
  if (!host_of(windows_path, &host)) return FALSE;
  struct stat st;
  // lstat does not follow links, so a link to a directory passes this check and the link itself is
  // removed. If lstat fails, unlink reports the error.
  if (lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    set_last_error(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::unlink(host.c_str()) != 0) {
    set_error(errno, host);
    return FALSE;
  }
  return TRUE;
}

}  // namespace plat
