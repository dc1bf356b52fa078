// Pieces both adapter benchmarks use: a private network namespace and
// state root, medians, and a UDP packet to send or inject.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/bytes.h"

inline int bench_sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Moves the process into a network namespace of its own (loopback up, no
// IPv6 chatter) and a fresh state root under /tmp → the root's path, or
// empty (with the reason printed) when that is not possible.
inline std::string bench_enter(const char* program) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "%s: needs root (TAP devices and a network namespace)\n", program);
    return {};
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return {};
  }
  bench_sh("ip link set lo up; sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
  std::string root = std::string("/tmp/") + program + ".XXXXXX";
  if (!mkdtemp(root.data())) {
    std::perror("mkdtemp");
    return {};
  }
  setenv("QUILLAN_ROOT", root.c_str(), 1);
  return root;
}

inline double bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// An IPv4/UDP packet of `total` bytes from src to dst (host order), port 9
// to port 9, zero payload and no UDP checksum.
inline std::vector<std::uint8_t> bench_udp_packet(std::uint32_t src, std::uint32_t dst, int total) {
  namespace bytes = plat::bytes;
  std::vector<std::uint8_t> p(static_cast<std::size_t>(total), 0);
  p[0] = 0x45;
  bytes::put_be16(p.data() + 2, static_cast<std::uint16_t>(total));
  p[8] = 64;
  p[9] = 17;
  bytes::put_be32(p.data() + 12, src);
  bytes::put_be32(p.data() + 16, dst);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += bytes::be16(p.data() + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  bytes::put_be16(p.data() + 10, static_cast<std::uint16_t>(~sum));
  bytes::put_be16(p.data() + 20, 9);
  bytes::put_be16(p.data() + 22, 9);
  bytes::put_be16(p.data() + 24, static_cast<std::uint16_t>(total - 20));
  return p;
}
