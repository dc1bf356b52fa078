/*
 * Creates and adjusts Linux TAP interfaces with ioctls on /dev/net/tun, ioctls on short-lived
 * sockets and one rtnetlink message. The descriptor that create returns keeps the interface alive:
 * it is not made persistent, so closing the descriptor removes it. set_carrier works on that
 * descriptor, while set_alias finds the interface by name and needs no descriptor from the caller.
 */
#include "platform/ndis/ndis_tap.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/fd.h"

namespace plat::ndis::tap {

int create(const std::string& name, const std::uint8_t mac[6], std::uint32_t mtu, std::string* why) {
  // Reads errno, so it must run straight after the failing call. The text is built before the
  // UniqueFd destructors close anything.
  auto fail = [why](const char* step) {
    if (why) *why = std::string(step) + ": " + std::strerror(errno);
    return -1;
  };
  // IFNAMSIZ is 16 and counts the terminator, so 15 characters pass and 16 fail. The memcpy calls
  // below rely on this and on the zeroed ifreq for the final NUL.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    errno = EINVAL;
    return fail("interface name");
  }
  plat::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail("open /dev/net/tun");
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return fail("TUNSETIFF");
  // The carrier goes off before IFF_UP is set further down, so the host does not see a running
  // link before a carrier is reported.
  if (!set_carrier(fd.get(), false)) return fail("TUNSETCARRIER");
  plat::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail("socket");
  struct ifreq req {};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(req.ifr_hwaddr.sa_data, mac, 6);
  if (::ioctl(sock.get(), SIOCSIFHWADDR, &req) != 0) return fail("SIOCSIFHWADDR");
  // The address, MTU and flags share a union inside ifreq, so each request overwrites the last.
  // SIOCGIFFLAGS must therefore come right before IFF_UP is added.
  req.ifr_mtu = static_cast<int>(mtu);
  if (::ioctl(sock.get(), SIOCSIFMTU, &req) != 0) return fail("SIOCSIFMTU");
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) return fail("SIOCGIFFLAGS");
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &req) != 0) return fail("SIOCSIFFLAGS");
  // Up to here a failed step closes the descriptor on return, which also removes the
  // half-configured interface.
  return fd.release();
}

bool set_carrier(int fd, bool on) {
  int v = on ? 1 : 0;
  return ::ioctl(fd, TUNSETCARRIER, &v) == 0;
}

bool set_alias(const std::string& name, const std::string& alias) {
  if (alias.size() > 255) return false;
  plat::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  struct ifreq req {};
  if (sock.get() < 0 || name.size() >= IFNAMSIZ) return false;
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(sock.get(), SIOCGIFINDEX, &req) != 0) return false;
  plat::UniqueFd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (nl.get() < 0) return false;
  struct {
    nlmsghdr h;
    ifinfomsg i;
    char attrs[RTA_SPACE(256)];
  } msg{};
  msg.h.nlmsg_type = RTM_NEWLINK;
  msg.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  msg.h.nlmsg_seq = 1;
  msg.i.ifi_family = AF_UNSPEC;
  msg.i.ifi_index = req.ifr_ifindex;
  auto* rta = reinterpret_cast<rtattr*>(msg.attrs);
  rta->rta_type = IFLA_IFALIAS;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(alias.size()));
  std::memcpy(RTA_DATA(rta), alias.data(), alias.size());
  // For the alias "abc", rta_len is 7 and is padded to 8; with the 32 bytes of the two headers the
  // message is 40 bytes long.
  msg.h.nlmsg_len = static_cast<unsigned>(NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_ALIGN(rta->rta_len));
  if (::send(nl.get(), &msg, msg.h.nlmsg_len, 0) < 0) return false;
  char answer[1024];
  ssize_t n = ::recv(nl.get(), answer, sizeof answer, 0);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return false;
  auto* h = reinterpret_cast<nlmsghdr*>(answer);
  // NLM_F_ACK makes the kernel answer even on success, as an NLMSG_ERROR message whose error is 0.
  return h->nlmsg_type == NLMSG_ERROR && reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error == 0;
}

}  // namespace plat::ndis::tap
