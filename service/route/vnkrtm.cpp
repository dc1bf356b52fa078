// The route manager: route packages, their apply and release through the
// route table interface, the records of applied changes in the adapter
// driver's track table, and the recovery of a run that died with changes in
// place.
#include "service/route/vnkrtm.h"

#include <arpa/inet.h>

#include <array>
#include <deque>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "service/route-table/zqrti.h"
#include "service/route/vnkrtm_plan.h"
#include "service/vnk/vnk_blocks.h"
#include "service/vnk/vnk_dev.h"

namespace bytes = plat::bytes;

namespace {

// Plans route changes per package against a snapshot of the route table, performs them on apply
// and undoes them on release. A change performed is also written to the driver's track table,
// which vnkrtm_init reads back to undo what an earlier run left. The calls build on one order:
// init, allocate, exclusions, route entries, apply, release, fini. Package ids index a fixed array
// in the shared state g. Addresses are in host order here and are converted where they pass to or
// from zqrti.
constexpr const char* kTopic = "vnk_rtm";

// The track-table request: 36 bytes, signed, copied back.
constexpr std::uint32_t VNK_IOCTL_RTM_CMD = 0xd6241c18;
// Nine little-endian 32-bit words, the first of which is one of the request kinds below.
constexpr std::size_t kCmdSize = 36;
// Seven words: package, operation, then destination, mask, gateway, interface index and metric.
// The product is left out, as records are read for one product at a time.
constexpr std::size_t kEntrySize = 28;
enum { kRecord = 0, kCount = 1, kRead = 2, kForget = 3 };

// The flags follow the package's life: manual_additions opens it to route entries,
// additions_started closes its exclusion list, and applied tells release that there may be changes
// to undo.
struct Package {
  vnkrtm_change_list changes;
  int type = DONT_CHANGE_ROUTING;
  bool manual_additions = false;
  bool applied = false;
  std::uint32_t virtual_gateway = 0;
  // Stays -1 until an apply supplies the index; planned routes carry the same -1 until then.
  int if_index = -1;
  bool additions_started = false;
  std::array<vnkrtm_subnet, VNKRTM_MAX_EXCLUSIONS> exclusions{};
  int exclusion_count = 0;
  bool in_use = false;
};

// Held in one struct so that init and fini can reset the whole of it by assigning State{}.
struct State {
  bool initialised = false;
  int product = 0;
  std::deque<int> free_ids;
  int in_use = 0;
  vnkrtm_snapshot snapshot;
  std::array<Package, VNKRTM_MAX_PACKAGES + 1> packages;  // record 0 is never handed out
};

State g;
// Lies outside State, so init and fini keep it. It has to be chosen before vnkrtm_init if the
// recovery run there is to use it.
int g_metric_method = VNKRTM_METRIC_MODIFY;

// The range test comes before the array access. An id that was released gives null until it is
// handed out again.
Package* find_package(int id) {
  if (id < 1 || id > VNKRTM_MAX_PACKAGES || !g.packages[id].in_use) return nullptr;
  return &g.packages[id];
}

// ---- Track table -------------------------------------------------------------

int send_track_cmd(std::uint8_t cmd[kCmdSize]) { return zqioctl(VNK_IOCTL_RTM_CMD, cmd); }

// The planned value is not sent. An undo works from the route alone, whose metric field is the one
// to give back.
int track_record(int package, const vnkrtm_change& c) {
  std::uint8_t cmd[kCmdSize] = {};
  bytes::put_le32(cmd + 0, kRecord);
  bytes::put_le32(cmd + 4, static_cast<std::uint32_t>(g.product));
  bytes::put_le32(cmd + 8, static_cast<std::uint32_t>(package));
  bytes::put_le32(cmd + 12, static_cast<std::uint32_t>(c.op));
  bytes::put_le32(cmd + 16, c.route.destination);
  bytes::put_le32(cmd + 20, c.route.mask);
  bytes::put_le32(cmd + 24, c.route.gateway);
  bytes::put_le32(cmd + 28, static_cast<std::uint32_t>(c.route.if_index));
  bytes::put_le32(cmd + 32, static_cast<std::uint32_t>(c.route.metric));
  return send_track_cmd(cmd);
}

// A package of -1, sent as 0xFFFFFFFF, is what vnkrtm_fini and the recovery pass to clear a
// product's records as a whole.
int track_forget(int product, int package) {
  std::uint8_t cmd[kCmdSize] = {};
  bytes::put_le32(cmd + 0, kForget);
  bytes::put_le32(cmd + 4, static_cast<std::uint32_t>(product));
  bytes::put_le32(cmd + 8, static_cast<std::uint32_t>(package));
  return send_track_cmd(cmd);
}

// The product's records: 0 with the 28-byte records in *out, or -1.
int track_read(int product, std::vector<std::uint8_t>* out) {
  std::uint8_t cmd[kCmdSize] = {};
  bytes::put_le32(cmd + 0, kCount);
  bytes::put_le32(cmd + 4, static_cast<std::uint32_t>(product));
  if (send_track_cmd(cmd) != 0) return -1;
  // The count comes back in the request's own buffer, in the word that other requests use for the
  // package.
  std::uint32_t count = bytes::le32(cmd + 8);
  out->clear();
  // No records is a success with an empty vector, which the recovery takes as nothing to do.
  if (count == 0) return 0;
  try {
    out->assign(std::size_t(count) * kEntrySize, 0);
  } catch (...) {
    QX_LOG(kTopic, 0, 0, "%s: failed to allocate memory\n", "vnkrtm_restore_system_changes");
    return -1;
  }
  std::uint8_t read[kCmdSize] = {};
  bytes::put_le32(read + 0, kRead);
  bytes::put_le32(read + 4, static_cast<std::uint32_t>(product));
  // The size goes in bytes, not records: 3 records make 84. The buffer's address follows as 64
  // bits, so it fills bytes 12 to 19.
  bytes::put_le32(read + 8, static_cast<std::uint32_t>(out->size()));
  bytes::put_le64(read + 12, vnk_user_pointer(out->data()));
  return send_track_cmd(read) == 0 ? 0 : -1;
}

// ---- Route operations -----------------------------------------------------------

struct MetricProbe {
  const vnkrtm_route* route;
  bool found;
  // Valid only when found is true.
  std::uint32_t metric;
};

int probe_metric(const zqrti_route* r, void* arg) {
  auto* p = static_cast<MetricProbe*>(arg);
  // The walk cannot be stopped early, so found keeps the first match from being overwritten.
  // Returning 0 for rows that do not match keeps zqrti_dump from logging them as parser failures.
  if (!p->found && r->destination == htonl(p->route->destination) && r->mask == htonl(p->route->mask) &&
      r->next_hop == htonl(p->route->gateway) && r->if_index == static_cast<std::uint32_t>(p->route->if_index)) {
    p->found = true;
    p->metric = r->metric;
  }
  return 0;
}

// Moves the route's first metric in place to `target`, one step at a time
// (only upwards when `raise_only`): 0 or a zqrti code. A route that is not
// in the table changes nothing.
int move_metric(const vnkrtm_route& route, int target, bool raise_only) {
  // Reads the live metric, not the snapshot's, since it may have changed after planning.
  MetricProbe probe{&route, false, 0};
  if (zqrti_dump(probe_metric, &probe) != 0) return ZQRTI_OS_ERROR;
  if (!probe.found) return ZQRTI_OK;
  // From 25 to a target of 30 makes five steps up. With a target of 20 the result is -5, which
  // raise_only turns into no step at all. A step reads the forward table anew, so a long distance
  // costs as many reads.
  long steps = static_cast<long>(target) - static_cast<long>(probe.metric);
  if (raise_only && steps < 0) steps = 0;
  int direction = steps > 0 ? 1 : -1;
  for (long i = 0; i < (steps > 0 ? steps : -steps); ++i)
    if (int code = zqrti_change_route_metric(htonl(route.destination), htonl(route.mask), htonl(route.gateway),
                                             route.if_index, direction))
      return code;
  return ZQRTI_OK;
}

// Deletes the route and creates it again with `metric`: 0 or a zqrti code.
int recreate(const vnkrtm_route& route, int metric) {
  // A failed delete ends here, so no second copy of the route is added.
  if (int code = zqrti_delete_route(htonl(route.destination), htonl(route.mask), htonl(route.gateway), route.if_index))
    return code;
  return zqrti_add_route(htonl(route.destination), htonl(route.mask), htonl(route.gateway), route.if_index, metric);
}

// One change on the system: 1 done, -1 failed. A metric change gives the
// route `value` as its metric (with method 1 by moving it there in place,
// so that it ends above the tunnel's route however far that is); a
// restore gives it back its own saved metric.
int vnkrtm_perform_route_op(const vnkrtm_route& route, int op, int value) {
  const char* fn = "vnkrtm_perform_route_op";
  // The route arrives in host order and zqrti takes network order. move_metric and recreate
  // convert for themselves, so they get the route unconverted.
  std::uint32_t dst = htonl(route.destination), mask = htonl(route.mask), gw = htonl(route.gateway);
  int code = ZQRTI_OK;
  switch (op) {
    case VNKRTM_OP_ADD:
      code = zqrti_add_route(dst, mask, gw, route.if_index, route.metric);
      // Logs and returns by itself, so the general failure message below does not report an add
      // twice.
      if (code) {
        QX_LOG(kTopic, 0, 0, "%s: Failed to add route, %s", fn, zqrti_error_text(code));
        return -1;
      }
      QX_LOG(kTopic, 2, 0, "%s: ADDED\n", fn);
      break;
    case VNKRTM_OP_DELETE:
      code = zqrti_delete_route(dst, mask, gw, route.if_index);
      if (code == ZQRTI_OK) QX_LOG(kTopic, 2, 0, "%s: DELETED\n", fn);
      break;
    case VNKRTM_OP_SET_METRIC:
      // Methods other than delete-and-create take the in-place path. There the target is a lower
      // limit: a route already above it keeps its metric.
      code = g_metric_method == VNKRTM_METRIC_DELETE_AND_CREATE ? recreate(route, value)
                                                                 : move_metric(route, value, true);
      if (code == ZQRTI_OK) QX_LOG(kTopic, 2, 0, "%s: SET METRIC UP\n", fn);
      break;
    case VNKRTM_OP_RESTORE_METRIC:
      // Moves in both directions, unlike the change above, because the saved metric is normally
      // the lower one.
      code = g_metric_method == VNKRTM_METRIC_DELETE_AND_CREATE ? recreate(route, route.metric)
                                                                 : move_metric(route, route.metric, false);
      if (code == ZQRTI_OK) QX_LOG(kTopic, 2, 0, "%s: RESTORE METRIC UP\n", fn);
      break;
    default:
      return -1;
  }
  if (code != ZQRTI_OK) {
    QX_LOG(kTopic, 0, 0, "%s: operation %d on %x/%x via %x if %d failed: %s", fn, op, route.destination, route.mask,
           route.gateway, route.if_index, zqrti_error_text(code));
    return -1;
  }
  return 1;
}

// The undo of an applied change: 1 or -1.
int undo_change(const vnkrtm_route& route, int op) {
  // A deleted route is added back with the metric stored in it. An operation without an undo, as a
  // damaged record could hold, gives -1 and touches nothing.
  switch (op) {
    case VNKRTM_OP_ADD: return vnkrtm_perform_route_op(route, VNKRTM_OP_DELETE, 0);
    case VNKRTM_OP_DELETE: return vnkrtm_perform_route_op(route, VNKRTM_OP_ADD, 0);
    case VNKRTM_OP_SET_METRIC: return vnkrtm_perform_route_op(route, VNKRTM_OP_RESTORE_METRIC, 0);
    default: return -1;
  }
}

// ---- Snapshot and packages -----------------------------------------------------

int take_route(const zqrti_route* r, void* arg) {
  // Turns rows to host order, so that the planning code can compare them with the packages' routes
  // directly.
  static_cast<vnkrtm_snapshot*>(arg)->push_back(vnkrtm_route{ntohl(r->destination), ntohl(r->mask),
                                                             ntohl(r->next_hop), static_cast<std::int32_t>(r->if_index),
                                                             static_cast<std::int32_t>(r->metric)});
  return 0;
}

int load_snapshot() {
  // Filled aside and moved in on success, so a failed dump leaves the previous snapshot in place.
  vnkrtm_snapshot fresh;
  if (zqrti_dump(take_route, &fresh) != 0) return -1;
  g.snapshot = std::move(fresh);
  return 0;
}

int vnkrtm_load_route_table_if_needed() {
  const char* fn = "vnkrtm_load_route_table_if_needed";
  // While a package is held the snapshot is kept, because a new one could take in routes that
  // packages have applied and treat them as the system's own.
  if (g.in_use > 0) return 0;
  QX_LOG(kTopic, 2, 0, "%s: refreshing route table entries", fn);
  if (load_snapshot() != 0) {
    QX_LOG(kTopic, 0, 0, "%s: failed to load route table entries", fn);
    return -1;
  }
  return 0;
}

// Gives 0 when no id is free, which cannot be mistaken for a package since ids start at 1.
int get_pkg_id() {
  if (g.free_ids.empty()) {
    QX_LOG(kTopic, 0, 0, "get_pkg_id: Max package ID's were used");
    return 0;
  }
  int id = g.free_ids.front();
  g.free_ids.pop_front();
  ++g.in_use;
  return id;
}

void free_pkg_id(int id) {
  g.packages[id] = Package{};
  // Goes to the back of the queue, so a released id is reused after the others that are free. The
  // reset above already cleared in_use and the plan.
  g.free_ids.push_back(id);
  --g.in_use;
}

void prepare_routing_rqsts_by_type(Package* p, int type, std::uint32_t virtual_gateway) {
  const char* fn = "prepare_routing_rqsts_by_type";
  if (type == CLASSIC) {
    QX_LOG(kTopic, 2, 0, "%s: Setting route profile type to CLASSIC", fn);
  } else if (type == ALL_TRAFIC_THRU_GW) {
    QX_LOG(kTopic, 2, 0, "%s: adding routing for route-all-traffic through the hl %x", fn, virtual_gateway);
    // Destination 0 with mask 0 is the default route. The index of -1 is filled in by the apply,
    // and the metric is 1.
    add_rt_entry(&p->changes, g.snapshot, vnkrtm_route{0, 0, virtual_gateway, -1, 1});
    QX_LOG(kTopic, 2, 0, "%s: Setting route profile type to ALL_TRAFIC_THRU_GW", fn);
  }
}

int vnkrtm_release_route_package_do(int id, const char* fn) {
  Package* p = find_package(id);
  if (!p) {
    QX_LOG(kTopic, 0, 0, "%s: unregistered route id (%d) \n", fn, id);
    return -1;
  }
  int result = 1;
  if (!p->applied) {
    // Nothing was performed or recorded; the id goes back all the same, so
    // that failed connections cannot use up the ten ids.
    QX_LOG(kTopic, 1, 0, "%s: The routing changes didn't apply yet\n", fn);
    result = -1;
  } else {
    // Skips changes that failed or were not tried, so nothing is undone that was not done. A
    // failed undo is noted in the result and the rest still run.
    for (const vnkrtm_change& c : p->changes)
      if (c.state == VNKRTM_APPLIED && undo_change(c.route, c.op) < 0) result = -1;
    if (track_forget(g.product, id) != 0) {
      QX_LOG(kTopic, 0, 0, "%s: failed to remove the entries of package %d from route_control_changes table", fn, id);
      result = -1;
    }
  }
  // Both paths end here, after the last use of p, since the reset clears the plan being walked
  // above.
  free_pkg_id(id);
  return result;
}

void vnkrtm_release_all_route_package() {
  for (int id = 1; id <= VNKRTM_MAX_PACKAGES; ++id)
    if (g.packages[id].in_use) vnkrtm_release_route_package_do(id, "vnkrtm_release_all_route_package");
}

}  // namespace

void vnkrtm_set_metric_method(int method) { g_metric_method = method; }

// A second call without vnkrtm_fini gives -1 and leaves the packages alone. Failures of the
// recovery or the snapshot do not fail the start.
int vnkrtm_init(int product_id) {
  const char* fn = "vnkrtm_init";
  if (g.initialised) return -1;
  g = State{};
  g.product = product_id;
  for (int id = 1; id <= VNKRTM_MAX_PACKAGES; ++id) g.free_ids.push_back(id);
  g.initialised = true;
  // Must come before the snapshot, or routes left by the earlier run would be taken for the
  // system's own.
  vnkrtm_restore_system_changes(product_id);
  // Only logged, because the first allocation loads the table again while no package is held.
  if (load_snapshot() != 0) QX_LOG(kTopic, 0, 0, "%s: zqrti_dump failed", fn);
  return 0;
}

void vnkrtm_fini() {
  if (!g.initialised) return;
  // Runs before the state is reset, as the undo needs the plans and the product number.
  vnkrtm_release_all_route_package();
  if (track_forget(g.product, -1) != 0)
    QX_LOG(kTopic, 0, 0, "%s: failed to remove the entries from route_control_changes table", "vnkrtm_fini");
  g = State{};
}

int vnkrtm_allocate_route_package(int profile_type, std::uint32_t virtual_gateway) {
  const char* fn = "vnkrtm_allocate_route_package";
  if (!g.initialised) return 0;
  if (profile_type < DONT_CHANGE_ROUTING || profile_type > ALL_TRAFIC_THRU_GW) {
    QX_LOG(kTopic, 0, 0, "%s: Invalid route profile type (%d)", fn, profile_type);
    return 0;
  }
  // Has to come before get_pkg_id: taking an id raises in_use, and the refresh would then be
  // skipped.
  if (vnkrtm_load_route_table_if_needed() != 0) return 0;
  int id = get_pkg_id();
  if (id == 0) return 0;
  Package* p = &g.packages[id];
  *p = Package{};
  p->in_use = true;
  prepare_routing_rqsts_by_type(p, profile_type, virtual_gateway);
  p->type = profile_type;
  // CLASSIC packages start with an empty plan and get their routes from vnkrtm_add_route_entry_ex;
  // the other types refuse such additions.
  p->manual_additions = profile_type == CLASSIC;
  p->virtual_gateway = virtual_gateway;
  QX_LOG(kTopic, 2, 0, "%s: Route package handle id = %d", fn, id);
  return id;
}

int vnkrtm_exclude_subnet(int package_id, const vnkrtm_subnet* subnet) {
  const char* fn = "vnkrtm_exclude_subnet";
  Package* p = find_package(package_id);
  if (!p) {
    QX_LOG(kTopic, 0, 0, "%s: unregistered route id (%d) \n", fn, package_id);
    return -1;
  }
  if (!subnet) return -1;
  // Entries are cut around the exclusions when they are added, so a later exclusion would miss the
  // routes already planned.
  if (p->additions_started) {
    QX_LOG(kTopic, 0, 0,
           "%s: It isn't possible to add exclution subnets for this pid (%d) because the additions already started.\n",
           fn, package_id);
    return -1;
  }
  if (p->exclusion_count >= VNKRTM_MAX_EXCLUSIONS) {
    QX_LOG(kTopic, 0, 0, "%s: It isn't possible to add more than %d exclution subnets.\n", fn, VNKRTM_MAX_EXCLUSIONS);
    return -1;
  }
  // Stored by value, so the caller's subnet need not outlive the call.
  p->exclusions[p->exclusion_count++] = *subnet;
  return 0;
}

int vnkrtm_add_route_entry_ex(int package_id, const vnkrtm_route* route, int priority,
                              const vnkrtm_subnet* exclusion) {
  const char* fn = "vnkrtm_add_route_entry_ex";
  Package* p = find_package(package_id);
  if (!p) {
    QX_LOG(kTopic, 0, 0, "%s: unregistered route id (%d) \n", fn, package_id);
    return -1;
  }
  if (!p->manual_additions) {
    QX_LOG(kTopic, 0, 0,
           "%s: The route addition failed: No permission to manual route addition for this route profile type \n", fn);
    return -1;
  }
  if (!route) return -1;
  if (route->destination != (route->destination & route->mask)) {
    QX_LOG(kTopic, 0, 0, "%s: The route addition failed: destination %x is not a network of mask %x\n", fn,
           route->destination, route->mask);
    return -1;
  }
  if (exclusion && exclusion->network != (exclusion->network & exclusion->mask)) {
    QX_LOG(kTopic, 0, 0, "%s: The route addition failed: exclusion %x is not a network of mask %x\n", fn,
           exclusion->network, exclusion->mask);
    return -1;
  }
  // Takes destination and mask from the caller alone. The gateway is the package's, and the metric
  // comes from the priority, whatever the caller's route holds.
  vnkrtm_route entry{route->destination, route->mask, p->virtual_gateway, p->if_index,
                     vnkrtm_priority_metric(priority)};
  // Set after the checks, so a refused entry leaves the exclusion list open.
  p->additions_started = true;
  std::vector<vnkrtm_subnet> exclusions;
  if (exclusion) exclusions.push_back(*exclusion);
  // The call's own exclusion goes first, then the package's from the newest to the oldest.
  for (int i = p->exclusion_count - 1; i >= 0; --i) exclusions.push_back(p->exclusions[i]);
  return compute_rt_entries_without_exclusion_and_add(&p->changes, g.snapshot, entry, exclusions);
}

int vnkrtm_apply_route_requests(int package_id, int if_index) {
  const char* fn = "vnkrtm_apply_route_requests";
  Package* p = find_package(package_id);
  if (!p) {
    QX_LOG(kTopic, 0, 0, "%s: unregistered route id (%d) \n", fn, package_id);
    return -1;
  }
  p->if_index = if_index;
  int result = 1;
  // Spares the route calls below a fresh interface list apiece. The result can be ignored, since
  // they read their own list when none is held.
  zqrti_CreateStaticIfTable();
  for (vnkrtm_change& c : p->changes) {
    if (c.state != VNKRTM_PLANNED) continue;  // an apply again performs only what is new
    if (c.route.if_index == -1) {
      if (if_index < 0) {
        QX_LOG(kTopic, 0, 0, "%s: Fail to add route. Interface index needed", fn);
        c.state = VNKRTM_FAILED;
        result = -1;
        continue;
      }
      // Written into the plan itself, so the track record and a later undo name the interface
      // really used.
      c.route.if_index = if_index;
    }
    // The last argument matters only to a metric change: a planned value of 20 makes 21 the
    // target.
    if (vnkrtm_perform_route_op(c.route, c.op, c.value + 1) < 0) {
      c.state = VNKRTM_FAILED;
      result = -1;
      continue;
    }
    // Set before the record is written, so a release still undoes the change when recording fails.
    c.state = VNKRTM_APPLIED;
    // Recorded as soon as it is in place: a service killed in the middle of
    // an apply leaves no unrecorded change behind it.
    if (track_record(package_id, c) != 0) {
      QX_LOG(kTopic, 0, 0, "%s: failed to set entry in route_control_changes table", "vnkrtm_record_route_change");
      result = -1;
    }
  }
  // The loop has no early return, so this is reached after failures too and later calls see the
  // current interfaces.
  zqrti_DeleteStaticIfTable();
  p->manual_additions = false;
  // Set even when some changes failed, because release must still undo those that succeeded. From
  // here the package takes no more route entries.
  p->applied = true;
  return result;
}

int vnkrtm_release_route_package(int package_id) {
  return vnkrtm_release_route_package_do(package_id, "vnkrtm_release_route_package");
}

int vnkrtm_restore_system_changes(int product_id) {
  const char* fn = "vnkrtm_restore_system_changes";
  std::vector<std::uint8_t> records;
  if (track_read(product_id, &records) != 0) {
    QX_LOG(kTopic, 0, 0, "%s: failed to read the entries of route_control_changes table", fn);
    return -1;
  }
  // Gives 0 for nothing to undo, 1 when the undo was complete and -1 after a failure.
  if (records.empty()) return 0;
  int result = 1;
  for (std::size_t at = 0; at + kEntrySize <= records.size(); at += kEntrySize) {
    const std::uint8_t* e = records.data() + at;
    int package = static_cast<int>(bytes::le32(e));
    int op = static_cast<int>(bytes::le32(e + 4));
    // Offsets 8 to 24 hold the route in the order track_record sent it, in host order as
    // undo_change expects.
    vnkrtm_route route{bytes::le32(e + 8), bytes::le32(e + 12), bytes::le32(e + 16),
                       static_cast<std::int32_t>(bytes::le32(e + 20)), static_cast<std::int32_t>(bytes::le32(e + 24))};
    QX_LOG(kTopic, 1, 0, "%s: package %d op %d <%x, %x, %x, %d, %d>", fn, package, op, route.destination, route.mask,
           route.gateway, route.if_index, route.metric);
    int r = undo_change(route, op);
    // Keeps the lowest result, so one -1 outlasts later successes while the remaining records are
    // still undone.
    if (r < result) result = r;
  }
  if (track_forget(product_id, -1) != 0) {
    QX_LOG(kTopic, 0, 0, "%s: failed to remove the entries from route_control_changes table", fn);
    result = -1;
  }
  return result;
}
