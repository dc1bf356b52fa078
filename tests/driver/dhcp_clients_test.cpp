// Real DHCP clients against the DHCP server's and the ARP proxy's packet
// logic: busybox udhcpc or ISC dhclient runs on one end of a veth pair
// inside a network namespace; the test reads what it sends on the other end
// with a raw packet socket, hands the frames to the server and the proxy,
// and sends their replies back. The client's script reports the lease.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "driver/vnk/vnk_arp.h"
#include "driver/vnk/vnk_dhcp.h"
#include "platform/base/fd.h"
#include "tests/driver/dhcp_scripts.h"
#include "tests/driver/packet_frames.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

// Plays the adapter's side of the wire for a real DHCP client. The fixture joins vnk0 and vnkpeer
// as a veth pair and starts the client as a child process on vnk0. Its frames are read on vnkpeer
// by drain(), which passes them to the DHCP server or the ARP proxy, sends back the reply and
// records both directions for the tests to compare. All this happens on the test's own thread, so
// the client gets answers only while serve() runs. make_contexts() has to come first, since
// drain() uses both contexts.
extern char** environ;

namespace {

using qtest::Bytes;
using qtest::lease_config;
namespace bytes = plat::bytes;

using qtest::kDhclientScript;
using qtest::kUdhcpcScript;
using qtest::with_log;

class DhcpClients : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    QTEST_REQUIRE_ROOT();
    ASSERT_EQ(qtest::shell("command -v udhcpc >/dev/null"), 0) << "udhcpc is missing (scripts/deps.sh installs it)";
    std::string why;
    ns_ = qtest::NetNs::create(&why);
    ASSERT_TRUE(ns_) << why;
    // The socket has to be created inside the namespace to see vnkpeer; afterwards it can be used
    // from outside. An ASSERT in here leaves just the lambda, but gtest runs no test body after a
    // fatal failure in SetUp.
    ns_->run([&] {
      ASSERT_EQ(qtest::net_change("link add vnk0 type veth peer name vnkpeer"), 0);
      ASSERT_EQ(qtest::net_change("link set vnk0 address 02:a1:5e:0b:0c:01"), 0);
      ASSERT_EQ(qtest::net_change("link set vnkpeer up"), 0);
      // The peer end stands for the adapter's wire: its own stack must not
      // answer ARP for the client's address (both ends share the namespace).
      ASSERT_EQ(qtest::shell("sysctl -qw net.ipv4.conf.vnkpeer.arp_ignore=8"), 0);
      ASSERT_EQ(qtest::net_change("link set vnk0 up"), 0);
      int ifindex = static_cast<int>(if_nametoindex("vnkpeer"));
      ASSERT_GT(ifindex, 0);
      // Until bind names an interface, a packet socket receives from every interface of its
      // namespace; the bind below narrows it to vnkpeer.
      sock_.reset(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
      ASSERT_GE(sock_.get(), 0);
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = ifindex;
      ASSERT_EQ(bind(sock_.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll), 0);
    });
    log_ = root() + "/lease.log";
    script_ = root() + "/script.sh";
    cache_.assign(VNK_REPLY_CACHE_BASE, 0);
  }
  // The client is killed and reaped before its contexts go. A pid_ of -1 means serve() has already
  // reaped it, so no signal can hit a process that reuses the number. The contexts are null if the
  // test failed before make_contexts().
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (dhcp_) vdhcp_cxt_destructor(dhcp_);
    if (arp_) virtual_arp_proxy_cxt_destructor(arp_);
  }

  void make_contexts(const qtest::IfConfig& cfg, int flags) {
    Bytes b = cfg.block();
    std::uint8_t identity[20] = {1};
    dhcp_ = vdhcp_cxt_create(identity, b.data(), qtest::kNextHopMac, qtest::kVnkMac, flags);
    // The two MAC addresses stand in the opposite order to the DHCP call above; both pairs have
    // the same type, so a swap would compile.
    arp_ = virtual_arp_proxy_cxt_create(cfg.address, qtest::kVnkMac, qtest::kNextHopMac);
    ASSERT_TRUE(dhcp_ && arp_);
  }

  // -f keeps udhcpc in the foreground, so pid_ remains the client that the tests signal and wait
  // for. The one-second pauses keep retries well within the time serve() allows.
  void start_udhcpc(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"udhcpc", "-f", "-i", "vnk0", "-s", script_, "-t", "5", "-T", "1", "-A", "1",
                                     "-O", "mtu", "-O", "wins", "-O", "search"};
    args.insert(args.end(), extra.begin(), extra.end());
    start_client(kUdhcpcScript, args);
  }
  // Configuration, leases and pid file all lie under the test's root, so the system's own dhclient
  // files play no part. The request list asks for each option that the expected log line shows.
  void start_dhclient() {
    std::string conf = root() + "/dhclient.conf";
    std::ofstream(conf) << "request subnet-mask, routers, domain-name, domain-name-servers, domain-search,\n"
                           "        netbios-name-servers, interface-mtu;\n";
    start_client(kDhclientScript, {"dhclient", "-d", "-1", "-v", "-cf", conf, "-sf", script_, "-lf",
                                   root() + "/dhclient.leases", "-pf", root() + "/dhclient.pid", "vnk0"});
  }
  void start_client(const char* script, const std::vector<std::string>& command) {
    std::ofstream(script_) << with_log(script, log_);
    chmod(script_.c_str(), 0755);
    // ip netns exec replaces itself with the command, so the spawned pid is the client's own and
    // signals reach it directly.
    std::vector<std::string> args = {"ip", "netns", "exec", ns_->name()};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of `args`, which must not be changed before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = root() + "/udhcpc.out";
    // Standard output is opened first because the next action copies it to standard error. The
    // file takes dhclient's output too, whatever its name.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawnp(&pid_, "ip", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Before the first event the log does not exist and this returns an empty string, so a condition
  // searching it is just false.
  std::string events() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string client_output() {
    std::ifstream in(root() + "/udhcpc.out");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Serves frames until `done` holds or the client ends, at most `rounds`
  // polls of 100 ms; true when `done` held.
  template <class Done>
  bool serve(Done done, int rounds = 400) {
    // The default of 400 rounds makes 40 seconds on a silent wire; arriving frames end a poll
    // early, so with traffic the rounds are used up sooner.
    for (int i = 0; i < rounds; ++i) {
      if (done()) return true;
      if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
        // Marks the child as reaped. The last drain picks up frames it sent just before it ended,
        // such as a release, and only then is the condition tested again.
        pid_ = -1;
        drain();
        return done();
      }
      pollfd p{sock_.get(), POLLIN, 0};
      if (poll(&p, 1, 100) > 0) drain();
    }
    return done();
  }

  void drain() {
    for (;;) {
      std::uint8_t frame[2048];
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(sock_.get(), frame, sizeof frame, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      // MSG_DONTWAIT makes recvfrom fail once the queue is empty, which is the normal way out of
      // the loop.
      if (n <= 0) return;
      // The socket also sees what the namespace's own stack sends out through vnkpeer; only frames
      // from the client's end count.
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      std::size_t len = static_cast<std::size_t>(n);
      if (len < 14) continue;
      std::uint16_t type = bytes::be16(frame + 12);
      if (type == 0x0800 && vdhcp_is_server_bound(frame, len)) {
        // Recorded before the server sees it, so a request that gets no reply still shows up in
        // the list.
        requests_.push_back(message_type(frame, len));
        std::size_t r = vdhcp_filter_frame(dhcp_, frame, len, cache_.data(), cache_.size());
        if (r) {
          // Reads the value of the reply's first option, which holds the message type: Ethernet
          // 14, IP 20, UDP 8, then 240 bytes of fixed fields and magic cookie, then 2 for the
          // option's code and length, in all 284 bytes into the frame.
          replies_.push_back(cache_[VDHCP_REPLY_OFFSET + 14 + 20 + 8 + 240 + 2]);
          reply(cache_.data() + VDHCP_REPLY_OFFSET, r);
        }
      } else if (type == 0x0806) {
        std::uint8_t r[VARP_FRAME_SIZE];
        arp_requests_.push_back(Bytes(frame, frame + len));
        if (virtual_arp_proxy_process(arp_, frame, len, r, sizeof r)) {
          arp_replies_.push_back(Bytes(r, r + sizeof r));
          reply(r, sizeof r);
        }
      }
    }
  }
  void reply(const std::uint8_t* frame, std::size_t len) {
    ASSERT_EQ(send(sock_.get(), frame, len, 0), static_cast<ssize_t>(len));
  }
  // Returns -1 for a frame with nothing after the UDP header and 0 when option 53 is absent. The
  // IP header's length comes from its low nibble: 0x45 gives 5 * 4 = 20, so the DHCP message
  // starts at 14 + 20 + 8 = 42.
  static int message_type(const std::uint8_t* frame, std::size_t len) {
    std::size_t ihl = std::size_t(frame[14] & 0xF) * 4;
    std::size_t at = 14 + ihl + 8;
    if (len <= at) return -1;
    const std::uint8_t* v = nullptr;
    return vdhcp_get_option(frame + at, len - at, 53, &v) >= 1 ? v[0] : 0;
  }

  std::unique_ptr<qtest::NetNs> ns_;
  plat::UniqueFd sock_;
  std::string log_, script_;
  // Positive only while a started client has not been reaped.
  pid_t pid_ = -1;
  int status_ = 0;
  Bytes cache_;
  vdhcp_cxt* dhcp_ = nullptr;
  virtual_arp_proxy_cxt* arp_ = nullptr;
  // The lists are not paired by index: a request without a reply adds to the first only.
  std::vector<int> requests_, replies_;
  std::vector<Bytes> arp_requests_, arp_replies_;
};

TEST_F(DhcpClients, UdhcpcLeaseRenewAndRelease) {
  make_contexts(lease_config(), 0);
  // The offered address is probed with ARP first: the proxy stays silent
  // about the adapter's own address.
  start_udhcpc({"-a100", "-R"});
  ASSERT_TRUE(serve([&] { return events().find("bound ") != std::string::npos; })) << events() << client_output();
  std::string ev = events();
  EXPECT_NE(ev.find("bound ip=10.20.30.40 subnet=255.255.255.0 mtu=1350 "
                    "dns=10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5 domain=corp.example "
                    "wins=10.0.0.241 10.0.0.242 router= serverid=10.20.30.1 lease=3600 "
                    // The search option's plain text is no encoded name
                    // list: udhcpc drops it.
                    "search=\n"),
            std::string::npos)
      << ev;
  EXPECT_EQ(requests_, (std::vector<int>{VDHCP_DISCOVER, VDHCP_REQUEST})) << ev;
  EXPECT_EQ(replies_, (std::vector<int>{VDHCP_OFFER, VDHCP_ACK}));
  // The probe: sender 0, target the offered address; no reply.
  bool probed = false;
  // In the frame the sender's IP address is at 14 + 14 = 28 and the target's at 14 + 24 = 38;
  // 0x0A141E28 is 10.20.30.40.
  for (const Bytes& a : arp_requests_)
    if (bytes::be32(&a[28]) == 0 && bytes::be32(&a[38]) == 0x0A141E28) probed = true;
  EXPECT_TRUE(probed);
  EXPECT_TRUE(arp_replies_.empty());
  std::string out;
  ASSERT_EQ(ns_->sh("ip -j addr show dev vnk0", &out), 0);
  EXPECT_NE(out.find("\"local\":\"10.20.30.40\",\"prefixlen\":24"), std::string::npos) << out;
  EXPECT_NE(out.find("\"mtu\":1350"), std::string::npos) << out;

  // Traffic to the next hop: the host asks for its MAC address and the
  // proxy answers; the neighbour table shows it.
  ASSERT_EQ(ns_->sh("bash -c 'echo x > /dev/udp/10.20.30.1/9'"), 0);
  // The kernel holds the datagram while it resolves the address, so its ARP request waits on the
  // socket until serve() reads it.
  ASSERT_TRUE(serve([&] { return !arp_replies_.empty(); }, 50));
  ASSERT_EQ(ns_->sh("ip neigh show 10.20.30.1 dev vnk0", &out), 0);
  EXPECT_NE(out.find("lladdr 02:50:00:00:00:99"), std::string::npos) << out;

  // A renewal (from the bound address, to the server) is acknowledged.
  ASSERT_EQ(kill(pid_, SIGUSR1), 0);
  ASSERT_TRUE(serve([&] { return events().find("renew ") != std::string::npos; })) << events() << client_output();
  // Discover, first request and renewal make three; the renewal needs no new discover.
  EXPECT_EQ(requests_.size(), 3u);
  EXPECT_EQ(replies_.back(), VDHCP_ACK);

  // The release on exit gets no reply.
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  // The condition never holds, so this runs until the client exits or about five seconds pass. The
  // exit path sets pid_ to -1, which the next line checks.
  serve([] { return false; }, 50);
  EXPECT_EQ(pid_, -1) << "udhcpc did not end";
  EXPECT_EQ(requests_.back(), VDHCP_RELEASE);
  // Still the offer and two acknowledgements, although four requests came in.
  EXPECT_EQ(replies_.size(), 3u);
  std::cerr << "udhcpc events:\n" << events() << "udhcpc output:\n" << client_output();
}

TEST_F(DhcpClients, UdhcpcNakThenAck) {
  make_contexts(lease_config(), VDHCP_FLAG_NAK_NEXT_REQUEST);
  start_udhcpc({"-q", "-n"});
  ASSERT_TRUE(serve([&] { return events().find("bound ") != std::string::npos; }, 150)) << events() << client_output();
  // The refusal sends the client back to discovery. The flag covers a single request, so the
  // second one is acknowledged.
  EXPECT_EQ(requests_, (std::vector<int>{VDHCP_DISCOVER, VDHCP_REQUEST, VDHCP_DISCOVER, VDHCP_REQUEST}))
      << events() << client_output();
  EXPECT_EQ(replies_, (std::vector<int>{VDHCP_OFFER, VDHCP_NAK, VDHCP_OFFER, VDHCP_ACK}));
  EXPECT_NE(events().find("nak "), std::string::npos) << events();
}

TEST_F(DhcpClients, DhclientLease) {
  // Checked here and not in SetUp, as the udhcpc tests can run without dhclient.
  ASSERT_EQ(qtest::shell("command -v dhclient >/dev/null"), 0) << "dhclient is missing (scripts/deps.sh installs it)";
  qtest::IfConfig cfg = lease_config();
  // Of the two domains, the expected line shows only the first as the domain name.
  cfg.domains = {"corp.example", "lab.example"};
  make_contexts(cfg, 0);
  start_dhclient();
  ASSERT_TRUE(serve([&] { return events().find("BOUND ") != std::string::npos; })) << events() << client_output();
  std::string ev = events();
  EXPECT_NE(ev.find("BOUND ip=10.20.30.40 mask=255.255.255.0 mtu=1350 "
                    "dns=10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4 10.0.0.5 domain=corp.example "
                    "wins=10.0.0.241 10.0.0.242 router= server=10.20.30.1 lease=3600 search=\n"),
            std::string::npos)
      << ev;
  // The search options carry plain text, which dhclient refuses as a name
  // list; the lease stands without it.
  EXPECT_NE(client_output().find("suspect value in domain_search option - discarded"), std::string::npos);
  EXPECT_EQ(requests_, (std::vector<int>{VDHCP_DISCOVER, VDHCP_REQUEST})) << ev;
  EXPECT_EQ(replies_, (std::vector<int>{VDHCP_OFFER, VDHCP_ACK}));
  std::string out;
  ASSERT_EQ(ns_->sh("ip -j addr show dev vnk0", &out), 0);
  EXPECT_NE(out.find("\"local\":\"10.20.30.40\",\"prefixlen\":24"), std::string::npos) << out;
  EXPECT_NE(out.find("\"mtu\":1350"), std::string::npos) << out;
}

}  // namespace
