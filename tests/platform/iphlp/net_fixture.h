// A network namespace with two veth links (peers d0p and d1p, up, without
// addresses) for the interface and route tests, and what `ip -j` says about
// it, parsed from its JSON.
//   d0: 10.9.0.2/24, alias "{GUID} Morvane Test Adapter"
//   d1: 10.8.0.2/24, no alias
// Test bodies run inside the namespace through in_ns().
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/reg/reg.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace qtest {

inline constexpr const char* kD0Guid = "{6A3D1C52-7E0B-4B8F-9A11-2C5D7E9F0A41}";
inline constexpr const char* kD0Descr = "Morvane Test Adapter";

inline uint32_t addr_of(const std::string& text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a), 1) << text;
  return a.s_addr;
}
inline uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : htonl(~0u << (32 - prefix)); }
inline std::string text_of(uint32_t a) {
  char buf[16];
  in_addr in{};
  in.s_addr = a;
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

// `ip -j <args>` inside the calling thread's namespace, parsed.
inline nlohmann::json ip_json(const std::string& args) {
  std::string out;
  EXPECT_EQ(shell("ip -j " + args, &out), 0) << out;
  auto j = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

// Polls `done` until it holds or `seconds` pass: whether it held.
inline bool wait_until(const std::function<bool()>& done, int seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sets a REG_DWORD of the adapter's TCP/IP key.
inline void set_interface_dword(const std::string& name, const char* value, plat::DWORD v) {
  namespace reg = plat::reg;
  reg::HKEY key;
  std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\") + name;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_ALL_ACCESS, &key, nullptr), 0u);
  ASSERT_EQ(reg::set_value(key, value, reg::REG_DWORD, &v, sizeof v), 0u);
  reg::close_key(key);
}

// Sets the Windows version of the platform profile (read once per process).
inline void set_os_version(plat::DWORD major, plat::DWORD minor) {
  namespace reg = plat::reg;
  reg::HKEY key;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\QuillanPlatform\\Profile", 0, reg::KEY_ALL_ACCESS,
                            &key, nullptr),
            0u);
  ASSERT_EQ(reg::set_value(key, "MajorVersion", reg::REG_DWORD, &major, sizeof major), 0u);
  ASSERT_EQ(reg::set_value(key, "MinorVersion", reg::REG_DWORD, &minor, sizeof minor), 0u);
  reg::close_key(key);
}

class NetFixture : public StateRootTest {
 protected:
  void SetUp() override {
    QTEST_REQUIRE_ROOT();
    std::string why;
    ns_ = NetNs::create(&why);
    ASSERT_TRUE(ns_) << why;
    std::string out;
    ASSERT_EQ(ns_->sh(std::string("ip link add d0 type veth peer name d0p && ip link set d0 alias '") + kD0Guid +
                          " " + kD0Descr +
                          "' && ip addr add 10.9.0.2/24 dev d0 && ip link set d0p up && ip link set d0 up && "
                          "ip link add d1 type veth peer name d1p && ip addr add 10.8.0.2/24 dev d1 && "
                          "ip link set d1p up && ip link set d1 up",
                      &out),
              0)
        << out;
  }

  // Runs fn inside the namespace; refuses to run anywhere else.
  void in_ns(const std::function<void()>& fn) {
    ns_->run([&] {
      ASSERT_TRUE(in_private_netns());
      fn();
    });
  }

  unsigned index_of(const std::string& link) {
    auto j = ip_json("link show dev " + link);
    return j.at(0).at("ifindex").get<unsigned>();
  }

  std::unique_ptr<NetNs> ns_;
};

}  // namespace qtest
