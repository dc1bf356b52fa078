// The transports under the messaging layer over real sockets, with a python
// peer at the other end: TCP on loopback (the fixed service port inside a
// private network namespace) and the named pipe's SEQPACKET socket.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "foundation/data/hash.h"
#include "foundation/event/tevent.h"
#include "foundation/event/tevent_internal.h"
#include "foundation/messaging/messaging.h"
#include "foundation/messaging/tcp_link.h"
#include "foundation/messaging/transports.h"
#include "foundation/os/yxsock.h"
#include "platform/paths/paths.h"
#include "tests/foundation/messaging/fake_pipe.h"
#include "tests/foundation/support/child_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"
#include "tests/support/ports.h"

namespace {

constexpr std::uint32_t kAsk = 0x1112;
constexpr std::uint32_t kData = 0x1113;
constexpr std::uint32_t kEcho = 0x2223;
constexpr std::uint32_t kConnected = 0x2225;
constexpr std::uint32_t kCreds = 0x2226;

const std::string kPython = "/usr/bin/python3";
const std::string kPeer = std::string(QTEST_SOURCE_DIR) + "/tests/foundation/messaging/peer.py";

struct Delivery {
  std::uint32_t command;
  std::string payload;
  std::uint32_t pipeID;
};

struct Failure {
  std::uint32_t code;
  std::string text;
  std::uint32_t pipeID;
};

void stop_loop() { T_event_sw_abort(nullptr); }

// One messaging endpoint with handlers that record what arrives and run the
// test's reactions.
struct Endpoint {
  messaging msg{this};
  std::vector<Delivery> got;
  std::vector<Failure> errors;
  std::function<void(const Delivery&)> on_message;
  std::function<void(const Failure&)> on_error;

  void handle(std::uint32_t command, void* data, std::uint32_t length, std::uint32_t pipeID) {
    got.push_back({command, std::string(static_cast<const char*>(data), length), pipeID});
    if (on_message) on_message(got.back());
  }
  void on_ask(void* d, std::uint32_t n, std::uint32_t p) { handle(kAsk, d, n, p); }
  void on_data(void* d, std::uint32_t n, std::uint32_t p) { handle(kData, d, n, p); }
  void on_connected(void* d, std::uint32_t n, std::uint32_t p) { handle(kConnected, d, n, p); }
  void on_creds(void* d, std::uint32_t n, std::uint32_t p) { handle(kCreds, d, n, p); }
  void on_failure(messaging_reason* reason, std::uint32_t, std::uint32_t pipeID) {
    errors.push_back({reason->code, reason->text, pipeID});
    if (on_error) on_error(errors.back());
  }

  bool start(int kind, bool server, bool multi, const char* port) {
    if (!msg.setup(this, kind, server ? 1 : 0, multi ? 1 : 0, 20)) return false;
    msg.add_msg(kAsk, new method_wrapper<Endpoint>(&Endpoint::on_ask));
    msg.add_msg(kData, new method_wrapper<Endpoint>(&Endpoint::on_data));
    msg.add_msg(kConnected, new method_wrapper<Endpoint>(&Endpoint::on_connected));
    msg.add_msg(kCreds, new method_wrapper<Endpoint>(&Endpoint::on_creds));
    msg.set_err_cb(new method_wrapper<Endpoint, messaging_reason>(&Endpoint::on_failure));
    return msg.init(port) != 0;
  }
  // Answers every question with its own text.
  void echo() {
    on_message = [this](const Delivery& d) { msg.send(kEcho, d.payload.data(), d.payload.size(), d.pipeID); };
  }
  // Stops the loop at the n-th connection failure.
  void stop_after_errors(std::size_t n) {
    on_error = [this, n](const Failure&) {
      if (errors.size() == n) stop_loop();
    };
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const Delivery& d : got) out.push_back(d.payload);
    return out;
  }
};

bool g_watchdog_fired = false;
int watchdog(void*) {
  g_watchdog_fired = true;
  stop_loop();
  return 0;
}

// Runs the process's loop until a handler stops it; a watchdog keeps a lost
// peer from hanging the test.
void run_loop() {
  g_watchdog_fired = false;
  T_event_sched(30000, watchdog, nullptr);
  EXPECT_EQ(0, T_event_mainloop());
  T_event_desched(watchdog, nullptr);
  EXPECT_FALSE(g_watchdog_fired) << "the loop was stopped by the watchdog";
}

// Everything the peer printed up to its last line.
std::vector<std::string> peer_lines(ftest::Child& peer) {
  std::vector<std::string> lines;
  for (std::string line = peer.read_line(); !line.empty(); line = peer.read_line()) lines.push_back(line);
  EXPECT_EQ(0, peer.wait());
  return lines;
}

using Lines = std::vector<std::string>;
using Texts = std::vector<std::string>;

std::string pipe_path() {
  std::string path;
  EXPECT_EQ(0u, plat::map_path(NAMED_PIPE_NAME, &path));
  return path;
}

class TransportTest : public qtest::StateRootTest {
 protected:
  void SetUp() override { YxWinsockInit(); }
};

// ---- TcpPipe server on the service's port -----------------------------------

class TcpServerTest : public TransportTest {
 protected:
  // Runs fn in a network namespace of its own, where port 7776 is free.
  void in_netns(const std::function<void()>& fn) {
    std::string why;
    auto ns = qtest::NetNs::create(&why);
    ASSERT_TRUE(ns) << why;
    ns->run(fn);
  }
};

TEST_F(TcpServerTest, SecondClientIsClosedWhileTheFirstGoesOn) {
  QTEST_REQUIRE_ROOT();
  in_netns([] {
    Endpoint server;
    ASSERT_TRUE(server.start(MESSAGING_TCP_PIPE, true, false, "7776"));
    server.echo();
    server.stop_after_errors(1);
    ftest::Child peer(kPython, {kPeer, "tcp-two-clients", "7776"});
    run_loop();
    EXPECT_EQ((Lines{"first got one", "second closed", "first got two", "done"}), peer_lines(peer));
    EXPECT_EQ((Texts{"one", "two"}), server.payloads());
    ASSERT_EQ(2u, server.got.size());
    EXPECT_EQ(server.got[0].pipeID, server.got[1].pipeID);
    ASSERT_EQ(1u, server.errors.size());
    EXPECT_EQ(342u, server.errors[0].code);
    EXPECT_EQ("Quillan internal communication stopped. Disconnected", server.errors[0].text);
    EXPECT_EQ(server.got[0].pipeID, server.errors[0].pipeID);
  });
}

TEST_F(TcpServerTest, PeerCloseGives342AndTheListenerKeepsAccepting) {
  QTEST_REQUIRE_ROOT();
  in_netns([] {
    Endpoint server;
    ASSERT_TRUE(server.start(MESSAGING_TCP_PIPE, true, false, "7776"));
    server.echo();
    server.stop_after_errors(2);
    ftest::Child peer(kPython, {kPeer, "tcp-close-twice", "7776"});
    run_loop();
    EXPECT_EQ((Lines{"got a", "got b", "done"}), peer_lines(peer));
    EXPECT_EQ((Texts{"a", "b"}), server.payloads());
    ASSERT_EQ(2u, server.errors.size());
    EXPECT_EQ(342u, server.errors[0].code);
    EXPECT_EQ(342u, server.errors[1].code);
    EXPECT_TRUE(server.msg.active());
  });
}

// What a disconnect request does: the handler closes the connection while
// the rest of the read waits to be delivered.
void close_mid_read(Endpoint& server) {
  server.on_message = [&](const Delivery& d) {
    if (d.payload == "close me")
      EXPECT_EQ(1, server.msg.close(0));
    else
      server.msg.send(kEcho, d.payload.data(), d.payload.size(), d.pipeID);
  };
  server.stop_after_errors(1);
}

TEST_F(TcpServerTest, HandlerClosingMidReadEndsThatConnectionOnly) {
  QTEST_REQUIRE_ROOT();
  in_netns([] {
    Endpoint server;
    ASSERT_TRUE(server.start(MESSAGING_TCP_PIPE, true, false, "7776"));
    close_mid_read(server);
    ftest::Child peer(kPython, {kPeer, "tcp-close-mid-read", "7776"});
    run_loop();
    EXPECT_EQ((Lines{"first connection closed", "got again", "done"}), peer_lines(peer));
    EXPECT_EQ((Texts{"close me", "again"}), server.payloads());
  });
}

TEST_F(TcpServerTest, ResetGivesTheBrokenReason) {
  QTEST_REQUIRE_ROOT();
  in_netns([] {
    Endpoint server;
    ASSERT_TRUE(server.start(MESSAGING_TCP_PIPE, true, false, "7776"));
    server.echo();
    server.stop_after_errors(1);
    ftest::Child peer(kPython, {kPeer, "tcp-reset", "7776"});
    run_loop();
    EXPECT_EQ((Lines{"got before reset", "reset", "done"}), peer_lines(peer));
    ASSERT_EQ(1u, server.errors.size());
    EXPECT_EQ(341u, server.errors[0].code);
    EXPECT_EQ("Quillan internal communication broken. Disconnected", server.errors[0].text);
  });
}

TEST_F(TcpServerTest, NoPortTextListensOn5555) {
  QTEST_REQUIRE_ROOT();
  in_netns([] {
    Endpoint server;
    ASSERT_TRUE(server.start(MESSAGING_TCP_PIPE, true, false, nullptr));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5555);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ::close(s);
    // A second listener on the same port is refused.
    Endpoint second;
    EXPECT_FALSE(second.start(MESSAGING_TCP_MULTI_PIPE, true, false, "5555"));
  });
}

int connect_loopback(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  return s;
}

// Stops the loop once the default environment holds `n` registrations.
struct Registrations {
  int n;
};
int stop_at_registrations(void* arg) {
  if (hash_count(T_env_default()->sockets) >= static_cast<Registrations*>(arg)->n) {
    T_event_desched(stop_at_registrations, arg);
    stop_loop();
  }
  return 0;
}

// A client that the single-connection server turned away and that has not
// spoken yet goes with the transport when the endpoint is shut down and
// deleted; otherwise its first readability would reach a transport that is
// gone.
TEST_F(TcpServerTest, TurnedAwayClientGoesWithTheTransport) {
  QTEST_REQUIRE_ROOT();
  for (int kind : {MESSAGING_TCP_PIPE, MESSAGING_TCP_MULTI_PIPE}) {
    SCOPED_TRACE(kind);
    in_netns([kind] {
      auto server = std::make_unique<Endpoint>();
      ASSERT_TRUE(server->start(kind, true, false, "7776"));
      const int first = connect_loopback(7776);
      const int second = connect_loopback(7776);
      // The listener, the first client's read and exception handlers and the
      // second one's.
      Registrations want{4};
      ASSERT_NE(0, T_event_sched_periodic(1, stop_at_registrations, &want));
      run_loop();
      server.reset();
      char c;
      EXPECT_EQ(0, ::recv(first, &c, 1, MSG_DONTWAIT));
      EXPECT_EQ(0, ::recv(second, &c, 1, MSG_DONTWAIT)) << "the turned-away client is still open";
      ASSERT_EQ(1, ::send(second, "x", 1, MSG_NOSIGNAL));
      EXPECT_EQ(0, T_event_mainloop()) << "nothing is left registered";
      ::close(first);
      ::close(second);
    });
  }
}

TEST_F(TcpServerTest, MultiClientServerServesTwoAtOnce) {
  QTEST_REQUIRE_ROOT();
  in_netns([] {
    Endpoint server;
    ASSERT_TRUE(server.start(MESSAGING_TCP_MULTI_PIPE, true, true, "7776"));
    server.echo();
    server.stop_after_errors(2);
    ftest::Child peer(kPython, {kPeer, "tcp-two-at-once", "7776"});
    run_loop();
    EXPECT_EQ((Lines{"a got a1", "b got b1", "b got b2", "done"}), peer_lines(peer));
    ASSERT_EQ(3u, server.got.size());
    ASSERT_EQ(2u, server.errors.size());
    EXPECT_NE(server.got[0].pipeID, server.got[1].pipeID);
    EXPECT_EQ(server.got[1].pipeID, server.got[2].pipeID);
    EXPECT_EQ(server.got[0].pipeID, server.errors[0].pipeID);
    EXPECT_EQ(server.got[2].pipeID, server.errors[1].pipeID);
  });
}

// A multi-client server's close of every connection, and its shutdown, end
// each client, the first one filed too. After a shutdown and the endpoint's
// deletion nothing of the transport is left for a client's next bytes to
// reach.
TEST_F(TransportTest, MultiClientServerClosesEveryClient) {
  struct Case {
    int clients;
    bool shutdown;
  };
  for (const Case c : {Case{1, false}, Case{3, false}, Case{1, true}, Case{3, true}}) {
    SCOPED_TRACE(std::to_string(c.clients) + (c.shutdown ? " clients, shutdown" : " clients, close all"));
    const int free_port = qtest::free_loopback_port();
    ASSERT_GT(free_port, 0);
    auto server = std::make_unique<Endpoint>();
    ASSERT_TRUE(server->start(MESSAGING_TCP_MULTI_PIPE, true, true, std::to_string(free_port).c_str()));
    std::vector<int> clients;
    for (int i = 0; i < c.clients; ++i) clients.push_back(connect_loopback(static_cast<std::uint16_t>(free_port)));
    // The listener and each client's read and exception handlers.
    Registrations want{1 + 2 * c.clients};
    ASSERT_NE(0, T_event_sched_periodic(1, stop_at_registrations, &want));
    run_loop();
    if (c.shutdown)
      EXPECT_EQ(1, server->msg.shutdown());
    else
      EXPECT_EQ(1, server->msg.close(0));
    for (int s : clients) {
      pollfd p{s, POLLIN, 0};
      ASSERT_EQ(1, ::poll(&p, 1, 10000));
      char b;
      EXPECT_EQ(0, ::recv(s, &b, 1, MSG_DONTWAIT)) << "a client is still connected";
    }
    if (c.shutdown) {
      server.reset();
      ASSERT_EQ(5, ::send(clients[0], "12345", 5, MSG_NOSIGNAL));
      EXPECT_EQ(0, T_event_mainloop()) << "nothing is left registered";
    } else {
      // The listener still serves.
      server->echo();
      server->stop_after_errors(1);
      const int again = connect_loopback(static_cast<std::uint16_t>(free_port));
      const std::string ask = qtest::frame(kAsk, "again");
      ASSERT_EQ(ssize_t(ask.size()), ::send(again, ask.data(), ask.size(), MSG_NOSIGNAL));
      server->on_message = [&](const Delivery& d) {
        server->msg.send(kEcho, d.payload.data(), d.payload.size(), d.pipeID);
        ::shutdown(again, SHUT_WR);
      };
      run_loop();
      EXPECT_EQ((Texts{"again"}), server->payloads());
      char reply[64];
      EXPECT_EQ(13, ::recv(again, reply, sizeof reply, MSG_DONTWAIT));
      ::close(again);
      server->msg.shutdown();
    }
    for (int s : clients) ::close(s);
  }
}

// A socket that takes the loopback port first, as any local user may.
int hold_port(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  EXPECT_EQ(0, ::listen(s, 4));
  return s;
}

// A server whose port another socket holds does not listen and tries again
// every MESSAGING_LISTEN_RETRY_MS of the loop's clock; the first try after
// the holder let go takes the port. Connections the server itself closed
// never keep it from listening again.
TEST_F(TransportTest, TcpServerTakesItsPortAtTheTryAfterTheHolderLetGo) {
  qtest::FakeClock clock;
  T_env_set_clock(nullptr, clock.clock());
  for (int kind : {MESSAGING_TCP_PIPE, MESSAGING_TCP_MULTI_PIPE}) {
    SCOPED_TRACE(kind);
    const int port = qtest::free_loopback_port();
    ASSERT_GT(port, 0);
    const std::string text = std::to_string(port);
    const int holder = hold_port(port);
    Endpoint server;
    EXPECT_FALSE(server.start(kind, true, false, text.c_str()));
    for (int i = 0; i < 3; ++i) {
      clock.advance(MESSAGING_LISTEN_RETRY_MS);
      T_event_run_timers(nullptr);
      EXPECT_FALSE(server.msg.active());
    }
    ::close(holder);
    clock.advance(MESSAGING_LISTEN_RETRY_MS - 1);
    T_event_run_timers(nullptr);
    EXPECT_FALSE(server.msg.active()) << "tried before its time";
    clock.advance(1);
    T_event_run_timers(nullptr);
    ASSERT_TRUE(server.msg.active());

    // The control reaches the server; the server closes that connection
    // first, shuts down, and listens again at once.
    const int control = connect_loopback(static_cast<std::uint16_t>(port));
    const std::string ask = qtest::frame(kAsk, "hello");
    ASSERT_EQ(ssize_t(ask.size()), ::send(control, ask.data(), ask.size(), MSG_NOSIGNAL));
    server.on_message = [&](const Delivery&) {
      server.msg.close(0);
      stop_loop();
    };
    EXPECT_EQ(0, T_event_mainloop());
    EXPECT_EQ((Texts{"hello"}), server.payloads());
    char b;
    pollfd p{control, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 10000));
    EXPECT_EQ(0, ::recv(control, &b, 1, 0));
    ::close(control);
    EXPECT_EQ(1, server.msg.shutdown());
    EXPECT_NE(0, server.msg.init(text.c_str()));
    server.msg.shutdown();
  }
  T_env_set_clock(nullptr, nullptr);
}

// A control that asks and then does not read, with a small receive buffer,
// so that the server's socket soon cannot take more. Should a write block
// the loop (the fault these tests are about), the guard ends the control's
// connection after a minute, so the test fails instead of hanging.
struct SlowReader {
  int s = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread guard;
  explicit SlowReader(int port) {
    s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    guard = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(60), [this] { return done; })) {
        ADD_FAILURE() << "the server's loop was stuck in a write";
        ::shutdown(s, SHUT_RDWR);
      }
    });
  }
  ~SlowReader() {
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
    guard.join();
    ::close(s);
  }
  void ask() const {
    const std::string f = qtest::frame(kAsk, "go");
    EXPECT_EQ(ssize_t(f.size()), ::send(s, f.data(), f.size(), MSG_NOSIGNAL));
  }
  // Up to `most` bytes, or what comes until the server closes the
  // connection (bounded).
  std::string read_all(size_t most) const {
    std::string got;
    while (got.size() < most) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) break;
      char b[65536];
      const ssize_t n = ::recv(s, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    return got;
  }
};

// The frames the server's answers make: `count` frames of `size` bytes.
std::string answers(int count, size_t size) {
  std::string all;
  for (int i = 0; i < count; ++i) all += qtest::frame(kEcho, std::string(size, static_cast<char>('a' + i)));
  return all;
}

// Answers to a control that does not read are queued, never waited for: the
// loop goes on, and the control gets every byte in order once it reads.
// More than the queue holds, or a queue that has not drained in time, ends
// that connection with 344.
TEST_F(TransportTest, TcpServerWritesNeverWaitForTheControl) {
  struct Case {
    const char* what;
    int kind;
    bool multi;
    int frames;          // of 40000 bytes, sent at once
    double wait_ms;      // then the time that passes before the control reads
    bool dropped;
  };
  const Case cases[] = {
      {"queued, then read", MESSAGING_TCP_PIPE, false, 5, 0, false},
      {"queued, then read (multi)", MESSAGING_TCP_MULTI_PIPE, true, 5, 0, false},
      {"queued nearly the time-out", MESSAGING_TCP_PIPE, false, 5, TCP_LINK_DRAIN_TIMEOUT_MS - 1, false},
      {"more than the queue holds", MESSAGING_TCP_PIPE, false, 10, 0, true},
      {"more than the queue holds (multi)", MESSAGING_TCP_MULTI_PIPE, true, 10, 0, true},
      {"not drained in time", MESSAGING_TCP_PIPE, false, 5, TCP_LINK_DRAIN_TIMEOUT_MS, true},
      {"not drained in time (multi)", MESSAGING_TCP_MULTI_PIPE, true, 5, TCP_LINK_DRAIN_TIMEOUT_MS, true},
  };
  qtest::FakeClock clock;
  T_env_set_clock(nullptr, clock.clock());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int port = qtest::free_loopback_port();
    ASSERT_GT(port, 0);
    Endpoint server;
    ASSERT_TRUE(server.start(c.kind, true, c.multi, std::to_string(port).c_str()));
    SlowReader control(port);
    std::vector<int> results;
    server.on_message = [&](const Delivery& d) {
      int small = 4096;
      ::setsockopt(static_cast<int>(d.pipeID), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      for (int i = 0; i < c.frames; ++i) {
        const std::string p(40000, static_cast<char>('a' + i));
        results.push_back(server.msg.send(kEcho, p.data(), p.size(), d.pipeID));
      }
      stop_loop();
    };
    control.ask();
    run_loop();
    ASSERT_EQ(results.size(), static_cast<size_t>(c.frames));
    clock.advance(c.wait_ms);
    T_event_run_timers(nullptr);
    // The control reads from here on, on a thread of its own, while the
    // loop writes what waits; its thread stops the loop through a pair when
    // it has everything, and a dropped connection stops it with its error.
    const std::string want = answers(c.frames, 40000);
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    ASSERT_EQ(0, T_event_set_in(pair[0], [](T_socket s, void*) {
      char b;
      ::recv(s, &b, 1, 0);
      stop_loop();
      return 0;
    }, nullptr));
    server.on_error = [](const Failure&) { stop_loop(); };
    std::string got;
    std::thread reader([&] {
      got = control.read_all(want.size());
      ::send(pair[1], "x", 1, MSG_NOSIGNAL);
    });
    if (!c.dropped || server.errors.empty()) run_loop();
    reader.join();
    T_event_del_in(pair[0]);
    ::close(pair[0]);
    ::close(pair[1]);
    if (c.dropped) {
      ASSERT_FALSE(server.errors.empty());
      EXPECT_EQ(344u, server.errors[0].code);
      EXPECT_LT(got.size(), want.size());
      EXPECT_TRUE(got == want.substr(0, got.size())) << "what came is in order";
    } else {
      EXPECT_TRUE(server.errors.empty());
      EXPECT_EQ(std::vector<int>(c.frames, 1), results);
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "the answers came whole and in order";
    }
    server.msg.shutdown();
  }
  T_env_set_clock(nullptr, nullptr);
}

// A client that sends the start of a message and then nothing holds the
// single-connection server only until its message's time is up; then the
// next client is served.
TEST_F(TransportTest, TcpServerDropsAClientThatStopsMidMessage) {
  qtest::FakeClock clock;
  T_env_set_clock(nullptr, clock.clock());
  const int port = qtest::free_loopback_port();
  ASSERT_GT(port, 0);
  Endpoint server;
  ASSERT_TRUE(server.start(MESSAGING_TCP_PIPE, true, false, std::to_string(port).c_str()));
  const int idle = connect_loopback(static_cast<std::uint16_t>(port));
  const std::string start = qtest::frame(kData, std::string(976, 'i')).substr(0, 100);
  ASSERT_EQ(100, ::send(idle, start.data(), start.size(), MSG_NOSIGNAL));
  // Some rounds of the loop (counted by a socket that is always readable,
  // since the clock stands still): the client is accepted and its bytes read.
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  ASSERT_EQ(1, ::send(pair[1], "x", 1, MSG_NOSIGNAL));
  static int rounds;
  rounds = 0;
  ASSERT_EQ(0, T_event_set_in(pair[0], [](T_socket, void*) {
    if (++rounds == 50) stop_loop();
    return 0;
  }, nullptr));
  EXPECT_EQ(0, T_event_mainloop());
  T_event_del_in(pair[0]);
  ::close(pair[0]);
  ::close(pair[1]);
  clock.advance(MESSAGING_RECEIVE_TIMEOUT_MS - 1);
  T_event_run_timers(nullptr);
  EXPECT_TRUE(server.errors.empty());
  clock.advance(1);
  T_event_run_timers(nullptr);
  ASSERT_EQ(1u, server.errors.size());
  EXPECT_EQ(343u, server.errors[0].code);
  char b;
  pollfd p{idle, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 10000));
  EXPECT_EQ(0, ::recv(idle, &b, 1, 0)) << "the idle client is still connected";
  ::close(idle);
  // The next client is served.
  server.echo();
  const int next = connect_loopback(static_cast<std::uint16_t>(port));
  const std::string ask = qtest::frame(kAsk, "next");
  ASSERT_EQ(ssize_t(ask.size()), ::send(next, ask.data(), ask.size(), MSG_NOSIGNAL));
  server.on_message = [&](const Delivery& d) {
    server.msg.send(kEcho, d.payload.data(), d.payload.size(), d.pipeID);
    stop_loop();
  };
  run_loop();
  EXPECT_EQ((Texts{"next"}), server.payloads());
  ::close(next);
  server.msg.shutdown();
  T_env_set_clock(nullptr, nullptr);
}

// The listening socket's read registration on the default loop, found by
// its port.
T_event_rec* listener_record(int port) {
  for (T_event_rec* rec = T_env_default()->records; rec; rec = rec->next) {
    if (rec->direction != T_EVENT_IN || rec->deleted) continue;
    int listening = 0;
    socklen_t n = sizeof listening;
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockopt(rec->socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) == 0 && listening &&
        ::getsockname(rec->socket, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
        ntohs(addr.sin_port) == port)
      return rec;
  }
  return nullptr;
}

// With no descriptor left for the pending connection, the server stops
// watching its listener (instead of finding it readable at every round) and
// takes the connection once descriptors are free again.
TEST_F(TransportTest, TcpServerOutOfDescriptorsPausesAccepting) {
  qtest::FakeClock clock;
  T_env_set_clock(nullptr, clock.clock());
  for (int kind : {MESSAGING_TCP_PIPE, MESSAGING_TCP_MULTI_PIPE}) {
    SCOPED_TRACE(kind);
    const int port = qtest::free_loopback_port();
    ASSERT_GT(port, 0);
    Endpoint server;
    ASSERT_TRUE(server.start(kind, true, kind == MESSAGING_TCP_MULTI_PIPE, std::to_string(port).c_str()));
    server.echo();
    ASSERT_NE(listener_record(port), nullptr);
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    ASSERT_EQ(1, ::send(pair[1], "x", 1, MSG_NOSIGNAL));
    // Some rounds of the loop, counted by a socket that is always readable.
    // In the tenth, every descriptor is taken (under a lowered limit,
    // restored below) and a client connects; the loop's own descriptors
    // exist by then.
    static struct Exhaust {
      int at;
      int rounds;
      int pair0;
      int port;
      int client;
      rlimit old;
      std::vector<int> taken;
    } x;
    x = Exhaust{0, 0, pair[0], port, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), {}, {}};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &x.old));
    ASSERT_EQ(0, T_event_set_in(pair[0], [](T_socket, void*) {
      if (++x.rounds == x.at) {
        rlimit low = x.old;
        low.rlim_cur = 256;
        EXPECT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
        for (int fd; (fd = ::dup(x.pair0)) >= 0;) x.taken.push_back(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(x.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(x.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        const std::string ask = qtest::frame(kAsk, "let me in");
        EXPECT_EQ(ssize_t(ask.size()), ::send(x.client, ask.data(), ask.size(), MSG_NOSIGNAL));
      }
      if (x.rounds == 60) stop_loop();
      return 0;
    }, nullptr));
    // Once without: the sanitizers' first checks of the loop's objects
    // need a descriptor of their own.
    EXPECT_EQ(0, T_event_mainloop());
    x.rounds = 0;
    x.at = 10;
    EXPECT_EQ(0, T_event_mainloop());
    for (int fd : x.taken) ::close(fd);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &x.old));
    EXPECT_FALSE(x.taken.empty());
    const int client = x.client;
    ASSERT_NE(listener_record(port), nullptr);
    EXPECT_TRUE(listener_record(port)->suspended) << "the loop keeps finding the listener readable";
    EXPECT_TRUE(server.got.empty());
    T_event_del_in(pair[0]);
    ::close(pair[0]);
    ::close(pair[1]);
    clock.advance(TCP_LINK_ACCEPT_PAUSE_MS);
    T_event_run_timers(nullptr);
    EXPECT_FALSE(listener_record(port)->suspended);
    server.on_message = [&](const Delivery& d) {
      server.msg.send(kEcho, d.payload.data(), d.payload.size(), d.pipeID);
      stop_loop();
    };
    run_loop();
    EXPECT_EQ((Texts{"let me in"}), server.payloads());
    char reply[64];
    pollfd p{client, POLLIN, 0};
    EXPECT_EQ(1, ::poll(&p, 1, 10000));
    EXPECT_EQ(17, ::recv(client, reply, sizeof reply, 0));
    ::close(client);
    server.msg.shutdown();
  }
  T_env_set_clock(nullptr, nullptr);
}

// ---- TcpPipe client against a python server on a port of its choosing -------

TEST_F(TransportTest, TcpClientReassemblesAndReconnectsFromItsErrorHandler) {
  ftest::Child peer(kPython, {kPeer, "tcp-serve"});
  const std::string port = peer.read_line();
  ASSERT_FALSE(port.empty());
  Endpoint client;
  ASSERT_TRUE(client.start(MESSAGING_TCP_PIPE, false, false, port.c_str()));
  ASSERT_EQ(1, client.msg.send(kData, "hello", 5, 0));
  client.on_error = [&](const Failure& f) {
    // The client endpoint has shut down; its owner hears of it and starts
    // again. The new socket may well get the old one's number.
    EXPECT_FALSE(client.msg.active());
    if (client.errors.size() == 1) {
      EXPECT_EQ(342u, f.code);
      EXPECT_NE(0, client.msg.init(port.c_str()));
    } else {
      stop_loop();
    }
  };
  client.on_message = [&](const Delivery& d) {
    if (d.payload == "again") {
      EXPECT_EQ(1, client.msg.send(kData, "on the new connection", 21, 0));
    }
  };
  run_loop();
  EXPECT_EQ((Lines{"received 0x1113 hello", "second connection received on the new connection", "done"}),
            peer_lines(peer));
  EXPECT_EQ((Texts{"slow", "x", "\x01\x01", "again"}), client.payloads());
  ASSERT_EQ(4u, client.got.size());
  EXPECT_EQ(kCreds, client.got[2].command);
  ASSERT_EQ(2u, client.errors.size());
  EXPECT_EQ(342u, client.errors[1].code);
}

TEST_F(TransportTest, TcpClientWithNobodyListeningFails) {
  // A port bound and not listening: it refuses, and nothing else takes it.
  int holder = -1;
  const int closed_port = qtest::bound_loopback_port(&holder);
  ASSERT_GT(closed_port, 0);
  const std::string port = std::to_string(closed_port);
  Endpoint client;
  EXPECT_FALSE(client.start(MESSAGING_TCP_PIPE, false, false, port.c_str()));
  EXPECT_FALSE(client.msg.active());
  EXPECT_EQ(0, client.msg.send(kData, "x", 1, 0));
  ::close(holder);
}

// A loopback listener on a port of the system's choosing, standing for the
// server a TcpPipe client connects to; `accept_one` takes that client.
struct LoopbackServer {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int peer = -1;
  std::string port;
  LoopbackServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(listener, 4));
    EXPECT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length));
    port = std::to_string(ntohs(addr.sin_port));
  }
  ~LoopbackServer() {
    if (peer >= 0) ::close(peer);
    ::close(listener);
  }
  void accept_one() { peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
  void send_frame(std::uint32_t command, const std::string& payload) const {
    const std::string bytes = qtest::frame(command, payload);
    ASSERT_EQ(ssize_t(bytes.size()), ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  // Ends the connection with a reset, as a peer that died does.
  void reset() {
    linger hard{1, 0};
    ASSERT_EQ(0, ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard));
    ::close(peer);
    peer = -1;
  }
};

// Waits until socket s shows an error or a hang-up.
void wait_for_error(int s, short also = 0) {
  pollfd p{s, also, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 10000));
  ASSERT_NE(0, p.revents & (POLLERR | POLLHUP)) << p.revents;
}

TEST_F(TransportTest, TcpClientWriteAfterThePeersResetGives344) {
  LoopbackServer server;
  Endpoint client;
  ASSERT_TRUE(client.start(MESSAGING_TCP_PIPE, false, false, server.port.c_str()));
  server.accept_one();
  ASSERT_GE(server.peer, 0);
  int sent = -1;
  client.on_message = [&](const Delivery& d) {
    // The peer is gone before the answer is written; the write fails.
    server.reset();
    wait_for_error(static_cast<int>(d.pipeID));
    sent = client.msg.send(kEcho, "late", 4, d.pipeID);
  };
  client.stop_after_errors(1);
  server.send_frame(kAsk, "question");
  run_loop();
  EXPECT_EQ(0, sent);
  ASSERT_EQ(1u, client.errors.size());
  EXPECT_EQ(344u, client.errors[0].code);
  EXPECT_EQ("Quillan internal communication failed to write data.", client.errors[0].text);
  EXPECT_FALSE(client.msg.active());
}

// A single-connection server whose client has left stays active; a send
// then has no connection to write on and fails as a write does.
TEST_F(TransportTest, TcpServerSendAfterTheClientLeftGives344) {
  const int free_port = qtest::free_loopback_port();
  ASSERT_GT(free_port, 0);
  const std::string port = std::to_string(free_port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(free_port));
  Endpoint server;
  ASSERT_TRUE(server.start(MESSAGING_TCP_PIPE, true, false, port.c_str()));
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(0, ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  const std::string bytes = qtest::frame(kAsk, "hi");
  ASSERT_EQ(ssize_t(bytes.size()), ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  std::uint32_t pipe = 0;
  server.on_message = [&](const Delivery& d) {
    pipe = d.pipeID;
    ::close(c);
  };
  server.stop_after_errors(1);
  run_loop();
  ASSERT_EQ(1u, server.errors.size());
  EXPECT_EQ(342u, server.errors[0].code);
  EXPECT_TRUE(server.msg.active());
  EXPECT_EQ(0, server.msg.send(kEcho, "late", 4, pipe));
  ASSERT_EQ(2u, server.errors.size());
  EXPECT_EQ(344u, server.errors[1].code);
  EXPECT_EQ("Quillan internal communication failed to write data.", server.errors[1].text);
  EXPECT_EQ(0u, server.errors[1].pipeID);
  server.msg.shutdown();
}

TEST_F(TransportTest, TcpClientReadErrorOtherThanAResetGives343) {
  LoopbackServer server;
  Endpoint client;
  ASSERT_TRUE(client.start(MESSAGING_TCP_PIPE, false, false, server.port.c_str()));
  server.accept_one();
  ASSERT_GE(server.peer, 0);
  client.on_message = [&](const Delivery& d) {
    // Read errors other than a reset (a time-out, an unreachable host)
    // cannot be caused on demand over loopback. Instead the connection's
    // socket number is made to hold a socket whose connect was refused:
    // the next read returns that error.
    const int refused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(refused, 0);
    int holder = -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(qtest::bound_loopback_port(&holder)));
    ASSERT_NE(addr.sin_port, 0);
    ::connect(refused, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    wait_for_error(refused, POLLOUT);
    ::close(holder);
    ASSERT_EQ(static_cast<int>(d.pipeID), ::dup3(refused, static_cast<int>(d.pipeID), O_CLOEXEC));
    ::close(refused);
  };
  client.stop_after_errors(1);
  server.send_frame(kAsk, "question");
  run_loop();
  ASSERT_EQ(1u, client.errors.size());
  EXPECT_EQ(343u, client.errors[0].code);
  EXPECT_EQ("Quillan internal communication failed to read data.", client.errors[0].text);
  EXPECT_FALSE(client.msg.active());
}

// ---- The named pipe ----------------------------------------------------------

std::vector<unsigned> g_sleeps;
void record_sleep(unsigned ms) { g_sleeps.push_back(ms); }

TEST_F(TransportTest, PipeBurstArrivesInOrderOnce) {
  Endpoint server;
  ASSERT_TRUE(server.start(MESSAGING_NAMED_PIPE, true, false, NAMED_PIPE_NAME));
  struct stat st;
  ASSERT_EQ(0, ::stat(pipe_path().c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The pipe's access list lets the LOCAL group read and write.
  EXPECT_EQ(0666u, st.st_mode & 0777);
  server.on_message = [&](const Delivery& d) {
    if (d.payload == "third") server.msg.send(kEcho, "third", 5, d.pipeID);
  };
  server.stop_after_errors(1);
  ftest::Child peer(kPython, {kPeer, "pipe-burst", pipe_path()});
  run_loop();
  EXPECT_EQ((Lines{"answer third", "done"}), peer_lines(peer));
  EXPECT_EQ((Texts{"first", "second", "third"}), server.payloads());
  // The client closed its end: the pipe broke, and the server waits again.
  ASSERT_EQ(1u, server.errors.size());
  EXPECT_EQ(341u, server.errors[0].code);
  EXPECT_TRUE(server.msg.active());
}

TEST_F(TransportTest, PipeHandlerClosingMidReadEndsThatConnectionOnly) {
  Endpoint server;
  ASSERT_TRUE(server.start(MESSAGING_NAMED_PIPE, true, false, NAMED_PIPE_NAME));
  close_mid_read(server);
  ftest::Child peer(kPython, {kPeer, "pipe-close-mid-read", pipe_path()});
  run_loop();
  EXPECT_EQ((Lines{"first connection closed", "got again", "done"}), peer_lines(peer));
  EXPECT_EQ((Texts{"close me", "again"}), server.payloads());
}

TEST_F(TransportTest, PipeMessageShorterThanFourBytesIsDropped) {
  Endpoint server;
  ASSERT_TRUE(server.start(MESSAGING_NAMED_PIPE, true, false, NAMED_PIPE_NAME));
  server.echo();
  server.stop_after_errors(1);
  ftest::Child peer(kPython, {kPeer, "pipe-short", pipe_path()});
  run_loop();
  EXPECT_EQ((Lines{"answer 8 True", "done"}), peer_lines(peer));
  ASSERT_EQ(1u, server.got.size());
  EXPECT_EQ(kAsk, server.got[0].command);
  EXPECT_EQ("", server.got[0].payload);
}

// An empty message is a message (too short, so ignored), not the peer's
// close: the connection stays and what follows arrives; the close that comes
// afterwards still reads as the end.
TEST_F(TransportTest, PipeEmptyMessageKeepsTheServersConnection) {
  Endpoint server;
  ASSERT_TRUE(server.start(MESSAGING_NAMED_PIPE, true, false, NAMED_PIPE_NAME));
  server.echo();
  server.stop_after_errors(1);
  ftest::Child peer(kPython, {kPeer, "pipe-empty", pipe_path()});
  run_loop();
  EXPECT_EQ((Lines{"answer after empty", "done"}), peer_lines(peer));
  EXPECT_EQ((Texts{"after empty"}), server.payloads());
  ASSERT_EQ(1u, server.errors.size());
  EXPECT_EQ(341u, server.errors[0].code);
  EXPECT_TRUE(server.msg.active());
}

TEST_F(TransportTest, PipeEmptyMessageKeepsTheClientsConnection) {
  ftest::Child peer(kPython, {kPeer, "pipe-serve-empty", pipe_path()});
  ASSERT_EQ("ready", peer.read_line());
  Endpoint client;
  ASSERT_TRUE(client.start(MESSAGING_NAMED_PIPE, false, false, NAMED_PIPE_NAME));
  client.on_message = [&](const Delivery& d) {
    EXPECT_EQ(1, client.msg.send(kData, "answer", 6, d.pipeID));
  };
  client.stop_after_errors(1);
  run_loop();
  EXPECT_EQ((Lines{"received answer", "done"}), peer_lines(peer));
  EXPECT_EQ((Texts{"after empty"}), client.payloads());
  ASSERT_EQ(1u, client.errors.size());
  EXPECT_EQ(342u, client.errors[0].code);
}

TEST_F(TransportTest, PipeMessageAboveTheBufferIsRefusedBothWays) {
  Endpoint server;
  ASSERT_TRUE(server.start(MESSAGING_NAMED_PIPE, true, false, NAMED_PIPE_NAME));
  server.on_message = [&](const Delivery& d) {
    // A 4097-byte frame is not written at all; a small one is.
    const std::string big(NAMED_PIPE_BUFFER + 1 - 8, 'b');
    EXPECT_EQ(0, server.msg.send(kEcho, big.data(), big.size(), d.pipeID));
    EXPECT_EQ(1, server.msg.send(kEcho, "small", 5, d.pipeID));
  };
  server.stop_after_errors(1);
  ftest::Child peer(kPython, {kPeer, "pipe-long", pipe_path()});
  run_loop();
  EXPECT_EQ((Lines{"first message 13", "after the long message closed", "done"}), peer_lines(peer));
  ASSERT_EQ(1u, server.errors.size());
  EXPECT_EQ(343u, server.errors[0].code);
  EXPECT_EQ("Quillan internal communication failed to read data.", server.errors[0].text);
}

TEST_F(TransportTest, PipeWriteAfterTheClientLeftGives344) {
  Endpoint server;
  ASSERT_TRUE(server.start(MESSAGING_NAMED_PIPE, true, false, NAMED_PIPE_NAME));
  int client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, pipe_path().c_str());
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  int sent = -1;
  server.on_message = [&](const Delivery& d) {
    // The client is gone before the answer is written; the write fails.
    ::close(client);
    client = -1;
    sent = server.msg.send(kEcho, "late", 4, d.pipeID);
  };
  server.stop_after_errors(1);
  const std::string ask = qtest::frame(kAsk, "question");
  ASSERT_EQ(ssize_t(ask.size()), ::send(client, ask.data(), ask.size(), MSG_NOSIGNAL));
  run_loop();
  if (client >= 0) ::close(client);
  EXPECT_EQ(0, sent);
  ASSERT_EQ(1u, server.errors.size());
  EXPECT_EQ(344u, server.errors[0].code);
  EXPECT_EQ("Quillan internal communication failed to write data.", server.errors[0].text);
  EXPECT_TRUE(server.msg.active()) << "the server waits for the next client";
}

TEST_F(TransportTest, PipeClientTalksToAServerAndStopsWhenItLeaves) {
  ftest::Child peer(kPython, {kPeer, "pipe-serve", pipe_path()});
  ASSERT_EQ("ready", peer.read_line());
  Endpoint client;
  ASSERT_TRUE(client.start(MESSAGING_NAMED_PIPE, false, false, NAMED_PIPE_NAME));
  ASSERT_EQ(1, client.msg.send(kData, "to server", 9, 0));
  client.stop_after_errors(1);
  run_loop();
  EXPECT_EQ((Lines{"received 17 to server", "done"}), peer_lines(peer));
  EXPECT_EQ((Texts{"from server"}), client.payloads());
  ASSERT_EQ(1u, client.errors.size());
  EXPECT_EQ(342u, client.errors[0].code);
  EXPECT_FALSE(client.msg.active());
}

TEST_F(TransportTest, PipeClientWithNoServerTriesTenTimes) {
  NamedPipe_set_retry_sleep(record_sleep);
  g_sleeps.clear();
  Endpoint client;
  EXPECT_FALSE(client.start(MESSAGING_NAMED_PIPE, false, false, NAMED_PIPE_NAME));
  EXPECT_EQ((std::vector<unsigned>{20, 40, 60, 80, 100, 120, 140, 160, 180, 200}), g_sleeps);
  NamedPipe_set_retry_sleep(nullptr);
}

TEST_F(TransportTest, PipeServedByAnotherServerIsRefused) {
  ftest::Child holder(kPython, {kPeer, "pipe-hold-lock", pipe_path()});
  ASSERT_EQ("locked", holder.read_line());
  NamedPipe_set_retry_sleep(record_sleep);
  g_sleeps.clear();
  Endpoint server;
  EXPECT_FALSE(server.start(MESSAGING_NAMED_PIPE, true, false, NAMED_PIPE_NAME));
  EXPECT_EQ(10u, g_sleeps.size());
  NamedPipe_set_retry_sleep(nullptr);
  holder.close_input();
  EXPECT_EQ(0, holder.wait());
}

TEST_F(TransportTest, PipeSocketLeftBehindIsReplaced) {
  // A server that died left its socket file.
  const std::string path = pipe_path();
  int stale = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(0, ::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ::close(stale);
  Endpoint server;
  ASSERT_TRUE(server.start(MESSAGING_NAMED_PIPE, true, false, NAMED_PIPE_NAME));
  int client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  EXPECT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ::close(client);
  // Shutting down removes the socket file.
  server.msg.shutdown();
  struct stat st;
  EXPECT_NE(0, ::stat(path.c_str(), &st));
}

}  // namespace
