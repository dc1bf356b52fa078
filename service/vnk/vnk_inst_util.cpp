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

int vnk_util_change_dev_state(const char* hardware_id, int state) {
  return vnk_inst_util_change_dev_state(hardware_id, state) < 0 ? -1 : 0;
}
