// The test gateway's own frame reader, packet check and TUN packet shaping
// (segmenting offloaded reads, joining segments on writes), checked against
// a plain reference checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/testgw/gwframe.h"
#include "tools/testgw/tunio.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Adds up big-endian 16-bit words and folds the carries back in, giving the ones' complement sum
// before inversion. The seed s lets a caller chain ranges, such as a pseudo-header followed by a
// segment. A range that is summed first must have an even length, or the next one would start in
// the wrong half of a word.
std::uint16_t ref_sum(const Bytes& b, std::size_t from, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i < n; i += 2) {
    std::uint32_t w = static_cast<std::uint32_t>(b[from + i]) << 8;
    // An odd last byte counts as the high half of a word whose low half is zero, so a lone 0xAB
    // adds 0xAB00.
    if (i + 1 < n) w |= b[from + i + 1];
    s += w;
  }
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
}
void put16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}

// The TCP (or UDP) checksum of an IPv4 packet adds up.
bool l4_checksum_ok(const Bytes& p) {
  // The low four bits of the first byte give the header length in 32-bit words, so 0x45 means 5 *
  // 4 = 20 bytes.
  std::size_t ihl = (p[0] & 15) * 4u;
  // The length comes from the vector and not from the header's total length field, so p must hold
  // exactly one packet without padding.
  std::size_t l4 = p.size() - ihl;
  // The pseudo-header is the two addresses at bytes 12 to 19, the protocol number and the length
  // of the TCP or UDP part.
  std::uint32_t pseudo = ref_sum(p, 12, 8) + p[9] + static_cast<std::uint32_t>(l4);
  // The range includes the stored checksum, which is the inverse of the sum of the rest, so an
  // intact packet adds up to 0xFFFF and no field has to be cleared first.
  return ref_sum(p, ihl, l4, pseudo) == 0xFFFF;
}
bool ip_checksum_ok(const Bytes& p) { return ref_sum(p, 0, (p[0] & 15) * 4u) == 0xFFFF; }

// Needed after any edit of a header field that should leave the header valid. The old checksum is
// zeroed first because the new one is computed over a header whose checksum field counts as zero.
void fix_ip_checksum(Bytes& p) {
  put16(&p[10], 0);
  put16(&p[10], static_cast<std::uint16_t>(~ref_sum(p, 0, (p[0] & 15) * 4u)));
}

// A TCP segment 10.0.0.2:40000 -> 10.0.1.1:5201 with a timestamp option.
Bytes tcp_segment(std::uint32_t seq, std::size_t payload, unsigned flags = 0x10, std::uint16_t sport = 40000,
                  unsigned char fill = 0) {
  // 20 bytes of IPv4 header, 32 of TCP header with its options, then the payload, which therefore
  // starts at byte 52. Many offsets in the tests rest on this layout: 24 is the sequence number,
  // 33 the flags, 36 the TCP checksum and 40 the options.
  Bytes p(20 + 32 + payload);
  p[0] = 0x45;
  put16(&p[2], static_cast<unsigned>(p.size()));
  // The segmentation test counts its expected IP ids up from this 77.
  put16(&p[4], 77);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = 6;
  const unsigned char src[] = {10, 0, 0, 2}, dst[] = {10, 0, 1, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  unsigned char* t = &p[20];
  put16(t, sport);
  put16(t + 2, 5201);
  put32(t + 4, seq);
  put32(t + 8, 999);
  // The data offset sits in the high four bits and counts 32-bit words: 8 words are the 20 fixed
  // bytes plus 12 of options.
  t[12] = 8 << 4;
  t[13] = static_cast<unsigned char>(flags);
  put16(t + 14, 512);
  // Two one-byte no-operation options pad the ten-byte timestamp option to 12 bytes, a whole
  // number of words.
  const unsigned char ts[] = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9};
  std::memcpy(t + 20, ts, sizeof ts);
  // Each byte follows from its sequence number, so consecutive segments continue one pattern. With
  // seq 100 the byte at index 1000 would be 1100 mod 256 = 76, which is also the first byte of the
  // segment with seq 1100. Lost or swapped data shows up when payloads are compared.
  for (std::size_t i = 0; i < payload; ++i) p[52 + i] = static_cast<unsigned char>(fill + seq + i);
  fix_ip_checksum(p);
  put16(t + 16, 0);
  std::uint32_t pseudo = ref_sum(p, 12, 8) + 6 + static_cast<std::uint32_t>(32 + payload);
  // Bytes 20 onward are summed on top of the pseudo-header, with the checksum field still zero.
  put16(t + 16, static_cast<std::uint16_t>(~ref_sum(p, 20, 32 + payload, pseudo)));
  return p;
}

using tgw::FrameReader;

// One result of the frame reader with its payload copied out, so that it can be compared after
// later reads have reused the reader.
struct Got {
  FrameReader::Next kind;
  std::uint32_t type, length;
  std::string payload;
  bool operator==(const Got& o) const {
    return kind == o.kind && type == o.type && length == o.length && payload == o.payload;
  }
};

// Appends one frame to s. The announced length is separate from the payload so that a test can
// promise more bytes than it sends.
void frame(std::string& s, std::uint32_t type, const std::string& payload, std::uint32_t announce) {
  unsigned char h[8];
  tgw::frame_header(h, announce, type);
  s.append(reinterpret_cast<char*>(h), 8);
  s += payload;
}

TEST(GwFrameReader, SameFramesWhateverTheReadSizes) {
  std::string stream;
  frame(stream, 1, std::string("abc\0", 4), 4);
  frame(stream, 2, std::string(40, 'p'), 40);
  frame(stream, 2, "", 0);
  frame(stream, 2, std::string(0x80009, 'L'), 0x80009);  // dropped as it arrives
  frame(stream, 1, "z", 1);
  // One byte less than the dropped frame above, so the two together pin the limit from both sides.
  frame(stream, 9, std::string(0x80008, 'M'), 0x80008);  // the largest taken
  std::vector<Got> want = {{FrameReader::kFrame, 1, 4, std::string("abc\0", 4)},
                           {FrameReader::kFrame, 2, 40, std::string(40, 'p')},
                           {FrameReader::kFrame, 2, 0, ""},
                           {FrameReader::kTooLong, 2, 0x80009, ""},
                           {FrameReader::kFrame, 1, 1, "z"},
                           {FrameReader::kFrame, 9, 0x80008, std::string(0x80008, 'M')}};
  // Sizes around the 8-byte frame header: 1 splits it everywhere, 7 leaves it one byte short, 8
  // ends exactly after it and 9 brings the first payload byte along.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{16384},
                            stream.size()}) {
    FrameReader r;
    std::vector<Got> got;
    for (std::size_t off = 0; off < stream.size();) {
      // The cap of 0x4000 matches the space requested below, so the copy never exceeds what was
      // asked for.
      std::size_t n = std::min({chunk, stream.size() - off, std::size_t{0x4000}});
      unsigned char* sp = r.space(0x4000);
      ASSERT_GE(r.room(), n);
      std::memcpy(sp, stream.data() + off, n);
      r.commit(n);
      off += n;
      // Frames are drained until kNone after every commit, since one read may complete several
      // frames or none.
      FrameReader::Frame f;
      for (FrameReader::Next k; (k = r.next(&f)) != FrameReader::kNone;)
        got.push_back({k, f.type, f.length,
                       k == FrameReader::kFrame ? std::string(reinterpret_cast<const char*>(f.payload), f.length)
                                                : std::string()});
    }
    EXPECT_EQ(got, want) << "reads of " << chunk;
  }
}

TEST(GwFrameReader, AnnouncedFourGigabytesAreSwallowedNotHeld) {
  FrameReader r;
  std::string s;
  // The header announces 0xFFFFFFFF bytes but only 100000 follow, so the frame never ends within
  // the test.
  frame(s, 2, std::string(100000, 'x'), 0xFFFFFFFFu);
  FrameReader::Frame f;
  std::vector<FrameReader::Next> kinds;
  for (std::size_t off = 0; off < s.size(); off += 0x4000) {
    std::size_t n = std::min<std::size_t>(0x4000, s.size() - off);
    std::memcpy(r.space(0x4000), s.data() + off, n);
    r.commit(n);
    for (FrameReader::Next k; (k = r.next(&f)) != FrameReader::kNone;) kinds.push_back(k);
    ASSERT_GE(r.room(), 0x4000u);  // nothing of the payload is kept
  }
  // The 100008 bytes arrive in seven reads, yet the frame is reported once and not again for each
  // read.
  EXPECT_EQ(kinds, std::vector<FrameReader::Next>{FrameReader::kTooLong});
}

TEST(GwPacketCheck, Table) {
  Bytes ok = tcp_segment(1, 10);
  Bytes padded = ok;
  // The 18 extra bytes lie outside the IP total length, so the check must still report the 62
  // bytes of the packet itself.
  padded.resize(ok.size() + 18);
  Bytes v6 = ok;
  // Version 6 with an unchanged header length. The checksum no longer matches either, so the
  // expected result also fixes that the version is judged before the checksum.
  v6[0] = 0x65;
  Bytes ihl4 = ok;
  // Four words are 16 bytes, less than the 20 that an IPv4 header needs at least.
  ihl4[0] = 0x44;
  Bytes ihl15 = ok;
  // Fifteen words claim a 60-byte header, while the packet is cut to 40 bytes below.
  ihl15[0] = 0x4F;
  ihl15.resize(40);
  Bytes long_total = ok;
  put16(&long_total[2], static_cast<unsigned>(ok.size() + 1));
  // With the checksum made right again, the wrong total length is the only thing left to reject.
  fix_ip_checksum(long_total);
  Bytes short_total = ok;
  put16(&short_total[2], 19);
  fix_ip_checksum(short_total);
  Bytes bad_sum = ok;
  bad_sum[10] ^= 1;
  struct Case {
    const char* name;
    Bytes p;
    tgw::PacketCheck want;
    std::size_t ip_len;
  } cases[] = {
      {"whole packet", ok, tgw::kPacketOk, ok.size()},
      {"padding after the packet", padded, tgw::kPacketOk, ok.size()},
      {"empty", {}, tgw::kPacketTruncated, 0},
      {"19 bytes", Bytes(ok.begin(), ok.begin() + 19), tgw::kPacketTruncated, 0},
      {"IPv6 version", v6, tgw::kPacketNotIpv4, 0},
      {"IHL 4", ihl4, tgw::kPacketBadHeaderLength, 0},
      {"IHL beyond the payload", ihl15, tgw::kPacketTruncated, 0},
      {"total length beyond the payload", long_total, tgw::kPacketBadLength, 0},
      {"total length below the header", short_total, tgw::kPacketBadLength, 0},
      {"header checksum", bad_sum, tgw::kPacketBadChecksum, 0},
  };
  for (const Case& c : cases) {
    std::size_t len = 0;
    EXPECT_EQ(tgw::packet_check(c.p.data(), c.p.size(), &len), c.want) << c.name;
    // The reported length is compared only for accepted packets; the zeros in the other rows are
    // not checked.
    if (c.want == tgw::kPacketOk) {
      EXPECT_EQ(len, c.ip_len) << c.name;
    }
  }
}

// A TUN read: virtio-net header and packet.
Bytes tun_read(const Bytes& pkt, unsigned char flags, unsigned char gso, unsigned seg, unsigned cstart = 0,
               unsigned coff = 0) {
  // The ten-byte header holds flags, segmentation type, header length, segment size, checksum
  // start and checksum offset. The 16-bit fields are little-endian here. The header length stays
  // zero, and cstart and coff fill only their low byte, so they must stay below 256.
  Bytes r(10);
  r[0] = flags;
  r[1] = gso;
  r[4] = static_cast<unsigned char>(seg);
  r[5] = static_cast<unsigned char>(seg >> 8);
  r[6] = static_cast<unsigned char>(cstart);
  r[8] = static_cast<unsigned char>(coff);
  r.insert(r.end(), pkt.begin(), pkt.end());
  return r;
}

// Splits the output into packets again. Each frame is a big-endian length, a type that must be 2,
// and the packet. The length is used as it stands, so s must hold whole frames.
std::vector<Bytes> frames_of(const std::string& s) {
  std::vector<Bytes> out;
  for (std::size_t off = 0; off + 8 <= s.size();) {
    auto* h = reinterpret_cast<const unsigned char*>(s.data() + off);
    std::uint32_t n = be32(h);
    EXPECT_EQ(be32(h + 4), 2u);
    out.emplace_back(h + 8, h + 8 + n);
    off += 8 + n;
  }
  return out;
}

TEST(GwTunRead, LargeSegmentIsCutIntoPacketsWithTheirOwnChecksums) {
  // Segment and last lengths that leave every remainder of 8 for the sum's tail.
  for (unsigned seg : {1000u, 1001u, 1002u, 1003u, 1004u, 1005u, 1006u, 1007u, 1400u}) {
    // Gives last lengths from 450 to 471, always shorter than a segment, so the payload makes
    // exactly four packets. For 1001 it is 450 + 1 * 3 = 453, and the total is 3 * 1001 + 453 =
    // 3456.
    std::size_t last = 450 + seg % 8 * 3;
    std::size_t payload = 3 * seg + last;
    Bytes big = tcp_segment(5000, payload, 0x18 | 0x80 | 0x01);  // ACK PSH CWR FIN
    // As the stack hands it over: checksum left partial (pseudo-header sum).
    std::uint32_t pseudo = ref_sum(big, 12, 8) + 6 + static_cast<std::uint32_t>(32 + payload);
    // The two zero bytes add nothing; the call only folds the seed to 16 bits. The sum is stored
    // without inversion, unlike a finished checksum.
    put16(&big[36], ref_sum(Bytes{0, 0}, 0, 2, pseudo));
    std::string out;
    // Flag 1 asks for the checksum, type 1 is TCP over IPv4, and 20 and 16 place the checksum
    // field at byte 36. The temporary vector lives until the call returns, so its data pointer
    // stays valid.
    ASSERT_EQ(tgw::tun_read_frames(tun_read(big, 1, 1, seg, 20, 16).data(), big.size() + 10, out), 4);
    auto pkts = frames_of(out);
    ASSERT_EQ(pkts.size(), 4u);
    Bytes joined;
    for (std::size_t i = 0; i < pkts.size(); ++i) {
      const Bytes& p = pkts[i];
      std::size_t len = i < 3 ? seg : last;
      ASSERT_EQ(p.size(), 52 + len);
      EXPECT_EQ(be16(&p[2]), p.size());
      EXPECT_EQ(be16(&p[4]), 77 + i) << "IP id";
      EXPECT_TRUE(ip_checksum_ok(p)) << seg << " " << i;
      EXPECT_TRUE(l4_checksum_ok(p)) << seg << " " << i;
      // Each packet starts where the one before ended: with 1000-byte segments the numbers are
      // 5000, 6000, 7000 and 8000.
      EXPECT_EQ(be32(&p[24]), 5000 + i * seg);
      unsigned flags = p[33];
      EXPECT_EQ(flags & 0x10, 0x10u);
      EXPECT_EQ((flags & 0x09) != 0, i == 3) << "PSH and FIN on the last only";
      EXPECT_EQ((flags & 0x80) != 0, i == 0) << "CWR on the first only";
      EXPECT_EQ(std::memcmp(&p[40], &big[40], 12), 0) << "options kept";
      joined.insert(joined.end(), p.begin() + 52, p.end());
    }
    EXPECT_EQ(joined, Bytes(big.begin() + 52, big.end()));
  }
}

TEST(GwTunRead, PartialChecksumIsCompletedAndOthersPassAsTheyAre) {
  // The 333 payload bytes are an odd count, so completing the checksum has to handle a single last
  // byte.
  Bytes udp(20 + 8 + 333);
  udp[0] = 0x45;
  put16(&udp[2], static_cast<unsigned>(udp.size()));
  udp[8] = 64;
  udp[9] = 17;
  udp[12] = 10, udp[15] = 2, udp[16] = 10, udp[19] = 1;
  put16(&udp[20], 53);
  put16(&udp[22], 9999);
  put16(&udp[24], 8 + 333);
  for (std::size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<unsigned char>(i * 7);
  fix_ip_checksum(udp);
  std::uint32_t pseudo = ref_sum(udp, 12, 8) + 17 + (8 + 333);
  put16(&udp[26], ref_sum(Bytes{0, 0}, 0, 2, pseudo));
  std::string out;
  // Type 0 means no segmentation: one packet goes in and one comes out. The UDP checksum lies 6
  // bytes into the header at byte 20.
  ASSERT_EQ(tgw::tun_read_frames(tun_read(udp, 1, 0, 0, 20, 6).data(), udp.size() + 10, out), 1);
  EXPECT_TRUE(l4_checksum_ok(frames_of(out)[0]));

  Bytes whole = tcp_segment(1, 100);
  out.clear();
  // Without the checksum flag the packet must come out byte for byte, including the checksum it
  // already has.
  ASSERT_EQ(tgw::tun_read_frames(tun_read(whole, 0, 0, 0).data(), whole.size() + 10, out), 1);
  EXPECT_EQ(frames_of(out)[0], whole);

  out.clear();
  EXPECT_EQ(tgw::tun_read_frames(tun_read(whole, 1, 4, 1000).data(), whole.size() + 10, out), -1) << "TCPv6";
  EXPECT_EQ(tgw::tun_read_frames(tun_read(whole, 1, 1, 0).data(), whole.size() + 10, out), -1) << "no size";
  // 20 + 200 = 220 lies past the end of the 152-byte packet.
  EXPECT_EQ(tgw::tun_read_frames(tun_read(whole, 1, 0, 0, 20, 200).data(), whole.size() + 10, out), -1)
      << "checksum field beyond the packet";
  // The three refused reads share one output string, which shows that a refusal leaves no partial
  // frame behind.
  EXPECT_TRUE(out.empty());
}

// One captured write: the ten-byte virtio-net header, the rest of the first buffer, and all later
// buffers joined. A joined run has its IP and TCP headers in head; a packet written alone lies
// whole in payload.
struct Write {
  Bytes vnet, head;
  Bytes payload;
};

struct Sink {
  std::vector<Write> writes;
  // The callback takes the place of a device, so the descriptor is -1. It captures this, so the
  // Sink must outlive the writer.
  tgw::TunWriter writer(bool join = true) {
    return tgw::TunWriter(-1, join, [this](const struct iovec* iov, int n) {
      Write w;
      auto* h = static_cast<const unsigned char*>(iov[0].iov_base);
      w.vnet.assign(h, h + 10);
      w.head.assign(h + 10, h + iov[0].iov_len);
      for (int i = 1; i < n; ++i) {
        auto* b = static_cast<const unsigned char*>(iov[i].iov_base);
        w.payload.insert(w.payload.end(), b, b + iov[i].iov_len);
      }
      writes.push_back(w);
      return 1L;
    });
  }
};

TEST(GwTunWrite, ARunOfSegmentsBecomesOneLargeSegment) {
  Sink s;
  auto w = s.writer();
  std::vector<Bytes> segs;
  for (int i = 0; i < 4; ++i) segs.push_back(tcp_segment(100 + i * 1000, 1000));
  segs.push_back(tcp_segment(4100, 400, 0x18));  // a short last one with PSH
  for (auto& p : segs) w.add(p.data(), p.size());
  int err = 0;
  EXPECT_EQ(w.flush(&err), 0);
  ASSERT_EQ(s.writes.size(), 1u);
  const Write& out = s.writes[0];
  EXPECT_EQ(out.vnet, (Bytes{1, 1, 52, 0, 0xE8, 0x03, 20, 0, 16, 0}));  // NEEDS_CSUM, TCPv4, 52, 1000, 20, 16
  Bytes pkt = out.head;
  ASSERT_EQ(pkt.size(), 52u);
  // One IP header now covers the whole run: 52 bytes of headers and 4 * 1000 + 400 of payload make
  // 4452.
  EXPECT_EQ(be16(&pkt[2]), 52 + 4400);
  EXPECT_EQ(be32(&pkt[24]), 100u);
  EXPECT_EQ(pkt[33], 0x18) << "PSH of the last";
  pkt.insert(pkt.end(), out.payload.begin(), out.payload.end());
  EXPECT_TRUE(ip_checksum_ok(pkt));
  Bytes want;
  for (auto& p : segs) want.insert(want.end(), p.begin() + 52, p.end());
  EXPECT_EQ(out.payload, want);
  // The checksum field holds the pseudo-header sum, as the stack expects.
  std::uint32_t pseudo = ref_sum(pkt, 12, 8) + 6 + 32 + 4400;
  EXPECT_EQ(be16(&pkt[36]), ref_sum(Bytes{0, 0}, 0, 2, pseudo));
}

// Sequence numbers count bytes. In the first case 0, 1000 and 3000 with 1000-byte payloads leave a
// hole at 2000, so two packets share a write and the third goes alone, {2, 1}. Flags 0x18, 0x12
// and 0x11 are ACK with PSH, SYN and FIN.
TEST(GwTunWrite, WhatBreaksARun) {
  struct Case {
    const char* name;
    std::vector<Bytes> pkts;
    std::vector<std::size_t> writes;  // packets per write, in order
  } cases[] = {
      {"a gap in the sequence", {tcp_segment(0, 1000), tcp_segment(1000, 1000), tcp_segment(3000, 1000)}, {2, 1}},
      {"another stream between joins its own run",
       {tcp_segment(0, 1000), tcp_segment(0, 1000, 0x10, 40001), tcp_segment(1000, 1000),
        tcp_segment(1000, 1000, 0x10, 40001)},
       {2, 2}},
      {"a packet that joins nothing goes after the runs before it",
       {tcp_segment(0, 1000), tcp_segment(0, 1000, 0x10, 40001), tcp_segment(1000, 1000, 0x11),
        tcp_segment(2000, 1000)},
       {1, 1, 1, 1}},
      {"a push ends it", {tcp_segment(0, 1000, 0x18), tcp_segment(1000, 1000)}, {1, 1}},
      {"a short one ends it", {tcp_segment(0, 1000), tcp_segment(1000, 500), tcp_segment(1500, 500)}, {2, 1}},
      {"a longer one does not join", {tcp_segment(0, 500), tcp_segment(500, 1000)}, {1, 1}},
      {"SYN and FIN stand alone", {tcp_segment(0, 1000, 0x12), tcp_segment(1000, 1000), tcp_segment(2000, 1000, 0x11)},
       {1, 1, 1}},
      {"pure acknowledgements", {tcp_segment(0, 0), tcp_segment(0, 0)}, {1, 1}},
  };
  for (const Case& c : cases) {
    Sink s;
    auto w = s.writer();
    for (auto& p : c.pkts) w.add(p.data(), p.size());
    int err;
    w.flush(&err);
    std::vector<std::size_t> got;
    for (auto& wr : s.writes) {
      // Recovers the number of packets by dividing the payload by the segment size and rounding
      // up: 1500 bytes at 1000 give (1500 + 999) / 1000 = 2. A write without segmentation counts
      // as one.
      std::size_t n = wr.vnet[1] == 1 ? (wr.payload.size() + wr.vnet[4] + wr.vnet[5] * 256u - 1) /
                                            (wr.vnet[4] + wr.vnet[5] * 256u)
                                      : 1;
      got.push_back(n);
      if (wr.vnet[1] == 0) {
        EXPECT_EQ(wr.vnet, Bytes(10, 0)) << c.name;
      }
    }
    EXPECT_EQ(got, c.writes) << c.name;
  }
}

TEST(GwTunWrite, RunsStopAtSixtyFourSegmentsAndAtTheLargestPacket) {
  // Small segments reach the count limit, 64 of 70. Large ones reach the 65535-byte limit first:
  // 46 * 1400 + 52 = 64452 fits, while a 47th would make 65852.
  for (auto [mss, count, first] : {std::tuple<std::size_t, int, std::size_t>{100, 70, 64},
                                   std::tuple<std::size_t, int, std::size_t>{1400, 50, 46}}) {
    Sink s;
    auto w = s.writer();
    std::vector<Bytes> segs;
    for (int i = 0; i < count; ++i) segs.push_back(tcp_segment(static_cast<std::uint32_t>(i * mss), mss));
    for (auto& p : segs) w.add(p.data(), p.size());
    int err;
    w.flush(&err);
    ASSERT_EQ(s.writes.size(), 2u);
    EXPECT_EQ(s.writes[0].payload.size(), first * mss);
    EXPECT_LE(s.writes[0].head.size() + s.writes[0].payload.size(), 65535u);
    // Reading the sequence number from head works because the second write is again a joined run,
    // of 6 or 4 segments.
    EXPECT_EQ(be32(&s.writes[1].head[24]), first * mss) << "the next run starts where it stopped";
  }
}

TEST(GwTunWrite, InterleavedStreamsJoinEachItsOwnAndKeepTheirOrder) {
  // Eight streams at a time have runs of their own; a ninth writes out the
  // oldest run whenever it needs a place.
  for (std::uint16_t streams : {std::uint16_t{8}, std::uint16_t{9}}) {
    Sink s;
    auto w = s.writer();
    std::vector<Bytes> segs;
    // Each round sends one segment per port, so neighbouring packets never belong to the same
    // stream.
    for (std::uint32_t round = 0; round < 3; ++round)
      for (std::uint16_t port = 0; port < streams; ++port)
        segs.push_back(tcp_segment(round * 1000, 1000, 0x10, static_cast<std::uint16_t>(50000 + port)));
    for (auto& p : segs) w.add(p.data(), p.size());
    int err;
    w.flush(&err);
    std::map<unsigned, std::vector<std::uint32_t>> starts;  // port -> first sequence of each write
    std::map<unsigned, std::size_t> bytes;
    for (auto& wr : s.writes) {
      const Bytes& h = wr.vnet[1] ? wr.head : wr.payload;  // a lone packet comes whole
      starts[be16(&h[20])].push_back(be32(&h[24]));
      // A lone packet's payload includes its 52 bytes of headers, which are taken off so that only
      // stream data is counted.
      bytes[be16(&h[20])] += wr.payload.size() - (wr.vnet[1] ? 0 : 52);
    }
    // The exact count is checked only for eight streams, where each one ends up in a single write.
    // With nine, only order and completeness are required.
    if (streams == 8) {
      EXPECT_EQ(s.writes.size(), 8u);
    }
    ASSERT_EQ(starts.size(), streams);
    for (auto& [port, seqs] : starts) {
      EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << port;
      EXPECT_EQ(seqs.front(), 0u) << port;
      // Three rounds of 1000 bytes: a smaller total means lost data, a larger one duplicated data.
      EXPECT_EQ(bytes[port], 3000u) << port;
    }
  }
}

TEST(GwTunWrite, PlainWritesKeepEveryPacketAsItCame) {
  Sink s;
  auto w = s.writer(false);
  // These two would form a run if joining were on, so two separate writes show that the switch is
  // obeyed.
  Bytes a = tcp_segment(0, 1000), b = tcp_segment(1000, 1000);
  w.add(a.data(), a.size());
  w.add(b.data(), b.size());
  int err;
  w.flush(&err);
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[1].payload, b);
  // An all-zero header asks for neither checksum nor segmentation, so the packet's own checksums
  // stand.
  EXPECT_EQ(s.writes[1].vnet, Bytes(10, 0));
}

}  // namespace
