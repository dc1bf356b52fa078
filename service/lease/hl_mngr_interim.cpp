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

void hl_mngr_set_metric_set_method(int method) {
  g_metric_method = method;
  vnkrtm_set_metric_method(method);
}

int hl_mngr_init(unsigned) {
  QX_LOG("hl", 0, 0, "%s: the lease manager is not built yet", "hl_mngr_init");
  return 1;
}

int hl_mngr_fini() {
  QX_LOG("hl", 3, 0, "%s: nothing to de-initialize", "hl_mngr_fini");
  return 0;
}

// Links: no link can be made until the manager is built, so a tunnel's
// configuration fails where allocation fails; the other calls are never
// reached with a link and only say so.
hl_link_cxt* hl_mngr_allocate_link(std::uint32_t*, vnk_config_data*) {
  QX_LOG("hl", 0, 0, "%s: the lease manager is not built yet; no link can be allocated", "hl_mngr_allocate_link");
  return nullptr;
}

int hl_link_readonly_binding_order_monitoring(hl_link_cxt*, int) { return 0; }

int hl_link_add_route_exclusion(hl_link_cxt*, std::uint32_t, std::uint32_t) {
  QX_LOG("hl", 0, 0, "%s: the lease manager is not built yet", "hl_link_add_route_exclusion");
  return 1;
}

int hl_link_add_route_ex(hl_link_cxt*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, int) {
  QX_LOG("hl", 0, 0, "%s: the lease manager is not built yet", "hl_link_add_route_ex");
  return 1;
}

int hl_mngr_connect_link(hl_link_cxt*) {
  QX_LOG("hl", 0, 0, "%s: the lease manager is not built yet", "hl_mngr_connect_link");
  return 1;
}

void hl_mngr_release_link(hl_link_cxt*) {
  QX_LOG("hl", 0, 0, "%s: the lease manager is not built yet", "hl_mngr_release_link");
}

int hl_link_inject_packet(hl_link_cxt*, const void*, int) {
  QX_LOG("hl", 0, 0, "%s: the lease manager is not built yet", "hl_link_inject_packet");
  return 1;
}

int hl_mngr_change_binding_order(hl_link_cxt*) {
  QX_LOG("hl", 0, 0, "%s: the lease manager is not built yet", "hl_mngr_change_binding_order");
  return 1;
}

int hl_mngr_unload_driver() {
  QX_LOG("hl", 0, 0, "%s: the lease manager is not built yet", "hl_mngr_unload_driver");
  return 1;
}

int hl_mngr_load_driver() {
  QX_LOG("hl", 0, 0, "%s: the lease manager is not built yet", "hl_mngr_load_driver");
  return 1;
}
