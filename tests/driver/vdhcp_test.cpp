// The adapter's DHCP server over byte buffers: which requests get which
// reply, what a reply holds, the NAK rules, the bounds of the options, and
// malformed requests that get no reply.
#include <gtest/gtest.h>

#include <set>

#include "driver/vnk/vnk_dhcp.h"
#include "tests/driver/packet_frames.h"

namespace {

using qtest::Bytes;
using qtest::IfConfig;
using qtest::Opt;
using qtest::dhcp_request;
namespace bytes = plat::bytes;

struct CxtDeleter {
  void operator()(vdhcp_cxt* c) const { vdhcp_cxt_destructor(c); }
};
using Cxt = std::unique_ptr<vdhcp_cxt, CxtDeleter>;

Cxt make_cxt(const IfConfig& cfg = {}, int flags = 0) {
  std::uint8_t identity[20] = {1};
  std::memcpy(identity + 4, qtest::kVnkMac, 6);
  Bytes block = cfg.block();
  return Cxt(vdhcp_cxt_create(identity, block.data(), qtest::kNextHopMac, qtest::kVnkMac, flags));
}

// The reply to `frame` with a cache buffer of extra_prefix 0; empty for
// no reply.
Bytes answer(vdhcp_cxt* c, const Bytes& frame, std::size_t cache_size = VNK_REPLY_CACHE_BASE) {
  Bytes cache(cache_size, 0xEE);
  std::size_t n = vdhcp_filter_frame(c, frame.data(), frame.size(), cache.data(), cache.size());
  if (n == 0) return {};
  EXPECT_LE(n + VDHCP_REPLY_OFFSET, cache.size());
  return Bytes(cache.begin() + VDHCP_REPLY_OFFSET, cache.begin() + VDHCP_REPLY_OFFSET + n);
}

int reply_type(const Bytes& r) {
  if (r.empty()) return 0;
  for (const Opt& o : qtest::reply_options(r.data(), r.size()))
    if (o.code == 53 && o.value.size() == 1) return o.value[0];
  return -1;
}

const std::uint32_t kAssigned = IfConfig{}.address;

TEST(Vdhcp, RequestsAndTheirReplies) {
  struct Case {
    const char* name;
    Bytes frame;
    int reply;  // 0: none
  } cases[] = {
      {"discover", dhcp_request(1), VDHCP_OFFER},
      {"request for the configured address", dhcp_request(3, {{50, qtest::be32_bytes(kAssigned)}}), VDHCP_ACK},
      {"request for another address", dhcp_request(3, {{50, qtest::be32_bytes(kAssigned + 1)}}), VDHCP_NAK},
      {"request for address 0", dhcp_request(3, {{50, qtest::be32_bytes(0)}}), VDHCP_ACK},
      {"request without option 50", dhcp_request(3), VDHCP_ACK},
      {"renewal from the configured address", dhcp_request(3, {}, kAssigned), VDHCP_ACK},
      {"renewal from another address", dhcp_request(3, {}, kAssigned + 7), VDHCP_NAK},
      {"option 50 of 3 bytes", dhcp_request(3, {{50, {10, 20, 30}}}), VDHCP_NAK},
      {"option 50 of 8 bytes", dhcp_request(3, {{50, {10, 20, 30, 40, 10, 20, 30, 40}}}), VDHCP_NAK},
      {"decline", dhcp_request(4), 0},
      {"release", dhcp_request(7, {}, kAssigned), 0},
      {"inform", dhcp_request(8, {}, kAssigned), 0},
      {"offer from the client side", dhcp_request(2), 0},
      {"ack from the client side", dhcp_request(5), 0},
      {"nak from the client side", dhcp_request(6), 0},
      {"no message type", dhcp_request(0), VDHCP_OFFER},
      {"unknown message type", dhcp_request(9), VDHCP_OFFER},
      {"no magic cookie", dhcp_request(3, {}, 0, false), VDHCP_OFFER},
  };
  for (const Case& c : cases) {
    Cxt cxt = make_cxt();
    EXPECT_EQ(reply_type(answer(cxt.get(), c.frame)), c.reply) << c.name;
  }
  // A BOOTREPLY sent by the host is not answered.
  Bytes reply_op = dhcp_request(1);
  reply_op[42] = 2;
  Cxt cxt = make_cxt();
  EXPECT_TRUE(answer(cxt.get(), reply_op).empty());
  // Without a context or a cache buffer nothing is built.
  Bytes cache(VNK_REPLY_CACHE_BASE);
  Bytes d = dhcp_request(1);
  EXPECT_EQ(vdhcp_filter_frame(nullptr, d.data(), d.size(), cache.data(), cache.size()), 0u);
  EXPECT_EQ(vdhcp_filter_frame(cxt.get(), d.data(), d.size(), nullptr, 0), 0u);
}

TEST(Vdhcp, OfferCarriesTheLease) {
  IfConfig cfg;
  cfg.dns = {0x0A000001, 0x0A000002, 0x0A000003, 0x0A000004, 0x0A000005};
  cfg.wins = {0x0A0000F1, 0x0A0000F2};
  cfg.domains = {"corp.example", "lab.example"};
  Cxt cxt = make_cxt(cfg);
  Bytes r = answer(cxt.get(), dhcp_request(1));
  ASSERT_FALSE(r.empty());
  // Ethernet: to the adapter, from the next hop.
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), Bytes(qtest::kVnkMac, qtest::kVnkMac + 6));
  EXPECT_EQ(Bytes(r.begin() + 6, r.begin() + 12), Bytes(qtest::kNextHopMac, qtest::kNextHopMac + 6));
  EXPECT_EQ(bytes::be16(&r[12]), 0x0800);
  // IPv4: from the server to the broadcast address, TTL 255, checksum.
  const std::uint8_t* ip = &r[14];
  EXPECT_EQ(ip[0], 0x45);
  EXPECT_EQ(bytes::be16(ip + 2), r.size() - 14);
  EXPECT_EQ(ip[8], 255);
  EXPECT_EQ(ip[9], 17);
  EXPECT_EQ(bytes::be32(ip + 12), cfg.server);
  EXPECT_EQ(bytes::be32(ip + 16), 0xFFFFFFFFu);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += std::uint32_t(ip[i]) << 8 | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
  // UDP 67 -> 68.
  const std::uint8_t* udp = ip + 20;
  EXPECT_EQ(bytes::be16(udp), 67);
  EXPECT_EQ(bytes::be16(udp + 2), 68);
  EXPECT_EQ(bytes::be16(udp + 4), r.size() - 34);
  // BOOTP.
  const std::uint8_t* m = udp + 8;
  EXPECT_EQ(m[0], 2);
  EXPECT_EQ(m[1], 1);
  EXPECT_EQ(m[2], 6);
  EXPECT_EQ(bytes::be32(m + 4), 0x11223344u);
  EXPECT_EQ(bytes::be32(m + 12), 0u);
  EXPECT_EQ(bytes::be32(m + 16), cfg.address);
  EXPECT_EQ(bytes::be32(m + 20), cfg.server);
  EXPECT_EQ(bytes::be32(m + 24), 0u);
  EXPECT_EQ(Bytes(m + 28, m + 34), Bytes(qtest::kVnkMac, qtest::kVnkMac + 6));
  EXPECT_EQ(bytes::be32(m + 236), 0x63825363u);
  EXPECT_EQ(r.back(), 255);
  // Options in their order, no router.
  auto addrs = [](std::vector<std::uint32_t> v) {
    Bytes b;
    for (auto a : v) {
      Bytes x = qtest::be32_bytes(a);
      b.insert(b.end(), x.begin(), x.end());
    }
    return b;
  };
  auto text = [](const std::string& s, bool nul) {
    Bytes b(s.begin(), s.end());
    if (nul) b.push_back(0);
    return b;
  };
  std::vector<Opt> expected = {
      {53, {2}},
      {1, qtest::be32_bytes(cfg.mask)},
      {54, qtest::be32_bytes(cfg.server)},
      {51, qtest::be32_bytes(3600)},
      {58, qtest::be32_bytes(1800)},
      {59, qtest::be32_bytes(3150)},
      {6, addrs(cfg.dns)},
      {44, addrs(cfg.wins)},
      {15, text("corp.example", false)},
      {119, text("corp.example", true)},
      {119, text("lab.example", true)},
      {26, {0x05, 0x46}},
  };
  auto got = qtest::reply_options(r.data(), r.size());
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].code, expected[i].code) << i;
    EXPECT_EQ(got[i].value, expected[i].value) << int(expected[i].code);
  }
}

TEST(Vdhcp, OptionsFollowTheConfiguration) {
  auto codes = [](const IfConfig& cfg) {
    Cxt cxt = make_cxt(cfg);
    Bytes r = answer(cxt.get(), dhcp_request(1));
    std::vector<int> c;
    for (const Opt& o : qtest::reply_options(r.data(), r.size())) c.push_back(o.code);
    return c;
  };
  IfConfig plain;
  EXPECT_EQ(codes(plain), (std::vector<int>{53, 1, 54, 51, 58, 59, 26}));
  IfConfig no_mtu;
  no_mtu.mtu = 0;
  EXPECT_EQ(codes(no_mtu), (std::vector<int>{53, 1, 54, 51, 58, 59}));
  // An empty domain name makes no empty option; the others stay.
  IfConfig empty_domain;
  empty_domain.domains = {"", "b.example"};
  EXPECT_EQ(codes(empty_domain), (std::vector<int>{53, 1, 54, 51, 58, 59, 119, 26}));
  // A name filling its 255-byte field without a NUL: option 15 carries all
  // 255 characters, option 119 skips it.
  IfConfig full;
  full.domains = {std::string(255, 'a')};
  Cxt cxt = make_cxt(full);
  Bytes r = answer(cxt.get(), dhcp_request(1));
  auto got = qtest::reply_options(r.data(), r.size());
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[6].code, 15);
  EXPECT_EQ(got[6].value.size(), 255u);
  EXPECT_EQ(got[7].code, 26);
  // 254 characters fit option 119 with the NUL.
  IfConfig longest;
  longest.domains = {std::string(254, 'b')};
  EXPECT_EQ(codes(longest), (std::vector<int>{53, 1, 54, 51, 58, 59, 15, 119, 26}));
}

TEST(Vdhcp, CountsAndSizeAreBounded) {
  // Counts above five read no further than the five slots.
  IfConfig many;
  many.dns = {1, 2, 3, 4, 5};
  many.wins = {6, 7, 8, 9, 10};
  many.domains = {"a", "b", "c", "d", "e"};
  many.dns_count = 200;
  many.wins_count = 6;
  many.domain_count = 255;
  Cxt cxt = make_cxt(many);
  Bytes r = answer(cxt.get(), dhcp_request(1));
  ASSERT_FALSE(r.empty());
  int search = 0;
  for (const Opt& o : qtest::reply_options(r.data(), r.size())) {
    if (o.code == 6 || o.code == 44) {
      EXPECT_EQ(o.value.size(), 20u) << int(o.code);
    }
    if (o.code == 119) ++search;
  }
  EXPECT_EQ(search, 5);
  // Five names of 254 characters make options of 1544 bytes: no reply in
  // the cache buffer of extra_prefix 0, a whole reply in a larger one.
  IfConfig big;
  big.domains.assign(5, std::string(254, 'x'));
  cxt = make_cxt(big);
  Bytes d = dhcp_request(1);
  EXPECT_TRUE(answer(cxt.get(), d).empty());
  r = answer(cxt.get(), d, VNK_REPLY_CACHE_BASE + 1000);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), 255);
  // The largest reply that fits ends exactly at the buffer's end, and one
  // byte less refuses it.
  std::size_t need = r.size() + VDHCP_REPLY_OFFSET;
  EXPECT_FALSE(answer(cxt.get(), d, need).empty());
  EXPECT_TRUE(answer(cxt.get(), d, need - 1).empty());
}

TEST(Vdhcp, NakFlagAnswersOneRequest) {
  Cxt cxt = make_cxt({}, VDHCP_FLAG_NAK_NEXT_REQUEST);
  Bytes req = dhcp_request(3, {{50, qtest::be32_bytes(kAssigned)}});
  // A DISCOVER and a malformed REQUEST leave the flag alone.
  EXPECT_EQ(reply_type(answer(cxt.get(), dhcp_request(1))), VDHCP_OFFER);
  Bytes cut(req.begin(), req.end() - 3);
  EXPECT_TRUE(answer(cxt.get(), cut).empty());
  // A REQUEST whose reply does not fit leaves it too.
  EXPECT_TRUE(answer(cxt.get(), req, 100).empty());
  EXPECT_EQ(cxt->flags, VDHCP_FLAG_NAK_NEXT_REQUEST);
  EXPECT_EQ(reply_type(answer(cxt.get(), req)), VDHCP_NAK);
  EXPECT_EQ(cxt->flags, 0);
  EXPECT_EQ(reply_type(answer(cxt.get(), req)), VDHCP_ACK);
}

TEST(Vdhcp, MalformedRequestsGetNoReply) {
  const Bytes good = dhcp_request(1, {{61, {1, 2, 3, 4, 5, 6, 7}}});
  Cxt cxt = make_cxt();
  ASSERT_EQ(reply_type(answer(cxt.get(), good)), VDHCP_OFFER);
  // Cut anywhere: the IP total length then exceeds the frame.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_TRUE(answer(cxt.get(), Bytes(good.begin(), good.begin() + n)).empty()) << n;
  struct Case {
    const char* name;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"IHL 4", 14, {0x44}},
      {"IHL 15", 14, {0x4F}},
      {"IPv6 version", 14, {0x65}},
      {"IP total length past the frame", 16, {0x07, 0xFF}},
      {"IP total length short of UDP", 16, {0x00, 0x1B}},
      {"fragment", 20, {0x20, 0x00}},
      {"later fragment", 20, {0x00, 0x10}},
      {"UDP length past the IP packet", 38, {0x07, 0xFF}},
      {"UDP length short of BOOTP", 38, {0x00, 0xF0}},
      {"option runs past the end", good.size() - 9, {61, 200}},
      {"length byte missing", good.size() - 1, {61}},
  };
  for (const Case& c : cases) {
    Bytes f = good;
    std::copy(c.bytes.begin(), c.bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_TRUE(answer(cxt.get(), f).empty()) << c.name;
  }
  // A UDP length that ends the message inside the options cuts option 61.
  Bytes inner = good;
  bytes::put_be16(&inner[38], static_cast<std::uint16_t>(bytes::be16(&inner[38]) - 6));
  EXPECT_TRUE(answer(cxt.get(), inner).empty());
  // Ethernet padding after the IP packet is not part of the message.
  Bytes padded = good;
  padded.resize(good.size() + 30, 0);
  EXPECT_EQ(reply_type(answer(cxt.get(), padded)), VDHCP_OFFER);
  // Options that end with the message but without code 255 are read.
  Bytes no_end = good;
  no_end.pop_back();
  bytes::put_be16(&no_end[16], static_cast<std::uint16_t>(no_end.size() - 14));
  bytes::put_be16(&no_end[38], static_cast<std::uint16_t>(no_end.size() - 34));
  EXPECT_EQ(reply_type(answer(cxt.get(), no_end)), VDHCP_OFFER);
  // A frame longer than the filter's copy is not answered.
  Bytes huge = dhcp_request(1, {{43, Bytes(250, 1)}, {43, Bytes(250, 2)}, {43, Bytes(250, 3)},
                                {43, Bytes(250, 4)}, {43, Bytes(250, 5)}});
  ASSERT_GT(huge.size(), 14 + VDHCP_COPY_SIZE);
  EXPECT_TRUE(answer(cxt.get(), huge).empty());
}

TEST(Vdhcp, ServerBoundFrames) {
  Bytes d = dhcp_request(1);
  EXPECT_TRUE(vdhcp_is_server_bound(d.data(), d.size()));
  Bytes to_client = d;
  bytes::put_be16(&to_client[36], 68);
  EXPECT_FALSE(vdhcp_is_server_bound(to_client.data(), to_client.size()));
  Bytes tcp = d;
  tcp[23] = 6;
  EXPECT_FALSE(vdhcp_is_server_bound(tcp.data(), tcp.size()));
  // The port is read after the IP options.
  Bytes opts = d;
  opts[14] = 0x46;
  opts.insert(opts.begin() + 34, {1, 1, 1, 1});
  EXPECT_TRUE(vdhcp_is_server_bound(opts.data(), opts.size()));
  for (std::size_t n : {0, 14, 33, 37})
    EXPECT_FALSE(vdhcp_is_server_bound(d.data(), n)) << n;
  EXPECT_TRUE(vdhcp_is_server_bound(d.data(), 38));
}

TEST(Vdhcp, GetOption) {
  Bytes d = dhcp_request(3, {{50, qtest::be32_bytes(kAssigned)}, {12, {'h', 'o'}}});
  const std::uint8_t* m = d.data() + 42;
  std::size_t len = d.size() - 42;
  const std::uint8_t* v = nullptr;
  EXPECT_EQ(vdhcp_get_option(m, len, 53, &v), 1);
  EXPECT_EQ(v[0], 3);
  EXPECT_EQ(vdhcp_get_option(m, len, 12, &v), 2);
  EXPECT_EQ(v[1], 'o');
  EXPECT_EQ(vdhcp_get_option(m, len, 3, &v), 0);
  // The walk stops at the message's end, not at the buffer's.
  EXPECT_EQ(vdhcp_get_option(m, len - 4, 12, &v), 0);
  Bytes no_cookie = dhcp_request(3, {}, 0, false);
  EXPECT_EQ(vdhcp_get_option(no_cookie.data() + 42, no_cookie.size() - 42, 53, &v), 0);
}

TEST(Vdhcp, IdentificationCountsAndSkipsZero) {
  Cxt cxt = make_cxt();
  Bytes d = dhcp_request(1);
  Bytes cache(VNK_REPLY_CACHE_BASE);
  std::uint16_t prev = 0;
  bool wrapped = false;
  for (int i = 0; i < 65537; ++i) {
    ASSERT_GT(vdhcp_filter_frame(cxt.get(), d.data(), d.size(), cache.data(), cache.size()), 0u);
    std::uint16_t id = bytes::be16(&cache[VDHCP_REPLY_OFFSET + 14 + 4]);
    ASSERT_NE(id, 0);
    if (i > 0) {
      if (prev == 0xFFFF) {
        EXPECT_EQ(id, 1);
        wrapped = true;
      } else {
        EXPECT_EQ(id, prev + 1);
      }
    }
    prev = id;
  }
  EXPECT_TRUE(wrapped);
}

TEST(Vdhcp, MessageTypeNames) {
  const char* names[] = {"unknown", "DISCOVER", "OFFER", "REQUEST", "DECLINE", "ACK", "NAK", "RELEASE", "INFORM",
                         "unknown"};
  for (int t = 0; t < 10; ++t) EXPECT_STREQ(vdhcp_msg_type_name(t), names[t]);
}

}  // namespace
