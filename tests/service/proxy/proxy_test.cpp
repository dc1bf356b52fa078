// ProxyEntity against a scripted proxy on loopback: the request texts, the
// credentials round trip, the limit of three credential sets, answers of
// odd sizes and shapes, and the connect and answer time-outs on a fake
// clock.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "platform/sync/sync.h"
#include "tests/service/proxy/proxy_harness.h"
#include "tests/service/proxy/proxy_peers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

using namespace proxytest;

namespace {

constexpr int kGwPort = 4433;

const char* k407Basic =
    "HTTP/1.0 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"quillan\"\r\n"
    "Content-Length: 11\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<html>407\n";

// A script that records the request and answers it with `answer`, then
// waits for the client to leave.
ScriptedProxy::Script answer_with(ScriptedProxy* const* proxy, std::string answer) {
  return [proxy, answer](Peer& p) {
    (*proxy)->record(p.read_head());
    p.send(answer);
    p.wait_closed();
  };
}

// After a 200 the script acts as the gateway: PING gets HELLO.
void act_as_gateway(Peer& p) {
  if (p.read_some(20) == "PING") p.send("HELLO");
  p.wait_closed();
}

class ProxyEntityTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    log_ = root() + "/proxy.log";
    QxSetLog(log_.c_str());
    QxSetTopic("proxy_authentication", QX_LEVEL_INFO, 5);
  }
  void TearDown() override {
    QxSetLog(nullptr);
    QxResetTopics();
  }
  // Waits (at most 20 s) until the log holds `text` `count` times.
  bool wait_log(const std::string& text, int count = 1) {
    for (int i = 0; i < 2000; ++i) {
      std::string log = qtest::read_file(log_);
      int n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      if (n >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string log_;
};

TEST_F(ProxyEntityTest, BasicAsksTheControlThenConnectsWithTheCredentials) {
  ScriptedProxy* proxy = nullptr;
  ScriptedProxy server({answer_with(&proxy, k407Basic), [&proxy](Peer& p) {
                          proxy->record(p.read_head());
                          p.send("HTTP/1.0 200 Connection established\r\n\r\n");
                          act_as_gateway(p);
                        }});
  proxy = &server;
  Harness h;
  // 60 bytes of credentials with the colon.
  std::string user(30, 'u'), password = "p@ss:w0rd" + std::string(20, 'x');
  h.credentials = {{user, password}};
  h.run(server.port(), kGwPort);

  EXPECT_EQ(h.auth_requests, 1);
  EXPECT_EQ(h.entity.authSent(), 1);
  ASSERT_EQ(h.results, 1);
  ASSERT_TRUE(h.connected);
  EXPECT_EQ(h.exchange("PING", 5), "HELLO");

  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], basic_request(kGwPort));
  qtest::write_file(root() + "/joined", user + ":" + password);
  std::string b64;
  ASSERT_EQ(qtest::shell("base64 -w 0 " + root() + "/joined", &b64), 0);
  EXPECT_EQ(b64.size(), 80u);
  EXPECT_EQ(requests[1], basic_request(kGwPort, b64));
  // Neither the password nor its encoding reaches the log.
  std::string log = qtest::read_file(log_);
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(b64), std::string::npos);
}

// A credential set serves one request: the entity keeps no copy of the
// password after sending it, and the next connection goes without it.
TEST_F(ProxyEntityTest, CredentialsAreUsedOnceAndThePasswordIsWiped) {
  ScriptedProxy* proxy = nullptr;
  auto connect_ok = [&proxy](Peer& p) {
    proxy->record(p.read_head());
    p.send("HTTP/1.0 200 Connection established\r\n\r\n");
    act_as_gateway(p);
  };
  ScriptedProxy server({answer_with(&proxy, k407Basic), connect_ok, connect_ok});
  proxy = &server;
  Harness h;
  const std::string password = "Wiped-0nce-Used";
  h.credentials = {{"carol", password}};
  h.run(server.port(), kGwPort);
  ASSERT_EQ(h.results, 1);
  ASSERT_TRUE(h.connected);
  EXPECT_EQ(h.exchange("PING", 5), "HELLO");

  const std::string held(reinterpret_cast<const char*>(&h.entity), sizeof h.entity);
  EXPECT_TRUE(held.find(password) == std::string::npos) << "the password is still held by the entity";

  close(h.tunnel_fd);
  h.tunnel_fd = -1;
  h.connected = false;
  ASSERT_EQ(h.entity.connectToProxy(nullptr), 1);
  EXPECT_TRUE(yxtest::run_loop(60, [&h] { h.entity.end(); })) << "the loop stalled";
  EXPECT_EQ(h.results, 2);
  EXPECT_TRUE(h.connected);
  EXPECT_EQ(h.auth_requests, 1);
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].find("Proxy-Authorization: Basic "), std::string::npos);
  EXPECT_EQ(requests[2], basic_request(kGwPort));
}

TEST_F(ProxyEntityTest, ThirdCredentialSetIsTriedAndA407AfterItEndsTheAttempts) {
  ScriptedProxy* proxy = nullptr;
  std::vector<ScriptedProxy::Script> scripts(4, answer_with(&proxy, k407Basic));
  ScriptedProxy server(scripts);
  proxy = &server;
  Harness h;
  h.credentials = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
  h.run(server.port(), kGwPort);

  EXPECT_EQ(h.auth_requests, 3);
  EXPECT_EQ(h.entity.authSent(), 3);
  EXPECT_EQ(h.results, 1);
  EXPECT_FALSE(h.connected);
  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3], basic_request(kGwPort, "Yzoz"));  // "c:3"
  EXPECT_TRUE(wait_log("Exceeded maximum authentication failures (3)"));
  EXPECT_EQ(server.connections(), 4);
}

TEST_F(ProxyEntityTest, ControlThatCannotBeAskedFailsTheAttempt) {
  ScriptedProxy* proxy = nullptr;
  ScriptedProxy server({answer_with(&proxy, k407Basic)});
  proxy = &server;
  Harness h;
  h.auth_result = -1;
  h.run(server.port(), kGwPort);
  EXPECT_EQ(h.auth_requests, 1);
  EXPECT_EQ(h.results, 1);
  EXPECT_FALSE(h.connected);
  EXPECT_TRUE(wait_log("messaging_send_daemon failed"));
}

TEST_F(ProxyEntityTest, NoCredentialsFromTheUserLeaveTheChainWaiting) {
  ScriptedProxy* proxy = nullptr;
  ScriptedProxy server({answer_with(&proxy, k407Basic)});
  proxy = &server;
  Harness h;  // no credentials to give
  h.run(server.port(), kGwPort);
  EXPECT_EQ(h.auth_requests, 1);
  EXPECT_EQ(h.results, 0);
  EXPECT_EQ(h.entity.gotUserPassFromGUI(nullptr, "x"), 0);
  EXPECT_EQ(h.entity.authSent(), 0);
}

// Answers by size and shape: only a whole head of 6 to 2048 bytes whose
// status code is 200 connects, and then nothing of it is left for TLS.
TEST_F(ProxyEntityTest, AnswersBySizeAndShape) {
  struct Case {
    const char* what;
    std::string answer;
    bool close_after;  // after the client has read the bytes
    bool connects;
  };
  std::string pad2048 = "HTTP/1.0 200 Connection established\r\nX-Pad: ";
  pad2048 += std::string(2048 - pad2048.size() - 4, 'p') + "\r\n\r\n";
  std::string pad2049 = "HTTP/1.0 200 Connection established\r\nX-Pad: ";
  pad2049 += std::string(2049 - pad2049.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(pad2048.size(), 2048u);
  ASSERT_EQ(pad2049.size(), 2049u);
  Case cases[] = {
      {"5 bytes, then closed", "HTTP/", true, false},
      {"a head of 5 bytes", "A\r\n\r\n", false, false},
      {"2049 bytes", pad2049, false, false},
      {"2048 bytes", pad2048, false, true},
      {"200 elsewhere in the line", "HTTP/1.1 403 Forbidden 200 \r\n\r\n", false, false},
      {"not HTTP", "SSH-2.0-200 \r\n\r\n", false, false},
      {"bytes after the 200", "HTTP/1.0 200 OK\r\n\r\nXYZ", false, false},
      {"502", "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProxy server({[this, &c](Peer& p) {
      p.read_head();
      p.send(c.answer);
      if (c.connects)
        act_as_gateway(p);
      else if (c.close_after)
        wait_log("the end of the reply is not presented here");
      else
        p.wait_closed();
    }});
    Harness h;
    h.run(server.port(), kGwPort);
    EXPECT_EQ(h.results, 1);
    EXPECT_EQ(h.connected, c.connects);
    EXPECT_EQ(h.auth_requests, 0);
    if (c.connects) {
      EXPECT_EQ(h.exchange("PING", 5), "HELLO");
    }
    EXPECT_EQ(server.connections(), 1);
  }
}

// The head arrives in two pieces: the entity reads on until its end, so
// none of it is left in front of the gateway's bytes.
TEST_F(ProxyEntityTest, SplitHeadIsReadWhole) {
  ScriptedProxy server({[this](Peer& p) {
    p.read_head();
    p.send("HTTP/1.0 200 Conn");
    wait_log("the end of the reply is not presented here");
    p.send("ection established\r\nProxy-Agent: scripted\r\n\r\n");
    act_as_gateway(p);
  }});
  Harness h;
  h.run(server.port(), kGwPort);
  ASSERT_EQ(h.results, 1);
  ASSERT_TRUE(h.connected);
  EXPECT_EQ(h.exchange("PING", 5), "HELLO");
}

// A proxy that accepts and never answers: after the answer time-out on the
// environment's clock the attempt fails, not a millisecond before.
TEST_F(ProxyEntityTest, SilentProxyTimesOut) {
  qtest::FakeClock clock;
  T_env_set_clock(T_env_default(), clock.clock());
  plat::HANDLE wake = plat::create_event(nullptr, plat::FALSE, plat::FALSE, nullptr);
  struct Step {
    qtest::FakeClock* clock;
    Harness* h;
    int before = -1, after = -1;
  } step;
  Harness h;
  step = {&clock, &h};
  auto on_wake = [](void* arg) -> int {
    auto* s = static_cast<Step*>(arg);
    s->clock->advance(PRX_REPLY_TIMEOUT_MS - 1);
    T_event_run_timers(T_env_default());
    s->before = s->h->results;
    s->clock->advance(1);
    T_event_run_timers(T_env_default());
    s->after = s->h->results;
    return 0;
  };
  ASSERT_EQ(T_event_add_object(wake, on_wake, &step, 1), 0);
  ScriptedProxy server({[wake](Peer& p) {
    p.read_head();
    plat::set_event(wake);
    p.wait_closed();
  }});
  h.run(server.port(), kGwPort);
  T_env_set_clock(T_env_default(), nullptr);
  plat::close_handle(wake);
  EXPECT_EQ(step.before, 0);
  EXPECT_EQ(step.after, 1);
  EXPECT_FALSE(h.connected);
  EXPECT_TRUE(wait_log("the proxy did not answer in 40000 ms"));
}

// A proxy whose accept queue is full never completes the connect: the
// connect time-out ends the attempt after 40 seconds on the clock.
TEST_F(ProxyEntityTest, ConnectTimesOutAfterFortySeconds) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // The accept queue is full once it holds more than its backlog (for a
  // listener, TCP_INFO gives the queue's length and the backlog). Polled,
  // bounded.
  auto queue_full = [&] {
    tcp_info info{};
    socklen_t n = sizeof info;
    return getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &n) == 0 && info.tcpi_unacked > info.tcpi_sacked;
  };
  for (int i = 0; i < 1000 && !queue_full(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(queue_full());

  yxtest::winsock();
  QxSetTopic("yxasync", QX_LEVEL_INFO, 5);
  qtest::FakeClock clock;
  T_env_set_clock(T_env_default(), clock.clock());
  Harness h;
  ASSERT_EQ(h.entity.init(Harness::on_result, &h, kLoopback, kGwPort, kLoopback, ntohs(a.sin_port), Harness::on_auth,
                          &h, 1),
            1);
  ASSERT_EQ(h.entity.connectToProxy(nullptr), 1);
  clock.advance(PRX_CONNECT_TIMEOUT_MS - 1);
  T_event_run_timers(T_env_default());
  EXPECT_EQ(h.results, 0);
  clock.advance(1);
  T_event_run_timers(T_env_default());
  T_event_run_timers(T_env_default());  // the teardown
  EXPECT_EQ(h.results, 1);
  EXPECT_FALSE(h.connected);
  EXPECT_TRUE(wait_log("timedout"));
  T_env_set_clock(T_env_default(), nullptr);
  for (int f : fillers) close(f);
  close(listener);
}

TEST_F(ProxyEntityTest, InitChecksAndProxyPresence) {
  ProxyEntity e;
  EXPECT_EQ(e.isExist(), 0);
  EXPECT_TRUE(wait_log("ProxyEntity didn't initiated yet"));
  EXPECT_EQ(e.connectToProxy(nullptr), 0);
  int link = 0;
  EXPECT_EQ(e.init(nullptr, &link, kLoopback, 443, kLoopback, 8080, nullptr, nullptr, 1), 0);
  EXPECT_EQ(e.init(Harness::on_result, nullptr, kLoopback, 443, kLoopback, 8080, nullptr, nullptr, 1), 0);
  EXPECT_EQ(e.init(Harness::on_result, &link, 0, 443, kLoopback, 8080, nullptr, nullptr, 1), 0);
  EXPECT_EQ(e.init(Harness::on_result, &link, kLoopback, 0, kLoopback, 8080, nullptr, nullptr, 1), 0);
  EXPECT_TRUE(wait_log("Invalid peer GW params (IP=7f000001, Port=0)"));
  EXPECT_EQ(e.init(Harness::on_result, &link, kLoopback, 443, 0, 0, nullptr, nullptr, 1), 1);
  EXPECT_TRUE(wait_log("Construct for 127.0.0.1:443. No proxy configured"));
  EXPECT_EQ(e.isExist(), 0);
  EXPECT_EQ(e.connectToProxy(nullptr), 0);
  EXPECT_EQ(e.init(Harness::on_result, &link, kLoopback, 443, 0x0A000001, 3128, nullptr, nullptr, 1), 1);
  EXPECT_TRUE(wait_log("Construct for 127.0.0.1:443, through proxy 10.0.0.1:3128"));
  EXPECT_EQ(e.isExist(), 1);
  e.clear();
  EXPECT_EQ(e.isExist(), 0);
}

}  // namespace
