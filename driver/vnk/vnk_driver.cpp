/*
 * Brings the driver up and down: it fills the framework's registration, starts logging, the
 * adapter manager and the miniport, and creates or removes the one control device. RegisterDriver
 * has to run first, since it installs the init and fini hooks. A module record holds the miniport
 * and device handles and the permission to remove the device, which must be set before a removal
 * succeeds. Unload deregisters the miniport and then runs the fini hook.
 */
#include "driver/vnk/vnk_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/klib/vnk_kdebug.h"
#include "driver/klib/vnk_klib.h"
#include "driver/vnk/vnk_ioctl.h"
#include "driver/vnk/vnk_module.h"
#include "driver/vnk/vnk_kforward.h"
#include "driver/vnk/vnk_miniport.h"
#include "driver/vnk/vnk_rtm.h"
#include "driver/zqdrv/zqdrv.h"
#include "driver/zqdrv/zqntlog.h"
#include "platform/base/bytes.h"

namespace bytes = plat::bytes;
namespace ndis = plat::ndis;

namespace {

// The module record.
struct Module {
  ndis::NDIS_HANDLE miniport = nullptr;
  ndis::NDIS_HANDLE device = nullptr;
  int ok_to_remove = 0;
  std::atomic<std::uint32_t>* topic_mask = nullptr;
};
Module g_module;
vnk_lock g_module_lock;  // the control device handle and the flag

}  // namespace

bool RegisterDriver(zqdrv_registration* r) {
  // The name is the last part of the registry path and also names the device and its link. A path
  // that ends in a backslash gives an empty name and is refused.
  std::size_t slash = r->registry_path.find_last_of('\\');
  std::string name = slash == std::string::npos ? r->registry_path : r->registry_path.substr(slash + 1);
  // The framework keeps the name in 16 bytes: longer names are refused
  // rather than cut.
  if (name.empty() || name.size() > 15) return false;
  std::memcpy(r->name, name.data(), name.size());
  r->name[name.size()] = '\0';
  r->DriverName = r->name;
  r->DeviceName = "\\Device\\" + name;
  r->DeviceLink = "\\??\\" + name;
  r->DeviceType = k::FILE_DEVICE_UNKNOWN;
  r->ioctl_handler = vnk_ioctl_handler;
  r->init_hook = vnk_nic_drvinit;
  r->fini_hook = vnk_driver_fini;
  return true;
}

int vnk_nic_drvinit() {
  g_module = Module{};
  g_module.topic_mask = &vnk_kdebug_mask;
  vnk_lock_init(&g_module_lock);
  vnk_kdebug_init();
  vnk_kdebug_mask.store(VNK_KDEBUG_DEFAULT_MASK);
  // The adapter manager must stand before the miniport is registered, and it is taken down again
  // below if that registration fails, as the unload routine is not installed then.
  if (vnk_adapter_mgr_init() != 0) return -1;
  vnk_kforward_register_module();
  zqdrv_registration* reg = zqdrv_registered();
  int r = vnk_mp_drvinit(reg->driver, reg->registry_path, &g_module.miniport);
  VNK_LOG(VNK_DBG_DRIVER, "vnk_nic_drvinit: vnk_netplat_drvinit returned %d.\n", r);
  if (r >= 0) {
    if (reg->driver) reg->driver->DriverUnload = vnk_miniport_unload;
    return 0;
  }
  vnk_adapter_mgr_fini();
  return -1;
}

int vnk_driver_fini() {
  vnk_rtm_fini();
  vnk_kdebug_fini();
  vnk_lock_acquire(&g_module_lock);
  // Without this permission vnk_mp_deregister_device would refuse and leave the device in place.
  g_module.ok_to_remove = 1;
  vnk_lock_release(&g_module_lock);
  if (vnk_mp_deregister_device() != 0) VNK_LOG(VNK_DBG_ERROR, "%s: failed to deregister device \n", "vnk_mp_drvfini");
  g_module.miniport = nullptr;
  return 0;
}

int vnk_mp_register_device() {
  vnk_lock_acquire(&g_module_lock);
  bool exists = g_module.device != nullptr;
  // An adapter that finds the device already there withdraws an earlier permission to remove it.
  if (exists) g_module.ok_to_remove = 0;
  vnk_lock_release(&g_module_lock);
  if (exists) return 0;
  // Creating the device starts threads and files: done at PASSIVE_LEVEL,
  // outside the spin lock; adapters initialise one at a time.
  ndis::NDIS_HANDLE handle = nullptr;
  if (!DrvRegisterDevice(g_module.miniport, &handle)) return -1;
  vnk_lock_acquire(&g_module_lock);
  g_module.device = handle;
  vnk_lock_release(&g_module_lock);
  VNK_LOG(VNK_DBG_DRIVER | VNK_DBG_INIT, "%s: completed ok\n", "vnk_mp_register_device");
  return 0;
}

int vnk_mp_deregister_device() {
  vnk_lock_acquire(&g_module_lock);
  bool ok = g_module.ok_to_remove != 0;
  // Handle and permission are read, and the handle cleared, under one lock, so just one caller
  // gets to deregister the device. A later caller finds null and returns 0. The deregistration
  // itself runs outside the lock.
  ndis::NDIS_HANDLE device = ok ? g_module.device : nullptr;
  if (ok) g_module.device = nullptr;
  vnk_lock_release(&g_module_lock);
  if (!ok) {
    VNK_LOG(VNK_DBG_DRIVER | VNK_DBG_INIT, "%s: not ok to remove the device\n", "vnk_mp_deregister_device");
    return -1;
  }
  if (device) {
    zqdrv_set_control_device(nullptr);
    if (ndis::deregister_device(device) != k::STATUS_SUCCESS) {
      VNK_LOG(VNK_DBG_ERROR, "%s: failed to deregister device\n", "vnk_mp_deregister_device");
      return -1;
    }
  }
  VNK_LOG(VNK_DBG_DRIVER | VNK_DBG_INIT, "%s: completed ok\n", "vnk_mp_deregister_device");
  return 0;
}

int vnk_driver_set_ok_to_remove_device() {
  vnk_lock_acquire(&g_module_lock);
  // This only gives permission; the device stays until vnk_mp_deregister_device is called.
  g_module.ok_to_remove = 1;
  vnk_lock_release(&g_module_lock);
  VNK_LOG(VNK_DBG_DRIVER | VNK_DBG_INIT, "%s: set ok to remove device\n", "vnk_driver_set_ok_to_remove_device");
  return 0;
}

bool vnk_ok_to_remove() {
  vnk_lock_acquire(&g_module_lock);
  bool ok = g_module.ok_to_remove != 0;
  vnk_lock_release(&g_module_lock);
  return ok;
}

ndis::NDIS_HANDLE vnk_ndis_driver_handle() { return g_module.miniport; }

void vnk_miniport_unload(k::DRIVER_OBJECT*) {
  VNK_LOG(VNK_DBG_DRIVER | VNK_DBG_INIT, "driver is unloaded\n");
  // Has to come before the fini hook, because vnk_driver_fini clears the miniport handle that is
  // needed here.
  if (g_module.miniport) ndis::deregister_miniport_driver(g_module.miniport);
  zqdrv_registration* reg = zqdrv_registered();
  if (reg->fini_hook) reg->fini_hook();
  // After vnk_driver_fini has taken the device handle, this call finds none and simply succeeds.
  if (vnk_adapter_mgr_num_of_adapters() == 0) vnk_mp_deregister_device();
  vnk_adapter_mgr_fini();
  LogFree();
  zqdrv_set_event_code(0x40000003);
  zqdrv_kdprintf("%s: driver removed\n", "Zorquin Loomwire");
  zqdrv_reset_event_code();
}

