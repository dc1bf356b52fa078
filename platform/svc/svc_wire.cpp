// Messages on a service's control socket (AF_UNIX, SOCK_SEQPACKET: one
// message a packet, a descriptor passed with SCM_RIGHTS), and connecting to
// that socket.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/svc/svc_internal.h"

namespace plat::svc_internal {

// Monotonic, so setting the wall clock doesn't move deadlines. 5 s and 250000000 ns give 5250.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A negative `pass_fd` sends no descriptor. The caller keeps its own copy open either way, since
// the kernel gives the receiver a duplicate.
bool send_message(int fd, const Message& m, int pass_fd) {
  iovec iov{const_cast<char*>(m.bytes().data()), m.bytes().size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (pass_fd >= 0) {
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  ssize_t n;
  // MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE that could end the
  // process.
  do n = sendmsg(fd, &h, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(m.bytes().size());
}

// `deadline` is an absolute now_ms() time, not a duration. One already past returns timed_out even
// if a message is waiting.
Recv recv_message(int fd, std::string* out, long long deadline, UniqueFd* got_fd) {
  if (got_fd) got_fd->reset();
  while (true) {
    // Recomputed on each turn, so interrupted polls don't extend the wait.
    long long left = deadline - now_ms();
    if (left <= 0) return Recv::timed_out;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Recv::closed;
    if (r == 0) return Recv::timed_out;
    break;
  }
  out->assign(kMaxMessage, '\0');
  iovec iov{out->data(), out->size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(fd, &h, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the aligned header: two descriptors leave 8 bytes, and 8 / 4 gives 2.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      // Each received descriptor gets an owner at once, so those the caller doesn't take are
      // closed, not leaked. Only the first is handed over.
      UniqueFd owned(passed);
      if (got_fd && !*got_fd) *got_fd = std::move(owned);
    }
  }
  // Zero means the peer closed, or sent an empty packet, which is treated the same way.
  if (n <= 0) {
    if (got_fd) got_fd->reset();
    return Recv::closed;
  }
  out->resize(static_cast<size_t>(n));
  return Recv::ok;
}

DWORD unix_address(const std::string& path, sockaddr_un* addr) {
  // `>=` keeps a byte for the NUL: with a 108-byte sun_path, 107 characters is the longest path
  // accepted.
  if (path.size() >= sizeof addr->sun_path) return ERROR_FILENAME_EXCED_RANGE;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return ERROR_SUCCESS;
}

UniqueFd connect_control(const std::string& path, DWORD* e) {
  sockaddr_un addr;
  // Success also stores ERROR_SUCCESS in *e, so it is already set when a connected descriptor is
  // returned.
  if ((*e = unix_address(path, &addr))) return UniqueFd();
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) {
    *e = win32_from_errno(errno);
    return UniqueFd();
  }
  int r;
  do r = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    *e = win32_from_errno(errno);
    return UniqueFd();
  }
  return fd;
}

}  // namespace plat::svc_internal
