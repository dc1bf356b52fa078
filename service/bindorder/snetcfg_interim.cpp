// Interim binding order: not built yet, so binding fails and says so.
#include "foundation/log/qxerror.h"
#include "service/bindorder/snetcfg.h"

HRESULT HrBindUnbindComponent(const char* component, const char* other, bool bind) {
  QX_LOG("snetcfg", 0, 0, "%s: the binding order is not built yet; cannot %s %s %s %s", "HrBindUnbindComponent",
         bind ? "bind" : "unbind", component ? component : "(null)", bind ? "to" : "from", other ? other : "(all)");
  return SNETCFG_E_FAIL;
}
