// Helpers of the adapter-settings tests: an adapter's driver key and the
// registry values the settings keep.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/devstore/devstore.h"
#include "platform/reg/reg.h"
#include "platform/wmi/wmi.h"

namespace wmitest {

using namespace plat::reg;
using plat::DWORD;

// A failed ASSERT returns from this helper only, so the calling test runs on with the failure
// recorded. The stored size counts the closing NUL: "ab" is written as 3 bytes.
inline void set_sz(const std::string& key, const char* name, const std::string& text) {
  HKEY k = nullptr;
  ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k, nullptr), 0u);
  ASSERT_EQ(set_value(k, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1)), 0u);
  close_key(k);
}

// The value's bytes, or "<missing>".
inline std::string get_raw(const std::string& key, const char* name, DWORD* type = nullptr) {
  HKEY k = nullptr;
  // A key that was never made reads the same as a key without the value.
  if (open_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != 0) return "<missing>";
  char buf[1024];
  DWORD size = sizeof buf;
  DWORD rc = query_value(k, name, type, buf, &size);
  close_key(k);
  if (rc != 0) return "<missing>";
  // Built from the returned byte count, so the NULs inside a multi-string value survive.
  return std::string(buf, size);
}

inline std::string get_sz(const std::string& key, const char* name) {
  std::string v = get_raw(key, name);
  // Takes off one NUL at most. A value stored as empty comes back as "", which stays distinct from
  // "<missing>".
  if (!v.empty() && v.back() == '\0') v.pop_back();
  return v;
}

// Makes adapter `index` with instance `guid`.
inline void make_adapter(int index, const std::string& guid) {
  char sub[16];
  // Four digits, zero-padded: index 3 gives "\0003" and 12 gives "\0012".
  std::snprintf(sub, sizeof sub, "\\%04d", index);
  set_sz(std::string(plat::devstore::NET_CLASS_KEY) + sub, "NetCfgInstanceId", guid);
}

inline std::string if_key(const std::string& guid) {
  return std::string(plat::wmi::kTcpipKey) + "\\Interfaces\\" + guid;
}

}  // namespace wmitest
