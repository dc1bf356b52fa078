// The adapter's DHCP renew and release through the WMI stand-in, against
// busybox udhcpd over a veth pair whose one end carries the adapter's name.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/devstore/devstore.h"
#include "platform/profile/profile.h"
#include "platform/wmi/wmi.h"
#include "service/vnk/vnk_inst_util.h"
#include "service/wmi/wmi_utils.h"
#include "tests/platform/wmi/wmi_support.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

using namespace wmitest;

void set_dword(const std::string& key, const char* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k, nullptr), 0u);
  ASSERT_EQ(set_value(k, name, REG_DWORD, &value, sizeof value), 0u);
  close_key(k);
}

// Ties adapter 7 to its registry keys: the tests read the DNS values under if_key(kGuid) and the
// WINS list under Tcpip_ plus this GUID.
const char* kGuid = "{0F0F0F0F-1234-5678-9ABC-DEF0123456AA}";

// Each test starts with a running DHCP server, no lease and static DNS and WINS servers set. Those
// static values are the probe: a real release leaves them alone, while the clean-up to DHCP
// empties them, so a test can tell which path ran although both return 0.
class VnkDhcp : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    QTEST_REQUIRE_ROOT();
    std::string why;
    ns_ = qtest::NetNs::create(&why);
    ASSERT_TRUE(ns_) << why;
    make_adapter(7, kGuid);
    set_sz(plat::wmi::kWmiKey, "ResolverFile", root() + "/resolv.test");
    qtest::write_file(root() + "/udhcpd.conf",
                      "start 10.77.0.50\nend 10.77.0.50\ninterface dhcpsrv\n"
                      "lease_file " + root() + "/udhcpd.leases\n"
                      "pidfile " + root() + "/udhcpd.pid\n"
                      "opt subnet 255.255.255.0\nopt dns 10.77.0.1\nopt lease 600\n");
    qtest::write_file(root() + "/udhcpd.leases", "");
    ns_->run([&] {
      // The end named VNK7 matches index 7 given to make_adapter. The other end gets its address
      // and comes up before udhcpd starts on it.
      ASSERT_EQ(qtest::net_change("link add VNK7 type veth peer name dhcpsrv"), 0);
      ASSERT_EQ(qtest::net_change("addr add 10.77.0.1/24 dev dhcpsrv"), 0);
      ASSERT_EQ(qtest::net_change("link set dhcpsrv up"), 0);
      ASSERT_EQ(qtest::net_change("link set VNK7 up"), 0);
    });
    ASSERT_EQ(ns_->sh("busybox udhcpd " + root() + "/udhcpd.conf"), 0);
    const char* servers[] = {"192.0.2.1"};
    ASSERT_EQ(wmi_set_static_dns_do(7, 1, servers, 0), 0);
    ASSERT_EQ(wmi_set_static_wins_do(7, "192.0.2.9", nullptr, 0), 0);
  }
  // ns_ is null when SetUp was skipped or failed early. Errors of kill are dropped because a test
  // may have ended the server itself.
  void TearDown() override {
    if (ns_) ns_->sh("kill $(cat " + root() + "/udhcpd.pid) 2>/dev/null");
  }
  // Runs the call inside the namespace, where VNK7 exists. The 99 is a result no test expects, so
  // a call that never ran cannot pass for a success or a refusal.
  int trigger(const char* name, int renew) {
    int rc = 99;
    ns_->run([&] { rc = vnk_util_trigger_dhcp_event(name, renew); });
    return rc;
  }
  std::string addrs() {
    std::string out;
    ns_->sh("ip -4 -o addr show dev VNK7", &out);
    return out;
  }
  // Read raw because the terminators count here: an emptied list is a single NUL byte, which the
  // release test compares with an explicit length of 1, as a plain literal would end at the NUL.
  std::string wins() { return get_raw(std::string(plat::wmi::kNetbtKey) + "\\Tcpip_" + kGuid, "NameServerList"); }
  std::unique_ptr<qtest::NetNs> ns_;
};

// Nothing was leased yet: a release switches the adapter to DHCP without
// static servers instead of releasing.
TEST_F(VnkDhcp, ReleaseBeforeAnySuccessCleansUpToDhcp) {
  EXPECT_EQ(trigger("VNK7", 0), 0);
  EXPECT_EQ(get_sz(if_key(kGuid), "NameServer"), "");
  EXPECT_EQ(wins(), std::string("\0", 1));
  EXPECT_EQ(addrs().find("inet "), std::string::npos);
}

// The successful renew comes first because it is what turns the following release into a real one;
// without it the release would take the clean-up path and empty NameServer.
TEST_F(VnkDhcp, RenewLeasesAndALaterReleaseReleases) {
  ASSERT_EQ(trigger("VNK7", 1), 0);
  EXPECT_NE(addrs().find("inet 10.77.0.50/24"), std::string::npos) << addrs();
  EXPECT_EQ(get_sz(if_key(kGuid), "DhcpNameServer"), "10.77.0.1");
  EXPECT_EQ(trigger("VNK7", 0), 0);
  EXPECT_EQ(addrs().find("inet 10.77.0.50"), std::string::npos) << addrs();
  EXPECT_EQ(get_sz(if_key(kGuid), "DhcpNameServer"), "");
  // A real release was sent: the static servers stay.
  EXPECT_EQ(get_sz(if_key(kGuid), "NameServer"), "192.0.2.1");
  // A second release has no lease to end: the WMI error is a failure.
  EXPECT_EQ(trigger("VNK7", 0), -1);
}

TEST_F(VnkDhcp, AFailedRenewLeavesReleaseToTheCleanUp) {
  ns_->sh("kill $(cat " + root() + "/udhcpd.pid)");
  // With the server gone no offer can come, so the wait is cut to one second to let the renew fail
  // quickly.
  set_dword(plat::wmi::kWmiKey, "DhcpWaitSeconds", 1);
  EXPECT_EQ(trigger("VNK7", 1), -1);
  EXPECT_EQ(trigger("VNK7", 0), 0);  // the clean-up, not a release of nothing
  EXPECT_EQ(get_sz(if_key(kGuid), "NameServer"), "");
}

TEST_F(VnkDhcp, NamesWithoutAnIndexAreRefused) {
  // In turn: empty, the prefix without a number, a non-digit after the prefix, and a number after
  // the wrong prefix.
  for (const char* bad : {"", "VNK", "VNKx", "VN7"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(trigger(bad, 1), -1);
  }
  EXPECT_EQ(vnk_util_trigger_dhcp_event(nullptr, 1), -1);
  EXPECT_EQ(get_sz(if_key(kGuid), "NameServer"), "192.0.2.1");  // untouched
}

}  // namespace
