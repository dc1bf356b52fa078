// The packet path against the running driver: the host's packets reach a
// forward slot's handler through the ring as tcpdump saw them, with the
// slot's free prefix; injected packets come out of the adapter as sent;
// and ping through the adapter is answered by a handler that injects the
// echo replies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/event/tevent.h"
#include "platform/base/bytes.h"
#include "platform/sock/sock.h"
#include "service/vnk/vnk_blocks.h"
#include "service/vnk/vnk_dev.h"
#include "service/vnk/vnk_traffic.h"
#include "tests/service/vnk/kern_cfg_block.h"
#include "tests/support/pcap.h"
#include "tests/support/vnkdrv_process.h"

namespace {

namespace bytes = plat::bytes;
using Bytes = std::vector<std::uint8_t>;

constexpr int kPrefix = 20;

std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += bytes::be16(p + i);
  if (n & 1) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// What the slot's handler got, and what it does with each packet.
struct Receiver {
  T_env* env = nullptr;
  std::vector<Bytes> packets;  // the bytes after the prefix
  std::vector<Bytes> prefixes;
  std::vector<int> prefix_lengths;
  std::size_t stop_after = 0;  // abort the loop after this many; 0: never
  bool answer_pings = false;   // inject an echo reply for each echo request
  std::uint8_t adapter[20] = {};
  int inject_failures = 0;
};

void on_packet(void* opaque, const vnk_packet_desc* p) {
  auto* r = static_cast<Receiver*>(opaque);
  auto* start = reinterpret_cast<std::uint8_t*>(p->start);
  r->prefix_lengths.push_back(p->extra_prefix);
  r->prefixes.emplace_back(start, start + p->extra_prefix);
  Bytes packet(start + p->extra_prefix, start + p->length);
  // The prefix is the handler's to write (the tunnel's frame header).
  std::memset(start, 0xA5, static_cast<std::size_t>(p->extra_prefix));
  if (r->answer_pings && packet.size() >= 28 && packet[9] == 1 && packet[20] == 8) {
    Bytes reply = packet;
    std::memcpy(reply.data() + 12, packet.data() + 16, 4);
    std::memcpy(reply.data() + 16, packet.data() + 12, 4);
    reply[6] = reply[7] = 0;  // the driver clears DF anyway
    reply[10] = reply[11] = 0;
    bytes::put_be16(reply.data() + 10, checksum(reply.data(), 20));
    reply[20] = 0;  // echo reply
    reply[22] = reply[23] = 0;
    bytes::put_be16(reply.data() + 22, checksum(reply.data() + 20, reply.size() - 20));
    if (vnk_traffic_fwd_inject_pkt(r->adapter, reply.data(), static_cast<int>(reply.size())) != 0)
      ++r->inject_failures;
  }
  r->packets.push_back(std::move(packet));
  if (r->stop_after && r->packets.size() == r->stop_after) T_event_sw_abort(r->env);
}

// Ends a loop that would otherwise wait for packets that never come.
int give_up(void* arg) {
  T_event_sw_abort(static_cast<T_env*>(arg));
  return 0;
}

class VnkTraffic : public qtest::VnkdrvProcessTest {
 protected:
  void SetUp() override {
    qtest::VnkdrvProcessTest::SetUp();
    if (IsSkipped()) return;
    plat::sock::WSADATA wsa;
    ASSERT_EQ(plat::sock::sockets_startup(0x0101, &wsa), 0);
    env_ = yxd_env_new();
    ASSERT_NE(env_, nullptr);
    rx_.env = env_;
    start_driver();
    ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
    vnk_traffic_fwd_setup(0);
    slot_ = vnk_traffic_fwd_create_cxt(on_packet, &rx_, kPrefix);
    ASSERT_GT(slot_, 0);
    // The configuration request reserves an adapter and installs the
    // forwarder with the slot's block.
    std::uint8_t kforward[12];
    ASSERT_EQ(vnk_traffic_fwd_init_data(slot_, kforward), 0);
    cfg_.resize(qtest::KernCfgBlock::size());
    qtest::KernCfgBlock::fill_forwarder(cfg_.data(), kforward);
    std::uint8_t pointer[8];
    bytes::put_le64(pointer, vnk_user_pointer(cfg_.data()));
    ASSERT_EQ(zqioctl(qtest::KernCfgBlock::code(), pointer), 0);
    ASSERT_EQ(qtest::KernCfgBlock::result(cfg_.data()), 0);
    std::memcpy(rx_.adapter, qtest::KernCfgBlock::identity(cfg_.data()), 20);
    name_ = qtest::KernCfgBlock::short_name(cfg_.data());
    ASSERT_FALSE(name_.empty());
    ASSERT_EQ(ns()->sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && "
                       "ip addr add 10.77.0.1/24 dev " + name_ + " && ip route add 10.99.0.0/24 dev " + name_ +
                       " && ip neigh add 10.99.0.5 lladdr 02:00:00:00:00:99 dev " + name_ + " nud permanent"),
              0);
    ASSERT_EQ(vnk_traffic_start_trap_reader(env_), 0);
  }
  void TearDown() override {
    if (env_) yxd_env_destroy(env_);
    vnk_traffic_fwd_shutdown();
    zqdev_close(vnk_dev_kmsg());
    vnk::priv_zqclose();
    plat::sock::sockets_cleanup();
    qtest::VnkdrvProcessTest::TearDown();
  }
  // Runs the loop until the handler stops it (or a minute passes: then the
  // test fails on what arrived).
  void run_loop() {
    T_event_env_sched(env_, 60000, give_up, env_);
    T_event_env_mainloop(env_);
  }
  // tcpdump on the adapter for `count` packets matching `filter`; returns
  // when it listens.
  void capture(const std::string& filter, int count) {
    std::string dir = root();
    ASSERT_EQ(ns()->sh("(tcpdump -i " + name_ + " -U -n -c " + std::to_string(count) + " -w " + dir +
                       "/cap.pcap '" + filter + "' >/dev/null 2>" + dir + "/cap.err </dev/null & echo $! >" + dir +
                       "/cap.pid); while ! grep -q listening " + dir + "/cap.err; do sleep 0.02; done"),
              0);
  }
  std::vector<Bytes> captured() {
    ns()->sh("while kill -0 $(cat " + root() + "/cap.pid) 2>/dev/null; do sleep 0.02; done");
    return qtest::pcap_frames(root() + "/cap.pcap");
  }

  T_env* env_ = nullptr;
  Receiver rx_;
  int slot_ = -1;
  Bytes cfg_;
  std::string name_;
};

TEST_F(VnkTraffic, HostPacketsReachTheSlotHandlerAsTcpdumpSawThemWithThePrefix) {
  constexpr int kPackets = 4;
  capture("ip dst 10.99.0.5", kPackets);
  rx_.stop_after = kPackets;
  // Sizes from small to the adapter's MTU, sent while the loop reads.
  std::thread sender([this] {
    ns()->sh("ping -c 2 -i 0.05 -s 56 -W 1 10.99.0.5 >/dev/null; ping -c 1 -s 300 -W 1 10.99.0.5 >/dev/null;"
             " ping -c 1 -M dont -s 1322 -W 1 10.99.0.5 >/dev/null");
  });
  run_loop();
  sender.join();
  std::vector<Bytes> frames = captured();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kPackets));
  ASSERT_EQ(rx_.packets.size(), static_cast<std::size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) {
    SCOPED_TRACE(i);
    ASSERT_GT(frames[i].size(), 14u);
    EXPECT_EQ(rx_.packets[i], Bytes(frames[i].begin() + 14, frames[i].end()));
    EXPECT_EQ(rx_.prefix_lengths[i], kPrefix);
    EXPECT_EQ(rx_.prefixes[i], Bytes(kPrefix, 0));
  }
  EXPECT_EQ(rx_.packets[3].size(), 1350u);  // the largest the forwarder carries
}

TEST_F(VnkTraffic, InjectedPacketsLeaveTheAdapterAsSentAndReachTheHost) {
  // UDP datagrams from 10.77.0.2 to a socket of the host at 10.77.0.1:9.
  int s = -1;
  ns()->run([&] { s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(s, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(9);
  local.sin_addr.s_addr = htonl(0x0A4D0001u);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  std::vector<Bytes> sent;
  for (int size : {28, 100, 1350}) {
    Bytes p(static_cast<std::size_t>(size), 0);
    p[0] = 0x45;
    bytes::put_be16(p.data() + 2, static_cast<std::uint16_t>(size));
    bytes::put_be16(p.data() + 4, static_cast<std::uint16_t>(size));  // identification
    p[8] = 64;
    p[9] = 17;
    bytes::put_be32(p.data() + 12, 0x0A4D0002u);
    bytes::put_be32(p.data() + 16, 0x0A4D0001u);
    bytes::put_be16(p.data() + 10, checksum(p.data(), 20));
    bytes::put_be16(p.data() + 20, 4000);
    bytes::put_be16(p.data() + 22, 9);
    bytes::put_be16(p.data() + 24, static_cast<std::uint16_t>(size - 20));
    for (int i = 28; i < size; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 3 + size);
    sent.push_back(p);
  }
  capture("ip src 10.77.0.2", static_cast<int>(sent.size()));
  for (const Bytes& p : sent) ASSERT_EQ(vnk_traffic_fwd_inject_pkt(rx_.adapter, p.data(), static_cast<int>(p.size())), 0);
  std::vector<Bytes> frames = captured();
  ASSERT_EQ(frames.size(), sent.size());
  const std::uint8_t* mac = vnk_util_vnk_mac_addr(rx_.adapter);
  ASSERT_NE(mac, nullptr);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(frames[i].size(), 14 + sent[i].size());
    EXPECT_EQ(Bytes(frames[i].begin(), frames[i].begin() + 6), Bytes(mac, mac + 6));
    EXPECT_EQ(Bytes(frames[i].begin() + 6, frames[i].begin() + 12), Bytes(6, 0xFF));
    EXPECT_EQ(Bytes(frames[i].begin() + 14, frames[i].end()), sent[i]);
    // And the host's stack took it: the socket gets the UDP payload.
    std::vector<std::uint8_t> got(2000);
    ssize_t n = ::recv(s, got.data(), got.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sent[i].size() - 28));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + n), Bytes(sent[i].begin() + 28, sent[i].end()));
  }
  ::close(s);
  // Bad lengths are refused before the driver sees them.
  EXPECT_EQ(vnk_traffic_fwd_inject_pkt(rx_.adapter, sent[0].data(), 65537), -1);
  // The driver refuses a packet whose total length differs from the length.
  EXPECT_EQ(vnk_traffic_fwd_inject_pkt(rx_.adapter, sent[1].data(), 60), -1);
}

TEST_F(VnkTraffic, PingThroughTheAdapterIsAnsweredByInjectedReplies) {
  constexpr int kPings = 100;
  rx_.answer_pings = true;
  rx_.stop_after = kPings;
  std::string out;
  int rc = -1;
  std::thread pinger([&] { rc = ns()->sh("ping -c 100 -i 0.01 -W 2 10.99.0.5", &out); });
  run_loop();
  pinger.join();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("100 packets transmitted, 100 received, 0% packet loss"), std::string::npos) << out;
  EXPECT_EQ(rx_.packets.size(), static_cast<std::size_t>(kPings));
  EXPECT_EQ(rx_.inject_failures, 0);
}

}  // namespace
