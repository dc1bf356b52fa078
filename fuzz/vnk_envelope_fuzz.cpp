// The adapter driver's request envelope: any control code and any buffer
// (result byte, payload, trailer) gets an NTSTATUS, and a command never
// touches bytes beyond the buffer (AddressSanitizer sees the buffer's end).
// Input: the control code (4 bytes, little-endian), then the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/vnk/vnk_ioctl.h"
#include "driver/zqdrv/zqdrv.h"
#include "platform/base/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = [] {
    zqdrv_registration* r = zqdrv_registered();
    std::memcpy(r->name, "vnk", 4);
    r->DriverName = r->name;
    r->ioctl_handler = vnk_ioctl_handler;
    return true;
  }();
  (void)ready;
  if (size < 4) return 0;
  std::uint32_t code = plat::bytes::le32(data);
  std::vector<std::uint8_t> buffer(data + 4, data + size);
  k::IRP irp;
  irp.MajorFunction = k::IRP_MJ_DEVICE_CONTROL;
  irp.IoControlCode = code;
  irp.InputBufferLength = irp.OutputBufferLength = static_cast<std::uint32_t>(buffer.size());
  irp.SystemBuffer = buffer.empty() ? nullptr : buffer.data();
  bool completed = false;
  irp.on_complete = [&completed](k::IRP*) { completed = true; };
  k::NTSTATUS st = IoControl(nullptr, &irp);
  if (!completed || st != irp.IoStatus.Status) std::abort();
  if (st == k::STATUS_SUCCESS && irp.IoStatus.Information > buffer.size()) std::abort();
  return 0;
}
