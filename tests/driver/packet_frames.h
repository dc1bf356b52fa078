// Frames for the tests of the adapter's DHCP server and ARP proxy: an
// interface configuration block, DHCP requests as a host would send them,
// ARP frames, a reading of a reply's options, and a pcap file writer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/vnk/vnk_ioctl.h"
#include "platform/base/bytes.h"

namespace qtest {

namespace pbytes = plat::bytes;

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kVnkMac[6] = {0x02, 0xA1, 0x5E, 0x0B, 0x0C, 0x01};
inline constexpr std::uint8_t kNextHopMac[6] = {0x02, 0x50, 0x00, 0x00, 0x00, 0x99};

// 10.20.30.40/255.255.255.0, server 10.20.30.1, MTU 1350, lease 3600,
// T1 1800, T2 3150, unless changed.
struct IfConfig {
  std::uint32_t address = 0x0A141E28;
  std::uint32_t mask = 0xFFFFFF00;
  std::uint32_t server = 0x0A141E01;
  std::uint16_t mtu = 1350;
  std::uint32_t lease = 3600, t1 = 1800, t2 = 3150;
  std::vector<std::uint32_t> dns;
  std::vector<std::string> domains;
  std::vector<std::uint32_t> wins;
  // Counts written instead of the list sizes when >= 0.
  int dns_count = -1, domain_count = -1, wins_count = -1;

  Bytes block() const {
    Bytes b(VNK_IF_CONFIG_SIZE, 0);
    pbytes::put_le32(&b[VNK_IFCFG_ADDRESS], address);
    pbytes::put_le32(&b[VNK_IFCFG_MASK], mask);
    pbytes::put_le32(&b[VNK_IFCFG_SERVER], server);
    pbytes::put_le16(&b[VNK_IFCFG_MTU], mtu);
    pbytes::put_le32(&b[VNK_IFCFG_LEASE], lease);
    pbytes::put_le32(&b[VNK_IFCFG_T1], t1);
    pbytes::put_le32(&b[VNK_IFCFG_T2], t2);
    b[VNK_IFCFG_DNS_COUNT] = static_cast<std::uint8_t>(dns_count >= 0 ? dns_count : int(dns.size()));
    for (std::size_t i = 0; i < dns.size() && i < 5; ++i) pbytes::put_le32(&b[VNK_IFCFG_DNS + 4 * i], dns[i]);
    b[VNK_IFCFG_DOMAIN_COUNT] = static_cast<std::uint8_t>(domain_count >= 0 ? domain_count : int(domains.size()));
    for (std::size_t i = 0; i < domains.size() && i < 5; ++i)
      std::memcpy(&b[VNK_IFCFG_DOMAINS + i * VNK_IFCFG_DOMAIN_SIZE], domains[i].data(),
                  std::min<std::size_t>(domains[i].size(), VNK_IFCFG_DOMAIN_SIZE));
    b[VNK_IFCFG_WINS_COUNT] = static_cast<std::uint8_t>(wins_count >= 0 ? wins_count : int(wins.size()));
    for (std::size_t i = 0; i < wins.size() && i < 5; ++i) pbytes::put_le32(&b[VNK_IFCFG_WINS + 4 * i], wins[i]);
    return b;
  }
};

// One DHCP option of a request.
struct Opt {
  std::uint8_t code;
  Bytes value;
};

inline Bytes be32_bytes(std::uint32_t v) {
  Bytes b(4);
  pbytes::put_be32(b.data(), v);
  return b;
}

// A host's request: Ethernet broadcast from kVnkMac, IPv4 0.0.0.0 ->
// 255.255.255.255, UDP 68 -> 67, BOOTP op 1 with xid 0x11223344, the given
// ciaddr, the magic cookie (unless `cookie` is false), option 53 when
// `type` is not 0, the options, and 255.
inline Bytes dhcp_request(int type, std::vector<Opt> opts = {}, std::uint32_t ciaddr = 0, bool cookie = true) {
  Bytes bootp(236, 0);
  bootp[0] = 1;
  bootp[1] = 1;
  bootp[2] = 6;
  pbytes::put_be32(&bootp[4], 0x11223344);
  pbytes::put_be32(&bootp[12], ciaddr);
  std::memcpy(&bootp[28], kVnkMac, 6);
  if (cookie) {
    Bytes c = be32_bytes(0x63825363);
    bootp.insert(bootp.end(), c.begin(), c.end());
    if (type) bootp.insert(bootp.end(), {53, 1, static_cast<std::uint8_t>(type)});
    for (const Opt& o : opts) {
      bootp.push_back(o.code);
      bootp.push_back(static_cast<std::uint8_t>(o.value.size()));
      bootp.insert(bootp.end(), o.value.begin(), o.value.end());
    }
    bootp.push_back(255);
  }
  Bytes f(14 + 20 + 8, 0);
  std::memset(&f[0], 0xFF, 6);
  std::memcpy(&f[6], kVnkMac, 6);
  pbytes::put_be16(&f[12], 0x0800);
  std::uint8_t* ip = &f[14];
  ip[0] = 0x45;
  pbytes::put_be16(ip + 2, static_cast<std::uint16_t>(20 + 8 + bootp.size()));
  ip[8] = 64;
  ip[9] = 17;
  pbytes::put_be32(ip + 16, 0xFFFFFFFF);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += std::uint32_t(ip[i]) << 8 | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  pbytes::put_be16(ip + 10, static_cast<std::uint16_t>(~sum));
  std::uint8_t* udp = &f[34];
  pbytes::put_be16(udp, 68);
  pbytes::put_be16(udp + 2, 67);
  pbytes::put_be16(udp + 4, static_cast<std::uint16_t>(8 + bootp.size()));
  f.insert(f.end(), bootp.begin(), bootp.end());
  return f;
}

// An ARP frame (42 bytes, or padded with zeros to `pad_to`).
inline Bytes arp_frame(int oper, std::uint32_t spa, std::uint32_t tpa, std::size_t pad_to = 42) {
  Bytes f(42, 0);
  std::memset(&f[0], 0xFF, 6);
  std::memcpy(&f[6], kVnkMac, 6);
  pbytes::put_be16(&f[12], 0x0806);
  pbytes::put_be16(&f[14], 1);
  pbytes::put_be16(&f[16], 0x0800);
  f[18] = 6;
  f[19] = 4;
  pbytes::put_be16(&f[20], static_cast<std::uint16_t>(oper));
  std::memcpy(&f[22], kVnkMac, 6);
  pbytes::put_be32(&f[28], spa);
  pbytes::put_be32(&f[38], tpa);
  if (pad_to > f.size()) f.resize(pad_to, 0);
  return f;
}

// The options of a reply frame (from its Ethernet header) in their order.
inline std::vector<Opt> reply_options(const std::uint8_t* frame, std::size_t length) {
  std::vector<Opt> out;
  std::size_t at = 14 + 20 + 8 + 240;
  while (at < length && frame[at] != 255) {
    if (frame[at] == 0) {
      ++at;
      continue;
    }
    std::size_t n = frame[at + 1];
    out.push_back({frame[at], Bytes(frame + at + 2, frame + at + 2 + n)});
    at += 2 + n;
  }
  return out;
}

// Writes frames as a pcap file (Ethernet link type).
inline bool write_pcap(const std::string& path, const std::vector<Bytes>& frames) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::uint8_t h[24] = {};
  pbytes::put_le32(h, 0xA1B2C3D4);
  pbytes::put_le16(h + 4, 2);
  pbytes::put_le16(h + 6, 4);
  pbytes::put_le32(h + 16, 65535);
  pbytes::put_le32(h + 20, 1);
  std::fwrite(h, 1, sizeof h, f);
  std::uint32_t t = 1;
  for (const Bytes& fr : frames) {
    std::uint8_t r[16] = {};
    pbytes::put_le32(r, t++);
    pbytes::put_le32(r + 8, static_cast<std::uint32_t>(fr.size()));
    pbytes::put_le32(r + 12, static_cast<std::uint32_t>(fr.size()));
    std::fwrite(r, 1, sizeof r, f);
    std::fwrite(fr.data(), 1, fr.size(), f);
  }
  return std::fclose(f) == 0;
}

}  // namespace qtest
