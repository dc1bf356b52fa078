#include "driver/vnk/vnk_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/klib/vnk_kdebug.h"
#include "driver/klib/vnk_klib.h"
#include "driver/vnk/vnk_ioctl.h"
#include "driver/vnk/vnk_module.h"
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

vnk_lock g_adapters_lock;
std::vector<vnk_adapter*> g_adapters;
int g_next_number = 1;

bool matches(const vnk_adapter* a, const std::uint8_t* id) {
  std::uint32_t kind = bytes::le32(id);
  if (kind == 1) return std::memcmp(a->mac, id + 4, 6) == 0;
  if (kind == 2) {
    // The name field may lack its NUL: it ends with the field.
    std::size_t n = strnlen(reinterpret_cast<const char*>(id + 4), 16);
    return n == std::strlen(a->short_name) && std::memcmp(a->short_name, id + 4, n) == 0;
  }
  return false;
}

void release_locked(vnk_adapter* a) {
  a->in_use = false;
  a->product = -1;
  a->link_up = false;
  vnk_kfree(a->reply_cache, a->reply_cache_size, "vnk_adapter_release");
  a->reply_cache = nullptr;
  a->reply_cache_size = 0;
}

k::NTSTATUS mp_initialize(ndis::NDIS_HANDLE adapter, void*, const ndis::adapter_info& info, void** context) {
  auto* a = static_cast<vnk_adapter*>(vnk_kalloc(sizeof(vnk_adapter), "vnk_adapter_mgr_create_adapter"));
  if (!a) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate memory for adapter context\n", "vnk_adapter_mgr_create_adapter");
    return k::STATUS_INSUFFICIENT_RESOURCES;
  }
  new (a) vnk_adapter;
  a->ndis = adapter;
  std::memcpy(a->mac, info.permanent_mac, 6);
  if (vnk_mp_register_device() != 0) {
    a->~vnk_adapter();
    vnk_kfree(a, sizeof(vnk_adapter), "vnk_adapter_mgr_create_adapter");
    return k::STATUS_UNSUCCESSFUL;
  }
  vnk_lock_acquire(&g_adapters_lock);
  a->number = g_next_number++;
  std::snprintf(a->short_name, sizeof a->short_name, "VNK%d", a->number);
  g_adapters.insert(g_adapters.begin(), a);
  vnk_lock_release(&g_adapters_lock);
  VNK_LOG(VNK_DBG_VNIC, "%s: added adapter 0x%x to adapter manager (product id = %d)\n",
          "vnk_adapter_mgr_add_adapter", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(a)), a->product);
  *context = a;
  return k::STATUS_SUCCESS;
}

void mp_halt(void* context) {
  auto* a = static_cast<vnk_adapter*>(context);
  vnk_lock_acquire(&g_adapters_lock);
  auto it = std::find(g_adapters.begin(), g_adapters.end(), a);
  if (it != g_adapters.end()) g_adapters.erase(it);
  bool in_use = a->in_use;
  std::string name = a->short_name;
  release_locked(a);
  vnk_lock_release(&g_adapters_lock);
  if (in_use) vnk_klog("vnk", 0, 2, 0, "Unexpected system event:OS removed %s while in use", name.c_str());
  // The module contexts go with their adapter.
  std::uint8_t identity[VNK_ADAPTER_ID_SIZE];
  vnk_adapter_identity(a, identity);
  vnk_module_slot_clear(identity);
  a->~vnk_adapter();
  vnk_kfree(a, sizeof(vnk_adapter), "vnk_adapter_mgr_destroy_adapter");
}

}  // namespace

bool RegisterDriver(zqdrv_registration* r) {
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
  vnk_lock_init(&g_adapters_lock);
  g_next_number = 1;
  ndis::miniport_characteristics chars;
  chars.initialize = mp_initialize;
  chars.halt = mp_halt;
  chars.unload = vnk_miniport_unload;
  zqdrv_registration* reg = zqdrv_registered();
  k::NTSTATUS st = ndis::register_miniport_driver(reg->driver, reg->registry_path, chars, &g_module.miniport);
  int r = st == k::STATUS_SUCCESS ? 0 : -1;
  VNK_LOG(VNK_DBG_DRIVER, "vnk_nic_drvinit: vnk_netplat_drvinit returned %d.\n", r);
  if (r >= 0) {
    if (reg->driver) reg->driver->DriverUnload = vnk_miniport_unload;
    return 0;
  }
  return -1;
}

int vnk_driver_fini() {
  vnk_rtm_fini();
  vnk_kdebug_fini();
  vnk_lock_acquire(&g_module_lock);
  g_module.ok_to_remove = 1;
  vnk_lock_release(&g_module_lock);
  if (vnk_mp_deregister_device() != 0) VNK_LOG(VNK_DBG_ERROR, "%s: failed to deregister device \n", "vnk_mp_drvfini");
  g_module.miniport = nullptr;
  return 0;
}

int vnk_mp_register_device() {
  vnk_lock_acquire(&g_module_lock);
  bool exists = g_module.device != nullptr;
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
  if (g_module.miniport) ndis::deregister_miniport_driver(g_module.miniport);
  zqdrv_registration* reg = zqdrv_registered();
  if (reg->fini_hook) reg->fini_hook();
  if (vnk_adapter_count() == 0) vnk_mp_deregister_device();
  LogFree();
  zqdrv_set_event_code(0x40000003);
  zqdrv_kdprintf("%s: driver removed\n", "Zorquin Loomwire");
  zqdrv_reset_event_code();
}

vnk_adapter* vnk_adapter_find(const std::uint8_t* identity) {
  vnk_lock_acquire(&g_adapters_lock);
  vnk_adapter* found = nullptr;
  for (vnk_adapter* a : g_adapters)
    if (matches(a, identity)) {
      found = a;
      break;
    }
  vnk_lock_release(&g_adapters_lock);
  return found;
}

vnk_adapter* vnk_adapter_reserve(int product) {
  VNK_LOG(VNK_DBG_VNIC, "%s: called for product %s\n", "vnk_adapter_mgr_reserve_adapter", vnk_product_name(product));
  vnk_lock_acquire(&g_adapters_lock);
  vnk_adapter* found = nullptr;
  for (vnk_adapter* a : g_adapters)
    if (!a->in_use) {
      a->in_use = true;
      a->product = product;
      found = a;
      break;
    }
  vnk_lock_release(&g_adapters_lock);
  if (!found) VNK_LOG(VNK_DBG_VNIC, "%s: failed to obtain unused adapter\n", "vnk_adapter_mgr_reserve_adapter");
  return found;
}

int vnk_adapter_release(const std::uint8_t* identity, bool) {
  vnk_lock_acquire(&g_adapters_lock);
  vnk_adapter* found = nullptr;
  for (vnk_adapter* a : g_adapters)
    if (matches(a, identity)) {
      found = a;
      release_locked(a);
      break;
    }
  vnk_lock_release(&g_adapters_lock);
  if (!found) VNK_LOG(VNK_DBG_VNIC, "%s: couldn't find a matching adapter \n", "vnk_adapter_mgr_release_adapter_ex");
  return found ? 0 : -1;
}

void vnk_adapter_release_product(int product) {
  vnk_lock_acquire(&g_adapters_lock);
  for (vnk_adapter* a : g_adapters)
    if (a->product == product) release_locked(a);
  vnk_lock_release(&g_adapters_lock);
}

vnk_adapter* vnk_adapter_first() {
  vnk_lock_acquire(&g_adapters_lock);
  vnk_adapter* a = g_adapters.empty() ? nullptr : g_adapters.front();
  vnk_lock_release(&g_adapters_lock);
  return a;
}

int vnk_adapter_count() {
  vnk_lock_acquire(&g_adapters_lock);
  int n = static_cast<int>(g_adapters.size());
  vnk_lock_release(&g_adapters_lock);
  return n;
}

void vnk_adapter_identity(const vnk_adapter* a, std::uint8_t* identity) {
  std::memset(identity, 0, VNK_ADAPTER_ID_SIZE);
  bytes::put_le32(identity, 1);
  std::memcpy(identity + 4, a->mac, 6);
}

const char* vnk_product_name(int product) {
  switch (product) {
    case 0: return "Farlink";
    case 1: return "Morvane";
    case 2: return "Tessaly";
    default: return "";
  }
}
