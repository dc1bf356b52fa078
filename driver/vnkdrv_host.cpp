/*
 * Hosts the driver in a service process. The dispatcher calls service_main, which loads the driver
 * through DriverEntry, starts the device watch and then sleeps until STOP arrives. The control
 * handler unloads nothing itself: it sets g_stop under g_mu and wakes service_main through g_cv,
 * and service_main then unloads the driver and reports the service stopped. Both report their
 * state through g_status, so the handler must be registered before the first report.
 */
#include "driver/vnkdrv_host.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "driver/vnk/vnk_driver.h"
#include "driver/zqdrv/zqdrv.h"
#include "platform/error/error.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "platform/paths/paths.h"
#include "platform/svc/svc.h"

namespace {

constexpr const char* kServicesPath = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;
plat::SvcStatusHandle g_status = nullptr;

// The service manager looks at specific only when exit_code is ERROR_SERVICE_SPECIFIC_ERROR. The
// two closing zeros are the checkpoint and the wait hint.
void report(plat::DWORD state, plat::DWORD accepted, plat::DWORD exit_code = 0, plat::DWORD specific = 0) {
  plat::service_status s{plat::SERVICE_KERNEL_DRIVER, state, accepted, exit_code, specific, 0, 0};
  plat::svc_set_status(g_status, &s);
}

plat::DWORD handler(plat::DWORD control, plat::DWORD, void*, void*) {
  if (control == plat::SERVICE_CONTROL_STOP) {
    report(plat::SERVICE_STOP_PENDING, 0);
    std::lock_guard<std::mutex> lock(g_mu);
    // g_stop is never cleared, so a STOP that comes before service_main reaches its wait is still
    // seen there.
    g_stop = true;
    g_cv.notify_all();
    return plat::ERROR_SUCCESS;
  }
  return control == plat::SERVICE_CONTROL_INTERROGATE ? plat::ERROR_SUCCESS : plat::ERROR_CALL_NOT_IMPLEMENTED;
}

void service_main(plat::DWORD, char** argv) {
  const std::string name = argv[0];
  g_status = plat::svc_register_handler_ex(name.c_str(), handler, nullptr);
  if (!g_status) return;
  report(plat::SERVICE_START_PENDING, 0);
  plat::kernel::event_log_set_file(plat::state_dir("logs") + "/" + name + ".events");
  const std::string registry_path = kServicesPath + name;
  plat::kernel::DRIVER_OBJECT driver;
  driver.DriverName = "\\Driver\\" + name;
  plat::kernel::NTSTATUS st = DriverEntry(&driver, registry_path);
  if (st != plat::kernel::STATUS_SUCCESS || !driver.DriverUnload) {
    // A failed start, or one that ended quietly with nothing loaded.
    report(plat::SERVICE_STOPPED, 0, st ? plat::ERROR_SERVICE_SPECIFIC_ERROR : 0, st);
    return;
  }
  // Adapters come from the device store's nodes of this service, as PnP
  // brings them (platform/devstore/devstore.h).
  if (!plat::ndis::start_device_watch(vnk_ndis_driver_handle(), name)) {
    // DriverEntry has already succeeded here, so its work is undone before the service reports
    // itself stopped.
    driver.DriverUnload(&driver);
    report(plat::SERVICE_STOPPED, 0, plat::ERROR_SERVICE_SPECIFIC_ERROR, plat::kernel::STATUS_UNSUCCESSFUL);
    return;
  }
  // STOP is accepted only from here on, once the driver and the device watch are both up.
  report(plat::SERVICE_RUNNING, plat::SERVICE_ACCEPT_STOP);
  {
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait(lock, [] { return g_stop; });
  }
  driver.DriverUnload(&driver);
  report(plat::SERVICE_STOPPED, 0);
}

}  // namespace

int vnkdrv_main(int, char**) {
  const plat::service_table_entry table[] = {{"vnkdrv", service_main}, {nullptr, nullptr}};
  if (plat::svc_run_dispatcher(table)) return 0;
  std::fprintf(stderr, "vnkdrv: %s (%u)\n",
               plat::last_error() == plat::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                   ? "not started by the service control manager"
                   : "the service control manager refused the start",
               plat::last_error());
  return 1;
}
