// Block planning of the route manager: exclusions cut out of a route as
// aligned blocks, and the changes that keep an existing route from winning
// over a new one.
#include "service/route/vnkrtm_plan.h"

#include <algorithm>
#include <bit>

#include "foundation/log/qxerror.h"

namespace {

constexpr const char* kTopic = "vnk_rtm";

std::uint32_t range_start(std::uint32_t network, std::uint32_t mask) { return network & mask; }
std::uint32_t range_end(std::uint32_t network, std::uint32_t mask) { return network | ~mask; }
// Lengths 0 and 32 are handled apart because shifting a 32-bit value by 32 is undefined. Length 9
// gives 0xFF800000.
std::uint32_t mask_of_length(int bits) { return bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~0u << (32 - bits); }
// Counts the one bits, which is the prefix length as long as the ones are contiguous from the top;
// the comparisons of lengths below rest on that.
int prefix_length(std::uint32_t mask) { return std::popcount(mask); }

// Keeps one entry per route, with the metric as part of the comparison. When the route is already
// listed under another operation, the earlier entry stays and the new request is dropped. A walk
// from the front meets the changes in the reverse order of their planning.
void insert_change(vnkrtm_change_list* changes, const vnkrtm_route& route, int op, int value) {
  for (vnkrtm_change& c : *changes)
    if (vnkrtm_same_route(c.route, route)) {
      // Two metric changes of one route: the higher one keeps both new
      // routes ahead of it.
      if (c.op == VNKRTM_OP_SET_METRIC && op == VNKRTM_OP_SET_METRIC && value > c.value) c.value = value;
      return;
    }
  changes->push_front(vnkrtm_change{route, op, VNKRTM_PLANNED, value});
}

// A metric change of `existing` whose new metric (value + 1) is above both
// its own metric and the new route's, so that the new route wins.
void plan_metric_change(vnkrtm_change_list* changes, const vnkrtm_route& existing, int new_metric) {
  insert_change(changes, existing, VNKRTM_OP_SET_METRIC, std::max(existing.metric, new_metric));
}

// A block through the new route's gateway that wins over `existing`: a host
// block as it is, with a metric change of the existing route; any other
// block as its two halves, each more specific than the existing route.
void two_halves(vnkrtm_change_list* changes, const vnkrtm_route& block, const vnkrtm_route& existing) {
  // A /32 has no halves, so the mask can't decide here and the metric has to.
  if (block.mask == 0xFFFFFFFFu) {
    insert_change(changes, block, VNKRTM_OP_ADD, 0);
    plan_metric_change(changes, existing, block.metric);
    return;
  }
  vnkrtm_route half = block;
  half.mask = mask_of_length(prefix_length(block.mask) + 1);
  half.destination = range_start(block.destination, block.mask);
  insert_change(changes, half, VNKRTM_OP_ADD, 0);
  half.destination = range_end(half.destination, half.mask) + 1;
  insert_change(changes, half, VNKRTM_OP_ADD, 0);
}

bool never_conflicts(const vnkrtm_route& e) {
  const char* fn = "get_conflict_overlap_route";
  if (e.destination == 0x7F000000u || e.gateway == 0x7F000001u) {
    QX_LOG(kTopic, 3, 0, "%s: Internal address\n", fn);
    return true;
  }
  if (e.destination == 0xFFFFFFFFu || e.destination == 0x7FFFFFFFu ||
      ((e.destination | e.mask) == 0xFFFFFFFFu && e.mask != 0xFFFFFFFFu) || e.destination == 0xE0000000u) {
    QX_LOG(kTopic, 3, 0, "%s: Broadcast", fn);
    return true;
  }
  return false;
}

// The changes that the existing route `e` needs so that the new route `n`
// is the one used over their common addresses.
void get_conflict_overlap_route(vnkrtm_change_list* changes, const vnkrtm_route& n, const vnkrtm_route& e) {
  const char* fn = "get_conflict_overlap_route";
  if (never_conflicts(e)) return;
  // The whole route identifies a route: the same gateway and interface.
  if (n.gateway == e.gateway && n.if_index == e.if_index) {
    QX_LOG(kTopic, 3, 0, "%s: No conflict, same gw and ifn", fn);
    return;
  }
  std::uint32_t ns = range_start(n.destination, n.mask), ne = range_end(n.destination, n.mask);
  std::uint32_t es = range_start(e.destination, e.mask), ee = range_end(e.destination, e.mask);
  if (ne < es || ee < ns) {
    QX_LOG(kTopic, 3, 0, "%s: No conflict, no overlaping ip's\n", fn);
    return;
  }
  int nl = prefix_length(n.mask), rl = prefix_length(e.mask);
  // Route lookup prefers the longest prefix whatever the metrics are, so a new route with the
  // longer mask wins as it is.
  if (rl < nl) {
    QX_LOG(kTopic, 3, 0, "%s: Conflict, but no need to change anything in the routing table(more specific netmask)\n",
           fn);
    return;
  }
  // Overlapping blocks of equal length are the same range, so the metric decides. A tie doesn't
  // let the new route win and falls through to a change.
  if (rl == nl) {
    if (n.metric < e.metric) {
      QX_LOG(kTopic, 3, 0, "%s: Conflict, but no need to change anything in the routing table(better metric)\n", fn);
      return;
    }
    if (e.mask == 0xFFFFFFFFu) {
      QX_LOG(kTopic, 3, 0, "%s: Host Conflict, but it can resolved by changing the metric\n", fn);
      plan_metric_change(changes, e, n.metric);
      return;
    }
    QX_LOG(kTopic, 3, 0, "%s: Conflict, but it can resolved by breaking the subnet\n", fn);
    vnkrtm_route block{e.destination, e.mask, n.gateway, n.if_index, n.metric};
    two_halves(changes, block, e);
    return;
  }
  // Here the existing route is the more specific one. Without a gateway it is left alone and keeps
  // winning over its own addresses.
  if (e.gateway == 0) return;
  std::uint32_t start = std::max(ns, es), end = std::min(ne, ee);
  std::uint32_t mask = mask_of_length(32 - static_cast<int>(std::bit_width(end - start)));
  QX_LOG(kTopic, 3, 0, "%s: Conflict, new route entry will be needed: %x/%x", fn, start & mask, mask);
  vnkrtm_route block{start & mask, mask, n.gateway, n.if_index, n.metric};
  two_halves(changes, block, e);
}

}  // namespace

bool vnkrtm_same_route(const vnkrtm_route& a, const vnkrtm_route& b) {
  return a.destination == b.destination && a.mask == b.mask && a.gateway == b.gateway && a.if_index == b.if_index &&
         a.metric == b.metric;
}

// The order of the tests matters: equality comes before the shared ends, and after the disjoint
// test the ranges are known to overlap. Ranges made from contiguous masks either nest or are
// disjoint, so they don't reach the partial result.
int get_subnets_relation(std::uint32_t s1, std::uint32_t e1, std::uint32_t s2, std::uint32_t e2) {
  if (s1 > e1 || s2 > e2) return VNKRTM_REL_INVALID;
  if (s1 == s2 && e1 == e2) return VNKRTM_REL_EQUAL;
  if (e2 < s1 || s2 > e1) return VNKRTM_REL_DISJOINT;
  if (e1 == e2) return s2 > s1 ? VNKRTM_REL_EXCL_ENDS : VNKRTM_REL_COVER_END;
  if (s1 == s2) return e2 < e1 ? VNKRTM_REL_EXCL_STARTS : VNKRTM_REL_COVER_START;
  if (s2 > s1 && e2 < e1) return VNKRTM_REL_EXCL_INSIDE;
  if (s2 < s1 && e2 > e1) return VNKRTM_REL_COVER;
  return VNKRTM_REL_PARTIAL;
}

std::vector<vnkrtm_subnet> vnkrtm_range_blocks(std::uint32_t lo, std::uint32_t hi) {
  std::vector<vnkrtm_subnet> out;
  std::uint64_t at = lo, last = hi;
  // For 1 to 6 this yields 1/32, 2/31, 4/31 and 6/32: a block of four at 4 would end at 7, so it
  // shrinks to two. The position has 64 bits so that it can step past 0xFFFFFFFF and end the loop
  // instead of wrapping to 0.
  while (at <= last) {
    // The largest block aligned at `at` that ends within the range.
    int bits = at == 0 ? 32 : std::countr_zero(static_cast<std::uint32_t>(at));
    while (bits > 0 && at + (std::uint64_t{1} << bits) - 1 > last) --bits;
    out.push_back(vnkrtm_subnet{static_cast<std::uint32_t>(at), mask_of_length(32 - bits)});
    at += std::uint64_t{1} << bits;
  }
  return out;
}

int vnkrtm_priority_metric(int priority) { return priority >= 0 && priority <= 3 ? priority + 1 : priority; }

int compute_rt_entries_without_exclusion_and_add(vnkrtm_change_list* changes, const vnkrtm_snapshot& snapshot,
                                                 const vnkrtm_route& route,
                                                 const std::vector<vnkrtm_subnet>& exclusions) {
  const char* fn = "compute_rt_entries_without_exclusion_and_add";
  if (exclusions.empty()) {
    add_rt_entry(changes, snapshot, route);
    return 0;
  }
  const vnkrtm_subnet& ex = exclusions.front();
  std::vector<vnkrtm_subnet> rest(exclusions.begin() + 1, exclusions.end());
  std::uint32_t s1 = range_start(route.destination, route.mask), e1 = range_end(route.destination, route.mask);
  std::uint32_t s2 = range_start(ex.network, ex.mask), e2 = range_end(ex.network, ex.mask);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> remaining;
  switch (get_subnets_relation(s1, e1, s2, e2)) {
    case VNKRTM_REL_EXCL_ENDS:
      // Neither s2 - 1 nor e2 + 1 can wrap in these cases: the relation guarantees s2 > s1 or e2 <
      // e1 wherever it is used.
      remaining.emplace_back(s1, s2 - 1);
      break;
    case VNKRTM_REL_EXCL_STARTS:
      remaining.emplace_back(e2 + 1, e1);
      break;
    case VNKRTM_REL_EXCL_INSIDE:
      remaining.emplace_back(s1, s2 - 1);
      remaining.emplace_back(e2 + 1, e1);
      break;
    case VNKRTM_REL_COVER_END:
    case VNKRTM_REL_COVER_START:
    case VNKRTM_REL_COVER:
    case VNKRTM_REL_EQUAL:
      QX_LOG(kTopic, 3, 0, "%s: The exclusion subnet covers all the main subnet, don't add anything.", fn);
      return 0;
    case VNKRTM_REL_DISJOINT:
      QX_LOG(kTopic, 3, 0, "%s: The exclusion subnet is totaly strange to the main subnet, doing a regular addition.",
             fn);
      return compute_rt_entries_without_exclusion_and_add(changes, snapshot, route, rest);
    case VNKRTM_REL_INVALID:
      QX_LOG(kTopic, 1, 0, "%s: Invalid subnet range <%x-%x>-<%x-%x>", fn, s1, e1, s2, e2);
      return -1;
    default:
      QX_LOG(kTopic, 1, 0, "%s: SUBNETS_INTERSECTION_EROR: partially overlapping subnets <%x-%x>-<%x-%x>", fn, s1, e1,
             s2, e2);
      return -1;
  }
  int result = 0;
  for (const auto& [lo, hi] : remaining)
    for (const vnkrtm_subnet& b : vnkrtm_range_blocks(lo, hi)) {
      vnkrtm_route block = route;
      block.destination = b.network;
      block.mask = b.mask;
      if (compute_rt_entries_without_exclusion_and_add(changes, snapshot, block, rest) != 0) result = -1;
    }
  return result;
}

void add_rt_entry(vnkrtm_change_list* changes, const vnkrtm_snapshot& snapshot, const vnkrtm_route& entry) {
  insert_change(changes, entry, VNKRTM_OP_ADD, 0);
  for (const vnkrtm_route& existing : snapshot) get_conflict_overlap_route(changes, entry, existing);
}
