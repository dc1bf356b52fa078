// The adapter's DHCP server and ARP proxy over its real TAP device in a
// network namespace, configured through the configuration command as the
// service does: busybox udhcpc, ISC dhclient, ping, ip neigh and arping on
// the host's side, and hand-made frames sent on the TAP with a packet
// socket, whose replies are read back from the same socket.
//
// Silence is shown without waiting: after the frames under test a good
// DISCOVER goes out, and the driver handles the host's frames in order, so
// any reply to the earlier frames has arrived once its OFFER has.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "driver/vnk/vnk_dhcp.h"
#include "platform/base/fd.h"
#include "tests/driver/dhcp_scripts.h"
#include "tests/driver/packet_frames.h"
#include "tests/driver/tap_fixture.h"

namespace {

namespace bytes = plat::bytes;
using qtest::Bytes;
using qtest::lease_config;
using qtest::Opt;

constexpr std::uint32_t kLeased = 0x0A141E28;   // 10.20.30.40
constexpr std::uint32_t kServer = 0x0A141E01;   // 10.20.30.1, the server and the next hop
constexpr std::size_t kBootp = 14 + 20 + 8;     // a request's BOOTP message
constexpr std::size_t kIp = 14;

// The IPv4 header checksum and the IP and UDP lengths after a frame was
// built or cut.
void fix_ip_checksum(Bytes& f) {
  std::uint8_t* ip = &f[kIp];
  bytes::put_be16(ip + 10, 0);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < std::size_t(ip[0] & 0xF) * 4; i += 2) sum += bytes::be16(ip + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  bytes::put_be16(ip + 10, static_cast<std::uint16_t>(~sum));
}
void fit_lengths(Bytes& f) {
  bytes::put_be16(&f[kIp + 2], static_cast<std::uint16_t>(f.size() - kIp));
  bytes::put_be16(&f[kIp + 20 + 4], static_cast<std::uint16_t>(f.size() - kIp - 20));
  fix_ip_checksum(f);
}

// The BOOTP message of an IPv4/UDP frame, or null.
const std::uint8_t* bootp_of(const Bytes& f, std::size_t* length) {
  if (f.size() < kIp + 20 || bytes::be16(&f[12]) != 0x0800 || f[kIp + 9] != 17) return nullptr;
  std::size_t at = kIp + std::size_t(f[kIp] & 0xF) * 4 + 8;
  if (f.size() < at + 240 || bytes::be32(&f[at + 236]) != 0x63825363) return nullptr;
  *length = f.size() - at;
  return &f[at];
}
// The DHCP message type (option 53) of a frame; 0 when it has none.
int dhcp_type(const Bytes& f) {
  std::size_t n = 0;
  const std::uint8_t* m = bootp_of(f, &n);
  for (std::size_t at = 240; m && at + 1 < n && m[at] != 255;) {
    if (m[at] == 0) {
      ++at;
      continue;
    }
    if (m[at] == 53 && m[at + 1] == 1 && at + 2 < n) return m[at + 2];
    at += 2 + std::size_t(m[at + 1]);
  }
  return 0;
}
std::uint32_t bootp_field(const Bytes& f, std::size_t offset) {
  std::size_t n = 0;
  const std::uint8_t* m = bootp_of(f, &n);
  return m ? bytes::be32(m + offset) : 0;
}

Bytes request(int type, std::vector<Opt> opts = {}, std::uint32_t ciaddr = 0, std::uint32_t xid = 0x11223344) {
  Bytes f = qtest::dhcp_request(type, std::move(opts), ciaddr);
  bytes::put_be32(&f[kBootp + 4], xid);
  return f;
}

// What the packet socket on the TAP saw: the frames the driver put on the
// TAP (the host receives them) and the DHCP message types the host sent
// (other than through this socket: a packet socket does not see its own).
struct Seen {
  std::vector<Bytes> replies;
  std::vector<int> sent;
  std::vector<int> dhcp_replies() const {
    std::vector<int> t;
    for (const Bytes& f : replies)
      if (int k = dhcp_type(f)) t.push_back(k);
    return t;
  }
  std::vector<Bytes> arp_replies() const {
    std::vector<Bytes> a;
    for (const Bytes& f : replies)
      if (f.size() >= 42 && bytes::be16(&f[12]) == 0x0806) a.push_back(f);
    return a;
  }
};

class AdapterDhcpTap : public qtest::TapAdapter {
 protected:
  void SetUp() override {
    TapAdapter::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cmd_ = open();
    ns_->run([&] {
      raw_.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(if_nametoindex(name_.c_str()));
      if (raw_.get() >= 0 && ::bind(raw_.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) raw_.reset();
    });
    ASSERT_GE(raw_.get(), 0);
    log_ = dir_ + "/lease.log";
    script_ = dir_ + "/script.sh";
  }
  void TearDown() override {
    // Clients left running by a failed test.
    if (ns_) ns_->sh("for f in " + dir_ + "/*.pid; do [ -f \"$f\" ] && kill $(cat \"$f\") 2>/dev/null; done; true");
    raw_.reset();
    TapAdapter::TearDown();
  }

  // Reserves the adapter and installs what `mode` names with the lease
  // and the next hop's MAC address; the link up with its carrier.
  void bring_up(std::uint32_t mode, const qtest::IfConfig& cfg = lease_config()) {
    ASSERT_EQ(configure(cmd_, mode | 0x1, 1, 20, &id_, nullptr, {}, cfg.block(), qtest::kNextHopMac), 0);
    ASSERT_EQ(nic(cmd_, id_, 6, 1), 1);
    ASSERT_EQ(ns_->sh("ip link set " + name_ + " up"), 0);
  }

  void send_raw(const Bytes& f) {
    ASSERT_EQ(::send(raw_.get(), f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
  }
  // One frame from the socket into `seen`; false when none came within
  // `ms`. *sentinel is set when it is the OFFER with xid `sentinel_xid`.
  bool receive(Seen& seen, int ms, std::uint32_t sentinel_xid = 0, bool* sentinel = nullptr) {
    pollfd p{raw_.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    Bytes f(4096);
    sockaddr_ll from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(raw_.get(), f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return false;
    f.resize(static_cast<std::size_t>(n));
    if (from.sll_pkttype == PACKET_OUTGOING) {
      if (int t = dhcp_type(f)) seen.sent.push_back(t);
    } else if (sentinel && dhcp_type(f) == VDHCP_OFFER && bootp_field(f, 4) == sentinel_xid) {
      EXPECT_EQ(bootp_field(f, 16), kLeased) << "the closing DISCOVER's offer";
      *sentinel = true;
    } else {
      seen.replies.push_back(f);
    }
    return true;
  }
  // Empties the socket.
  void flush() {
    Seen ignored;
    while (receive(ignored, 0)) {
    }
  }
  // Sends `frames` and then a good DISCOVER; what came before its OFFER.
  Seen exchange(const std::vector<Bytes>& frames) {
    Seen seen;
    for (const Bytes& f : frames) send_raw(f);
    const std::uint32_t xid = 0x5E5E0000 + ++closing_;
    send_raw(request(VDHCP_DISCOVER, {}, 0, xid));
    bool offered = false;
    while (!offered)
      if (!receive(seen, 10000, xid, &offered)) {
        ADD_FAILURE() << "no OFFER to the closing DISCOVER";
        break;
      }
    return seen;
  }

  // Waits for a line of the client's log that starts with `event`.
  bool logged(const std::string& event) {
    return ns_->sh("for i in $(seq 1000); do grep -q '^" + event + " ' " + log_ +
                   " 2>/dev/null && exit 0; sleep 0.02; done; exit 1") == 0;
  }
  std::string text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_script(const char* script) {
    std::ofstream(script_) << qtest::with_log(script, log_);
    ASSERT_EQ(::chmod(script_.c_str(), 0755), 0);
  }
  std::string udhcpc(const std::string& flags) {
    return "udhcpc " + flags + " -i " + name_ + " -s " + script_ +
           " -t 5 -T 1 -A 1 -O mtu -O wins -O search >>" + dir_ + "/udhcpc.out 2>&1";
  }
  void expect_address() {
    std::string out;
    ASSERT_EQ(ns_->sh("ip -j addr show dev " + name_, &out), 0);
    EXPECT_NE(out.find("\"local\":\"10.20.30.40\",\"prefixlen\":24"), std::string::npos) << out;
    EXPECT_NE(out.find("\"mtu\":1350"), std::string::npos) << out;
  }

  plat::HANDLE cmd_ = nullptr;
  std::vector<std::uint8_t> id_;
  plat::UniqueFd raw_;
  std::string log_, script_;
  std::uint32_t closing_ = 0;
};

// udhcpc gets the lease, the next hop resolves to its MAC address, a
// renewal long before T1 is acknowledged and the release is not answered.
TEST_F(AdapterDhcpTap, UdhcpcLeaseNextHopRenewAndRelease) {
  ASSERT_EQ(qtest::shell("command -v udhcpc >/dev/null && command -v arping >/dev/null"), 0)
      << "udhcpc or arping is missing (scripts/deps.sh installs them)";
  bring_up(0x2 | 0x4);
  write_script(qtest::kUdhcpcScript);
  // It stays in the foreground until bound, then goes to the background.
  ASSERT_EQ(ns_->sh(udhcpc("-n -R -p " + dir_ + "/udhcpc.pid")), 0) << text(dir_ + "/udhcpc.out");
  ASSERT_TRUE(logged("bound")) << text(log_);
  EXPECT_NE(text(log_).find("bound ip=10.20.30.40 subnet=255.255.255.0 mtu=1350 "
                            "dns=10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5 domain=corp.example "
                            "wins=10.0.0.241 10.0.0.242 router= serverid=10.20.30.1 lease=3600 search=\n"),
            std::string::npos)
      << text(log_);
  expect_address();

  // The next hop: a ping makes the host ask for its MAC address (the ping
  // itself gets no answer: nothing forwards it).
  ns_->sh("ip neigh flush dev " + name_ + "; ping -c 1 -W 1 10.20.30.1 >/dev/null");
  std::string out;
  ASSERT_EQ(ns_->sh("ip neigh show 10.20.30.1 dev " + name_, &out), 0);
  EXPECT_NE(out.find("lladdr 02:50:00:00:00:99"), std::string::npos) << out;
  EXPECT_EQ(ns_->sh("arping -c 1 -w 5 -I " + name_ + " 10.20.30.1", &out), 0) << out;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(out.find("reply from 10.20.30.1 [02:50:00:00:00:99]"), std::string::npos) << out;

  const std::string pid = "$(cat " + dir_ + "/udhcpc.pid)";
  flush();
  ASSERT_EQ(ns_->sh("kill -USR1 " + pid), 0);
  ASSERT_TRUE(logged("renew")) << text(log_);
  Seen renew = exchange({});
  EXPECT_NE(std::find(renew.sent.begin(), renew.sent.end(), VDHCP_REQUEST), renew.sent.end());
  EXPECT_EQ(renew.dhcp_replies(), std::vector<int>{VDHCP_ACK});

  flush();
  ASSERT_EQ(ns_->sh("p=" + pid + "; kill -TERM $p; for i in $(seq 500); do kill -0 $p 2>/dev/null || exit 0; "
                    "sleep 0.02; done; exit 1"),
            0)
      << "udhcpc did not end";
  Seen release = exchange({});
  EXPECT_NE(std::find(release.sent.begin(), release.sent.end(), VDHCP_RELEASE), release.sent.end())
      << text(dir_ + "/udhcpc.out");
  EXPECT_TRUE(release.dhcp_replies().empty());
}

TEST_F(AdapterDhcpTap, DhclientLease) {
  ASSERT_EQ(qtest::shell("command -v dhclient >/dev/null"), 0) << "dhclient is missing (scripts/deps.sh installs it)";
  bring_up(0x2 | 0x4);
  write_script(qtest::kDhclientScript);
  const std::string conf = dir_ + "/dhclient.conf", leases = dir_ + "/dhclient.leases";
  std::ofstream(conf) << "request subnet-mask, routers, domain-name, domain-name-servers,\n"
                         "        netbios-name-servers, interface-mtu;\n";
  // Once bound it goes to the background.
  ASSERT_EQ(ns_->sh("dhclient -1 -v -cf " + conf + " -sf " + script_ + " -lf " + leases + " -pf " + dir_ +
                    "/dhclient.pid " + name_ + " >" + dir_ + "/dhclient.out 2>&1"),
            0)
      << text(dir_ + "/dhclient.out");
  ASSERT_TRUE(logged("BOUND")) << text(log_);
  EXPECT_NE(text(log_).find("BOUND ip=10.20.30.40 mask=255.255.255.0 mtu=1350 "
                            "dns=10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5 domain=corp.example "
                            "wins=10.0.0.241 10.0.0.242 router= server=10.20.30.1 lease=3600 "),
            std::string::npos)
      << text(log_);
  std::string lease = text(leases);
  for (const char* line : {"fixed-address 10.20.30.40;", "option subnet-mask 255.255.255.0;",
                           "option interface-mtu 1350;", "option dhcp-server-identifier 10.20.30.1;",
                           "option domain-name-servers 10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5;",
                           "option domain-name \"corp.example\";", "option netbios-name-servers 10.0.0.241,10.0.0.242;",
                           "option dhcp-lease-time 3600;", "option dhcp-renewal-time 1800;",
                           "option dhcp-rebinding-time 3150;"})
    EXPECT_NE(lease.find(line), std::string::npos) << line << "\n" << lease;
  EXPECT_EQ(lease.find("routers"), std::string::npos) << lease;
  expect_address();
}

// The configuration's NAK flag answers the next REQUEST with a NAK; udhcpc
// starts over and is bound. Then the flag is spent, and the server's own
// NAK rules decide.
TEST_F(AdapterDhcpTap, NakThenAckAndTheNakRules) {
  ASSERT_EQ(qtest::shell("command -v udhcpc >/dev/null"), 0) << "udhcpc is missing (scripts/deps.sh installs it)";
  bring_up(0x2 | 0x4 | 0x8);
  write_script(qtest::kUdhcpcScript);
  ASSERT_EQ(ns_->sh(udhcpc("-f -q -n")), 0) << text(dir_ + "/udhcpc.out");
  std::string ev = text(log_);
  std::size_t nak = ev.find("nak "), bound = ev.find("bound ");
  ASSERT_NE(nak, std::string::npos) << ev;
  ASSERT_NE(bound, std::string::npos) << ev;
  EXPECT_LT(nak, bound) << ev;
  expect_address();
  Seen run = exchange({});
  EXPECT_EQ(run.sent, (std::vector<int>{VDHCP_DISCOVER, VDHCP_REQUEST, VDHCP_DISCOVER, VDHCP_REQUEST}));
  EXPECT_EQ(run.dhcp_replies(), (std::vector<int>{VDHCP_OFFER, VDHCP_NAK, VDHCP_OFFER, VDHCP_ACK}));

  struct Case {
    const char* what;
    Bytes frame;
    std::vector<int> replies;
  };
  const Case cases[] = {
      {"a renewal from the leased address", request(VDHCP_REQUEST, {}, kLeased), {VDHCP_ACK}},
      {"the leased address requested", request(VDHCP_REQUEST, {{50, qtest::be32_bytes(kLeased)}}), {VDHCP_ACK}},
      {"another client address", request(VDHCP_REQUEST, {}, kLeased + 1), {VDHCP_NAK}},
      {"another address requested", request(VDHCP_REQUEST, {{50, qtest::be32_bytes(kLeased + 1)}}), {VDHCP_NAK}},
      {"a requested address of 3 bytes", request(VDHCP_REQUEST, {{50, {10, 20, 30}}}), {VDHCP_NAK}},
      {"an INFORM", request(VDHCP_INFORM, {}, kLeased), {}},
      {"a RELEASE", request(VDHCP_RELEASE, {{54, qtest::be32_bytes(kServer)}}, kLeased), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange({c.frame}).dhcp_replies(), c.replies) << c.what;
}

// Malformed frames get no reply and leave the server as it was; an ARP
// request padded to Ethernet's 60 bytes is answered.
TEST_F(AdapterDhcpTap, MalformedFramesOnTheTap) {
  bring_up(0x2 | 0x4);
  const Bytes discover = request(VDHCP_DISCOVER, {{12, {'h', 'o', 's', 't'}}});
  auto edit = [&](auto change) {
    Bytes f = discover;
    change(f);
    return f;
  };
  const Bytes arp = qtest::arp_frame(1, kLeased, kServer);
  auto arp_edit = [&](std::size_t at, std::vector<std::uint8_t> v) {
    Bytes f = arp;
    std::copy(v.begin(), v.end(), f.begin() + at);
    return f;
  };
  struct Case {
    const char* what;
    Bytes frame;
  };
  const Case cases[] = {
      {"ip header cut", Bytes(discover.begin(), discover.begin() + kIp + 12)},
      {"udp header cut", edit([](Bytes& f) {
         f.resize(kIp + 20 + 4);
         bytes::put_be16(&f[kIp + 2], 24);
         fix_ip_checksum(f);
       })},
      {"header length past the frame", edit([](Bytes& f) {
         f[kIp] = 0x4F;
         fix_ip_checksum(f);
       })},
      {"ip length past the frame", edit([](Bytes& f) {
         bytes::put_be16(&f[kIp + 2], static_cast<std::uint16_t>(f.size() - kIp + 100));
         fix_ip_checksum(f);
       })},
      {"ip length short of the udp header", edit([](Bytes& f) {
         bytes::put_be16(&f[kIp + 2], 24);
         fix_ip_checksum(f);
       })},
      {"udp length past the ip packet",
       edit([](Bytes& f) { bytes::put_be16(&f[kIp + 24], static_cast<std::uint16_t>(f.size() - kIp - 20 + 100)); })},
      {"udp length short of the bootp header", edit([](Bytes& f) { bytes::put_be16(&f[kIp + 24], 8 + 100); })},
      {"bootp message cut", edit([](Bytes& f) {
         f.resize(kBootp + 200);
         fit_lengths(f);
       })},
      {"a fragment", edit([](Bytes& f) {
         bytes::put_be16(&f[kIp + 6], 0x2000);
         fix_ip_checksum(f);
       })},
      {"an option running past the end", edit([](Bytes& f) {
         f.pop_back();  // the end option
         f.insert(f.end(), {61, 40, 1, 2, 3});
         fit_lengths(f);
       })},
      {"the message type running past the end", edit([&](Bytes& f) {
         f.resize(kBootp + 240);
         f.insert(f.end(), {53, 8, 1});
         fit_lengths(f);
       })},
      {"arp cut", Bytes(arp.begin(), arp.begin() + 30)},
      {"arp hardware type", arp_edit(14, {0, 6})},
      {"arp protocol type", arp_edit(16, {0x86, 0xDD})},
      {"arp hardware length", arp_edit(18, {8})},
      {"arp protocol length", arp_edit(19, {16})},
      {"arp reply", arp_edit(20, {0, 2})},
  };
  for (const Case& c : cases) {
    Seen seen = exchange({c.frame});
    EXPECT_TRUE(seen.replies.empty()) << c.what << ": " << seen.replies.size() << " replies";
  }

  Seen padded = exchange({qtest::arp_frame(1, kLeased, kServer, 60)});
  const std::vector<Bytes> answers = padded.arp_replies();
  ASSERT_EQ(answers.size(), 1u);
  const Bytes& r = answers[0];
  EXPECT_EQ(bytes::be16(&r[20]), 2);
  EXPECT_TRUE(std::equal(qtest::kNextHopMac, qtest::kNextHopMac + 6, r.begin() + 22));
  EXPECT_EQ(bytes::be32(&r[28]), kServer);
  EXPECT_EQ(bytes::be32(&r[38]), kLeased);
  // The server still serves a whole exchange as configured.
  EXPECT_EQ(exchange({request(VDHCP_REQUEST, {{50, qtest::be32_bytes(kLeased)}})}).dhcp_replies(),
            std::vector<int>{VDHCP_ACK});
}

// With the forwarder installed too, a RELEASE is not answered and goes on
// to the ring; a DISCOVER is answered and stops at the server.
TEST_F(AdapterDhcpTap, ReleaseGoesOnToTheForwarderDiscoverDoesNot) {
  plat::HANDLE ring = open_sync();
  bring_up(0x2 | 0x4 | 0x10);
  const Bytes discover = request(VDHCP_DISCOVER, {}, 0, 0x0D15C0);
  Bytes release = request(VDHCP_RELEASE, {{54, qtest::be32_bytes(kServer)}}, kLeased, 0x0E1EA5);
  bytes::put_be32(&release[kIp + 12], kLeased);
  bytes::put_be32(&release[kIp + 16], kServer);
  fix_ip_checksum(release);
  Seen seen = exchange({discover, release});
  ASSERT_EQ(seen.dhcp_replies(), std::vector<int>{VDHCP_OFFER});
  EXPECT_EQ(bootp_field(seen.replies[0], 4), 0x0D15C0u);

  std::vector<Bytes> to_server;
  for (const auto& rec : read_ring(ring)) {
    ASSERT_GE(rec.body.size(), 28u);
    std::uint32_t d = bytes::le32(rec.body.data() + 12), extra = bytes::le32(rec.body.data() + 20);
    ASSERT_GE(rec.body.size(), 28u + d);
    ASSERT_GE(d, extra);
    Bytes pkt(rec.body.begin() + 28 + extra, rec.body.begin() + 28 + d);
    if (pkt.size() >= 28 && pkt[9] == 17 && bytes::be16(&pkt[22]) == 67) to_server.push_back(pkt);
  }
  ASSERT_EQ(to_server.size(), 1u);
  EXPECT_EQ(to_server[0], Bytes(release.begin() + kIp, release.end()));
}

}  // namespace
