/*
 * Hosts the adapter driver inside the calling process. Loading runs DriverEntry, creates a device
 * node, then starts the device watch; unloading stops the watch before DriverUnload, on the same
 * static driver object.
 */
#include "bench/vnk_bench_driver_host.h"

#include "driver/vnk/vnk_driver.h"
#include "driver/zqdrv/zqdrv.h"
#include "platform/devstore/devstore.h"
#include "platform/ndis/ndis.h"

namespace {
plat::kernel::DRIVER_OBJECT g_driver;
}

std::string bench_driver_load() {
  if (DriverEntry(&g_driver, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vnk") != 0) return {};
  plat::devstore::device_node node;
  if (!plat::devstore::create_node("zq_vnk", "vnk", "bench", {}, &node)) return {};
  if (!plat::ndis::start_device_watch(vnk_ndis_driver_handle(), "vnk")) return {};
  // Going through an integer drops leading zeros: an index of "0007" gives "VNK7".
  return "VNK" + std::to_string(std::stoi(node.class_index()));
}

void bench_driver_unload() {
  plat::ndis::stop_device_watch();
  g_driver.DriverUnload(&g_driver);
}
