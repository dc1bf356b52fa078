// Adapters over real TAP devices in a network namespace: the host's own
// stack, ip, ping and tcpdump see what the driver does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include "driver/vnk/vnk_miniport.h"
#include "platform/devstore/devstore.h"
#include "tests/driver/tap_fixture.h"
#include "tests/support/netns.h"

namespace {

namespace bytes = plat::bytes;
namespace ndis = plat::ndis;
using qtest::ipv4_packet;
using qtest::udp_payload;

// Checks one adapter from both its ends: the control device, which takes commands and ring reads,
// and the host's interface, where ip, ping and sockets work. Tests with traffic configure the
// adapter first, then address the host end, and start a capture before the packets it has to see.
// What the host sends comes out of the ring as records, a 28-byte header and then the packet
// behind some extra bytes. What command 3 injects appears on the interface as Ethernet frames,
// split to fit the 1350-byte MTU.
constexpr std::uint32_t kHost = 0x0A4D0001;    // 10.77.0.1
constexpr std::uint32_t kPeer = 0x0A4D0002;    // 10.77.0.2, on the adapter's link

using qtest::TapAdapter;

TEST_F(TapAdapter, AppearsInIpLinkAndFollowsTheLinkCommandAndTheDeviceStore) {
  std::string j = link();
  EXPECT_NE(j.find("\"ifname\":\"" + name_ + "\""), std::string::npos) << j;
  char mac[32];
  // The index is read as decimal and printed as hex, so an index of 0010 would expect an address
  // ending in 0a.
  std::snprintf(mac, sizeof mac, "\"address\":\"02:a1:5e:0b:0c:%02x\"", std::stoi(node_.class_index()));
  EXPECT_NE(j.find(mac), std::string::npos) << j;
  EXPECT_NE(j.find("\"mtu\":1350"), std::string::npos) << j;
  EXPECT_NE(j.find("NO-CARRIER"), std::string::npos) << j;
  plat::HANDLE h = open();
  auto id = id_name(name_);
  ASSERT_EQ(nic(h, id, 6, 1), 1);
  j = link();
  EXPECT_EQ(j.find("NO-CARRIER"), std::string::npos) << j;
  EXPECT_NE(j.find("LOWER_UP"), std::string::npos) << j;
  ASSERT_EQ(nic(h, id, 6, 0), 1);
  EXPECT_NE(link().find("NO-CARRIER"), std::string::npos);

  // Disabling the node halts the adapter; enabling brings it back.
  ASSERT_TRUE(plat::devstore::set_disabled(node_.instance_id, true));
  wait_until([&] { return ndis::adapter_by_interface(name_) == nullptr; });
  EXPECT_FALSE(link_exists());
  // Command 0 tells by its result whether the id names a live adapter: 0 while halted, 1 after the
  // restart, on the same handle and id.
  EXPECT_EQ(nic(h, id, 0), 0);
  ASSERT_TRUE(plat::devstore::set_disabled(node_.instance_id, false));
  wait_until([&] { return ndis::adapter_by_interface(name_) != nullptr; });
  EXPECT_TRUE(link_exists());
  EXPECT_EQ(nic(h, id, 0), 1);
  // Removing the node removes the TAP.
  ASSERT_TRUE(plat::devstore::remove_node(node_.instance_id));
  wait_until([&] { return ndis::adapter_by_interface(name_) == nullptr; });
  EXPECT_FALSE(link_exists());
  EXPECT_EQ(vnk_adapter_mgr_num_of_adapters(), 0);
}

TEST_F(TapAdapter, APingReachesTheRingAsTheBytesTcpdumpSaw) {
  plat::HANDLE h = open_sync();
  ASSERT_EQ(configure(h, 0x11, 3, 20), 0);
  address_host();
  capture("icmp", 1);
  ns_->sh("ping -c 1 -W 1 10.99.0.5 >/dev/null");
  auto frames = captured();
  ASSERT_EQ(frames.size(), 1u);
  std::vector<std::uint8_t> seen(frames[0].begin() + 14, frames[0].end());
  std::vector<std::uint8_t> forwarded;
  for (const auto& r : read_ring(h)) {
    ASSERT_GE(r.body.size(), 48u);
    std::uint32_t d = bytes::le32(r.body.data() + 12);
    ASSERT_EQ(bytes::le32(r.body.data() + 16), 3u);
    ASSERT_EQ(bytes::le32(r.body.data() + 20), 20u);
    // The length d includes the 20 extra bytes, so the packet runs from 28 + 20 = 48 to 28 + d: an
    // 84-byte ping has d = 104 and ends at 132.
    std::vector<std::uint8_t> pkt(r.body.begin() + 48, r.body.begin() + 28 + d);
    if (pkt.size() > 9 && pkt[9] == 1) forwarded = pkt;
  }
  EXPECT_EQ(forwarded, seen);
}

TEST_F(TapAdapter, AnInjectedDatagramArrivesInFragmentsAndIsReassembled) {
  plat::HANDLE h = open();
  std::vector<std::uint8_t> id;
  ASSERT_EQ(configure(h, 0x11, 1, 20, &id), 0);
  address_host();
  int fd = -1;
  // A socket stays in the namespace it was created in, so the later poll and recv work from
  // outside. It is bound before the injection, or the datagram would find no receiver.
  ns_->run([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6000);
    sa.sin_addr.s_addr = htonl(kHost);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> data(2972);
  // The bytes wrap every 256, and 1328, the payload of a full fragment, is no multiple of that, so
  // a misplaced fragment changes the result.
  std::iota(data.begin(), data.end(), 1);
  auto pkt = ipv4_packet(kPeer, kHost, 17, udp_payload(5000, 6000, data));
  ASSERT_EQ(pkt.size(), 3000u);
  capture("src host 10.77.0.2", 3);
  ASSERT_EQ(nic(h, id, 3, static_cast<std::uint32_t>(pkt.size()), pkt.data()), 0);
  auto frames = captured();
  ASSERT_EQ(frames.size(), 3u);
  // The 2980 bytes after the IP header split into 1328 + 1328 + 324, as 1328 is the largest
  // multiple of 8 within 1350 - 20. Each length adds a 20-byte header; offsets count units of 8,
  // so 1328 / 8 = 166.
  const std::uint16_t lengths[] = {1348, 1348, 344}, offsets[] = {0, 166, 332};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bytes::be16(frames[i].data() + 14 + 2), lengths[i]) << i;
    EXPECT_EQ(bytes::be16(frames[i].data() + 14 + 6) & 0x1FFF, offsets[i]) << i;
  }
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  std::vector<std::uint8_t> got(4000);
  ssize_t n = ::recv(fd, got.data(), got.size(), 0);
  ::close(fd);
  ASSERT_EQ(n, 2972);
  got.resize(2972);
  EXPECT_EQ(got, data);
}

TEST_F(TapAdapter, StatisticsOidsAgreeWithIpLink) {
  plat::HANDLE h = open_sync();
  std::vector<std::uint8_t> id;
  ASSERT_EQ(configure(h, 0x11, 1, 20, &id), 0);
  address_host();
  ns_->sh("ping -c 3 -i 0.01 -W 1 10.99.0.5 >/dev/null");
  auto pkt = ipv4_packet(kPeer, kHost, 17, udp_payload(5000, 6001, std::vector<std::uint8_t>(2000)));
  ASSERT_EQ(nic(h, id, 3, static_cast<std::uint32_t>(pkt.size()), pkt.data()), 0);
  ndis::NDIS_HANDLE a = ndis::adapter_by_interface(name_);
  ASSERT_NE(a, nullptr);
  // The 2028-byte packet arrives as two frames. Both must be counted before ip takes its snapshot,
  // or the two sides would be compared at different moments.
  wait_until([&] { return counter(a, OID_GEN_RCV_OK) >= 2; });
  std::string j;
  ASSERT_EQ(ns_->sh("ip -s -j link show " + name_, &j), 0);
  // Finds the first `name` after the opening of the `dir` object; a missing field gives the
  // largest 64-bit value, which no real counter matches.
  auto field = [&](const std::string& dir, const std::string& name) -> std::uint64_t {
    std::size_t at = j.find("\"" + dir + "\":{");
    if (at == std::string::npos) return ~0ull;
    at = j.find("\"" + name + "\":", at);
    return at == std::string::npos ? ~0ull : std::stoull(j.substr(at + name.size() + 3));
  };
  EXPECT_EQ(counter(a, OID_GEN_RCV_OK), field("rx", "packets")) << j;
  EXPECT_EQ(counter(a, OID_GEN_XMIT_OK) + counter(a, OID_GEN_XMIT_ERROR), field("tx", "packets")) << j;
  auto stats = oid(a, ndis::NdisRequestQueryStatistics, OID_GEN_STATISTICS, 152).data;
  ASSERT_EQ(stats.size(), 152u);
  // The 152 bytes are 8 leading bytes and eighteen 64-bit counters; the third, at byte 24, holds
  // the received bytes.
  EXPECT_EQ(bytes::le64(stats.data() + 8 + 2 * 8), field("rx", "bytes")) << j;
  EXPECT_GE(counter(a, OID_GEN_XMIT_OK), 3u);
}

// The service's road in miniature: the ring's packets go to a TUN device
// in a second namespace (the "gateway side"), and what comes back from it
// is injected. A 4000-byte ping is fragmented on the way out by the host
// and on the way back by the driver.
TEST_F(TapAdapter, ABigPingCrossesABridgeOfRingTunAndInjection) {
  plat::HANDLE ring = open_sync();
  plat::HANDLE cmd = open();
  std::vector<std::uint8_t> id;
  ASSERT_EQ(configure(cmd, 0x11, 1, 20, &id), 0);
  address_host();
  std::string why;
  auto far = qtest::NetNs::create(&why);
  ASSERT_TRUE(far) << why;
  int tun = -1;
  far->run([&] {
    tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    // IFF_NO_PI leaves out the 4-byte prefix, so reads and writes on the descriptor carry bare IP
    // packets, as the ring and command 3 do.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(ifr.ifr_name, "qbr0");
    if (tun >= 0 && ::ioctl(tun, TUNSETIFF, &ifr) != 0) {
      ::close(tun);
      tun = -1;
    }
  });
  ASSERT_GE(tun, 0);
  // With an MTU of 9000 the 4028-byte reply leaves this namespace whole, which leaves its
  // fragmentation to the driver.
  ASSERT_EQ(far->sh("ip link set qbr0 mtu 9000 up && ip addr add 10.99.0.5/24 dev qbr0 && "
                    "ip route add 10.77.0.0/24 dev qbr0"),
            0);
  std::atomic<bool> stop{false};
  int wake = ::eventfd(0, EFD_CLOEXEC);
  std::thread out([&] {
    while (!stop) {
      for (const auto& r : read_ring(ring)) {
        std::uint32_t d = bytes::le32(r.body.data() + 12), extra = bytes::le32(r.body.data() + 20);
        if (r.body.size() >= 28 + d && d >= extra)
          (void)!::write(tun, r.body.data() + 28 + extra, d - extra);
      }
    }
  });
  std::thread back([&] {
    std::vector<std::uint8_t> buf(65536);
    pollfd p[2] = {{tun, POLLIN, 0}, {wake, POLLIN, 0}};
    // This poll has no timeout; only the eventfd ends the loop.
    while (::poll(p, 2, -1) > 0 && !p[1].revents) {
      ssize_t n = ::read(tun, buf.data(), buf.size());
      // The version nibble lets only IPv4 through; the namespace's own IPv6 packets are dropped.
      if (n > 0 && (buf[0] >> 4) == 4) nic(cmd, id, 3, static_cast<std::uint32_t>(n), buf.data());
    }
  });
  // No ASSERT may stand between here and the joins: returning with a joinable thread ends the
  // process.
  std::string out_text;
  int rc = ns_->sh("ping -c 1 -s 4000 -W 5 10.99.0.5", &out_text);
  // Set before the extra packet is sent, or the reader could see the old value and wait again.
  stop = true;
  // One more packet ends the ring reader's wait.
  ns_->run([&] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);
    sa.sin_addr.s_addr = htonl(0x0A630005);
    ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(s);
  });
  out.join();
  std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
  back.join();
  ::close(wake);
  ::close(tun);
  EXPECT_EQ(rc, 0) << out_text;
  EXPECT_NE(out_text.find("1 received"), std::string::npos) << out_text;
}

}  // namespace
