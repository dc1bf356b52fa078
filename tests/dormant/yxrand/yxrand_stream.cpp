// Prints the generator's output for a given registry state, with a fixed
// clock and a fixed system random source, for the model test:
//   yxrand_stream <now> <entropy_time|-> <seed hex> <bytes>
// Lines: "out <hex>", "entropy <hex>", "entropy_time <n>" (or "-").
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dormant/yxrand/yxrand.h"
#include "dormant/yxrand/yxrand_testing.h"
#include "platform/base/bytes.h"
#include "platform/reg/reg.h"

namespace {

namespace reg = plat::reg;

uint32_t g_now = 0;
// Number of calls so far; it enters each byte, so two successive draws differ and do not look like
// a stuck source.
int g_calls = 0;

uint32_t now() { return g_now; }

// Byte i of call c: (7 i + 31 c + 3) mod 256.
int fixed_random(unsigned char* buffer, int n) {
  // The cast does the reduction: call 0 starts 3, 10, 17 and call 1 starts 34, 41, 48.
  for (int i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(7 * i + 31 * g_calls + 3);
  ++g_calls;
  return n;
}

void print_hex(const char* label, const unsigned char* p, size_t n) {
  std::printf("%s ", label);
  for (size_t i = 0; i < n; ++i) std::printf("%02x", p[i]);
  std::printf("\n");
}

bool set(reg::HKEY key, const char* name, plat::DWORD type, const void* data, size_t n) {
  return reg::set_value(key, name, type, data, static_cast<plat::DWORD>(n)) == 0;
}

}  // namespace

// The exit status tells the failures apart: 2 for wrong usage, 3 for a registry that could not be
// set up, 4 when the generator gave no bytes, 5 when the seed could not be read back.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s now entropy_time|- seed_hex bytes\n", argv[0]);
    return 2;
  }
  g_now = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  std::string hex = argv[3];
  std::vector<unsigned char> seed;
  // Two digits make one byte; an odd last digit is ignored, and an empty argument gives an empty
  // seed.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    seed.push_back(static_cast<unsigned char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  int n = std::atoi(argv[4]);

  reg::HKEY key = nullptr;
  if (reg::create_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zorquin\\PRNG", 0, reg::KEY_ALL_ACCESS, &key, nullptr))
    return 3;
  plat::DWORD one = 1;
  bool ok = set(key, "initialized", reg::REG_DWORD, &one, 4) && set(key, "entropy", reg::REG_BINARY, seed.data(), seed.size());
  // With "-" the value is not created at all, which differs from a stored time of zero.
  if (std::string(argv[2]) != "-") {
    unsigned char t[4];
    plat::bytes::put_le32(t, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    ok = ok && set(key, "entropy_time", reg::REG_BINARY, t, 4);
  }
  if (!ok) return 3;

  yxrand_startup();
  // Both replacements must be in place before the first yxrand_bytes, which sets the generator up
  // and may draw from the source and read the clock.
  yxrand_testing_set_clock(now);
  yxrand_testing_set_system_random(fixed_random);
  std::vector<unsigned char> out(static_cast<size_t>(n));
  if (yxrand_bytes(out.data(), n) != 1) return 4;
  print_hex("out", out.data(), out.size());

  unsigned char buf[2048];
  plat::DWORD size = sizeof(buf);
  // Read after the draw, so this shows the seed the generator left in the registry and not the one
  // given on the command line.
  if (reg::query_value(key, "entropy", nullptr, buf, &size) != 0) return 5;
  print_hex("entropy", buf, size);
  // query_value overwrites size with the length it found, so the full capacity must be restored
  // before the next query.
  size = sizeof(buf);
  if (reg::query_value(key, "entropy_time", nullptr, buf, &size) == 0 && size == 4)
    std::printf("entropy_time %u\n", plat::bytes::le32(buf));
  else
    std::printf("entropy_time -\n");
  reg::close_key(key);
  return 0;
}
