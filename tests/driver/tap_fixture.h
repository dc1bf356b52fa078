// An adapter over a real TAP device in its own network namespace (IPv6
// off, so only the tests' traffic crosses it), with tcpdump captures of
// the TAP.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/vnk/vnk_miniport.h"
#include "platform/devstore/devstore.h"
#include "tests/driver/adapter_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/pcap.h"

namespace qtest {

class TapAdapter : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    ns_ = NetNs::create(&why);
    ASSERT_TRUE(ns_) << why;
    // No IPv6 chatter on the adapter: the counters then see only the tests' traffic.
    ns_->sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
    ASSERT_TRUE(plat::devstore::create_node("zq_vnk", "vnk", "Virtual adapter",
                                            {{"VnkMacAddress", plat::reg::REG_SZ, "02A15E0B0C"}}, &node_));
    name_ = "VNK" + std::to_string(std::stoi(node_.class_index()));
    bool started = false;
    ns_->run([&] { started = plat::ndis::start_device_watch(vnk_ndis_driver_handle(), "vnk"); });
    ASSERT_TRUE(started);
    ASSERT_NE(plat::ndis::adapter_by_interface(name_), nullptr);
    dir_ = root();
  }
  void TearDown() override {
    plat::ndis::stop_device_watch();
    AdapterTest::TearDown();
    ns_.reset();
  }
  std::string link() {
    std::string out;
    ns_->sh("ip -j link show " + name_, &out);
    return out;
  }
  bool link_exists() { return ns_->sh("ip link show " + name_ + " >/dev/null 2>&1") == 0; }
  // Starts tcpdump on the adapter for `count` packets matching `filter`;
  // returns when it listens.
  void capture(const std::string& filter, int count) {
    std::string cmd = "(tcpdump -i " + name_ + " -U -n -c " + std::to_string(count) + " -w " + dir_ + "/cap.pcap '" +
                      filter + "' >/dev/null 2>" + dir_ + "/cap.err </dev/null & echo $! >" + dir_ + "/cap.pid); " +
                      "while ! grep -q listening " + dir_ + "/cap.err; do sleep 0.02; done";
    ASSERT_EQ(ns_->sh(cmd), 0);
  }
  // Waits for tcpdump to end; its frames.
  std::vector<std::vector<std::uint8_t>> captured() {
    ns_->sh("while kill -0 $(cat " + dir_ + "/cap.pid) 2>/dev/null; do sleep 0.02; done");
    return pcap_frames(dir_ + "/cap.pcap");
  }
  void address_host() {
    ASSERT_EQ(ns_->sh("ip addr add 10.77.0.1/24 dev " + name_ + " && ip route add 10.99.0.0/24 dev " + name_ +
                      " && ip neigh add 10.99.0.5 lladdr 02:00:00:00:00:99 dev " + name_ + " nud permanent"),
              0);
  }
  std::unique_ptr<NetNs> ns_;
  plat::devstore::device_node node_;
  std::string name_, dir_;
};

}  // namespace qtest
