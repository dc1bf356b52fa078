// The link against the test gateway: TLS, the gateway check with the trust
// question answered from the desktop answers file, frames in both directions
// in every fragmentation the gateway can make, the length limits, the
// proxy fall-back against a scripted proxy, and the reports of each end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/event/yxasync.h"
#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/sock/sock.h"
#include "service/link/ssl_link.h"
#include "service/link/tunnel_route.h"
#include "service/trust/hash_words.h"
#include "tests/service/link/link_fixture.h"
#include "tests/service/proxy/proxy_peers.h"
#include "tests/service/trust/trust_fixture.h"
#include "tests/support/testgw.h"
#include "tests/support/ports.h"

namespace {

using linktest::Tunnel;

constexpr char kCn[] = "gw.quillan.test";

class LinkGw : public trusttest::TrustTest {
 protected:
  void SetUp() override {
    TrustTest::SetUp();
    QxSetTopic("ssl_tunnel", QX_LEVEL_INFO, 5);
    QxSetTopic("proxy_authentication", QX_LEVEL_INFO, 5);
    plat::sock::WSADATA data;
    ASSERT_EQ(plat::sock::sockets_startup(0x0101, &data), 0);
    env_ = T_env_default();
    ASSERT_NE(env_, nullptr);
  }
  void TearDown() override {
    if (HasFailure()) {
      // The end of the link's log, for the reader of a failure.
      std::string text = log();
      size_t at = text.size();
      for (int lines = 0; lines < 60 && at > 0; ++lines) at = text.rfind('\n', at - 1);
      std::fprintf(stderr, "---- log ----\n%s\n", text.substr(at == std::string::npos ? 0 : at).c_str());
      std::fprintf(stderr, "---- log file (QTEST_KEEP keeps it) ----\n%s\n", log_.c_str());
      if (gw_) std::fprintf(stderr, "---- gateway (QTEST_KEEP keeps it) ----\n%s\n", gw_->dir().c_str());
    }
    link_.reset();
    linktest::run_until(env_, [] { return false; }, 20);
    std::free(params_.server_fingerprint);
    std::free(params_.gw_res);
    plat::sock::sockets_cleanup();
    TrustTest::TearDown();
  }

  void start_gateway(const std::string& extra = "") {
    gw_ = std::make_unique<qtest::TestGw>(extra, kCn);
    ASSERT_TRUE(gw_->ok());
  }
  // The fingerprint words of a certificate of the gateway's chain.
  std::string words_of(const std::string& name) {
    std::vector<unsigned char> hash = qtest::cert_sha1(gw_->cert(name));
    EXPECT_EQ(hash.size(), 20u);
    if (hash.size() != 20) return "";
    char out[SSL_LINK_WORDS_SIZE];
    EXPECT_EQ(yxhash2english(hash.data(), hash.size(), out, sizeof out), 0);
    return out;
  }
  // Opens a link to 127.0.0.1:gw_port (the gateway's by default) with the
  // page's server words, and a proxy on 127.0.0.1:proxy_port when given.
  void open_link(const std::string& page_words, int gw_port = 0, int proxy_port = 0) {
    params_.gw_ip = INADDR_LOOPBACK;
    params_.gw_port = static_cast<std::uint16_t>(gw_port ? gw_port : gw_->port());
    params_.gw_res = strdup(kCn);
    params_.server_fingerprint = strdup(page_words.c_str());
    if (proxy_port) {
      params_.proxy_ip = INADDR_LOOPBACK;
      params_.proxy_port = static_cast<std::uint16_t>(proxy_port);
    }
    link_ = std::make_unique<ssl_link>(&params_, tunnel_.as_tunnel(), Tunnel::established_cb, Tunnel::failure_cb,
                                       Tunnel::packet_cb);
    ASSERT_EQ(link_->init(), 1);
  }
  bool up() {
    linktest::run_until(env_, [&] { return tunnel_.established > 0 || !tunnel_.failures.empty(); });
    return tunnel_.established == 1 && tunnel_.failures.empty() && link_->up == 1;
  }
  // Runs until the first failure report, then a little longer so that a
  // second report or attempt would show.
  void until_failure() {
    linktest::run_until(env_, [&] { return !tunnel_.failures.empty(); });
    linktest::run_until(env_, [] { return false; }, 300);
  }
  std::vector<vell_client_reas_code> codes() const {
    std::vector<vell_client_reas_code> out;
    for (const auto& f : tunnel_.failures) out.push_back(f.code);
    return out;
  }
  void gw(const std::string& line) {
    std::string answer = gw_->command(line);
    EXPECT_EQ(answer.substr(0, 2), "ok") << line << ": " << answer;
  }
  bool packets(size_t n) {
    return linktest::run_until(env_, [&] { return tunnel_.packets.size() >= n; });
  }
  size_t gateway_events(const std::string& kind) { return gw_->events(kind).size(); }
  // A control message as the tunnel sends it: the text and its NUL.
  int send_text(const std::string& text) {
    std::string t = text + '\0';
    return link_->send_packet(1, static_cast<int>(t.size()), reinterpret_cast<unsigned char*>(t.data()), 0);
  }

  T_env* env_ = nullptr;
  std::unique_ptr<qtest::TestGw> gw_;
  Tunnel_params params_{};
  Tunnel tunnel_;
  std::unique_ptr<ssl_link> link_;
};

std::uint16_t ip_checksum(const unsigned char* p, size_t n) {
  std::uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += plat::bytes::be16(p + i);
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request 10.222.0.2 -> 10.222.0.1 behind `headroom` bytes.
std::string echo_request(size_t headroom) {
  unsigned char ip[84] = {0x45, 0, 0, 84, 0x12, 0x34, 0, 0, 64, 1, 0, 0, 10, 222, 0, 2, 10, 222, 0, 1};
  std::uint16_t c = ip_checksum(ip, 20);
  plat::bytes::put_be16(ip + 10, c);
  unsigned char* icmp = ip + 20;
  icmp[0] = 8;
  icmp[4] = 0x42;
  icmp[7] = 1;
  for (int i = 8; i < 64; ++i) icmp[i] = static_cast<unsigned char>(i);
  c = ip_checksum(icmp, 64);
  plat::bytes::put_be16(icmp + 2, c);
  return std::string(headroom, '\0') + std::string(reinterpret_cast<char*>(ip), sizeof ip);
}

TEST_F(LinkGw, ComesUpAfterTheUsersYesAndCarriesFramesBothWays) {
  answers("yes\n");
  start_gateway();
  open_link(words_of("leaf.pem"));
  ASSERT_TRUE(up());
  EXPECT_EQ(questions(), 1);
  EXPECT_EQ(daemon(kCn, "--Fingerprint--"), words_of("root.pem")) << "the root's words are remembered";
  EXPECT_TRUE(logged("matches gw_fingerprint"));
  std::uint32_t proxy_ip = 1;
  EXPECT_EQ(get_use_proxy(&proxy_ip), 0);

  // A control message without headroom; an IP packet with the adapter's 20
  // bytes in front, framed in place; the gateway answers the echo request.
  EXPECT_EQ(send_text("(keepalive\n\t:id (5)\n)\n"), 1);
  std::string echo = echo_request(20);
  EXPECT_EQ(link_->send_packet(2, static_cast<int>(echo.size()), reinterpret_cast<unsigned char*>(echo.data()), 20),
            1);
  ASSERT_TRUE(packets(1));
  ASSERT_EQ(tunnel_.packets[0].type, 2);
  const std::string& reply = tunnel_.packets[0].bytes;
  ASSERT_EQ(reply.size(), 84u);
  EXPECT_EQ(reply.substr(12, 4), std::string("\x0a\xde\x00\x01", 4));
  EXPECT_EQ(reply.substr(16, 4), std::string("\x0a\xde\x00\x02", 4));
  EXPECT_EQ(reply[20], 0) << "echo reply";

  auto keepalives = gw_->events("keepalive");
  ASSERT_EQ(keepalives.size(), 1u);
  EXPECT_EQ(qtest::json_member(keepalives[0], "id"), "5");
  auto frames = gw_->events("frame_in");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(qtest::json_member(frames[1], "type"), "2");
  EXPECT_EQ(qtest::json_member(frames[1], "length"), "84");
  EXPECT_TRUE(tunnel_.failures.empty());
}

// The gateway cuts what it sends into TLS records in several ways; the
// frames arrive whole and in order whatever the cut.
TEST_F(LinkGw, FramesSurviveEveryRecordCut) {
  answers("yes\n");
  start_gateway();
  open_link(words_of("leaf.pem"));
  ASSERT_TRUE(up());
  // split-header: 3 header bytes in one record, the other 5 and the payload
  // in the next; byte: one byte a record; coalesce: three frames in one.
  const char* modes[] = {"none", "split-header", "byte", "coalesce"};
  size_t want = 0;
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    std::vector<std::string> lines{std::string("fragment ") + mode};
    for (int i = 0; i < 3; ++i) lines.push_back("send-text 1 " + std::string(mode) + "-" + std::to_string(i));
    want += 3;
    for (const auto& line : lines) gw(line);
    ASSERT_TRUE(packets(want));
    for (int i = 0; i < 3; ++i) {
      const auto& p = tunnel_.packets[want - 3 + i];
      EXPECT_EQ(p.type, 1);
      EXPECT_EQ(p.bytes, std::string(mode) + "-" + std::to_string(i) + '\0');
    }
  }
  size_t coalesced = 0;
  for (const auto& e : gw_->events("frame_out"))
    if (qtest::json_member(e, "fragment") == "coalesce") ++coalesced;
  EXPECT_EQ(coalesced, 3u);
  EXPECT_TRUE(tunnel_.failures.empty());
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The gateway asks for a new TLS handshake between frames and inside frames
// (in the header, at its end, in the payload): the frames arrive whole and
// in order, the link stays in its own state (no second gateway check, no
// second established report), and it sends on afterwards.
TEST_F(LinkGw, RenegotiationBetweenAndInsideFramesIsInvisibleToTheTunnel) {
  answers("yes\n");
  start_gateway();
  open_link(words_of("leaf.pem"));
  ASSERT_TRUE(up());
  gw("send-text 1 before");
  gw("renegotiate");
  gw("send-text 1 between");
  ASSERT_TRUE(packets(2));
  std::vector<std::string> want{"before", "between"};
  for (int cut : {3, 8, 12}) {
    gw("renegotiate-in-frame " + std::to_string(cut));
    want.push_back("split-at-" + std::to_string(cut) + "-of-a-longer-payload");
    gw("send-text 1 " + want.back());
    want.push_back("after-" + std::to_string(cut));
    gw("send-text 1 " + want.back());
    ASSERT_TRUE(packets(want.size())) << cut;
  }
  ASSERT_TRUE(linktest::run_until(env_, [&] { return gateway_events("renegotiated") >= 4; }));
  linktest::run_until(env_, [] { return false; }, 50);
  ASSERT_EQ(tunnel_.packets.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(tunnel_.packets[i].type, 1);
    EXPECT_EQ(tunnel_.packets[i].bytes, want[i] + '\0');
  }
  EXPECT_EQ(tunnel_.established, 1);
  EXPECT_EQ(count_of(log(), "negotiation ended and succeeded"), 1u);
  EXPECT_EQ(gateway_events("renegotiated"), 4u);
  EXPECT_EQ(send_text("(keepalive\n\t:id (7)\n)\n"), 1);
  ASSERT_TRUE(linktest::run_until(env_, [&] { return gateway_events("keepalive") >= 1; }));
  EXPECT_TRUE(tunnel_.failures.empty());
  EXPECT_EQ(link_->up, 1);
}

// The connection is lost while a renegotiation runs: the link was up, so
// the end is reported as a lost link (33), after which the tunnel reconnects.
TEST_F(LinkGw, LinkLostDuringARenegotiationGives33) {
  answers("yes\n");
  start_gateway();
  open_link(words_of("leaf.pem"));
  ASSERT_TRUE(up());
  gw("renegotiate-close");
  until_failure();
  EXPECT_EQ(gateway_events("renegotiation_reset"), 1u);
  EXPECT_EQ(codes(), std::vector<vell_client_reas_code>{33});
  EXPECT_EQ(tunnel_.established, 1);
}

TEST_F(LinkGw, ReceiveLimitsAndEmptyFrames) {
  answers("yes\n");
  start_gateway();
  open_link(words_of("leaf.pem"));
  ASSERT_TRUE(up());
  gw("send-header 524296 2");  // the largest payload
  ASSERT_TRUE(packets(1));
  gw("send-header 524297 2");  // one byte more: dropped
  gw("send-text 1 next");
  gw("send-header 0 1");  // empty
  gw("send-text 1 after-empty");
  ASSERT_TRUE(packets(4));
  linktest::run_until(env_, [] { return false; }, 100);
  ASSERT_EQ(tunnel_.packets.size(), 4u);
  EXPECT_EQ(tunnel_.packets[0].type, 2);
  EXPECT_EQ(tunnel_.packets[0].bytes, std::string(0x80008, 'A'));
  EXPECT_EQ(tunnel_.packets[1].bytes, std::string("next") + '\0');
  EXPECT_EQ(tunnel_.packets[2].type, 1);
  EXPECT_EQ(tunnel_.packets[2].bytes, "");
  EXPECT_EQ(tunnel_.packets[3].bytes, std::string("after-empty") + '\0');
  EXPECT_TRUE(tunnel_.failures.empty());
  EXPECT_TRUE(logged("received a too long packet"));
}

TEST_F(LinkGw, SendsAtMost65536BytesWithoutHeadroom) {
  answers("yes\n");
  start_gateway();
  open_link(words_of("leaf.pem"));
  ASSERT_TRUE(up());
  std::string at_limit(65536, 'L'), over(65537, 'O'), marker("marker");
  EXPECT_EQ(link_->send_packet(1, 65536, reinterpret_cast<unsigned char*>(at_limit.data()), 0), 1);
  EXPECT_EQ(link_->send_packet(1, 65537, reinterpret_cast<unsigned char*>(over.data()), 0), -1);
  EXPECT_EQ(link_->send_packet(2, 6, reinterpret_cast<unsigned char*>(marker.data()), 0), 1);
  ASSERT_TRUE(linktest::run_until(env_, [&] { return gateway_events("frame_in") >= 2; }));
  linktest::run_until(env_, [] { return false; }, 100);
  auto frames = gw_->events("frame_in");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(qtest::json_member(frames[0], "length"), "65536");
  EXPECT_EQ(qtest::json_member(frames[1], "length"), "6");
  EXPECT_TRUE(logged("got a too long packet - not sending"));
}

TEST_F(LinkGw, RefusedByTheUserGives38AndNoProxyAttempt) {
  answers("no\n");
  start_gateway();
  proxytest::ScriptedProxy proxy({});
  open_link(words_of("leaf.pem"), 0, proxy.port());
  until_failure();
  EXPECT_EQ(codes(), std::vector<vell_client_reas_code>{38});
  EXPECT_EQ(tunnel_.failures[0].text, reason_text(38));
  EXPECT_EQ(tunnel_.established, 0);
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(gateway_events("tls_established"), 1u);
  EXPECT_EQ(daemon(kCn, "--Fingerprint--"), "(none)");
}

std::string connect_line(int port) { return "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.0\r\n"; }

// A proxy that records the request and turns it down (*proxy is set once
// the proxy exists, before any connection comes).
proxytest::ScriptedProxy::Script refuse_connect(proxytest::ScriptedProxy** proxy) {
  return [proxy](proxytest::Peer& p) {
    std::string head = p.read_head();
    (*proxy)->record(head);
    if (!head.empty()) p.send("HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  };
}

// A port of 127.0.0.1 that refuses connections while the object lives: bound
// and not listening, so that nothing else takes it meanwhile.
struct ClosedPort {
  int fd = -1;
  int port = qtest::bound_loopback_port(&fd);
  ~ClosedPort() {
    if (fd >= 0) close(fd);
  }
};

TEST_F(LinkGw, UnreachableGatewayTriesTheProxyOnceThenGives32) {
  ClosedPort closed;
  ASSERT_NE(closed.port, 0);
  int closed_port = closed.port;
  proxytest::ScriptedProxy* self = nullptr;
  proxytest::ScriptedProxy proxy({refuse_connect(&self)});
  self = &proxy;
  // No gateway listens: the words do not matter.
  open_link("", closed_port, proxy.port());
  until_failure();
  EXPECT_EQ(codes(), std::vector<vell_client_reas_code>{32});
  EXPECT_EQ(tunnel_.failures[0].text, reason_text(32));
  EXPECT_EQ(proxy.connections(), 1);
  auto heads = proxy.requests();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind(connect_line(closed_port), 0), 0u) << heads[0];
}

TEST_F(LinkGw, ServerWordsOtherThanThePagesEndLikeAnUnreachableGateway) {
  answers("yes\n");
  start_gateway();
  proxytest::ScriptedProxy* self = nullptr;
  proxytest::ScriptedProxy proxy({refuse_connect(&self)});
  self = &proxy;
  open_link(words_of("root.pem"), 0, proxy.port());
  until_failure();
  EXPECT_EQ(codes(), std::vector<vell_client_reas_code>{32});
  EXPECT_EQ(tunnel_.established, 0);
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_TRUE(logged("does not match gw_fingerprint"));
  // The direct attempt, then the direct one after the proxy refused.
  EXPECT_EQ(gateway_events("tls_established"), 2u);
  auto heads = proxy.requests();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind(connect_line(gw_->port()), 0), 0u) << heads[0];
}

// Relays a CONNECT to the gateway, as a proxy that lets it through does.
proxytest::ScriptedProxy::Script relay_to(int gw_port) {
  return [gw_port](proxytest::Peer& p) {
    if (p.read_head().empty()) return;
    int gw = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(gw_port));
    if (connect(gw, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(gw);
      p.send("HTTP/1.0 502 Bad Gateway\r\n\r\n");
      return;
    }
    p.send("HTTP/1.0 200 Connection established\r\n\r\n");
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{p.fd(), POLLIN, 0}, {gw, POLLIN, 0}};
      if (poll(fds, 2, 20000) <= 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) closed = true;
      }
      if (closed) break;
    }
    close(gw);
  };
}

TEST_F(LinkGw, ComesUpThroughTheProxyWhenTheDirectAttemptFails) {
  answers("yes\n");
  start_gateway("\"faults\": {\"close_before_handshake\": 1}");
  proxytest::ScriptedProxy proxy({relay_to(gw_->port())});
  open_link(words_of("leaf.pem"), 0, proxy.port());
  ASSERT_TRUE(up());
  EXPECT_EQ(proxy.connections(), 1);
  std::uint32_t proxy_ip = 0;
  EXPECT_EQ(get_use_proxy(&proxy_ip), 1);
  EXPECT_EQ(proxy_ip, static_cast<std::uint32_t>(INADDR_LOOPBACK));
  EXPECT_EQ(gateway_events("closed_before_handshake"), 1u);
  // Frames go both ways through the proxy.
  EXPECT_EQ(send_text("(keepalive\n\t:id (9)\n)\n"), 1);
  gw("send-text 1 via-proxy");
  ASSERT_TRUE(packets(1));
  EXPECT_EQ(tunnel_.packets[0].bytes, std::string("via-proxy") + '\0');
  ASSERT_TRUE(linktest::run_until(env_, [&] { return gateway_events("keepalive") == 1; }));
  // The link goes before the proxy, whose relay then sees the end.
  link_.reset();
  linktest::run_until(env_, [] { return false; }, 50);
}

TEST_F(LinkGw, LostLinkGives33AndCleanDisconnectSendsCloseNotify) {
  answers("yes\n");
  start_gateway();
  open_link(words_of("leaf.pem"));
  ASSERT_TRUE(up());
  gw("reset");
  until_failure();
  EXPECT_EQ(codes(), std::vector<vell_client_reas_code>{33});
  EXPECT_EQ(tunnel_.failures[0].text, reason_text(33));

  // The same link again (a reconnection); the root's words are known now.
  tunnel_.failures.clear();
  tunnel_.established = 0;
  ASSERT_EQ(link_->init(), 1);
  ASSERT_TRUE(up());
  EXPECT_EQ(questions(), 1);
  link_->clean_disconnect(Tunnel::completion_cb);
  EXPECT_EQ(tunnel_.completions, 1);
  ASSERT_TRUE(linktest::run_until(env_, [&] { return gateway_events("close_notify") == 1; }));
  until_failure();
  EXPECT_EQ(codes(), std::vector<vell_client_reas_code>{28});
}

}  // namespace
