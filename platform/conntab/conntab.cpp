#include "platform/conntab/conntab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/bytes.h"
#include "platform/error/error.h"

namespace plat::conntab {
namespace {

struct Row {
  DWORD state;
  DWORD local_addr;  // network order
  DWORD local_port;  // host order
  DWORD remote_addr;
  DWORD remote_port;
  DWORD inode;
  DWORD pid;
};

// Socket inode → pid of a process holding it.
std::unordered_map<unsigned long, DWORD> socket_owners() {
  std::unordered_map<unsigned long, DWORD> owners;
  DIR* proc = opendir("/proc");
  if (!proc) return owners;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = strtoul(e->d_name, &end, 10);
    if (!*e->d_name || *end) continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      std::string link = fd_dir + "/" + f->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode;
      if (sscanf(target, "socket:[%lu]", &inode) == 1) owners.emplace(inode, static_cast<DWORD>(pid));
    }
    closedir(fds);
  }
  closedir(proc);
  return owners;
}

// The rows of the kernel's socket dump (sock_diag) for TCP or UDP over IPv4.
// The dump comes in batches of hundreds of sockets, each resuming at the hash
// bucket where the last one ended, so sockets closed meanwhile do not shift
// the rest out of the listing. False when the kernel has no such dump.
bool dump_rows(int protocol, std::vector<Row>* rows) {
  UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.header.nlmsg_seq = 1;
  req.request.sdiag_family = AF_INET;
  req.request.sdiag_protocol = static_cast<unsigned char>(protocol);
  req.request.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof req)
    return false;
  std::vector<char> buf(64 * 1024);
  bool ok = false, done = false;
  while (!done) {
    ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != req.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) {
        ok = done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_family != AF_INET) continue;
      // Addresses as the kernel holds them (network order); ports in host
      // order, as /proc/net prints them.
      rows->push_back(Row{m->idiag_state, m->id.idiag_src[0], ntohs(m->id.idiag_sport), m->id.idiag_dst[0],
                          ntohs(m->id.idiag_dport), m->idiag_inode, 0});
    }
  }
  if (!ok) rows->clear();
  return ok;
}

// The rows of /proc/net/tcp or /proc/net/udp, for a kernel without the
// socket dump. The file is read a page at a time, each read resuming by row
// number, so a socket closed meanwhile can hide a later one.
std::vector<Row> read_rows(const char* path) {
  std::vector<Row> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    unsigned local_addr, local_port, remote_addr, remote_port, state;
    unsigned long inode;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &local_addr, &local_port,
               &remote_addr, &remote_port, &state, &inode) != 6)
      continue;
    // The kernel prints the address as the host-order value of the
    // network-order word.
    rows.push_back(Row{state, local_addr, local_port, remote_addr, remote_port, static_cast<DWORD>(inode), 0});
  }
  return rows;
}

// Windows' TCP states from Linux's.
DWORD tcp_state(DWORD linux_state) {
  switch (linux_state) {
    case 1: return 5;   // ESTABLISHED
    case 2: return 3;   // SYN_SENT
    case 3: return 4;   // SYN_RCVD
    case 4: return 6;   // FIN_WAIT1
    case 5: return 7;   // FIN_WAIT2
    case 6: return 11;  // TIME_WAIT
    case 7: return 1;   // CLOSED
    case 8: return 8;   // CLOSE_WAIT
    case 9: return 10;  // LAST_ACK
    case 10: return 2;  // LISTEN
    case 11: return 9;  // CLOSING
    default: return 0;
  }
}

// A port as the table holds it: network order in the low two bytes.
void put_port(unsigned char* p, DWORD port) {
  plat::bytes::put_be16(p, static_cast<std::uint16_t>(port));
  p[2] = p[3] = 0;
}

DWORD fill(bool tcp, void* table, DWORD* size, BOOL order, ULONG family, int table_class) {
  if (!size || family != AF_INET_FAMILY || table_class != (tcp ? TCP_TABLE_OWNER_PID_ALL : UDP_TABLE_OWNER_PID))
    return ERROR_INVALID_PARAMETER;
  std::vector<Row> rows;
  if (!dump_rows(tcp ? IPPROTO_TCP : IPPROTO_UDP, &rows)) rows = read_rows(tcp ? "/proc/net/tcp" : "/proc/net/udp");
  const DWORD row_size = tcp ? TCP_ROW_SIZE : UDP_ROW_SIZE;
  const DWORD needed = 4 + row_size * static_cast<DWORD>(rows.size());
  if (!table || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto owners = socket_owners();
  for (Row& r : rows) {
    auto it = owners.find(r.inode);
    r.pid = it == owners.end() ? 0 : it->second;
  }
  if (order) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      DWORD aa = __builtin_bswap32(a.local_addr), ba = __builtin_bswap32(b.local_addr);
      return aa != ba ? aa < ba : a.local_port < b.local_port;
    });
  }
  unsigned char* out = static_cast<unsigned char*>(table);
  plat::bytes::put_le32(out, static_cast<DWORD>(rows.size()));
  unsigned char* p = out + 4;
  for (const Row& r : rows) {
    if (tcp) {
      plat::bytes::put_le32(p, tcp_state(r.state));
      plat::bytes::put_le32(p + 4, r.local_addr);
      put_port(p + 8, r.local_port);
      plat::bytes::put_le32(p + 12, r.remote_addr);
      put_port(p + 16, r.remote_port);
      plat::bytes::put_le32(p + 20, r.pid);
    } else {
      plat::bytes::put_le32(p, r.local_addr);
      put_port(p + 4, r.local_port);
      plat::bytes::put_le32(p + 8, r.pid);
    }
    p += row_size;
  }
  *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD get_tcp_table(void* table, DWORD* size, BOOL order, ULONG family, int table_class, ULONG) {
  return fill(true, table, size, order, family, table_class);
}

DWORD get_udp_table(void* table, DWORD* size, BOOL order, ULONG family, int table_class, ULONG) {
  return fill(false, table, size, order, family, table_class);
}

}  // namespace plat::conntab
