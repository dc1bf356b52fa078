// The adapter's ARP proxy over byte buffers: the requests it answers with
// the next-hop MAC address, the reply's fields, and the frames it passes
// over.
#include <gtest/gtest.h>

#include "driver/vnk/vnk_arp.h"
#include "tests/driver/packet_frames.h"

namespace {

using qtest::arp_frame;
using qtest::Bytes;
namespace bytes = plat::bytes;

constexpr std::uint32_t kVnkIp = 0x0A141E28;    // 10.20.30.40
constexpr std::uint32_t kNextHop = 0x0A141E01;  // 10.20.30.1

// Lets unique_ptr release the context through its own destructor function, also when a failed
// assertion leaves the test early.
struct CxtDeleter {
  void operator()(virtual_arp_proxy_cxt* c) const { virtual_arp_proxy_cxt_destructor(c); }
};

// Returns the reply cut to the length the proxy reports, so an empty result means the frame was
// passed over. The 0xEE filling makes a reply byte left unwritten show up as 0xEE instead of
// passing for a zero.
Bytes answer(const virtual_arp_proxy_cxt* c, const Bytes& frame) {
  Bytes reply(64, 0xEE);
  std::size_t n = virtual_arp_proxy_process(c, frame.data(), frame.size(), reply.data(), reply.size());
  reply.resize(n);
  return reply;
}

TEST(Varp, AnsweredRequests) {
  std::unique_ptr<virtual_arp_proxy_cxt, CxtDeleter> cxt(
      virtual_arp_proxy_cxt_create(kVnkIp, qtest::kVnkMac, qtest::kNextHopMac));
  ASSERT_TRUE(cxt);
  struct Case {
    const char* name;
    Bytes frame;
    std::uint32_t asked;
  } cases[] = {
      {"next hop", arp_frame(1, kVnkIp, kNextHop), kNextHop},
      {"another address on the network", arp_frame(1, kVnkIp, 0x0A141E4D), 0x0A141E4D},
      {"an address off the network", arp_frame(1, kVnkIp, 0xC0A80101), 0xC0A80101},
      {"a sender with another address", arp_frame(1, 0x0A141E05, kNextHop), kNextHop},
      {"padded to 60 bytes", arp_frame(1, kVnkIp, kNextHop, 60), kNextHop},
      {"padded with trailing bytes", arp_frame(1, kVnkIp, kNextHop, 64), kNextHop},
  };
  for (const Case& c : cases) {
    Bytes r = answer(cxt.get(), c.frame);
    // Padded requests of 60 and 64 bytes also get 42. The assertion also guards the indexing
    // below, which reaches byte 41.
    ASSERT_EQ(r.size(), 42u) << c.name;
    const Bytes vnk(qtest::kVnkMac, qtest::kVnkMac + 6), hop(qtest::kNextHopMac, qtest::kNextHopMac + 6);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), vnk) << c.name;
    EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 12), hop) << c.name;
    EXPECT_EQ(bytes::be16(&r[12]), 0x0806);
    EXPECT_EQ(bytes::be16(&r[14]), 1);
    EXPECT_EQ(bytes::be16(&r[16]), 0x0800);
    EXPECT_EQ(r[18], 6);
    EXPECT_EQ(r[19], 4);
    EXPECT_EQ(bytes::be16(&r[20]), 2);
    EXPECT_EQ(Bytes(r.begin() + 22, r.begin() + 28), hop) << c.name;
    EXPECT_EQ(bytes::be32(&r[28]), c.asked) << c.name;
    EXPECT_EQ(Bytes(r.begin() + 32, r.begin() + 38), Bytes(c.frame.begin() + 22, c.frame.begin() + 28));
    EXPECT_EQ(bytes::be32(&r[38]), bytes::be32(&c.frame[28])) << c.name;
  }
}

TEST(Varp, FramesPassedOver) {
  std::unique_ptr<virtual_arp_proxy_cxt, CxtDeleter> cxt(
      virtual_arp_proxy_cxt_create(kVnkIp, qtest::kVnkMac, qtest::kNextHopMac));
  // The frame is taken by value, so `good` stays intact for the next case. Bytes are overwritten
  // in place and the frame never grows, so the patch must fit within it.
  auto with = [](Bytes f, std::size_t at, std::vector<std::uint8_t> v) {
    std::copy(v.begin(), v.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
    return f;
  };
  // The patched cases each change one header field of this answerable frame, so that field alone
  // explains the silence.
  const Bytes good = arp_frame(1, kVnkIp, kNextHop);
  struct Case {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"the adapter's own address", arp_frame(1, kVnkIp, kVnkIp)},
      {"duplicate-address probe", arp_frame(1, 0, kVnkIp)},
      {"probe from address 0", arp_frame(1, 0, kNextHop)},
      {"reply", arp_frame(2, kVnkIp, kNextHop)},
      {"unknown operation", arp_frame(3, kVnkIp, kNextHop)},
      {"41 bytes", Bytes(good.begin(), good.end() - 1)},
      {"empty", Bytes()},
      {"hardware type 6", with(good, 14, {0, 6})},
      {"protocol IPv6", with(good, 16, {0x86, 0xDD})},
      {"hardware length 8", with(good, 18, {8})},
      {"protocol length 16", with(good, 19, {16})},
  };
  for (const Case& c : cases) EXPECT_TRUE(answer(cxt.get(), c.frame).empty()) << c.name;
  // No context, or no room for the reply.
  EXPECT_TRUE(answer(nullptr, good).empty());
  // One byte short of the 42-byte reply. The proxy is called directly because answer() always
  // offers 64 bytes.
  std::uint8_t small[41];
  EXPECT_EQ(virtual_arp_proxy_process(cxt.get(), good.data(), good.size(), small, sizeof small), 0u);
}

}  // namespace
