// Service records: keys HKLM\SYSTEM\CurrentControlSet\Services\<name>
// with Windows' values; reading them, checking a configuration, writing it.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/svc/svc_internal.h"

namespace plat::svc_internal {

namespace {

// Turns registry keys into service records and back, and checks the values that go into them.
// read_record fills a Record through the typed readers, which replace missing optional values with
// defaults or empty ones. The checks (check_config, parse_dependencies, check_unique) write
// nothing to the registry, so callers run them first and use the write helpers after. Errors are
// returned as Win32 codes, with ERROR_SUCCESS for success, and the last error is left to the
// callers.
constexpr HostService kHostServices[] = {{"Dhcp", "DHCP Client"}, {"Dnscache", "DNS Client"}};

// Asks for the size first, then for the data. The size of the second call is the one kept, as the
// value may have shrunk in between.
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

// A missing value, a read error and a wrong type all give an empty string, so callers cannot tell
// them apart. REG_EXPAND_SZ text is returned unexpanded.
std::string read_string(HKEY key, const char* name) {
  DWORD type = 0;
  std::string s;
  if (read_bytes(key, name, &type, &s) || (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ)) return {};
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// For "a\0b\0\0" it takes "a" at 0 and "b" at 2, then finds an empty item at 4 and stops. A last
// item without its NUL is still kept.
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

// "a" and "b" become the five bytes a, NUL, b, NUL, NUL. Items must not be empty, because
// split_multi takes an empty one as the end of the list.
DWORD write_multi(HKEY key, const char* name, const std::vector<std::string>& items) {
  std::string data;
  for (const std::string& s : items) {
    data += s;
    data.push_back('\0');
  }
  data.push_back('\0');
  return reg::set_value(key, name, reg::REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
}

}  // namespace

// The result points into the constant table, so it stays valid and the caller must not free it.
const HostService* host_service(std::string_view name) {
  for (const HostService& h : kHostServices)
    if (same_name(h.name, name)) return &h;
  return nullptr;
}

// Separators are refused because record_path uses the name as one key component: "a\b" would name
// a subkey b of a.
bool valid_name(const char* name) {
  if (!name || !*name) return false;
  size_t n = std::strlen(name);
  return n <= kMaxNameLen && !std::strpbrk(name, "\\/");
}

// The path is relative to HKEY_LOCAL_MACHINE and expects a name without backslashes.
std::string record_path(std::string_view name) { return std::string(kServicesKey) + "\\" + std::string(name); }

// On failure *out is left untouched, so a caller's preset value survives. A value of the wrong
// type or size gives ERROR_INVALID_DATA, distinct from a missing one.
DWORD read_dword(HKEY key, const char* name, DWORD* out) {
  DWORD type = 0, v = 0, size = sizeof v;
  DWORD e = reg::query_value(key, name, &type, &v, &size);
  if (e) return e;
  if (type != reg::REG_DWORD || size != sizeof v) return ERROR_INVALID_DATA;
  *out = v;
  return ERROR_SUCCESS;
}

DWORD write_dword(HKEY key, const char* name, DWORD v) {
  return reg::set_value(key, name, reg::REG_DWORD, &v, sizeof v);
}

// The terminating NUL is stored and counted: "abc" takes 4 bytes. read_string strips it again.
DWORD write_string(HKEY key, const char* name, DWORD type, std::string_view s) {
  std::string data(s);
  data.push_back('\0');
  return reg::set_value(key, name, type, data.data(), static_cast<DWORD>(data.size()));
}

// A value that is already absent counts as deleted.
DWORD delete_value_if_any(HKEY key, const char* name) {
  DWORD e = reg::delete_value(key, name);
  return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
}

DWORD read_record(std::string_view name, Record* out) {
  Key k;
  DWORD e = k.open(record_path(name), reg::KEY_READ);
  if (e == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (e) return e;
  e = read_dword(k.get(), "Type", &out->type);
  // A key without a usable Type is not a service, which also hides a record that svc_create has
  // not finished.
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_INVALID_DATA) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (e) return e;
  // Only Type is required. A record without Start is started on demand, and one without
  // ErrorControl counts as normal.
  if (read_dword(k.get(), "Start", &out->start)) out->start = SERVICE_DEMAND_START;
  if (read_dword(k.get(), "ErrorControl", &out->error_control)) out->error_control = SERVICE_ERROR_NORMAL;
  out->image_path = read_string(k.get(), "ImagePath");
  out->display_name = read_string(k.get(), "DisplayName");
  out->depend_on_service = read_multi(k.get(), "DependOnService");
  DWORD flag = 0;
  out->delete_flag = read_dword(k.get(), "DeleteFlag", &flag) == ERROR_SUCCESS && flag != 0;
  return ERROR_SUCCESS;
}

// Bounds both the start handshake and the wait for a dependency. A missing key, or a value that is
// missing or not a DWORD, gives the default.
DWORD pipe_timeout_ms() {
  Key k;
  DWORD v = 0;
  if (k.open(kControlKey, reg::KEY_QUERY_VALUE) == ERROR_SUCCESS && read_dword(k.get(), "ServicesPipeTimeout", &v) == 0)
    return v;
  return kDefaultPipeTimeoutMs;
}

// Checks a type, start type and error control as CreateService does.
DWORD check_config(DWORD type, DWORD start, DWORD error_control, const char* account) {
  // With the interactive bit masked off, the base must equal exactly one known type; own and
  // shared process combined are refused.
  DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
  bool win32 = base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
  if (!win32 && base != SERVICE_KERNEL_DRIVER && base != SERVICE_FILE_SYSTEM_DRIVER) return ERROR_INVALID_PARAMETER;
  if ((type & SERVICE_INTERACTIVE_PROCESS) && !win32) return ERROR_INVALID_PARAMETER;
  // A null account passes, since svc_create turns it into LocalSystem.
  if ((type & SERVICE_INTERACTIVE_PROCESS) && account && !same_name(account, "LocalSystem") &&
      !same_name(account, ".\\LocalSystem"))
    return ERROR_INVALID_PARAMETER;
  // Start types run from 0 (boot) to 4 (disabled). Drivers may use all of them, Win32 services
  // only 2 to 4.
  if (start > SERVICE_DISABLED || (win32 && start < SERVICE_AUTO_START)) return ERROR_INVALID_PARAMETER;
  if (error_control > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Splits a double-NUL dependency list into services and groups.
DWORD parse_dependencies(const char* list, std::string_view self, std::vector<std::string>* services,
                         std::vector<std::string>* groups) {
  // "Dhcp\0+Net\0\0" gives the service Dhcp and the group Net. A null list gives nothing. Results
  // are appended, so the vectors should start empty.
  for (const char* p = list; p && *p; p += std::strlen(p) + 1) {
    if (*p == SC_GROUP_IDENTIFIER) {
      if (!p[1]) return ERROR_INVALID_PARAMETER;
      groups->emplace_back(p + 1);
      continue;
    }
    if (!valid_name(p)) return ERROR_INVALID_PARAMETER;
    // Catches only a service that names itself; longer loops are found at start, by
    // start_dependency.
    if (same_name(p, self)) return ERROR_CIRCULAR_DEPENDENCY;
    services->emplace_back(p);
  }
  return ERROR_SUCCESS;
}

// ERROR_DUPLICATE_SERVICE_NAME when `name` or `display` is the name or the
// display name of a service other than `self`.
DWORD check_unique(std::string_view self, std::string_view name, std::string_view display) {
  // The callback returns nothing, so the result is carried out in `found` and the scan runs to its
  // end.
  DWORD found = ERROR_SUCCESS;
  DWORD e = for_each_service([&](const std::string& other, const Record& r) {
    if (same_name(other, self)) return;
    std::string other_display = r.display_name.empty() ? other : r.display_name;
    // Two equal service names are not tested here; svc_create finds those by reading the record. A
    // service without a display name is compared by its key name.
    if (same_name(display, other) || same_name(display, other_display) || same_name(name, other_display))
      found = ERROR_DUPLICATE_SERVICE_NAME;
  });
  return e ? e : found;
}

// Empty lists delete their values, so dependencies from an earlier configuration do not linger.
DWORD write_dependencies(HKEY key, const std::vector<std::string>& services, const std::vector<std::string>& groups) {
  DWORD e = services.empty() ? delete_value_if_any(key, "DependOnService")
                             : write_multi(key, "DependOnService", services);
  if (e) return e;
  return groups.empty() ? delete_value_if_any(key, "DependOnGroup") : write_multi(key, "DependOnGroup", groups);
}

// Whether a running service depends on `name`.
bool has_running_dependents(std::string_view name) {
  // Looks at direct dependents only. Any state but stopped counts as running, the pending ones
  // included.
  bool running = false;
  for_each_service([&](const std::string& other, const Record& r) {
    for (const std::string& dep : r.depend_on_service)
      if (same_name(dep, name) && effective_status(other, r.type).current_state != SERVICE_STOPPED) running = true;
  });
  return running;
}

}  // namespace plat::svc_internal
