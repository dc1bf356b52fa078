// The server side of a control device: the endpoint through which user-mode
// programs open the device and send it requests (NdisRegisterDeviceEx with
// its dispatch table, the I/O manager's IRPs, and copies from and to the
// requester's memory).
//
// What callers may rely on:
// - ctldev_create makes the AF_UNIX SOCK_SEQPACKET endpoint
//   $QUILLAN_ROOT/devices/<name> with mode 0600 (it appears whole, already
//   with that mode) and serves it until ctldev_delete. Names are 1 to 31
//   characters without '/', '\' or NUL. An existing device of the same name
//   in this process gives STATUS_OBJECT_NAME_COLLISION.
// - Only a root peer (SO_PEERCRED) gets a handle: another is answered
//   STATUS_ACCESS_DENIED in the open answer and its connection is closed
//   before anything is dispatched.
// - One connection is one open handle. Its thread dispatches IRP_MJ_CREATE
//   first, then each request in arrival order, at PASSIVE_LEVEL, in the
//   requester's "process context" (user_read/user_write reach its memory).
//   After a request answered before its dispatch returned it polls for
//   the next one for up to plat::kRecvSpin before it sleeps.
//   A dispatch routine may pend an IRP and complete it later from any
//   thread. When the connection ends (the peer closed it, or
//   ctldev_delete), every IRP still pending is cancelled (io_cancel_irp)
//   and waited for, then IRP_MJ_CLEANUP and IRP_MJ_CLOSE are dispatched.
// - The wire format is platform/devio/wire.h. A message shorter than the
//   header closes the connection; a request the server cannot take (an
//   unknown operation, a reused or zero id, an input or output above the
//   limits) is answered with an NTSTATUS and nothing is dispatched. A major
//   function without a routine completes with STATUS_INVALID_DEVICE_REQUEST.
// - IRP_MJ_DEVICE_CONTROL gets the input in SystemBuffer (max(input,
//   output) bytes); the answer carries min(Information, output length)
//   bytes of it unless the status is an error. IRP_MJ_READ gets an MDL of
//   the read length (none for 0 bytes); the answer carries
//   min(Information, length) bytes of it. IRP_MJ_WRITE gets the data as an
//   MDL.
// - ctldev_delete returns after every connection has ended as above.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernel/kernel.h"

namespace plat::kernel {

constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = 0xC0000033;

using dispatch_table = PDRIVER_DISPATCH[IRP_MJ_MAXIMUM_FUNCTION + 1];

NTSTATUS ctldev_create(const std::string& name, const dispatch_table& major, DEVICE_OBJECT** device);
void ctldev_delete(DEVICE_OBJECT* device);
// The endpoint's host path.
std::string ctldev_path(const std::string& name);

// Copies from and to the memory of the process whose request is being
// dispatched on this thread (process_vm_readv/writev on its pid). False,
// with nothing or part written, when the range is not wholly accessible,
// when no request is being dispatched here, or above PASSIVE_LEVEL.
bool user_read(std::uint64_t address, void* to, std::size_t length);
bool user_write(std::uint64_t address, const void* from, std::size_t length);
// The process id whose request this thread dispatches; 0 outside dispatch.
std::uint32_t requester_pid();

}  // namespace plat::kernel
