// Socket wrappers of the OS layer over the Winsock-shaped sockets
// (platform/sock/sock.h): each returns the result of its one call, with the
// Winsock error in the thread's last error. Plus a connected loopback pair
// and Winsock start-up.
#pragma once

#include "platform/sock/sock.h"

plat::sock::SOCKET SkSocket(int family, int type, int protocol);
int SkConnect(plat::sock::SOCKET s, const sockaddr* address, int length);
plat::sock::SOCKET SkAccept(plat::sock::SOCKET s, sockaddr* address, int* length);
int SkSelect(int nfds, plat::sock::fd_set* readable, plat::sock::fd_set* writable,
             plat::sock::fd_set* exceptional, const timeval* timeout);
int SkClose(plat::sock::SOCKET s);
int SkSend(plat::sock::SOCKET s, const char* buffer, int length);  // flags 0
int SkRecv(plat::sock::SOCKET s, char* buffer, int length);        // flags 0
int SkIoctl(plat::sock::SOCKET s, long command, unsigned long* argument);
// 1 when the socket was made non-blocking, else 0.
int SkSetNonBlocking(plat::sock::SOCKET s);
int SkSetRcvBuf(plat::sock::SOCKET s, int size);
int SkSetSndBuf(plat::sock::SOCKET s, int size);
// A failure is written as a trace line with the Winsock error.
int SkSetTCP_NODELAY(plat::sock::SOCKET s, int value);
// Virtual-router ids are not supported here: 0 when value is 0, else -1.
int SkSetVR(plat::sock::SOCKET s, int value);

namespace yx {

// A connected pair of IPv4 loopback stream sockets (the domain is ignored):
// out[0] the connecting end, out[1] the accepted one. Only the pair's own
// connecting socket is accepted; another local connection to the short-lived
// listener is closed. 0, or -1 after an error line. (In a namespace so that
// it does not stand in for the C library's socketpair.)
int socketpair(int domain, int type, int protocol, plat::sock::SOCKET out[2]);

}  // namespace yx

// WSAStartup for version 1.1, with WSACleanup at exit. A failure ends the
// process with exit code 1 after an error line.
void YxWinsockInit();
