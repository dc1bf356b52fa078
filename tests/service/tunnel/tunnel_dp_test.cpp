// The control's road through the service's dp object and a real tunnel to
// the test gateway, in a network namespace of its own (the service's port
// 7776 is fixed): the control speaks through the messaging API, the lease
// manager is a double that completes every configuration.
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
#include "foundation/messaging/messaging.h"
#include "service/dp/dp.h"
#include "service/msgs/vell_msgs.h"
#include "service/trust/hash_words.h"
#include "service/tunnel/ssl_tunnel.h"
#include "tests/service/trust/trust_fixture.h"
#include "tests/service/tunnel/loop_thread.h"
#include "tests/service/tunnel/tunnel_doubles.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"
#include "tests/support/testgw.h"

namespace {

// Drives the service from its socket side: a test starts the gateway and an event loop in a fresh
// namespace, sends one encoded init message, then watches the vectors in Control and the gateway's
// event log. The dp object, its tunnel and Control are touched on the loop thread, so the test
// thread reads them by posting small lambdas to it. start() has to come before send_init(), which
// needs the gateway's port and certificate and a connected control.
constexpr char kCn[] = "gw.quillan.test";

// Polls every 10 ms on the steady clock, which a change of the wall time cannot disturb. The final
// call after the deadline catches a condition that came true during the last sleep.
bool eventually(const std::function<bool()>& pred, double seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

std::string dotted(std::uint32_t host) {
  in_addr a{htonl(host)};
  return inet_ntoa(a);
}

// The web control's side: what the service sent it (loop thread only).
struct Control {
  messaging msg{this};
  std::vector<d2gui_encdom> connected;
  std::vector<d2gui_disconnect_rp> disconnected;
  bool closed = false;

  // The handlers and the error callback are in place before init starts the connection, so nothing
  // that arrives early is lost. A non-zero result from init counts as success.
  bool open() {
    msg.setup(this, MESSAGING_TCP_MULTI_PIPE, 0, 0, 20);
    msg.add_msg(VELL_D2GUI_CONNECTED, new method_wrapper<Control, _d2gui_encdom>(&Control::on_connected));
    msg.add_msg(VELL_D2GUI_DISCONNECTED_RP,
                new method_wrapper<Control, _d2gui_disconnect_rp>(&Control::on_disconnected));
    msg.set_err_cb(new method_wrapper<Control, messaging_reason>(&Control::on_error));
    return msg.init("7776") != 0;
  }
  void on_connected(_d2gui_encdom* data, std::uint32_t length, std::uint32_t) {
    d2gui_encdom e;
    // A failed decode leaves the handler here, so the vector grows only by messages that were read
    // in full, and a test waiting for a size of 1 times out instead of using a half-filled struct.
    ASSERT_TRUE(vell_decode_encdom(data, length, &e));
    connected.push_back(e);
  }
  void on_disconnected(_d2gui_disconnect_rp* data, std::uint32_t length, std::uint32_t) {
    d2gui_disconnect_rp rp;
    ASSERT_TRUE(vell_decode_disconnect_rp(data, length, &rp));
    disconnected.push_back(rp);
  }
  void on_error(messaging_reason*, std::uint32_t, std::uint32_t) { closed = true; }
};

class TunnelDp : public trusttest::TrustTest {
 protected:
  void SetUp() override {
    TrustTest::SetUp();
    QxSetTopic("ssl_tunnel", QX_LEVEL_INFO, 5);
    QxSetTopic("protocols", QX_LEVEL_INFO, 5);
    qtest::reset_fake_lease();
    // Lease configurations complete by themselves on the next timer pass, so the tests here never
    // call complete().
    qtest::fake_lease().auto_complete = true;
    tunnel_link_set_factory(nullptr);
    answers("yes\n");
  }
  void TearDown() override {
    if (loop_) {
      // The control and dp are destroyed on the thread that runs their callbacks, before that
      // thread is stopped. loop_ is null when a test ended before start() made it, and then
      // neither object exists.
      loop_->call([this] {
        control_.reset();
        dp_.reset();
      });
      loop_.reset();
    }
    gw_.reset();
    ns_.reset();
    TrustTest::TearDown();
  }

  // The gateway, the loop and dp inside a namespace; the control connected.
  void start(const std::string& extra_json = "") {
    std::string why;
    ns_ = qtest::NetNs::create(&why);
    ASSERT_TRUE(ns_) << why;
    // Threads and processes inherit the network namespace of the thread that starts them, so the
    // gateway and the loop must both be created in here to share one loopback.
    ns_->run([&] {
      gw_ = std::make_unique<qtest::TestGw>(extra_json, kCn);
      loop_ = std::make_unique<qtest::LoopThread>();
    });
    ASSERT_TRUE(gw_->ok());
    bool ok = false;
    // dp listens on the port before the control opens its connection to it. The result is asserted
    // outside the lambda, because a fatal assertion inside would leave only the lambda.
    loop_->call([&] {
      dp_ = std::make_unique<dp>();
      ok = dp_add_msg_handlers(dp_.get()) && dp_->msg->init("7776");
      init_err_cb(dp_.get());
      control_ = std::make_unique<Control>();
      ok = ok && control_->open();
    });
    ASSERT_TRUE(ok);
  }
  void send(std::uint32_t command, const void* payload, std::uint32_t length) {
    bool sent = false;
    // call() returns after the lambda has run, so the flag and the caller's stack buffer can be
    // used by reference.
    loop_->call([&] { sent = control_->msg.send(command, payload, length, 0) != 0; });
    ASSERT_TRUE(sent);
  }
  void send_init() {
    gui2d_init_data d{};
    // Host order, 0x7F000001; the first test expects it back in the connected message as
    // 127.0.0.1.
    d.gw_ip = INADDR_LOOPBACK;
    strcpy(d.gw_name, "127.0.0.1");
    d.gw_port = static_cast<std::uint16_t>(gw_->port());
    strcpy(d.server_cn, kCn);
    strcpy(d.username, "alice");
    strcpy(d.password, "c00kie");
    // The page gives the words of the gateway's own certificate.
    std::vector<unsigned char> hash = qtest::cert_sha1(gw_->cert("leaf.pem"));
    ASSERT_EQ(hash.size(), 20u);
    // The 20 bytes are a SHA-1 digest, turned into words straight into the message's own field; 0
    // means that they fitted.
    ASSERT_EQ(yxhash2english(hash.data(), hash.size(), d.server_fingerprint, sizeof d.server_fingerprint), 0);
    unsigned char p[VELL_INIT_DATA_SIZE];
    vell_encode_init_data(d, p);
    send(VELL_GUI2D_INIT_DATA, p, sizeof p);
  }
  template <class F>
  auto on_loop(F f) {
    // The result is carried out through v, so f's type must be default-constructible and
    // assignable. What the test keeps is a copy made on the loop thread.
    decltype(f()) v{};
    loop_->call([&] { v = f(); });
    return v;
  }
  size_t connected() { return on_loop([this] { return control_->connected.size(); }); }
  size_t disconnected() { return on_loop([this] { return control_->disconnected.size(); }); }
  size_t events(const std::string& kind) { return gw_->events(kind).size(); }

  std::unique_ptr<qtest::NetNs> ns_;
  std::unique_ptr<qtest::TestGw> gw_;
  std::unique_ptr<qtest::LoopThread> loop_;
  std::unique_ptr<dp> dp_;
  std::unique_ptr<Control> control_;
};

TEST_F(TunnelDp, ConnectedReachesTheControlWithTheLease) {
  QTEST_REQUIRE_ROOT();
  start("\"lease\": {\"dns_servers\": [\"10.222.0.53\", \"10.222.0.54\"], \"wins_servers\": [\"10.222.0.60\"], "
        "\"applications\": [\"mail\", \"wiki\"]}");
  send_init();
  ASSERT_TRUE(eventually([&] { return connected() == 1; })) << log();
  d2gui_encdom e = on_loop([this] { return control_->connected[0]; });
  // The JSON above names neither address, mask nor suffix, so these expected values are the test
  // gateway's defaults.
  EXPECT_EQ(dotted(e.address), "10.222.0.2");
  EXPECT_EQ(dotted(e.mask), "255.255.255.0");
  EXPECT_EQ(dotted(e.dns1), "10.222.0.53");
  EXPECT_EQ(dotted(e.dns2), "10.222.0.54");
  EXPECT_EQ(dotted(e.wins1), "10.222.0.60");
  // Only one WINS server is leased, and the unused second slot stays zero.
  EXPECT_EQ(e.wins2, 0u);
  EXPECT_EQ(dotted(e.gw_ip), "127.0.0.1");
  EXPECT_STREQ(e.dns_suffix, "corp.quillan.test");
  EXPECT_EQ(e.apps, (std::vector<std::string>{"mail", "wiki"}));
  EXPECT_EQ(disconnected(), 0u);
}

TEST_F(TunnelDp, GatewayDisconnectReachesTheControlWithItsText) {
  QTEST_REQUIRE_ROOT();
  start();
  send_init();
  ASSERT_TRUE(eventually([&] { return connected() == 1; })) << log();
  // The gateway takes the first word as the code and the rest of the line as the text; both must
  // reach the control unchanged.
  ASSERT_EQ(gw_->command("disconnect 453 Your session has expired.").substr(0, 2), "ok");
  ASSERT_TRUE(eventually([&] { return disconnected() == 1; })) << log();
  d2gui_disconnect_rp rp = on_loop([this] { return control_->disconnected[0]; });
  EXPECT_EQ(rp.code, 453u);
  EXPECT_EQ(rp.text, "Your session has expired.");
  // The service closes the control's connection after the reply.
  EXPECT_TRUE(eventually([&] { return on_loop([this] { return control_->closed; }); }));
}

TEST_F(TunnelDp, UserDisconnectSendsTheGatewayItsMessageAndCloseNotify) {
  QTEST_REQUIRE_ROOT();
  start();
  send_init();
  ASSERT_TRUE(eventually([&] { return connected() == 1; })) << log();
  unsigned char rq[VELL_DISCONNECT_RQ_SIZE];
  // The request carries just this one value, so the code 28 and the text seen by the gateway below
  // are supplied by the service.
  vell_encode_disconnect_rq(VELL_DISCONNECT_NO_REPLY, rq);
  send(VELL_GUI2D_DISCONNECT_RQ, rq, sizeof rq);
  ASSERT_TRUE(eventually([&] { return events("close_notify") == 1; })) << log();
  ASSERT_EQ(events("disconnect"), 1u);
  const std::string d = gw_->events("disconnect")[0];
  EXPECT_EQ(qtest::json_member(d, "code"), "28");
  EXPECT_EQ(qtest::json_member(d, "message"), "User has disconnected.");
  // The message went before the TLS close (the gateway logs in order).
  std::string all = qtest::read_file(gw_->dir() + "/events.jsonl");
  EXPECT_LT(all.find("\"event\": \"disconnect\""), all.find("\"event\": \"close_notify\""));
  // Waiting for the tunnel to go first means the zero below is read after the service has finished
  // with it.
  EXPECT_TRUE(eventually([&] { return on_loop([this] { return dp_->tunnel == nullptr; }); })) << "the tunnel stopped";
  EXPECT_EQ(disconnected(), 0u) << "no reply to a disconnect the control asked for";
}

TEST_F(TunnelDp, ReauthenticationFromTheControlSendsANewClientHello) {
  QTEST_REQUIRE_ROOT();
  start();
  send_init();
  ASSERT_TRUE(eventually([&] { return connected() == 1; })) << log();
  unsigned char rq[VELL_REAUTH_RQ_SIZE];
  vell_encode_reauth_rq("c00kie", rq);
  send(VELL_GUI2D_REAUTH_RQ, rq, sizeof rq);
  // The first hello belongs to the connection itself, so index 1 is the one this request caused.
  // It asks to keep the address because a lease is already held.
  ASSERT_TRUE(eventually([&] { return events("client_hello") == 2; })) << log();
  const std::string e = gw_->events("client_hello")[1];
  EXPECT_EQ(qtest::json_member(e, "cookie_ok"), "true");
  EXPECT_EQ(qtest::json_member(e, "keep_address"), "true");
  EXPECT_FALSE(logged("c00kie"));
}

}  // namespace
