// A second process for the registry tests.
//   reg_child writer <subkey of HKLM> <n>: sets DWORD values v0..v<n-1> and,
//     after each, "count" to how many are set; one call per change.
//   reg_child churn <subkey of HKLM>: replaces 64 KiB values in a loop and
//     prints a dot after each, until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/reg/reg.h"

using namespace plat::reg;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  HKEY key;
  if (create_key(HKEY_LOCAL_MACHINE, argv[2], 0, KEY_ALL_ACCESS, &key, nullptr)) return 1;
  if (mode == "writer" && argc == 4) {
    int n = std::atoi(argv[3]);
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(n); ++i) {
      std::string name = "v" + std::to_string(i);
      std::uint32_t count = i + 1;
      if (set_value(key, name.c_str(), REG_DWORD, &i, 4)) return 1;
      if (set_value(key, "count", REG_DWORD, &count, 4)) return 1;
    }
    return close_key(key) ? 1 : 0;
  }
  if (mode == "churn") {
    std::vector<unsigned char> data(64 * 1024);
    for (std::uint32_t i = 0;; ++i) {
      std::memset(data.data(), static_cast<int>(i & 0xff), data.size());
      std::memcpy(data.data(), &i, 4);
      std::string name = "big" + std::to_string(i % 50);
      if (set_value(key, name.c_str(), REG_BINARY, data.data(), static_cast<plat::DWORD>(data.size()))) return 1;
      std::fputc('.', stdout);
      std::fflush(stdout);
    }
  }
  return 2;
}
