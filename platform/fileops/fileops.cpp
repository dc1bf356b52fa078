/*
 * Carries out Windows file calls with POSIX ones: copying, moving, removing and listing first turn
 * their Windows paths into host paths, then make the system call and turn a failing errno into the
 * thread's last error. A copy goes through a temporary file beside the target, so the target's
 * name changes in one step. Listing reads the whole folder into a heap handle at the first call,
 * and later calls only advance an index in it until the handle is closed. The search for a bare
 * name builds an ordered list of Windows folders and probes each through the attribute call.
 */
#include "platform/fileops/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/base/fd.h"
#include "platform/file/fs.h"
#include "platform/paths/paths.h"

namespace plat::fileops {

// A snapshot of one folder: entries created or removed after the first call do not show. `next` is
// the index of the entry to hand out next.
struct FindHandle {
  std::vector<FindData> entries;
  std::size_t next = 0;
};

namespace {

BOOL fail(DWORD e) {
  set_last_error(e);
  return FALSE;
}

// Leaves the last error set on failure, so callers just return. A null path is mapped as an empty
// one.
bool host_of(const char* windows_path, std::string* host) {
  DWORD rc = map_path(windows_path ? windows_path : "", host);
  if (rc != ERROR_SUCCESS) {
    set_last_error(rc);
    return false;
  }
  return true;
}

// A new file beside `host` for writing, its name in *temp.
int open_beside(const std::string& host, std::string* temp) {
  // With pid 4321, the second attempt for "/d/a.txt" is "/d/a.txt.part4321-1". Staying in the
  // target's folder keeps both names on one file system, which the later link or rename needs.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".part%d-%d", static_cast<int>(::getpid()), attempt);
    *temp = host + suffix;
    // O_CREAT with O_EXCL refuses any existing name, even a dangling link, so the copy is never
    // written into a file that was already there.
    int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

BOOL copy_file(const char* source, const char* target, BOOL fail_if_exists) {
  std::string from, to;
  if (!host_of(source, &from) || !host_of(target, &to)) return FALSE;
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(win32_from_errno(errno));
  struct stat st;
  // A folder can be opened read-only too, so the type is checked on the open descriptor before any
  // temporary file exists.
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  struct stat tst;
  // Spares a useless copy when the target is already there. A target that appears later is caught
  // by link() below.
  if (fail_if_exists && ::lstat(to.c_str(), &tst) == 0) return fail(ERROR_FILE_EXISTS);
  std::string temp;
  UniqueFd out(open_beside(to, &temp));
  if (!out) return fail(win32_from_errno(errno));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    ssize_t w = n > 0 ? ::write(out.get(), buf, static_cast<std::size_t>(n)) : -1;
    // A short write counts as a failure. errno is kept before unlink, which could overwrite it.
    if (n < 0 || w != n) {
      int e = errno ? errno : EIO;
      ::unlink(temp.c_str());
      return fail(win32_from_errno(e));
    }
  }
  out.reset();
  // link() fails with EEXIST if the name is taken, while rename() replaces it; each is a single
  // step for other processes.
  if (fail_if_exists ? ::link(temp.c_str(), to.c_str()) != 0 : ::rename(temp.c_str(), to.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(e == EEXIST ? ERROR_FILE_EXISTS : win32_from_errno(e));
  }
  // After link() the file has two names, so the temporary one goes; rename() left none behind.
  if (fail_if_exists) ::unlink(temp.c_str());
  return TRUE;
}

BOOL move_file_replace(const char* source, const char* target) {
  std::string from, to;
  if (!host_of(source, &from) || !host_of(target, &to)) return FALSE;
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(win32_from_errno(errno));
  return TRUE;
}

BOOL remove_directory(const char* folder) {
  std::string host;
  if (!host_of(folder, &host)) return FALSE;
  // POSIX allows either errno for a folder that still has entries.
  if (::rmdir(host.c_str()) != 0) return fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY
                                                                                  : win32_from_errno(errno));
  return TRUE;
}

FindHandle* find_first_file(const char* pattern, FindData* data) {
  std::string p = pattern ? pattern : "";
  // "C:\Data\*" loses its last two characters and "C:\Data" is opened.
  if (p.size() < 2 || p.compare(p.size() - 2, 2, "\\*") != 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string host;
  if (!host_of(p.substr(0, p.size() - 2).c_str(), &host)) return nullptr;
  DIR* d = ::opendir(host.c_str());
  if (!d) {
    set_last_error(errno == ENOENT ? ERROR_PATH_NOT_FOUND : win32_from_errno(errno));
    return nullptr;
  }
  auto* h = new FindHandle;
  std::vector<FindData> rest;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    // Links are not followed, so a link to a folder is listed as a normal file, as is an entry
    // whose stat fails.
    bool dir = ::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    FindData fd{dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL, name};
    if (name == "." || name == "..") continue;
    rest.push_back(fd);
  }
  ::closedir(d);
  std::sort(rest.begin(), rest.end(), [](const FindData& a, const FindData& b) { return a.name < b.name; });
  // The loop skipped these two so that they can lead the sorted rest; they also guarantee a first
  // entry to return for an empty folder.
  h->entries.push_back({FILE_ATTRIBUTE_DIRECTORY, "."});
  h->entries.push_back({FILE_ATTRIBUTE_DIRECTORY, ".."});
  h->entries.insert(h->entries.end(), rest.begin(), rest.end());
  *data = h->entries[h->next++];
  return h;
}

BOOL find_next_file(FindHandle* find, FindData* data) {
  if (!find) return fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->entries.size()) return fail(ERROR_NO_MORE_FILES);
  *data = find->entries[find->next++];
  return TRUE;
}

void find_close(FindHandle* find) { delete find; }

std::string search_path(const char* name) {
  std::string n = name ? name : "";
  // Refusing separators and colons keeps the name from reaching outside the folders searched.
  if (n.empty() || n.find_first_of("\\/:") != std::string::npos) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return std::string();
  }
  std::vector<std::string> folders;
  char cwd[4096];
  std::string here;
  if (::getcwd(cwd, sizeof cwd) && windows_path_of(cwd, &here) == ERROR_SUCCESS) folders.push_back(here);
  folders.push_back("C:\\Windows\\System32");
  folders.push_back("C:\\Windows");
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    std::size_t at = 0;
    while (at <= all.size()) {
      std::size_t cut = all.find(';', at);
      std::string entry = all.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
      // Only entries with a drive are kept: "C:\Tools;/usr/bin" adds just "C:\Tools".
      if (entry.size() > 1 && entry[1] == ':') folders.push_back(entry);
      if (cut == std::string::npos) break;
      at = cut + 1;
    }
  }
  for (const auto& f : folders) {
    std::string candidate = f + "\\" + n;
    if (get_file_attributes(candidate.c_str()) == FILE_ATTRIBUTE_NORMAL ||
        get_file_attributes(candidate.c_str()) == FILE_ATTRIBUTE_READONLY)
      return candidate;
  }
  set_last_error(ERROR_FILE_NOT_FOUND);
  return std::string();
}

}  // namespace plat::fileops
