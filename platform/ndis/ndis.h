// The NDIS side a miniport driver sees, as far as the driver framework
// needs it today: miniport registration, the control device
// (NdisRegisterDeviceEx over platform/kernel/ctldev.h), and adapters of a
// fake medium that tests bring up and take down. The TAP medium, OID
// requests, send and indicate come on top of this seam.
//
// What callers may rely on:
// - register_miniport_driver keeps the characteristics; one miniport per
//   process (a second gives STATUS_UNSUCCESSFUL) until it is deregistered.
// - fake_adapter_add runs the miniport's initialize on the calling thread
//   at PASSIVE_LEVEL and, when it succeeds, keeps the adapter until
//   fake_adapter_remove (which runs halt) or deregister_miniport_driver
//   (which halts every adapter left).
// - register_device creates the control device <name> with the dispatch
//   table; deregister_device removes it after its connections ended.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernel/ctldev.h"
#include "platform/kernel/kernel.h"

namespace plat::ndis {

using NDIS_HANDLE = void*;
using kernel::NTSTATUS;

// What the fake medium tells an adapter about itself.
struct adapter_info {
  std::uint8_t permanent_mac[6] = {};
};

struct miniport_characteristics {
  // Initialises one adapter; *adapter_context is handed to halt.
  NTSTATUS (*initialize)(NDIS_HANDLE adapter, void* driver_context, const adapter_info& info,
                         void** adapter_context) = nullptr;
  void (*halt)(void* adapter_context) = nullptr;
  void (*unload)(kernel::DRIVER_OBJECT* driver) = nullptr;
  void* driver_context = nullptr;
};

NTSTATUS register_miniport_driver(kernel::DRIVER_OBJECT* driver, const std::string& registry_path,
                                  const miniport_characteristics& chars,
                                  NDIS_HANDLE* driver_handle);  // NdisMRegisterMiniportDriver
void deregister_miniport_driver(NDIS_HANDLE driver_handle);  // NdisMDeregisterMiniportDriver

NTSTATUS register_device(NDIS_HANDLE driver_handle, const std::string& name, const kernel::dispatch_table& major,
                         kernel::DEVICE_OBJECT** device, NDIS_HANDLE* device_handle);  // NdisRegisterDeviceEx
NTSTATUS deregister_device(NDIS_HANDLE device_handle);  // NdisDeregisterDeviceEx

NTSTATUS fake_adapter_add(NDIS_HANDLE driver_handle, const adapter_info& info, NDIS_HANDLE* adapter);
void fake_adapter_remove(NDIS_HANDLE adapter);

}  // namespace plat::ndis
