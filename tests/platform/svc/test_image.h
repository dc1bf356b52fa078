// The test service image (svc_image.cpp) as the tests install and pace it.
#pragma once

#include <filesystem>
#include <string>

#include "platform/profile/profile.h"
#include "platform/reg/reg.h"
#include "platform/sync/sync.h"

namespace qtest {

// The image's quoted Windows path: a link to the built image under
// C:\Program Files\Quillan Test of the state root `root`, a folder and a
// file name with blanks.
inline std::string install_test_image(const std::string& root, const char* built_image) {
  std::string dir = root + "/c/Program Files/Quillan Test";
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(built_image, dir + "/svc image.exe");
  return "\"C:\\Program Files\\Quillan Test\\svc image.exe\"";
}

// Whether the OS profile counts the user as an administrator (the tests
// start as one, whoever runs them).
inline bool set_user_is_admin(bool admin) {
  plat::reg::HKEY k = nullptr;
  if (plat::reg::create_key(plat::reg::HKEY_LOCAL_MACHINE, plat::profile::kProfileKey, 0, plat::reg::KEY_ALL_ACCESS,
                            &k, nullptr))
    return false;
  plat::DWORD v = admin ? 1 : 0;
  plat::DWORD e = plat::reg::set_value(k, "IsAdmin", plat::reg::REG_DWORD, &v, sizeof v);
  plat::reg::close_key(k);
  return e == plat::ERROR_SUCCESS;
}

// The step gate of an image started with "steps": it sets ack after each
// status report and waits for go.
class ServiceSteps {
 public:
  explicit ServiceSteps(const std::string& service)
      : ack_(plat::create_event(nullptr, plat::FALSE, plat::FALSE, ("Global\\qtest-" + service + "-ack").c_str())),
        go_(plat::create_event(nullptr, plat::FALSE, plat::FALSE, ("Global\\qtest-" + service + "-go").c_str())) {}
  ~ServiceSteps() {
    plat::close_handle(ack_);
    plat::close_handle(go_);
  }
  ServiceSteps(const ServiceSteps&) = delete;
  ServiceSteps& operator=(const ServiceSteps&) = delete;

  // Waits (bounded, as a safety net) for the next report.
  bool reached() { return plat::wait_for_single(ack_, 20000) == plat::WAIT_OBJECT_0; }
  void go() { plat::set_event(go_); }

 private:
  plat::HANDLE ack_;
  plat::HANDLE go_;
};

}  // namespace qtest
