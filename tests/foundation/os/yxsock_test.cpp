// Socket wrappers, the loopback pair and Winsock start-up.
#include "foundation/os/yxsock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <cstring>

#include "foundation/log/qxerror.h"
#include "foundation/os/os_internal.h"

namespace {

namespace ws = plat::sock;
using ws::SOCKET;

// Winsock is started before a test body and cleaned up after it, so the tests can open sockets at
// once. 0x0101 asks for version 1.1.
class SockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::WSADATA d;
    ASSERT_EQ(ws::sockets_startup(0x0101, &d), 0);
  }
  void TearDown() override { ws::sockets_cleanup(); }
};

// The result of getsockname is not checked: on failure the address stays zero, which cannot pass
// for a loopback address.
sockaddr_in local_address(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

sockaddr_in peer_address(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  ws::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Port and address are compared in network order as they stand; the family and the padding bytes
// are left out.
bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

TEST_F(SockTest, PairIsConnectedBothWays) {
  SOCKET pair[2];
  // AF_UNIX is asked for, yet the ends have IPv4 loopback addresses, as the checks below show: the
  // pair is made of connected internet sockets.
  ASSERT_EQ(yx::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(same(local_address(pair[0]), peer_address(pair[1])));  // [0] the connecting end
  EXPECT_EQ(local_address(pair[0]).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(SkSend(pair[0], "ping", 4), 4);
  // The zeroed buffer ends the four received bytes with a null, which the string comparison needs.
  char buf[8] = {};
  EXPECT_EQ(SkRecv(pair[1], buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(SkSend(pair[1], "pong", 4), 4);
  EXPECT_EQ(SkRecv(pair[0], buf, sizeof buf), 4);
  EXPECT_EQ(SkClose(pair[0]), 0);
  EXPECT_EQ(SkClose(pair[1]), 0);
}

// A connection from someone else that reaches the listener first is closed;
// the pair gets its own peer.
TEST_F(SockTest, PairAcceptsOnlyItsOwnPeer) {
  SOCKET listener = SkSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(ws::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket was bound to port 0, so the system chose a port. It must be read back before the
  // clients can connect to it.
  a = local_address(listener);
  ASSERT_EQ(ws::listen(listener, 5), 0);
  // These three connect before the pair's own socket and so wait ahead of it. A connect completes
  // without an accept, and the backlog of 5 has room for the four of them.
  SOCKET intruders[3];
  for (SOCKET& s : intruders) {
    s = SkSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(SkConnect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  SOCKET own = SkSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(SkConnect(own, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SOCKET accepted = yx::accept_own_peer(listener, own);
  ASSERT_NE(accepted, ws::INVALID_SOCKET);
  // The accepted socket is the right one if its remote address is the local address of own; the
  // ports tell the clients apart, as they share one IP address.
  EXPECT_TRUE(same(peer_address(accepted), local_address(own)));
  char c;
  for (SOCKET s : intruders) {
    // A receive of 0 bytes means that the other end closed the connection; a connection merely
    // left open would block here.
    EXPECT_EQ(SkRecv(s, &c, 1), 0);  // closed by the pair
    SkClose(s);
  }
  SkClose(accepted);
  SkClose(own);
  SkClose(listener);
}

TEST_F(SockTest, OptionsAndModes) {
  SOCKET pair[2];
  ASSERT_EQ(yx::socketpair(AF_INET, SOCK_STREAM, 0, pair), 0);
  // Nothing has been sent to this end, so a blocking receive would hang the test. In non-blocking
  // mode it fails at once with WSAEWOULDBLOCK.
  EXPECT_EQ(SkSetNonBlocking(pair[1]), 1);
  char buf[4];
  EXPECT_EQ(SkRecv(pair[1], buf, sizeof buf), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::last_socket_error(), plat::WSAEWOULDBLOCK);
  EXPECT_EQ(SkSetRcvBuf(pair[0], 65536), 0);
  EXPECT_EQ(SkSetSndBuf(pair[0], 32768), 0);
  int value = 0, len = sizeof value;
  ASSERT_EQ(ws::getsockopt(pair[0], ws::WS_SOL_SOCKET, ws::WS_SO_SNDBUF, reinterpret_cast<char*>(&value),
                           &len),
            0);
  // The system may grant more than was asked, and Linux reports double the requested size, so the
  // test sets a lower bound.
  EXPECT_GE(value, 32768);
  EXPECT_EQ(SkSetTCP_NODELAY(pair[0], 1), 0);
  // The length is both input and output, so it is set again before the next call.
  len = sizeof value;
  ASSERT_EQ(ws::getsockopt(pair[0], IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &len), 0);
  EXPECT_NE(value, 0);
  // 99 cannot be mistaken for the expected 0, so the call must have written the count of waiting
  // bytes.
  unsigned long pending = 99;
  EXPECT_EQ(SkIoctl(pair[1], ws::WS_FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0u);
  SkClose(pair[0]);
  SkClose(pair[1]);
}

TEST_F(SockTest, VirtualRouterIdsAreNotSupported) {
  EXPECT_EQ(SkSetVR(ws::INVALID_SOCKET, 0), 0);  // the socket is not touched
  EXPECT_EQ(SkSetVR(ws::INVALID_SOCKET, 3), -1);
}

TEST_F(SockTest, NoDelayFailureIsTraced) {
  QxSetTopicInfo("ALL", 5);  // library trace lines on
  testing::internal::CaptureStderr();
  EXPECT_EQ(SkSetTCP_NODELAY(ws::INVALID_SOCKET, 1), ws::SOCKET_ERROR);
  std::string err = testing::internal::GetCapturedStderr();
  // INVALID_SOCKET is printed as a signed number, hence fd=-1 in the trace line.
  EXPECT_NE(err.find("SkSetTCP_NODELAY: fd=-1: "), std::string::npos) << err;
}

// The message is a regular expression searched for in the error output of the dying process, so
// its full stops are escaped. PrintTo makes a failed case show its code instead of its raw bytes.
struct StartupCase {
  int code;
  const char* message;
  friend void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.code; }
};

class WinsockInitDeath : public ::testing::TestWithParam<StartupCase> {};

TEST_P(WinsockInitDeath, FailureEndsTheProcess) {
  const StartupCase& c = GetParam();
  // The statement runs in a child process, so neither the planted failure nor the exit touches the
  // test program itself.
  EXPECT_EXIT(
      {
        ws::set_startup_failure(c.code);
        YxWinsockInit();
      },
      ::testing::ExitedWithCode(1), c.message);
}

// The code in the last message is in hexadecimal: 10067 is 0x2753. The expected texts must match
// letter for letter, spelling included.
INSTANTIATE_TEST_SUITE_P(
    Codes, WinsockInitDeath,
    ::testing::Values(
        StartupCase{plat::WSAEINVAL, "YxWinsockInit: WSAStartup failed: Version not Supported by DLL\\. Aborting\\.\\.\\."},
        StartupCase{plat::WSASYSNOTREADY, "WSAStartup failed: Network System is not ready\\. Aborting"},
        StartupCase{plat::WSAVERNOTSUPPORTED, "WSAStartup failed: Version not supported\\. Aborting"},
        // 10067 (WSAEPROCLIM) is none of the three named codes.
        StartupCase{10067, "YxWinsockInit: WSASTartup failed: unkown error \\(2753\\)\\. Aborintg\\.\\.\\."}));

// This test has no fixture, so the socket below opens on the strength of YxWinsockInit alone.
TEST(YxWinsockInit, StartsWinsock) {
  YxWinsockInit();
  SOCKET s = SkSocket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(s, ws::INVALID_SOCKET);
  SkClose(s);
}

}  // namespace
