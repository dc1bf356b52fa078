// The kernel framework under the adapter driver: DriverEntry, the
// registration record the driver fills, the control device's dispatch
// routines (create, close, cleanup, read, write, device control with the
// signed request envelope) and the framework's own commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/kernel/ctldev.h"
#include "platform/kernel/kernel.h"

namespace k = plat::kernel;

using zqdrv_ioctl_handler = int (*)(std::uint32_t code, std::uint8_t* payload);

struct zqdrv_registration {
  const char* DriverName = nullptr;  // points at name (NUL-terminated, at most 15 characters)
  char name[16] = {};
  std::string DeviceName;  // "\Device\<name>"
  std::string DeviceLink;  // "\??\<name>"
  std::uint32_t DeviceType = 0;
  zqdrv_ioctl_handler ioctl_handler = nullptr;
  int (*init_hook)() = nullptr;  // 0, STATUS_INSUFFICIENT_RESOURCES or another failure
  int (*fini_hook)() = nullptr;
  void (*open_hook)() = nullptr;
  void (*close_hook)() = nullptr;
  void (*cleanup_hook)() = nullptr;
  void (*write_hook)(const std::uint8_t* data, std::uint32_t length) = nullptr;
  k::DRIVER_OBJECT* driver = nullptr;
  std::string registry_path;
};

// Filled by the driver from the record's registry path; true on success.
bool RegisterDriver(zqdrv_registration* r);
bool VerifyDriverRegistration(const zqdrv_registration* r);

k::NTSTATUS DriverEntry(k::DRIVER_OBJECT* driver, const std::string& registry_path);

// The registration record DriverEntry keeps.
zqdrv_registration* zqdrv_registered();
// The name at the head of the framework's log lines ("ZQDrv" when absent).
const char* zqdrv_name();

// Creates the control device (NdisRegisterDeviceEx) with the dispatch
// routines below; false, logged, on failure.
bool DrvRegisterDevice(void* ndis_driver_handle, void** device_handle);
// The control device, null when it does not exist.
k::DEVICE_OBJECT* zqdrv_control_device();
void zqdrv_set_control_device(k::DEVICE_OBJECT* device);

int GetRefCount();

// Dispatch routines of the control device.
k::NTSTATUS IoOpen(k::DEVICE_OBJECT* device, k::IRP* irp);
k::NTSTATUS IoClose(k::DEVICE_OBJECT* device, k::IRP* irp);
k::NTSTATUS IoCleanup(k::DEVICE_OBJECT* device, k::IRP* irp);
k::NTSTATUS IoRead(k::DEVICE_OBJECT* device, k::IRP* irp);
k::NTSTATUS IoWrite(k::DEVICE_OBJECT* device, k::IRP* irp);
k::NTSTATUS IoControl(k::DEVICE_OBJECT* device, k::IRP* irp);

int zqdrv_common_ioctl(std::uint32_t code, std::uint8_t* payload);
constexpr std::uint32_t ZQDRV_IOCTL_GET_KMSG_BUFSIZE = 0xe3040404;

// The request signing key: HKLM\SOFTWARE\Zorquin\Quillan\Driver, REG_SZ
// "IoctlKey", read by DriverEntry; ZQDRV_DEFAULT_IOCTL_KEY when the value
// is missing. A value that is empty, longer than 64 bytes or of another
// type makes every signed request fail its digest.
constexpr const char* ZQDRV_IOCTL_KEY_PATH = "\\Registry\\Machine\\SOFTWARE\\Zorquin\\Quillan\\Driver";
constexpr const char* ZQDRV_IOCTL_KEY_VALUE = "IoctlKey";
constexpr const char* ZQDRV_DEFAULT_IOCTL_KEY = "Qln-vnk-ioctl-1";
void zqdrv_load_ioctl_key();

// Pool type and MDL-mapping flag chosen from the OS version.
std::uint32_t zqdrv_pool_type();
std::uint32_t zqdrv_mdl_flag();

// Back to the state before DriverEntry (for tests that load the driver
// more than once in one process).
void zqdrv_reset();
