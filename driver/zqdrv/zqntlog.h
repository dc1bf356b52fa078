// The kernel message ring: records from the driver to one user-mode reader
// that keeps a read outstanding on the control device.
//
// Record: a little-endian header (bits 0-23 body length, a multiple of 4;
// bits 24-31 type) and the body. A zero header inside the ring marks the
// end of the used space. A read returns whole records, never a marker.
//
// Concurrency: writers are serialised by the ring's write lock (whatever
// adapter they come from); the pending read, the read index and every
// completion change only under the ring lock, so a read that finds the ring
// empty and a write that publishes a record never miss each other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"

constexpr std::uint32_t KMSG_HEADERSIZE = 4;
constexpr std::uint32_t KMSG_TYPE_TRAP = 0;
constexpr std::uint32_t ZQDRV_LOG_BUFSIZE = 0x100000;

extern std::uint32_t zqdrv_log_bufsize;

int LogInitialize();
void LogFree();
bool LogAllocated();
// Writes one record of up to three parts; a non-null token when written.
void* zqdrv_send_kmsg(std::uint32_t type, const void* part1, std::size_t len1, const void* part2, std::size_t len2,
                      const void* part3, std::size_t len3, int now);
plat::kernel::NTSTATUS get_nextlog(plat::kernel::IRP* irp);
void LogCancelIrp(plat::kernel::DEVICE_OBJECT* device, plat::kernel::IRP* irp);

// For tests: indices and whether a read is pending.
struct zqdrv_log_state {
  std::uint32_t first, last, avail;
  bool pending;
};
zqdrv_log_state zqdrv_log_snapshot();
