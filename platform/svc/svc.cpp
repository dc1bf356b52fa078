// The service control manager without a manager process: records in the
// registry, each running service's live state in a file its image writes,
// controls over a socket its image listens on.
//
// Starting a service: the starter binds the control socket, spawns the image
// with QUILLAN_SERVICE_CONTROL naming it and waits for the image's
// dispatcher to connect (HELLO). It checks that the peer is the process it
// spawned, hands the listening socket over with the start request (START,
// SCM_RIGHTS) and waits for the answer (STARTED). From then on the image
// owns the socket; any process connects to it to send a control (CONTROL)
// and gets the handler's result and the status after it (REPLY).
//
// The state file <name>.state holds the process id, the process's start
// time (so a reused pid is not taken for the service) and the last status
// report, replaced whole by rename on every report.
#include "platform/svc/svc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/profile/profile.h"
#include "platform/reg/reg.h"

// environment_block walks this array to copy the environment for a spawned image. POSIX leaves its
// declaration to the program, so it stands here at global scope.
extern char** environ;

namespace plat {

// What an SvcHandle points to, for the manager and for services alike; `manager` tells the kinds
// apart, and object_of refuses one where the other is wanted. No registry key is kept open: calls
// go back to the record through `name`, so they see changes made since the handle was opened.
struct svc_object {
  bool manager = false;
  // Rights granted at open, with the generic bits already turned into specific ones. object_of
  // compares later calls against this mask.
  DWORD access = 0;
  std::string name;      // the service's name as the caller gave it
  bool host = false;     // one of the host's own services, without a record
};

namespace {

using reg::HKEY;

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kControlKey = "SYSTEM\\CurrentControlSet\\Control";
// Used when ServicesPipeTimeout cannot be read from the Control key. In milliseconds, as is the
// registry value.
constexpr DWORD kDefaultPipeTimeoutMs = 30000;
// Limit for service names and display names, without the terminating NUL.
constexpr size_t kMaxNameLen = 256;
// Size of the receive buffer for one message. svc_control_ex caps event data at half of it, 32768
// bytes, which leaves ample room for the name and the numbers in the same message.
constexpr size_t kMaxMessage = 65536;
// Length of one wait while polling for something that may end early: handshake looks at the
// spawned process between slices, start_dependency at the dependency's state.
constexpr int kPollSliceMs = 20;
// How long serve_control waits for a connected client's request. Controls are served one at a
// time, so a silent client delays the others by up to this long.
constexpr int kRequestReadMs = 5000;

// Messages on the control socket.
constexpr DWORD kMsgHello = 1;    // image -> starter: pid
constexpr DWORD kMsgStart = 2;    // starter -> image: name, type, arguments (+ the listening socket)
constexpr DWORD kMsgStarted = 3;  // image -> starter: result
constexpr DWORD kMsgControl = 4;  // client -> image: name, control, event type, event data
constexpr DWORD kMsgReply = 5;    // image -> client: result, status

struct HostService {
  const char* name;
  const char* display_name;
};
// Services reported as running although they have no record. host_service is asked after
// read_record has found nothing, so a record of the same name takes precedence.
constexpr HostService kHostServices[] = {{"Dhcp", "DHCP Client"}, {"Dnscache", "DNS Client"}};

// Sets the last error and yields FALSE, so that a BOOL function can refuse in one return
// statement.
BOOL fail(DWORD code) {
  set_last_error(code);
  return FALSE;
}

// The counterpart of fail for functions that return a handle.
SvcHandle no_handle(DWORD code) {
  set_last_error(code);
  return nullptr;
}

// Lower-cases byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative values, which a plain char above 127 may have.
std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Service names compare without regard to case, so "dhcp" and "DHCP" are one service. file_key
// folds in the same way, which gives both spellings the same state file and socket.
bool same_name(std::string_view a, std::string_view b) { return fold(a) == fold(b); }

const HostService* host_service(std::string_view name) {
  for (const HostService& h : kHostServices)
    if (same_name(h.name, name)) return &h;
  return nullptr;
}

// Accepts 1 to 256 characters without a slash or backslash. A backslash matters most: record_path
// appends the name to a registry path, where it would name a subkey of another record.
bool valid_name(const char* name) {
  if (!name || !*name) return false;
  size_t n = std::strlen(name);
  return n <= kMaxNameLen && !std::strpbrk(name, "\\/");
}

// Milliseconds on the monotonic clock, so setting the wall clock neither shortens nor extends a
// deadline. The values are only good for comparing with each other.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------- registry

std::string record_path(std::string_view name) { return std::string(kServicesKey) + "\\" + std::string(name); }

// Reads a value that must be a REG_DWORD of exactly four bytes; another type or size gives
// ERROR_INVALID_DATA. `*out` is written on success alone, so callers can keep a default in it.
DWORD read_dword(HKEY key, const char* name, DWORD* out) {
  DWORD type = 0, v = 0, size = sizeof v;
  DWORD e = reg::query_value(key, name, &type, &v, &size);
  if (e) return e;
  if (type != reg::REG_DWORD || size != sizeof v) return ERROR_INVALID_DATA;
  *out = v;
  return ERROR_SUCCESS;
}

// Asks for the size first, then fetches the data into a buffer of that size. The final resize
// follows the size the second call reports. Terminating NULs are still part of the result.
DWORD read_bytes(HKEY key, const char* name, DWORD* type, std::string* out) {
  DWORD size = 0;
  DWORD e = reg::query_value(key, name, type, nullptr, &size);
  if (e) return e;
  out->assign(size, '\0');
  e = reg::query_value(key, name, type, out->data(), &size);
  if (e) return e;
  out->resize(size);
  return ERROR_SUCCESS;
}

// Returns an empty string for a missing value, a failed read or a type that is not a string, so
// callers cannot tell these from an empty value. Variables in a REG_EXPAND_SZ stay unexpanded
// here; launch expands the image path.
std::string read_string(HKEY key, const char* name) {
  DWORD type = 0;
  std::string s;
  if (read_bytes(key, name, &type, &s) || (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ)) return {};
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Splits REG_MULTI_SZ data at its NULs and stops at the first empty string, which marks the end of
// the list. "a\0bc\0\0" gives "a" and "bc"; a last item without its NUL is still taken.
std::vector<std::string> split_multi(std::string_view data) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    if (end == std::string_view::npos) end = data.size();
    if (end == pos) break;
    out.emplace_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> read_multi(HKEY key, const char* name) {
  DWORD type = 0;
  std::string s;
  if (read_bytes(key, name, &type, &s) || type != reg::REG_MULTI_SZ) return {};
  return split_multi(s);
}

DWORD write_dword(HKEY key, const char* name, DWORD v) {
  return reg::set_value(key, name, reg::REG_DWORD, &v, sizeof v);
}

// Stores the terminating NUL as part of the data, so "abc" is written as 4 bytes. `type` chooses
// between REG_SZ and REG_EXPAND_SZ.
DWORD write_string(HKEY key, const char* name, DWORD type, std::string_view s) {
  std::string data(s);
  data.push_back('\0');
  return reg::set_value(key, name, type, data.data(), static_cast<DWORD>(data.size()));
}

// Writes each item with its NUL and one more NUL to end the list: "RpcSs" and "Tcpip" become 13
// bytes (5+1+5+1+1). An empty item would end the list early when it is read back by split_multi.
DWORD write_multi(HKEY key, const char* name, const std::vector<std::string>& items) {
  std::string data;
  for (const std::string& s : items) {
    data += s;
    data.push_back('\0');
  }
  data.push_back('\0');
  return reg::set_value(key, name, reg::REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
}

// Treats a value that is already gone as success, so clearing an optional setting can be repeated.
DWORD delete_value_if_any(HKEY key, const char* name) {
  DWORD e = reg::delete_value(key, name);
  return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
}

// Owns one registry key under HKEY_LOCAL_MACHINE and closes it on scope exit, which covers the
// many early returns of the callers. Use an object for a single open or create: a second one would
// replace the handle without closing the first.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (k_) reg::close_key(k_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  DWORD open(const std::string& path, DWORD access) {
    return reg::open_key(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &k_);
  }
  DWORD create(const std::string& path, DWORD* disposition) {
    return reg::create_key(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_ALL_ACCESS, &k_, disposition);
  }
  HKEY get() const { return k_; }

 private:
  HKEY k_ = nullptr;
};

// A service record as the manager reads it.
struct Record {
  DWORD type = 0;
  DWORD start = 0;
  DWORD error_control = 0;
  std::string image_path;
  std::string display_name;
  std::vector<std::string> depend_on_service;
  bool delete_flag = false;
};

// True when either driver bit is set. The bits are tested rather than compared, so additional type
// bits do not matter.
bool is_driver(DWORD type) { return (type & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0; }
// An own process, or a driver's process: its one service whatever it is called.
bool runs_alone(DWORD type) { return (type & SERVICE_WIN32_OWN_PROCESS) || is_driver(type); }

// ERROR_SERVICE_DOES_NOT_EXIST when there is no key with a Type value.
DWORD read_record(std::string_view name, Record* out) {
  // An absent or malformed Type means "no such service", which is what lets svc_create write Type
  // last. Start and ErrorControl fall back to demand start and normal error handling when
  // unreadable, and an unreadable string or list reads as empty.
  Key k;
  DWORD e = k.open(record_path(name), reg::KEY_READ);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (e) return e;
  e = read_dword(k.get(), "Type", &out->type);
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_INVALID_DATA) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (e) return e;
  if (read_dword(k.get(), "Start", &out->start)) out->start = SERVICE_DEMAND_START;
  if (read_dword(k.get(), "ErrorControl", &out->error_control)) out->error_control = SERVICE_ERROR_NORMAL;
  out->image_path = read_string(k.get(), "ImagePath");
  out->display_name = read_string(k.get(), "DisplayName");
  out->depend_on_service = read_multi(k.get(), "DependOnService");
  DWORD flag = 0;
  // Set by svc_delete when the service is still running. Such a record still reads successfully;
  // the callers decide whether the mark makes them refuse.
  out->delete_flag = read_dword(k.get(), "DeleteFlag", &flag) == ERROR_SUCCESS && flag != 0;
  return ERROR_SUCCESS;
}

// Every service's name (as its key is spelled) and record.
template <typename Fn>
DWORD for_each_service(Fn&& fn) {
  // Walks the subkeys by index until ERROR_NO_MORE_ITEMS and skips those that read_record does not
  // accept as services. A missing Services key counts as an empty list. The callbacks only read:
  // adding or deleting keys during the walk could shift the indexes.
  Key k;
  DWORD e = k.open(kServicesKey, reg::KEY_READ);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (e) return e;
  for (DWORD i = 0;; ++i) {
    char name[kMaxNameLen + 1];
    DWORD chars = sizeof name;
    e = reg::enum_key(k.get(), i, name, &chars, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (e == ERROR_MORE_DATA) continue;  // too long to be a service name
    if (e) return e;
    Record r;
    if (read_record(name, &r) == ERROR_SUCCESS) fn(std::string(name), r);
  }
}

// The time allowed for a handshake, a control's reply and a dependency's start, read anew on each
// call. A change in the registry therefore applies to the next wait without a restart.
DWORD pipe_timeout_ms() {
  Key k;
  DWORD v = 0;
  if (k.open(kControlKey, reg::KEY_QUERY_VALUE) == ERROR_SUCCESS && read_dword(k.get(), "ServicesPipeTimeout", &v) == 0)
    return v;
  return kDefaultPipeTimeoutMs;
}

// ---------------------------------------------------------------- live state

// The file name of a service's live state: the name in lower case when it
// is short and plain, else a hash of it.
std::string file_key(std::string_view name) {
  // Plain names may hold letters, digits, '-', '_' and '.', at most 64 characters. Others become
  // '%' and 16 hex digits: 17 characters and a NUL, which fit in buf. As '%' is not a plain
  // character, a hashed name cannot equal a plain one. Changing the scheme would separate running
  // services from their files.
  std::string lower = fold(name);
  bool plain = lower.size() <= 64;
  for (char c : lower)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') plain = false;
  if (plain) return lower;
  // 64-bit hash over the folded name, one xor and one multiplication per byte; unsigned overflow
  // wraps, as intended. It works on the lower-case form so that spellings differing in case meet
  // in the same file.
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : lower) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%%%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string services_dir() { return state_dir("services"); }
std::string state_path(std::string_view name) { return services_dir() + "/" + file_key(name) + ".state"; }
std::string socket_path(std::string_view name) { return services_dir() + "/" + file_key(name) + ".sock"; }

// Contents of a state file. A pid of 0 means that no process backs the status, as for a driver
// that is only marked loaded; effective_status then takes the status without a process check.
struct LiveState {
  DWORD pid = 0;
  unsigned long long start_time = 0;
  service_status status{};
};

// The state and start time of a process, from /proc.
bool read_proc_stat(DWORD pid, char* state, unsigned long long* start_time) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name in parentheses may itself contain spaces and parentheses, so parsing starts
  // after the last ')'. Two characters further on is field 3, the state letter. Each turn of the
  // loop below passes one space; 19 turns (3 to 21) lead to field 22.
  char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ') return false;
  p += 2;
  *state = *p;
  // Fields after the command: state is the 3rd, the start time the 22nd.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  *start_time = std::strtoull(p, nullptr, 10);
  return true;
}

// A process that has exited but has not been reaped still has its /proc entry, with state Z, so
// that state (and X) counts as ended. An unreadable entry counts as ended too.
bool process_alive(DWORD pid, unsigned long long start_time) {
  char state = 0;
  unsigned long long start = 0;
  if (!read_proc_stat(pid, &state, &start)) return false;
  return state != 'Z' && state != 'X' && start == start_time;
}

// Returns 0 when the process cannot be read. The value is used for comparison with a later reading
// of the same field.
unsigned long long process_start_time(DWORD pid) {
  char state = 0;
  unsigned long long start = 0;
  return read_proc_stat(pid, &state, &start) ? start : 0;
}

// Writes a complete temporary file and renames it over the old one, so a reader finds either the
// previous report or the new one. With eight numbers of up to 10 digits and one of up to 20, the
// text is at most 200 bytes, well inside both this buffer and the 1024 bytes of read_state.
DWORD write_state(const std::string& path, const LiveState& s) {
  char text[512];
  const service_status& st = s.status;
  int n = std::snprintf(text, sizeof text,
                        "pid=%u\nstart_time=%llu\ntype=%u\nstate=%u\naccepted=%u\nwin32_exit_code=%u\n"
                        "service_exit_code=%u\ncheck_point=%u\nwait_hint=%u\n",
                        s.pid, s.start_time, st.service_type, st.current_state, st.controls_accepted,
                        st.win32_exit_code, st.service_specific_exit_code, st.check_point, st.wait_hint);
  // Process and thread id keep simultaneous writers out of each other's temporary file. It lies
  // beside the target because rename cannot cross file systems.
  char tmp_suffix[64];
  std::snprintf(tmp_suffix, sizeof tmp_suffix, ".%d.%ld.tmp", getpid(), static_cast<long>(syscall(SYS_gettid)));
  std::string tmp = path + tmp_suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return win32_from_errno(errno);
  bool ok = ::write(fd, text, static_cast<size_t>(n)) == n;
  int err = errno;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return ERROR_SUCCESS;
  if (ok) err = errno;
  ::unlink(tmp.c_str());
  return win32_from_errno(err);
}

// Succeeds when all eight fields of the table were seen. Lines without '=' and unknown names are
// skipped, so fields may be added. start_time is handled apart because it needs 64 bits, and it is
// not part of the count; without it the value stays 0.
bool read_state(const std::string& path, LiveState* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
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

// A stopped status with no process and no accepted controls; the exit code says why the service is
// not running.
service_status_process stopped_status(DWORD type, DWORD win32_exit_code) {
  service_status_process s{};
  s.service_type = type;
  s.current_state = SERVICE_STOPPED;
  s.win32_exit_code = win32_exit_code;
  return s;
}

// The status every process sees: the last report, unless the process ended
// without reporting stopped. `type` is the record's (0: the state's own).
service_status_process effective_status(std::string_view name, DWORD type) {
  // Three cases: no readable state file means the service never started; a state other than
  // stopped whose process is gone becomes stopped with ERROR_PROCESS_ABORTED; otherwise the last
  // report stands. The correction is made for the caller only and the file is left as it is.
  LiveState ls;
  if (!read_state(state_path(name), &ls))
    return stopped_status(type ? type : SERVICE_WIN32_OWN_PROCESS, ERROR_SERVICE_NEVER_STARTED);
  if (!type) type = ls.status.service_type;
  if (ls.status.current_state != SERVICE_STOPPED && ls.pid != 0 && !process_alive(ls.pid, ls.start_time))
    return stopped_status(type, ERROR_PROCESS_ABORTED);
  const service_status& st = ls.status;
  // The process id is reported as 0 once the service has stopped, even if its process is still
  // winding down. The last field, the service flags, is 0.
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

// Drops the process id and the flags for callers that use the older, shorter structure.
service_status plain(const service_status_process& s) {
  return {s.service_type,    s.current_state,
          s.controls_accepted, s.win32_exit_code,
          s.service_specific_exit_code, s.check_point, s.wait_hint};
}

// Status given for the host's own services: running, with no accepted controls and no process id.
service_status_process host_status() {
  service_status_process s{};
  s.service_type = SERVICE_WIN32_SHARE_PROCESS;
  s.current_state = SERVICE_RUNNING;
  return s;
}

// Serialises changes of records and starts between processes (and threads):
// an exclusive lock on $QUILLAN_ROOT/services/scm.lock, released when its
// holder ends, however it ends.
class ManagerLock {
 public:
  ManagerLock() {
    // Close-on-exec matters here: an image spawned under the lock would otherwise inherit the
    // descriptor and keep the lock after this process let go of it.
    fd_ = ::open((services_dir() + "/scm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = win32_from_errno(errno);
      return;
    }
    // flock can be interrupted by a signal while it waits; that is no failure, so the wait is
    // resumed.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = win32_from_errno(errno);
        return;
      }
    }
  }
  ~ManagerLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ManagerLock(const ManagerLock&) = delete;
  ManagerLock& operator=(const ManagerLock&) = delete;
  DWORD error() const { return error_; }

 private:
  int fd_ = -1;
  DWORD error_ = ERROR_SUCCESS;
};

// Removes a record marked for deletion once its service has stopped.
void finish_if_marked(std::string_view name) {
  Record r;
  if (read_record(name, &r) || !r.delete_flag) return;
  ManagerLock lock;
  if (lock.error()) return;
  if (read_record(name, &r) || !r.delete_flag) return;
  if (effective_status(name, r.type).current_state != SERVICE_STOPPED) return;
  reg::delete_tree(reg::HKEY_LOCAL_MACHINE, record_path(name).c_str());
}

// ---------------------------------------------------------------- messages

class Message {
 public:
  Message() = default;
  explicit Message(DWORD kind) { u32(kind); }
  // Least significant byte first, whatever the machine's order: 0x12345678 becomes 78 56 34 12.
  // svc_set_failure_actions relies on this too, for the binary value it stores in the registry.
  Message& u32(DWORD v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  // Length, then the bytes without a NUL, so event data may contain zeros. "Dhcp" takes 8 bytes:
  // 04 00 00 00 and the four letters.
  Message& str(std::string_view s) {
    u32(static_cast<DWORD>(s.size()));
    bytes_.append(s);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Takes fields off the front of a received message. Each method returns false when too few bytes
// are left, which lets callers chain the calls with || and stop at the first gap. It only views
// the bytes, so the string must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  bool u32(DWORD* v) {
    if (s_.size() < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<DWORD>(static_cast<unsigned char>(s_[i])) << (8 * i);
    s_.remove_prefix(4);
    return true;
  }
  bool str(std::string* out) {
    DWORD n = 0;
    // The length comes from the sender, so it is compared with what is left before it is used. The
    // four length bytes are consumed even when this fails; a message that failed once should not
    // be read further.
    if (!u32(&n) || n > s_.size()) return false;
    out->assign(s_.substr(0, n));
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

// Sends one message, with a descriptor when pass_fd >= 0.
bool send_message(int fd, const Message& m, int pass_fd = -1) {
  iovec iov{const_cast<char*>(m.bytes().data()), m.bytes().size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (pass_fd >= 0) {
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  ssize_t n;
  do n = sendmsg(fd, &h, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(m.bytes().size());
}

// `closed` covers a peer that hung up as well as a failed poll or receive; callers treat these
// alike.
enum class Recv { ok, timed_out, closed };

// Waits until `deadline` (now_ms) for one message; a passed descriptor goes
// to *got_fd (close-on-exec), any other is closed.
Recv recv_message(int fd, std::string* out, long long deadline, int* got_fd = nullptr) {
  if (got_fd) *got_fd = -1;
  // The remaining time is worked out anew on each turn, so signals do not extend the wait. It is
  // capped at 1 << 30 ms because poll takes an int. A deadline that has already passed times out
  // without looking at the socket.
  while (true) {
    long long left = deadline - now_ms();
    if (left <= 0) return Recv::timed_out;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Recv::closed;
    if (r == 0) return Recv::timed_out;
    break;
  }
  out->assign(kMaxMessage, '\0');
  iovec iov{out->data(), out->size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  // Room for four descriptors although one is expected: the loop below sees the extra ones and
  // closes them, so they do not stay open in this process.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  ssize_t n;
  // The sockets are SOCK_SEQPACKET, which keeps message boundaries, so one receive yields one
  // whole message and no length header is needed. MSG_CMSG_CLOEXEC marks passed descriptors at
  // once, leaving no gap in which another thread's exec could inherit them.
  do n = recvmsg(fd, &h, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (got_fd && *got_fd < 0)
        *got_fd = passed;
      else
        ::close(passed);
    }
  }
  // No message means no descriptor for the caller either: one that was already picked up is closed
  // and *got_fd goes back to -1.
  if (n <= 0) {
    if (got_fd && *got_fd >= 0) {
      ::close(*got_fd);
      *got_fd = -1;
    }
    return Recv::closed;
  }
  out->resize(static_cast<size_t>(n));
  return Recv::ok;
}

// Refuses a path that does not fit with its NUL. sun_path has 108 bytes on Linux, so the longest
// path accepted is 107 characters; cutting it short would address a different file.
DWORD unix_address(const std::string& path, sockaddr_un* addr) {
  if (path.size() >= sizeof addr->sun_path) return ERROR_FILENAME_EXCED_RANGE;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return ERROR_SUCCESS;
}

// A connection to a service's control socket; -1 with the error in *e.
int connect_control(const std::string& path, DWORD* e) {
  // The socket type must match the one launch creates, or the connect fails. On success the caller
  // owns the returned descriptor.
  sockaddr_un addr;
  if ((*e = unix_address(path, &addr))) return -1;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *e = win32_from_errno(errno);
    return -1;
  }
  int r;
  do r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    *e = win32_from_errno(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Owns one descriptor and closes it on destruction or on reset; -1 stands for none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// ---------------------------------------------------------------- handles

std::mutex g_handles_mu;
// Every open handle, guarded by g_handles_mu. A handle counts as valid when it is in this set.
std::set<svc_object*> g_handles;

// Moves the object to the heap and enters it in g_handles; svc_close takes it out and frees it.
SvcHandle new_handle(svc_object o) {
  auto* h = new svc_object(std::move(o));
  std::lock_guard<std::mutex> lock(g_handles_mu);
  g_handles.insert(h);
  return h;
}

// The object of a handle of the wanted kind holding `need`; null with the
// last error set otherwise.
svc_object* object_of(SvcHandle h, bool manager, DWORD need) {
  // Membership is tested before the pointer is followed, so a closed handle or a foreign value is
  // refused without reading its memory. All bits of `need` must have been granted when the handle
  // was opened.
  std::lock_guard<std::mutex> lock(g_handles_mu);
  if (!h || !g_handles.count(h) || h->manager != manager) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((h->access & need) != need) {
    set_last_error(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return h;
}

// Replaces the generic bits by the manager's specific rights. SC_MANAGER_CONNECT is added whatever
// was asked for, so a manager opened with access 0 can still be used with svc_open.
DWORD map_manager_access(DWORD a) {
  DWORD r = (a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) | SC_MANAGER_CONNECT;
  if (a & GENERIC_READ) r |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (a & GENERIC_WRITE) r |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (a & GENERIC_EXECUTE) r |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (a & GENERIC_ALL) r |= SC_MANAGER_ALL_ACCESS;
  return r;
}

// Like map_manager_access, but nothing is added on its own: a service opened with access 0 gives a
// handle without rights. Generic read includes the right to interrogate.
DWORD map_service_access(DWORD a) {
  DWORD r = a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (a & GENERIC_READ)
    r |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
         SERVICE_ENUMERATE_DEPENDENTS;
  if (a & GENERIC_WRITE) r |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
  if (a & GENERIC_EXECUTE)
    r |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (a & GENERIC_ALL) r |= SERVICE_ALL_ACCESS;
  return r;
}

// What a user who is not an administrator may hold.
constexpr DWORD kUserManagerAccess =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// Starting, stopping, pausing, changing and deleting are left out, so asking for one of these at
// open needs an administrator. GENERIC_READ maps to rights that all lie within this set.
constexpr DWORD kUserServiceAccess = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                     SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// Takes the rights after mapping. If one bit lies outside `user_allowed`, the whole request
// depends on the user being an administrator; rights are not trimmed to what a user may have.
bool access_allowed(DWORD granted, DWORD user_allowed) {
  return (granted & ~user_allowed) == 0 || profile::user_is_admin();
}

// ---------------------------------------------------------------- records

// Checks a type, start type and error control as CreateService does.
DWORD check_config(DWORD type, DWORD start, DWORD error_control, const char* account) {
  // The interactive bit is taken off before the type is compared, so 0x110 is judged as 0x10, an
  // own process. Exact comparison also rejects combinations such as own and shared process
  // together.
  DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
  bool win32 = base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
  if (!win32 && base != SERVICE_KERNEL_DRIVER && base != SERVICE_FILE_SYSTEM_DRIVER) return ERROR_INVALID_PARAMETER;
  if ((type & SERVICE_INTERACTIVE_PROCESS) && !win32) return ERROR_INVALID_PARAMETER;
  // An interactive service must run as LocalSystem. A null account passes: it means the default on
  // creation and no change in svc_change_config.
  if ((type & SERVICE_INTERACTIVE_PROCESS) && account && !same_name(account, "LocalSystem") &&
      !same_name(account, ".\\LocalSystem"))
    return ERROR_INVALID_PARAMETER;
  // Boot and system start, the values below SERVICE_AUTO_START, are for drivers; a Win32 service
  // gets automatic, demand or disabled.
  if (start > SERVICE_DISABLED || (win32 && start < SERVICE_AUTO_START)) return ERROR_INVALID_PARAMETER;
  if (error_control > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Splits a double-NUL dependency list into services and groups.
DWORD parse_dependencies(const char* list, std::string_view self, std::vector<std::string>* services,
                         std::vector<std::string>* groups) {
  // Each turn steps over one string and its NUL until an empty string ends the list; a null list
  // has no entries. "RpcSs\0+Network\0\0" gives the service RpcSs and the group Network. The
  // identifier alone, without a group name, is refused. Longer dependency cycles are found at
  // start, not here.
  for (const char* p = list; p && *p; p += std::strlen(p) + 1) {
    if (*p == SC_GROUP_IDENTIFIER) {
      if (!p[1]) return ERROR_INVALID_PARAMETER;
      groups->emplace_back(p + 1);
      continue;
    }
    if (!valid_name(p)) return ERROR_INVALID_PARAMETER;
    if (same_name(p, self)) return ERROR_CIRCULAR_DEPENDENCY;
    services->emplace_back(p);
  }
  return ERROR_SUCCESS;
}

// ERROR_DUPLICATE_SERVICE_NAME when `name` or `display` is the name or the
// display name of a service other than `self`.
DWORD check_unique(std::string_view self, std::string_view name, std::string_view display) {
  // A service without a display name goes by its key name. The new display name is therefore
  // compared with both names of every other service, and the new name with their display names.
  // Name against name is not needed: that would be the same key, which svc_create has already
  // looked for.
  DWORD found = ERROR_SUCCESS;
  DWORD e = for_each_service([&](const std::string& other, const Record& r) {
    if (same_name(other, self)) return;
    std::string other_display = r.display_name.empty() ? other : r.display_name;
    if (same_name(display, other) || same_name(display, other_display) || same_name(name, other_display))
      found = ERROR_DUPLICATE_SERVICE_NAME;
  });
  return e ? e : found;
}

// Replaces both lists. An empty one removes its value instead of storing an empty list, which is
// how svc_change_config clears dependencies when it is given "".
DWORD write_dependencies(HKEY key, const std::vector<std::string>& services, const std::vector<std::string>& groups) {
  DWORD e = services.empty() ? delete_value_if_any(key, "DependOnService")
                             : write_multi(key, "DependOnService", services);
  if (e) return e;
  return groups.empty() ? delete_value_if_any(key, "DependOnGroup") : write_multi(key, "DependOnGroup", groups);
}

// Whether a running service depends on `name`.
bool has_running_dependents(std::string_view name) {
  // Looks at direct dependents only, which is enough for a stop: a dependent further away keeps
  // the one in between in the way. Start pending and stop pending count as running.
  bool running = false;
  for_each_service([&](const std::string& other, const Record& r) {
    for (const std::string& dep : r.depend_on_service)
      if (same_name(dep, name) && effective_status(other, r.type).current_state != SERVICE_STOPPED) running = true;
  });
  return running;
}

// ---------------------------------------------------------------- starting

// The process's environment with the control variable set to `path`, as a
// Windows environment block.
std::string environment_block(const std::string& path) {
  // The '=' is part of the prefix, so a variable whose name merely begins the same way is kept. An
  // old setting is left out before the new one is added. The block reads
  // "A=1\0B=2\0NAME=path\0\0": a NUL after each entry and one more at the end.
  std::string prefix = std::string(kServiceControlVariable) + "=";
  std::string block;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    block += *e;
    block.push_back('\0');
  }
  block += prefix + path;
  block.push_back('\0');
  block.push_back('\0');
  return block;
}

// False as well when the exit code cannot be obtained, so in doubt the process is taken as still
// running.
bool process_ended(HANDLE process) {
  DWORD code = 0;
  return process_exit_code(process, &code) && code != STILL_ACTIVE;
}

// The start handshake with a spawned image (see the top of this file).
// *handed_over tells whether the image got the listening socket.
DWORD handshake(int listen_fd, const PROCESS_INFORMATION& pi, std::string_view name, DWORD type,
                const std::vector<std::string>& args, bool* handed_over) {
  // One deadline covers connecting, HELLO and STARTED together. An image that is slow to connect
  // has less time left for the rest.
  long long deadline = now_ms() + pipe_timeout_ms();
  Fd conn;
  while (conn.get() < 0) {
    // Checked on every slice of 20 ms, so an image that exits before reaching its dispatcher is
    // reported at once and not after the full timeout.
    if (process_ended(pi.hProcess)) return ERROR_PROCESS_ABORTED;
    long long left = deadline - now_ms();
    if (left <= 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs))) <= 0) continue;
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    // Only the process we spawned may take the service over.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && static_cast<DWORD>(peer.pid) == pi.dwProcessId)
      conn.reset(c);
    else
      ::close(c);
  }
  std::string m;
  DWORD kind = 0;
  Recv r = recv_message(conn.get(), &m, deadline);
  if (r == Recv::timed_out) return ERROR_SERVICE_REQUEST_TIMEOUT;
  // The pid carried in HELLO is not looked at; the identity was settled above by the kernel's peer
  // credentials.
  if (r != Recv::ok || !Parser(m).u32(&kind) || kind != kMsgHello) return ERROR_PROCESS_ABORTED;

  Message start(kMsgStart);
  start.str(name).u32(type).u32(static_cast<DWORD>(args.size()));
  for (const std::string& a : args) start.str(a);
  // Sending duplicates the listening socket into the image. From here launch leaves the socket
  // file alone, as the image now looks after it.
  if (!send_message(conn.get(), start, listen_fd)) return ERROR_PROCESS_ABORTED;
  *handed_over = true;

  r = recv_message(conn.get(), &m, deadline);
  if (r == Recv::timed_out) return ERROR_SERVICE_REQUEST_TIMEOUT;
  Parser p(m);
  DWORD result = 0;
  if (r != Recv::ok || !p.u32(&kind) || kind != kMsgStarted || !p.u32(&result)) return ERROR_PROCESS_ABORTED;
  return result;
}

// Spawns a Win32 service's image and waits for its dispatcher.
DWORD launch(std::string_view name, const Record& rec, const std::vector<std::string>& args) {
  // Call with ManagerLock held and the service stopped. The order is: bind and listen, spawn,
  // write start pending, handshake. The socket must be listening before the image runs, since its
  // dispatcher makes a single attempt to connect.
  std::string sock = socket_path(name);
  std::string state = state_path(name);
  sockaddr_un addr;
  if (DWORD e = unix_address(sock, &addr)) return e;
  std::string command = expand_folder_variables(rec.image_path);
  // A driver without an image path ends here as well; start_locked takes ERROR_FILE_NOT_FOUND as
  // the sign to mark it loaded without a process.
  if (command.find_first_not_of(" \t") == std::string::npos) return ERROR_FILE_NOT_FOUND;

  ::unlink(sock.c_str());
  Fd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return win32_from_errno(errno);
  // A socket left by an earlier run was unlinked above, as bind fails on an existing path. Mode
  // 0666 lets any user connect, since interrogation and user-defined controls are open to all;
  // serve_control decides by the caller's uid what else is allowed.
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(sock.c_str(), 0666) != 0 ||
      listen(listener.get(), 16) != 0) {
    DWORD e = win32_from_errno(errno);
    ::unlink(sock.c_str());
    return e;
  }

  std::string env = environment_block(sock);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!create_process(nullptr, command.c_str(), nullptr, nullptr, FALSE, DETACHED_PROCESS, env.data(),
                      "C:\\Windows\\System32", &si, &pi)) {
    DWORD e = last_error();
    ::unlink(sock.c_str());
    return e;
  }
  LiveState ls;
  // Written before the handshake on purpose: the image cannot report a status until it has
  // received START, so this start pending cannot overwrite one of its reports.
  ls.pid = pi.dwProcessId;
  ls.start_time = process_start_time(pi.dwProcessId);
  ls.status = {rec.type, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  DWORD e = write_state(state, ls);
  bool handed_over = false;
  if (!e) e = handshake(listener.get(), pi, name, rec.type, args, &handed_over);
  // After a failure the image must not go on running as a service nobody knows of, so it is
  // terminated if still alive. The state then becomes stopped with the error as its exit code,
  // which later status queries show.
  if (e) {
    if (!process_ended(pi.hProcess)) terminate_process(pi.hProcess, e);
    if (!handed_over) ::unlink(sock.c_str());
    ls.status = {rec.type, SERVICE_STOPPED, 0, e, 0, 0, 0};
    write_state(state, ls);
  }
  close_handle(pi.hThread);
  close_handle(pi.hProcess);
  return e;
}

DWORD start_locked(const std::string& name, const std::vector<std::string>& args, std::vector<std::string>* chain);

// Starts a dependency unless it runs, and waits for it to leave start
// pending.
DWORD start_dependency(const std::string& dep, std::vector<std::string>* chain) {
  // `chain` holds the services being started on the way to this one. With A needing B and B
  // needing A, starting A puts A and then B on the chain; B's dependency A is found there and the
  // start ends as circular.
  for (const std::string& c : *chain)
    if (same_name(c, dep)) return ERROR_CIRCULAR_DEPENDENCY;
  Record r;
  DWORD e = read_record(dep, &r);
  // One of the host's own services counts as running already. Anything else without a record is
  // reported as a deleted dependency.
  if (e == ERROR_SERVICE_DOES_NOT_EXIST) return host_service(dep) ? ERROR_SUCCESS : ERROR_SERVICE_DEPENDENCY_DELETED;
  if (e) return e;
  if (r.delete_flag) return ERROR_SERVICE_DEPENDENCY_DELETED;
  if (effective_status(dep, r.type).current_state == SERVICE_STOPPED) {
    e = start_locked(dep, {}, chain);
    // A cycle keeps its own error code all the way up; other failures of a dependency become
    // ERROR_SERVICE_DEPENDENCY_FAIL.
    if (e == ERROR_CIRCULAR_DEPENDENCY) return e;
    if (e) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  // A started dependency may still be start pending, since launch returns once service main's
  // thread exists. Wait for its own report. Paused and the other pending states satisfy the
  // dependency; stopping or running out of time does not.
  long long deadline = now_ms() + pipe_timeout_ms();
  while (true) {
    DWORD state = effective_status(dep, r.type).current_state;
    if (state == SERVICE_STOPPED) return ERROR_SERVICE_DEPENDENCY_FAIL;
    if (state != SERVICE_START_PENDING) return ERROR_SUCCESS;
    if (now_ms() >= deadline) return ERROR_SERVICE_DEPENDENCY_FAIL;
    usleep(kPollSliceMs * 1000);
  }
}

// The caller holds ManagerLock for the whole recursion, so no other starter can launch the same
// service between the status check and the launch. Dependencies are started first and in their
// listed order.
DWORD start_locked(const std::string& name, const std::vector<std::string>& args, std::vector<std::string>* chain) {
  Record rec;
  if (DWORD e = read_record(name, &rec)) return e;
  if (rec.delete_flag) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (rec.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (effective_status(name, rec.type).current_state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  // Pushed before and popped after the dependencies. Without the pop, a service that two others
  // depend on would look like a cycle when it is reached the second time. On an error the entry
  // stays, which does no harm as the whole start is given up.
  chain->push_back(name);
  for (const std::string& dep : rec.depend_on_service)
    if (DWORD e = start_dependency(dep, chain)) return e;
  chain->pop_back();
  if (is_driver(rec.type)) {
    // A driver whose image is a program here runs as its own process; one
    // without (a .sys of the host, a driver outside the system) is only
    // marked loaded.
    DWORD e = launch(name, rec, args);
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return e;
    // The pid stays 0, so effective_status does not look for a process and the driver reads as
    // running until svc_control_ex writes stopped.
    LiveState ls;
    ls.status = {rec.type, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    return write_state(state_path(name), ls);
  }
  return launch(name, rec, args);
}

// ---------------------------------------------------------------- controls

// The right a control needs; 0 for a code that is not a control.
DWORD right_for_control(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    // The controls the system sends.
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_DEVICEEVENT:
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE:
    case SERVICE_CONTROL_POWEREVENT:
    case SERVICE_CONTROL_SESSIONCHANGE:
    case SERVICE_CONTROL_PRESHUTDOWN:
      return SERVICE_STOP;
    default:
      return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

// Maps a control to the bit the service must have reported in its accepted controls. Pause and
// continue share a bit, as do the four network binding controls.
bool control_accepted(DWORD control, DWORD accepted) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return accepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return accepted & SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return accepted & SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return accepted & SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE: return accepted & SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
    case SERVICE_CONTROL_POWEREVENT: return accepted & SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE: return accepted & SERVICE_ACCEPT_SESSIONCHANGE;
    case SERVICE_CONTROL_PRESHUTDOWN: return accepted & SERVICE_ACCEPT_PRESHUTDOWN;
    default: return true;  // INTERROGATE, DEVICEEVENT, user codes
  }
}

// The refusal a control gets from a service's state and accepted controls.
DWORD check_control(DWORD control, const service_status_process& s) {
  if (s.current_state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (s.current_state == SERVICE_START_PENDING || s.current_state == SERVICE_STOP_PENDING)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (!control_accepted(control, s.controls_accepted)) return ERROR_INVALID_SERVICE_CONTROL;
  return ERROR_SUCCESS;
}

// Sends a control to a running image and waits for the handler's result.
DWORD send_control(std::string_view name, DWORD type, DWORD control, DWORD event_type, std::string_view data,
                   service_status* status) {
  // Opens one connection per control and waits for a single reply. `*status` is filled from the
  // state file when there is no usable connection or answer, and from the reply otherwise. The
  // result may be a refusal by serve_control or the handler's own code.
  DWORD e = 0;
  Fd conn(connect_control(socket_path(name), &e));
  if (conn.get() < 0) {
    *status = plain(effective_status(name, type));
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  Message m(kMsgControl);
  m.str(name).u32(control).u32(event_type).str(data);
  std::string reply;
  Recv r = send_message(conn.get(), m) ? recv_message(conn.get(), &reply, now_ms() + pipe_timeout_ms()) : Recv::closed;
  if (r != Recv::ok) {
    service_status_process now = effective_status(name, type);
    *status = plain(now);
    // A service may stop and its process end before the reply is sent; the closed connection then
    // means "not active". A connection closed while the service still runs is reported like a
    // missing answer.
    if (r == Recv::closed && now.current_state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  Parser p(reply);
  DWORD kind = 0, result = 0;
  service_status s{};
  if (!p.u32(&kind) || kind != kMsgReply || !p.u32(&result) || !p.u32(&s.service_type) || !p.u32(&s.current_state) ||
      !p.u32(&s.controls_accepted) || !p.u32(&s.win32_exit_code) || !p.u32(&s.service_specific_exit_code) ||
      !p.u32(&s.check_point) || !p.u32(&s.wait_hint))
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  // Keeps the type the caller passed in, which comes from the record when there is one, in place
  // of the type in the reply.
  s.service_type = type;
  *status = s;
  return result;
}

// ---------------------------------------------------------------- image side

struct Dispatcher;

}  // namespace

// The service this process runs; an SvcStatusHandle is a pointer to it. receive_start fills it,
// the dispatcher owns it, and it lives until svc_run_dispatcher has joined the service-main
// thread. The handler fields and `last` change under Dispatcher::mu.
struct svc_status_slot {
  std::string name;
  DWORD type = 0;
  service_main_fn main = nullptr;
  std::vector<std::string> args;
  // Points into the strings of `args` and ends with a null, so `args` must not change once this is
  // filled.
  std::vector<char*> argv;
  // At most one of this and handler_ex is set; while both are null, serve_control refuses
  // controls.
  service_handler_fn handler = nullptr;
  service_handler_ex_fn handler_ex = nullptr;
  void* context = nullptr;
  // The last status the service reported, with the type from the start request. serve_control
  // judges controls by it and puts it in the reply.
  service_status last{};
  // Ends the dispatcher's loop. svc_set_status sets it after the stopped status has been written.
  bool stopped = false;
  std::thread thread;
};

namespace {

// The dispatcher of this process: made once and never destroyed, so a
// service-main thread that outlives main() finds it intact.
struct Dispatcher {
  std::mutex mu;  // guards everything below and orders the state writes
  bool active = false;
  std::unique_ptr<svc_status_slot> slot;  // the service this process runs
  int wake_fd = -1;                       // set when the service has stopped
  DWORD pid = 0;
  unsigned long long start_time = 0;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;
  return *d;
}

// Receives the start request. On success *slot is the service to run and
// *listen_fd the control socket.
DWORD receive_start(int conn, const service_table_entry* table, std::unique_ptr<svc_status_slot>* slot,
                    int* listen_fd) {
  // HELLO goes out first because the starter sends START in answer to it. The descriptor goes to
  // *listen_fd even when a later check fails, so the caller has to take ownership of it in either
  // case.
  std::string m;
  if (!send_message(conn, Message(kMsgHello).u32(static_cast<DWORD>(getpid()))) ||
      recv_message(conn, &m, now_ms() + pipe_timeout_ms(), listen_fd) != Recv::ok || *listen_fd < 0)
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  Parser p(m);
  DWORD kind = 0, type = 0, argc = 0;
  auto s = std::make_unique<svc_status_slot>();
  if (!p.u32(&kind) || kind != kMsgStart || !p.str(&s->name) || !p.u32(&type) || !p.u32(&argc))
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  // The service name is the first argument, as service main expects; the arguments from svc_start
  // follow.
  s->args.push_back(s->name);
  for (DWORD i = 0; i < argc; ++i) {
    std::string a;
    if (!p.str(&a)) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    s->args.push_back(std::move(a));
  }
  // An own process runs its one service whatever the table calls it.
  const service_table_entry* entry = nullptr;
  for (const service_table_entry* t = table; t->name; ++t)
    if (runs_alone(type) || same_name(t->name, s->name)) {
      entry = t;
      break;
    }
  // ERROR_SERVICE_NOT_IN_EXE goes back to the starter in STARTED, so a shared image whose table
  // lacks the service fails the start with that code.
  if (!entry || !entry->main) return ERROR_SERVICE_NOT_IN_EXE;
  s->type = type;
  s->main = entry->main;
  // Pointers are taken only now that `args` is complete: adding a string could reallocate the
  // vector and move the characters of short strings. Handing over the unique_ptr afterwards does
  // not move the slot itself.
  for (std::string& a : s->args) s->argv.push_back(a.data());
  s->argv.push_back(nullptr);
  s->last = {type, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  *slot = std::move(s);
  return ERROR_SUCCESS;
}

// Runs one control request from a connection on this (the dispatcher's)
// thread.
void serve_control(Dispatcher& d, int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // The kernel supplies the peer's uid, so it does not depend on what the client writes. Here, and
  // for a malformed request below, returning without a reply closes the connection, which the
  // client sees as `closed`.
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return;
  std::string m;
  if (recv_message(conn, &m, now_ms() + kRequestReadMs) != Recv::ok) return;
  Parser p(m);
  DWORD kind = 0, control = 0, event_type = 0;
  std::string name, data;
  if (!p.u32(&kind) || kind != kMsgControl || !p.str(&name) || !p.u32(&control) || !p.u32(&event_type) ||
      !p.str(&data))
    return;
  // Root and the user the service runs as may send every control; others may interrogate or send
  // the codes 128 to 255.
  bool privileged = peer.uid == 0 || peer.uid == geteuid();
  bool open_to_all = control == SERVICE_CONTROL_INTERROGATE || (control >= 128 && control <= 255);

  svc_status_slot* s = nullptr;
  service_handler_fn handler = nullptr;
  service_handler_ex_fn handler_ex = nullptr;
  void* context = nullptr;
  DWORD result = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    s = d.slot.get();
    // The order of these checks decides the error: wrong name, missing right, no handler
    // registered yet, then state and accepted controls. A service that runs alone in its process
    // takes the request under any name.
    if (!runs_alone(s->type) && !same_name(name, s->name))
      result = ERROR_SERVICE_DOES_NOT_EXIST;
    else if (!privileged && !open_to_all)
      result = ERROR_ACCESS_DENIED;
    else if (!s->handler && !s->handler_ex)
      result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    else
      result = check_control(control, {s->type, s->last.current_state, s->last.controls_accepted, 0, 0, 0, 0, 0, 0});
    handler = s->handler;
    handler_ex = s->handler_ex;
    context = s->context;
  }
  // The handler runs without the mutex because it usually calls svc_set_status, which locks it.
  // `s` stays valid meanwhile: the slot is destroyed on this same thread, after the control loop.
  // A plain handler returns nothing, so its result counts as success.
  if (!result) {
    if (handler_ex)
      result = handler_ex(control, event_type, data.empty() ? nullptr : data.data(), context);
    else
      handler(control);
  }
  service_status st;
  {
    // Read again after the handler, so that the client gets the status the handler has just
    // reported, for example stop pending.
    std::lock_guard<std::mutex> lock(d.mu);
    st = s->last;
  }
  Message reply(kMsgReply);
  reply.u32(result).u32(st.service_type).u32(st.current_state).u32(st.controls_accepted).u32(st.win32_exit_code);
  reply.u32(st.service_specific_exit_code).u32(st.check_point).u32(st.wait_hint);
  send_message(conn, reply);
}

}  // namespace

// ---------------------------------------------------------------- manager API

SvcHandle svc_open_manager(const char* machine, const char* database, DWORD access) {
  if (machine && *machine) {
    std::string_view m(machine);
    while (!m.empty() && m.front() == '\\') m.remove_prefix(1);
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    if (!same_name(m, host) && !same_name(m, "localhost") && m != "." && m != "127.0.0.1")
      return no_handle(RPC_S_SERVER_UNAVAILABLE);
  }
  if (database && !same_name(database, "ServicesActive")) return no_handle(ERROR_DATABASE_DOES_NOT_EXIST);
  DWORD granted = map_manager_access(access);
  if (!access_allowed(granted, kUserManagerAccess)) return no_handle(ERROR_ACCESS_DENIED);
  svc_object o;
  o.manager = true;
  o.access = granted;
  set_last_error(ERROR_SUCCESS);
  return new_handle(std::move(o));
}

SvcHandle svc_open(SvcHandle manager, const char* name, DWORD access) {
  if (!object_of(manager, true, SC_MANAGER_CONNECT)) return nullptr;
  if (!valid_name(name)) return no_handle(ERROR_INVALID_NAME);
  Record r;
  DWORD e = read_record(name, &r);
  // Only a name without a record can be one of the host's own. For other errors from the registry,
  // `host` stays false and the error is returned.
  bool host = e == ERROR_SERVICE_DOES_NOT_EXIST && host_service(name);
  if (e && !host) return no_handle(e);
  DWORD granted = map_service_access(access);
  if (!access_allowed(granted, kUserServiceAccess)) return no_handle(ERROR_ACCESS_DENIED);
  svc_object o;
  o.access = granted;
  o.name = name;
  o.host = host;
  set_last_error(ERROR_SUCCESS);
  return new_handle(std::move(o));
}

SvcHandle svc_create(SvcHandle manager, const char* name, const char* display_name, DWORD access,
                     DWORD service_type, DWORD start_type, DWORD error_control, const char* binary_path,
                     const char* load_order_group, DWORD* tag_id, const char* dependencies,
                     const char* account, const char* password) {
  (void)password;  // never stored
  // Everything that depends on the arguments alone is checked before the lock is taken, so a bad
  // request does not wait for a start in progress. The checks against existing records need the
  // lock, so that two creators cannot both find the name free.
  if (!object_of(manager, true, SC_MANAGER_CREATE_SERVICE)) return nullptr;
  if (!valid_name(name)) return no_handle(ERROR_INVALID_NAME);
  std::string display = display_name && *display_name ? display_name : name;
  if (display.size() > kMaxNameLen) return no_handle(ERROR_INVALID_NAME);
  if (DWORD e = check_config(service_type, start_type, error_control, account)) return no_handle(e);
  // Tags are not supported: a caller that asks for one by passing tag_id is refused.
  if (!binary_path || !*binary_path || tag_id) return no_handle(ERROR_INVALID_PARAMETER);
  std::vector<std::string> dep_services, dep_groups;
  if (DWORD e = parse_dependencies(dependencies, name, &dep_services, &dep_groups)) return no_handle(e);
  DWORD granted = map_service_access(access);
  if (!access_allowed(granted, kUserServiceAccess)) return no_handle(ERROR_ACCESS_DENIED);

  ManagerLock lock;
  if (lock.error()) return no_handle(lock.error());
  Record existing;
  DWORD e = read_record(name, &existing);
  // A record marked for deletion still occupies its name until the service has stopped and
  // finish_if_marked has removed it.
  if (e == ERROR_SUCCESS)
    return no_handle(existing.delete_flag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
  if (e != ERROR_SERVICE_DOES_NOT_EXIST) return no_handle(e);
  if ((e = check_unique(name, name, display))) return no_handle(e);

  Key k;
  if ((e = k.create(record_path(name), nullptr))) return no_handle(e);
  bool win32 = !is_driver(service_type);
  std::string object_name = account && *account ? account : (win32 ? "LocalSystem" : "");
  // Type goes last: a key is a service once it has one.
  if (!e) e = write_dword(k.get(), "Start", start_type);
  if (!e) e = write_dword(k.get(), "ErrorControl", error_control);
  if (!e) e = write_string(k.get(), "ImagePath", reg::REG_EXPAND_SZ, binary_path);
  if (!e) e = write_string(k.get(), "DisplayName", reg::REG_SZ, display);
  if (!e) e = write_dependencies(k.get(), dep_services, dep_groups);
  if (!e && load_order_group && *load_order_group) e = write_string(k.get(), "Group", reg::REG_SZ, load_order_group);
  if (!e && !object_name.empty()) e = write_string(k.get(), "ObjectName", reg::REG_SZ, object_name);
  if (!e) e = write_dword(k.get(), "Type", service_type);
  if (e) return no_handle(e);
  ::unlink(state_path(name).c_str());

  svc_object o;
  o.access = granted;
  o.name = name;
  set_last_error(ERROR_SUCCESS);
  return new_handle(std::move(o));
}

BOOL svc_change_config(SvcHandle service, DWORD service_type, DWORD start_type, DWORD error_control,
                       const char* binary_path, const char* load_order_group, DWORD* tag_id,
                       const char* dependencies, const char* account, const char* password,
                       const char* display_name) {
  (void)password;
  // Null strings and SERVICE_NO_CHANGE leave a setting as it is. An empty string differs by
  // argument: it clears the load order group and the dependencies, is ignored for account and
  // display name, and is refused for the image path. All checks come before the first write, so a
  // refused request changes nothing.
  svc_object* o = object_of(service, false, SERVICE_CHANGE_CONFIG);
  if (!o) return FALSE;
  if (o->host) return fail(ERROR_ACCESS_DENIED);
  if (tag_id || (binary_path && !*binary_path)) return fail(ERROR_INVALID_PARAMETER);
  ManagerLock lock;
  if (lock.error()) return fail(lock.error());
  Record r;
  DWORD e = read_record(o->name, &r);
  // The handle was opened when the record existed, so a missing record means it was deleted since
  // then and is reported like a marked one.
  if (e == ERROR_SERVICE_DOES_NOT_EXIST || (!e && r.delete_flag)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (e) return fail(e);
  // Settings that are not to change are taken from the record, so check_config sees the resulting
  // combination. Making a boot-start driver an own process without giving a new start type is
  // refused this way.
  DWORD type = service_type == SERVICE_NO_CHANGE ? r.type : service_type;
  DWORD start = start_type == SERVICE_NO_CHANGE ? r.start : start_type;
  DWORD errors = error_control == SERVICE_NO_CHANGE ? r.error_control : error_control;
  if ((e = check_config(type, start, errors, account))) return fail(e);
  std::vector<std::string> dep_services, dep_groups;
  if (dependencies && (e = parse_dependencies(dependencies, o->name, &dep_services, &dep_groups))) return fail(e);
  if (display_name && *display_name) {
    if (std::strlen(display_name) > kMaxNameLen) return fail(ERROR_INVALID_NAME);
    if ((e = check_unique(o->name, o->name, display_name))) return fail(e);
  }
  Key k;
  if ((e = k.open(record_path(o->name), reg::KEY_ALL_ACCESS))) return fail(e);
  if (!e && service_type != SERVICE_NO_CHANGE) e = write_dword(k.get(), "Type", type);
  if (!e && start_type != SERVICE_NO_CHANGE) e = write_dword(k.get(), "Start", start);
  if (!e && error_control != SERVICE_NO_CHANGE) e = write_dword(k.get(), "ErrorControl", errors);
  if (!e && binary_path) e = write_string(k.get(), "ImagePath", reg::REG_EXPAND_SZ, binary_path);
  if (!e && load_order_group)
    e = *load_order_group ? write_string(k.get(), "Group", reg::REG_SZ, load_order_group)
                          : delete_value_if_any(k.get(), "Group");
  if (!e && dependencies) e = write_dependencies(k.get(), dep_services, dep_groups);
  if (!e && account && *account) e = write_string(k.get(), "ObjectName", reg::REG_SZ, account);
  if (!e && display_name && *display_name) e = write_string(k.get(), "DisplayName", reg::REG_SZ, display_name);
  if (e) return fail(e);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// Opens a record for a configuration change; a service marked for deletion
// refuses.
DWORD open_for_change(svc_object* o, Key* k) {
  // Call with ManagerLock held, so the record cannot be marked or removed between this check and
  // the write that follows.
  if (o->host) return ERROR_ACCESS_DENIED;
  Record r;
  DWORD e = read_record(o->name, &r);
  if (e == ERROR_SERVICE_DOES_NOT_EXIST || (!e && r.delete_flag)) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (e) return e;
  return k->open(record_path(o->name), reg::KEY_ALL_ACCESS);
}

// Null leaves the value alone, an empty string deletes it, other text replaces it.
DWORD set_or_delete_string(HKEY key, const char* name, const char* text) {
  if (!text) return ERROR_SUCCESS;
  return *text ? write_string(key, name, reg::REG_SZ, text) : delete_value_if_any(key, name);
}

}  // namespace

BOOL svc_set_description(SvcHandle service, const char* description) {
  svc_object* o = object_of(service, false, SERVICE_CHANGE_CONFIG);
  if (!o) return FALSE;
  ManagerLock lock;
  if (lock.error()) return fail(lock.error());
  Key k;
  DWORD e = open_for_change(o, &k);
  if (!e) e = set_or_delete_string(k.get(), "Description", description);
  if (e) return fail(e);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

// Null `actions->actions` leaves the stored actions alone, while a non-null array with a count of
// 0 deletes them. The reboot message and the command follow set_or_delete_string.
BOOL svc_set_failure_actions(SvcHandle service, const service_failure_actions* actions) {
  svc_object* o = object_of(service, false, SERVICE_CHANGE_CONFIG);
  if (!o) return FALSE;
  if (!actions || (actions->action_count && !actions->actions)) return fail(ERROR_INVALID_PARAMETER);
  if (actions->actions) {
    for (DWORD i = 0; i < actions->action_count; ++i) {
      if (actions->actions[i].type > SC_ACTION_RUN_COMMAND) return fail(ERROR_INVALID_PARAMETER);
      // A restart action will start the service later, so the handle must hold the right to start
      // it now.
      if (actions->actions[i].type == SC_ACTION_RESTART && !(o->access & SERVICE_START))
        return fail(ERROR_ACCESS_DENIED);
    }
  }
  ManagerLock lock;
  if (lock.error()) return fail(lock.error());
  Key k;
  DWORD e = open_for_change(o, &k);
  if (!e) e = set_or_delete_string(k.get(), "RebootMessage", actions->reboot_message);
  if (!e) e = set_or_delete_string(k.get(), "FailureCommand", actions->command);
  if (!e && actions->actions) {
    if (actions->action_count == 0) {
      e = delete_value_if_any(k.get(), "FailureActions");
    } else {
      // SERVICE_FAILURE_ACTIONS as Windows stores it: the structure's 32-bit
      // layout with its string slots zero and the array slot holding the
      // array's offset, then the actions.
      Message data;
      // Five 32-bit numbers make a header of 20 bytes, hence the offset 20. Each action adds 8
      // bytes, its type and its delay, so three actions give 20 + 24 = 44 bytes.
      data.u32(actions->reset_period_s).u32(0).u32(0).u32(actions->action_count).u32(20);
      for (DWORD i = 0; i < actions->action_count; ++i)
        data.u32(actions->actions[i].type).u32(actions->actions[i].delay_ms);
      e = reg::set_value(k.get(), "FailureActions", reg::REG_BINARY, data.bytes().data(),
                         static_cast<DWORD>(data.bytes().size()));
    }
  }
  if (e) return fail(e);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

BOOL svc_delete(SvcHandle service) {
  svc_object* o = object_of(service, false, DELETE);
  if (!o) return FALSE;
  if (o->host) return fail(ERROR_ACCESS_DENIED);
  ManagerLock lock;
  if (lock.error()) return fail(lock.error());
  Record r;
  DWORD e = read_record(o->name, &r);
  if (e == ERROR_SERVICE_DOES_NOT_EXIST || (!e && r.delete_flag)) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (e) return fail(e);
  // The lock keeps the service from being started between this check and the removal. A running
  // service keeps its record, marked with DeleteFlag: further starts and changes are refused, and
  // finish_if_marked removes it after the stop.
  if (effective_status(o->name, r.type).current_state == SERVICE_STOPPED) {
    e = reg::delete_tree(reg::HKEY_LOCAL_MACHINE, record_path(o->name).c_str());
  } else {
    Key k;
    e = k.open(record_path(o->name), reg::KEY_SET_VALUE);
    if (!e) e = write_dword(k.get(), "DeleteFlag", 1);
  }
  if (e) return fail(e);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

BOOL svc_start(SvcHandle service, DWORD argc, const char* const* argv) {
  svc_object* o = object_of(service, false, SERVICE_START);
  if (!o) return FALSE;
  if (o->host) return fail(ERROR_SERVICE_ALREADY_RUNNING);
  if (argc && !argv) return fail(ERROR_INVALID_PARAMETER);
  // Arguments are copied and checked before the lock is taken. They go to this service alone;
  // dependencies are started without arguments.
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) {
    if (!argv[i]) return fail(ERROR_INVALID_PARAMETER);
    args.emplace_back(argv[i]);
  }
  ManagerLock lock;
  if (lock.error()) return fail(lock.error());
  std::vector<std::string> chain;
  DWORD e = start_locked(o->name, args, &chain);
  if (e == ERROR_SERVICE_DOES_NOT_EXIST) e = ERROR_SERVICE_MARKED_FOR_DELETE;  // removed since the open
  if (e) return fail(e);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

BOOL svc_control(SvcHandle service, DWORD control, service_status* status) {
  return svc_control_ex(service, control, 0, nullptr, 0, status);
}

BOOL svc_control_ex(SvcHandle service, DWORD control, DWORD event_type, const void* event_data, DWORD event_size,
                    service_status* status) {
  // The right depends on the control, so the code is looked up before the handle is checked: an
  // unknown code is an invalid parameter even with a bad handle.
  DWORD need = right_for_control(control);
  if (!need || (event_size && !event_data) || event_size > kMaxMessage / 2) return fail(ERROR_INVALID_PARAMETER);
  svc_object* o = object_of(service, false, need);
  if (!o) return FALSE;
  service_status scratch;
  if (!status) status = &scratch;
  if (o->host) {
    *status = plain(host_status());
    return control == SERVICE_CONTROL_INTERROGATE ? TRUE : fail(ERROR_INVALID_SERVICE_CONTROL);
  }
  Record r;
  // A missing record is not an error yet, as the service may still be running without one; its
  // type then comes from the state file. The status is filled in before the checks, so the caller
  // gets it with a refusal as well.
  DWORD e = read_record(o->name, &r);
  service_status_process now = effective_status(o->name, e ? 0 : r.type);
  *status = plain(now);
  if (e && e != ERROR_SERVICE_DOES_NOT_EXIST) return fail(e);
  if ((e = check_control(control, now))) return fail(e);
  // The caller has to stop the dependents first; they are not stopped from here.
  if (control == SERVICE_CONTROL_STOP && has_running_dependents(o->name)) return fail(ERROR_DEPENDENT_SERVICES_RUNNING);
  // A driver that was only marked loaded has no image to ask. Stopping it means writing the
  // stopped state; an interrogation is answered by the status already filled in.
  if (is_driver(now.service_type) && now.process_id == 0) {
    if (control == SERVICE_CONTROL_STOP) {
      LiveState ls;
      ls.status = {now.service_type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
      if ((e = write_state(state_path(o->name), ls))) return fail(e);
      *status = ls.status;
      finish_if_marked(o->name);
      return TRUE;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? TRUE : fail(ERROR_INVALID_SERVICE_CONTROL);
  }
  std::string_view data(static_cast<const char*>(event_data), event_data ? event_size : 0);
  e = send_control(o->name, now.service_type, control, event_type, data, status);
  if (e) return fail(e);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

BOOL svc_query_status(SvcHandle service, service_status* status) {
  service_status_process s;
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  if (!svc_query_status_ex(service, &s)) return FALSE;
  *status = plain(s);
  return TRUE;
}

BOOL svc_query_status_ex(SvcHandle service, service_status_process* status) {
  svc_object* o = object_of(service, false, SERVICE_QUERY_STATUS);
  if (!o) return FALSE;
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  if (o->host) {
    *status = host_status();
    return TRUE;
  }
  Record r;
  DWORD e = read_record(o->name, &r);
  if (e && e != ERROR_SERVICE_DOES_NOT_EXIST) return fail(e);
  *status = effective_status(o->name, e ? 0 : r.type);
  // Second chance for a marked record: a service that crashed never reported stopped, so the first
  // query that finds it stopped removes the record. `*status` was taken before that and stays
  // valid.
  if (!e && r.delete_flag && status->current_state == SERVICE_STOPPED) finish_if_marked(o->name);
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

BOOL svc_close(SvcHandle handle) {
  std::lock_guard<std::mutex> lock(g_handles_mu);
  // Erasing and deleting under one lock makes a second close of the same handle fail here and not
  // free it twice.
  if (!handle || !g_handles.erase(handle)) return fail(ERROR_INVALID_HANDLE);
  delete handle;
  return TRUE;
}

// ---------------------------------------------------------------- image API

BOOL svc_run_dispatcher(const service_table_entry* table) {
  // Runs on the calling thread until the service has stopped: claims the dispatcher, connects to
  // the starter, takes START, starts service main on its own thread, answers STARTED and then
  // serves controls. One dispatcher can be active in a process at a time; after it has finished,
  // `active` is cleared again.
  if (!table || !table[0].name) return fail(ERROR_INVALID_PARAMETER);
  Dispatcher& d = dispatcher();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.active) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    d.active = true;
  }
  // Gives the claim back for failures before a slot exists, so that the call can be made again.
  auto give_up = [&d](DWORD e) {
    std::lock_guard<std::mutex> lock(d.mu);
    d.active = false;
    return fail(e);
  };
  const char* var = std::getenv(kServiceControlVariable);
  if (!var || !*var) return give_up(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  std::string path = var;
  // Removed so that processes started by the service do not inherit it and take themselves for a
  // service image. `path` holds a copy because the pointer from getenv does not outlive this.
  unsetenv(kServiceControlVariable);

  DWORD e = 0;
  Fd conn(connect_control(path, &e));
  if (conn.get() < 0) return give_up(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  int received_fd = -1;
  std::unique_ptr<svc_status_slot> slot;
  e = receive_start(conn.get(), table, &slot, &received_fd);
  // Takes the received socket at once, also when receive_start failed after getting it, so each
  // return path closes it.
  Fd listener(received_fd);
  struct stat sock_st {};
  // Remembers which file the path names now; the comparison at the end needs its inode and device.
  if (!e && stat(path.c_str(), &sock_st) != 0) e = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  Fd wake(e ? -1 : eventfd(0, EFD_CLOEXEC));
  if (!e && wake.get() < 0) e = ERROR_SERVICE_NO_THREAD;
  svc_status_slot* s = slot.get();
  if (!e) {
    // The mutex is held while the thread is created. Service main calls register_handler early,
    // which needs the same mutex, so it cannot look at the slot before pid, start time and thread
    // are in place.
    std::lock_guard<std::mutex> lock(d.mu);
    d.slot = std::move(slot);
    d.wake_fd = wake.get();
    d.pid = static_cast<DWORD>(getpid());
    d.start_time = process_start_time(d.pid);
    try {
      s->thread = std::thread([s] { s->main(static_cast<DWORD>(s->args.size()), s->argv.data()); });
    } catch (const std::system_error&) {
      e = ERROR_SERVICE_NO_THREAD;
    }
  }
  // Sent on success and on failure, so the starter learns the exact code and need not wait for its
  // timeout.
  send_message(conn.get(), Message(kMsgStarted).u32(e));
  conn.reset();
  if (e) {
    std::lock_guard<std::mutex> lock(d.mu);
    d.slot.reset();
    d.wake_fd = -1;
    d.active = false;
    // The caller gets its own two errors as they are; all others mean that there was no proper
    // start request.
    bool own = e == ERROR_SERVICE_NOT_IN_EXE || e == ERROR_SERVICE_NO_THREAD;
    return fail(own ? e : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }

  // Controls, one at a time on this thread, until the service has stopped.
  while (true) {
    {
      std::lock_guard<std::mutex> lock(d.mu);
      // Tested on each turn before waiting. svc_set_status sets the flag under the mutex and then
      // writes to the eventfd, so a stop that falls between this test and the poll still wakes it.
      if (s->stopped) break;
    }
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // The eventfd is not read and stays readable; the next turn finds `stopped` set and leaves the
    // loop.
    if (fds[1].revents) continue;
    if (fds[0].revents & POLLIN) {
      Fd c(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.get() >= 0) serve_control(d, c.get());
    }
  }
  listener.reset();
  struct stat now_st {};
  // Once stopped has been reported, another process may start the service again and bind a new
  // socket at this path. The file is removed only if it is still the one seen at the start;
  // otherwise the new instance would lose its socket.
  if (stat(path.c_str(), &now_st) == 0 && now_st.st_ino == sock_st.st_ino && now_st.st_dev == sock_st.st_dev)
    ::unlink(path.c_str());
  // Service main may go on cleaning up after it has reported stopped. The slot holds its arguments
  // and the thread object, so it is destroyed after the join.
  if (s->thread.joinable()) s->thread.join();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.slot.reset();
    d.wake_fd = -1;
    d.active = false;
  }
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

namespace {

SvcStatusHandle register_handler(const char* name, service_handler_fn handler, service_handler_ex_fn handler_ex,
                                 void* context) {
  if (!handler && !handler_ex) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  // The slot exists once a start request has been accepted, so registering outside a running
  // service fails. For an own process the name is not looked at and may be null; a shared one must
  // give the name it was started under. Registering again replaces the earlier handler.
  svc_status_slot* s = d.slot.get();
  if (!s || (!(s->type & SERVICE_WIN32_OWN_PROCESS) && (!name || !same_name(name, s->name)))) {
    set_last_error(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  s->handler = handler;
  s->handler_ex = handler_ex;
  s->context = context;
  set_last_error(ERROR_SUCCESS);
  return s;
}

}  // namespace

SvcStatusHandle svc_register_handler(const char* name, service_handler_fn handler) {
  return register_handler(name, handler, nullptr, nullptr);
}

SvcStatusHandle svc_register_handler_ex(const char* name, service_handler_ex_fn handler, void* context) {
  return register_handler(name, nullptr, handler, context);
}

BOOL svc_set_status(SvcStatusHandle handle, const service_status* status) {
  Dispatcher& d = dispatcher();
  std::string name;
  bool now_stopped = false;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    // Comparing with the current slot refuses a handle kept from a service that has ended, without
    // following the pointer.
    if (!handle || handle != d.slot.get()) return fail(ERROR_INVALID_HANDLE);
    if (!status) return fail(ERROR_INVALID_PARAMETER);
    if (status->current_state < SERVICE_STOPPED || status->current_state > SERVICE_PAUSED)
      return fail(ERROR_INVALID_DATA);
    svc_status_slot* s = handle;
    s->last = *status;
    // Whatever type the service filled in, the type from the start request is the one reported.
    s->last.service_type = s->type;
    LiveState ls;
    ls.pid = d.pid;
    ls.start_time = d.start_time;
    ls.status = s->last;
    // Written with the mutex held, so that reports from several threads reach the file in the same
    // order as they reach `last`.
    if (DWORD e = write_state(state_path(s->name), ls)) return fail(e);
    now_stopped = status->current_state == SERVICE_STOPPED && !s->stopped;
    name = s->name;
  }
  if (now_stopped) {
    // Runs after the mutex is released, since it may wait for ManagerLock. It also comes before
    // `stopped` is set: after that the dispatcher can return and the process may end before the
    // record is removed.
    finish_if_marked(name);
    std::lock_guard<std::mutex> lock(d.mu);
    // The mutex was free in between, so the slot is checked again before it is used. Writing the
    // eventfd wakes the dispatcher from its poll, which has no timeout of its own.
    if (d.slot.get() == handle) {
      handle->stopped = true;
      std::uint64_t one = 1;
      ssize_t n = ::write(d.wake_fd, &one, sizeof one);
      (void)n;
    }
  }
  set_last_error(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace plat
