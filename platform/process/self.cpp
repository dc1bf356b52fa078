// The calling process's own facts: its program's Windows path and its
// priority class.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/paths/paths.h"
#include "platform/process/process.h"

namespace plat {

namespace {

// Matches whole values, not bits: two classes or'ed together fall to the default. On false *nice
// is left as it was, so the caller must not use it.
bool nice_of(DWORD priority_class, int* nice) {
  switch (priority_class) {
    case IDLE_PRIORITY_CLASS: *nice = 19; return true;
    case BELOW_NORMAL_PRIORITY_CLASS: *nice = 10; return true;
    case NORMAL_PRIORITY_CLASS: *nice = 0; return true;
    case ABOVE_NORMAL_PRIORITY_CLASS: *nice = -5; return true;
    case HIGH_PRIORITY_CLASS: *nice = -10; return true;
    case REALTIME_PRIORITY_CLASS: *nice = -20; return true;
    default: return false;
  }
}

// Guards g_host_program. Both sides copy the string under it, so no reference to the shared string
// escapes while another thread replaces it.
std::mutex g_host_lock;
std::string g_host_program;  // empty: the process's own image

}  // namespace

// Null turns into the empty string, which passes the check and clears the setting. The check comes
// before the store, so a rejected path changes nothing.
BOOL set_host_program(const char* host_path) {
  std::string path = host_path ? host_path : "";
  if (!path.empty() && path[0] != '/') {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_host_lock);
  g_host_program = std::move(path);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

BOOL set_priority_class(HANDLE process, DWORD priority_class) {
  int nice = 0;
  if (process != current_process_handle()) {
    set_last_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!nice_of(priority_class, &nice)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A nice value belongs to one thread on Linux: set it on every thread.
  // Threads started later take their creator's.
  DIR* d = opendir("/proc/self/task");
  if (!d) {
    set_last_error(win32_from_errno(errno));
    return FALSE;
  }
  int failure = 0;
  while (struct dirent* e = readdir(d)) {
    // Skips "." and ".."; the other entries are named by thread id.
    if (e->d_name[0] == '.') continue;
    id_t tid = static_cast<id_t>(std::strtoul(e->d_name, nullptr, 10));
    // ESRCH means the thread ended after it was listed, which is no failure. Other errors don't
    // stop the loop: the remaining threads still get the value, and the last error is reported.
    if (setpriority(PRIO_PROCESS, tid, nice) != 0 && errno != ESRCH) failure = errno;
  }
  closedir(d);
  if (failure) {
    set_last_error(failure == EACCES || failure == EPERM ? ERROR_ACCESS_DENIED : win32_from_errno(failure));
    return FALSE;
  }
  return TRUE;
}

DWORD module_file_name(char* buffer, DWORD size) {
  std::string host;
  {
    std::lock_guard<std::mutex> lock(g_host_lock);
    host = g_host_program;
  }
  if (host.empty()) {
    char image[PATH_MAX];
    // readlink adds no NUL, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", image, sizeof image - 1);
    if (n <= 0) {
      set_last_error(win32_from_errno(errno));
      return 0;
    }
    host.assign(image, static_cast<size_t>(n));
  }
  std::string win;
  DWORD e = windows_path_of(host, &win);
  if (e != ERROR_SUCCESS) {
    set_last_error(e);
    return 0;
  }
  if (!buffer || size == 0) {
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The NUL needs a byte too: a 10-character path with size 10 is cut to 9 characters plus NUL and
  // returns 10; size 11 holds it whole.
  if (win.size() >= size) {
    std::memcpy(buffer, win.data(), size - 1);
    buffer[size - 1] = '\0';
    set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, win.c_str(), win.size() + 1);
  set_last_error(ERROR_SUCCESS);
  return static_cast<DWORD>(win.size());
}

}  // namespace plat
