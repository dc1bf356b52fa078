// The adapter driver as the service manager runs it: vnkdrv as the image of
// a kernel-driver service record, started and stopped with qsc, with
// adapters from device nodes of the device store, whose TAP devices live in
// a network namespace of the test's own. Tests that use it define
// VNKDRV_IMAGE and QSC_PROGRAM (the built programs) and run as root.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/devstore/devstore.h"
#include "platform/reg/reg.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace qtest {

class VnkdrvProcessTest : public StateRootTest {
 protected:
  // The adapters' configured MAC address: the driver completes it with the
  // adapter's number (02:A1:5E:0B:0C:nn).
  static constexpr const char* kMacPrefix = "02A15E0B0C";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the control device serves root only";
  }
  void TearDown() override {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
      qsc("stop " + *it);
      qsc("delete " + *it);
    }
    ns_.reset();
  }

  int qsc(const std::string& args, std::string* out = nullptr) {
    std::string text;
    int rc = shell(std::string(QSC_PROGRAM) + " " + args + " 2>&1", &text);
    if (out) *out = text;
    return rc;
  }

  // Starts the driver under the service key `name` (its control device's
  // name) with `adapters` device nodes, inside the test's namespace.
  void start_driver(const std::string& name = "vnk", unsigned adapters = 1) {
    std::string dir = root() + "/c/Windows/System32/drivers";
    std::filesystem::create_directories(dir);
    if (!std::filesystem::exists(dir + "/vnkdrv.exe")) std::filesystem::create_symlink(VNKDRV_IMAGE, dir + "/vnkdrv.exe");
    std::string out;
    ASSERT_EQ(qsc("create " + name + " 'C:\\Windows\\System32\\drivers\\vnkdrv.exe' --type kernel", &out), 0) << out;
    // The hardware id of the product whose device the service name is.
    const std::string hardware_id = name == "vnk_fl" ? "zq_flvnk" : name == "vnk_ts" ? "zq_tsvnk" : "zq_vnk";
    // The nodes stay across the driver's restarts, as devices do.
    for (unsigned i = nodes_[name]; i < adapters; ++i, ++nodes_[name]) {
      plat::devstore::device_node node;
      ASSERT_TRUE(plat::devstore::create_node(hardware_id, name, "Virtual adapter",
                                              {{"VnkMacAddress", plat::reg::REG_SZ, kMacPrefix}}, &node));
    }
    if (!ns_) {
      std::string why;
      ns_ = NetNs::create(&why);
      ASSERT_TRUE(ns_) << why;
    }
    ASSERT_EQ(ns_->sh(std::string(QSC_PROGRAM) + " start " + name + " 2>&1", &out), 0) << out;
    started_.push_back(name);
    // The control device may appear just after the start is reported (the
    // adapters then come up on the driver's device-store watch).
    ASSERT_TRUE(wait_for_device(name)) << "the driver's control device " << name << " did not appear";
  }
  void stop_driver(const std::string& name) {
    std::string out;
    EXPECT_EQ(qsc("stop " + name, &out), 0) << out;
  }

  // Waits (at most ten seconds) for $QUILLAN_ROOT/devices/<name>, woken by
  // inotify when the endpoint is created or renamed into place.
  bool wait_for_device(const std::string& name) {
    const std::string dir = root() + "/devices";
    std::filesystem::create_directories(dir);
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool there;
    while (!(there = std::filesystem::exists(dir + "/" + name)) && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char events[4096];
        while (read(fd, events, sizeof events) > 0) {
        }
      }
    }
    close(fd);
    return there;
  }

  // Sets HKLM\SOFTWARE\Zorquin\Quillan\Driver IoctlKey.
  static void set_ioctl_key(plat::DWORD type, const void* data, plat::DWORD size) {
    using namespace plat::reg;
    HKEY key;
    ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zorquin\\Quillan\\Driver", 0, KEY_ALL_ACCESS, &key, nullptr), 0u);
    set_value(key, "IoctlKey", type, data, size);
    close_key(key);
  }
  static void set_ioctl_key(const std::string& text) {
    set_ioctl_key(plat::reg::REG_SZ, text.c_str(), static_cast<plat::DWORD>(text.size() + 1));
  }

  // The namespace of the driver's TAP devices (made by the first start).
  NetNs* netns() { return ns_.get(); }

  std::string events(const std::string& name = "vnk") { return read_file(root() + "/logs/" + name + ".events"); }

  // The namespace of the adapters' TAP devices (after start_driver).
  NetNs* ns() const { return ns_.get(); }

 private:
  std::unique_ptr<NetNs> ns_;
  std::map<std::string, unsigned> nodes_;  // device nodes made for each driver
  std::vector<std::string> started_;
};

}  // namespace qtest
