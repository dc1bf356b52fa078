// DHCP renew and release with the host's udhcpc on the adapter's device, in
// a network namespace: a veth pair whose one end carries the adapter's name
// and whose other end runs busybox udhcpd.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/wmi/wmi.h"
#include "tests/platform/iphlp/net_fixture.h"
#include "tests/platform/wmi/wmi_support.h"
#include "tests/support/forked_child.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

using namespace wmitest;
namespace wmi = plat::wmi;

const char* kGuid = "{0F0F0F0F-1234-5678-9ABC-DEF012345678}";

class WmiDhcpTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    QTEST_REQUIRE_ROOT();
    std::string why;
    ns_ = qtest::NetNs::create(&why);
    ASSERT_TRUE(ns_) << why;
    make_adapter(7, kGuid);
    set_sz(wmi::kWmiKey, "ResolverFile", root() + "/resolv.test");
    conf_ = root() + "/udhcpd.conf";
    qtest::write_file(conf_,
                      "start 10.77.0.50\nend 10.77.0.50\ninterface dhcpsrv\n"
                      "lease_file " + root() + "/udhcpd.leases\n"
                      "pidfile " + root() + "/udhcpd.pid\n"
                      "opt subnet 255.255.255.0\nopt router 10.77.0.1\n"
                      "opt dns 10.77.0.1 10.77.0.2\nopt domain pushed.example\n"
                      "opt mtu 1400\nopt lease 600\n");
    qtest::write_file(root() + "/udhcpd.leases", "");
    ns_->run([&] {
      ASSERT_EQ(qtest::net_change("link add VNK7 type veth peer name dhcpsrv"), 0);
      ASSERT_EQ(qtest::net_change("addr add 10.77.0.1/24 dev dhcpsrv"), 0);
      ASSERT_EQ(qtest::net_change("link set dhcpsrv up"), 0);
      ASSERT_EQ(qtest::net_change("link set VNK7 up"), 0);
    });
    ASSERT_EQ(ns_->sh("busybox udhcpd " + conf_), 0);
  }
  void TearDown() override {
    if (ns_) ns_->sh("kill $(cat " + root() + "/udhcpd.pid) 2>/dev/null");
  }
  std::string addrs() {
    std::string out;
    ns_->sh("ip -4 -o addr show dev VNK7", &out);
    return out;
  }
  std::unique_ptr<qtest::NetNs> ns_;
  std::string conf_;

  // The pids of the DHCP clients on VNK7 of this state root, one a line.
  std::string clients() {
    std::string out;
    ns_->sh("pgrep -f '[u]dhcpc.*-i VNK7 .*" + root() + "'", &out);
    return out;
  }
  // A process that got the lease, then was killed without releasing it:
  // its DHCP client lives on. This process makes its first call (starting
  // its media watch in the namespace) before it forks that process, so the
  // child starts no thread of its own.
  void lease_left_by_a_killed_process() {
    ns_->run([&] {
      ASSERT_EQ(wmi::set_dns_suffix_search_order({"corp.example"}), 0u);
      EXPECT_TRUE(qtest::run_child_then_kill([] {
        return wmi::set_dns_suffix_search_order({"corp.example"}) == 0 && wmi::renew_dhcp_lease(7) == 0 ? 0 : 2;
      }));
    });
    ASSERT_FALSE(clients().empty()) << "the killed process's DHCP client is gone";
  }
  void media_disconnect_drops_the_lease(bool earlier_process);
};

TEST_F(WmiDhcpTest, RenewAppliesTheLeaseAndReleaseEndsIt) {
  ASSERT_EQ(wmi::set_dns_suffix_search_order({"corp.example"}), 0u);
  DWORD rc = 99;
  ns_->run([&] { rc = wmi::renew_dhcp_lease(7); });
  ASSERT_EQ(rc, 0u);
  std::string a = addrs();
  EXPECT_NE(a.find("inet 10.77.0.50/24"), std::string::npos) << a;
  EXPECT_NE(a.find("/24"), std::string::npos) << a;
  std::string link;
  ns_->sh("ip -o link show dev VNK7", &link);
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_EQ(get_sz(if_key(kGuid), "DhcpNameServer"), "10.77.0.1 10.77.0.2");
  EXPECT_EQ(get_sz(if_key(kGuid), "DhcpDomain"), "pushed.example");
  EXPECT_EQ(qtest::read_file(root() + "/resolv.test"),
            "# Written by Quillan from its registry; changes here are replaced.\n"
            "nameserver 10.77.0.1\nnameserver 10.77.0.2\nsearch corp.example pushed.example\n");

  // A second renew goes to the running client.
  ns_->run([&] { rc = wmi::renew_dhcp_lease(7); });
  EXPECT_EQ(rc, 0u);

  // Static servers take the place of the lease's.
  ASSERT_EQ(wmi::set_dns_server_search_order(7, {"192.0.2.1"}), 0u);
  EXPECT_NE(qtest::read_file(root() + "/resolv.test").find("nameserver 192.0.2.1\nsearch"),
            std::string::npos);
  ASSERT_EQ(wmi::enable_dhcp(7), 0u);

  ns_->run([&] { rc = wmi::release_dhcp_lease(7); });
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(addrs().find("inet 10.77.0.5"), std::string::npos) << addrs();
  EXPECT_EQ(get_sz(if_key(kGuid), "DhcpNameServer"), "");
  EXPECT_EQ(qtest::read_file(root() + "/resolv.test"),
            "# Written by Quillan from its registry; changes here are replaced.\n"
            "search corp.example\n");
  ns_->run([&] { rc = wmi::release_dhcp_lease(7); });
  EXPECT_EQ(rc, 83u);
}

TEST_F(WmiDhcpTest, RenewWithoutAServerFailsWithinItsWait) {
  ns_->sh("kill $(cat " + root() + "/udhcpd.pid)");
  HKEY k = nullptr;
  ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, wmi::kWmiKey, 0, KEY_ALL_ACCESS, &k, nullptr), 0u);
  DWORD two = 2;
  ASSERT_EQ(set_value(k, "DhcpWaitSeconds", REG_DWORD, &two, sizeof two), 0u);
  close_key(k);
  DWORD rc = 0;
  ns_->run([&] { rc = wmi::renew_dhcp_lease(7); });
  EXPECT_EQ(rc, 82u);
  EXPECT_EQ(addrs().find("inet "), std::string::npos);
  EXPECT_EQ(get_sz(if_key(kGuid), "DhcpNameServer"), "<missing>");
}

const char kResolverWithLease[] =
    "# Written by Quillan from its registry; changes here are replaced.\n"
    "nameserver 10.77.0.1\nnameserver 10.77.0.2\nsearch corp.example pushed.example\n";
const char kResolverWithout[] =
    "# Written by Quillan from its registry; changes here are replaced.\nsearch corp.example\n";

// The media disconnects (the peer of VNK7 goes down, so VNK7 loses its
// carrier): the DHCP client releases its lease and ends, and the lease's
// values leave the store and the resolver file, whether this process or an
// earlier one (killed, its client left running) started the client.
void WmiDhcpTest::media_disconnect_drops_the_lease(bool earlier_process) {
  DWORD rc = 99;
  if (earlier_process) {
    lease_left_by_a_killed_process();
    ns_->run([&] { rc = wmi::set_dns_suffix_search_order({"corp.example"}); });
  } else {
    ns_->run([&] {
      rc = wmi::set_dns_suffix_search_order({"corp.example"});
      if (rc == 0) rc = wmi::renew_dhcp_lease(7);
    });
  }
  ASSERT_EQ(rc, 0u);
  ASSERT_EQ(qtest::read_file(root() + "/resolv.test"), kResolverWithLease);
  ASSERT_NE(addrs().find("inet 10.77.0.50/24"), std::string::npos) << addrs();
  ASSERT_FALSE(clients().empty()) << "no DHCP client on VNK7";

  ASSERT_EQ(ns_->sh("ip link set dhcpsrv down"), 0);
  EXPECT_TRUE(qtest::wait_until([&] { return qtest::read_file(root() + "/resolv.test") == kResolverWithout; }))
      << qtest::read_file(root() + "/resolv.test");
  EXPECT_EQ(get_sz(if_key(kGuid), "DhcpNameServer"), "");
  EXPECT_EQ(get_sz(if_key(kGuid), "DhcpDomain"), "");
  EXPECT_EQ(get_sz(if_key(kGuid), "DhcpIPAddress"), "");
  EXPECT_TRUE(qtest::wait_until([&] { return addrs().find("inet ") == std::string::npos; })) << addrs();
  EXPECT_TRUE(qtest::wait_until([&] { return clients().empty(); })) << "the DHCP client stayed: " << clients();
  // Nothing is left to release.
  ns_->run([&] { rc = wmi::release_dhcp_lease(7); });
  EXPECT_EQ(rc, 83u);

  // The media returns: a renew gets a lease again.
  ASSERT_EQ(ns_->sh("ip link set dhcpsrv up"), 0);
  ASSERT_TRUE(qtest::wait_until([&] { return ns_->sh("ip link show dev VNK7 | grep -q LOWER_UP") == 0; }));
  ns_->run([&] { rc = wmi::renew_dhcp_lease(7); });
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(qtest::read_file(root() + "/resolv.test"), kResolverWithLease);
  ns_->run([&] { rc = wmi::release_dhcp_lease(7); });
  EXPECT_EQ(rc, 0u);
}

TEST_F(WmiDhcpTest, MediaDisconnectDropsTheLease) { media_disconnect_drops_the_lease(false); }
TEST_F(WmiDhcpTest, MediaDisconnectDropsTheLeaseOfAKilledProcess) { media_disconnect_drops_the_lease(true); }

// A client that a killed process left on the TAP is ended when this process
// renews or releases, so the TAP has one client at most.
TEST_F(WmiDhcpTest, ClientOfAKilledProcessIsEndedByRenewAndRelease) {
  lease_left_by_a_killed_process();
  const std::string before = clients();
  DWORD rc = 99;
  ns_->run([&] { rc = wmi::renew_dhcp_lease(7); });
  EXPECT_EQ(rc, 0u);
  const std::string after = clients();
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << after;
  EXPECT_NE(after, before) << "the killed process's client stayed";
  ns_->run([&] { rc = wmi::release_dhcp_lease(7); });
  EXPECT_EQ(rc, 0u);
  EXPECT_TRUE(clients().empty()) << clients();

  // Released by this process alone: the killed process's client goes too.
  lease_left_by_a_killed_process();
  ns_->run([&] { rc = wmi::release_dhcp_lease(7); });
  EXPECT_EQ(rc, 0u);
  EXPECT_TRUE(clients().empty()) << clients();
  EXPECT_EQ(get_sz(if_key(kGuid), "DhcpNameServer"), "");
}

}  // namespace
