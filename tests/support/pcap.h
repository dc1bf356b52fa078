// Reading what tcpdump -w wrote: the frames of a pcap file.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/bytes.h"

namespace qtest {

// Packets of a pcap file (link type Ethernet), each its frame.
inline std::vector<std::vector<std::uint8_t>> pcap_frames(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::uint8_t>> out;
  if (d.size() < 24 || plat::bytes::le32(d.data()) != 0xa1b2c3d4u) return out;
  for (std::size_t at = 24; at + 16 <= d.size();) {
    std::uint32_t n = plat::bytes::le32(d.data() + at + 8);
    if (at + 16 + n > d.size()) break;
    out.emplace_back(d.begin() + at + 16, d.begin() + at + 16 + n);
    at += 16 + n;
  }
  return out;
}

}  // namespace qtest
