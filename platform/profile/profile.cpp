/*
 * Answers questions about the Windows version, privileges, browser and user from values under one
 * registry key. The public functions go through read_dword or read_string, which check the type of
 * what read_raw fetched and use a built-in default when there is no value. Nothing is cached, so a
 * changed value shows at the next call. Only get_version reports a malformed value as an error;
 * the others quietly take their default.
 */
#include "platform/profile/profile.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/base/bytes.h"
#include "platform/reg/reg.h"

namespace plat::profile {

namespace {

using namespace plat::reg;

// One value of the profile key: its type and bytes, or nothing.
struct Raw {
  bool present = false;
  DWORD type = 0;
  std::string data;
};

// Asks for the size first, then for the bytes, and trims to the size finally reported. A failure
// at any step leaves present false, so callers treat it like a missing value.
Raw read_raw(const char* name) {
  Raw raw;
  HKEY key;
  if (open_key(HKEY_LOCAL_MACHINE, kProfileKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return raw;
  DWORD size = 0;
  if (query_value(key, name, &raw.type, nullptr, &size) == ERROR_SUCCESS) {
    raw.data.resize(size);
    if (query_value(key, name, &raw.type, raw.data.data(), &size) == ERROR_SUCCESS) {
      raw.data.resize(size);
      raw.present = true;
    }
  }
  close_key(key);
  return raw;
}

// A DWORD value: *ok false when it is present with the wrong type or size.
DWORD read_dword(const char* name, DWORD fallback, bool* ok = nullptr) {
  Raw raw = read_raw(name);
  if (!raw.present) return fallback;
  if (raw.type != REG_DWORD || raw.data.size() != 4) {
    // Only ever cleared, so one flag, started at true, can collect the result of several reads.
    if (ok) *ok = false;
    return fallback;
  }
  return plat::bytes::le32(raw.data.data());
}

// A REG_SZ value up to its first NUL.
std::string read_string(const char* name, const char* fallback, bool* ok = nullptr) {
  Raw raw = read_raw(name);
  if (!raw.present) return fallback;
  if (raw.type != REG_SZ) {
    if (ok) *ok = false;
    return fallback;
  }
  // Without a NUL, find gives npos and substr keeps the whole data.
  return raw.data.substr(0, raw.data.find('\0'));
}

}  // namespace

bool get_version(os_version* out) {
  // Filled in a local first, so *out is untouched on failure.
  bool ok = true;
  os_version v;
  v.major = read_dword("MajorVersion", 6, &ok);
  v.minor = read_dword("MinorVersion", 1, &ok);
  v.build = read_dword("BuildNumber", 7601, &ok);
  v.platform_id = read_dword("PlatformId", VER_PLATFORM_WIN32_NT, &ok);
  v.product_type = static_cast<BYTE>(read_dword("ProductType", VER_NT_WORKSTATION, &ok));
  v.csd_version = read_string("CSDVersion", "Service Pack 1", &ok);
  v.service_pack_major = static_cast<WORD>(read_dword("ServicePackMajor", 1, &ok));
  v.service_pack_minor = static_cast<WORD>(read_dword("ServicePackMinor", 0, &ok));
  if (!ok) {
    set_last_error(ERROR_INVALID_DATA);
    return false;
  }
  *out = v;
  return true;
}

bool is_wow64() { return read_dword("Wow64", 0) != 0; }

WORD native_architecture() { return is_wow64() ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL; }

// A stored value overrides the uid: 0 denies admin even to root.
bool user_is_admin() { return read_dword("IsAdmin", effective_uid() == 0 ? 1 : 0) != 0; }

bool protected_mode() { return read_dword("ProtectedMode", 0) != 0; }

std::string browser_version() { return read_string("BrowserVersion", "8.0.7601.17514"); }

int browser_major_version() {
  std::string v = browser_version();
  // The digit test turns away signs and blanks that atoi would accept; atoi then stops at the
  // first dot, so "8.0.7601.17514" gives 8.
  if (v.empty() || v[0] < '0' || v[0] > '9') return 0;
  return std::atoi(v.c_str());
}

std::string logged_on_user() { return read_string("LoggedOnUser", ""); }

}  // namespace plat::profile
