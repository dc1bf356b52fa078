// The route manager in a network namespace of its own, against iproute2 and
// the running adapter driver: applied routes as `ip -j route` shows them,
// releases and recoveries that restore the table byte for byte, a service
// killed with -9, two packages, and records the driver cannot take.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "service/route/vnkrtm.h"
#include "service/vnk/vnk_dev.h"
#include "tests/platform/iphlp/net_fixture.h"
#include "tests/support/vnkdrv_process.h"

namespace {

constexpr std::uint32_t kVgw = 0xAC1E0001;  // 172.30.0.1 on d0, the tunnel's adapter

std::uint32_t host_addr(const std::string& text) { return ntohl(qtest::addr_of(text)); }

// One route of `ip -j route` as "dst via gateway dev name metric m proto p".
std::string route_text(const nlohmann::json& r) {
  std::string dst = r.at("dst");
  if (dst == "default") dst = "0.0.0.0/0";
  if (dst.find('/') == std::string::npos) dst += "/32";
  return dst + " via " + (r.contains("gateway") ? r.at("gateway").get<std::string>() : std::string("link")) + " dev " +
         r.at("dev").get<std::string>() + " metric " +
         std::to_string(r.contains("metric") ? r.at("metric").get<unsigned>() : 0u) + " proto " +
         r.value("protocol", std::string("?"));
}
std::multiset<std::string> routes() {
  std::multiset<std::string> out;
  for (auto& r : qtest::ip_json("-4 route show table main")) out.insert(route_text(r));
  return out;
}
std::string raw_table() {
  std::string out;
  EXPECT_EQ(qtest::shell("ip -j -4 route show table main", &out), 0);
  return out;
}
std::string route_dev(const std::string& address) {
  auto j = qtest::ip_json("-4 route get " + address);
  return j.at(0).at("dev");
}

// The blocks python's ipaddress gives for `domain` minus `excluded`.
std::vector<std::string> address_exclude(const std::string& domain, const std::string& excluded) {
  std::string out;
  EXPECT_EQ(qtest::shell("python3 -c \"import ipaddress as i; [print(n) for n in i.ip_network('" + domain +
                             "').address_exclude(i.ip_network('" + excluded + "'))]\"",
                         &out),
            0);
  std::vector<std::string> blocks;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) blocks.push_back(line);
  return blocks;
}

// The number of the product's records in the driver's track table.
int recorded() {
  std::uint8_t cmd[36] = {};
  plat::bytes::put_le32(cmd, 1);
  plat::bytes::put_le32(cmd + 4, VNK_PRODUCT_MORVANE);
  if (zqioctl(0xd6241c18, cmd) != 0) return -1;
  return static_cast<int>(plat::bytes::le32(cmd + 8));
}

// The package of these tests: 10.0.0.0/8 without 10.2.3.4 at metric 1,
// over a LAN route 10.1.0.0/16 of metric 5, and 192.0.2.7 at metric 3 over
// a LAN host route of metric 1.
const std::vector<std::string> kPackageA = {"pkg", "x=10.2.3.4/32", "r=10.0.0.0/8:0", "r=192.0.2.7/32:2"};
const std::vector<std::string> kPackageB = {"pkg", "r=172.20.0.0/16:1", "r=198.51.100.0/24:0"};

class VnkrtmSystem : public qtest::VnkdrvProcessTest {
 protected:
  void SetUp() override {
    VnkdrvProcessTest::SetUp();
    if (IsSkipped()) return;
    std::string why, out;
    ns_ = qtest::NetNs::create(&why);
    ASSERT_TRUE(ns_) << why;
    ASSERT_EQ(ns_->sh("ip link add d0 type veth peer name d0p && ip addr add 172.30.0.2/24 dev d0 && "
                      "ip link set d0p up && ip link set d0 up && "
                      "ip link add d1 type veth peer name d1p && ip addr add 192.168.50.2/24 dev d1 && "
                      "ip link set d1p up && ip link set d1 up && "
                      "ip route add default via 192.168.50.1 dev d1 proto static && "
                      "ip route add 10.1.0.0/16 via 192.168.50.1 dev d1 proto static metric 5 && "
                      "ip route add 192.0.2.7/32 via 192.168.50.1 dev d1 proto static metric 1",
                      &out),
              0)
        << out;
    start_driver();
  }
  void TearDown() override {
    vnk::priv_zqclose();  // the next test's driver is another one
    VnkdrvProcessTest::TearDown();
  }

  void in_ns(const std::function<void()>& fn) {
    ns_->run([&] {
      ASSERT_TRUE(qtest::in_private_netns());
      fn();
    });
  }

  unsigned d0() { return qtest::ip_json("link show dev d0").at(0).at("ifindex").get<unsigned>(); }

  // Package A planned and applied in this process: its id.
  int apply_package_a() {
    int id = vnkrtm_allocate_route_package(CLASSIC, kVgw);
    EXPECT_NE(id, 0);
    vnkrtm_subnet peer{host_addr("10.2.3.4"), 0xFFFFFFFF};
    EXPECT_EQ(vnkrtm_exclude_subnet(id, &peer), 0);
    vnkrtm_route net{host_addr("10.0.0.0"), 0xFF000000, 0, -1, 0};
    EXPECT_EQ(vnkrtm_add_route_entry_ex(id, &net, 0, nullptr), 0);
    vnkrtm_route host{host_addr("192.0.2.7"), 0xFFFFFFFF, 0, -1, 0};
    EXPECT_EQ(vnkrtm_add_route_entry_ex(id, &host, 2, nullptr), 0);
    return id;
  }

  // What package A leaves in the table: `before` without the LAN host
  // route's metric 1, with its metric 4, and the tunnel's routes.
  std::multiset<std::string> with_package_a(std::multiset<std::string> before) {
    before.erase(before.find("192.0.2.7/32 via 192.168.50.1 dev d1 metric 1 proto static"));
    before.insert("192.0.2.7/32 via 192.168.50.1 dev d1 metric 4 proto static");
    for (const std::string& b : address_exclude("10.0.0.0/8", "10.2.3.4/32"))
      before.insert(b + " via 172.30.0.1 dev d0 metric 1 proto static");
    for (const char* half : {"10.1.0.0/17", "10.1.128.0/17"})
      before.insert(std::string(half) + " via 172.30.0.1 dev d0 metric 1 proto static");
    before.insert("192.0.2.7/32 via 172.30.0.1 dev d0 metric 3 proto static");
    return before;
  }

  // Runs vnkrtm_child in the namespace with the packages; returns its pid
  // and its first line in *said.
  pid_t start_child(int method, const std::vector<std::string>& args, std::string* said) {
    std::vector<std::string> all = {VNKRTM_CHILD, std::to_string(method), std::to_string(d0())};
    all.insert(all.end(), args.begin(), args.end());
    int out[2];
    if (pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(out[1]);
    said->clear();
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') said->push_back(c);
    ::close(out[0]);
    return pid;
  }
  static void kill_nine(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  std::unique_ptr<qtest::NetNs> ns_;
};

TEST_F(VnkrtmSystem, AppliedRoutesAreWhatIpShowsAndAReleaseRestoresTheTable) {
  for (int method : {VNKRTM_METRIC_DELETE_AND_CREATE, VNKRTM_METRIC_MODIFY}) {
    SCOPED_TRACE("metric method " + std::to_string(method));
    in_ns([&] {
      std::string before = raw_table();
      std::multiset<std::string> before_set = routes();
      ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
      vnkrtm_set_metric_method(method);
      ASSERT_EQ(vnkrtm_init(VNK_PRODUCT_MORVANE), 0);
      int id = apply_package_a();
      ASSERT_EQ(vnkrtm_apply_route_requests(id, static_cast<int>(d0())), 1);
      EXPECT_EQ(routes(), with_package_a(before_set));
      // The tunnel's routes win where they should, the peer stays outside.
      EXPECT_EQ(route_dev("10.1.5.5"), "d0");
      EXPECT_EQ(route_dev("10.1.200.1"), "d0");
      EXPECT_EQ(route_dev("192.0.2.7"), "d0");
      EXPECT_EQ(route_dev("10.2.3.5"), "d0");
      EXPECT_EQ(route_dev("10.2.3.4"), "d1");
      // Each applied change recorded once: 24 + 2 halves + 1 host + 1 metric.
      EXPECT_EQ(recorded(), 28);
      EXPECT_EQ(vnkrtm_release_route_package(id), 1);
      EXPECT_EQ(raw_table(), before);
      EXPECT_EQ(recorded(), 0);
      vnkrtm_fini();
    });
  }
}

TEST_F(VnkrtmSystem, RecoveryAfterAKillNineRestoresTheTable) {
  in_ns([&] {
    std::string before = raw_table();
    std::multiset<std::string> before_set = routes();
    std::string said;
    pid_t pid = start_child(VNKRTM_METRIC_MODIFY, kPackageA, &said);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(said, "applied 1");
    kill_nine(pid);
    EXPECT_EQ(routes(), with_package_a(before_set));
    ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
    EXPECT_EQ(recorded(), 28);
    vnkrtm_set_metric_method(VNKRTM_METRIC_MODIFY);
    ASSERT_EQ(vnkrtm_init(VNK_PRODUCT_MORVANE), 0);
    EXPECT_EQ(raw_table(), before);
    EXPECT_EQ(recorded(), 0);
    vnkrtm_fini();
  });
}

// Two packages of one run: each change is recorded once, whichever package
// is applied later, and a crash with both (or with the first released)
// leaves what recovery undoes exactly once.
TEST_F(VnkrtmSystem, TwoPackagesAndACrash) {
  struct Case {
    const char* what;
    bool release_first;
    const char* said;
    int records;
  } cases[] = {{"both applied", false, "applied 1 1", 28 + 2}, {"the first released", true, "applied 1 1 released 1", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in_ns([&] {
      std::string before = raw_table();
      std::vector<std::string> args = kPackageA;
      args.insert(args.end(), kPackageB.begin(), kPackageB.end());
      if (c.release_first) args.push_back("release=1");
      std::string said;
      pid_t pid = start_child(VNKRTM_METRIC_MODIFY, args, &said);
      ASSERT_GT(pid, 0);
      EXPECT_EQ(said, c.said);
      kill_nine(pid);
      EXPECT_EQ(route_dev("172.20.0.1"), "d0");
      ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
      EXPECT_EQ(recorded(), c.records);
      vnkrtm_set_metric_method(VNKRTM_METRIC_MODIFY);
      EXPECT_EQ(vnkrtm_restore_system_changes(VNK_PRODUCT_MORVANE), 1);
      EXPECT_EQ(raw_table(), before);
      EXPECT_EQ(recorded(), 0);
      EXPECT_EQ(vnkrtm_restore_system_changes(VNK_PRODUCT_MORVANE), 0);  // nothing left
    });
  }
}

// Without the driver nothing can be recorded: the apply says so, the
// routes are in place all the same, and the release still removes them.
TEST_F(VnkrtmSystem, ChangesThatCannotBeRecordedFailTheApply) {
  stop_driver("vnk");
  in_ns([&] {
    std::string before = raw_table();
    ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
    vnkrtm_set_metric_method(VNKRTM_METRIC_MODIFY);
    ASSERT_EQ(vnkrtm_init(VNK_PRODUCT_MORVANE), 0);
    int id = apply_package_a();
    EXPECT_EQ(vnkrtm_apply_route_requests(id, static_cast<int>(d0())), -1);
    EXPECT_EQ(route_dev("10.1.5.5"), "d0");
    EXPECT_EQ(vnkrtm_release_route_package(id), -1);  // the records could not be forgotten
    EXPECT_EQ(raw_table(), before);
    vnkrtm_fini();
  });
}

// Routes whose interface is not known yet need the apply's index; the
// apply ends the additions all the same.
TEST_F(VnkrtmSystem, AnApplyWithoutInterfaceFailsItsRoutes) {
  in_ns([&] {
    std::string before = raw_table();
    ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
    ASSERT_EQ(vnkrtm_init(VNK_PRODUCT_MORVANE), 0);
    int id = apply_package_a();
    EXPECT_EQ(vnkrtm_apply_route_requests(id, -1), -1);
    vnkrtm_route r{host_addr("198.51.100.0"), 0xFFFFFF00, 0, -1, 0};
    EXPECT_EQ(vnkrtm_add_route_entry_ex(id, &r, 0, nullptr), -1);
    // Only the LAN host route's metric change knew its interface.
    EXPECT_EQ(recorded(), 1);
    EXPECT_EQ(vnkrtm_release_route_package(id), 1);
    EXPECT_EQ(raw_table(), before);
    vnkrtm_fini();
  });
}

// Two LAN routes to the tunnel's host route's address: each metric change
// moves its own route (destination, mask, gateway and interface), never the
// first one to the same prefix twice, and the release gives each its own
// metric back.
TEST_F(VnkrtmSystem, MetricChangesMoveTheRouteTheyNamed) {
  for (int method : {VNKRTM_METRIC_DELETE_AND_CREATE, VNKRTM_METRIC_MODIFY}) {
    SCOPED_TRACE("metric method " + std::to_string(method));
    in_ns([&] {
      if (method == VNKRTM_METRIC_DELETE_AND_CREATE)
        ASSERT_EQ(qtest::net_change("route append 192.0.2.7/32 via 192.168.50.9 dev d1 proto static metric 2"), 0);
      std::string before = raw_table();
      std::multiset<std::string> want = routes();
      want.erase(want.find("192.0.2.7/32 via 192.168.50.9 dev d1 metric 2 proto static"));
      want.insert("192.0.2.7/32 via 192.168.50.9 dev d1 metric 4 proto static");
      want = with_package_a(want);
      ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
      vnkrtm_set_metric_method(method);
      ASSERT_EQ(vnkrtm_init(VNK_PRODUCT_MORVANE), 0);
      int id = apply_package_a();
      ASSERT_EQ(vnkrtm_apply_route_requests(id, static_cast<int>(d0())), 1);
      EXPECT_EQ(routes(), want);
      EXPECT_EQ(route_dev("192.0.2.7"), "d0");
      EXPECT_EQ(vnkrtm_release_route_package(id), 1);
      EXPECT_EQ(raw_table(), before);
      vnkrtm_fini();
    });
  }
}

}  // namespace
