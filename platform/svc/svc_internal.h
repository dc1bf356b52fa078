// What the files of the service control manager share; private to
// platform/svc.
//
// The manager has no manager process: records in the registry, each running
// service's live state in a file its image writes, controls over a socket
// its image listens on.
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
//
// The files:
//   svc_records.cpp     service records in the registry: reading, checking, writing
//   svc_state.cpp       live state files, the status every process sees, the manager lock
//   svc_wire.cpp        messages on the control socket, connecting to it
//   svc_manager.cpp     handles and access rights; open, create, change, delete, query, close
//   svc_start.cpp       starting a service: dependencies, spawning the image, the handshake
//   svc_control.cpp     controls: the rules on what a service accepts, sending one to its image
//   svc_dispatcher.cpp  the image side: the dispatcher, handlers, status reports
#pragma once

#include <sys/un.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/fd.h"
#include "platform/base/text.h"
#include "platform/error/error.h"
#include "platform/reg/reg.h"
#include "platform/svc/svc.h"

namespace plat {

struct svc_object {
  bool manager = false;
  DWORD access = 0;
  std::string name;      // the service's name as the caller gave it
  bool host = false;     // one of the host's own services, without a record
};

namespace svc_internal {

using reg::HKEY;

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
constexpr const char* kControlKey = "SYSTEM\\CurrentControlSet\\Control";
constexpr DWORD kDefaultPipeTimeoutMs = 30000;
constexpr size_t kMaxNameLen = 256;
constexpr size_t kMaxMessage = 65536;
constexpr int kPollSliceMs = 20;
constexpr int kRequestReadMs = 5000;

// Messages on the control socket.
constexpr DWORD kMsgHello = 1;    // image -> starter: pid
constexpr DWORD kMsgStart = 2;    // starter -> image: name, type, arguments (+ the listening socket)
constexpr DWORD kMsgStarted = 3;  // image -> starter: result
constexpr DWORD kMsgControl = 4;  // client -> image: name, control, event type, event data
constexpr DWORD kMsgReply = 5;    // image -> client: result, status

// ---------------------------------------------------------------- common

// A failed call: the last error set, FALSE or a null handle returned.
inline BOOL fail(DWORD code) {
  set_last_error(code);
  return FALSE;
}
inline SvcHandle no_handle(DWORD code) {
  set_last_error(code);
  return nullptr;
}

// Service names, display names and accounts match in any letter case.
inline bool same_name(std::string_view a, std::string_view b) { return text::iequals(a, b); }

// A name of at most kMaxNameLen characters without '\' or '/'.
bool valid_name(const char* name);

// The monotonic clock in milliseconds.
long long now_ms();

// The host's own services, always running without a record.
struct HostService {
  const char* name;
  const char* display_name;
};
const HostService* host_service(std::string_view name);

// ---------------------------------------------------------------- records (svc_records.cpp)

std::string record_path(std::string_view name);

DWORD read_dword(HKEY key, const char* name, DWORD* out);
DWORD write_dword(HKEY key, const char* name, DWORD v);
DWORD write_string(HKEY key, const char* name, DWORD type, std::string_view s);
DWORD delete_value_if_any(HKEY key, const char* name);

// An open key of HKEY_LOCAL_MACHINE, closed when the owner ends.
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

inline bool is_driver(DWORD type) { return (type & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0; }
// An own process, or a driver's process: its one service whatever it is called.
inline bool runs_alone(DWORD type) { return (type & SERVICE_WIN32_OWN_PROCESS) || is_driver(type); }

// ERROR_SERVICE_DOES_NOT_EXIST when there is no key with a Type value.
DWORD read_record(std::string_view name, Record* out);

// Every service's name (as its key is spelled) and record.
template <typename Fn>
DWORD for_each_service(Fn&& fn) {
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

// The time-out of a start and of a control's handler, read on every call.
DWORD pipe_timeout_ms();

// Checks a type, start type and error control as CreateService does.
DWORD check_config(DWORD type, DWORD start, DWORD error_control, const char* account);
// Splits a double-NUL dependency list into services and groups.
DWORD parse_dependencies(const char* list, std::string_view self, std::vector<std::string>* services,
                         std::vector<std::string>* groups);
// ERROR_DUPLICATE_SERVICE_NAME when `name` or `display` is the name or the
// display name of a service other than `self`.
DWORD check_unique(std::string_view self, std::string_view name, std::string_view display);
DWORD write_dependencies(HKEY key, const std::vector<std::string>& services, const std::vector<std::string>& groups);
// Whether a running service depends on `name`.
bool has_running_dependents(std::string_view name);

// ---------------------------------------------------------------- live state (svc_state.cpp)

std::string state_path(std::string_view name);
std::string socket_path(std::string_view name);

struct LiveState {
  DWORD pid = 0;
  unsigned long long start_time = 0;
  service_status status{};
};

// A process's start time from /proc (0 when it is gone).
unsigned long long process_start_time(DWORD pid);

DWORD write_state(const std::string& path, const LiveState& s);

// The status every process sees: the last report, unless the process ended
// without reporting stopped. `type` is the record's (0: the state's own).
service_status_process effective_status(std::string_view name, DWORD type);
service_status plain(const service_status_process& s);
// The status of the host's own services.
service_status_process host_status();

// Serialises changes of records and starts between processes (and threads):
// an exclusive lock on $QUILLAN_ROOT/services/scm.lock, released when its
// holder ends, however it ends.
class ManagerLock {
 public:
  ManagerLock();
  ManagerLock(const ManagerLock&) = delete;
  ManagerLock& operator=(const ManagerLock&) = delete;
  DWORD error() const { return error_; }

 private:
  UniqueFd fd_;
  DWORD error_ = ERROR_SUCCESS;
};

// Removes a record marked for deletion once its service has stopped.
void finish_if_marked(std::string_view name);

// ---------------------------------------------------------------- messages (svc_wire.cpp)

// A message: a kind, then little-endian DWORDs and counted strings.
class Message {
 public:
  Message() = default;
  explicit Message(DWORD kind) { u32(kind); }
  Message& u32(DWORD v) {
    char b[4];
    bytes::put_le32(b, v);
    bytes_.append(b, sizeof b);
    return *this;
  }
  Message& str(std::string_view s) {
    u32(static_cast<DWORD>(s.size()));
    bytes_.append(s);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  bool u32(DWORD* v) {
    if (s_.size() < 4) return false;
    *v = bytes::le32(s_.data());
    s_.remove_prefix(4);
    return true;
  }
  bool str(std::string* out) {
    DWORD n = 0;
    if (!u32(&n) || n > s_.size()) return false;
    out->assign(s_.substr(0, n));
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

// Sends one message, with a descriptor when pass_fd >= 0.
bool send_message(int fd, const Message& m, int pass_fd = -1);

enum class Recv { ok, timed_out, closed };

// Waits until `deadline` (now_ms) for one message; a passed descriptor goes
// to *got_fd (close-on-exec), any other is closed.
Recv recv_message(int fd, std::string* out, long long deadline, UniqueFd* got_fd = nullptr);

DWORD unix_address(const std::string& path, sockaddr_un* addr);

// A connection to a service's control socket; none with the error in *e.
UniqueFd connect_control(const std::string& path, DWORD* e);

// ---------------------------------------------------------------- handles (svc_manager.cpp)

// The object of a handle of the wanted kind holding `need`; null with the
// last error set otherwise.
svc_object* object_of(SvcHandle h, bool manager, DWORD need);

// ---------------------------------------------------------------- controls (svc_control.cpp)

// The refusal a control gets from a service's state and accepted controls.
DWORD check_control(DWORD control, const service_status_process& s);

}  // namespace svc_internal
}  // namespace plat
