// The adapter driver loaded in the test's process under the service key
// "vnk", with adapters of the fake medium, reached through the client
// stand-in like the service reaches it.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "driver/klib/vnk_kdebug.h"
#include "driver/vnk/vnk_driver.h"
#include "driver/zqdrv/zqdrv.h"
#include "driver/zqdrv/zqntlog.h"
#include "foundation/data/zq_md.h"
#include "platform/base/bytes.h"
#include "platform/devio/devio.h"
#include "platform/devstore/devstore.h"
#include "platform/reg/reg.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "tests/support/forked_child.h"
#include "tests/support/state_root.h"

namespace qtest {

inline constexpr const char* kVnkRegistryPath = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vnk";

// One answer of the driver: the call's result, its last error, and the
// bytes returned.
struct DrvAnswer {
  bool ok = false;
  plat::DWORD error = 0;
  plat::DWORD bytes = 0;
  std::vector<std::uint8_t> buffer;
  int result() const { return buffer.empty() ? -1000 : static_cast<std::int8_t>(buffer[0]); }
};

class DriverTest : public StateRootTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the control device serves root only";
    plat::kernel::event_log_clear();
  }
  void load() {
    ASSERT_EQ(DriverEntry(&driver_, kVnkRegistryPath), plat::kernel::STATUS_SUCCESS);
    loaded_ = true;
  }

  // Runs `body` in a forked child (tests/support/forked_child.h), forked
  // before `prepare` loads the driver here; `after` runs here meanwhile.
  template <class Prepare, class Body, class After = void (*)()>
  int run_child(Prepare prepare, Body body, After after = [] {}) {
    return run_forked_child(prepare, body, after);
  }
  void TearDown() override {
    for (plat::HANDLE h : handles_) plat::close_handle(h);
    if (loaded_ && driver_.DriverUnload) driver_.DriverUnload(&driver_);
    zqdrv_reset();
    zqdrv_log_bufsize = ZQDRV_LOG_BUFSIZE;
  }

  // A driver key Class\{4D36E972-...}\000<n> for an adapter "VNK<n>" of
  // product 1 with permanent MAC 02:A1:5E:0B:0C:<n>; its kernel path.
  static std::string driver_key(std::uint8_t n, const std::string& mac_value = "02A15E0B0C",
                                const std::string& device_id = "zq_vnk") {
    using namespace plat::reg;
    char name[8];
    std::snprintf(name, sizeof name, "%04u", static_cast<unsigned>(n));
    std::string sub = std::string(plat::devstore::NET_CLASS_KEY) + "\\" + name;
    HKEY key = nullptr;
    EXPECT_EQ(create_key(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_ALL_ACCESS, &key, nullptr), 0u);
    auto sz = [key](const char* v, const std::string& s) {
      set_value(key, v, REG_SZ, s.c_str(), static_cast<plat::DWORD>(s.size() + 1));
    };
    sz("NetCfgInstanceId", "{6A1E0000-0000-4000-8000-0000000000" + std::string(name + 2) + "}");
    sz("MatchingDeviceId", device_id);
    if (!mac_value.empty()) sz("VnkMacAddress", mac_value);
    close_key(key);
    return "\\Registry\\Machine\\" + sub;
  }

  // A fake-medium adapter VNK<n> with MAC 02:A1:5E:0B:0C:<n>.
  plat::ndis::NDIS_HANDLE add_adapter(std::uint8_t n) {
    plat::ndis::NDIS_HANDLE a = nullptr;
    EXPECT_EQ(plat::ndis::fake_adapter_add(vnk_ndis_driver_handle(), driver_key(n), &a),
              plat::kernel::STATUS_SUCCESS);
    return a;
  }

  plat::HANDLE open() {
    plat::HANDLE h = plat::create_device_file("\\\\.\\vnk", plat::SYNCHRONIZE | plat::FILE_READ_ATTRIBUTES, 0,
                                              nullptr, plat::OPEN_EXISTING,
                                              plat::FILE_FLAG_OVERLAPPED | plat::FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, plat::INVALID_HANDLE_VALUE) << plat::last_error();
    if (h != plat::INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }
  void close(plat::HANDLE h) {
    std::erase(handles_, h);
    plat::close_handle(h);
  }

  // One METHOD_BUFFERED request with the same buffer as input and output.
  static DrvAnswer ioctl(plat::HANDLE h, std::uint32_t code, std::vector<std::uint8_t> buffer) {
    DrvAnswer a;
    a.buffer = buffer;
    a.ok = plat::device_io_control(h, code, buffer.data(), static_cast<plat::DWORD>(buffer.size()), a.buffer.data(),
                                   static_cast<plat::DWORD>(a.buffer.size()), &a.bytes, nullptr);
    a.error = plat::last_error();
    return a;
  }

  // A signed request buffer: result byte 0, the payload, its HMAC-MD5.
  static std::vector<std::uint8_t> signed_buffer(const std::vector<std::uint8_t>& payload,
                                                 const std::string& key = ZQDRV_DEFAULT_IOCTL_KEY) {
    std::vector<std::uint8_t> b(1 + payload.size() + 16, 0);
    std::copy(payload.begin(), payload.end(), b.begin() + 1);
    static const std::uint8_t none = 0;
    zq_md_hmac(payload.empty() ? &none : payload.data(), payload.size(), key.data(), key.size(), b.data() + 1 + payload.size(), 16,
               ZQ_MD_ID_MD5);
    return b;
  }
  // The code as the sender signs it: its payload length plus 16.
  static std::uint32_t signed_code(std::uint32_t code) {
    std::uint32_t n = ((code >> 16) & 0xFF) + 16;
    return (code & 0xFF00FFFF) | n << 16;
  }

  // Waits, without a clock, until `done` holds.
  template <class F>
  static void wait_until(F done) {
    while (!done()) std::this_thread::yield();
  }

  plat::kernel::DRIVER_OBJECT driver_;
  bool loaded_ = false;
  std::vector<plat::HANDLE> handles_;
};

}  // namespace qtest
