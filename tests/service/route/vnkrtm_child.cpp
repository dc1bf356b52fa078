// A service stand-in for the crash tests: applies route packages with the
// route manager, says so on its standard output, and waits to be killed.
//   vnkrtm_child <metric method> <interface index> <package>... [release=N]
// A package is "pkg" followed by "x=A.B.C.D/len" exclusions and
// "r=A.B.C.D/len:priority" routes. release=N releases the N-th package
// after all are applied. Prints "applied <result>..." and then blocks.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/route/vnkrtm.h"
#include "service/vnk/vnk_dev.h"

namespace {

bool parse_prefix(const std::string& text, std::uint32_t* network, std::uint32_t* mask) {
  std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &a) != 1) return false;
  int len = std::atoi(text.c_str() + slash + 1);
  *network = ntohl(a.s_addr);
  *mask = len == 0 ? 0 : ~0u << (32 - len);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  vnkrtm_set_metric_method(std::atoi(argv[1]));
  int if_index = std::atoi(argv[2]);
  if (vnk_init_devname(VNK_PRODUCT_MORVANE) != 0 || vnkrtm_init(VNK_PRODUCT_MORVANE) != 0) return 3;
  std::vector<int> ids;
  int release = 0;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "pkg") {
      ids.push_back(vnkrtm_allocate_route_package(CLASSIC, 0xAC1E0001));  // 172.30.0.1
      if (ids.back() == 0) return 4;
    } else if (a.rfind("x=", 0) == 0) {
      vnkrtm_subnet s{};
      if (ids.empty() || !parse_prefix(a.substr(2), &s.network, &s.mask) || vnkrtm_exclude_subnet(ids.back(), &s))
        return 5;
    } else if (a.rfind("r=", 0) == 0) {
      std::size_t colon = a.find(':');
      vnkrtm_route r{};
      if (ids.empty() || colon == std::string::npos || !parse_prefix(a.substr(2, colon - 2), &r.destination, &r.mask))
        return 6;
      if (vnkrtm_add_route_entry_ex(ids.back(), &r, std::atoi(a.c_str() + colon + 1), nullptr) != 0) return 7;
    } else if (a.rfind("release=", 0) == 0) {
      release = std::atoi(a.c_str() + 8);
    } else {
      return 8;
    }
  }
  std::string said = "applied";
  // Each package is applied once all are planned: the later packages'
  // conflicts are checked against the table as it was before the first.
  for (int id : ids) said += " " + std::to_string(vnkrtm_apply_route_requests(id, if_index));
  if (release > 0 && release <= static_cast<int>(ids.size()))
    said += " released " + std::to_string(vnkrtm_release_route_package(ids[release - 1]));
  std::printf("%s\n", said.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
