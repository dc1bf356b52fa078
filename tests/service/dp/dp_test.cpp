// The dp object between a hand-driven transport (what the control sends and
// what it gets) and a test double of the tunnel.
#include "service/dp/dp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "platform/base/bytes.h"
#include "tests/foundation/messaging/fake_pipe.h"
#include "tests/service/dp/fake_tunnel.h"
#include "tests/support/ports.h"
#include "tests/support/state_root.h"

namespace {

constexpr std::uint32_t kPipe = 7;

std::uint32_t le32(const std::string& s, size_t at) { return plat::bytes::le32(s.data() + at); }

std::string bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

struct Reply {
  std::uint32_t command;
  std::string payload;
};

gui2d_init_data sample_init() {
  gui2d_init_data in{};
  in.gw_ip = 0x0A010203;
  std::strcpy(in.gw_name, "gw.example.test");
  in.gw_port = 443;
  in.proxy_ip = 0xC0A80709;
  in.proxy_port = 3128;
  std::strcpy(in.server_cn, "gw.example.test");
  std::strcpy(in.username, "alice");
  std::strcpy(in.password, "COOKIE-1234");
  std::strcpy(in.server_fingerprint, "INCH SEA ANNE LONG AHEM TOUR");
  in.is_automatic_proxy_replacement = 1;
  return in;
}

class Dp : public qtest::StateRootTest {
 protected:
  void SetUp() override { fresh(); }
  // A new dp over a new transport (for tables of cases).
  void fresh() {
    d_.reset();
    qtest::reset_fake_tunnels();
    seen_ = 0;
    pipe_ = new qtest::FakePipe;
    d_ = std::make_unique<dp>(pipe_);
    ASSERT_TRUE(dp_add_msg_handlers(d_.get()));
    init_err_cb(d_.get());
    ASSERT_TRUE(d_->msg->init("7776"));
  }
  void TearDown() override {
    d_.reset();
    qtest::reset_fake_tunnels();
  }

  void send(std::uint32_t command, const std::string& payload = std::string()) {
    pipe_->feed(kPipe, qtest::frame(command, payload));
  }
  void send_init(const gui2d_init_data& in = sample_init()) {
    unsigned char p[VELL_INIT_DATA_SIZE];
    vell_encode_init_data(in, p);
    send(VELL_GUI2D_INIT_DATA, bytes(p, sizeof p));
  }
  void send_disconnect(std::uint32_t waitforreply) {
    unsigned char p[VELL_DISCONNECT_RQ_SIZE];
    vell_encode_disconnect_rq(waitforreply, p);
    send(VELL_GUI2D_DISCONNECT_RQ, bytes(p, sizeof p));
  }
  // The loop's next round: timers due now.
  void next_round() { T_event_run_timers(nullptr); }

  // Replies sent since the last call.
  std::vector<Reply> replies() {
    std::vector<Reply> out;
    for (size_t i = seen_; i < pipe_->sent.size(); ++i) {
      const std::string& f = pipe_->sent[i].bytes;
      EXPECT_GE(f.size(), 8u);
      EXPECT_EQ(le32(f, 4), f.size() - 8);
      out.push_back({le32(f, 0), f.substr(8)});
    }
    seen_ = pipe_->sent.size();
    return out;
  }
  static d2gui_disconnect_rp disconnected(const Reply& r) {
    EXPECT_EQ(r.command, VELL_D2GUI_DISCONNECTED_RP);
    d2gui_disconnect_rp rp{};
    EXPECT_TRUE(vell_decode_disconnect_rp(r.payload.data(), r.payload.size(), &rp));
    return rp;
  }
  size_t closes() const { return pipe_->closes.size(); }
  qtest::FakeTunnel& tunnel(size_t i = 0) { return *qtest::fake_tunnels().at(i); }
  size_t tunnels() const { return qtest::fake_tunnels().size(); }

  qtest::FakePipe* pipe_ = nullptr;  // owned by the messaging object
  std::unique_ptr<dp> d_;
  size_t seen_ = 0;
};

TEST_F(Dp, HelloIsAnsweredWithAnEmptyHelloReply) {
  d_->gui_waits = 0;
  send(VELL_GUI2D_HELLO_RQ);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].command, VELL_D2GUI_HELLO_RP);
  EXPECT_TRUE(r[0].payload.empty());
  EXPECT_EQ(d_->gui_waits, 1);
  EXPECT_EQ(closes(), 0u);
}

TEST_F(Dp, InitDataCreatesAndConnectsATunnelWithItsParameters) {
  send_init();
  ASSERT_EQ(tunnels(), 1u);
  const auto& t = tunnel();
  EXPECT_EQ(t.calls, std::vector<std::string>{"connect"});
  EXPECT_EQ(t.owner, d_.get());
  EXPECT_EQ(t.username, "alice");
  EXPECT_EQ(t.passwd, "COOKIE-1234");
  EXPECT_EQ(t.gw_res, "gw.example.test");
  EXPECT_EQ(t.fingerprint, "INCH SEA ANNE LONG AHEM TOUR");
  ASSERT_NE(t.params, nullptr);
  EXPECT_EQ(t.params->gw_ip, 0x0A010203u);
  EXPECT_EQ(t.params->gw_port, 443);
  EXPECT_EQ(t.params->proxy_ip, 0xC0A80709u);
  EXPECT_EQ(t.params->proxy_port, 3128);
  EXPECT_EQ(t.params->ssl_alg, 0);
  EXPECT_EQ(t.params->is_automatic_proxy_replacement, 1);
  EXPECT_EQ(t.params->proxy_auth_request, &send_func_for_proxy_auth);
  EXPECT_EQ(t.params->proxy_auth_owner, d_.get());
  EXPECT_EQ(d_->connected, 1);
  EXPECT_EQ(d_->gui_waits, 1);
  EXPECT_TRUE(replies().empty());
}

TEST_F(Dp, InitDataTwiceIsRefusedWith47AndTheFirstTunnelRunsOn) {
  send_init();
  send_init();
  EXPECT_EQ(tunnels(), 1u);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  auto rp = disconnected(r[0]);
  EXPECT_EQ(rp.code, 47u);
  EXPECT_EQ(rp.text, "User is already Connected. Consider rebooting the computer.");
  EXPECT_EQ(tunnel().calls, std::vector<std::string>{"connect"});
  EXPECT_FALSE(tunnel().deleted);
  EXPECT_EQ(d_->connected, 1);
  EXPECT_EQ(closes(), 0u);
}

// Disconnect requests 0, 1 and 2, with and without a tunnel.
TEST_F(Dp, DisconnectRequests) {
  struct Case {
    std::uint32_t waitforreply;
    bool with_tunnel;
    std::vector<std::string> tunnel_calls;  // after connect
    bool deleted_at_once;
    std::vector<vell_client_reas_code> replies_at_once;
    std::vector<vell_client_reas_code> replies_at_stop;  // when the tunnel then reports 28
  };
  const Case cases[] = {
      {0, true, {"disconnect 28 User has disconnected."}, false, {}, {}},
      {1, true, {"disconnect 28 User has disconnected."}, false, {}, {28}},
      {2, true, {}, true, {49}, {}},
      {0, false, {}, false, {}, {}},
      {1, false, {}, false, {}, {}},
      {2, false, {}, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("waitforreply " + std::to_string(c.waitforreply) + (c.with_tunnel ? " with" : " without") +
                 " a tunnel");
    fresh();
    if (c.with_tunnel) send_init();
    send_disconnect(c.waitforreply);

    // The control's connection is closed at once in every case.
    EXPECT_EQ(closes(), 1u);
    EXPECT_EQ(pipe_->closes.back(), 0u);
    EXPECT_EQ(d_->connected, 0);
    EXPECT_EQ(d_->gui_waits, static_cast<int>(c.waitforreply));
    std::vector<vell_client_reas_code> got;
    for (const Reply& r : replies()) got.push_back(disconnected(r).code);
    EXPECT_EQ(got, c.replies_at_once);

    if (c.with_tunnel) {
      std::vector<std::string> calls(tunnel().calls.begin() + 1, tunnel().calls.end());
      EXPECT_EQ(calls, c.tunnel_calls);
      EXPECT_EQ(tunnel().deleted, c.deleted_at_once);
      EXPECT_EQ(d_->tunnel == nullptr, c.deleted_at_once);
      if (!c.deleted_at_once) {
        // The tunnel stops in the background and reports on its own.
        tunnel().stopped(28, "User has disconnected.");
        EXPECT_TRUE(tunnel().deleted);
        EXPECT_EQ(d_->tunnel, nullptr);
        got.clear();
        for (const Reply& r : replies()) {
          auto rp = disconnected(r);
          EXPECT_EQ(rp.text, "User has disconnected.");
          got.push_back(rp.code);
        }
        EXPECT_EQ(got, c.replies_at_stop);
        // The connection the tunnel was asked for is gone already: the
        // close after the tunnel's end leaves the control's next one alone.
        next_round();
        EXPECT_EQ(closes(), 1u);
      }
    }
    next_round();
  }
}

// After a disconnect request the old tunnel still holds the slot until it
// has reported its stop; an INIT_DATA in that window must not replace it.
TEST_F(Dp, InitDataWhileTheOldTunnelIsStillStoppingIsRefused) {
  send_init();
  send_disconnect(0);
  ASSERT_EQ(d_->connected, 0);
  ASSERT_NE(d_->tunnel, nullptr);
  replies();

  send_init();
  EXPECT_EQ(tunnels(), 1u);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(disconnected(r[0]).code, 47u);
  EXPECT_EQ(d_->tunnel, tunnel().self);

  tunnel().stopped(28, "User has disconnected.");
  EXPECT_TRUE(tunnel().deleted);
  next_round();

  send_init();
  EXPECT_EQ(tunnels(), 2u);
  EXPECT_EQ(tunnel(1).calls, std::vector<std::string>{"connect"});
  EXPECT_EQ(d_->connected, 1);
}

TEST_F(Dp, ATunnelThatCannotBeMadeIsReportedWith32) {
  qtest::fake_tunnel_refuse = true;
  send_init();
  EXPECT_EQ(tunnels(), 0u);
  EXPECT_EQ(d_->tunnel, nullptr);
  EXPECT_EQ(d_->connected, 0);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  auto rp = disconnected(r[0]);
  EXPECT_EQ(rp.code, 32u);
  EXPECT_EQ(rp.text, "Cannot establish connection to Quillan gateway. Try to reconnect.");
  EXPECT_EQ(closes(), 0u);
  next_round();
  EXPECT_EQ(closes(), 1u);
}

// A tunnel that ends by itself: the reply carries its reason (28 with its
// text when it gives none), and the connection closes on the next round.
TEST_F(Dp, TunnelEndsByItself) {
  struct Case {
    vell_client_reas_code code;
    const char* text;
    vell_client_reas_code want_code;
    std::string want_text;
  };
  const Case cases[] = {
      {32, "Cannot establish connection to Quillan gateway. Try to reconnect.", 32,
       "Cannot establish connection to Quillan gateway. Try to reconnect."},
      {458, "User Authentication failed.", 458, "User Authentication failed."},
      {0, "whatever", 28, "User has disconnected."},
      {33, nullptr, 28, "User has disconnected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    fresh();
    send_init();
    tunnel().stopped(c.code, c.text);
    EXPECT_TRUE(tunnel().deleted);
    EXPECT_EQ(d_->connected, 0);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    auto rp = disconnected(r[0]);
    EXPECT_EQ(rp.code, c.want_code);
    EXPECT_EQ(rp.text, c.want_text);
    EXPECT_EQ(rp.total_length, c.want_text.size() + 9);
    EXPECT_EQ(closes(), 0u);
    next_round();
    EXPECT_EQ(closes(), 1u);
  }
}

// The control closes as soon as it has the tunnel's end and connects again
// at once, before the close that followed the end has run: that close was
// for the old connection and leaves the new one, which has the same socket
// number, alone.
TEST_F(Dp, CloseAfterATunnelEndedLeavesTheNextConnection) {
  for (size_t round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    send_init();
    ASSERT_EQ(tunnels(), round + 1);
    tunnel(round).stopped(38, reason_text(38));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(disconnected(r[0]).code, 38u);
    pipe_->fail(kPipe, VELL_REAS_PIPE_STOPPED);
    const size_t closed = closes();
    send(VELL_GUI2D_HELLO_RQ);
    next_round();
    EXPECT_EQ(closes(), closed) << "the control's new connection was closed";
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].command, VELL_D2GUI_HELLO_RP);
  }
}

// A control on a loopback socket, against the service's own transport.
struct Control {
  int s = -1;
  explicit Control(int port) : s(qtest::connect_loopback(port)) { EXPECT_GE(s, 0); }
  ~Control() { ::close(s); }
  void send(std::uint32_t command, const std::string& payload = std::string()) const {
    const std::string f = qtest::frame(command, payload);
    EXPECT_EQ(ssize_t(f.size()), ::send(s, f.data(), f.size(), MSG_NOSIGNAL));
  }
  // The next reply's command, or 0 when the service closed or reset the
  // connection (bounded wait).
  std::uint32_t reply() const {
    std::string f;
    while (f.size() < 8 || f.size() < 8 + le32(f, 4)) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return 0;
      char b[4096];
      const ssize_t n = ::recv(s, b, f.size() < 8 ? 8 - f.size() : 8 + le32(f, 4) - f.size(), 0);
      if (n <= 0) return 0;
      f.append(b, static_cast<size_t>(n));
    }
    return le32(f, 0);
  }
};

// Runs the default loop until `done` holds (checked every millisecond).
struct Until {
  std::function<bool()> done;
};
int stop_when_done(void* arg) {
  if (static_cast<Until*>(arg)->done()) {
    T_event_desched(stop_when_done, arg);
    T_event_sw_abort(nullptr);
  }
  return 0;
}
void run_until(std::function<bool()> done) {
  Until until{std::move(done)};
  ASSERT_NE(0, T_event_sched_periodic(1, stop_when_done, &until));
  ASSERT_EQ(0, T_event_mainloop());
}

// The same over real sockets: the tunnel ends (here with 38, an untrusted
// gateway), the control reads the reply, closes, and at once connects again
// and says hello. The loop handles the old connection's end and the new
// connection before the close that followed the tunnel's end runs (held
// back here, as when the end was reported from a timer pass); the new
// connection stays and keeps being served.
TEST_F(Dp, ControlThatReconnectsAtOnceIsServed) {
  const int port = qtest::free_loopback_port();
  ASSERT_GT(port, 0);
  d_.reset();
  dp service;
  ASSERT_TRUE(dp_add_msg_handlers(&service));
  init_err_cb(&service);
  ASSERT_TRUE(service.msg->init(std::to_string(port).c_str()));
  unsigned char init[VELL_INIT_DATA_SIZE];
  vell_encode_init_data(sample_init(), init);
  // The hello's reply, or 0 when the connection was closed.
  auto hello = [](const Control& control) {
    control.send(VELL_GUI2D_HELLO_RQ);
    std::uint32_t got = 0;
    run_until([&] {
      pollfd p{control.s, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return false;
      got = control.reply();
      return true;
    });
    return got;
  };
  for (size_t round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto control = std::make_unique<Control>(port);
    control->send(VELL_GUI2D_INIT_DATA, bytes(init, sizeof init));
    run_until([&] { return tunnels() == round + 1; });
    ASSERT_EQ(tunnels(), round + 1);
    tunnel(round).stopped(38, reason_text(38));
    ASSERT_EQ(1, T_event_desched(dp_msg_close_cb, &service));
    ASSERT_EQ(control->reply(), VELL_D2GUI_DISCONNECTED_RP);
    control = std::make_unique<Control>(port);
    EXPECT_EQ(hello(*control), VELL_D2GUI_HELLO_RP);
    dp_msg_close_cb(&service);
    EXPECT_EQ(hello(*control), VELL_D2GUI_HELLO_RP) << "the control's new connection was closed";
  }
  service.msg->shutdown();
}

// A gateway's reason text too long for one message is cut so that the
// DISCONNECTED_RP fits (51192 bytes of payload), before a character that
// would not fit whole; the reason code stays.
TEST_F(Dp, LongReasonTextIsCutToFitTheMessage) {
  const size_t room = MESSAGING_MAX_PAYLOAD - VELL_DISCONNECTED_RP_FIXED;  // 51183
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string fits(room, 'a');
  const Case cases[] = {
      {"exactly fits", fits, fits},
      {"one byte more", fits + "b", fits},
      {"60000 characters", std::string(60000, 'c'), std::string(room, 'c')},
      {"a character across the end", std::string(room - 1, 'd') + euro, std::string(room - 1, 'd')},
      {"a character ending at the end", std::string(room - 3, 'e') + euro + "f", std::string(room - 3, 'e') + euro},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    send_init();
    tunnel().stopped(443, c.text.c_str());
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_LE(r[0].payload.size(), MESSAGING_MAX_PAYLOAD);
    auto rp = disconnected(r[0]);
    EXPECT_EQ(rp.code, 443u);
    EXPECT_EQ(rp.text, c.want);
    EXPECT_EQ(rp.total_length, c.want.size() + 9);
    EXPECT_EQ(r[0].payload.size(), c.want.size() + 9);
  }
}

TEST_F(Dp, ControlClosingItsSocket) {
  // With a tunnel: disconnected as if the user had asked, no reply.
  send_init();
  pipe_->fail(kPipe, VELL_REAS_PIPE_STOPPED);
  EXPECT_EQ(tunnel().calls, (std::vector<std::string>{"connect", "disconnect 28 User has disconnected."}));
  EXPECT_EQ(d_->connected, 0);
  EXPECT_EQ(d_->gui_waits, 0);
  EXPECT_EQ(closes(), 1u);
  EXPECT_TRUE(replies().empty());
  tunnel().stopped(28, "User has disconnected.");
  EXPECT_TRUE(replies().empty());

  // Without one: only the connection is closed. A 373 changes nothing.
  next_round();
  size_t before = closes();
  pipe_->fail(kPipe, VELL_REAS_PIPE_BROKEN);
  EXPECT_EQ(closes(), before + 1);
  pipe_->fail(kPipe, VELL_REAS_MSG_NO_FIT);
  EXPECT_EQ(closes(), before + 1);
  EXPECT_TRUE(replies().empty());
}

TEST_F(Dp, EstablishedTunnelSendsConnected) {
  send_init();
  auto lease = std::make_unique<hl_params>();
  *lease = hl_params{};
  lease->address = 0x0A090005;
  lease->mask = 0xFFFFFF00;
  lease->dns[0] = 0x0A090001;
  lease->dns[1] = 0x0A090002;
  lease->dns[2] = 0x0A090009;  // the third is not sent
  lease->wins[0] = 0x0A090003;
  std::strcpy(lease->dns_suffix, "corp.example");
  lease->app_count = 2;
  std::strcpy(lease->apps[0], "mail");
  std::memset(lease->apps[1], 'a', HL_PARAMS_APP_SIZE);  // no terminator
  tunnel().up(lease.get());

  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].command, VELL_D2GUI_CONNECTED);
  EXPECT_EQ(r[0].payload.size(), 300u + 2 * 256);
  d2gui_encdom e;
  ASSERT_TRUE(vell_decode_encdom(r[0].payload.data(), r[0].payload.size(), &e));
  EXPECT_EQ(e.address, 0x0A090005u);
  EXPECT_EQ(e.mask, 0xFFFFFF00u);
  EXPECT_EQ(e.dns1, 0x0A090001u);
  EXPECT_EQ(e.dns2, 0x0A090002u);
  EXPECT_EQ(e.wins1, 0x0A090003u);
  EXPECT_EQ(e.wins2, 0u);
  EXPECT_EQ(e.gw_ip, 0x0A010203u);
  EXPECT_STREQ(e.dns_suffix, "corp.example");
  EXPECT_EQ(e.encdom_count, 0u);
  ASSERT_EQ(e.apps.size(), 2u);
  EXPECT_EQ(e.apps[0], "mail");
  EXPECT_EQ(e.apps[1], std::string(255, 'a'));
  EXPECT_EQ(closes(), 0u);
}

// A CONNECTED that cannot be sent counts as a broken control connection.
TEST_F(Dp, ConnectedThatCannotBeSentDisconnectsTheTunnel) {
  send_init();
  hl_params lease{};
  lease.address = 0x0A090005;
  pipe_->send_result = 0;
  tunnel().up(&lease);
  EXPECT_EQ(tunnel().calls, (std::vector<std::string>{"connect", "disconnect 28 User has disconnected."}));
  EXPECT_EQ(closes(), 1u);
  EXPECT_EQ(d_->connected, 0);
}

TEST_F(Dp, RequestsReachTheTunnel) {
  // Without a tunnel they are ignored.
  unsigned char creds[VELL_PROXY_CREDS_RP_SIZE];
  vell_encode_proxy_creds_rp("DOMAIN\\bob", "s3cret", creds);
  unsigned char cookie[VELL_REAUTH_RQ_SIZE];
  vell_encode_reauth_rq("NEWCOOKIE", cookie);
  send(VELL_GUI2D_PROXY_CREDS_RP, bytes(creds, sizeof creds));
  send(VELL_GUI2D_REAUTH_RQ, bytes(cookie, sizeof cookie));
  send(VELL_GUI2D_INIT_DATA_EX, std::string(1, '\1'));
  EXPECT_EQ(tunnels(), 0u);
  EXPECT_TRUE(replies().empty());

  send_init();
  send(VELL_GUI2D_INIT_DATA_EX, std::string(1, '\1'));
  send(VELL_GUI2D_PROXY_CREDS_RP, bytes(creds, sizeof creds));
  send(VELL_GUI2D_REAUTH_RQ, bytes(cookie, sizeof cookie));
  // A payload shorter than its layout never reaches the handler.
  send(VELL_GUI2D_REAUTH_RQ, "short");
  EXPECT_EQ(tunnel().calls,
            (std::vector<std::string>{"connect", "kiln 1", "proxy 10:DOMAIN\\bob 6:s3cret", "reauth NEWCOOKIE"}));

  // The tunnel asks for proxy credentials.
  EXPECT_EQ(tunnel().params->proxy_auth_request(tunnel().params->proxy_auth_owner), 0);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].command, VELL_D2GUI_PROXY_CREDS_RQ);
  EXPECT_EQ(r[0].payload, std::string("\1\1", 2));
  pipe_->send_result = 0;
  EXPECT_EQ(send_func_for_proxy_auth(d_.get()), -1);
  EXPECT_EQ(send_func_for_proxy_auth(nullptr), -1);
}

// The suspend clean-up: the tunnel goes at once with 49 and the listener is
// shut down (this platform counts as Windows Vista or later); a second run
// finds no tunnel and only shuts the listener down.
TEST_F(Dp, SuspendCleanup) {
  send_init();
  cleanup_daemon(d_.get(), VELL_DISCONNECT_SUSPEND);
  EXPECT_TRUE(tunnel().deleted);
  EXPECT_EQ(tunnel().calls, std::vector<std::string>{"connect"});
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(disconnected(r[0]).code, 49u);
  EXPECT_EQ(pipe_->shutdowns, 1);
  EXPECT_FALSE(d_->msg->active());

  cleanup_daemon(d_.get(), VELL_DISCONNECT_SUSPEND);
  EXPECT_EQ(pipe_->shutdowns, 2);
  EXPECT_TRUE(replies().empty());

  // A resume starts the listener again.
  EXPECT_TRUE(d_->msg->init("7776"));
  EXPECT_TRUE(d_->msg->active());
}

TEST_F(Dp, CleanupDeletesTheTunnelWithoutADisconnect) {
  send_init();
  d_->cleanup();
  EXPECT_TRUE(tunnel().deleted);
  EXPECT_EQ(tunnel().calls, std::vector<std::string>{"connect"});
  EXPECT_EQ(d_->msg, nullptr);
  d_->cleanup();  // runs once
}

}  // namespace
