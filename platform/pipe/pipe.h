// Named pipes in the shape of CreateNamedPipe, ConnectNamedPipe,
// DisconnectNamedPipe, WaitNamedPipe, CreateFile of "\\.\pipe\name",
// ReadFile, WriteFile, PeekNamedPipe and CloseHandle, for message-mode pipes
// of one instance.
//
// What callers may rely on:
// - The pipe "\\.\pipe\name" is the AF_UNIX SOCK_SEQPACKET socket at the
//   name's mapped path, $QUILLAN_ROOT/pipes/name (platform/paths): each
//   write arrives as one message. Names other than "\\.\pipe\..." fail with
//   ERROR_INVALID_NAME, a path too long for a socket with
//   ERROR_FILENAME_EXCED_RANGE.
// - A pipe handle is a descriptor, as the SOCKET of platform/sock is, so an
//   event loop watches it like a socket: the server's pipe is readable when
//   a client waits to be connected, a connected end when a message or the
//   end of the connection waits to be read. Handles are close-on-exec and
//   writes never raise SIGPIPE.
// - One server per name across processes: while its pipe is open the
//   server holds the lock file <path>.lock; another create_named_pipe of the
//   name fails with ERROR_PIPE_BUSY. A socket file left by a server that
//   ended is replaced. The socket file's mode comes from the security
//   attributes (object_file_mode of platform/security: 0666 when the access
//   list lets the LOCAL group in). close_pipe of the server's pipe removes
//   the socket file and releases the lock.
// - Unlike Windows, the server's pipe goes on listening while a client is
//   connected: connect_named_pipe hands the connected end back as a handle
//   of its own (a second client is accepted the same way; refusing it is the
//   caller's choice), and disconnect_named_pipe closes that end.
// - read_pipe never waits: one whole message per call, or ERROR_NO_DATA
//   when none is there. An empty message reads as success with 0 bytes. A
//   message longer than the buffer fills it and fails with ERROR_MORE_DATA
//   (the rest is lost). The end of the connection fails with
//   ERROR_PIPE_NOT_CONNECTED on a client's end (its server disconnected it
//   or closed the pipe) and ERROR_BROKEN_PIPE on a server's end (its client
//   closed), a reset with ERROR_BROKEN_PIPE on either; it fails the same
//   way on every later read. An empty message sent right before the end may
//   read as the end.
// - write_pipe writes one message (0 bytes: an empty one), waiting for room;
//   a write to an end whose peer has gone fails with ERROR_NO_DATA.
// - peek_named_pipe reads nothing: it tells the size of the next message (0
//   when none or an empty one waits) and fails as read_pipe does at the end
//   of the connection.
// - open_pipe connects a client: ERROR_FILE_NOT_FOUND when nobody serves
//   the name, ERROR_PIPE_BUSY when the server's queue of clients waiting to
//   be connected is full, ERROR_ACCESS_DENIED when the socket file's mode
//   refuses the caller. wait_named_pipe does not wait: TRUE when a pipe of
//   the name exists, else FALSE with ERROR_FILE_NOT_FOUND.
// - Other failures set the thread's last error to the errno's Win32 code
//   (platform/error).
#pragma once

#include "platform/security/security.h"
#include "platform/wintypes/wintypes.h"

namespace plat::pipe {

using PIPE = int;
constexpr PIPE INVALID_PIPE = -1;

// Open modes (the access is always duplex; overlapped is accepted, calls
// never wait anyway but for write_pipe).
constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
// Pipe modes: only message type (byte type fails with ERROR_NOT_SUPPORTED).
constexpr DWORD PIPE_TYPE_BYTE = 0x0;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
constexpr DWORD PIPE_READMODE_BYTE = 0x0;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
constexpr DWORD PIPE_WAIT = 0x0;
constexpr DWORD PIPE_NOWAIT = 0x1;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

// The server's pipe, listening. `max_instances`, the buffer sizes and the
// default time-out are kept by no one: there is one instance.
PIPE create_named_pipe(const char* name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                       DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                       const SECURITY_ATTRIBUTES* sa);  // CreateNamedPipe
// The connected end of the next client waiting; INVALID_PIPE with
// ERROR_PIPE_LISTENING when none waits.
PIPE connect_named_pipe(PIPE server);  // ConnectNamedPipe
BOOL disconnect_named_pipe(PIPE connected);  // DisconnectNamedPipe
BOOL wait_named_pipe(const char* name, DWORD timeout);  // WaitNamedPipe
// A client's end (CreateFile with OPEN_EXISTING; `access` is read and write
// whatever is asked).
PIPE open_pipe(const char* name, DWORD access);  // CreateFile
BOOL read_pipe(PIPE p, void* buffer, DWORD size, DWORD* read);  // ReadFile
BOOL write_pipe(PIPE p, const void* buffer, DWORD size, DWORD* written);  // WriteFile
BOOL peek_named_pipe(PIPE p, DWORD* next_message_size);  // PeekNamedPipe
BOOL close_pipe(PIPE p);  // CloseHandle

}  // namespace plat::pipe
