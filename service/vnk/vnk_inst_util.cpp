/*
 * Steers one adapter by two routes: its DHCP lease through WMI, picked by the number in its short
 * name, and its enabled state through the device store, picked by hardware id. A state change
 * walks the store's nodes and hands each match to a callback, which counts failures in a struct
 * owned by the caller. The DHCP side keeps one process-wide flag that decides how a release is
 * done.
 */
#include "service/vnk/vnk_inst_util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/base/text.h"
#include "platform/devstore/devstore.h"
#include "platform/profile/profile.h"
#include "service/wmi/wmi_utils.h"

namespace {

constexpr const char* kTopic = "vnk";

// Set by the first DHCP renew or release of this process that succeeded.
bool g_dhcp_succeeded = false;

// Lives on the caller's stack for one walk. The flag has no default, so it must be set before the
// walk starts.
struct StateChange {
  bool enable;
  int failed = 0;
};

// One device. Windows enables in the global and then the configuration-
// specific scope and disables in the latter; the store has one disabled
// flag for both, and never needs a reboot for a change.
int control_state_do(const std::string& instance_id, void* argument) {
  static const char fn[] = "vnk_inst_util_control_state_do";
  auto* c = static_cast<StateChange*>(argument);
  const char* what = c->enable ? "enable" : "disable";
  if (!plat::devstore::set_disabled(instance_id, !c->enable)) {
    ++c->failed;
    QX_LOG(kTopic, 0, -1, "%s: %s device %s failed", fn, what, instance_id.c_str());
  } else {
    QX_LOG(kTopic, 1, 0, "%s: %s device succeeded", fn, what);
  }
  // Zero keeps the walk going, so one device's failure does not stop the change of the others.
  return 0;
}

}  // namespace

int vnk_util_trigger_dhcp_event(const char* short_name, int renew) {
  static const char fn[] = "vnk_util_trigger_dhcp_event";
  // The length test comes first so that index 3 exists. "VNK12" passes and gives index 12; "VNK"
  // and "VNKx" are refused.
  if (!short_name || std::strlen(short_name) < 4 || !std::isdigit(static_cast<unsigned char>(short_name[3]))) {
    QX_LOG(kTopic, 0, 0, "%s: no adapter index in '%s'", fn, short_name ? short_name : "");
    return -1;
  }
  int index = std::atoi(short_name + 3);
  QX_LOG(kTopic, 1, 0, "%s: %s will do dhcp %s", fn, short_name, renew ? "renew" : "release");
  // This path leaves the flag unset, so repeated releases come here until a renew has succeeded.
  if (!renew && !g_dhcp_succeeded) return wmi_clean_static_use_dhcp(index);
  int rc = wmi_trigger_dhcp_event(index, renew ? WMI_DHCP_RENEW : WMI_DHCP_RELEASE);
  if (rc == 0) g_dhcp_succeeded = true;
  return rc;
}

int vnk_inst_util_enumerate_devices(int, const char* hardware_id,
                                    int (*callback)(const std::string& instance_id, void* argument),
                                    void* argument) {
  int matched = 0;
  for (const plat::devstore::device_node& node : plat::devstore::list_nodes()) {
    if (node.driver.empty()) continue;  // not a device yet
    bool match = false;
    for (const std::string& id : node.hardware_ids) match = match || plat::text::iequals(id, hardware_id);
    if (!match) continue;
    // Counted before the callback runs, so a device that ends the walk is included; with a null
    // callback the walk just counts matches.
    ++matched;
    if (callback && callback(node.instance_id, argument) == 1) break;
  }
  return matched;
}

int vnk_inst_util_change_dev_state_win(const char* hardware_id, int state) {
  static const char fn[] = "vnk_inst_util_change_dev_state_win";
  if (!hardware_id || !*hardware_id) {
    QX_LOG(kTopic, 0, 0, "%s: invalid parameter given", fn);
    return -1;
  }
  StateChange change;
  change.enable = state == VNK_DEV_STATE_ENABLE;
  int n = vnk_inst_util_enumerate_devices(1, hardware_id, control_state_do, &change);
  if (n <= 0) {
    QX_LOG(kTopic, 0, 0, "%s: no device with hardware id %s", fn, hardware_id);
    return -1;
  }
  // One failure among three devices gives -1, though the other two stay changed.
  return change.failed ? -1 : 0;
}

int vnk_inst_util_change_dev_state(const char* hardware_id, int state) {
  if (plat::profile::is_wow64())
    QX_LOG(kTopic, 2, 0, "%s: changing %s in the device store (the 64-bit installer has no \"changestate\")",
           "vnk_inst_util_change_dev_state", hardware_id ? hardware_id : "");
  return vnk_inst_util_change_dev_state_win(hardware_id, state);
}
