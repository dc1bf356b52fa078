/*
 * Reads who a process or user is from /proc and the password and group databases, and lets a
 * single thread do its file access as that user. Impersonating replaces the thread's groups and
 * file-system ids and keeps the old groups in thread-local state, which reverting needs to undo
 * the switch. The effective uid stays the process's own throughout, and both directions rely on
 * it. Process lists and image names are read from /proc afresh at each call.
 */
#include "platform/identity/identity.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/paths/paths.h"

namespace plat::identity {

namespace {

// `who` and `saved_groups` mean something only while `active` is true. The old uid and gid are not
// saved, because revert() takes them from geteuid() and getegid().
struct ThreadState {
  bool active = false;
  Identity who;
  std::vector<gid_t> saved_groups;
};

thread_local ThreadState t_state;

// setgroups(2) itself: glibc's setgroups changes every thread of the process.
int thread_setgroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()));
}

std::vector<gid_t> thread_groups() {
  // A size of zero only asks for the count; the second call fills the list. If either fails, the
  // result is empty.
  int n = getgroups(0, nullptr);
  std::vector<gid_t> g(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) n = getgroups(n, g.data());
  g.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return g;
}

// An id of -1 is invalid, so the kernel changes nothing and returns the present one. This is how
// the callers below learn whether a switch took effect, since setfsuid and setfsgid report no
// errors.
uid_t current_fsuid() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }
gid_t current_fsgid() { return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))); }

bool fill_from_passwd(uid_t uid, Identity* out) {
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
  // Root is given an empty name here; user_environment() turns it back into "root" for USER and
  // LOGNAME.
  out->name = uid == 0 ? std::string() : std::string(pw.pw_name);
  out->home = pw.pw_dir ? pw.pw_dir : "";
  out->gid = pw.pw_gid;
  return true;
}

}  // namespace

DWORD process_identity(pid_t pid, Identity* out) {
  if (!out || pid <= 0) return ERROR_INVALID_PARAMETER;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  if (!f) return ERROR_INVALID_PARAMETER;
  Identity who;
  bool have_uid = false, have_gid = false;
  std::string line;
  while (std::getline(f, line)) {
    // For "Uid: 1000 0 0 0" the stream starts after the colon, so `real` reads 1000 and `eff` 0,
    // and the effective id is kept. A line without a colon gives an empty stream.
    std::istringstream in(line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
    unsigned long real = 0, eff = 0;
    if (line.rfind("Uid:", 0) == 0 && (in >> real >> eff)) {
      who.uid = static_cast<uid_t>(eff);
      have_uid = true;
    } else if (line.rfind("Gid:", 0) == 0 && (in >> real >> eff)) {
      who.gid = static_cast<gid_t>(eff);
      have_gid = true;
    } else if (line.rfind("Groups:", 0) == 0) {
      unsigned long g;
      while (in >> g) who.groups.push_back(static_cast<gid_t>(g));
    }
  }
  if (!have_uid || !have_gid) return ERROR_INVALID_PARAMETER;
  gid_t gid = who.gid;
  Identity pw;
  if (fill_from_passwd(who.uid, &pw)) {
    who.name = pw.name;
    who.home = pw.home;
  } else {
    // A uid without a password entry still gets a name, such as "user12345", and an empty home.
    who.name = "user" + std::to_string(who.uid);
  }
  who.gid = gid;
  *out = who;
  return ERROR_SUCCESS;
}

DWORD user_identity(uid_t uid, Identity* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  Identity who;
  who.uid = uid;
  if (!fill_from_passwd(uid, &who)) return ERROR_NO_SUCH_USER;
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // Looked up again because getgrouplist needs the login name, which fill_from_passwd() leaves
  // empty for root.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) {
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // When 64 slots are too few, the call fails and puts the needed count in `n`, so the second
    // call has room. The resize afterwards drops unused slots.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<size_t>(n));
      getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n);
    }
    groups.resize(static_cast<size_t>(std::max(n, 0)));
    who.groups = groups;
  }
  *out = who;
  return ERROR_SUCCESS;
}

std::vector<std::string> user_environment(const Identity& who) {
  std::vector<std::string> env;
  for (const char* var : {"ALLUSERSPROFILE", "APPDATA", "CommonProgramFiles", "HOMEDRIVE", "HOMEPATH",
                          "LOCALAPPDATA", "ProgramData", "ProgramFiles", "SystemDrive", "SystemRoot", "TEMP",
                          "TMP", "USERNAME", "USERPROFILE", "windir"})
    env.push_back(std::string(var) + "=" + folder_variable(var, who.name));
  env.push_back("HOME=" + who.home);
  std::string login = who.uid == 0 ? "root" : who.name;
  env.push_back("USER=" + login);
  env.push_back("LOGNAME=" + login);
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  return env;
}

DWORD impersonate(const Identity& who) {
  // Going from one user straight to another reverts first, so that the groups saved below are the
  // process's and not the previous user's.
  if (t_state.active) {
    DWORD rc = revert();
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (geteuid() != 0) return ERROR_PRIVILEGE_NOT_HELD;
  std::vector<gid_t> saved = thread_groups();
  if (thread_setgroups(who.groups) != 0) return ERROR_PRIVILEGE_NOT_HELD;
  setfsgid(who.gid);
  setfsuid(who.uid);
  // Reads both ids back, since the setters cannot signal failure. On a mismatch the ids and groups
  // are put back before returning, and `active` is still false.
  if (current_fsuid() != who.uid || current_fsgid() != who.gid) {
    setfsuid(geteuid());
    setfsgid(getegid());
    thread_setgroups(saved);
    return ERROR_PRIVILEGE_NOT_HELD;
  }
  t_state.active = true;
  t_state.who = who;
  t_state.saved_groups = std::move(saved);
  return ERROR_SUCCESS;
}

DWORD revert() {
  if (!t_state.active) return ERROR_SUCCESS;
  setfsuid(geteuid());
  setfsgid(getegid());
  // On failure `active` and the saved groups are kept, so revert() can be called again.
  if (current_fsuid() != geteuid() || current_fsgid() != getegid() || thread_setgroups(t_state.saved_groups) != 0)
    return ERROR_ACCESS_DENIED;
  t_state.active = false;
  t_state.who = Identity{};
  t_state.saved_groups.clear();
  return ERROR_SUCCESS;
}

// Points into this thread's own state: the contents change at its next impersonate() or revert(),
// and the pointer must not outlive the thread.
const Identity* thread_identity() { return t_state.active ? &t_state.who : nullptr; }

std::vector<pid_t> process_ids() {
  std::vector<pid_t> ids;
  DIR* d = opendir("/proc");
  if (!d) return ids;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Accepts "1234" but not "self" or "12ab", where strtol stops before the end of the name.
    if (end && *end == '\0' && pid > 0) ids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string process_image_name(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  std::string path;
  if (n > 0) {
    path.assign(buf, static_cast<size_t>(n));
    // The kernel adds this ending to the link's text once the executable has been unlinked, for
    // example after an upgrade of a running program.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
  } else {
    // Arguments in cmdline are separated by NULs, so reading up to the first one gives the command
    // alone.
    std::ifstream f(base + "/cmdline", std::ios::binary);
    std::getline(f, path, '\0');
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace plat::identity
