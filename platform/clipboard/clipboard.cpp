/*
 * Keeps a session's clipboard as one file per format in a folder, guarded by an flock on the
 * open.lock file beside them. Opening stores the locked descriptor and the folder in thread-local
 * state, which the empty, set, get and close calls check first and work from. Writes go to a
 * temporary file that is renamed into place, while the availability test looks at the folder
 * directly and needs no lock.
 */
#include "platform/clipboard/clipboard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/fd.h"
#include "platform/error/error.h"
#include "platform/ntobj/ntobj.h"
#include "platform/paths/paths.h"

namespace plat {

namespace {

constexpr char kFormatPrefix[] = "format-";

// The calling thread's hold on its session's clipboard: the lock file's
// descriptor (flock held) and the folder it belongs to. Closed with the
// thread, which releases the clipboard as Windows does.
struct Hold {
  UniqueFd lock;
  std::string folder;
};
thread_local Hold t_hold;

// Falls back to session 0 when the session lookup fails.
std::string session_folder() {
  DWORD session = 0;
  if (!process_session_id(static_cast<DWORD>(::getpid()), &session)) session = 0;
  return state_dir("clipboard/" + std::to_string(session));
}

// Format 13 gives "<folder>/format-13".
std::string format_path(const std::string& folder, UINT format) {
  return folder + "/" + kFormatPrefix + std::to_string(format);
}

bool held() {
  if (t_hold.lock) return true;
  set_last_error(ERROR_CLIPBOARD_NOT_OPEN);
  return false;
}

}  // namespace

BOOL open_clipboard(HWND) {
  // Must come before the new open: a second descriptor would be refused by the flock this thread
  // already holds.
  if (t_hold.lock) return TRUE;
  std::string folder = session_folder();
  UniqueFd fd(::open((folder + "/open.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  // Each open has its own open file description, so the lock is refused to
  // another thread of this process as to another process.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      set_last_error(ERROR_ACCESS_DENIED);
    else
      set_last_error_from_errno(errno);
    return FALSE;
  }
  t_hold.lock = std::move(fd);
  t_hold.folder = folder;
  return TRUE;
}

BOOL close_clipboard() {
  if (!held()) return FALSE;
  t_hold.lock.reset();
  t_hold.folder.clear();
  return TRUE;
}

BOOL empty_clipboard() {
  if (!held()) return FALSE;
  DIR* d = ::opendir(t_hold.folder.c_str());
  if (!d) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  // Names are gathered first so that the folder does not change while it is being read.
  std::vector<std::string> names;
  // The prefix test spares open.lock; removing it would let another opener create and lock a new
  // file while this thread still holds the old one. It also matches a leftover "format-13.new".
  while (dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, kFormatPrefix, sizeof kFormatPrefix - 1) == 0) names.emplace_back(e->d_name);
  ::closedir(d);
  bool ok = true;
  for (const std::string& n : names)
    if (::unlink((t_hold.folder + "/" + n).c_str()) != 0 && errno != ENOENT) ok = false;
  if (!ok) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL set_clipboard_data(UINT format, const void* data, std::size_t size) {
  if (!held()) return FALSE;
  // Null data with size 0 is accepted and stores an empty file, so the format then counts as
  // available.
  if (format == 0 || (size > 0 && !data)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string target = format_path(t_hold.folder, format), temp = target + ".new";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  bool ok = fd.valid();
  const char* p = static_cast<const char*>(data);
  // A write may take only part: if 4096 of 10000 bytes go out, the next pass starts at offset 4096
  // with 5904 left.
  for (std::size_t done = 0; ok && done < size;) {
    ssize_t n = ::write(fd.get(), p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // Saved now because the close and unlink below may change errno.
  int err = errno;
  fd.reset();
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    set_last_error_from_errno(err);
    return FALSE;
  }
  return TRUE;
}

BOOL get_clipboard_data(UINT format, std::string* data) {
  if (!held()) return FALSE;
  UniqueFd fd(::open(format_path(t_hold.folder, format).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT)
      set_last_error(ERROR_FILE_NOT_FOUND);
    else
      set_last_error_from_errno(errno);
    return FALSE;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_last_error_from_errno(errno);
      return FALSE;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Assigned only after a complete read, so a failure leaves the caller's string untouched; a null
  // pointer just tests that the format is readable.
  if (data) *data = std::move(out);
  return TRUE;
}

// Without the lock the answer is a snapshot: another thread may change the clipboard before the
// caller opens it.
BOOL is_clipboard_format_available(UINT format) {
  return ::access(format_path(session_folder(), format).c_str(), F_OK) == 0 ? TRUE : FALSE;
}

}  // namespace plat
