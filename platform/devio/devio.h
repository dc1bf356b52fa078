// The client side of a driver's control device, in the shape of the Windows
// calls: CreateFile on "\\.\name", DeviceIoControl, ReadFile and WriteFile
// (synchronous or overlapped), GetOverlappedResult, CancelIo, CloseHandle.
//
// What callers may rely on:
// - create_device_file opens "\\.\name" (any letter case of the prefix;
//   the name as the driver created it) by connecting to the endpoint
//   $QUILLAN_ROOT/devices/<name> and waiting for the driver's CREATE. A
//   missing device gives ERROR_FILE_NOT_FOUND, a refused open (the caller
//   is not root) ERROR_ACCESS_DENIED; other paths ERROR_PATH_NOT_FOUND.
//   Access, sharing and disposition are taken as given and not checked.
// - Every request is one message to the driver and its answer one message
//   back (platform/devio/wire.h). Requests of one handle may overlap: an
//   overlapped READ may wait in the driver while IOCTLs are answered.
// - A synchronous call reads its answer on the calling thread while no
//   other thread reads the handle's connection (the handle's own thread
//   reads only while overlapped requests are outstanding, without
//   polling), and it polls for up to plat::kRecvSpin
//   (platform/base/spin_recv.h) before it sleeps: a steady stream of
//   requests costs no thread hand-over or wake-up per request.
// - Without an OVERLAPPED record a call waits for its answer (whether or
//   not the handle was opened with FILE_FLAG_OVERLAPPED). With one, the
//   call returns FALSE with ERROR_IO_PENDING at once; hEvent (when set) is
//   reset at the start and set at completion; Internal holds the Win32
//   error (ERROR_IO_PENDING until done) and InternalHigh the byte count.
//   GetOverlappedResult reports them, waiting when asked
//   (ERROR_IO_INCOMPLETE when not done and not waiting).
// - The driver's NTSTATUS becomes the call's Win32 error
//   (win32_from_ntstatus): STATUS_INVALID_PARAMETER ERROR_INVALID_PARAMETER,
//   STATUS_CANCELLED ERROR_OPERATION_ABORTED, STATUS_NO_MEMORY
//   ERROR_NOT_ENOUGH_MEMORY, STATUS_BUFFER_OVERFLOW ERROR_MORE_DATA (with
//   the bytes returned), ...
// - An output buffer takes at most its own length; a read longer than
//   wire::kMaxOutput is served as a read of that many bytes.
// - ReadFileEx (platform/file/file.h) works on these handles too; its
//   routine runs in the starting thread's next alertable wait.
// - CancelIo asks the driver to cancel the requests the calling thread
//   started on the handle and returns once each has been answered (so no
//   cancelled request touches its buffer any more). Closing the last handle
//   ends the connection: the driver cancels what is pending, and every
//   request still unanswered completes with ERROR_OPERATION_ABORTED. When
//   the driver ends the connection, unanswered requests and later calls
//   fail with ERROR_BROKEN_PIPE.
#pragma once

#include <cstdint>

#include "platform/file/file.h"
#include "platform/security/security.h"
#include "platform/wintypes/wintypes.h"

namespace plat {

constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;

HANDLE create_device_file(const char* path, DWORD access, DWORD share, const SECURITY_ATTRIBUTES* sa,
                          DWORD disposition, DWORD flags, HANDLE template_file);  // CreateFile
BOOL device_io_control(HANDLE device, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                       DWORD* returned, OVERLAPPED* overlapped);  // DeviceIoControl
BOOL read_file(HANDLE device, void* buffer, DWORD length, DWORD* read, OVERLAPPED* overlapped);  // ReadFile
BOOL write_file(HANDLE device, const void* buffer, DWORD length, DWORD* written,
                OVERLAPPED* overlapped);  // WriteFile
BOOL get_overlapped_result(HANDLE device, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait);  // GetOverlappedResult

DWORD win32_from_ntstatus(std::uint32_t status);  // RtlNtStatusToDosError

}  // namespace plat
