// Live state: each running service's state file, written by its image (or
// by the starter until the image takes over), the status every process
// derives from it, and the lock that serialises changes between processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/paths/paths.h"
#include "platform/svc/svc_internal.h"

namespace plat::svc_internal {

namespace {

// The file name of a service's live state: the name in lower case when it
// is short and plain, else a hash of it.
std::string file_key(std::string_view name) {
  // Lower-casing comes first, so names that differ only in case share one file.
  std::string lower(name);
  for (char& c : lower) c = text::ascii_lower(c);
  bool plain = lower.size() <= 64;
  for (char c : lower)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') plain = false;
  if (plain) return lower;
  std::uint64_t h = 1469598103934665603ULL;
  // The product wraps modulo 2^64, and each byte is mixed in before the multiply, so order
  // matters. Every process must compute the same key, or it would look for the state under another
  // file name.
  for (char c : lower) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  char buf[24];
  // The leading '%' is outside the plain set, so a hashed key can't equal a plain one. '%' and 16
  // hex digits take 17 characters, which fit in the buffer.
  std::snprintf(buf, sizeof buf, "%%%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string services_dir() { return state_dir("services"); }

// Reads a small file whole into `buf` (NUL-terminated); false when it
// cannot be read or is empty.
bool read_small_file(const char* path, char* buf, size_t size) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // A single read takes at most size - 1 bytes, leaving room for the NUL; anything longer is cut
  // off without an error.
  ssize_t n = ::read(fd.get(), buf, size - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

// The state and start time of a process, from /proc.
bool read_proc_stat(DWORD pid, char* state, unsigned long long* start_time) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  char buf[1024];
  if (!read_small_file(path, buf, sizeof buf)) return false;
  // The command name may itself contain spaces or ')', so the fields are counted from the last
  // ')'. In "7 (a) b) S 1 ...", a search for the first would take 'b' as the state.
  char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ') return false;
  p += 2;
  *state = *p;
  // Fields after the command: state is the 3rd, the start time the 22nd.
  for (int field = 3; field < 22; ++field) {
    // Each step moves one field on: 19 steps lead from field 3 to field 22.
    p = std::strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  *start_time = std::strtoull(p, nullptr, 10);
  return true;
}

// A pid alone isn't enough, since the kernel reuses it; the start time must match too. A zombie
// still has a /proc entry but counts as dead here.
bool process_alive(DWORD pid, unsigned long long start_time) {
  char state = 0;
  unsigned long long start = 0;
  if (!read_proc_stat(pid, &state, &start)) return false;
  return state != 'Z' && state != 'X' && start == start_time;
}

// On false, `out` may already be partly filled, so callers must not use it then.
bool read_state(const std::string& path, LiveState* out) {
  char buf[1024];
  if (!read_small_file(path.c_str(), buf, sizeof buf)) return false;
  service_status& st = out->status;
  struct Field {
    const char* name;
    DWORD* dword;
  };
  const Field fields[] = {{"pid", &out->pid},
                          {"type", &st.service_type},
                          {"state", &st.current_state},
                          {"accepted", &st.controls_accepted},
                          {"win32_exit_code", &st.win32_exit_code},
                          {"service_exit_code", &st.service_specific_exit_code},
                          {"check_point", &st.check_point},
                          {"wait_hint", &st.wait_hint}};
  int seen = 0;
  for (char* line = std::strtok(buf, "\n"); line; line = std::strtok(nullptr, "\n")) {
    char* eq = std::strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    // Handled apart from the table because it is wider than a DWORD. It isn't counted in `seen`,
    // so a file without this line is still accepted.
    if (std::strcmp(line, "start_time") == 0) {
      out->start_time = std::strtoull(eq + 1, nullptr, 10);
      continue;
    }
    for (const Field& f : fields)
      if (std::strcmp(line, f.name) == 0) {
        *f.dword = static_cast<DWORD>(std::strtoul(eq + 1, nullptr, 10));
        ++seen;
      }
  }
  return seen == static_cast<int>(std::size(fields));
}

service_status_process stopped_status(DWORD type, DWORD win32_exit_code) {
  service_status_process s{};
  s.service_type = type;
  s.current_state = SERVICE_STOPPED;
  s.win32_exit_code = win32_exit_code;
  return s;
}

}  // namespace

std::string state_path(std::string_view name) { return services_dir() + "/" + file_key(name) + ".state"; }
std::string socket_path(std::string_view name) { return services_dir() + "/" + file_key(name) + ".sock"; }

// Returns 0 when the process can't be read. Unlike process_alive, it doesn't look at the process
// state, so a zombie still yields its start time.
unsigned long long process_start_time(DWORD pid) {
  char state = 0;
  unsigned long long start = 0;
  return read_proc_stat(pid, &state, &start) ? start : 0;
}

// Writes a temporary file and renames it over the old one, so a reader sees either the previous
// state or the new one, not a half-written mix. The keys must match the names that read_state
// looks for.
DWORD write_state(const std::string& path, const LiveState& s) {
  char text[512];
  const service_status& st = s.status;
  int n = std::snprintf(text, sizeof text,
                        "pid=%u\nstart_time=%llu\ntype=%u\nstate=%u\naccepted=%u\nwin32_exit_code=%u\n"
                        "service_exit_code=%u\ncheck_point=%u\nwait_hint=%u\n",
                        s.pid, s.start_time, st.service_type, st.current_state, st.controls_accepted,
                        st.win32_exit_code, st.service_specific_exit_code, st.check_point, st.wait_hint);
  // The process and thread ids keep concurrent writers of one state from sharing a temporary file.
  char tmp_suffix[64];
  std::snprintf(tmp_suffix, sizeof tmp_suffix, ".%d.%ld.tmp", getpid(), static_cast<long>(syscall(SYS_gettid)));
  std::string tmp = path + tmp_suffix;
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return win32_from_errno(errno);
  bool ok = ::write(fd.get(), text, static_cast<size_t>(n)) == n;
  // Saved before the descriptor is closed, as closing may overwrite errno.
  int err = errno;
  fd.reset();
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return ERROR_SUCCESS;
  if (ok) err = errno;
  ::unlink(tmp.c_str());
  return win32_from_errno(err);
}

// A `type` of 0 means the caller doesn't know it: the recorded type is used, or own-process when
// there is no readable state.
service_status_process effective_status(std::string_view name, DWORD type) {
  LiveState ls;
  if (!read_state(state_path(name), &ls))
    return stopped_status(type ? type : SERVICE_WIN32_OWN_PROCESS, ERROR_SERVICE_NEVER_STARTED);
  if (!type) type = ls.status.service_type;
  // A file that says "running" outlives a crashed process, so the claim is checked against /proc.
  // A recorded stop needs no check, and a state with pid 0 is taken as written because there is no
  // process to look up.
  if (ls.status.current_state != SERVICE_STOPPED && ls.pid != 0 && !process_alive(ls.pid, ls.start_time))
    return stopped_status(type, ERROR_PROCESS_ABORTED);
  const service_status& st = ls.status;
  service_status_process s{type,
                           st.current_state,
                           st.controls_accepted,
                           st.win32_exit_code,
                           st.service_specific_exit_code,
                           st.check_point,
                           st.wait_hint,
                           st.current_state == SERVICE_STOPPED ? 0 : ls.pid,
                           0};
  return s;
}

service_status plain(const service_status_process& s) {
  return {s.service_type,    s.current_state,
          s.controls_accepted, s.win32_exit_code,
          s.service_specific_exit_code, s.check_point, s.wait_hint};
}

service_status_process host_status() {
  service_status_process s{};
  s.service_type = SERVICE_WIN32_SHARE_PROCESS;
  s.current_state = SERVICE_RUNNING;
  return s;
}

// flock belongs to the open file, and each ManagerLock opens its own. A second one made by a
// thread that already holds the first would therefore wait forever. Failure shows only in error(),
// so callers must check it before relying on the lock.
ManagerLock::ManagerLock() : fd_(::open((services_dir() + "/scm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (!fd_) {
    error_ = win32_from_errno(errno);
    return;
  }
  while (flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = win32_from_errno(errno);
      return;
    }
  }
}

void finish_if_marked(std::string_view name) {
  Record r;
  // This first look avoids taking the lock for the usual unmarked service. A nonzero result from
  // read_record means there is no usable record.
  if (read_record(name, &r) || !r.delete_flag) return;
  ManagerLock lock;
  if (lock.error()) return;
  // Read again under the lock, since another process may have deleted the record or changed its
  // mark in between.
  if (read_record(name, &r) || !r.delete_flag) return;
  // A crashed or never started service also counts as stopped here, so its record can go. One
  // still running keeps its record, and a later call can finish the deletion.
  if (effective_status(name, r.type).current_state != SERVICE_STOPPED) return;
  reg::delete_tree(reg::HKEY_LOCAL_MACHINE, record_path(name).c_str());
}

}  // namespace plat::svc_internal
