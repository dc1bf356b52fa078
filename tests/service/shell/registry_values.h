// Registry values of HKEY_LOCAL_MACHINE as the service tests set and read
// them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/reg/reg.h"

namespace qtest {

// Writes and reads values below HKEY_LOCAL_MACHINE for tests, opening and closing the key within
// each call so that no handle outlives it. Writing creates a missing key, while the reading
// helpers only open, so looking never changes what a later key_exists reports.
inline void set_value(const std::string& key, const char* name, plat::DWORD type, const void* data,
                      plat::DWORD size) {
  plat::reg::HKEY k = nullptr;
  ASSERT_EQ(plat::reg::create_key(plat::reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, plat::reg::KEY_ALL_ACCESS, &k,
                                  nullptr),
            0u);
  // EXPECT rather than ASSERT, so that a failed write still reaches close_key.
  EXPECT_EQ(plat::reg::set_value(k, name, type, data, size), 0u);
  plat::reg::close_key(k);
}

inline void set_dword(const std::string& key, const char* name, plat::DWORD v) {
  set_value(key, name, plat::reg::REG_DWORD, &v, sizeof v);
}

inline void set_string(const std::string& key, const char* name, const std::string& s) {
  // The size counts the closing NUL, so "abc" is stored as 4 bytes.
  set_value(key, name, plat::reg::REG_SZ, s.c_str(), static_cast<plat::DWORD>(s.size() + 1));
}

inline bool key_exists(const std::string& key) {
  plat::reg::HKEY k = nullptr;
  if (plat::reg::open_key(plat::reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, plat::reg::KEY_READ, &k) != 0) return false;
  plat::reg::close_key(k);
  return true;
}

// A value's type and bytes; false when missing.
inline bool get_value(const std::string& key, const char* name, plat::DWORD* type, std::string* data) {
  plat::reg::HKEY k = nullptr;
  if (plat::reg::open_key(plat::reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, plat::reg::KEY_READ, &k) != 0) return false;
  char buf[1024];
  // Goes in as the buffer's capacity and comes back as the value's length in bytes.
  plat::DWORD size = sizeof buf;
  plat::DWORD e = plat::reg::query_value(k, name, type, buf, &size);
  plat::reg::close_key(k);
  if (e != 0) return false;
  // Copied by length, so NULs inside or at the end of the value are kept.
  data->assign(buf, size);
  return true;
}

}  // namespace qtest
