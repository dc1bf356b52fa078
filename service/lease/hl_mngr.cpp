/*
 * Runs the links of a virtual network adapter, from configuration to teardown. hl_mngr_init brings
 * up the helper modules. A link is then allocated, given its routes and connected, which only
 * starts the work: the outcome arrives later in connect_link_epilogue, which applies DNS suffixes,
 * metric and routes, starts watching the binding order and calls the link's completion callback.
 * Releasing a link undoes these steps, and hl_mngr_fini does so for links still listed. The links
 * share the manager record g, whose list has its own lock, while each link has a lock and a
 * reference count.
 */
#include "service/lease/hl_mngr.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/mt.h"
#include "foundation/os/yxos.h"
#include "platform/base/text.h"
#include "platform/error/error.h"
#include "platform/reg/reg.h"
#include "platform/sync/sync.h"
#include "platform/wmi/wmi.h"
#include "service/bindorder/snetcfg.h"
#include "service/lease/hl_error.h"
#include "service/lease/hl_utils.h"
#include "service/lease/vnk_cfgmgr.h"
#include "service/route-table/zqrti.h"
#include "service/route/vnkrtm.h"
#include "service/vnk/vnk_blocks.h"
#include "service/vnk/vnk_dev.h"
#include "service/vnk/vnk_inst_util.h"
#include "service/wmi/wmi_utils.h"

namespace reg = plat::reg;

// Link flags.
enum : std::uint32_t {
  HL_LINK_NEXTHOP_TRACKING = 0x1,
  // Set only when suffixes were really added for this link, so release_link takes out nothing that
  // was there before.
  HL_LINK_DNS_SUFFIXES = 0x2,
  HL_LINK_NAME_SERVERS = 0x4,
  HL_LINK_LEASE_DRIVER = 0x8,
  // Keeps start_binding_order_monitor from moving the adapter to the top each time the watch is
  // armed.
  HL_LINK_READONLY_BINDING = 0x10,
};

// Lives as long as its reference count. The list in g holds a bare pointer without a reference of
// its own, and the last link_drop takes it out before deleting.
struct hl_link_cxt {
  std::uint32_t id = 0;
  vnk_config_data config{};
  std::uint8_t next_hop_mac[6] = {};
  std::uint32_t next_hop = 0;
  // The reference of whoever allocated the link; release_link gives it up.
  int refs = 1;
  std::recursive_mutex lock;
  std::uint32_t flags = 0;
  // Zero means no package. It is set at allocation, so routes can be collected before the link is
  // connected.
  int route_package = 0;
  // Non-null marks the link as connected or connecting. A second connect is refused while it is
  // set, and adapter_device_ended passes over links without it.
  vnk_cfg_cxt* cfg = nullptr;
  reg::HKEY monitor_key = nullptr;
  // Made anew for each arming of the watch. Together with monitor_key it is released by
  // stop_binding_order_monitor.
  plat::HANDLE monitor_event = nullptr;
};

namespace {

constexpr const char* kTopic = "hl";
constexpr const char* kLinkageKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage";
constexpr int kConfigTimeoutS = 40;
constexpr int kPollMs = 500;

struct manager {
  bool initialised = false;
  // Links by id; two links to one gateway are both kept.
  std::multimap<std::uint32_t, hl_link_cxt*>* links = nullptr;
  // Guards the list, not the contents of the links. A link's lock may be taken while this one is
  // held, as adapter_device_ended does through link_hold, so it must not be acquired under a
  // link's lock.
  std::mutex links_lock;
  int product = -1;
  bool nexthop_tracking = false;
  bool dns_handling = false;
  bool prepend = false;
};
manager g;
// Borrowed from the caller of hl_mngr_set_env and not freed here; the registry watch registers its
// events with it.
T_env* g_env = nullptr;
int g_metric_method = VNKRTM_METRIC_MODIFY;

// One key for both hl_set_error and hl_get_error, so a thread reads back what it stored itself.
MtKey* g_error_key = nullptr;

void link_hold(hl_link_cxt* l) {
  std::lock_guard<std::recursive_mutex> k(l->lock);
  ++l->refs;
}

// Gives up one reference and deletes the link on the last. Both scopes end before the delete: the
// link's mutex is a member and must be unlocked before it is destroyed, and it must be free before
// links_lock is taken to keep the lock order.
void link_drop(hl_link_cxt* l) {
  {
    std::lock_guard<std::recursive_mutex> k(l->lock);
    if (--l->refs > 0) return;
  }
  {
    std::lock_guard<std::mutex> k(g.links_lock);
    if (g.links)
      for (auto it = g.links->begin(); it != g.links->end(); ++it)
        if (it->second == l) {
          // Found by pointer rather than by id: erasing by key would also remove another link with
          // the same id.
          g.links->erase(it);
          break;
        }
  }
  delete l;
}

// Counts allocated links, connected or not, and gives 0 when there is no list.
int link_count() {
  std::lock_guard<std::mutex> k(g.links_lock);
  return g.links ? static_cast<int>(g.links->size()) : 0;
}

// True tells the caller to give up, with the thread's error already set. The state is tested
// first, so a null argument before hl_mngr_init reports HL_ERR_NOT_INIT, not HL_ERR_INVALID_DATA.
bool refuse(const char* fn, const void* arg) {
  if (!g.initialised) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: called while not initialized initalized", fn);
    hl_set_error(HL_ERR_NOT_INIT);
    return true;
  }
  if (!arg) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: NULL parameter in argument list", fn);
    hl_set_error(HL_ERR_INVALID_DATA);
    return true;
  }
  return false;
}

// "\Device\{GUID}" of the link's adapter, or empty.
std::string adapter_device(const hl_link_cxt* l, std::string* guid_out) {
  char* guid = vnk_cfgmgr_get_net_cfg_instance_id(vnk_cfgmgr_instance_number(l->cfg));
  if (!guid) return {};
  std::string s = std::string("\\Device\\") + guid;
  if (guid_out) *guid_out = guid;
  // The id string is ours to free, which is done once both copies have been made.
  std::free(guid);
  return s;
}

bool first_binding_is(const std::string& device) {
  std::string bind;
  if (device.empty() || !GetCurrentBindings(&bind)) return false;
  // Going through c_str() cuts the text at its first NUL, so of several NUL-separated bindings
  // only the first is compared. With {A} followed by {B}, the device of {B} gives false. Letter
  // case is ignored.
  return plat::text::iequals(std::string(bind.c_str()), device);
}

void dns_flush_resolver_cache() {
  if (!plat::wmi::dns_flush_resolver_cache())
    QX_LOG(kTopic, QX_RARE, -1, "hl_mngr_dns_flush_resolver_cache: failed to flush dns cache");
}

// Moves the link's adapter to the top and judges success by reading the order back, not by what
// the move returned. An adapter whose id cannot be found gives -1 with nothing changed.
int change_binding_order(hl_link_cxt* l) {
  std::string guid;
  std::string device = adapter_device(l, &guid);
  int status = -1;
  if (!device.empty()) {
    // Taken before the move, because afterwards a new first place could not be told from an old
    // one and the cache flush would be missed.
    const bool was_first = first_binding_is(device);
    int moved = snetcfg_move_adapter_to_top(vnk_cfgmgr_hardware_id(g.product), guid.c_str());
    const bool now_first = first_binding_is(device);
    // The INetCfg step's apply may already have put the adapter first, so
    // the registry step finds nothing to do: the order still changed.
    if (moved == 0 || (now_first && !was_first)) dns_flush_resolver_cache();
    status = now_first ? 0 : -1;
  }
  QX_LOG(kTopic, QX_COMMON, 0, "hl_mngr_change_binding_order: completed with status (%d)", status);
  return status;
}

int binding_order_event(void* argument);

// Copes with a half-built watch and with repeated calls, since each handle is tested and then
// nulled; the failure paths of start_binding_order_monitor rely on that. The event leaves the
// environment before its handle is closed, so nothing waits on a closed handle.
void stop_binding_order_monitor(hl_link_cxt* l) {
  if (l->monitor_event) {
    T_event_NT_del_object(g_env, l->monitor_event, binding_order_event, l);
    plat::close_handle(l->monitor_event);
    l->monitor_event = nullptr;
  }
  if (l->monitor_key) {
    reg::close_key(l->monitor_key);
    l->monitor_key = nullptr;
  }
}

int start_binding_order_monitor(hl_link_cxt* l) {
  // Done before the watch is armed, so that the change made here does not itself signal the event
  // and start another round.
  if (!(l->flags & HL_LINK_READONLY_BINDING)) change_binding_order(l);
  plat::DWORD rc = reg::create_key(reg::HKEY_LOCAL_MACHINE, kLinkageKey, 0, reg::KEY_NOTIFY, &l->monitor_key, nullptr);
  if (rc != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "Error in RegOpenKeyEx (%d)", static_cast<int>(rc));
    l->monitor_key = nullptr;
    return -1;
  }
  // Manual-reset and initially unsignalled. It would stay signalled after firing, but the handler
  // discards it and creates another.
  l->monitor_event = plat::create_event(nullptr, true, false, nullptr);
  if (!l->monitor_event) {
    QX_LOG(kTopic, QX_RARE, -1, "Error in CreateEvent (%d)", static_cast<int>(plat::last_error()));
    stop_binding_order_monitor(l);
    return -1;
  }
  // The request is asynchronous and covers subkeys. It reports one change only, so each event
  // needs a fresh request.
  rc = reg::notify_change(l->monitor_key, true, 0xF, l->monitor_event, true);
  if (rc != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "Error in RegNotifyChangeKeyValue (%d)", static_cast<int>(rc));
    stop_binding_order_monitor(l);
    return -1;
  }
  if (T_event_NT_add_object(g_env, l->monitor_event, binding_order_event, l, 0) != 0) {
    stop_binding_order_monitor(l);
    return -1;
  }
  return 0;
}

// Tears the watch down and arms it again, since a notification is used up once it fires. Unless
// the link is read-only, arming also puts the adapter back on top if something else displaced it.
// The lock keeps this apart from the teardown in release_link.
int binding_order_event(void* argument) {
  auto* l = static_cast<hl_link_cxt*>(argument);
  QX_LOG(kTopic, QX_COMMON, 0, "hl_mngr_binding_order_event: Registry key changed");
  std::lock_guard<std::recursive_mutex> k(l->lock);
  stop_binding_order_monitor(l);
  start_binding_order_monitor(l);
  return 0;
}

// Called by the configuration manager with the outcome of a connect. Once a step fails, the later
// ones are skipped, but the completion callback still runs, with 0 for success and 1 for failure.
// What was already applied stays until the link is released.
void connect_link_epilogue(int result, void* argument) {
  static const char fn[] = "hl_mngr_connect_link_epilogue";
  auto* l = static_cast<hl_link_cxt*>(argument);
  int failed = 0;
  {
    std::lock_guard<std::recursive_mutex> k(l->lock);
    if (result != 0) {
      QX_LOG(kTopic, QX_RARE, -1, "%s: vnk wasn't configured (%d) - abort", fn, result);
      failed = 1;
    }
    // The flag test keeps a repeated call from adding the same suffixes twice.
    if (!failed && g.dns_handling && !(l->flags & HL_LINK_DNS_SUFFIXES)) {
      const vnk_if_config& c = l->config.if_config;
      int r = hl_utils_add_dns_suffixes_list(l->id, g.prepend, c.suffixes, c.suffix_count);
      if (r < 0) {
        hl_set_error(HL_ERR_DNS_SUFFIX);
        QX_LOG(kTopic, QX_RARE, -1, "%s: failed to add name servers or dns suffixes to the list", fn);
        failed = 1;
      } else {
        // Three outcomes: negative is a failure, 1 means the list was changed and must be restored
        // later, and anything else means there was nothing to add.
        if (r == 1) l->flags |= HL_LINK_DNS_SUFFIXES;
        QX_LOG(kTopic, QX_COMMON, 0, "%s: %s dns suffixes", fn, r == 1 ? "applied" : "no need to apply");
      }
    }
    const int if_index = vnk_cfgmgr_if_index(l->cfg);
    if (!failed) {
      int rc = zqrti_set_interface_metric(if_index, 0);
      // A metric that cannot be set is only logged; the link still comes up.
      if (rc != 0) QX_LOG(kTopic, QX_RARE, -1, "%s: zqrti_set_interface_metric failed: %s", fn, zqrti_error_text(rc));
      // Success is 1 here, unlike the neighbouring calls, where it is 0.
      if (vnkrtm_apply_route_requests(l->route_package, if_index) != 1) {
        hl_set_error(HL_ERR_ROUTE_APPLY);
        QX_LOG(kTopic, QX_RARE, -1, "%s: failed to apply the routes", fn);
        failed = 1;
      }
    }
    if (!failed) {
      // A read-only link gets its single move to the top here. For other links
      // start_binding_order_monitor makes the move itself, so doing it here too would repeat it.
      if (l->flags & HL_LINK_READONLY_BINDING) change_binding_order(l);
      start_binding_order_monitor(l);
    }
  }
  QX_LOG(kTopic, QX_COMMON, 0, "%s: calling completion callback", fn);
  // The callback may release the link. This extra reference keeps it alive until the callback has
  // returned, and the link's lock is not held during the call.
  link_hold(l);
  if (l->config.completion) l->config.completion(failed, l->config.completion_arg);
  link_drop(l);
}

// Undoes a connect and gives up one reference. It also works on a link that was never connected,
// as each part is tested first.
void release_link(hl_link_cxt* l, const char* fn) {
  {
    std::lock_guard<std::recursive_mutex> k(l->lock);
    // The watch goes first, so no registry event can reorder the bindings while the rest is being
    // undone.
    stop_binding_order_monitor(l);
    if (l->flags & HL_LINK_DNS_SUFFIXES) {
      const vnk_if_config& c = l->config.if_config;
      if (hl_utils_remove_dns_suffixes(l->id, c.suffixes, c.suffix_count) == 0)
        l->flags &= ~HL_LINK_DNS_SUFFIXES;
      else
        QX_LOG(kTopic, QX_RARE, -1, "%s: failed to clean dns suffixes!!!", fn);
    }
    if (l->flags & HL_LINK_NAME_SERVERS) {
      const vnk_if_config& c = l->config.if_config;
      if (hl_utils_remove_nameservers_list(l->id, c.dns, c.dns_count) == 0) l->flags &= ~HL_LINK_NAME_SERVERS;
    }
    if (l->cfg) {
      vnk_cfgmgr_release(l->cfg);
      l->cfg = nullptr;
    }
    if (l->route_package) {
      // The id is freed whatever the result (a never-applied package gives -1).
      if (vnkrtm_release_route_package(l->route_package) != 1)
        QX_LOG(kTopic, QX_COMMON, 0, "%s: route package %d had nothing applied or failed to restore", fn,
               l->route_package);
      l->route_package = 0;
    }
    // Shows the references that remain after the drop below: a count of 2 is logged as 1.
    if (l->refs > 1) QX_LOG(kTopic, QX_COMMON, 0, "%s: reference count is %d", fn, l->refs - 1);
  }
  // Outside the locked scope, because this may delete the link along with its mutex.
  link_drop(l);
}

// The adapter's driver stopped (its ring ended): no link's adapter carries
// anything any more. Each configured link fails through its completion
// callback, so its tunnel ends and releases what it configured.
void adapter_device_ended() {
  static const char fn[] = "hl_mngr_adapter_device_ended";
  // The links are gathered under the list lock and called back without it. A callback that
  // releases its link ends up in link_drop, which takes the same non-recursive mutex and would
  // otherwise deadlock.
  std::vector<hl_link_cxt*> links;
  {
    std::lock_guard<std::mutex> k(g.links_lock);
    if (g.links)
      for (auto& [id, l] : *g.links)
        if (l->cfg) {
          link_hold(l);
          links.push_back(l);
        }
  }
  QX_LOG(kTopic, QX_RARE, -1, "%s: the adapter's driver stopped - failing %d link(s)", fn,
         static_cast<int>(links.size()));
  for (hl_link_cxt* l : links) {
    // Set anew for each link, since the error belongs to this thread and an earlier callback may
    // have changed it.
    hl_set_error(HL_ERR_VNK_FAILED);
    QX_LOG(kTopic, QX_COMMON, 0, "%s: calling completion callback", fn);
    // A link that already reported success gets a second call here, so completion callbacks must
    // accept a late failure.
    if (l->config.completion) l->config.completion(1, l->config.completion_arg);
    link_drop(l);
  }
}

// Deletes the list but not the links in it, and takes no lock itself; hl_mngr_fini holds
// links_lock around it.
void clear_state() {
  delete g.links;
  g.links = nullptr;
  g.initialised = false;
  g.product = -1;
  g.nexthop_tracking = g.dns_handling = g.prepend = false;
}

}  // namespace

void hl_set_error(int code) {
  void* slot = MtThreadLocal(&g_error_key, sizeof(int), nullptr);
  // Stored one higher so that a zero slot means nothing was set: code 0 is kept as 1 and read back
  // as 0, while an untouched 0 reads as -1.
  if (slot) *static_cast<int*>(slot) = code + 1;
}

int hl_get_error() {
  void* slot = MtThreadLocal(&g_error_key, sizeof(int), nullptr);
  return slot ? *static_cast<int*>(slot) - 1 : -1;
}

const char* hl_error_text(int code) {
  // Indexed directly by the HL_ERR_ values, so the order must follow the enum: entry 25 is the
  // timeout text. Codes outside the table, -1 included, give an empty string.
  static const char* const kTexts[] = {
      "Resource failure - couldn't allocate memory",
      "Resource failure - couldn't allocate lock",
      "Resource failure - couldn't store in table",
      "Resource failure - couldn't allocate route configuration",
      "Resource failure - couldn't allocate virtual network adapter configuration",
      "Route operation failure - couldn't add the route entry to the configuration",
      "Route operation failure - couldn't add the route entry (with the exclusion) to the configuration",
      "Homelane services failure - the module was not initilaized",
      "Homelane services failure - the data is invalid",
      "Homelane services failure - virtual network adapter failed",
      "Homelane services failure - couldn't trigger DHCP",
      "Homelane services failure - traffic forwarding initialization failed",
      "Homelane services failure - failed to instruct the kernel driver",
      "Homelane services initialization failure - failed to initialize product",
      "Homelane services initialization failure - failed to allocate resources",
      "Homelane services initialization failure - failed to connect the kernel",
      "Homelane services initialization failure - failed to initialize virtual network adapter manager",
      "Homelane services initialization failure - failed to initialize homelane manager",
      "Homelane services initialization failure - failed to initialize virtual network adapter kernel",
      "Homelane services initialization failure - failed to initialize interface with the kernel",
      "Homelane services initialization failure - failed to initialize route controller",
      "IP assignement failure - couldn't obtain nexthop data",
      "IP assignement failure - couldn't apply DNS suffix configuration",
      "IP assignement failure - couldn't apply DNS servers configuration",
      "IP assignement failure - couldn't apply route configuration",
      "IP assignement failure - operation timed out",
  };
  return code >= 0 && code < static_cast<int>(sizeof kTexts / sizeof *kTexts) ? kTexts[code] : "";
}

// Must come before hl_mngr_init, which hands the environment on to the configuration manager.
void hl_mngr_set_env(T_env* env) { g_env = env; }

void hl_mngr_set_metric_set_method(int method) {
  // Remembered as well as passed on, because hl_mngr_init applies it again just before starting
  // route control.
  g_metric_method = method;
  vnkrtm_set_metric_method(method);
}

// Returns 0 when ready, also if it was ready before, and 1 on failure with the error set and the
// manager's state cleared.
int hl_mngr_init(unsigned product_id) {
  static const char fn[] = "hl_mngr_init";
  if (g.initialised) {
    QX_LOG(kTopic, QX_COMMON, 0, "%s: already initalized!!!", fn);
    return 0;
  }
  // Accepts 0 to 2. The parameter is unsigned, so a -1 passed by the caller becomes a huge value
  // and is refused too.
  if (product_id >= 3) {
    hl_set_error(HL_ERR_INIT_PRODUCT);
    QX_LOG(kTopic, QX_RARE, -1, "%s: invalid product id", fn);
    return 1;
  }
  const int product = static_cast<int>(product_id);
  // Suffixes an earlier run left behind, now that the product (and so its
  // recovery space) is known and nothing of this run is live.
  if (hl_utils_clean_obsolete_dns_suffixes(product) != 0)
    QX_LOG(kTopic, QX_RARE, -1, "%s: dns suffix recovery was not complete", fn);

  // Record how far the start got, so that fail shuts down only what came up, in reverse order.
  bool cfgmgr = false, utils = false;
  auto fail = [&](int code, const char* why) {
    hl_set_error(code);
    if (why) QX_LOG(kTopic, QX_RARE, -1, "%s: %s", fn, why);
    if (utils) hl_utils_fini();
    if (cfgmgr) vnk_cfgmgr_fini();
    clear_state();
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed", fn);
    return 1;
  };
  g.links = new (std::nothrow) std::multimap<std::uint32_t, hl_link_cxt*>();
  if (!g.links) return fail(HL_ERR_INIT_RESOURCES, nullptr);
  g.product = product;
  QX_LOG(kTopic, QX_COMMON, 0, "%s: used for product %d", fn, product);
  g.nexthop_tracking = false;
  g.dns_handling = true;
  g.prepend = true;
  QX_LOG(kTopic, QX_COMMON, 0, "%s: %s dns suffix to machines' suffixes ", fn, "prepend");
  if (product == VNK_PRODUCT_FARLINK) {
    // The lease driver is not part of this system: without it the product
    // cannot connect its kernel side.
    zqdev hl{};
    std::snprintf(hl.name, sizeof hl.name, "\\Device\\hldrv");
    std::snprintf(hl.preferred, sizeof hl.preferred, "\\Device\\hldrv");
    std::uint8_t block[8] = {};
    int rc = zqdev_ioctl(&hl, 0xCF080408, block);
    if (hl.count) zqdev_close(&hl);
    if (rc != 0) return fail(HL_ERR_INIT_KERNEL, "Failed to hook to YX-1 - failed to ioctl the driver");
  }
  if (vnk_init_devname(product) != 0) return fail(HL_ERR_INIT_KERNEL_IF, nullptr);
  vnk_cfgmgr_set_env(g_env);
  vnk_cfgmgr_set_device_end(adapter_device_ended);
  if (vnk_cfgmgr_init(kConfigTimeoutS, kPollMs, 1, product) != 0) return fail(HL_ERR_INIT_VNK_MNGR, nullptr);
  cfgmgr = true;
  if (hl_utils_init(product) != 0) return fail(HL_ERR_INIT_HL_MNGR, nullptr);
  utils = true;
  // A failed reset records its error but does not stop the start, so hl_get_error can give this
  // code after a successful init.
  if (vnk_cfgmgr_selective_reset(product) != 0) hl_set_error(HL_ERR_INIT_VNK_KERNEL);
  vnkrtm_set_metric_method(g_metric_method);
  if (vnkrtm_init(product) != 0) return fail(HL_ERR_INIT_ROUTE, "failed to initialize route control");
  // Set last, so refuse turns callers away until every module is up.
  g.initialised = true;
  QX_LOG(kTopic, QX_COMMON, 0, "%s: completed ok ", fn);
  return 0;
}

int hl_mngr_fini() {
  static const char fn[] = "hl_mngr_fini";
  if (!g.initialised) {
    QX_LOG(kTopic, QX_COMMON, 0, "%s: nothing to de-initialize", fn);
    return 0;
  }
  // Works on a copy, since release_link erases from the list and takes links_lock on the way;
  // walking the list itself would break the iterator and deadlock.
  std::vector<hl_link_cxt*> left;
  {
    std::lock_guard<std::mutex> k(g.links_lock);
    for (auto& [id, l] : *g.links) left.push_back(l);
  }
  if (!left.empty()) QX_LOG(kTopic, QX_RARE, 0, "%s: still have %d hl_link_cxt !!!", fn, static_cast<int>(left.size()));
  for (hl_link_cxt* l : left) release_link(l, "hl_mngr_remove_cfg_on_fini");
  // Only after the links are released, as their teardown still calls into these modules.
  hl_utils_fini();
  vnkrtm_fini();
  vnk_cfgmgr_fini();
  // A link still referenced elsewhere outlives this. Its last link_drop then finds a null list
  // under this lock and only deletes the link.
  std::lock_guard<std::mutex> k(g.links_lock);
  clear_state();
  return 0;
}

// Returns a link that the caller must give back with hl_mngr_release_link, or null with the error
// set. The id is only read and need not be unique.
hl_link_cxt* hl_mngr_allocate_link(std::uint32_t* link_id, vnk_config_data* config) {
  static const char fn[] = "hl_mngr_allocate_link";
  if (refuse(fn, link_id) || refuse(fn, config)) return nullptr;
  auto* l = new (std::nothrow) hl_link_cxt();
  if (!l) {
    hl_set_error(HL_ERR_NO_MEMORY);
    return nullptr;
  }
  l->id = *link_id;
  l->config = *config;
  l->route_package = vnkrtm_allocate_route_package(config->route_profile_type, config->if_config.dhcp_server);
  if (!l->route_package) {
    hl_set_error(HL_ERR_NO_ROUTE_CFG);
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed to allocate route configuration", fn);
    // Deleted directly rather than through link_drop, as it is not in the list yet.
    delete l;
    return nullptr;
  }
  std::lock_guard<std::mutex> k(g.links_lock);
  g.links->emplace(l->id, l);
  return l;
}

// Changes only later armings of the watch: the current order stays as it is. A null link is
// ignored and also gives 0.
int hl_link_readonly_binding_order_monitoring(hl_link_cxt* link, int flag) {
  if (!link) return 0;
  std::lock_guard<std::recursive_mutex> k(link->lock);
  if (flag)
    link->flags |= HL_LINK_READONLY_BINDING;
  else
    link->flags &= ~HL_LINK_READONLY_BINDING;
  return 0;
}

int hl_link_add_route_exclusion(hl_link_cxt* link, std::uint32_t address, std::uint32_t mask) {
  if (refuse("hl_link_add_route_exclusion", link)) return 1;
  vnkrtm_subnet s{address, mask};
  if (vnkrtm_exclude_subnet(link->route_package, &s) != 0) {
    hl_set_error(HL_ERR_ROUTE_ADD_EXCL);
    return 1;
  }
  return 0;
}

int hl_link_add_route_ex(hl_link_cxt* link, std::uint32_t network, std::uint32_t mask, std::uint32_t exclusion_network,
                         std::uint32_t exclusion_mask, int priority) {
  static const char fn[] = "hl_link_add_route_ex";
  if (refuse(fn, link)) return 1;
  // The link's DHCP server address serves as the gateway of each route added here.
  vnkrtm_route r{network, mask, link->config.if_config.dhcp_server, -1, 0};
  vnkrtm_subnet ex{exclusion_network, exclusion_mask};
  const bool with_exclusion = exclusion_network && exclusion_mask;
  if (vnkrtm_add_route_entry_ex(link->route_package, &r, priority, with_exclusion ? &ex : nullptr) != 0) {
    hl_set_error(with_exclusion ? HL_ERR_ROUTE_ADD_EXCL : HL_ERR_ROUTE_ADD);
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed to add <%x, %x, priority = %d> to configuration %x", fn, network, mask,
           priority, static_cast<unsigned>(link->route_package));
    return 1;
  }
  return 0;
}

// A 0 means only that the configuration was started; success or failure of the link itself comes
// through its completion callback.
int hl_mngr_connect_link(hl_link_cxt* link) {
  static const char fn[] = "hl_mngr_connect_link";
  if (!g.initialised || !link) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: failed", fn);
    return 1;
  }
  wmi_start_dhcp_client();
  const bool vista = YxOsVersion() >= YX_OS_VISTA;
  // The link being connected is already in the list, so a count of 1 means it is the only one.
  // With others present the system suffixes are not refreshed.
  const bool refresh = g.dns_handling && link_count() == 1;
  // Before Vista the refresh comes ahead of the configuration; from Vista on it follows it, at the
  // end of this method.
  if (!vista && refresh) hl_utils_refresh_sys_dns_suffixes();
  {
    static const char fn_do[] = "hl_mngr_connect_link_do";
    std::lock_guard<std::recursive_mutex> k(link->lock);
    // Products 1 and 2 have no real next hop: the adapter's ARP proxy
    // answers with this placeholder.
    std::memcpy(link->next_hop_mac, "DUMMY-", 6);
    if (link->cfg) {
      QX_LOG(kTopic, QX_RARE, -1, "%s: link is connected already", fn_do);
      return 1;
    }
    vnk_fwd_request fwd{link->config.packet_handler, link->config.packet_opaque, link->config.extra_prefix};
    link->cfg = vnk_cfgmgr_allocate(&link->config.if_config, link->next_hop_mac, &fwd, connect_link_epilogue, link);
    if (!link->cfg) {
      hl_set_error(HL_ERR_NO_VNK_CFG);
      QX_LOG(kTopic, QX_RARE, -1, "%s: failed", fn_do);
      return 1;
    }
    if (vnk_cfgmgr_apply_cfg(link->cfg) != 0) {
      // Clearing cfg after the release lets the caller try to connect the same link again.
      QX_LOG(kTopic, QX_RARE, -1, "%s: vnk config manager failed to apply the changes onto the system", fn_do);
      vnk_cfgmgr_release(link->cfg);
      link->cfg = nullptr;
      return 1;
    }
    QX_LOG(kTopic, QX_COMMON, 0, "%s: ok - asynch. completion", fn_do);
  }
  if (vista && refresh) {
    QX_LOG(kTopic, QX_COMMON, 0, "%s: Refreshing dns after link is up", fn);
    hl_utils_refresh_sys_dns_suffixes();
  }
  return 0;
}

// Ends the caller's use of the link: the pointer must not be used afterwards, even if another
// reference keeps the object alive for a while.
void hl_mngr_release_link(hl_link_cxt* link) {
  if (!link) return;
  release_link(link, "hl_mngr_release_link");
}

int hl_link_inject_packet(hl_link_cxt* link, const void* packet, int length) {
  if (!link || !link->cfg) return 1;
  return vnk_cfgmgr_inject_packet(link->cfg, packet, length) == 0 ? 0 : 1;
}

// An explicit request, so it moves the adapter even when the link is marked read-only. The link
// must be connected.
int hl_mngr_change_binding_order(hl_link_cxt* link) {
  if (!g.initialised || !link || !link->cfg) return 1;
  std::lock_guard<std::recursive_mutex> k(link->lock);
  return change_binding_order(link) == 0 ? 0 : 1;
}

int hl_mngr_unload_driver() {
  static const char fn[] = "hl_mngr_unload_driver";
  const char* hw = vnk_cfgmgr_hardware_id(g.product);
  if (!hw) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: couldn't determine device type", fn);
    return 1;
  }
  // A refusal is only logged; whether the unload worked is decided by the disable step below.
  if (zqioctl(VNK_IOCTL_SET_OK_TO_REMOVE, nullptr) != 0) QX_LOG(kTopic, QX_RARE, -1, "%s: failed to access device", fn);
  vnk::priv_zqclose();
  if (vnk_util_change_dev_state(hw, VNK_DEV_STATE_DISABLE) != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: couldn't disable instance[s]", fn);
    return 1;
  }
  QX_LOG(kTopic, QX_COMMON, 0, "%s: unloading the driver was possible", fn);
  return 0;
}

// Only enables the device again. Links are neither created nor reconnected by it.
int hl_mngr_load_driver() {
  static const char fn[] = "hl_mngr_load_driver";
  const char* hw = vnk_cfgmgr_hardware_id(g.product);
  if (!hw) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: couldn't determine device type", fn);
    return 1;
  }
  if (vnk_util_change_dev_state(hw, VNK_DEV_STATE_ENABLE) != 0) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: couldn't enable instance[s]", fn);
    return 1;
  }
  QX_LOG(kTopic, QX_COMMON, 0, "%s: load driver request completed successfully", fn);
  return 0;
}
