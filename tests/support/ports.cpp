/*
 * Opens loopback TCP sockets and reports failure by return value, leaving no descriptor open on a
 * failed path.
 */
#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qtest {

int bound_loopback_port(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*fd < 0) return 0;
  // The zeroed address leaves the port at 0, which makes the kernel choose one; getsockname() then
  // reads it back in network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    return ntohs(a.sin_port);
  close(*fd);
  *fd = -1;
  return 0;
}

int free_loopback_port() {
  int fd = -1;
  int port = bound_loopback_port(&fd);
  if (fd >= 0) close(fd);
  return port;
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may overwrite errno, so connect()'s value is kept across it for the caller.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace qtest
