// Receiving from a message socket where the answer usually comes within
// microseconds (a request and its answer between two processes): the
// receiver polls without blocking for a short while before it sleeps, so a
// steady stream of requests costs no wake-up per message. A thread that
// sleeps is woken by the sender's call; on a virtual machine that wake-up
// alone is tens of microseconds, several times the round trip itself.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace plat {

// How long a receiver polls before it blocks.
constexpr std::chrono::microseconds kRecvSpin{50};

// recvmsg(fd, msg, 0), polling for up to `spin` first. Same results.
inline ssize_t recvmsg_spinning(int fd, msghdr* msg, std::chrono::microseconds spin = kRecvSpin) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + spin;
  for (;;) {
    ssize_t n = ::recvmsg(fd, msg, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
    if (clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  for (;;) {
    ssize_t n = ::recvmsg(fd, msg, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace plat
