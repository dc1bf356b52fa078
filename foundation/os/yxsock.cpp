/*
 * Passes socket calls straight to the platform's Winsock-shaped layer and builds two things on top
 * of it: a connected loopback pair and process-wide start-up. The plain wrappers keep no state, so
 * results and errors reach the caller as the layer gave them. The pair is made by listening on a
 * loopback port, connecting to it and accepting until the connection's peer proves to be the
 * connecting socket. Scoped owners close whatever a failed step leaves behind. Winsock needs its
 * start-up before other socket calls, so YxWinsockInit has to run first.
 */
#include "foundation/os/yxsock.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/log/qxerror.h"
#include "foundation/os/os_internal.h"

namespace ws = plat::sock;
using ws::SOCKET;

SOCKET SkSocket(int family, int type, int protocol) { return ws::socket(family, type, protocol); }

int SkConnect(SOCKET s, const sockaddr* address, int length) {
  return ws::connect(s, address, length);
}

SOCKET SkAccept(SOCKET s, sockaddr* address, int* length) { return ws::accept(s, address, length); }

int SkSelect(int nfds, ws::fd_set* readable, ws::fd_set* writable, ws::fd_set* exceptional,
             const timeval* timeout) {
  return ws::select(nfds, readable, writable, exceptional, timeout);
}

int SkClose(SOCKET s) { return ws::closesocket(s); }

// The count sent can be smaller than length, notably on a non-blocking socket, so the caller has
// to send the rest.
int SkSend(SOCKET s, const char* buffer, int length) { return ws::send(s, buffer, length, 0); }

// On a stream socket 0 means that the peer has closed its side, not that there is no data yet.
int SkRecv(SOCKET s, char* buffer, int length) { return ws::recv(s, buffer, length, 0); }

int SkIoctl(SOCKET s, long command, unsigned long* argument) {
  return ws::ioctlsocket(s, command, argument);
}

// The sense is the reverse of the option setters below: they hand back setsockopt's 0 for success,
// this one turns 0 into 1.
int SkSetNonBlocking(SOCKET s) {
  unsigned long on = 1;
  return ws::ioctlsocket(s, ws::WS_FIONBIO, &on) == 0 ? 1 : 0;
}

int SkSetRcvBuf(SOCKET s, int size) {
  return ws::setsockopt(s, ws::WS_SOL_SOCKET, ws::WS_SO_RCVBUF, reinterpret_cast<const char*>(&size),
                        sizeof size);
}

int SkSetSndBuf(SOCKET s, int size) {
  return ws::setsockopt(s, ws::WS_SOL_SOCKET, ws::WS_SO_SNDBUF, reinterpret_cast<const char*>(&size),
                        sizeof size);
}

int SkSetTCP_NODELAY(SOCKET s, int value) {
  int r = ws::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                         sizeof value);
  if (r != 0 && QxLibTraceEnabled()) QxPrintRaw(0, -2, "SkSetTCP_NODELAY: fd=%d", s);
  return r;
}

int SkSetVR(SOCKET, int value) { return value == 0 ? 0 : -1; }

namespace yx {

namespace {

// A socket closed when it goes out of scope, unless released.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != ws::INVALID_SOCKET) ws::closesocket(s_);
  }
  // A copy would close the same handle a second time, by when the number may belong to another
  // socket.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  SOCKET release() {
    SOCKET s = s_;
    // Leaves the destructor nothing to close, so the caller now owns the handle.
    s_ = ws::INVALID_SOCKET;
    return s;
  }

 private:
  SOCKET s_;
};

// Compares field by field, so the padding in sockaddr_in plays no part. Both sides are in network
// byte order and need no conversion.
bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Bounds the connections of other local processes that a pair will close
// while it waits for its own.
constexpr int kMaxForeignConnections = 64;

}  // namespace

// Failure leaves out untouched, and a null out gives -1 without a log line. Each error is reported
// before the return, thus before the destructors' closesocket calls can change the last error.
int socketpair(int, int type, int protocol, SOCKET out[2]) {
  if (!out) return -1;
  Socket listener(ws::socket(AF_INET, type, protocol));
  if (listener.get() == ws::INVALID_SOCKET) {
    QxReportError(0, -2, "socketpair: failed to create socket");
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below then puts the real one into address
  // for connect to use.
  address.sin_port = 0;
  if (ws::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    QxReportError(0, -2, "bind failed");
    return -1;
  }
  int length = sizeof address;
  if (ws::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    QxReportError(0, -2, "getsockname failed");
    return -1;
  }
  if (ws::listen(listener.get(), 5) != 0) {
    QxReportError(0, -2, "failed to listen on %d", listener.get());
    return -1;
  }
  Socket connector(ws::socket(AF_INET, type, protocol));
  if (connector.get() == ws::INVALID_SOCKET) {
    QxReportError(0, -2, "socketpair: failed to create socket");
    return -1;
  }
  // One thread can connect before it accepts, because the listening socket's backlog completes the
  // connection.
  if (ws::connect(connector.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    QxReportError(0, -2, "connect failed");
    return -1;
  }
  Socket accepted(accept_own_peer(listener.get(), connector.get()));
  if (accepted.get() == ws::INVALID_SOCKET) {
    QxReportError(0, -2, "socketpair: accept failed");
    return -1;
  }
  // Ownership passes to the caller only once both ends exist. The listener is closed on return,
  // which does not affect the accepted connection.
  out[0] = connector.release();
  out[1] = accepted.release();
  return 0;
}

SOCKET accept_own_peer(SOCKET listener, SOCKET connector) {
  sockaddr_in own{};
  int length = sizeof own;
  if (ws::getsockname(connector, reinterpret_cast<sockaddr*>(&own), &length) != 0)
    return ws::INVALID_SOCKET;
  // Another local process may have connected to the listener first: only
  // the connection whose peer is our own connecting socket is kept.
  for (int i = 0; i < kMaxForeignConnections; i++) {
    sockaddr_in peer{};
    // accept overwrites length with the size it stored, so it is set again for each try.
    length = sizeof peer;
    Socket accepted(ws::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length));
    if (accepted.get() == ws::INVALID_SOCKET) return ws::INVALID_SOCKET;
    if (same_address(peer, own)) return accepted.release();
  }
  // The last rejected socket was already closed at the end of its loop pass, so that close cannot
  // overwrite this code.
  plat::set_last_error(plat::WSAECONNREFUSED);
  return ws::INVALID_SOCKET;
}

}  // namespace yx

namespace {

void cleanup_at_exit() { ws::sockets_cleanup(); }

}  // namespace

void YxWinsockInit() {
  ws::WSADATA data;
  int rc = ws::sockets_startup(0x0101, &data);
  if (rc != 0) {
    const char* text = nullptr;
    switch (rc) {
      case plat::WSAEINVAL: text = "Version not Supported by DLL. Aborting..."; break;
      case plat::WSASYSNOTREADY: text = "Network System is not ready. Aborting..."; break;
      case plat::WSAVERNOTSUPPORTED: text = "Version not supported. Aborting..."; break;
    }
    // This report ends the process, so the general line below serves only codes without a text.
    if (text) QxReportError(1, 0, "YxWinsockInit: WSAStartup failed: %s", text);
    QxReportError(1, 0, "YxWinsockInit: WSASTartup failed: unkown error (%x). Aborintg...", rc);
  }
  if (std::atexit(cleanup_at_exit) != 0) {
    // Saved first because sockets_cleanup may change errno. The clean-up is called by hand here
    // since its registration failed.
    int e = errno;
    ws::sockets_cleanup();
    // The error line carries errno's Win32 code, not errno itself: the
    // logger looks positive codes up in the Windows message table, where a
    // raw errno would name an unrelated error.
    QxReportError(1, static_cast<int>(plat::win32_from_errno(e)),
                  "YxWinsockInit: YxWinsockInit failed: atexit(WSAClenup())");
  }
}
