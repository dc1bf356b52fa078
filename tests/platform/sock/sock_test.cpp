#include "platform/sock/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/blocked.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace plat::sock {
namespace {

namespace ws = plat::sock;

class Sock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA d;
    ASSERT_EQ(sockets_startup(0x0202, &d), 0);
  }
  void TearDown() override {
    for (SOCKET s : owned_) ws::closesocket(s);
    sockets_cleanup();
  }

  SOCKET track(SOCKET s) {
    if (s != INVALID_SOCKET) owned_.push_back(s);
    return s;
  }
  void forget(SOCKET s) { owned_.erase(std::remove(owned_.begin(), owned_.end(), s), owned_.end()); }

  static sockaddr_in loopback(unsigned short port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static sockaddr_in name_of(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    EXPECT_EQ(ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return a;
  }

  // A bound TCP socket; listening when asked. Without listening, a connect
  // to it is refused: a closed port that nobody else can take meanwhile.
  SOCKET tcp_port(bool listening) {
    SOCKET s = track(ws::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback();
    EXPECT_EQ(ws::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) {
      EXPECT_EQ(ws::listen(s, 16), 0);
    }
    return s;
  }

  // A connected pair: client and accepted socket.
  void tcp_pair(SOCKET* client, SOCKET* server) {
    SOCKET l = tcp_port(true);
    sockaddr_in a = name_of(l);
    *client = track(ws::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(ws::connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    *server = track(ws::accept(l, nullptr, nullptr));
    ASSERT_NE(*server, INVALID_SOCKET);
  }

  SOCKET udp_socket() {
    SOCKET s = track(ws::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = loopback();
    EXPECT_EQ(ws::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }

  // Waits for the event and returns the recorded network events.
  WSANETWORKEVENTS next_events(SOCKET s, WSAEVENT ev) {
    WSANETWORKEVENTS ne{};
    EXPECT_EQ(wait_for_single(ev, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(enum_network_events(s, ev, &ne), 0);
    return ne;
  }

  std::vector<SOCKET> owned_;
};

// A recv before the recorded FD_READ is enumerated re-enables it; the next
// data is recorded all the same.
TEST_F(Sock, EventSelectReadAfterARecvAheadOfTheEnumeration) {
  SOCKET c, a;
  tcp_pair(&c, &a);
  WSAEVENT ev = create_socket_event();
  ASSERT_EQ(select_network_events(c, ev, FD_READ | FD_CLOSE), 0);
  ASSERT_EQ(ws::send(a, "a", 1, 0), 1);
  ASSERT_EQ(wait_for_single(ev, 10000), WAIT_OBJECT_0);
  char buf[8];
  ASSERT_EQ(ws::recv(c, buf, sizeof buf, 0), 1);
  // The watcher looks at its registrations again after the recv (it reports
  // a socket registered after it) while FD_READ is still recorded.
  SOCKET d, e;
  tcp_pair(&d, &e);
  ASSERT_EQ(ws::send(e, "z", 1, 0), 1);
  WSAEVENT ev2 = create_socket_event();
  ASSERT_EQ(select_network_events(d, ev2, FD_READ), 0);
  ASSERT_EQ(wait_for_single(ev2, 10000), WAIT_OBJECT_0);
  WSANETWORKEVENTS ne{};
  ASSERT_EQ(enum_network_events(c, ev, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);
  ASSERT_EQ(ws::send(a, "b", 1, 0), 1);
  ne = next_events(c, ev);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);
  ASSERT_EQ(ws::recv(c, buf, sizeof buf, 0), 1);
  EXPECT_EQ(buf[0], 'b');
  ASSERT_EQ(select_network_events(c, nullptr, 0), 0);
  ASSERT_EQ(select_network_events(d, nullptr, 0), 0);
  close_socket_event(ev);
  close_socket_event(ev2);
}

TEST(SockStartup, VersionsCountsAndErrors) {
  SOCKET s = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(s, INVALID_SOCKET);
  EXPECT_EQ(last_socket_error(), WSANOTINITIALISED);
  WSADATA d;
  EXPECT_EQ(sockets_startup(0x0000, &d), WSAVERNOTSUPPORTED);
  EXPECT_EQ(sockets_startup(0x0101, nullptr), WSAEFAULT);
  ASSERT_EQ(sockets_startup(0x0101, &d), 0);
  EXPECT_EQ(d.wVersion, 0x0101);
  EXPECT_EQ(d.wHighVersion, 0x0202);
  ASSERT_EQ(sockets_startup(0x0303, &d), 0);
  EXPECT_EQ(d.wVersion, 0x0202);
  set_startup_failure(WSASYSNOTREADY);
  EXPECT_EQ(sockets_startup(0x0101, &d), WSASYSNOTREADY);
  set_startup_failure(0);
  EXPECT_EQ(sockets_cleanup(), 0);
  s = ws::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  ws::closesocket(s);
  EXPECT_EQ(sockets_cleanup(), 0);
  EXPECT_EQ(sockets_cleanup(), SOCKET_ERROR);
  EXPECT_EQ(last_socket_error(), WSANOTINITIALISED);
}

TEST_F(Sock, FdSetShapes) {
  fd_set set;
  fd_set_zero(&set);
  fd_set_add(5, &set);
  fd_set_add(3000, &set);
  fd_set_add(5, &set);
  fd_set_add(7, &set);
  ASSERT_EQ(set.fd_count, 3u);
  fd_set_remove(5, &set);
  EXPECT_EQ(set.fd_count, 2u);
  EXPECT_EQ(set.fd_array[0], 3000);
  EXPECT_EQ(set.fd_array[1], 7);
  EXPECT_TRUE(fd_set_contains(3000, &set));
  EXPECT_FALSE(fd_set_contains(5, &set));
  for (SOCKET s = 10000; s < 10000 + 1100; ++s) fd_set_add(s, &set);
  EXPECT_EQ(set.fd_count, WINSOCK_FD_SETSIZE);
  EXPECT_FALSE(fd_set_contains(10000 + 1100 - 1, &set));
}

TEST_F(Sock, SelectOverSocketsAboveFd1024) {
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 1300) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    if (rl.rlim_cur < 1300 || setrlimit(RLIMIT_NOFILE, &rl) != 0) GTEST_SKIP() << "descriptor limit too low";
  }
  std::vector<SOCKET> socks;
  for (int i = 0; i < 1100; ++i) socks.push_back(udp_socket());
  ASSERT_GT(socks.back(), 1024);
  fd_set rd;
  fd_set_zero(&rd);
  for (size_t i = socks.size() - 1025; i < socks.size(); ++i) fd_set_add(socks[i], &rd);
  EXPECT_EQ(rd.fd_count, 1024u);  // the 1025th did not fit
  SOCKET target = socks[socks.size() - 2];
  ASSERT_GT(target, 1024);
  sockaddr_in to = name_of(target);
  ASSERT_EQ(ws::sendto(socks[0], "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  timeval tv{10, 0};
  ASSERT_EQ(ws::select(0, &rd, nullptr, nullptr, &tv), 1);
  ASSERT_EQ(rd.fd_count, 1u);
  EXPECT_EQ(rd.fd_array[0], target);
}

TEST_F(Sock, SelectArgumentsAndTimeout) {
  fd_set rd;
  fd_set_zero(&rd);
  timeval zero{0, 0};
  EXPECT_EQ(ws::select(0, &rd, nullptr, nullptr, &zero), SOCKET_ERROR);
  EXPECT_EQ(last_socket_error(), WSAEINVAL);
  EXPECT_EQ(ws::select(0, nullptr, nullptr, nullptr, &zero), SOCKET_ERROR);
  SOCKET u = udp_socket();
  fd_set_add(u, &rd);
  EXPECT_EQ(ws::select(0, &rd, nullptr, nullptr, &zero), 0);
  EXPECT_EQ(rd.fd_count, 0u);
  SOCKET dead = ws::socket(AF_INET, SOCK_DGRAM, 0);
  ws::closesocket(dead);
  fd_set_add(dead, &rd);
  EXPECT_EQ(ws::select(0, &rd, nullptr, nullptr, &zero), SOCKET_ERROR);
  EXPECT_EQ(last_socket_error(), WSAENOTSOCK);
}

TEST_F(Sock, NonBlockingConnectOutcomesInSelect) {
  // Refused: WSAEWOULDBLOCK first, then only the exception set, and the
  // error from SO_ERROR.
  SOCKET closed_port = tcp_port(false);
  sockaddr_in to = name_of(closed_port);
  SOCKET c = track(ws::socket(AF_INET, SOCK_STREAM, 0));
  unsigned long one = 1;
  ASSERT_EQ(ws::ioctlsocket(c, WS_FIONBIO, &one), 0);
  EXPECT_EQ(ws::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), SOCKET_ERROR);
  EXPECT_EQ(last_socket_error(), WSAEWOULDBLOCK);
  fd_set rd, wr, ex;
  fd_set_zero(&rd);
  fd_set_zero(&wr);
  fd_set_zero(&ex);
  fd_set_add(c, &rd);
  fd_set_add(c, &wr);
  fd_set_add(c, &ex);
  timeval tv{10, 0};
  ASSERT_EQ(ws::select(0, &rd, &wr, &ex, &tv), 1);
  EXPECT_EQ(rd.fd_count, 0u);
  EXPECT_EQ(wr.fd_count, 0u);
  ASSERT_EQ(ex.fd_count, 1u);
  int err = 0, len = sizeof err;
  ASSERT_EQ(ws::getsockopt(c, WS_SOL_SOCKET, WS_SO_ERROR, reinterpret_cast<char*>(&err), &len), 0);
  EXPECT_EQ(err, WSAECONNREFUSED);
  ASSERT_EQ(ws::getsockopt(c, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len), 0);
  EXPECT_EQ(err, 0);

  // Accepted: the write set.
  SOCKET l = tcp_port(true);
  to = name_of(l);
  SOCKET ok = track(ws::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(ws::ioctlsocket(ok, static_cast<long>(FIONBIO), &one), 0);
  int r = ws::connect(ok, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_TRUE(r == 0 || last_socket_error() == WSAEWOULDBLOCK);
  fd_set_zero(&wr);
  fd_set_zero(&ex);
  fd_set_add(ok, &wr);
  fd_set_add(ok, &ex);
  ASSERT_EQ(ws::select(0, nullptr, &wr, &ex, &tv), 1);
  EXPECT_EQ(wr.fd_count, 1u);
  EXPECT_EQ(ex.fd_count, 0u);
  // Accepting and reading: a pending connection is readability.
  fd_set_zero(&rd);
  fd_set_add(l, &rd);
  ASSERT_EQ(ws::select(0, &rd, nullptr, nullptr, &tv), 1);
  SOCKET a = track(ws::accept(l, nullptr, nullptr));
  ASSERT_NE(a, INVALID_SOCKET);
  ASSERT_EQ(ws::send(a, "hi", 2, 0), 2);
  fd_set_zero(&rd);
  fd_set_add(ok, &rd);
  ASSERT_EQ(ws::select(0, &rd, nullptr, nullptr, &tv), 1);
  unsigned long avail = 0;
  ASSERT_EQ(ws::ioctlsocket(ok, WS_FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 2u);
  char buf[8];
  EXPECT_EQ(ws::recv(ok, buf, sizeof buf, 0), 2);
  EXPECT_EQ(ws::recv(ok, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(last_socket_error(), WSAEWOULDBLOCK);
}

TEST_F(Sock, EventSelectConnectReadClose) {
  SOCKET l = tcp_port(true);
  sockaddr_in to = name_of(l);
  SOCKET c = track(ws::socket(AF_INET, SOCK_STREAM, 0));
  WSAEVENT ev = create_socket_event();
  ASSERT_EQ(select_network_events(c, ev, FD_CONNECT | FD_READ | FD_CLOSE), 0);
  unsigned long zero = 0;
  EXPECT_EQ(ws::ioctlsocket(c, WS_FIONBIO, &zero), SOCKET_ERROR);  // stays non-blocking
  EXPECT_EQ(last_socket_error(), WSAEINVAL);
  int r = ws::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(r == 0 || last_socket_error() == WSAEWOULDBLOCK);
  WSANETWORKEVENTS ne = next_events(c, ev);
  EXPECT_EQ(ne.lNetworkEvents, FD_CONNECT);
  EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], 0);
  EXPECT_EQ(wait_for_single(ev, 0), WAIT_TIMEOUT);  // enumerating reset it
  SOCKET a = track(ws::accept(l, nullptr, nullptr));

  ASSERT_EQ(ws::send(a, "0123456789", 10, 0), 10);
  ne = next_events(c, ev);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);
  // More data without a recv records nothing new, and a graceful close
  // behind unread data is not told before that data is read (as Windows
  // does it).
  ASSERT_EQ(ws::send(a, "abc", 3, 0), 3);
  ASSERT_EQ(ws::shutdown(a, SD_SEND), 0);
  // A recv that leaves data re-records FD_READ, not yet FD_CLOSE.
  char buf[32];
  ASSERT_EQ(ws::recv(c, buf, 4, 0), 4);
  ne = next_events(c, ev);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);
  // The recv that takes the rest: now the close is told, once.
  ASSERT_EQ(ws::recv(c, buf, sizeof buf, 0), 9);
  EXPECT_EQ(std::string(buf, 9), "456789abc");
  ne = next_events(c, ev);
  EXPECT_EQ(ne.lNetworkEvents, FD_CLOSE);
  EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], 0);
  EXPECT_EQ(ws::recv(c, buf, sizeof buf, 0), 0);
  // After our own shutdown a send fails without a signal.
  ASSERT_EQ(ws::shutdown(c, SD_SEND), 0);
  EXPECT_EQ(ws::send(c, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(last_socket_error(), WSAESHUTDOWN);
  ASSERT_EQ(select_network_events(c, nullptr, 0), 0);
  close_socket_event(ev);
}

TEST_F(Sock, EventSelectFailedConnectAndReset) {
  SOCKET closed_port = tcp_port(false);
  sockaddr_in to = name_of(closed_port);
  SOCKET c = track(ws::socket(AF_INET, SOCK_STREAM, 0));
  WSAEVENT ev = create_socket_event();
  ASSERT_EQ(select_network_events(c, ev, FD_CONNECT | FD_CLOSE), 0);
  EXPECT_EQ(ws::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), SOCKET_ERROR);
  EXPECT_EQ(last_socket_error(), WSAEWOULDBLOCK);
  WSANETWORKEVENTS ne = next_events(c, ev);
  EXPECT_EQ(ne.lNetworkEvents, FD_CONNECT);
  EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);

  // A reset connection: FD_CLOSE with WSAECONNRESET.
  SOCKET x, y;
  tcp_pair(&x, &y);
  ASSERT_EQ(select_network_events(x, ev, FD_READ | FD_CLOSE), 0);
  const char abortive[4] = {1, 0, 0, 0};  // Windows' linger {on, 0 seconds}
  ASSERT_EQ(ws::setsockopt(y, WS_SOL_SOCKET, WS_SO_LINGER, abortive, sizeof abortive), 0);
  forget(y);
  ASSERT_EQ(ws::closesocket(y), 0);
  ne = next_events(x, ev);
  EXPECT_TRUE(ne.lNetworkEvents & FD_CLOSE);
  EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], WSAECONNRESET);
  char b;
  EXPECT_EQ(ws::recv(x, &b, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(last_socket_error(), WSAECONNRESET);
  close_socket_event(ev);
}

TEST_F(Sock, EventSelectAcceptAndWrite) {
  SOCKET l = tcp_port(true);
  WSAEVENT lev = create_socket_event();
  ASSERT_EQ(select_network_events(l, lev, FD_ACCEPT | FD_READ | FD_WRITE), 0);
  sockaddr_in to = name_of(l);
  SOCKET c = track(ws::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(ws::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  WSANETWORKEVENTS ne = next_events(l, lev);
  EXPECT_EQ(ne.lNetworkEvents, FD_ACCEPT);
  SOCKET a = track(ws::accept(l, nullptr, nullptr));
  ASSERT_NE(a, INVALID_SOCKET);
  EXPECT_TRUE(fcntl(a, F_GETFL) & O_NONBLOCK);  // inherited with the registration
  EXPECT_TRUE(fcntl(a, F_GETFD) & FD_CLOEXEC);
  // The accepted socket reports on the listener's event: first FD_WRITE.
  ne = next_events(a, lev);
  EXPECT_EQ(ne.lNetworkEvents, FD_WRITE);

  // Fill the send buffer; once the peer drains it, FD_WRITE comes again.
  int small = 4096;
  ASSERT_EQ(ws::setsockopt(a, WS_SOL_SOCKET, WS_SO_SNDBUF, reinterpret_cast<char*>(&small), sizeof small), 0);
  std::string chunk(65536, 'z');
  long sent = 0;
  for (;;) {
    int n = ws::send(a, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (n == SOCKET_ERROR) {
      ASSERT_EQ(last_socket_error(), WSAEWOULDBLOCK);
      break;
    }
    sent += n;
  }
  EXPECT_EQ(wait_for_single(lev, 0), WAIT_TIMEOUT);
  std::vector<char> buf(1 << 20);
  long got = 0;
  while (got < sent) {
    int n = ws::recv(c, buf.data(), static_cast<int>(buf.size()), 0);
    ASSERT_GT(n, 0);
    got += n;
  }
  ne = next_events(a, lev);
  EXPECT_EQ(ne.lNetworkEvents, FD_WRITE);
  close_socket_event(lev);
}

// An accept takes the connection that the watcher may have seen pending just
// before it: with no other connection waiting, FD_ACCEPT is not recorded
// again.
// A loop that resumes and suspends FD_WRITE around every send, as the
// event loop does per packet: a writable socket has FD_WRITE recorded by
// the registration itself, and data that comes between the registrations is
// still reported (the watcher is woken only when its poll must change).
TEST_F(Sock, EventSelectWriteToggleKeepsReadReported) {
  SOCKET c, a;
  tcp_pair(&c, &a);
  WSAEVENT ev = create_socket_event();
  ASSERT_EQ(select_network_events(c, ev, FD_READ | FD_CLOSE), 0);
  char buf[8];
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(select_network_events(c, ev, FD_READ | FD_WRITE | FD_CLOSE), 0);
    ASSERT_EQ(wait_for_single(ev, 0), WAIT_OBJECT_0);
    WSANETWORKEVENTS ne{};
    ASSERT_EQ(enum_network_events(c, ev, &ne), 0);
    ASSERT_EQ(ne.lNetworkEvents & FD_WRITE, FD_WRITE);
    ASSERT_EQ(ws::send(c, "x", 1, 0), 1);
    ASSERT_EQ(select_network_events(c, ev, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(ws::recv(a, buf, sizeof buf, 0), 1);
    ASSERT_EQ(ws::send(a, "y", 1, 0), 1);
    ne = next_events(c, ev);
    ASSERT_EQ(ne.lNetworkEvents, FD_READ);
    ASSERT_EQ(ws::recv(c, buf, sizeof buf, 0), 1);
    EXPECT_EQ(buf[0], 'y');
  }
  ASSERT_EQ(select_network_events(c, nullptr, 0), 0);
  close_socket_event(ev);
}

TEST_F(Sock, AcceptedConnectionIsNotReportedAgain) {
  SOCKET l = tcp_port(true);
  WSAEVENT lev = create_socket_event();
  // FD_READ in a listener's mask must not make it count as readable.
  ASSERT_EQ(select_network_events(l, lev, FD_ACCEPT | FD_READ), 0);
  sockaddr_in to = name_of(l);
  WSAEVENT after = create_socket_event();
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    SOCKET c = track(ws::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(ws::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(next_events(l, lev).lNetworkEvents, FD_ACCEPT);
    SOCKET a = track(ws::accept(l, nullptr, nullptr));
    ASSERT_NE(a, INVALID_SOCKET);
    // A registration made after the accept: the watcher serves it only after
    // what it had seen before.
    ASSERT_EQ(select_network_events(c, after, FD_WRITE), 0);
    ASSERT_EQ(next_events(c, after).lNetworkEvents, FD_WRITE);
    WSANETWORKEVENTS ne{};
    ASSERT_EQ(enum_network_events(l, lev, &ne), 0);
    ASSERT_EQ(ne.lNetworkEvents, 0);
    for (SOCKET s : {a, c}) {
      forget(s);
      ws::closesocket(s);
    }
  }
  close_socket_event(after);
  close_socket_event(lev);
}

// Once a listener's FD_ACCEPT is recorded, the watcher has nothing to wait
// for on it, even with FD_READ in the mask (a listener never reports it):
// otherwise every poll would return at once while the connection waits.
TEST_F(Sock, ListenerWithReadInItsMaskIsNotWatchedAfterItsAccept) {
  SOCKET l = tcp_port(true);
  WSAEVENT ev = ws::create_socket_event();
  ASSERT_EQ(ws::select_network_events(l, ev, FD_ACCEPT | FD_READ), 0);
  EXPECT_EQ(ws::watched_poll_events(l), POLLIN);
  sockaddr_in to = name_of(l);
  SOCKET c = track(ws::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(ws::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(wait_for_single(ev, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(ws::watched_poll_events(l), 0);
  ws::close_socket_event(ev);
}

// A listener closed while another thread's select waits on it stops
// accepting at once (the waiting poll holds the open file until it returns,
// which without the close's shutdown would be the select's time-out).
TEST_F(Sock, ListenerClosedDuringASelectRefusesConnectionsAtOnce) {
  SOCKET l = tcp_port(true);
  sockaddr_in to = name_of(l);
  std::atomic<unsigned> tid{0};
  std::thread waiter([&] {
    tid = static_cast<unsigned>(::gettid());
    fd_set r;
    fd_set_zero(&r);
    fd_set_add(l, &r);
    timeval t{30, 0};
    ws::select(0, &r, nullptr, nullptr, &t);
  });
  // Made first, so that it cannot take the listener's descriptor number
  // while the select still polls it.
  SOCKET c = track(ws::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(qtest::yield_until([&] { return tid != 0 && qtest::thread_in_syscall(tid, SYS_ppoll); }));
  forget(l);
  ASSERT_EQ(ws::closesocket(l), 0);
  EXPECT_NE(ws::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(ws::last_socket_error(), WSAECONNREFUSED);
  waiter.join();
}

TEST_F(Sock, NoSigpipeOnSendToAClosedPeer) {
  SOCKET c, s;
  tcp_pair(&c, &s);
  forget(s);
  ws::closesocket(s);
  int err = 0;
  for (int i = 0; i < 100 && err == 0; ++i)
    if (ws::send(c, "data", 4, 0) == SOCKET_ERROR) err = last_socket_error();
  EXPECT_TRUE(err == WSAECONNRESET || err == WSAECONNABORTED) << err;
}

TEST_F(Sock, OptionsAndDescriptors) {
  SOCKET s = track(ws::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
  BOOL on = TRUE;
  EXPECT_EQ(ws::setsockopt(s, WS_SOL_SOCKET, WS_SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof on), 0);
  int v = 0, len = sizeof v;
  ASSERT_EQ(ws::getsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&v), &len), 0);
  EXPECT_EQ(v, 1);
  DWORD ms = 1500;
  ASSERT_EQ(ws::setsockopt(s, WS_SOL_SOCKET, WS_SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof ms), 0);
  DWORD back = 0;
  len = sizeof back;
  ASSERT_EQ(ws::getsockopt(s, WS_SOL_SOCKET, WS_SO_RCVTIMEO, reinterpret_cast<char*>(&back), &len), 0);
  EXPECT_EQ(back, 1500u);
  ASSERT_EQ(ws::getsockopt(s, WS_SOL_SOCKET, WS_SO_TYPE, reinterpret_cast<char*>(&v), &len), 0);
  EXPECT_EQ(v, SOCK_STREAM);
  EXPECT_EQ(ws::getsockopt(s, WS_SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&v), &len), SOCKET_ERROR);
  EXPECT_EQ(last_socket_error(), WSAENOPROTOOPT);
  int nodelay = 1;
  EXPECT_EQ(ws::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), sizeof nodelay), 0);
  EXPECT_EQ(ws::closesocket(12345), SOCKET_ERROR);
  EXPECT_EQ(last_socket_error(), WSAENOTSOCK);
}

TEST_F(Sock, DatagramLargerThanTheBuffer) {
  SOCKET a = udp_socket(), b = udp_socket();
  sockaddr_in to = name_of(b);
  std::string big(100, 'd');
  ASSERT_EQ(ws::sendto(a, big.data(), 100, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 100);
  char buf[10];
  sockaddr_in from{};
  int fromlen = sizeof from;
  EXPECT_EQ(ws::recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen), SOCKET_ERROR);
  EXPECT_EQ(last_socket_error(), WSAEMSGSIZE);
  EXPECT_EQ(std::string(buf, 10), big.substr(0, 10));
  EXPECT_EQ(from.sin_port, name_of(a).sin_port);
}

TEST_F(Sock, Names) {
  hostent* h = ws::gethostbyname("127.0.0.1");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  in_addr a;
  std::memcpy(&a, h->h_addr_list[0], 4);
  EXPECT_EQ(a.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(h->h_addr_list[1], nullptr);
  h = ws::gethostbyname("localhost");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(ws::gethostbyname(nullptr), nullptr);
  EXPECT_EQ(ws::gethostbyname("no-such-host.invalid"), nullptr);
  int e = last_socket_error();
  EXPECT_TRUE(e == WSAHOST_NOT_FOUND || e == WSATRY_AGAIN || e == WSANO_DATA) << e;
  char name[256];
  ASSERT_EQ(ws::gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  EXPECT_EQ(ws::gethostname(name, 1), SOCKET_ERROR);
  EXPECT_EQ(last_socket_error(), WSAEFAULT);
}

// A thread of the tests that makes one wait and ends with its result.
struct Waiter {
  std::vector<HANDLE> handles;
  BOOL alertable = FALSE;
  DWORD ms = 10000;
  HANDLE thread = nullptr;

  static DWORD run(void* arg) {
    auto* w = static_cast<Waiter*>(arg);
    return wait_for_multiple_ex(static_cast<DWORD>(w->handles.size()), w->handles.data(), FALSE, w->ms,
                                w->alertable);
  }
  void start() { thread = create_thread(nullptr, 0, &Waiter::run, this, 0, nullptr); }
  // Returns once the thread sleeps in system call `nr` (its wait blocked).
  bool blocked_in(long nr) const {
    unsigned tid = thread_id_of(thread);
    return qtest::yield_until([&] { return qtest::thread_in_syscall(tid, nr); });
  }
  DWORD result() {
    EXPECT_EQ(wait_for_single(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(thread_exit_code(thread, &code));
    close_handle(thread);
    return code;
  }
};

std::atomic<int> g_apcs{0};
void count_apc(ULONG_PTR) { g_apcs.fetch_add(1); }

// A wait on a socket's event polls the socket itself (no hand-over from the
// watcher) and is still ended by the other objects' sets, by completion
// routines and by the socket's news, each at once.
TEST_F(Sock, WaitOnASocketEventPollsTheSocketItself) {
  SOCKET c, a;
  tcp_pair(&c, &a);
  WSAEVENT ev = create_socket_event();
  HANDLE other = create_event(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(select_network_events(c, ev, FD_READ | FD_CLOSE), 0);

  Waiter set_other{{ev, other}};
  set_other.start();
  ASSERT_TRUE(set_other.blocked_in(SYS_ppoll));
  ASSERT_TRUE(set_event(other));
  EXPECT_EQ(set_other.result(), WAIT_OBJECT_0 + 1);

  Waiter apc{{ev, other}, TRUE, INFINITE};
  apc.start();
  ASSERT_TRUE(apc.blocked_in(SYS_ppoll));
  int before = g_apcs.load();
  ASSERT_NE(queue_apc(&count_apc, apc.thread, 0), 0u);
  EXPECT_EQ(apc.result(), WAIT_IO_COMPLETION);
  EXPECT_EQ(g_apcs.load(), before + 1);

  Waiter data{{other, ev}};
  data.start();
  ASSERT_TRUE(data.blocked_in(SYS_ppoll));
  ASSERT_EQ(ws::send(a, "x", 1, 0), 1);
  EXPECT_EQ(data.result(), WAIT_OBJECT_0 + 1);
  WSANETWORKEVENTS ne{};
  ASSERT_EQ(enum_network_events(c, ev, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);
  EXPECT_EQ(wait_for_single(ev, 0), WAIT_TIMEOUT);

  // The close after the data, once the data is read; a zero time-out wait
  // looks at the socket before it gives up.
  ASSERT_EQ(ws::shutdown(a, SD_SEND), 0);
  pollfd p{c, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_EQ(wait_for_single(ev, 0), WAIT_TIMEOUT);  // FD_READ not re-enabled yet
  char b[4];
  ASSERT_EQ(ws::recv(c, b, sizeof b, 0), 1);
  EXPECT_EQ(wait_for_single(ev, 0), WAIT_OBJECT_0);
  ASSERT_EQ(enum_network_events(c, ev, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_CLOSE);
  ASSERT_EQ(select_network_events(c, nullptr, 0), 0);
  close_handle(other);
  close_socket_event(ev);
}

// A socket that the waits on its event have polled goes back to the watcher
// for a wait that cannot poll (here: with a mutex another thread holds), and
// an enumeration between waits reports what is there.
TEST_F(Sock, SocketLeftByItsPollingWaitsIsWatchedAgain) {
  SOCKET c, a;
  tcp_pair(&c, &a);
  WSAEVENT ev = create_socket_event();
  ASSERT_EQ(select_network_events(c, ev, FD_READ), 0);
  Waiter first{{ev}};
  first.start();
  ASSERT_TRUE(first.blocked_in(SYS_ppoll));
  ASSERT_EQ(ws::send(a, "1", 1, 0), 1);
  EXPECT_EQ(first.result(), WAIT_OBJECT_0);
  WSANETWORKEVENTS ne{};
  ASSERT_EQ(enum_network_events(c, ev, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);
  char b[4];
  ASSERT_EQ(ws::recv(c, b, sizeof b, 0), 1);

  // No wait in progress: the enumeration looks at the socket itself.
  ASSERT_EQ(ws::send(a, "2", 1, 0), 1);
  pollfd p{c, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(enum_network_events(c, ev, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);
  ASSERT_EQ(ws::recv(c, b, sizeof b, 0), 1);

  HANDLE held = nullptr;
  HANDLE release = create_event(nullptr, TRUE, FALSE, nullptr);
  struct Holder {
    HANDLE* mutex;
    HANDLE release;
    HANDLE taken;
  } h{&held, release, create_event(nullptr, TRUE, FALSE, nullptr)};
  HANDLE holder = create_thread(
      nullptr, 0,
      [](void* arg) -> DWORD {
        auto* x = static_cast<Holder*>(arg);
        *x->mutex = create_mutex(nullptr, TRUE, nullptr);
        set_event(x->taken);
        wait_for_single(x->release, INFINITE);
        release_mutex(*x->mutex);
        return 0;
      },
      &h, 0, nullptr);
  ASSERT_EQ(wait_for_single(h.taken, 10000), WAIT_OBJECT_0);
  Waiter plain{{held, ev}};
  plain.start();
  ASSERT_TRUE(plain.blocked_in(SYS_futex_waitv));
  ASSERT_EQ(ws::send(a, "3", 1, 0), 1);
  EXPECT_EQ(plain.result(), WAIT_OBJECT_0 + 1);
  ASSERT_EQ(enum_network_events(c, ev, &ne), 0);
  EXPECT_EQ(ne.lNetworkEvents, FD_READ);
  set_event(release);
  EXPECT_EQ(wait_for_single(holder, 10000), WAIT_OBJECT_0);
  close_handle(holder);
  close_handle(held);
  close_handle(h.taken);
  close_handle(release);
  ASSERT_EQ(select_network_events(c, nullptr, 0), 0);
  close_socket_event(ev);
}

}  // namespace
}  // namespace plat::sock
