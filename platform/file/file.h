// Overlapped reads on a file handle over a descriptor, in the shape of
// ReadFileEx and CancelIo.
//
// What callers may rely on:
// - open_descriptor() makes a handle that owns the descriptor; the
//   descriptor is closed when the last handle to it is closed (CloseHandle
//   of platform/sync). Sockets of any type, pipes and files are accepted.
// - ReadFileEx starts one read of up to `length` bytes and returns at once;
//   its completion routine runs later on the thread that started the read,
//   inside that thread's next alertable wait (platform/sync), as
//   routine(error, bytes, overlapped). Reads started on one handle complete
//   in the order they were started.
// - One read takes one message of a message socket (SOCK_SEQPACKET,
//   SOCK_DGRAM) whole; a message longer than `length` delivers its first
//   `length` bytes with ERROR_MORE_DATA (the rest is lost). An empty message
//   completes with 0 bytes and no error. On a stream, pipe or file a read
//   takes what is there, at most `length` bytes.
// - End of data is an error, never a 0-byte success: the peer's close of a
//   socket or pipe completes the read with ERROR_BROKEN_PIPE, the end of a
//   file with ERROR_HANDLE_EOF, and from then on ReadFileEx fails at once
//   with the same error. Other read failures complete with the errno's
//   Win32 code (platform/error).
// - CancelIo cancels the reads that the calling thread started on the
//   handle: each completes with ERROR_OPERATION_ABORTED. When CancelIo
//   returns, no cancelled read touches its buffer any more. Closing the last
//   handle cancels every pending read the same way.
// - ReadFileEx fails with ERROR_INVALID_HANDLE for a closed or unknown
//   handle or one that is not a file handle, ERROR_INVALID_PARAMETER for a
//   null buffer, overlapped record or routine.
// - Internal and InternalHigh of the OVERLAPPED record hold the error and
//   the byte count once the read completed; hEvent is left to the caller
//   (ReadFileEx callers often keep their own pointer there). The offset
//   fields are ignored: reads are sequential.
#pragma once

#include "platform/sync/object.h"
#include "platform/sync/sync.h"
#include "platform/wintypes/wintypes.h"

namespace plat {

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes, OVERLAPPED* overlapped);

// For other stand-ins whose handles take overlapped reads (the control-device
// client, platform/devio): ReadFileEx and CancelIo on such a handle call
// these, with the checks of the two calls already made.
class IoObject : public Object {
 public:
  virtual BOOL read_ex(void* buffer, DWORD length, OVERLAPPED* overlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE routine) = 0;
  // Cancels the requests that `thread` started on the handle.
  virtual void cancel_io(const ThreadObject* thread) = 0;
};

namespace file {

// A handle that owns `fd`; null with the last error set when it cannot be
// made (ERROR_INVALID_HANDLE for a descriptor that is not open; any other
// failure closes `fd`).
HANDLE open_descriptor(int fd);

// For stand-ins over message sockets: after a read of 0 bytes from the
// SOCK_SEQPACKET socket `fd`, whether that was the end of the connection
// rather than an empty message (it was an empty one when more data follows
// or the peer is still there).
bool seqpacket_ended(int fd);

}  // namespace file

BOOL read_file_ex(HANDLE file, void* buffer, DWORD length, OVERLAPPED* overlapped,
                  LPOVERLAPPED_COMPLETION_ROUTINE routine);  // ReadFileEx
BOOL cancel_io(HANDLE file);  // CancelIo

}  // namespace plat
