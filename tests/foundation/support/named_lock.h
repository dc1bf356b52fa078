// Whether some thread or process other than the calling thread holds the
// kernel mutex behind the named lock `name`: a zero-time wait on it from
// another thread fails.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/sync/sync.h"

namespace qtest {

inline bool named_lock_held_elsewhere(const std::string& name) {
  bool held = false;
  std::thread([&] {
    plat::HANDLE h = plat::open_mutex(plat::SYNCHRONIZE, plat::FALSE, ("Global\\ZQK_mutex::" + name).c_str());
    ASSERT_NE(h, nullptr) << plat::last_error();
    plat::DWORD r = plat::wait_for_single(h, 0);
    held = r == plat::WAIT_TIMEOUT;
    if (r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED_0) plat::release_mutex(h);
    plat::close_handle(h);
  }).join();
  return held;
}

}  // namespace qtest
