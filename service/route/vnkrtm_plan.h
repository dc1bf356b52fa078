// The route manager's planner: pure functions from a route, its exclusions
// and the snapshot of the system's routes to the list of changes a package
// will apply. No system calls; addresses in host byte order.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "service/route/vnkrtm.h"

// Change operations and states.
enum { VNKRTM_OP_ADD = 0, VNKRTM_OP_DELETE = 1, VNKRTM_OP_SET_METRIC = 2, VNKRTM_OP_RESTORE_METRIC = -1 };
enum { VNKRTM_PLANNED = 3, VNKRTM_FAILED = 4, VNKRTM_APPLIED = 6 };

struct vnkrtm_change {
  vnkrtm_route route;
  int op;
  int state;
  int value;  // a metric change's base: the route gets value + 1
};

// New entries go to the front; an entry whose route equals one already in
// the list is not added again.
using vnkrtm_change_list = std::list<vnkrtm_change>;
using vnkrtm_snapshot = std::vector<vnkrtm_route>;

bool vnkrtm_same_route(const vnkrtm_route& a, const vnkrtm_route& b);

// How the range [s1, e1] (a route) relates to [s2, e2] (an exclusion).
enum {
  VNKRTM_REL_EXCL_ENDS = 0,    // same end, later start
  VNKRTM_REL_EXCL_STARTS = 1,  // same start, earlier end
  VNKRTM_REL_EXCL_INSIDE = 2,  // strictly inside
  VNKRTM_REL_COVER_END = 3,    // covers, same end
  VNKRTM_REL_COVER_START = 4,  // covers, same start
  VNKRTM_REL_COVER = 5,        // strictly around
  VNKRTM_REL_DISJOINT = 6,
  VNKRTM_REL_EQUAL = 7,
  VNKRTM_REL_INVALID = 8,  // a start above its end
  VNKRTM_REL_PARTIAL = 9,
};
int get_subnets_relation(std::uint32_t s1, std::uint32_t e1, std::uint32_t s2, std::uint32_t e2);

// The smallest set of aligned power-of-two blocks that covers [lo, hi], in
// ascending order.
std::vector<vnkrtm_subnet> vnkrtm_range_blocks(std::uint32_t lo, std::uint32_t hi);

// The metric of a route priority: 0..3 → 1..4, any other value unchanged.
int vnkrtm_priority_metric(int priority);

// Plans `route` minus the exclusions, taken in the order given (the
// explicit one first, then the stored ones from the last to the first):
// each remaining block goes through add_rt_entry. 0, or -1 when a pair of
// ranges overlaps partially or is invalid (the other blocks are planned).
int compute_rt_entries_without_exclusion_and_add(vnkrtm_change_list* changes, const vnkrtm_snapshot& snapshot,
                                                 const vnkrtm_route& route,
                                                 const std::vector<vnkrtm_subnet>& exclusions);

// Plans the addition of `entry` and what the routes of the snapshot that
// would win over it need: more specific halves through the entry's gateway,
// or a metric change of the existing route that leaves the entry's route
// the better one.
void add_rt_entry(vnkrtm_change_list* changes, const vnkrtm_snapshot& snapshot, const vnkrtm_route& entry);
