// The route manager's planner as pure tables: exclusions cut into aligned
// blocks, conflicts with the routes of a snapshot, and a property check that
// the planned blocks cover exactly the domain minus its exclusions.
#include "service/route/vnkrtm_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Feeds hand-made routes, exclusions and snapshots to the planner and compares the resulting
// change lists, without a route table. A requested route is first cut around its exclusions, then
// each remaining block is checked against the snapshot, which may add more specific routes or
// raise the metric of an existing one. Most checks turn the list into sorted text through
// describe; the random test instead recomputes the covered addresses as intervals. All addresses
// are numbers with the first octet on top, so ranges can be compared directly.
constexpr std::uint32_t kVgw = 0xAC1E0001;  // 172.30.0.1, the virtual gateway
constexpr std::uint32_t kLan = 0xC0A80101;  // 192.168.1.1

std::uint32_t ip(int a, int b, int c, int d) {
  // The casts come before the shifts because an octet of 128 or more, shifted by 24, doesn't fit
  // in an int.
  return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | std::uint32_t(d);
}
// Length 0 needs its own branch: shifting a 32-bit value by 32 is undefined.
std::uint32_t mask(int bits) { return bits == 0 ? 0 : ~0u << (32 - bits); }

std::string text(const vnkrtm_route& r) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u/%d via %u.%u.%u.%u if %d metric %d", r.destination >> 24,
                r.destination >> 16 & 255, r.destination >> 8 & 255, r.destination & 255, __builtin_popcount(r.mask),
                r.gateway >> 24, r.gateway >> 16 & 255, r.gateway >> 8 & 255, r.gateway & 255, r.if_index, r.metric);
  return buf;
}
// "add <route>" or "metric <route> -> <new metric>", in list order.
std::vector<std::string> describe(const vnkrtm_change_list& changes) {
  // Every change must still be in the planned state, as nothing is applied here. For a metric
  // change, value holds the base and the resulting metric is one above it: value 3 is printed as
  // "-> 4".
  std::vector<std::string> out;
  for (const vnkrtm_change& c : changes) {
    EXPECT_EQ(c.state, VNKRTM_PLANNED);
    out.push_back(c.op == VNKRTM_OP_ADD ? "add " + text(c.route)
                                        : "metric " + text(c.route) + " -> " + std::to_string(c.value + 1));
  }
  // Sorting the text frees the expected lists from the planner's order, which puts new entries at
  // the front. Expected lists must therefore be written in sorted order.
  std::sort(out.begin(), out.end());
  return out;
}

// Ranges are inclusive at both ends; the first pair is the route and the second the exclusion.
// Sharing an edge matters: 15-20 in 10-20 is EXCL_ENDS, while 12-18 is EXCL_INSIDE. 21-30 only
// touches 10-20 and is disjoint, and a start above its end is invalid.
TEST(VnkrtmPlan, SubnetRelations) {
  struct Case {
    std::uint32_t s1, e1, s2, e2;
    int want;
  } cases[] = {
      {10, 20, 15, 20, VNKRTM_REL_EXCL_ENDS},   {10, 20, 10, 15, VNKRTM_REL_EXCL_STARTS},
      {10, 20, 12, 18, VNKRTM_REL_EXCL_INSIDE}, {10, 20, 5, 20, VNKRTM_REL_COVER_END},
      {10, 20, 10, 25, VNKRTM_REL_COVER_START}, {10, 20, 5, 25, VNKRTM_REL_COVER},
      {10, 20, 21, 30, VNKRTM_REL_DISJOINT},    {10, 20, 0, 9, VNKRTM_REL_DISJOINT},
      {10, 20, 10, 20, VNKRTM_REL_EQUAL},       {20, 10, 10, 20, VNKRTM_REL_INVALID},
      {10, 20, 15, 25, VNKRTM_REL_PARTIAL},     {10, 20, 5, 15, VNKRTM_REL_PARTIAL},
  };
  for (const Case& c : cases)
    EXPECT_EQ(get_subnets_relation(c.s1, c.e1, c.s2, c.e2), c.want) << c.s1 << "-" << c.e1 << " " << c.s2 << "-" << c.e2;
}

TEST(VnkrtmPlan, PriorityGivesMetric) {
  // Priorities 0 to 3 map to one more than themselves, while 7 and -1 come back unchanged.
  const std::pair<int, int> cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {7, 7}, {-1, -1}};
  for (auto [priority, metric] : cases) EXPECT_EQ(vnkrtm_priority_metric(priority), metric) << priority;
}

TEST(VnkrtmPlan, RangeBlocksAreTheSmallestAlignedCover) {
  // The whole address space is a single block with mask 0. Its size, 2^32, doesn't fit in 32 bits,
  // so this also guards the size arithmetic.
  EXPECT_EQ(vnkrtm_range_blocks(0, 0xFFFFFFFF).size(), 1u);
  EXPECT_EQ(vnkrtm_range_blocks(0, 0xFFFFFFFF)[0].mask, 0u);
  // 10.0.0.1 .. 10.0.0.6: .1/32 .2/31 .4/31 .6/32
  auto b = vnkrtm_range_blocks(ip(10, 0, 0, 1), ip(10, 0, 0, 6));
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].network, ip(10, 0, 0, 1));
  EXPECT_EQ(b[1].mask, mask(31));
  EXPECT_EQ(b[3].network, ip(10, 0, 0, 6));
  // A range ending at the last address: stepping past its block would wrap to 0 in 32 bits, and
  // the loop must still end after one block.
  EXPECT_EQ(vnkrtm_range_blocks(0xFFFFFFFF, 0xFFFFFFFF).size(), 1u);
}

// A row with want_count 0 and an empty want list expects no changes at all. When result is -1, the
// list isn't compared.
struct PlanCase {
  const char* what;
  vnkrtm_route route;                      // through kVgw, interface not known yet
  std::vector<vnkrtm_subnet> exclusions;   // in processing order
  std::vector<vnkrtm_route> snapshot;
  int result;
  std::vector<std::string> want;  // sorted; empty with want_count set: only the count is checked
  std::size_t want_count = 0;
};

TEST(VnkrtmPlan, PlannedChangesForRoutesExclusionsAndExistingRoutes) {
  const vnkrtm_route net8{ip(10, 0, 0, 0), mask(8), kVgw, -1, 1};
  const PlanCase cases[] = {
      {"a /32 cut out of a /8 leaves 24 blocks", net8, {{ip(10, 1, 2, 3), mask(32)}}, {}, 0, {}, 24},
      {"an exclusion equal to the route adds nothing", net8, {{ip(10, 0, 0, 0), mask(8)}}, {}, 0, {}},
      {"an exclusion around the route adds nothing", {ip(10, 1, 0, 0), mask(16), kVgw, -1, 1},
       {{ip(10, 0, 0, 0), mask(8)}}, {}, 0, {}},
      {"a disjoint exclusion leaves the route whole", net8, {{ip(11, 0, 0, 0), mask(8)}}, {}, 0,
       {"add 10.0.0.0/8 via 172.30.0.1 if -1 metric 1"}},
      {"a partially overlapping exclusion fails", net8, {{ip(10, 128, 0, 0), 0xFE8000FF}}, {}, -1, {}},
      {"an exclusion at the start leaves the upper half", net8, {{ip(10, 0, 0, 0), mask(9)}}, {}, 0,
       {"add 10.128.0.0/9 via 172.30.0.1 if -1 metric 1"}},
      {"a more specific existing route through a gateway gives two halves", net8, {},
       {{ip(10, 1, 0, 0), mask(16), kLan, 2, 1}}, 0,
       {"add 10.0.0.0/8 via 172.30.0.1 if -1 metric 1", "add 10.1.0.0/17 via 172.30.0.1 if -1 metric 1",
        "add 10.1.128.0/17 via 172.30.0.1 if -1 metric 1"}},
      {"a more specific existing route without a gateway changes nothing", net8, {},
       {{ip(10, 1, 0, 0), mask(16), 0, 2, 1}}, 0, {"add 10.0.0.0/8 via 172.30.0.1 if -1 metric 1"}},
      {"a less specific existing route loses anyway", {ip(10, 1, 0, 0), mask(16), kVgw, -1, 1}, {}, {{0, 0, kLan, 2, 0}},
       0, {"add 10.1.0.0/16 via 172.30.0.1 if -1 metric 1"}},
      {"an equal prefix with a worse metric changes nothing", net8, {}, {{ip(10, 0, 0, 0), mask(8), kLan, 2, 5}}, 0,
       {"add 10.0.0.0/8 via 172.30.0.1 if -1 metric 1"}},
      {"an equal prefix with an equal metric is broken into halves", net8, {}, {{ip(10, 0, 0, 0), mask(8), kLan, 2, 1}},
       0,
       {"add 10.0.0.0/8 via 172.30.0.1 if -1 metric 1", "add 10.0.0.0/9 via 172.30.0.1 if -1 metric 1",
        "add 10.128.0.0/9 via 172.30.0.1 if -1 metric 1"}},
      {"an equal host route gets a metric above the new route's", {ip(10, 5, 5, 5), mask(32), kVgw, -1, 1}, {},
       {{ip(10, 5, 5, 5), mask(32), kLan, 2, 1}}, 0,
       {"add 10.5.5.5/32 via 172.30.0.1 if -1 metric 1", "metric 10.5.5.5/32 via 192.168.1.1 if 2 metric 1 -> 2"}},
      {"an equal host route below a metric-3 route goes above it", {ip(10, 5, 5, 5), mask(32), kVgw, -1, 3}, {},
       {{ip(10, 5, 5, 5), mask(32), kLan, 2, 1}}, 0,
       {"add 10.5.5.5/32 via 172.30.0.1 if -1 metric 3", "metric 10.5.5.5/32 via 192.168.1.1 if 2 metric 1 -> 4"}},
      {"a host route inside the new route: the host block and a metric change", {ip(10, 0, 0, 0), mask(8), kVgw, -1, 3},
       {}, {{ip(10, 1, 2, 3), mask(32), kLan, 2, 1}}, 0,
       {"add 10.0.0.0/8 via 172.30.0.1 if -1 metric 3", "add 10.1.2.3/32 via 172.30.0.1 if -1 metric 3",
        "metric 10.1.2.3/32 via 192.168.1.1 if 2 metric 1 -> 4"}},
      {"a default route through the virtual gateway over the LAN's default route", {0, 0, kVgw, -1, 1}, {},
       {{0, 0, kLan, 2, 0}}, 0,
       {"add 0.0.0.0/0 via 172.30.0.1 if -1 metric 1", "add 0.0.0.0/1 via 172.30.0.1 if -1 metric 1",
        "add 128.0.0.0/1 via 172.30.0.1 if -1 metric 1"}},
      {"loopback, multicast and broadcast routes never conflict", net8, {},
       {{ip(127, 0, 0, 0), mask(8), kLan, 2, 0},
        {ip(10, 1, 0, 0), mask(16), ip(127, 0, 0, 1), 2, 0},
        {ip(224, 0, 0, 0), mask(4), kLan, 2, 0},
        {ip(255, 255, 255, 255), mask(32), kLan, 2, 0}},
       0, {"add 10.0.0.0/8 via 172.30.0.1 if -1 metric 1"}},
      {"a route through the same gateway and interface is no conflict", {ip(10, 0, 0, 0), mask(8), kVgw, 7, 1}, {},
       {{ip(10, 1, 0, 0), mask(16), kVgw, 7, 1}}, 0, {"add 10.0.0.0/8 via 172.30.0.1 if 7 metric 1"}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    vnkrtm_change_list changes;
    EXPECT_EQ(compute_rt_entries_without_exclusion_and_add(&changes, c.snapshot, c.route, c.exclusions), c.result);
    // The 24-block row is checked by count only; a separate test below looks at its blocks.
    if (c.want_count) {
      EXPECT_EQ(changes.size(), c.want_count);
    } else if (c.result == 0) {
      EXPECT_EQ(describe(changes), c.want);
    }
  }
}

TEST(VnkrtmPlan, ASlash32CutOutOfASlash8LeavesEveryOtherAddress) {
  vnkrtm_change_list changes;
  ASSERT_EQ(compute_rt_entries_without_exclusion_and_add(&changes, {}, {ip(10, 0, 0, 0), mask(8), kVgw, -1, 1},
                                                         {{ip(10, 1, 2, 3), mask(32)}}),
            0);
  ASSERT_EQ(changes.size(), 24u);
  // Cutting one address out of a /8 halves the block holding it again and again, keeping the other
  // half each time: a /9, a /10 and so on down to a /32, which makes 24 blocks.
  std::set<int> lengths;
  std::uint64_t total = 0;
  for (const vnkrtm_change& c : changes) {
    // Masking the excluded address to the block's length gives the block's own network exactly
    // when the block contains it.
    EXPECT_NE(c.route.destination, ip(10, 1, 2, 3) & c.route.mask) << text(c.route);
    lengths.insert(__builtin_popcount(c.route.mask));
    total += std::uint64_t{1} << (32 - __builtin_popcount(c.route.mask));
  }
  EXPECT_EQ(lengths.size(), 24u);  // one block of each length /9 .. /32
  // The sizes 2^23 + 2^22 + ... + 1 add up to 2^24 - 1, the size of a /8 less the one excluded
  // address.
  EXPECT_EQ(total, (std::uint64_t{1} << 24) - 1);
}

TEST(VnkrtmPlan, EqualEntriesArePlannedOnce) {
  vnkrtm_change_list changes;
  vnkrtm_snapshot snapshot{{ip(10, 1, 0, 0), mask(16), kLan, 2, 1}};
  add_rt_entry(&changes, snapshot, {ip(10, 0, 0, 0), mask(8), kVgw, -1, 1});
  add_rt_entry(&changes, snapshot, {ip(10, 0, 0, 0), mask(8), kVgw, -1, 1});
  // The first call plans the /8 and two /17 routes against the existing /16. The second call
  // yields the same three and must add none of them again.
  EXPECT_EQ(changes.size(), 3u);
  // New entries go to the front.
  add_rt_entry(&changes, snapshot, {ip(11, 0, 0, 0), mask(8), kVgw, -1, 1});
  EXPECT_EQ(changes.front().route.destination, ip(11, 0, 0, 0));
}

// One existing host route under two new routes: its metric change keeps
// the higher base, so it ends above both.
TEST(VnkrtmPlan, TwoMetricChangesOfOneRouteKeepTheHigher) {
  vnkrtm_change_list changes;
  vnkrtm_snapshot snapshot{{ip(10, 1, 2, 3), mask(32), kLan, 2, 1}};
  // This call sets the base to 3. The /8 with metric 1 that follows would ask only for base 1, and
  // accepting that would leave the existing route at 2, ahead of the new host route with metric 3.
  add_rt_entry(&changes, snapshot, {ip(10, 1, 2, 3), mask(32), kVgw, -1, 3});
  add_rt_entry(&changes, snapshot, {ip(10, 0, 0, 0), mask(8), kVgw, -1, 1});
  EXPECT_EQ(describe(changes), (std::vector<std::string>{"add 10.0.0.0/8 via 172.30.0.1 if -1 metric 1",
                                                         "add 10.1.2.3/32 via 172.30.0.1 if -1 metric 1",
                                                         "add 10.1.2.3/32 via 172.30.0.1 if -1 metric 3",
                                                         "metric 10.1.2.3/32 via 192.168.1.1 if 2 metric 1 -> 4"}));
}

// Planned blocks of random domains minus random exclusions (nested,
// overlapping each other, outside the domain) are pairwise disjoint, lie in
// the domain, avoid every exclusion, and add up to the domain's size minus
// the excluded part: so they cover exactly the domain minus the exclusions.
TEST(VnkrtmPlan, BlocksCoverExactlyTheDomainMinusTheExclusions) {
  // The fixed seed gives the same rounds in every run, so a round number reported by a failure can
  // be reproduced. Adding or removing a draw changes all cases after it.
  std::mt19937 rng(20261219);
  for (int round = 0; round < 400; ++round) {
    // Domain lengths run from /8 to /28. Both bounds below are inclusive and held in 64 bits, so
    // sizes and ends can be added without wrapping.
    int dlen = 8 + static_cast<int>(rng() % 21);
    std::uint32_t dom = rng() & mask(dlen);
    std::uint64_t dlo = dom, dhi = std::uint64_t(dom) + (std::uint64_t{1} << (32 - dlen)) - 1;
    std::vector<vnkrtm_subnet> ex;
    int n = static_cast<int>(rng() % 11);
    for (int i = 0; i < n; ++i) {
      // Normally a length from the domain's own up to /32, so that an exclusion inside the domain
      // may equal it or be a part of it. About one in eight is made 1 to 4 bits shorter instead.
      int len = dlen + static_cast<int>(rng() % (33 - dlen));
      if (rng() % 8 == 0) len = std::max(1, dlen - 1 - static_cast<int>(rng() % 4));  // around or disjoint
      // About one exclusion in four starts at a random address and will often miss the domain; the
      // others get the domain's network with random host bits.
      std::uint32_t at = rng() % 4 == 0 ? static_cast<std::uint32_t>(rng()) : dom | (rng() & ~mask(dlen));
      // Masking clears the host bits. With true prefix masks, two ranges are either nested or
      // disjoint, so the partial overlap that fails the planner can't arise and the call below
      // must return 0.
      ex.push_back({at & mask(len), mask(len)});
    }
    SCOPED_TRACE("round " + std::to_string(round));
    vnkrtm_change_list changes;
    ASSERT_EQ(compute_rt_entries_without_exclusion_and_add(&changes, {}, {dom, mask(dlen), kVgw, -1, 1}, ex), 0);
    // The excluded part of the domain, as merged intervals.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cut;
    for (const vnkrtm_subnet& e : ex) {
      std::uint64_t lo = e.network, hi = std::uint64_t(e.network | ~e.mask);
      // Only the part inside the domain counts. An exclusion wholly outside ends up with lo above
      // hi and is dropped.
      lo = std::max(lo, dlo);
      hi = std::min(hi, dhi);
      if (lo <= hi) cut.emplace_back(lo, hi);
    }
    std::sort(cut.begin(), cut.end());
    // Sweeps the sorted intervals and counts each address once. For 10-19 and then 15-24, the
    // first adds 10 and the second only 24 - 19 = 5, so 15 in all; an interval nested in an
    // earlier one adds nothing. The flag is needed because reach starts at 0, and a first interval
    // beginning at address 0 would otherwise pass for an overlap.
    std::uint64_t excluded = 0, reach = 0;
    bool any = false;
    for (auto [lo, hi] : cut) {
      if (any && lo <= reach) {
        if (hi > reach) excluded += hi - reach, reach = hi;
      } else {
        excluded += hi - lo + 1, reach = hi, any = true;
      }
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
    std::uint64_t covered = 0;
    for (const vnkrtm_change& c : changes) {
      // The snapshot is empty, so there is no existing route whose metric could change.
      ASSERT_EQ(c.op, VNKRTM_OP_ADD);
      std::uint64_t lo = c.route.destination, hi = std::uint64_t(c.route.destination | ~c.route.mask);
      ASSERT_EQ(c.route.destination & ~c.route.mask, 0u);
      ASSERT_TRUE(lo >= dlo && hi <= dhi) << text(c.route);
      // The block must end before the exclusion starts or start after it ends. This uses the
      // exclusions as drawn, not the merged intervals, so it doesn't depend on the sweep above.
      for (const vnkrtm_subnet& e : ex)
        ASSERT_TRUE(hi < e.network || lo > std::uint64_t(e.network | ~e.mask)) << text(c.route);
      blocks.emplace_back(lo, hi);
      covered += hi - lo + 1;
    }
    std::sort(blocks.begin(), blocks.end());
    // After sorting, comparing neighbours is enough to prove that no two blocks overlap. The loop
    // starts at 1, so an empty or single-block list passes.
    for (std::size_t i = 1; i < blocks.size(); ++i) ASSERT_GT(blocks[i].first, blocks[i - 1].second);
    // Blocks that are disjoint, inside the domain and clear of every exclusion can reach this
    // total only by covering everything else. If the whole domain is excluded, both sides are 0.
    EXPECT_EQ(covered, dhi - dlo + 1 - excluded);
  }
}

}  // namespace
