/*
 * Checks the TCP and UDP connection tables against real sockets that the test process opens on the
 * loopback address. Each check opens a Socket, fetches a raw table as bytes with the
 * size-then-fetch pair of calls in table(), and lets find() pick out the row by local port and
 * return its owner. The Socket must stay in scope until the table has been read, because its
 * destructor closes it. One test repeats this while a second thread opens and closes sockets; the
 * last one passes bad arguments.
 */
#include "platform/conntab/conntab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/error/error.h"

namespace {

namespace ct = plat::conntab;
using plat::DWORD;

struct Socket {
  int fd;
  std::uint16_t port = 0;
  Socket(int type, bool listen_too) {
    fd = socket(AF_INET, type, 0);
    // The port stays zero, which asks the kernel to choose a free one, so tests do not collide
    // over fixed ports.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listen_too) EXPECT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    // Reads back the port that bind chose.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Socket() { close(fd); }
};

DWORD u32(const unsigned char* p) { return plat::bytes::le32(p); }

// Finds the row of the local port: {state or 0, owner pid}; pid -1 when absent.
std::pair<DWORD, long> find(const std::vector<unsigned char>& t, bool tcp, std::uint16_t port) {
  const size_t row = tcp ? ct::TCP_ROW_SIZE : ct::UDP_ROW_SIZE;
  // Byte offsets within a row. A TCP row starts with the state, which pushes the address to 4 and
  // the port to 8; a UDP row has no state and starts with the address.
  const size_t port_at = tcp ? 8 : 4, pid_at = tcp ? 20 : 8, addr_at = tcp ? 4 : 0;
  for (DWORD i = 0; i < u32(t.data()); i++) {
    // The first 4 bytes hold the row count, so row 0 starts at offset 4.
    const unsigned char* r = t.data() + 4 + i * row;
    // The port is big-endian while the other fields are read as little-endian: port 8080 is stored
    // as 1F 90. It fills the first two bytes of its field, and the next byte is checked to be
    // zero.
    if (plat::bytes::be16(r + port_at) == port) {
      EXPECT_EQ(u32(r + addr_at), htonl(INADDR_LOOPBACK)) << "address in network order";
      EXPECT_EQ(r[port_at + 2], 0);
      return {tcp ? u32(r) : 0, static_cast<long>(u32(r + pid_at))};
    }
  }
  return {0, -1};
}

std::vector<unsigned char> table(bool tcp) {
  DWORD size = 0;
  DWORD rc = tcp ? ct::get_tcp_table(nullptr, &size, plat::TRUE, ct::AF_INET_FAMILY, ct::TCP_TABLE_OWNER_PID_ALL, 0)
                 : ct::get_udp_table(nullptr, &size, plat::TRUE, ct::AF_INET_FAMILY, ct::UDP_TABLE_OWNER_PID, 0);
  // With no buffer the call has to fail and report the size it needs.
  EXPECT_EQ(rc, plat::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GE(size, 4u);
  // Adds 6144 bytes to the reported size.
  size += 256 * 24;  // room for sockets opened meanwhile
  std::vector<unsigned char> t(size);
  rc = tcp ? ct::get_tcp_table(t.data(), &size, plat::TRUE, ct::AF_INET_FAMILY, ct::TCP_TABLE_OWNER_PID_ALL, 0)
           : ct::get_udp_table(t.data(), &size, plat::TRUE, ct::AF_INET_FAMILY, ct::UDP_TABLE_OWNER_PID, 0);
  EXPECT_EQ(rc, plat::ERROR_SUCCESS);
  // On success the size shrinks to the bytes used, but the vector keeps its spare room, so readers
  // must go by the row count and not by t.size().
  EXPECT_EQ(size, 4 + u32(t.data()) * (tcp ? ct::TCP_ROW_SIZE : ct::UDP_ROW_SIZE));
  return t;
}

TEST(ConnTab, OwnListeningTcpSocketIsFoundWithThisProcess) {
  Socket s(SOCK_STREAM, true);
  auto [state, pid] = find(table(true), true, s.port);
  EXPECT_EQ(pid, static_cast<long>(getpid()));
  EXPECT_EQ(state, 2u);  // LISTEN
}

TEST(ConnTab, OwnUdpSocketIsFoundWithThisProcess) {
  Socket s(SOCK_DGRAM, false);
  EXPECT_EQ(find(table(false), false, s.port).second, static_cast<long>(getpid()));
  // Held by pointer so that it can be closed in mid-test; the port is copied out first.
  Socket* gone = new Socket(SOCK_DGRAM, false);
  std::uint16_t port = gone->port;
  delete gone;
  EXPECT_EQ(find(table(false), false, port).second, -1) << "a closed socket is not listed";
}

// Sockets that open and close during the calls hide none that stays open,
// although the kernel's listing of them spans several reads.
TEST(ConnTab, SocketsClosedMeanwhileHideNoOpenOne) {
  Socket udp(SOCK_DGRAM, false);
  Socket tcp(SOCK_STREAM, true);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      std::vector<std::unique_ptr<Socket>> open;
      // Even numbers give listening TCP sockets and odd ones UDP, 50 of each; all close when the
      // vector goes out of scope at the end of the round.
      for (int i = 0; i < 100; i++) open.push_back(std::make_unique<Socket>(i % 2 ? SOCK_DGRAM : SOCK_STREAM, i % 2 == 0));
    }
  });
  for (int i = 0; i < 200; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(find(table(false), false, udp.port).second, static_cast<long>(getpid()));
    EXPECT_EQ(find(table(true), true, tcp.port).second, static_cast<long>(getpid()));
    // Leaves the loop instead of the test, because destroying a thread that was not joined
    // terminates the process.
    if (HasFailure()) break;
  }
  stop = true;
  churn.join();
}

// Each call has one unacceptable argument: the family 23, the table class 0, and a null size
// pointer.
TEST(ConnTab, RefusesOtherFamiliesAndClasses) {
  DWORD size = 100;
  unsigned char b[100];
  EXPECT_EQ(ct::get_tcp_table(b, &size, plat::FALSE, 23, ct::TCP_TABLE_OWNER_PID_ALL, 0),
            plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ct::get_udp_table(b, &size, plat::FALSE, ct::AF_INET_FAMILY, 0, 0), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ct::get_tcp_table(b, nullptr, plat::FALSE, ct::AF_INET_FAMILY, ct::TCP_TABLE_OWNER_PID_ALL, 0),
            plat::ERROR_INVALID_PARAMETER);
}

}  // namespace
