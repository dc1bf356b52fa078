// The lease manager end to end, in a network namespace with the adapter
// driver (vnkdrv) and its TAP, the host's DHCP client (udhcpc) renewing on
// it against the driver's DHCP server, and iproute2 as the judge: the
// configuration completes, the lease, routes, resolver file and Bind list
// are in place, a release puts them back; the static fall-back's timing on
// a fake clock, the disabled-adapter path, failed links that leave nothing
// behind, and the recovery after the service is killed.
#include "service/lease/hl_mngr.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "platform/devstore/devstore.h"
#include "platform/error/error.h"
#include "platform/netcfg/netcfg.h"
#include "platform/reg/reg.h"
#include "platform/sock/sock.h"
#include "platform/sync/sync.h"
#include "platform/wmi/wmi.h"
#include "service/bindorder/snetcfg.h"
#include "service/lease/hl_error.h"
#include "service/lease/vnk_cfgmgr.h"
#include "service/vnk/vnk_dev.h"
#include "tests/platform/iphlp/net_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/vnkdrv_process.h"

namespace {

namespace reg = plat::reg;
namespace wmi = plat::wmi;

constexpr std::uint32_t kGw = 0xC6336401;    // 198.51.100.1, the gateway (link id)
constexpr std::uint32_t kLease = 0x0AC80005;  // 10.200.0.5/24
constexpr std::uint32_t kMask = 0xFFFFFF00;
constexpr const char* kOther = "{0E000000-0000-0000-0000-0000000000E1}";
const std::string kDnsKey = "SYSTEM\\CurrentControlSet\\Services\\vnk\\DNS\\198.51.100.1";

std::string sz(const std::string& key, const char* name) {
  reg::HKEY k = nullptr;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, reg::KEY_READ, &k) != 0) return "<no key>";
  char buf[2048] = {};
  plat::DWORD size = sizeof buf - 1, type = 0;
  plat::DWORD rc = reg::query_value(k, name, &type, buf, &size);
  reg::close_key(k);
  if (rc != 0) return "<missing>";
  std::string v(buf, size);
  while (!v.empty() && v.back() == '\0') v.pop_back();
  return v;
}

void set_sz(const std::string& key, const char* name, const std::string& v) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), 0u);
  reg::set_value(k, name, reg::REG_SZ, v.c_str(), static_cast<plat::DWORD>(v.size() + 1));
  reg::close_key(k);
}

void set_dword(const std::string& key, const char* name, plat::DWORD v) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, key.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), 0u);
  reg::set_value(k, name, reg::REG_DWORD, &v, sizeof v);
  reg::close_key(k);
}

std::vector<std::string> bind_list() {
  std::string data;
  std::vector<std::string> out;
  if (!GetCurrentBindings(&data)) return out;
  for (std::size_t i = 0; i < data.size() && data[i];) {
    std::size_t nul = data.find('\0', i);
    out.push_back(data.substr(i, nul - i));
    i = nul + 1;
  }
  return out;
}

void set_bind(const std::vector<std::string>& items) {
  std::string data;
  for (const auto& s : items) data += s + '\0';
  data += '\0';
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, plat::netcfg::TCPIP_LINKAGE_KEY, 0, reg::KEY_ALL_ACCESS, &k,
                            nullptr),
            0u);
  reg::set_value(k, "Bind", reg::REG_MULTI_SZ, data.data(), static_cast<plat::DWORD>(data.size()));
  reg::close_key(k);
}

// The routes of the main table as "dst via gw dev name", without the
// kernel's own routes of links.
std::multiset<std::string> routes(bool with_kernel = true) {
  std::multiset<std::string> out;
  auto j = qtest::ip_json("-4 route show table main");
  for (auto& r : j) {
    if (!with_kernel && r.value("protocol", std::string()) == "kernel") continue;
    std::string dst = r.at("dst");
    out.insert(dst + " via " + r.value("gateway", std::string("link")) + " dev " + r.at("dev").get<std::string>());
  }
  return out;
}

std::vector<std::string> addresses(const std::string& dev) {
  std::vector<std::string> out;
  auto j = qtest::ip_json("-4 addr show dev " + dev);
  if (j.empty()) return out;
  for (auto& a : j.at(0).at("addr_info"))
    out.push_back(a.at("local").get<std::string>() + "/" + std::to_string(a.at("prefixlen").get<int>()));
  return out;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class HlMngrSystem : public qtest::VnkdrvProcessTest {
 public:
  // A link's packet handler and what it got.
  hl_link_cxt* link_ = nullptr;
  std::vector<std::string> packets_;

 protected:
  void SetUp() override {
    VnkdrvProcessTest::SetUp();
    if (IsSkipped()) return;
    log_ = root() + "/service.log";
    QxResetTopics();
    for (const char* t : {"hl", "vnk", "snetcfg", "kmsg"}) QxSetTopic(t, QX_LEVEL_INFO, 9);
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
    // The machine before the link: its own suffix, a resolver file, another
    // adapter first in the bindings.
    ASSERT_EQ(wmi::set_dns_suffix_search_order({"corp.example"}), wmi::WMI_OK);
    plat::devstore::device_node other;
    ASSERT_TRUE(plat::devstore::create_node("eth_other", "eth", "Other adapter", {}, &other, kOther));
    ASSERT_TRUE(plat::netcfg::add_component("ms_tcpip", "Internet Protocol", "Tcpip"));
    start_driver();
    for (const auto& n : plat::devstore::list_nodes())
      if (n.service == "vnk") {
        instance_id_ = n.instance_id;
        index_ = std::stoi(n.class_index());
      }
    ASSERT_GE(index_, 0);
    char* guid = vnk_cfgmgr_get_net_cfg_instance_id(index_);
    ASSERT_TRUE(guid);
    guid_ = guid;
    std::free(guid);
    tap_ = "VNK" + std::to_string(index_);
    set_bind({std::string("\\Device\\") + kOther, "\\Device\\" + guid_});
    std::string out;
    ASSERT_EQ(netns()->sh("ip link add up0 type veth peer name up0p && ip addr add 192.168.50.2/24 dev up0 && "
                          "ip link set up0p up && ip link set up0 up && "
                          "ip route add default via 192.168.50.1 dev up0 proto static",
                          &out),
              0)
        << out;
    env_ = yxd_env_new();
    ASSERT_TRUE(env_);
    T_env_set_clock(env_, clock_.clock());
    hl_mngr_set_env(env_);
  }
  void TearDown() override {
    if (env_) {
      in_ns([] { hl_mngr_fini(); });
      hl_mngr_set_env(nullptr);
      yxd_env_destroy(env_);
    }
    vnk::priv_zqclose();
    VnkdrvProcessTest::TearDown();
    QxShutdown();
  }

  void in_ns(const std::function<void()>& fn) {
    netns()->run([&] {
      ASSERT_TRUE(qtest::in_private_netns());
      fn();
    });
  }

  // A link as the tunnel makes it: two DNS servers, one WINS server, the
  // gateway excluded, two routes of the encryption domain.
  hl_link_cxt* make_link(std::vector<std::string> suffixes = {"a.example", "b.example"}, std::uint32_t id = kGw,
                         vnk_packet_handler handler = nullptr) {
    vnk_config_data cfg{};
    cfg.packet_handler = handler;
    cfg.packet_opaque = this;
    cfg.extra_prefix = 20;
    cfg.peer_ip = kGw;
    vnk_if_config& c = cfg.if_config;
    c.address = kLease;
    c.mask = kMask;
    c.dhcp_server = kLease - 1;
    c.mtu = 1350;
    c.lease_time = c.renewal_time = c.rebinding_time = 172800;
    for (std::uint32_t d : dns_) c.dns[c.dns_count++] = d;
    c.wins[c.wins_count++] = 0x0AC80077;
    for (const auto& s : suffixes) std::strncpy(c.suffixes[c.suffix_count++], s.c_str(), VNK_IF_SUFFIX_SIZE - 1);
    cfg.route_profile_type = VNK_ROUTE_PROFILE_CLASSIC;
    cfg.completion = [](int failed, void* arg) {
      auto* self = static_cast<HlMngrSystem*>(arg);
      self->results_.push_back(failed);
      self->last_error_ = hl_get_error();
    };
    cfg.completion_arg = this;
    hl_link_cxt* l = hl_mngr_allocate_link(&id, &cfg);
    EXPECT_TRUE(l);
    if (!l) return nullptr;
    EXPECT_EQ(hl_link_add_route_exclusion(l, kGw, 0xFFFFFFFF), 0);
    EXPECT_EQ(hl_link_add_route_ex(l, 0x0A320000, 0xFFFF0000, 0, 0, 0), 0);  // 10.50.0.0/16
    EXPECT_EQ(hl_link_add_route_ex(l, 0xC0000200, 0xFFFFFF00, 0, 0, 0), 0);  // 192.0.2.0/24
    return l;
  }

  // Moves the clock to `ms` after the connect, running timers on the way.
  void advance_to(double ms) {
    while (clock_.now() < start_ + ms) {
      double next = T_event_run_timers(env_);
      double step = next > 0 ? next : start_ + ms - clock_.now();
      clock_.advance(std::min(step, start_ + ms - clock_.now()));
    }
    T_event_run_timers(env_);
  }
  int connect(hl_link_cxt* l) {
    start_ = clock_.now();
    return hl_mngr_connect_link(l);
  }
  // Runs the loop (on the calling thread) while `other` runs on a thread of
  // its own; the loop ends when `other` has returned.
  void run_loop_while(const std::function<void()>& other) {
    plat::sock::WSADATA data;
    ASSERT_EQ(plat::sock::sockets_startup(0x0202, &data), 0);
    plat::HANDLE stop = plat::create_event(nullptr, false, false, nullptr);
    ASSERT_EQ(T_event_NT_add_object(env_, stop, [](void* e) {
                T_event_sw_abort(static_cast<T_env*>(e));
                return 0;
              }, env_, 1), 0);
    std::thread t([&] {
      other();
      plat::set_event(stop);
    });
    EXPECT_EQ(T_event_env_mainloop(env_), 0) << plat::last_error();
    t.join();
    plat::sock::sockets_cleanup();
    plat::close_handle(stop);
  }

  std::string resolver() const { return qtest::read_file(wmi::resolver_file_path()); }
  std::string log() const { return qtest::read_file(log_); }
  std::string if_key() const { return std::string(wmi::kTcpipKey) + "\\Interfaces\\" + guid_; }
  std::string netbt_key() const { return std::string(wmi::kNetbtKey) + "\\Tcpip_" + guid_; }

  qtest::FakeClock clock_;
  T_env* env_ = nullptr;
  double start_ = 0;
  std::vector<int> results_;
  int last_error_ = -1;
  std::string log_, guid_, tap_, instance_id_;
  int index_ = -1;
  std::vector<std::uint32_t> dns_ = {0x0AC80035, 0x0AC80036};  // 10.200.0.53, .54
};

TEST_F(HlMngrSystem, ConfigurationCompletesAndReleaseRestores) {
  in_ns([&] {
    const auto routes_before = routes();
    const std::string resolver_before = resolver();
    const long flushes = wmi::dns_flush_count();
    ASSERT_EQ(hl_mngr_init(1), 0);
    hl_link_cxt* l = make_link();
    ASSERT_TRUE(l);
    ASSERT_EQ(connect(l), 0);
    EXPECT_TRUE(results_.empty());
    advance_to(1749);
    EXPECT_TRUE(results_.empty());  // the first poll comes at 1750 ms
    advance_to(1750);
    ASSERT_EQ(results_, std::vector<int>{0});

    EXPECT_EQ(addresses(tap_), std::vector<std::string>{"10.200.0.5/24"});
    auto link = qtest::ip_json("link show dev " + tap_);
    EXPECT_EQ(link.at(0).value("ifalias", std::string()), guid_ + " Virtual adapter");
    auto now = routes();
    EXPECT_EQ(now.count("10.50.0.0/16 via 10.200.0.4 dev " + tap_), 1u);
    EXPECT_EQ(now.count("192.0.2.0/24 via 10.200.0.4 dev " + tap_), 1u);
    EXPECT_EQ(qtest::ip_json("route get 10.50.1.1").at(0).at("dev"), tap_);
    EXPECT_EQ(qtest::ip_json("route get 198.51.100.1").at(0).at("dev"), "up0");  // the gateway stays outside
    const std::string r = resolver();
    EXPECT_NE(r.find("nameserver 10.200.0.53\n"), std::string::npos) << r;
    EXPECT_NE(r.find("nameserver 10.200.0.54\n"), std::string::npos) << r;
    EXPECT_NE(r.find("search a.example b.example corp.example"), std::string::npos) << r;
    EXPECT_EQ(sz(wmi::kTcpipKey, "SearchList"), "a.example,b.example,corp.example");
    EXPECT_EQ(sz(kDnsKey, "AddedDNSSuffixes"), "a.example;b.example;");
    ASSERT_FALSE(bind_list().empty());
    EXPECT_EQ(bind_list().front(), "\\Device\\" + guid_);
    EXPECT_EQ(bind_list().size(), 2u);
    EXPECT_GT(wmi::dns_flush_count(), flushes);  // the order changed: the cache is flushed
    EXPECT_EQ(hl_mngr_change_binding_order(l), 0);  // already first: still ok

    // A second init changes nothing (no recovery of live suffixes).
    EXPECT_EQ(hl_mngr_init(1), 0);
    EXPECT_EQ(sz(wmi::kTcpipKey, "SearchList"), "a.example,b.example,corp.example");

    hl_mngr_release_link(l);
    EXPECT_TRUE(addresses(tap_).empty());
    EXPECT_EQ(routes(), routes_before);
    EXPECT_EQ(resolver(), resolver_before);
    EXPECT_EQ(sz(wmi::kTcpipKey, "SearchList"), "corp.example");
    // The registry as the release leaves it: the order stays, the server
    // lists are emptied, the gateway's key stays without its value.
    EXPECT_EQ(bind_list().front(), "\\Device\\" + guid_);
    EXPECT_EQ(sz(if_key(), "NameServer"), "");
    EXPECT_EQ(sz(netbt_key(), "NameServerList"), "");
    EXPECT_EQ(sz(kDnsKey, "AddedDNSSuffixes"), "<missing>");
    EXPECT_EQ(sz(kDnsKey, "x"), "<missing>");
  });
}

// One suffix and no suffix list of the machine's: the DHCP client's script
// puts it in the resolver file, the system list is not touched.
TEST_F(HlMngrSystem, SingleSuffixIsLeftToDhcp) {
  ASSERT_EQ(wmi::set_dns_suffix_search_order({}), wmi::WMI_OK);
  in_ns([&] {
    ASSERT_EQ(hl_mngr_init(1), 0);
    hl_link_cxt* l = make_link({"only.example"});
    ASSERT_EQ(connect(l), 0);
    advance_to(1750);
    ASSERT_EQ(results_, std::vector<int>{0});
    EXPECT_EQ(sz(wmi::kTcpipKey, "SearchList"), "");
    EXPECT_NE(resolver().find("search only.example\n"), std::string::npos) << resolver();
    EXPECT_EQ(sz(kDnsKey, "AddedDNSSuffixes"), "<no key>");  // nothing recorded
    hl_mngr_release_link(l);
    EXPECT_EQ(resolver().find("only.example"), std::string::npos) << resolver();
  });
}

// A renew that fails: the address is assigned statically at once, with the
// DNS and WINS values, and the configuration still completes with 0.
TEST_F(HlMngrSystem, StaticAssignmentAtOnceAfterFailedRenew) {
  set_dword(wmi::kWmiKey, "DhcpWaitSeconds", 0);
  in_ns([&] {
    ASSERT_EQ(hl_mngr_init(1), 0);
    hl_link_cxt* l = make_link();
    ASSERT_EQ(connect(l), 0);
    EXPECT_NE(log().find("failed to trigger dhcp event, will try to statically assign IP"), std::string::npos);
    EXPECT_EQ(addresses(tap_), std::vector<std::string>{"10.200.0.5/24"});  // before any timer
    EXPECT_EQ(sz(if_key(), "NameServer"), "10.200.0.53,10.200.0.54");
    EXPECT_EQ(sz(netbt_key(), "NameServerList"), "10.200.0.119");
    EXPECT_NE(resolver().find("nameserver 10.200.0.53\n"), std::string::npos) << resolver();
    advance_to(1750);
    EXPECT_EQ(results_, std::vector<int>{0});
    advance_to(40000);  // no second callback
    EXPECT_EQ(results_, std::vector<int>{0});
    hl_mngr_release_link(l);
    EXPECT_TRUE(addresses(tap_).empty());
    EXPECT_EQ(sz(if_key(), "NameServer"), "");
  });
}

// No address by DHCP: polls every 500 ms say "not ready"; at half the
// time-out (20 s of 40) the address is assigned statically and the next poll
// completes with 0.
TEST_F(HlMngrSystem, StaticAssignmentAtHalfTheTimeout) {
  in_ns([&] {
    ASSERT_EQ(hl_mngr_init(1), 0);
    hl_link_cxt* l = make_link();
    ASSERT_EQ(connect(l), 0);
    std::string out;
    ASSERT_EQ(qtest::shell("ip addr flush dev " + tap_, &out), 0) << out;
    advance_to(19999);
    EXPECT_TRUE(results_.empty());
    EXPECT_TRUE(addresses(tap_).empty());
    EXPECT_EQ(count_of(log(), "vnk_cfgmgr_if_change_notification: not ready"), 37);  // 1750, 2250, ... 19750
    advance_to(20000);
    EXPECT_EQ(addresses(tap_), std::vector<std::string>{"10.200.0.5/24"});
    EXPECT_TRUE(results_.empty());
    advance_to(20251);  // the poll of 20250 (re-armed polls run a microsecond late)
    EXPECT_EQ(results_, std::vector<int>{0});
    hl_mngr_release_link(l);
  });
}

// Neither DHCP nor the static assignment: the configuration gives up at the
// time-out with 1 and code 25; the link stays for its release.
TEST_F(HlMngrSystem, TimeoutWithoutAddressFails) {
  in_ns([&] {
    ASSERT_EQ(hl_mngr_init(1), 0);
    const auto routes_before = routes();
    hl_link_cxt* l = make_link();
    ASSERT_EQ(connect(l), 0);
    std::string out;
    // Without its alias the adapter cannot be found for the static address.
    ASSERT_EQ(qtest::shell("ip addr flush dev " + tap_ + " && ip link set dev " + tap_ + " alias other", &out), 0)
        << out;
    advance_to(39999);
    EXPECT_TRUE(results_.empty());
    advance_to(40000);
    EXPECT_EQ(results_, std::vector<int>{1});
    EXPECT_EQ(last_error_, HL_ERR_TIMEOUT);
    EXPECT_STREQ(hl_error_text(HL_ERR_TIMEOUT), "IP assignement failure - operation timed out");
    EXPECT_NE(log().find("vnk wasn't configured (1) - abort"), std::string::npos);
    EXPECT_EQ(sz(wmi::kTcpipKey, "SearchList"), "corp.example");
    hl_mngr_release_link(l);
    EXPECT_EQ(routes(), routes_before);
  });
}

std::uint16_t ip_checksum(const unsigned char* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// With a packet handler (the tunnel's case) the driver forwards what the
// host sends through the adapter to the handler, and what the link injects
// reaches the host: `ping` through the link gets the handler's reply.
TEST_F(HlMngrSystem, PacketsFlowThroughTheLink) {
  in_ns([&] {
    ASSERT_EQ(hl_mngr_init(1), 0);
    link_ = make_link({"a.example", "b.example"}, kGw, [](void* opaque, const vnk_packet_desc* d) {
      auto* self = static_cast<HlMngrSystem*>(opaque);
      std::string pkt(d->start + d->extra_prefix, static_cast<std::size_t>(d->length - d->extra_prefix));
      self->packets_.push_back(pkt);
      auto* b = reinterpret_cast<unsigned char*>(pkt.data());
      const std::size_t ihl = (b[0] & 15u) * 4;
      if (pkt.size() < ihl + 8 || b[9] != 1 || b[ihl] != 8) return;  // ICMP echo requests only
      // The echo reply a host behind the gateway would send.
      unsigned char tmp[4];
      std::memcpy(tmp, b + 12, 4);
      std::memcpy(b + 12, b + 16, 4);
      std::memcpy(b + 16, tmp, 4);
      b[8] = 64;
      b[10] = b[11] = 0;
      std::uint16_t c = ip_checksum(b, ihl);
      b[10] = static_cast<unsigned char>(c >> 8);
      b[11] = static_cast<unsigned char>(c);
      b[ihl] = 0;
      b[ihl + 2] = b[ihl + 3] = 0;
      c = ip_checksum(b + ihl, pkt.size() - ihl);
      b[ihl + 2] = static_cast<unsigned char>(c >> 8);
      b[ihl + 3] = static_cast<unsigned char>(c);
      EXPECT_EQ(hl_link_inject_packet(self->link_, b, static_cast<int>(pkt.size())), 0);
    });
    ASSERT_TRUE(link_);
    ASSERT_EQ(connect(link_), 0);
    advance_to(1750);
    ASSERT_EQ(results_, std::vector<int>{0});

    int ping = -1;
    std::string out;
    run_loop_while([&] { ping = qtest::shell("ping -n -c 1 -W 5 10.50.1.1", &out); });
    EXPECT_EQ(ping, 0) << out;
    bool echo = false;
    for (const auto& p : packets_)
      echo = echo || (p.size() >= 28 && p.compare(12, 4, "\x0a\xc8\x00\x05", 4) == 0 &&
                      p.compare(16, 4, "\x0a\x32\x01\x01", 4) == 0);
    EXPECT_TRUE(echo) << packets_.size() << " packets";
    hl_mngr_release_link(link_);
  });
}

// A short name resolves through the lease's DNS server with the pushed
// suffixes: dnsmasq knows only web.b.example, the search list tries
// a.example (no such name) and then b.example. getent runs with the resolver
// file bound over /etc/resolv.conf in a mount namespace of its own.
TEST_F(HlMngrSystem, ShortNameResolvesWithThePushedSuffix) {
  if (qtest::shell("command -v dnsmasq >/dev/null") != 0) GTEST_SKIP() << "needs dnsmasq";
  dns_ = {0x0A4D0035};  // 10.77.0.53
  in_ns([&] {
    std::string out;
    const std::string pid_file = root() + "/dnsmasq.pid";
    struct Stop {
      std::string pid_file;
      ~Stop() {
        pid_t pid = static_cast<pid_t>(std::atoi(qtest::read_file(pid_file).c_str()));
        if (pid > 0) kill(pid, SIGTERM);
      }
    } stop_dnsmasq{pid_file};
    ASSERT_EQ(qtest::shell("ip addr add 10.77.0.53/32 dev lo && dnsmasq --conf-file=/dev/null --no-resolv --no-hosts "
                           "--listen-address=10.77.0.53 --bind-interfaces --user=root --pid-file=" +
                               pid_file + " --local=/a.example/ --address=/web.b.example/10.50.7.7",
                           &out),
              0)
        << out;
    ASSERT_EQ(hl_mngr_init(1), 0);
    hl_link_cxt* l = make_link();
    ASSERT_EQ(connect(l), 0);
    advance_to(1750);
    ASSERT_EQ(results_, std::vector<int>{0});
    const std::string lookup = "unshare -m sh -c 'mount --bind " + wmi::resolver_file_path() +
                               " /etc/resolv.conf && getent hosts web'";
    EXPECT_EQ(qtest::shell(lookup, &out), 0) << resolver();
    EXPECT_NE(out.find("10.50.7.7"), std::string::npos) << out;
    EXPECT_NE(out.find("web.b.example"), std::string::npos) << out;
    hl_mngr_release_link(l);
    // Without the link (its server and suffixes) the short name is not found.
    EXPECT_NE(qtest::shell(lookup, &out), 0) << out;
  });
}

// A route that cannot be applied fails the link (code 24) instead of
// reporting success; its release still restores the table.
TEST_F(HlMngrSystem, RouteThatCannotBeAppliedFailsTheLink) {
  in_ns([&] {
    ASSERT_EQ(hl_mngr_init(1), 0);
    hl_link_cxt* l = make_link();
    ASSERT_EQ(connect(l), 0);
    // Someone else puts the same route on the adapter first.
    std::string out;
    ASSERT_EQ(qtest::shell("ip route add 10.50.0.0/16 via 10.200.0.4 dev " + tap_ + " metric 7", &out), 0) << out;
    advance_to(1750);
    EXPECT_EQ(results_, std::vector<int>{1});
    EXPECT_EQ(last_error_, HL_ERR_ROUTE_APPLY);
    EXPECT_EQ(routes().count("192.0.2.0/24 via 10.200.0.4 dev " + tap_), 1u);  // the other route went in
    hl_mngr_release_link(l);
    EXPECT_EQ(routes().count("192.0.2.0/24 via 10.200.0.4 dev " + tap_), 0u);
  });
}

// A disabled adapter: the driver answers -200, the adapter devices are
// enabled and the request is sent exactly once more.
TEST_F(HlMngrSystem, DisabledAdapterIsEnabledAndRetriedOnce) {
  ASSERT_TRUE(plat::devstore::set_disabled(instance_id_, true));
  in_ns([&] {
    ASSERT_TRUE(qtest::wait_until([&] { return qtest::shell("ip link show dev " + tap_ + " >/dev/null 2>&1") != 0; }));
    ASSERT_EQ(hl_mngr_init(1), 0);
    hl_link_cxt* l = make_link();
    int rc = connect(l);
    const std::string text = log();
    EXPECT_EQ(count_of(text, "Failed to obtain vnk instance. VNK might be disabled"), 1);
    EXPECT_EQ(count_of(text, "VNK is enabled, trying again"), 1);
    for (const auto& n : plat::devstore::list_nodes()) {
      if (n.instance_id == instance_id_) {
        EXPECT_FALSE(n.disabled);
      }
    }
    // The retry may come before the driver has the adapter again; once it
    // has, a new link configures.
    if (rc != 0) {
      hl_mngr_release_link(l);
      ASSERT_TRUE(qtest::wait_until([&] { return qtest::shell("ip link show dev " + tap_ + " >/dev/null 2>&1") == 0; }));
      l = make_link();
      ASSERT_EQ(connect(l), 0);
    }
    advance_to(1750);
    EXPECT_EQ(results_, std::vector<int>{0});
    hl_mngr_release_link(l);
  });
}

// What the tunnel does after a failed connect: unload disables the
// adapter devices (the TAP goes), load enables them again.
TEST_F(HlMngrSystem, UnloadAndLoadTheDriver) {
  in_ns([&] {
    ASSERT_EQ(hl_mngr_init(1), 0);
    auto tap_present = [&] { return qtest::shell("ip link show dev " + tap_ + " >/dev/null 2>&1") == 0; };
    auto disabled = [&] {
      for (const auto& n : plat::devstore::list_nodes())
        if (n.instance_id == instance_id_) return n.disabled;
      return false;
    };
    EXPECT_EQ(hl_mngr_unload_driver(), 0);
    EXPECT_TRUE(disabled());
    EXPECT_TRUE(qtest::wait_until([&] { return !tap_present(); }));
    EXPECT_EQ(hl_mngr_load_driver(), 0);
    EXPECT_FALSE(disabled());
    ASSERT_TRUE(qtest::wait_until(tap_present));
    hl_link_cxt* l = make_link();
    ASSERT_EQ(connect(l), 0);
    advance_to(1750);
    EXPECT_EQ(results_, std::vector<int>{0});
    hl_mngr_release_link(l);
  });
}

// Eleven links whose configuration fails (their suffixes cannot be read)
// and are released: the twelfth still gets a route package and the adapter.
TEST_F(HlMngrSystem, ElevenFailedLinksThenOneThatWorks) {
  in_ns([&] {
    ASSERT_EQ(hl_mngr_init(1), 0);
    const auto routes_before = routes();
    set_sz(wmi::kTcpipKey, "SearchList", std::string(300, 'x'));  // does not fit the list
    for (int i = 0; i < 11; ++i) {
      SCOPED_TRACE(i);
      results_.clear();
      hl_link_cxt* l = make_link();
      ASSERT_TRUE(l);
      ASSERT_EQ(connect(l), 0);
      advance_to(1750);
      ASSERT_EQ(results_, std::vector<int>{1});
      EXPECT_EQ(last_error_, HL_ERR_DNS_SUFFIX);
      hl_mngr_release_link(l);
      EXPECT_EQ(routes(), routes_before);
    }
    set_sz(wmi::kTcpipKey, "SearchList", "corp.example");
    results_.clear();
    hl_link_cxt* l = make_link();
    ASSERT_TRUE(l);
    ASSERT_EQ(connect(l), 0);
    advance_to(1750);
    EXPECT_EQ(results_, std::vector<int>{0});
    EXPECT_EQ(routes().count("10.50.0.0/16 via 10.200.0.4 dev " + tap_), 1u);
    hl_mngr_release_link(l);
  });
}

// kill -9 of the service with the link configured: the next start removes
// its suffixes and its routes.
TEST_F(HlMngrSystem, RestartAfterKillRecovers) {
  in_ns([&] {
    const auto routes_before = routes(false);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      if (hl_mngr_init(1) != 0) _exit(2);
      hl_link_cxt* l = make_link();
      if (!l || connect(l) != 0) _exit(3);
      advance_to(1750);
      if (results_ != std::vector<int>{0}) _exit(4);
      if (write(ready[1], "r", 1) != 1) _exit(5);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(sz(wmi::kTcpipKey, "SearchList"), "a.example,b.example,corp.example");
    EXPECT_EQ(routes().count("10.50.0.0/16 via 10.200.0.4 dev " + tap_), 1u);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The killed service's DHCP client lives on: end it (found by its
    // interface and our script).
    if (DIR* d = opendir("/proc")) {
      while (dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::string cmd = qtest::read_file("/proc/" + std::string(e->d_name) + "/cmdline");
        for (char& ch : cmd)
          if (ch == '\0') ch = ' ';
        if (cmd.find("udhcpc") != std::string::npos && cmd.find("-i " + tap_ + " ") != std::string::npos &&
            cmd.find(root()) != std::string::npos)
          kill(pid, SIGTERM);
      }
      closedir(d);
    }

    ASSERT_EQ(hl_mngr_init(1), 0);
    EXPECT_EQ(sz(wmi::kTcpipKey, "SearchList"), "corp.example");
    // b.example came only from the system list; a.example is also the dead
    // lease's domain, which recovery does not touch.
    EXPECT_EQ(resolver().find("b.example"), std::string::npos) << resolver();
    EXPECT_EQ(sz(kDnsKey, "AddedDNSSuffixes"), "<missing>");
    EXPECT_EQ(routes(false), routes_before);
    // The adapter is free again: a new link configures.
    hl_link_cxt* l = make_link();
    ASSERT_EQ(connect(l), 0);
    advance_to(1750);
    EXPECT_EQ(results_, std::vector<int>{0});
    hl_mngr_release_link(l);
  });
}

// The adapter's driver stops while the link is configured: the end of its
// ring reaches the link's completion callback once more, with 1 (the tunnel
// then releases the link). After the driver started again the next link
// configures over a new ring reader.
TEST_F(HlMngrSystem, DriverStopFailsTheConfiguredLink) {
  in_ns([&] {
    ASSERT_EQ(hl_mngr_init(1), 0);
    hl_link_cxt* l = make_link();
    ASSERT_EQ(connect(l), 0);
    advance_to(1750);
    ASSERT_EQ(results_, std::vector<int>{0});

    run_loop_while([&] {
      stop_driver("vnk");
      EXPECT_TRUE(qtest::wait_until([&] { return count_of(log(), "hl_mngr_adapter_device_ended") > 0; }));
    });
    EXPECT_EQ(results_, (std::vector<int>{0, 1}));
    EXPECT_EQ(last_error_, HL_ERR_VNK_FAILED);
    EXPECT_EQ(count_of(log(), "yxkmsg: reading the ring on fd"), 1);
    hl_mngr_release_link(l);
    EXPECT_EQ(routes().count("10.50.0.0/16 via 10.200.0.4 dev " + tap_), 0u);

    std::string out;
    ASSERT_EQ(netns()->sh(std::string(QSC_PROGRAM) + " start vnk 2>&1", &out), 0) << out;
    ASSERT_TRUE(wait_for_device("vnk"));
    ASSERT_TRUE(qtest::wait_until([&] { return qtest::shell("ip link show dev " + tap_ + " >/dev/null 2>&1") == 0; }));
    results_.clear();
    l = make_link();
    ASSERT_EQ(connect(l), 0);
    advance_to(1750);
    EXPECT_EQ(results_, std::vector<int>{0});
    EXPECT_EQ(count_of(log(), "yxkmsg_init: initialized on fd"), 2);
    hl_mngr_release_link(l);
  });
}

// Initialisation: a bad product id fails with code 13 and leaves nothing
// started; two links to one gateway are both kept and both released.
TEST_F(HlMngrSystem, InitRefusalsAndDuplicateIds) {
  in_ns([&] {
    EXPECT_EQ(hl_mngr_init(3), 1);
    EXPECT_EQ(hl_get_error(), HL_ERR_INIT_PRODUCT);
    std::uint32_t id = kGw;
    vnk_config_data cfg{};
    EXPECT_EQ(hl_mngr_allocate_link(&id, &cfg), nullptr);
    EXPECT_EQ(hl_get_error(), HL_ERR_NOT_INIT);
    // Product 0's lease driver is not part of this system: its init fails
    // and shuts down what it had started.
    EXPECT_EQ(hl_mngr_init(0), 1);
    EXPECT_EQ(hl_get_error(), HL_ERR_INIT_KERNEL);
    vnk_if_config c{};
    EXPECT_EQ(vnk_cfgmgr_allocate(&c, nullptr, nullptr, [](int, void*) {}, nullptr), nullptr);

    ASSERT_EQ(hl_mngr_init(1), 0);
    hl_link_cxt* a = make_link();
    hl_link_cxt* b = make_link();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    hl_mngr_release_link(a);
    EXPECT_EQ(hl_mngr_fini(), 0);
    EXPECT_NE(log().find("hl_mngr_fini: still have 1 hl_link_cxt !!!"), std::string::npos);
  });
}

// The binding-order monitor: read-write puts the adapter first again after
// another program reorders Tcpip\Linkage; read-only sees the change and
// leaves the order (it changed the order once, at the epilogue).
TEST_F(HlMngrSystem, BindingOrderMonitor) {
  for (int readonly : {0, 1}) {
    SCOPED_TRACE(readonly ? "read-only" : "read-write");
    in_ns([&] {
      ASSERT_EQ(hl_mngr_init(1), 0);
      set_bind({std::string("\\Device\\") + kOther, "\\Device\\" + guid_});
      results_.clear();
      hl_link_cxt* l = make_link();
      hl_link_readonly_binding_order_monitoring(l, readonly);
      ASSERT_EQ(connect(l), 0);
      advance_to(1750);
      ASSERT_EQ(results_, std::vector<int>{0});
      ASSERT_EQ(bind_list().front(), "\\Device\\" + guid_);
      const int events_before = count_of(log(), "hl_mngr_binding_order_event: Registry key changed");

      // Another program puts its adapter first while the loop runs.
      run_loop_while([&] {
        set_bind({std::string("\\Device\\") + kOther, "\\Device\\" + guid_});
        if (readonly)
          EXPECT_TRUE(qtest::wait_until([&] {
            return count_of(log(), "hl_mngr_binding_order_event: Registry key changed") > events_before;
          }));
        else
          EXPECT_TRUE(qtest::wait_until([&] { return bind_list().front() == "\\Device\\" + guid_; }));
      });
      EXPECT_EQ(bind_list().front(), readonly ? std::string("\\Device\\") + kOther : "\\Device\\" + guid_);
      hl_mngr_release_link(l);
      hl_mngr_fini();
    });
  }
}

// An initialisation that fails after it started the adapter configuration
// manager and the suffix tracking (no driver to restore routes from) shuts
// them down again, so the next init runs whole.
TEST_F(HlMngrSystem, InitFailureShutsDownWhatItStarted) {
  stop_driver("vnk");
  vnk::priv_zqclose();
  in_ns([&] {
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      EXPECT_EQ(hl_mngr_init(1), 1);
      const int e = hl_get_error();
      EXPECT_TRUE(e == HL_ERR_INIT_ROUTE || e == HL_ERR_INIT_VNK_MNGR) << e;
      vnk_if_config c{};
      EXPECT_EQ(vnk_cfgmgr_allocate(&c, nullptr, nullptr, [](int, void*) {}, nullptr), nullptr);
    }
    EXPECT_EQ(count_of(log(), "already initalized"), 0);
    EXPECT_EQ(count_of(log(), "hl_mngr_init: failed"), 2);
  });
}

}  // namespace
