/*
 * Stands between the control device and the driver built on this framework. DriverEntry clears the
 * registration record, lets RegisterDriver fill it, checks it, loads the signing key and runs the
 * init hook; DrvRegisterDevice needs that record filled and routes the device's IRPs to the Io
 * routines. Those complete their IRP through complete(), except that IoRead hands a usable one to
 * the message ring, which may keep it pending. IoControl checks the request envelope and then
 * dispatches by the group bits of the code. The key and its prepared form change together under
 * g_key_mu.
 */
#include "driver/zqdrv/zqdrv.h"

#include <cstring>
#include <mutex>

#include "driver/klib/vnk_kdebug.h"
#include "driver/klib/vnk_klib.h"
#include "driver/zqdrv/zqntlog.h"
#include "foundation/data/zq_md.h"
#include "platform/base/bytes.h"
#include "platform/ndis/ndis.h"

namespace bytes = plat::bytes;

namespace {

zqdrv_registration g_reg;
k::DRIVER_OBJECT* g_driver = nullptr;
std::atomic<k::DEVICE_OBJECT*> g_device{nullptr};
std::atomic<int> g_refcount{0};
std::uint32_t g_pool_type = 0;
std::uint32_t g_mdl_flag = 0;

std::mutex g_key_mu;
std::string g_key = ZQDRV_DEFAULT_IOCTL_KEY;
// Under g_key_mu: the key prepared for HMAC-MD5 once, prepared again after
// the key changes.
zq_md_hmac_key g_prepared{};
bool g_prepared_current = false;

constexpr std::uint32_t kSignedBit = 0x800;
constexpr std::size_t kDigest = 16;

// Completion gives the IRP up, so a caller must not touch it afterwards. The status is passed back
// so that a dispatch routine returns the same value it stored.
k::NTSTATUS complete(k::IRP* irp, k::NTSTATUS st, std::uint64_t info) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  k::io_complete_request(irp, k::IO_NO_INCREMENT);
  return st;
}

// Bits 16 to 23 of a code carry the payload length and bits 24 to 30 the group. For 0xe3040404
// that gives a length of 4 and, with bit 31 masked off, group 0x63.
std::uint32_t payload_length(std::uint32_t code) { return (code >> 16) & 0xFF; }
std::uint32_t group_of(std::uint32_t code) { return (code >> 24) & 0x7F; }

}  // namespace

const char* zqdrv_name() { return g_reg.DriverName ? g_reg.DriverName : "ZQDrv"; }
zqdrv_registration* zqdrv_registered() { return &g_reg; }
int GetRefCount() { return g_refcount.load(); }
k::DEVICE_OBJECT* zqdrv_control_device() { return g_device.load(); }
std::uint32_t zqdrv_pool_type() { return g_pool_type; }
std::uint32_t zqdrv_mdl_flag() { return g_mdl_flag; }

// Log lines are attributed to the device while one exists and to the driver otherwise. The name
// comes from the registration record, so the record has to be filled before this call.
void zqdrv_set_control_device(k::DEVICE_OBJECT* device) {
  g_device.store(device);
  zqdrv_set_log_source(std::string(device ? "\\Device\\" : "\\Driver\\") + zqdrv_name());
}

void zqdrv_load_ioctl_key() {
  std::string key;
  bool present = k::reg_value_exists(ZQDRV_IOCTL_KEY_PATH, ZQDRV_IOCTL_KEY_VALUE);
  // A value that is not a string gives no usable key: every signed request
  // is refused, rather than signed with the well-known default.
  if (present && !k::reg_query_string(ZQDRV_IOCTL_KEY_PATH, ZQDRV_IOCTL_KEY_VALUE, &key)) key.clear();
  // The registry is read before the lock is taken. Key and flag change under one lock, so
  // IoControl cannot pair a new key with the old prepared form.
  std::lock_guard<std::mutex> lock(g_key_mu);
  g_key = present ? key : ZQDRV_DEFAULT_IOCTL_KEY;
  g_prepared_current = false;
}

// The signing key, pool type and MDL flag keep their values; the next DriverEntry loads the key
// again.
void zqdrv_reset() {
  g_reg = zqdrv_registration{};
  g_driver = nullptr;
  g_device.store(nullptr);
  g_refcount.store(0);
}

bool VerifyDriverRegistration(const zqdrv_registration* r) {
  // There is no early return, so one failed start logs every missing field.
  bool ok = true;
  auto missing = [&ok](const char* field) {
    vnk_kdebug_printf("ZQDrv: Verify driver registration: required field %s not provided!\n", field);
    ok = false;
  };
  if (!r->DriverName) missing("DriverName");
  if (r->DeviceName.empty()) missing("DeviceName");
  if (r->DeviceLink.empty()) missing("DeviceLink");
  return ok;
}

k::NTSTATUS DriverEntry(k::DRIVER_OBJECT* driver, const std::string& registry_path) {
  k::RTL_OSVERSIONINFOW v;
  // Version 6.2 and later get the non-zero values: 10.0 passes on its major number alone, 6.2 on
  // both, while 6.1 keeps the zeros. A failed version query keeps them too.
  if (k::rtl_get_version(&v) == k::STATUS_SUCCESS &&
      (v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 2))) {
    g_pool_type = 512;
    g_mdl_flag = 0x40000000;
  }
  g_reg = zqdrv_registration{};
  VNK_LOG(VNK_DBG_DRIVER, "%s: Initializing debug info\n", zqdrv_name());
  VNK_LOG(VNK_DBG_DRIVER, "%s: Calling RegisterDriver()\n", zqdrv_name());
  // RegisterDriver works from the registry path, so both fields are set before it is called and
  // after the record was cleared.
  g_reg.driver = driver;
  g_reg.registry_path = registry_path;
  if (!RegisterDriver(&g_reg)) {
    vnk_kdebug_printf("%s: RegisterDriver failed! Exiting.\n", zqdrv_name());
    return k::STATUS_UNSUCCESSFUL;
  }
  if (!VerifyDriverRegistration(&g_reg)) {
    vnk_kdebug_printf("%s: RegisterDriver didn't provide all necessary fields! Exiting.\n", zqdrv_name());
    return k::STATUS_UNSUCCESSFUL;
  }
  VNK_LOG(VNK_DBG_DRIVER, "%s: RegisterDriver OK.\n", zqdrv_name());
  g_driver = driver;
  // No device exists yet; this call names the driver as log source until DrvRegisterDevice
  // supplies a device.
  zqdrv_set_control_device(nullptr);
  zqdrv_load_ioctl_key();
  if (g_reg.init_hook) {
    int r = g_reg.init_hook();
    // This one failure is returned as success. The service host therefore also tests DriverUnload
    // before it treats the driver as loaded.
    if (static_cast<k::NTSTATUS>(r) == k::STATUS_INSUFFICIENT_RESOURCES) {
      vnk_kdebug_printf("%s: Unloading from DriverEntry.\n", zqdrv_name());
      return k::STATUS_SUCCESS;
    }
    // Other non-zero results all become STATUS_UNSUCCESSFUL; the hook's own value is not passed
    // on.
    if (r != 0) {
      vnk_kdebug_printf("%s: Init handler failed! Exiting.\n", zqdrv_name());
      vnk_kdebug_printf("%s: DriverEntry failed! Returning with error 0x%08X\n", zqdrv_name(), 0xC0000001u);
      return k::STATUS_UNSUCCESSFUL;
    }
  }
  zqdrv_set_event_code(0x40000003);
  zqdrv_kdprintf("%s: driver installed\n", zqdrv_name());
  zqdrv_reset_event_code();
  return k::STATUS_SUCCESS;
}

bool DrvRegisterDevice(void* ndis_driver_handle, void** device_handle) {
  // Value initialisation leaves the entries not assigned below empty.
  k::dispatch_table major{};
  major[k::IRP_MJ_CREATE] = IoOpen;
  major[k::IRP_MJ_CLOSE] = IoClose;
  major[k::IRP_MJ_CLEANUP] = IoCleanup;
  major[k::IRP_MJ_READ] = IoRead;
  major[k::IRP_MJ_WRITE] = IoWrite;
  major[k::IRP_MJ_DEVICE_CONTROL] = IoControl;
  k::DEVICE_OBJECT* device = nullptr;
  k::NTSTATUS st = plat::ndis::register_device(ndis_driver_handle, zqdrv_name(), major, &device, device_handle);
  if (st != k::STATUS_SUCCESS) {
    vnk_kdebug_printf("DrvRegisterDevice failed. Error 0x%08X\n", st);
    return false;
  }
  // register_device is not given the type, so it is copied from the record once the device exists.
  device->DeviceType = g_reg.DeviceType;
  zqdrv_set_control_device(device);
  return true;
}

k::NTSTATUS IoOpen(k::DEVICE_OBJECT*, k::IRP* irp) {
  // The count goes up before the ring is set up and the hook runs, because zqdrv_send_kmsg drops
  // records while it is zero. A failed ring allocation does not fail the open.
  int refs = g_refcount.fetch_add(1) + 1;
  VNK_LOG(VNK_DBG_DRIVER, "%s: IoOpen called. %d references\n", zqdrv_name(), refs);
  // Every open tries again until the ring exists, so one failed allocation
  // does not leave the reader without a ring for the rest of the load.
  if (!LogAllocated()) LogInitialize();
  if (g_reg.open_hook) g_reg.open_hook();
  return complete(irp, k::STATUS_SUCCESS, 0);
}

k::NTSTATUS IoClose(k::DEVICE_OBJECT*, k::IRP* irp) {
  // fetch_sub returns the value before the decrement, so subtracting 1 gives the handles still
  // open. The ring is not freed at zero; a later open finds it again.
  int refs = g_refcount.fetch_sub(1) - 1;
  VNK_LOG(VNK_DBG_DRIVER, "%s: IoClose called. %d references\n", zqdrv_name(), refs);
  if (refs == 0) VNK_LOG(VNK_DBG_DRIVER, "%s: safe to unload now!\n", zqdrv_name());
  if (g_reg.close_hook) g_reg.close_hook();
  return complete(irp, k::STATUS_SUCCESS, 0);
}

k::NTSTATUS IoCleanup(k::DEVICE_OBJECT*, k::IRP* irp) {
  VNK_LOG(VNK_DBG_DRIVER, "%s: IoCleanup called. %d references\n", zqdrv_name(), GetRefCount());
  if (g_reg.cleanup_hook) g_reg.cleanup_hook();
  return complete(irp, k::STATUS_SUCCESS, 0);
}

k::NTSTATUS IoRead(k::DEVICE_OBJECT*, k::IRP* irp) {
  VNK_LOG(VNK_DBG_DRIVER, "%s: IoRead called\n", zqdrv_name());
  if (!irp->MdlAddress) {
    vnk_kdebug_printf("%s: IoRead - Bad Irp Buffer\n", zqdrv_name());
    return complete(irp, k::STATUS_INVALID_PARAMETER, 0);
  }
  // get_nextlog either completes the IRP or parks it and returns STATUS_PENDING, so nothing here
  // may touch it afterwards.
  return get_nextlog(irp);
}

k::NTSTATUS IoWrite(k::DEVICE_OBJECT*, k::IRP* irp) {
  // A write without an MDL reaches the hook with null data but its length unchanged. The hook
  // returns nothing, so the write completes with success either way.
  if (g_reg.write_hook)
    g_reg.write_hook(irp->MdlAddress ? irp->MdlAddress->address : nullptr, irp->WriteLength);
  else
    VNK_LOG(VNK_DBG_DRIVER, "%s: Error. Write handler not provided!\n", zqdrv_name());
  return complete(irp, k::STATUS_SUCCESS, 0);
}

// The request envelope: result byte, payload, and for codes with bit 0x800
// an HMAC-MD5 trailer over the payload. The handler may use exactly the
// code's payload length after the result byte; a buffer shorter than that
// is refused before any handler runs.
k::NTSTATUS IoControl(k::DEVICE_OBJECT*, k::IRP* irp) {
  std::uint32_t code = irp->IoControlCode;
  std::uint32_t len = irp->OutputBufferLength;
  VNK_LOG(VNK_DBG_DRIVER, "%s: IoControl called. Command 0x%08X, Size=%d\n", zqdrv_name(), code,
          static_cast<int>(len));
  VNK_LOG(VNK_DBG_DRIVER, "%s: IoControl called. size in ioctl code %d, Size in irp=%d\n", zqdrv_name(),
          static_cast<int>(payload_length(code)), static_cast<int>(len));
  std::uint8_t* buf = irp->SystemBuffer;
  if (!buf || len == 0) return complete(irp, k::STATUS_INVALID_PARAMETER, 0);
  if (code & kSignedBit) {
    if (len <= kDigest) {
      vnk_kdebug_printf("%s: size smaller then digest!\n", zqdrv_name());
      return complete(irp, k::STATUS_INVALID_PARAMETER, 0);
    }
    // The buffer is 1 result byte, n payload bytes and 16 digest bytes. A length of 41 gives n =
    // 24, with the digest at bytes 25 to 40; a length of 17 gives an empty payload. The test above
    // keeps the subtraction from wrapping.
    const std::uint32_t n = len - 1 - kDigest;
    if (n > 0xFF) return complete(irp, k::STATUS_INVALID_PARAMETER, 0);  // no code can say so long a payload
    unsigned char digest[kDigest];
    zq_md_hmac_key prepared;
    {
      std::lock_guard<std::mutex> lock(g_key_mu);
      if (!g_prepared_current) {
        // A key the digest refuses (empty, longer than a block) stays
        // unprepared: every signed request is refused.
        zqdrv_md_hmac_prepare(&g_prepared, g_key.data(), g_key.size(), ZQ_MD_ID_MD5);
        g_prepared_current = true;
      }
      // Working on a copy keeps the HMAC outside the lock and unaffected by a key reload. The copy
      // is cleared right after use.
      prepared = g_prepared;
    }
    int r = zqdrv_md_hmac_keyed(&prepared, buf + 1, n, digest, sizeof digest);
    zqdrv_md_hmac_key_clear(&prepared);
    if (r != static_cast<int>(kDigest)) {
      vnk_kdebug_printf("%s: zq_md_hmac failed\n", zqdrv_name());
      return complete(irp, k::STATUS_INVALID_PARAMETER, 0);
    }
    // Differences are gathered over all 16 bytes, so the loop takes the same number of steps
    // wherever the first mismatch lies.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < kDigest; ++i) diff |= digest[i] ^ buf[1 + n + i];
    if (diff) {
      VNK_LOG(VNK_DBG_DRIVER, "%s: wrong digest\n", zqdrv_name());
      return complete(irp, k::STATUS_INVALID_PARAMETER, 0);
    }
    // From here a signed request looks like an unsigned one: the length field takes the real
    // payload size and the trailer is dropped from len. With n = 24 the field becomes 0x18 and len
    // falls from 41 to 25, which is also the byte count reported on completion.
    code = (code & 0xFF00FFFF) | n << 16;
    len -= kDigest;
  }
  if (len < 1 + payload_length(code)) {
    VNK_LOG(VNK_DBG_DRIVER, "%s: IoControl buffer of %d bytes for a payload of %d\n", zqdrv_name(),
            static_cast<int>(len), static_cast<int>(payload_length(code)));
    return complete(irp, k::STATUS_INVALID_PARAMETER, 0);
  }
  int result;
  // Group 0x63 is answered by the framework and never reaches the driver's handler, even when one
  // is registered.
  if (group_of(code) == 0x63) {
    result = zqdrv_common_ioctl(code, buf + 1);
    VNK_LOG(VNK_DBG_DRIVER, "%s: IoControl for common command 0x%08X returned %d.\n", zqdrv_name(), code, result);
  } else if (g_reg.ioctl_handler) {
    result = g_reg.ioctl_handler(code, buf + 1);
    VNK_LOG(VNK_DBG_DRIVER, "%s: IoControl for command 0x%08X returned %d.\n", zqdrv_name(), code, result);
  } else {
    VNK_LOG(VNK_DBG_DRIVER, "%s: Ioctl handler not provided! Returning 0\n", zqdrv_name());
    result = 0;
  }
  // The handler's result travels in the buffer while the IRP itself succeeds, so a caller has to
  // look at byte 0. Only the low eight bits fit: 22 arrives as 22, -1 as 255.
  buf[0] = static_cast<std::uint8_t>(result & 0xFF);
  return complete(irp, k::STATUS_SUCCESS, len);
}

int zqdrv_common_ioctl(std::uint32_t code, std::uint8_t* payload) {
  if (code == ZQDRV_IOCTL_GET_KMSG_BUFSIZE) {
    // Four bytes may be written because the code's own length field says 4, and IoControl has
    // checked the buffer against it.
    bytes::put_le32(payload, zqdrv_log_bufsize);
    return 0;
  }
  vnk_kdebug_printf("Zorquin Loomwire: zqdrv_common_ioctl: ioctl %x not known\n", code);
  return 22;
}
