// The blocks of random ranges, checked against python's
// ipaddress.summarize_address_range, which gives the fewest CIDR blocks that
// cover a range.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "service/protocol/vell_protocol.h"
#include "tests/support/state_root.h"

namespace {

TEST(RangeBlocksCrossCheck, SameBlocksAsPythonSummarize) {
  qtest::StateRoot dir;
  // A fixed seed gives the same ranges on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {
      {0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}, {0, 0xFFFFFFFE}, {0xFFFFFF00, 0xFFFFFFFF}, {0x0A000005, 0x0A00000A}};
  for (int i = 0; i < 300; i++) {
    std::uint32_t a = rng(), b = rng();
    // The sum may wrap past the end of the address space. The swap below then turns the pair into
    // a long range, so no range runs backwards.
    if (i % 3 == 0) b = a + (rng() % 5000);  // short ranges too
    if (b < a) std::swap(a, b);
    ranges.push_back({a, b});
  }
  std::string input;
  for (auto [f, t] : ranges) input += std::to_string(f) + " " + std::to_string(t) + "\n";
  const std::string in_path = dir.path() + "/ranges.txt";
  qtest::write_file(in_path, input);
  // Prints one line for each range, each block as address/mask in plain decimal, the same form
  // that is built from the C++ result below.
  const std::string script =
      "import ipaddress,sys\n"
      "for line in open(sys.argv[1]):\n"
      "    f,t=map(int,line.split())\n"
      "    nets=ipaddress.summarize_address_range(ipaddress.IPv4Address(f),ipaddress.IPv4Address(t))\n"
      "    print(' '.join('%d/%d'%(int(n.network_address),int(n.netmask)) for n in nets))\n";
  const std::string py_path = dir.path() + "/summarize.py";
  qtest::write_file(py_path, script);
  FILE* p = popen(("/usr/bin/python3 " + py_path + " " + in_path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  char buf[8192];
  std::string cur;
  while (fgets(buf, sizeof buf, p)) {
    // A line longer than the buffer arrives in pieces, which are joined until the newline comes.
    cur += buf;
    if (!cur.empty() && cur.back() == '\n') {
      cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    }
  }
  ASSERT_EQ(pclose(p), 0);
  ASSERT_EQ(lines.size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); i++) {
    std::set<std::string> expected;
    size_t at = 0;
    const std::string& l = lines[i];
    while (at < l.size()) {
      size_t sp = l.find(' ', at);
      if (sp == std::string::npos) sp = l.size();
      expected.insert(l.substr(at, sp - at));
      at = sp + 1;
    }
    // The call without an output array only counts, which sizes the vector for the second call.
    int n = range_to_blocks(ranges[i].first, ranges[i].second, nullptr);
    std::vector<vell_block> blocks(n);
    range_to_blocks(ranges[i].first, ranges[i].second, blocks.data());
    std::set<std::string> got;
    for (const vell_block& b : blocks) got.insert(std::to_string(b.address) + "/" + std::to_string(b.mask));
    EXPECT_EQ(got, expected) << "range " << ranges[i].first << " .. " << ranges[i].second;
    // A block given twice would vanish in the set, so the count is compared as well.
    EXPECT_EQ(static_cast<size_t>(n), expected.size());
  }
}

}  // namespace
