/*
 * Maps Windows path names onto a folder tree on the host and back, with each drive a one-letter
 * folder under the state root. map_path splits a Windows name into components and
 * append_components rebuilds them below a host folder, while windows_path_of goes the other way.
 * The root comes from the environment or a default; once its standard folders exist it is
 * remembered in a set guarded by a mutex. Folder variables such as TEMP are computed from the user
 * the calling thread acts as, unless the caller names one.
 */
#include "platform/paths/paths.h"

#include <dirent.h>
#include <pwd.h>
#include <strings.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/base/text.h"
#include "platform/error/error.h"

namespace plat {

namespace {

constexpr const char* kDefaultRoot = "/var/lib/quillan";

// Folders every root holds.
constexpr const char* kStandardFolders[] = {
    "c/Windows/System32/drivers/etc",
    "c/Windows/Temp",
    "c/Program Files",
    "c/ProgramData",
    "c/Users",
    "objects",
    "devices",
    "pipes",
    "logs",
};

// Creates the path level by level: for /a/b it tries /a, then /a/b. EEXIST is accepted at each
// level, so the closing stat is what catches a plain file standing where the folder should be.
bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::mutex g_made_mutex;
std::set<std::string> g_made;  // roots whose standard folders exist

bool is_sep(char c) { return c == '\\' || c == '/'; }

std::vector<std::string_view> split_components(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_sep(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_sep(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Windows drops trailing dots and blanks from a path component.
std::string_view windows_trim(std::string_view c) {
  if (c == "." || c == "..") return c;
  while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.remove_suffix(1);
  return c;
}

// Resolves `name` in host folder `dir` to an existing entry differing only in
// letter case, or returns it as given.
std::string resolve_case(const std::string& dir, std::string_view name) {
  std::string exact = dir + "/" + std::string(name);
  struct stat st;
  // An exact match wins over one that differs in case, and lstat lets a dangling link count as
  // existing. If nothing matches, the caller's spelling is kept, so a new file gets the name as it
  // was written.
  if (lstat(exact.c_str(), &st) == 0) return std::string(name);
  DIR* d = opendir(dir.c_str());
  if (!d) return std::string(name);
  std::string found(name);
  std::string want(name);
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, want.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// Appends Windows components below a host base, resolving "." and ".."
// without climbing above the base, and letter case against what exists.
std::string append_components(const std::string& base, const std::vector<std::string_view>& comps) {
  // The dots are resolved on the names first, and only then is each level looked up on disk,
  // because a lookup needs the real spelling of its parent. Below <root>/c, the components
  // Windows, "..", "..", users leave just users, which becomes <root>/c/Users if that folder
  // exists.
  std::vector<std::string> kept;
  for (std::string_view raw : comps) {
    std::string_view c = windows_trim(raw);
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.emplace_back(c);
  }
  std::string path = base;
  for (const std::string& c : kept) {
    path += "/";
    path += resolve_case(path.substr(0, path.size() - 1), c);
  }
  return path;
}

// folder_variable reads the empty name as the system profile. A uid without a passwd entry still
// gets a stable name, such as user1234.
std::string user_name_of(uid_t uid) {
  if (uid == 0) return std::string();  // the local system account
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  return "user" + std::to_string(uid);
}

std::string effective_user_name() { return user_name_of(effective_user_id()); }

}  // namespace

std::string state_root_path() {
  // The variable is read on every call, and an empty value counts as unset. This function touches
  // no folders; state_root is the one that creates them.
  const char* env = std::getenv("QUILLAN_ROOT");
  std::string root = (env && *env) ? env : kDefaultRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string state_root() {
  std::string root = state_root_path();
  std::lock_guard<std::mutex> lock(g_made_mutex);
  // A root is remembered only when all its folders could be made, so a failed attempt is repeated
  // on the next call. The path is returned either way, and callers learn of a failure when they
  // use it.
  if (g_made.count(root) == 0) {
    bool ok = make_dirs(root);
    // make_dirs stands left of && so that the remaining folders are still tried after one has
    // failed.
    for (const char* f : kStandardFolders) ok = make_dirs(root + "/" + f) && ok;
    if (ok) g_made.insert(root);
  }
  return root;
}

std::string state_dir(std::string_view sub) {
  std::string path = state_root();
  if (!sub.empty()) {
    path += "/";
    path += sub;
  }
  make_dirs(path);
  return path;
}

DWORD map_path(std::string_view win, std::string* host) {
  if (win.empty() || win.find('\0') != std::string_view::npos) return ERROR_INVALID_NAME;
  // \\?\ long-path prefix
  if (win.size() >= 4 && is_sep(win[0]) && is_sep(win[1]) && win[2] == '?' && is_sep(win[3])) {
    // The rest is handled like an ordinary name: \\?\C:\x goes on as C:\x.
    win.remove_prefix(4);
    if (win.empty()) return ERROR_INVALID_NAME;
  }
  std::string root = state_root();
  // \\.\pipe\x ends up as pipes/x and \\.\com1 as devices/com1, both under the state root. Other
  // names with two leading separators, such as \\server\share, are refused as network paths.
  if (win.size() >= 2 && is_sep(win[0]) && is_sep(win[1])) {
    std::string_view rest = win.substr(2);
    if (rest.size() >= 2 && rest[0] == '.' && is_sep(rest[1])) {
      auto comps = split_components(rest.substr(2));
      if (comps.empty()) return ERROR_INVALID_NAME;
      if (plat::text::iequals(comps[0], "pipe")) {
        comps.erase(comps.begin());
        if (comps.empty()) return ERROR_INVALID_NAME;
        *host = append_components(state_dir("pipes"), comps);
      } else {
        *host = append_components(state_dir("devices"), comps);
      }
      return ERROR_SUCCESS;
    }
    return ERROR_BAD_NETPATH;
  }
  std::string_view rest;
  char drive = 'c';
  if (win.size() >= 2 && win[1] == ':') {
    unsigned char d = static_cast<unsigned char>(win[0]);
    if (!std::isalpha(d)) return ERROR_INVALID_NAME;
    drive = static_cast<char>(std::tolower(d));
    // There is no current directory per drive, so C:x gives the same result as C:\x.
    rest = win.substr(2);
  } else if (is_sep(win[0])) {
    rest = win;
  } else {
    // A path relative to the current directory stays relative.
    auto comps = split_components(win);
    std::string out;
    for (std::string_view c : comps) {
      if (!out.empty()) out += "/";
      out += windows_trim(c);
    }
    if (out.empty()) return ERROR_INVALID_NAME;
    *host = out;
    return ERROR_SUCCESS;
  }
  // The drive's own colon is already cut off, so a colon found here would belong to something like
  // a stream name (file.txt:stream).
  if (rest.find(':') != std::string_view::npos) return ERROR_INVALID_NAME;
  std::string drive_dir = root + "/" + std::string(1, drive);
  // Only drive c is among the standard folders; other drive letters get their folder on first use,
  // even if the path below it is never created.
  make_dirs(drive_dir);
  *host = append_components(drive_dir, split_components(rest));
  return ERROR_SUCCESS;
}

// Accepts a relative Windows path only if no component could climb or vanish. "a\.\b" passes,
// while "", "\a", "C:a" and "a\..\b" do not, even though the last would stay inside.
bool is_contained_relative(std::string_view rel) {
  if (rel.empty()) return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  if (rel.find(':') != std::string_view::npos) return false;  // drive letters, streams
  if (is_sep(rel[0])) return false;
  for (std::string_view c : split_components(rel)) {
    if (c == ".") continue;
    // Besides "..", this refuses names such as "..." or ".. ", which windows_trim would cut down
    // to nothing.
    bool only_dots_blanks = true;
    for (char ch : c)
      if (ch != '.' && ch != ' ') only_dots_blanks = false;
    if (only_dots_blanks) return false;
  }
  return true;
}

DWORD join_untrusted(std::string_view dir, std::string_view rel, std::string* host) {
  // The check has to come first: append_components does not fail on "..", it quietly drops the
  // step, and the caller would get a different path from the one asked for. On failure *host is
  // left as it was.
  if (!is_contained_relative(rel)) return ERROR_INVALID_NAME;
  std::string base(dir);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  *host = append_components(base, split_components(rel));
  return ERROR_SUCCESS;
}

// Gives the file-system uid, the id Linux checks file access against. It belongs to the calling
// thread, so two threads of one process can get different answers.
uid_t effective_user_id() {
  // setfsuid with an invalid id changes nothing and returns the current one.
  return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

std::string folder_variable(std::string_view name) { return folder_variable(name, effective_user_name()); }

// Names match without regard to case, and an unknown name gives an empty string, which
// expand_folder_variables takes as "no such variable". HOMEPATH is the profile without its drive:
// for user ann, \Users\ann.
std::string folder_variable(std::string_view name, const std::string& user) {
  std::string profile = user.empty() ? "C:\\Windows\\System32\\config\\systemprofile" : "C:\\Users\\" + user;
  struct Var {
    const char* name;
    std::string value;
  };
  const Var vars[] = {
      {"TEMP", user.empty() ? "C:\\Windows\\Temp" : profile + "\\AppData\\Local\\Temp"},
      {"TMP", user.empty() ? "C:\\Windows\\Temp" : profile + "\\AppData\\Local\\Temp"},
      {"APPDATA", profile + "\\AppData\\Roaming"},
      {"LOCALAPPDATA", profile + "\\AppData\\Local"},
      {"USERPROFILE", profile},
      {"USERNAME", user.empty() ? "SYSTEM" : user},
      {"ProgramFiles", "C:\\Program Files"},
      {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
      {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
      {"ProgramData", "C:\\ProgramData"},
      {"ALLUSERSPROFILE", "C:\\ProgramData"},
      {"SystemRoot", "C:\\Windows"},
      {"windir", "C:\\Windows"},
      {"SystemDrive", "C:"},
      {"HOMEDRIVE", "C:"},
      {"HOMEPATH", profile.substr(2)},
  };
  for (const Var& v : vars)
    if (plat::text::iequals(name, v.name)) return v.value;
  return std::string();
}

DWORD get_system_directory(char* buffer, DWORD size) {
  std::string dir = folder_variable("SystemRoot") + "\\System32";
  // When the buffer is missing or too small, the result is the size needed with the NUL; on
  // success it is the length without it. For C:\Windows\System32 a size of 19 returns 20 and
  // writes nothing, while a size of 20 returns 19.
  if (!buffer || size <= dir.size()) return (DWORD)dir.size() + 1;
  memcpy(buffer, dir.c_str(), dir.size() + 1);
  return (DWORD)dir.size();
}

std::string expand_folder_variables(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%') {
      size_t end = text.find('%', i + 1);
      if (end != std::string_view::npos) {
        std::string value = folder_variable(text.substr(i + 1, end - i - 1));
        if (!value.empty()) {
          out += value;
          i = end + 1;
          continue;
        }
      }
    }
    // The percent sign of an unknown or unclosed variable is copied as it stands and the scan
    // moves on by one character, so its closing sign may still open another variable: in
    // "%foo%TEMP%" the text "%foo" stays and %TEMP% is expanded.
    out += text[i];
    ++i;
  }
  return out;
}

namespace {

// The drive-relative rest of `host` under `root` ("c/x/y"), or none.
bool under_root(std::string_view host, std::string root, std::string_view* rest) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The two extra characters are the slash and at least one more, so the rest is never empty and
  // windows_path_of may read rest[0]. Requiring the slash also keeps /data/rootx from matching the
  // root /data/root.
  if (host.size() < root.size() + 2 || host.compare(0, root.size(), root) != 0 || host[root.size()] != '/')
    return false;
  *rest = host.substr(root.size() + 1);
  return true;
}

}  // namespace

DWORD windows_path_of(std::string_view host, std::string* win) {
  // The root as it is named, or with its links resolved (as /proc gives
  // program paths).
  std::string root = state_root();
  char resolved[PATH_MAX];
  std::string_view rest;
  if (!under_root(host, root, &rest) && !(realpath(root.c_str(), resolved) && under_root(host, resolved, &rest)))
    return ERROR_PATH_NOT_FOUND;
  unsigned char drive = static_cast<unsigned char>(rest[0]);
  // The first component must be a single letter: c/Users/ann becomes C:\Users\ann, while objects/x
  // or devices/x has no Windows name.
  if (!std::isalpha(drive) || (rest.size() > 1 && rest[1] != '/')) return ERROR_PATH_NOT_FOUND;
  std::string out(1, static_cast<char>(std::toupper(drive)));
  out += ":";
  for (std::string_view c : split_components(rest.substr(1))) {
    out += "\\";
    out += c;
  }
  if (out.size() == 2) out += "\\";
  *win = out;
  return ERROR_SUCCESS;
}

// Works on the text alone and never checks that the target exists. A return of 0 means failure,
// with the reason in the thread's last error.
DWORD get_full_path_name(const char* path, DWORD size, char* buffer) {
  std::string_view p = path ? path : "";
  std::string drive, rest;
  if (p.empty() || p.find('\0') != std::string_view::npos || (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]))) {
    set_last_error(ERROR_INVALID_NAME);
    return 0;
  }
  if (p.size() >= 2 && p[1] == ':') {
    // Drive-relative paths ("C:x") have no per-drive current directory here.
    if (!std::isalpha(static_cast<unsigned char>(p[0])) || p.size() < 3 || !is_sep(p[2])) {
      set_last_error(ERROR_INVALID_NAME);
      return 0;
    }
    drive = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])))) + ":";
    rest = p.substr(2);
  } else if (is_sep(p[0])) {
    drive = "C:";
    rest = p;
  } else {
    char cwd[PATH_MAX];
    std::string win;
    if (!getcwd(cwd, sizeof cwd) || windows_path_of(cwd, &win) != ERROR_SUCCESS) {
      set_last_error(ERROR_PATH_NOT_FOUND);
      return 0;
    }
    drive = win.substr(0, 2);
    rest = win.substr(2) + "\\" + std::string(p);
  }
  // These views point into rest, which must stay unchanged until full is built. A ".." at the top
  // is ignored, so C:\a\..\..\b gives C:\b.
  std::vector<std::string_view> comps;
  for (std::string_view c : split_components(rest)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!comps.empty()) comps.pop_back();
      continue;
    }
    comps.push_back(c);
  }
  std::string full = drive;
  for (std::string_view c : comps) full += "\\" + std::string(c);
  if (comps.empty()) full += "\\";
  // The result reaches size only when the buffer was too small, since it then counts the NUL;
  // callers can tell the two cases apart by comparing it with size.
  if (full.size() + 1 > size) return static_cast<DWORD>(full.size() + 1);
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  return static_cast<DWORD>(full.size());
}

}  // namespace plat
