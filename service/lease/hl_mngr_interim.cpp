// Interim lease manager: the manager is not built yet, so it never
// initialises; the two settings are kept for it.
#include "foundation/log/qxerror.h"
#include "service/lease/hl_mngr.h"
#include "service/route/vnkrtm.h"

namespace {
T_env* g_env = nullptr;
int g_metric_method = VNKRTM_METRIC_MODIFY;
}  // namespace

void hl_mngr_set_env(T_env* env) { g_env = env; }

void hl_mngr_set_metric_set_method(int method) { g_metric_method = method; }

int hl_mngr_init(unsigned) {
  QxPrint("hl", 0, 0, "%s: the lease manager is not built yet", "hl_mngr_init");
  return 1;
}

int hl_mngr_fini() {
  QxPrint("hl", 3, 0, "%s: nothing to de-initialize", "hl_mngr_fini");
  return 0;
}
