// Winsock-shaped sockets over POSIX sockets.
//
// What callers may rely on:
// - SOCKET is the descriptor; failures return INVALID_SOCKET or
//   SOCKET_ERROR and set the thread's last error to a Winsock code
//   (WSAGetLastError; errno mapped by wsa_from_errno in
//   platform/error/error.h). A non-blocking connect in progress fails with
//   WSAEWOULDBLOCK, as on Windows; so do non-blocking calls that would
//   block.
// - socket() and name lookups need WSAStartup first (WSANOTINITIALISED).
//   WSAStartup accepts versions 1.0 to 2.2 (a higher request is answered
//   with 2.2) and returns its error directly: WSAVERNOTSUPPORTED for a
//   version below 1.0, WSAEFAULT for a null WSADATA. Calls are counted;
//   WSACleanup without WSAStartup fails with WSANOTINITIALISED.
// - Sockets are close-on-exec; sends never raise SIGPIPE (a send to a closed
//   peer fails with WSAECONNRESET, after our own shutdown with
//   WSAESHUTDOWN). A datagram larger than the receive buffer fills it and
//   fails with WSAEMSGSIZE. An accepted socket inherits the listener's
//   non-blocking mode and WSAEventSelect registration.
// - Options and ioctl codes: Windows values (WS_ names below, since the
//   Linux headers define the Windows names as macros with their own values)
//   are translated; the Linux values (SOL_SOCKET, SO_REUSEADDR, FIONBIO, ...)
//   are accepted too. At either level SO_ERROR reads a Winsock code, and
//   SO_RCVTIMEO/SO_SNDTIMEO at WS_SOL_SOCKET take a DWORD of milliseconds,
//   SO_LINGER Windows' {u_short onoff, u_short linger}.
// - select() takes Windows' fd_set (a count and an array of up to 1024
//   sockets of any descriptor number) and runs on poll. Readable: data,
//   end of stream, reset, or a pending connection; writable: connected
//   with buffer space, including a non-blocking connect that succeeded;
//   exception: a non-blocking connect that failed (its error then reads
//   from SO_ERROR) or out-of-band data. The result counts each socket once
//   per set it is ready in; the sets are rewritten to the ready sockets. A
//   call with no socket in any set fails with WSAEINVAL, a closed socket in
//   a set with WSAENOTSOCK.
// - WSAEventSelect(s, event, mask) makes s non-blocking (setting it back to
//   blocking then fails with WSAEINVAL) and sets `event` (any event handle
//   of platform/sync) when a selected network event is recorded. An event
//   is recorded once and then again only after its re-enabling call, as on
//   Windows: FD_READ after recv/recvfrom (recorded again at once when data
//   remains), FD_OOB after recv with MSG_OOB, FD_ACCEPT after accept,
//   FD_WRITE at connect or accept and then after a send that failed with
//   WSAEWOULDBLOCK; FD_CONNECT and FD_CLOSE are recorded once. Conditions
//   that already hold when WSAEventSelect is called are recorded at once.
//   WSAEnumNetworkEvents returns and clears the recorded events with their
//   error codes (FD_CONNECT: the connect's error; FD_CLOSE: 0 for an orderly
//   close, WSAECONNRESET or WSAECONNABORTED otherwise) and resets the event
//   given to it. closesocket or WSAEventSelect(s, null, 0) ends the
//   registration. A helper thread watches the registered sockets, except
//   those whose event is waited for by a wait that polls them itself: a
//   wait-any (WaitForMultipleObjects[Ex], WSAWaitForMultipleEvents) whose
//   objects are all unnamed events or threads of this process polls the
//   sockets registered with those events, and records and sets exactly as
//   the helper would; from then on the helper leaves those sockets to such
//   waits (and WSAEnumNetworkEvents looks at them itself) until a wait on
//   the event that cannot poll (a mutex, a named event, a process among its
//   objects, or a wait-all) begins.
// - Call these functions qualified (plat::sock::connect): unqualified, the
//   argument types also find the POSIX functions of the same names.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/sync/sync.h"
#include "platform/wintypes/wintypes.h"

namespace plat::sock {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Windows' values of names that the Linux headers define differently.
constexpr long WS_FIONBIO = static_cast<long>(0x8004667EL);
constexpr long WS_FIONREAD = 0x4004667FL;
constexpr long WS_SIOCATMARK = 0x40047307L;
constexpr int WS_SOL_SOCKET = 0xFFFF;
constexpr int WS_SO_DEBUG = 0x0001;
constexpr int WS_SO_ACCEPTCONN = 0x0002;
constexpr int WS_SO_REUSEADDR = 0x0004;
constexpr int WS_SO_KEEPALIVE = 0x0008;
constexpr int WS_SO_DONTROUTE = 0x0010;
constexpr int WS_SO_BROADCAST = 0x0020;
constexpr int WS_SO_LINGER = 0x0080;
constexpr int WS_SO_OOBINLINE = 0x0100;
constexpr int WS_SO_SNDBUF = 0x1001;
constexpr int WS_SO_RCVBUF = 0x1002;
constexpr int WS_SO_SNDLOWAT = 0x1003;
constexpr int WS_SO_RCVLOWAT = 0x1004;
constexpr int WS_SO_SNDTIMEO = 0x1005;
constexpr int WS_SO_RCVTIMEO = 0x1006;
constexpr int WS_SO_ERROR = 0x1007;
constexpr int WS_SO_TYPE = 0x1008;
constexpr int WS_AF_INET6 = 23;

// shutdown() directions.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// Network events of WSAEventSelect, and their slots in iErrorCode.
constexpr int FD_READ_BIT = 0;
constexpr int FD_WRITE_BIT = 1;
constexpr int FD_OOB_BIT = 2;
constexpr int FD_ACCEPT_BIT = 3;
constexpr int FD_CONNECT_BIT = 4;
constexpr int FD_CLOSE_BIT = 5;
constexpr int FD_MAX_EVENTS = 10;
constexpr long FD_READ = 1 << FD_READ_BIT;
constexpr long FD_WRITE = 1 << FD_WRITE_BIT;
constexpr long FD_OOB = 1 << FD_OOB_BIT;
constexpr long FD_ACCEPT = 1 << FD_ACCEPT_BIT;
constexpr long FD_CONNECT = 1 << FD_CONNECT_BIT;
constexpr long FD_CLOSE = 1 << FD_CLOSE_BIT;
constexpr long FD_ALL_EVENTS = (1 << FD_MAX_EVENTS) - 1;

struct WSANETWORKEVENTS {
  long lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
};

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};

// Windows' fd_set: fd_count sockets in fd_array, in the order added.
constexpr unsigned WINSOCK_FD_SETSIZE = 1024;
struct fd_set {
  unsigned fd_count;
  SOCKET fd_array[WINSOCK_FD_SETSIZE];
};
// The FD_ZERO, FD_SET, FD_CLR and FD_ISSET of Windows: add does nothing for
// a socket already present or a full set; remove keeps the others' order.
void fd_set_zero(fd_set* set);
void fd_set_add(SOCKET s, fd_set* set);
void fd_set_remove(SOCKET s, fd_set* set);
bool fd_set_contains(SOCKET s, const fd_set* set);

int sockets_startup(WORD version, WSADATA* data);  // WSAStartup
int sockets_cleanup();  // WSACleanup
int last_socket_error();  // WSAGetLastError
void set_last_socket_error(int code);  // WSASetLastError
// For tests of start-up failure handling: the next WSAStartup calls return
// `code` (0 restores normal behaviour).
void set_startup_failure(int code);
// For tests: the poll events the event watcher waits for on a socket
// registered with select_network_events (0: nothing).
short watched_poll_events(SOCKET s);

SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr* addr, int addrlen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int connect(SOCKET s, const sockaddr* addr, int addrlen);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long cmd, unsigned long* arg);
int getsockopt(SOCKET s, int level, int name, char* value, int* len);
int setsockopt(SOCKET s, int level, int name, const char* value, int len);
int getsockname(SOCKET s, sockaddr* addr, int* addrlen);
int getpeername(SOCKET s, sockaddr* addr, int* addrlen);
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);

// Names. gethostname fails with WSAEFAULT when the buffer is too small.
// gethostbyname gives IPv4 addresses (a dotted address as itself; null or
// "" the local host) in an entry owned by the calling thread, valid until
// its next call; failures WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY,
// WSANO_DATA.
int gethostname(char* name, int len);
hostent* gethostbyname(const char* name);

// Event objects and WSAEventSelect (see above). WSA events are manual-reset
// events of platform/sync; WSAWaitForMultipleEvents is
// WaitForMultipleObjectsEx, and WSA_WAIT_* equal the WAIT_* values.
using WSAEVENT = HANDLE;
inline const WSAEVENT WSA_INVALID_EVENT = nullptr;
constexpr DWORD WSA_WAIT_EVENT_0 = 0;
constexpr DWORD WSA_WAIT_IO_COMPLETION = 0xC0;
constexpr DWORD WSA_WAIT_TIMEOUT = 258;
constexpr DWORD WSA_WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD WSA_INFINITE = 0xFFFFFFFF;
WSAEVENT create_socket_event();  // WSACreateEvent
BOOL close_socket_event(WSAEVENT event);  // WSACloseEvent
BOOL set_socket_event(WSAEVENT event);  // WSASetEvent
BOOL reset_socket_event(WSAEVENT event);  // WSAResetEvent
DWORD wait_for_socket_events(DWORD count, const WSAEVENT* events, BOOL wait_all, DWORD milliseconds,
                             BOOL alertable);  // WSAWaitForMultipleEvents
int select_network_events(SOCKET s, WSAEVENT event, long network_events);  // WSAEventSelect
int enum_network_events(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* events);  // WSAEnumNetworkEvents

}  // namespace plat::sock
