// The tunnel against the test gateway: the real TLS link, the trust
// question answered from the desktop answers file, a lease manager double
// that completes every configuration. The service's event loop runs on a
// thread of its own with a fake clock, so keep-alives and reconnections
// move only when the test moves the clock.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/qxerror.h"
#include "service/tunnel/ssl_tunnel.h"
#include "tests/service/trust/trust_fixture.h"
#include "tests/service/tunnel/loop_thread.h"
#include "tests/service/tunnel/tunnel_doubles.h"
#include "tests/support/state_root.h"
#include "tests/support/testgw.h"

namespace {

using qtest::fake_lease;

constexpr char kCn[] = "gw.quillan.test";
constexpr char kCookie[] = "c00kie";

// Waits (in real time, for a peer process) until pred holds.
bool eventually(const std::function<bool()>& pred, double seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class TunnelGw : public trusttest::TrustTest {
 protected:
  void SetUp() override {
    TrustTest::SetUp();
    QxSetTopic("ssl_tunnel", QX_LEVEL_INFO, 5);
    QxSetTopic("tunnel", QX_LEVEL_INFO, 5);
    qtest::reset_fake_lease();
    fake_lease().auto_complete = true;
    tunnel_link_set_factory(nullptr);  // the service's link
    answers("yes\n");
  }
  void TearDown() override {
    if (loop_) {
      loop_->call([this] {
        delete tunnel_;
        tunnel_ = nullptr;
      });
      loop_.reset();
    }
    gw_.reset();
    TrustTest::TearDown();
  }

  // The gateway, given `gw_lines` as commands first, then the tunnel.
  void start(const std::string& extra_json = "", const std::vector<std::string>& gw_lines = {}) {
    gw_ = std::make_unique<qtest::TestGw>(extra_json, kCn);
    ASSERT_TRUE(gw_->ok());
    for (const std::string& line : gw_lines) ASSERT_NO_FATAL_FAILURE(gw(line));
    loop_ = std::make_unique<qtest::LoopThread>();
    loop_->call([this] {
      tunnel_ = ssl_tunnel_new(on_status, on_established, this);
      Tunnel_params* p = static_cast<Tunnel_params*>(calloc(1, sizeof(Tunnel_params)));
      p->username = strdup("alice");
      p->passwd = strdup(kCookie);
      p->gw_res = strdup(kCn);
      p->gw_ip = INADDR_LOOPBACK;
      p->gw_port = static_cast<std::uint16_t>(gw_->port());
      tunnel_->connect(p);
    });
  }

  static int on_status(vell_client_reas_code code, const char* text, void* self) {
    TunnelGw* t = static_cast<TunnelGw*>(self);
    {
      std::lock_guard<std::mutex> lock(t->mu_);
      t->stops_.emplace_back(code, text ? text : "");
    }
    delete t->tunnel_;
    t->tunnel_ = nullptr;
    return 0;
  }
  static int on_established(hl_params* lease, void* self) {
    TunnelGw* t = static_cast<TunnelGw*>(self);
    std::lock_guard<std::mutex> lock(t->mu_);
    t->established_.push_back(lease->address);
    return 0;
  }
  size_t established() {
    std::lock_guard<std::mutex> lock(mu_);
    return established_.size();
  }
  std::vector<std::pair<vell_client_reas_code, std::string>> stops() {
    std::lock_guard<std::mutex> lock(mu_);
    return stops_;
  }
  size_t events(const std::string& kind) { return gw_->events(kind).size(); }
  void gw(const std::string& line) {
    std::string answer = gw_->command(line);
    ASSERT_EQ(answer.substr(0, 2), "ok") << line << ": " << answer;
  }
  int reuse_count() {
    int n = -1;
    loop_->call([&] { n = tunnel_ ? tunnel_->reuse_count() : -1; });
    return n;
  }
  // A reading of the lease manager double on the loop thread.
  template <class F>
  auto lease(F f) {
    decltype(f()) v{};
    loop_->call([&] { v = f(); });
    return v;
  }
  void up() {
    ASSERT_TRUE(eventually([&] { return established() == 1; })) << log();
  }

  std::unique_ptr<qtest::TestGw> gw_;
  std::unique_ptr<qtest::LoopThread> loop_;
  ssl_tunnel* tunnel_ = nullptr;  // loop thread only
  std::mutex mu_;
  std::vector<std::pair<vell_client_reas_code, std::string>> stops_;
  std::vector<std::uint32_t> established_;
};

TEST_F(TunnelGw, ClientHelloTextReachesTheGatewayWithTheCookie) {
  start();
  ASSERT_TRUE(eventually([&] { return events("client_hello") == 1; })) << log();
  const std::string e = gw_->events("client_hello")[0];
  EXPECT_EQ(qtest::json_member(e, "text"),
            "(client_hello\\n\\t:client_version (1)\\n\\t:protocol_version (1)\\n\\t:protocol_minor_version (1)\\n"
            "\\t:HL (\\n\\t\\t:ipaddr (0.0.0.0)\\n\\t\\t:keep_address (false)\\n\\t)\\n\\t:cookie (<cookie>)\\n)\\n");
  EXPECT_EQ(qtest::json_member(e, "cookie_ok"), "true");
  EXPECT_EQ(qtest::json_member(e, "nul_terminated"), "true");
  up();
  ASSERT_EQ(lease([] { return fake_lease().configs.size(); }), 1u);
  // 10.222.0.2, the gateway's lease.
  EXPECT_EQ(lease([] { return fake_lease().configs[0].if_config.address; }), 0x0ADE0002u);
  EXPECT_FALSE(logged(kCookie));
}

TEST_F(TunnelGw, KeepaliveOfOneSecondGoesAtOnceThenEverySecond) {
  start("\"lease\": {\"keepalive\": 1}");
  up();
  ASSERT_TRUE(eventually([&] { return events("keepalive") == 1; }));
  for (size_t n = 2; n <= 4; n++) {
    loop_->advance(1000);
    ASSERT_TRUE(eventually([&] { return events("keepalive") == n; })) << n;
  }
  loop_->advance(999);
  // Proves the stream is drained up to here: a keep-alive sent by the
  // advance above would reach the gateway before this control message.
  loop_->call([this] { tunnel_->reauthenticate(kCookie); });
  ASSERT_TRUE(eventually([&] { return events("client_hello") == 2; }));
  EXPECT_EQ(events("keepalive"), 4u);
}

TEST_F(TunnelGw, ResetGivesAttemptsEveryTwoSecondsAndTenFailuresGive33) {
  start();
  up();
  gw("refuse 100");
  gw("reset");
  ASSERT_TRUE(eventually([&] { return reuse_count() == 1; })) << log();
  for (size_t attempt = 1; attempt <= 10; attempt++) {
    loop_->advance(1999);
    EXPECT_EQ(events("refused"), attempt - 1) << "attempt " << attempt << " came early";
    loop_->advance(1);
    ASSERT_TRUE(eventually([&] { return events("refused") == attempt; })) << attempt;
    if (attempt < 10) {
      ASSERT_TRUE(eventually([&] { return reuse_count() == static_cast<int>(attempt) + 1; })) << attempt;
    }
  }
  ASSERT_TRUE(eventually([&] { return !stops().empty(); })) << log();
  EXPECT_EQ(stops()[0].first, 33u);
  EXPECT_EQ(lease([] { return fake_lease().live; }), 0);
}

TEST_F(TunnelGw, ReconnectKeepsTheAddressAndHelloAgainResetsTheCount) {
  start();
  up();
  gw("reset");
  ASSERT_TRUE(eventually([&] { return reuse_count() == 1; }));
  loop_->advance(2000);
  ASSERT_TRUE(eventually([&] { return events("client_hello") == 2; })) << log();
  const std::string e = gw_->events("client_hello")[1];
  EXPECT_EQ(qtest::json_member(e, "keep_address"), "true");
  EXPECT_EQ(qtest::json_member(e, "ipaddr"), "10.222.0.2");
  ASSERT_TRUE(eventually([&] { return events("sent_hello_again") == 1; }));
  ASSERT_TRUE(eventually([&] { return reuse_count() == 0; }));
  EXPECT_EQ(lease([] { return fake_lease().configs.size(); }), 1u);
  EXPECT_EQ(lease([] { return fake_lease().binding_changes; }), 1);
  EXPECT_EQ(established(), 1u);
  EXPECT_TRUE(stops().empty());
}

// The gateway's hello_reply is cut by a renegotiation (inside its payload):
// the tunnel comes up once, with one client_hello, on the lease it was sent.
TEST_F(TunnelGw, HelloReplyCutByARenegotiation) {
  start("", {"renegotiate-in-frame 40"});
  up();
  ASSERT_TRUE(eventually([&] { return events("renegotiated") == 1; })) << log();
  // A second client_hello would follow the end of the new handshake at once.
  EXPECT_FALSE(eventually([&] { return events("client_hello") > 1; }, 1)) << log();
  EXPECT_EQ(established(), 1u);
  ASSERT_EQ(lease([] { return fake_lease().configs.size(); }), 1u);
  EXPECT_EQ(lease([] { return fake_lease().configs[0].if_config.address; }), 0x0ADE0002u);
  EXPECT_TRUE(stops().empty()) << log();
}

// The link is lost while a renegotiation runs: the tunnel reconnects, as
// after any loss of an established link.
TEST_F(TunnelGw, LinkLostDuringARenegotiationReconnects) {
  start();
  up();
  gw("renegotiate-close");
  ASSERT_TRUE(eventually([&] { return events("renegotiation_reset") == 1; })) << log();
  ASSERT_TRUE(eventually([&] { return reuse_count() == 1; })) << log();
  loop_->advance(2000);
  ASSERT_TRUE(eventually([&] { return events("client_hello") == 2; })) << log();
  ASSERT_TRUE(eventually([&] { return reuse_count() == 0; })) << log();
  EXPECT_TRUE(stops().empty());
}

TEST_F(TunnelGw, GatewayDisconnectEndsTheTunnelWithItsCodeAndText) {
  start();
  up();
  gw("disconnect 453 Your session has expired.");
  ASSERT_TRUE(eventually([&] { return !stops().empty(); })) << log();
  EXPECT_EQ(stops()[0], std::make_pair(static_cast<vell_client_reas_code>(453), std::string("Your session has expired.")));
  EXPECT_EQ(lease([] { return fake_lease().live; }), 0);
}

TEST_F(TunnelGw, UserDisconnectSendsTheMessageThenCloseNotify) {
  start();
  up();
  loop_->call([this] { tunnel_->tunnel_disconnect(28, "User has disconnected."); });
  ASSERT_TRUE(eventually([&] { return events("close_notify") == 1; })) << log();
  ASSERT_EQ(events("disconnect"), 1u);
  const std::string d = gw_->events("disconnect")[0];
  EXPECT_EQ(qtest::json_member(d, "code"), "28");
  EXPECT_EQ(qtest::json_member(d, "message"), "User has disconnected.");
  // The message went before the TLS close (the gateway logs in order).
  std::string all = qtest::read_file(gw_->dir() + "/events.jsonl");
  EXPECT_LT(all.find("\"event\": \"disconnect\""), all.find("\"event\": \"close_notify\""));
  ASSERT_TRUE(eventually([&] { return !stops().empty(); }));
  EXPECT_EQ(stops()[0].first, 28u);
}

TEST_F(TunnelGw, ReauthenticationSendsANewClientHello) {
  start();
  up();
  loop_->call([this] { tunnel_->reauthenticate(kCookie); });
  ASSERT_TRUE(eventually([&] { return events("client_hello") == 2; }));
  const std::string e = gw_->events("client_hello")[1];
  EXPECT_EQ(qtest::json_member(e, "cookie_ok"), "true");
  EXPECT_EQ(qtest::json_member(e, "keep_address"), "true");
  EXPECT_EQ(qtest::json_member(e, "ipaddr"), "10.222.0.2");
}

}  // namespace
