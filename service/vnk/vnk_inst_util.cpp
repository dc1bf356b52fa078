#include "service/vnk/vnk_inst_util.h"

#include <cstdlib>
#include <cstring>

#include "foundation/log/qxerror.h"
#include "platform/base/text.h"
#include "platform/devstore/devstore.h"
#include "service/wmi/wmi_utils.h"

namespace {
constexpr const char* kTopic = "vnk";
bool g_dhcp_succeeded = false;  // a DHCP request of this process succeeded
}  // namespace

int vnk_util_trigger_dhcp_event(const char* short_name, int renew) {
  static const char fn[] = "vnk_util_trigger_dhcp_event";
  if (!short_name || std::strlen(short_name) < 4) return -1;
  char* end = nullptr;
  long index = std::strtol(short_name + 3, &end, 10);
  if (*end != '\0' || index < 0 || index > 9999) return -1;
  QX_LOG(kTopic, QX_COMMON, 0, "%s: %s will do dhcp %s", fn, short_name, renew ? "renew" : "release");
  int rc;
  if (renew)
    rc = wmi_trigger_dhcp_event(static_cast<int>(index), WMI_DHCP_RENEW);
  else if (g_dhcp_succeeded)
    rc = wmi_trigger_dhcp_event(static_cast<int>(index), WMI_DHCP_RELEASE);
  else
    rc = wmi_clean_static_use_dhcp(static_cast<int>(index));
  if (rc == 0) g_dhcp_succeeded = true;
  return rc;
}

int vnk_inst_util_change_dev_state_win(const char* hardware_id, int state) {
  static const char fn[] = "vnk_inst_util_change_dev_state_win";
  if (!hardware_id || !*hardware_id) {
    QX_LOG(kTopic, QX_RARE, -1, "%s: invalid parameter given", fn);
    return -1;
  }
  const bool enable = state == VNK_DEV_STATE_ENABLE;
  int failures = 0, done = 0;
  for (const auto& node : plat::devstore::list_nodes()) {
    bool match = false;
    for (const auto& id : node.hardware_ids) match = match || plat::text::iequals(id, hardware_id);
    if (!match) continue;
    if (node.disabled != enable) {
      ++done;
      continue;
    }
    if (plat::devstore::set_disabled(node.instance_id, !enable)) {
      QX_LOG(kTopic, QX_COMMON, 0, "%s: %s device succeeded", fn, enable ? "enable" : "disable");
      ++done;
    } else {
      ++failures;
    }
  }
  return failures || !done ? -1 : 0;
}

int vnk_util_change_dev_state(const char* hardware_id, int state) {
  return vnk_inst_util_change_dev_state_win(hardware_id, state);
}
