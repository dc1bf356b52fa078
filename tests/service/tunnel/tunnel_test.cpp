// The tunnel between a link double (the test plays the gateway) and a lease
// manager double, on the default event loop's timers driven by a fake clock.
#include "service/tunnel/ssl_tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "foundation/os/regstore.h"
#include "platform/base/bytes.h"
#include "platform/sync/sync.h"
#include "service/link/tunnel_route.h"
#include "service/proxyimg/proxy_image.h"
#include "tests/service/tunnel/tunnel_doubles.h"
#include "tests/support/fake_clock.h"
#include "tests/support/state_root.h"

namespace {

using qtest::FakeLink;
using qtest::fake_lease;

std::uint32_t ip(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_aton(text, &a), 1) << text;
  return ntohl(a.s_addr);
}

// The inverse of ip(). inet_ntoa() reuses one static buffer, so returning a std::string copy is
// what lets two calls stand in one expression, as in the "net/mask" strings of the route check.
std::string dotted(std::uint32_t host) {
  in_addr a{htonl(host)};
  return inet_ntoa(a);
}

std::string hello_reply(const std::string& ipaddr = "10.1.1.1", int keepalive = 10,
                        const std::string& suffix = "corp.quillan.test", const std::string& subnet = "255.255.255.0") {
  return "(hello_reply\n\t:version (1)\n\t:protocol_version (1)\n\t:HL (\n\t\t:ipaddr (" + ipaddr +
         ")\n\t\t:dns_servers (\n\t\t\t: (10.1.0.53)\n\t\t\t: (10.1.0.54)\n\t\t)\n\t\t:dns_suffix (\"" + suffix +
         "\")\n\t)\n\t:range (\n\t\t: (\n\t\t\t:from (10.2.0.0)\n\t\t\t:to (10.2.0.255)\n\t\t)\n"
         "\t\t: (\n\t\t\t:from (10.2.1.0)\n\t\t\t:to (10.2.1.255)\n\t\t)\n\t\t: (\n\t\t\t:from (10.9.0.5)\n"
         "\t\t\t:to (10.9.0.10)\n\t\t)\n\t)\n\t:timeouts (\n\t\t:keepalive (" +
         std::to_string(keepalive) + ")\n\t\t:authentication (3600)\n\t)\n\t:optional (\n\t\t:subnet (" + subnet +
         ")\n\t\t:applications (\n\t\t\t: (\n\t\t\t\t:application (mail)\n\t\t\t)\n\t\t)\n\t)\n)\n";
}
// Carries no lease data: it answers a client_hello that asked to keep its address, so the tunnel
// goes on with the configuration it has.
const char kHelloAgain[] = "(hello_again\n\t:version (1)\n\t:protocol_version (1)\n)\n";

// Fixture that owns the tunnel and records what it reports. A test drives three sides by hand: the
// link (establish, receive, fail), the lease manager (complete) and the clock (advance). Stops run
// from the event loop, so a test calls run() or advance() before it looks at stops_. The status
// callback deletes the tunnel, after which tunnel_ is null and a loop over several cases has to
// create a new one.
class TunnelTest : public qtest::StateRootTest {
 protected:
  // Puts the shared doubles and the proxy settings back to a known state before the tunnel is
  // created, since they live outside the fixture and would carry values over from the previous
  // test.
  void SetUp() override {
    QxResetTopics();
    QxSetTopic("ssl_tunnel", QX_LEVEL_INFO, 5);
    QxSetTopic("tunnel", QX_LEVEL_INFO, 5);
    log_ = root() + "/tunnel.log";
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
    qtest::reset_fake_lease();
    qtest::reset_fake_bind_calls();
    qtest::fake_proxy_calls().clear();
    qtest::fake_proxy_restore_result() = PRX_RESTORED;
    qtest::install_fake_links();
    set_use_proxy(0, 0);
    set_exclude_proxy_ip(0);
    // Set before the tunnel exists, so that the timers it starts are measured on the fake clock
    // and not in real time.
    T_env_set_clock(T_env_default(), clock_.clock());
    // The fixture itself is the opaque pointer; the two static callbacks cast it back to reach
    // their records.
    tunnel_ = ssl_tunnel_new(on_status, on_established, this);
    ASSERT_NE(tunnel_, nullptr);
  }
  // The tunnel goes first, while the loop and the link factory are still there for its destructor.
  // The run() after it gives a timer left behind by the tunnel a chance to fire and show itself.
  // If a stop was reported, tunnel_ is already null and the delete does nothing.
  void TearDown() override {
    delete tunnel_;
    tunnel_ = nullptr;
    run();
    tunnel_link_set_factory(nullptr);
    yxd_env_destroy(T_env_default());  // the next test starts with no timers
    QxShutdown();
  }

  // Code and text are stored before the delete, so the record does not depend on memory that may
  // go with the tunnel. Clearing tunnel_ keeps TearDown from deleting it a second time.
  static int on_status(vell_client_reas_code code, const char* text, void* self) {
    TunnelTest* t = static_cast<TunnelTest*>(self);
    t->stops_.emplace_back(code, text ? text : "(null)");
    delete t->tunnel_;  // the owner deletes the tunnel in its status callback
    t->tunnel_ = nullptr;
    return 0;
  }
  // The struct copy is shallow, so its blocks pointer is cleared and the array is copied into
  // blocks_ instead. blocks_ therefore holds the blocks of the latest lease, while established_
  // keeps one entry per report.
  static int on_established(hl_params* lease, void* self) {
    TunnelTest* t = static_cast<TunnelTest*>(self);
    t->established_.push_back(*lease);
    t->established_.back().blocks = nullptr;
    t->blocks_.assign(lease->blocks, lease->blocks + lease->block_count);
    return 0;
  }

  // Allocated with calloc and strdup, so fields not set here are zero. The tests hand the result
  // to connect() and do not free it themselves. A proxy_ip of 0 stands for a connection without a
  // proxy, and the proxy port is then 0 as well.
  Tunnel_params* params(std::uint32_t proxy_ip = 0, std::uint8_t replace_proxy = 0) {
    Tunnel_params* p = static_cast<Tunnel_params*>(calloc(1, sizeof(Tunnel_params)));
    p->username = strdup("alice");
    p->passwd = strdup("COOKIE-1234");
    p->gw_res = strdup("gw.quillan.test");
    p->gw_ip = ip("192.0.2.1");
    p->gw_port = 443;
    p->proxy_ip = proxy_ip;
    p->proxy_port = proxy_ip ? 3128 : 0;
    p->is_automatic_proxy_replacement = replace_proxy;
    p->server_fingerprint = strdup("INCH SEA ANNE LONG AHEM TOUR");
    return p;
  }

  // Runs the timers that are due (and the 0 ms ones they schedule).
  void run() {
    // A fixed number of passes instead of a loop until idle: a chain of 0 ms timers gets several
    // steps, yet a timer that keeps rescheduling itself cannot hang the test.
    for (int i = 0; i < 4; i++) T_event_run_timers(nullptr);
  }
  // The clock jumps by the whole amount before the timers run, so tests of a periodic timer step
  // one interval per call.
  void advance(double ms) {
    clock_.advance(ms);
    run();
  }
  // The newest link. The list keeps a null entry for a link that was deleted, so the result can be
  // null after a stop even though the list is not empty.
  FakeLink* link() {
    EXPECT_FALSE(qtest::fake_links().empty());
    return qtest::fake_links().empty() ? nullptr : qtest::fake_links().back();
  }
  // rfind() with position 0 can match only at the start, which makes this a prefix test. Texts
  // sent on an earlier link are not counted.
  int keepalives() {
    int n = 0;
    for (const std::string& t : link()->texts()) n += t.rfind("(keepalive", 0) == 0;
    return n;
  }
  // Connected and configured: client_hello answered, completion called.
  void bring_up(int keepalive = 10) {
    // The order is the protocol's: the link comes up, the reply starts the configuration, and
    // complete(0) finishes it, which triggers on_established. The size checks expect exactly one
    // configuration and one report, so a test that calls this again must first reset the lease
    // double and clear established_.
    tunnel_->connect(params());
    link()->establish();
    link()->receive_text(hello_reply("10.1.1.1", keepalive));
    ASSERT_EQ(fake_lease().configs.size(), 1u);
    fake_lease().complete(0);
    ASSERT_EQ(established_.size(), 1u);
  }

  std::string log() { return qtest::read_file(log_); }
  // Reads the log file afresh on each call, so messages written since the last check are seen.
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }

  qtest::FakeClock clock_;
  ssl_tunnel* tunnel_ = nullptr;
  std::vector<std::pair<vell_client_reas_code, std::string>> stops_;
  std::vector<hl_params> established_;
  std::vector<hl_block> blocks_;
  std::string log_;
};

TEST_F(TunnelTest, ConnectSendsClientHelloWithTheCookieOnceTheLinkIsUp) {
  Tunnel_params* p = params();
  tunnel_->connect(p);
  ASSERT_EQ(qtest::fake_links().size(), 1u);
  EXPECT_EQ(link()->params, p);
  EXPECT_EQ(link()->inits, 1);
  EXPECT_EQ(tunnel_->state(), TUNNEL_CONNECTING);
  EXPECT_TRUE(link()->texts().empty());
  link()->establish();
  ASSERT_EQ(link()->texts().size(), 1u);
  const std::string hello = link()->texts()[0];
  EXPECT_NE(hello.find("\t:cookie (COOKIE-1234)\n"), std::string::npos) << hello;
  EXPECT_NE(hello.find("\t\t:ipaddr (0.0.0.0)\n\t\t:keep_address (false)\n"), std::string::npos) << hello;
  // A control message is not built inside an adapter packet, so it comes without the 20 bytes of
  // headroom that packet frames have.
  EXPECT_EQ(link()->frames[0].headroom, 0);
  // The cookie is a credential and must stay out of the log, even with the topics at level 5.
  EXPECT_FALSE(logged("COOKIE-1234"));
}

// Follows one hello_reply through to the lease manager: adapter settings, excluded peer, routes
// and connect are all in place before completion, and only complete(0) turns them into an
// established report.
TEST_F(TunnelTest, HelloReplyConfiguresTheAdapterThroughTheLeaseManager) {
  set_use_proxy(0, 0);
  tunnel_->connect(params());
  link()->establish();
  link()->receive_text(hello_reply("10.1.1.1", 10, "corp.quillan.test, eng.quillan.test,\tlab.quillan.test"));
  EXPECT_EQ(tunnel_->state(), TUNNEL_CONNECTED);
  ASSERT_EQ(fake_lease().configs.size(), 1u);
  const vnk_config_data& c = fake_lease().configs[0];
  EXPECT_EQ(fake_lease().link_ids[0], ip("192.0.2.1"));
  EXPECT_EQ(c.peer_ip, ip("192.0.2.1"));
  EXPECT_EQ(dotted(c.if_config.address), "10.1.1.1");
  EXPECT_EQ(dotted(c.if_config.mask), "255.255.255.0");
  EXPECT_EQ(dotted(c.if_config.dhcp_server), "10.1.1.2");  // host part 1: the address plus 1
  EXPECT_EQ(c.if_config.mtu, 1350);
  EXPECT_EQ(c.if_config.lease_time, 172800u);
  EXPECT_EQ(c.if_config.renewal_time, 172800u);
  EXPECT_EQ(c.if_config.rebinding_time, 172800u);
  ASSERT_EQ(c.if_config.dns_count, 2);
  EXPECT_EQ(dotted(c.if_config.dns[0]), "10.1.0.53");
  EXPECT_EQ(dotted(c.if_config.dns[1]), "10.1.0.54");
  EXPECT_EQ(c.if_config.wins_count, 0);
  // The list is split at commas, and blanks or tabs after a comma are dropped: the input has a
  // space before the second name and a tab before the third.
  ASSERT_EQ(c.if_config.suffix_count, 3);
  EXPECT_STREQ(c.if_config.suffixes[0], "corp.quillan.test");
  EXPECT_STREQ(c.if_config.suffixes[1], "eng.quillan.test");
  EXPECT_STREQ(c.if_config.suffixes[2], "lab.quillan.test");
  EXPECT_EQ(c.route_profile_type, 1);
  // Packets the adapter picks up come back through this function, with the tunnel as its opaque
  // pointer. extra_prefix reserves 20 bytes in front of them, so the frame header can be written
  // without moving the packet.
  EXPECT_EQ(c.packet_handler, ssl_tunnel_adapter_packet_cb);
  EXPECT_EQ(c.packet_opaque, tunnel_);
  EXPECT_EQ(c.extra_prefix, 20);
  // The gateway is excluded, then one route per block of the domain.
  ASSERT_EQ(fake_lease().exclusions.size(), 1u);
  // A full mask excludes just the one host. Without it, a route covering the peer would send the
  // link's own traffic into the tunnel.
  EXPECT_EQ(fake_lease().exclusions[0], std::make_pair(ip("192.0.2.1"), 0xFFFFFFFFu));
  std::vector<std::string> routes;
  for (auto [net, mask] : fake_lease().routes) routes.push_back(dotted(net) + "/" + dotted(mask));
  EXPECT_EQ(routes, (std::vector<std::string>{"10.2.0.0/255.255.254.0", "10.9.0.5/255.255.255.255",
                                              "10.9.0.6/255.255.255.254", "10.9.0.10/255.255.255.255",
                                              "10.9.0.8/255.255.255.254"}));
  EXPECT_EQ(fake_lease().connects, 1);
  EXPECT_TRUE(established_.empty()) << "established only when the configuration is complete";

  fake_lease().complete(0);
  ASSERT_EQ(established_.size(), 1u);
  const hl_params& l = established_[0];
  EXPECT_EQ(dotted(l.address), "10.1.1.1");
  EXPECT_EQ(dotted(l.gateway), "192.0.2.1");
  EXPECT_EQ(l.keepalive_s, 10u);
  ASSERT_EQ(l.app_count, 1u);
  EXPECT_STREQ(l.apps[0], "mail");
  // The same five blocks that were installed as routes.
  EXPECT_EQ(blocks_.size(), 5u);
  EXPECT_TRUE(stops_.empty());
}

// One row of the adapter table: address, mask and suffix go into the hello_reply; dhcp_server and
// suffixes are what the adapter must get.
struct AdapterCase {
  const char* label;
  const char* address;
  const char* mask;
  const char* suffix;
  const char* dhcp_server;
  std::vector<std::string> suffixes;
};

// GoogleTest finds this overload by argument lookup and shows the label in place of a dump of the
// struct's bytes.
void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.label; }

class TunnelAdapterTable : public TunnelTest, public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(TunnelAdapterTable, GatewayAndSuffixesOfTheAdapter) {
  const AdapterCase& c = GetParam();
  tunnel_->connect(params());
  link()->establish();
  link()->receive_text(hello_reply(c.address, 10, c.suffix, c.mask));
  ASSERT_EQ(fake_lease().configs.size(), 1u);
  const vnk_if_config& ifc = fake_lease().configs[0].if_config;
  EXPECT_EQ(dotted(ifc.dhcp_server), c.dhcp_server);
  std::vector<std::string> got;
  for (int i = 0; i < ifc.suffix_count; i++) got.emplace_back(ifc.suffixes[i]);
  EXPECT_EQ(got, c.suffixes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelAdapterTable,
    ::testing::Values(
        AdapterCase{"HostPartOne", "10.1.1.1", "255.255.255.0", "a.test", "10.1.1.2", {"a.test"}},
        AdapterCase{"HostPartSeven", "10.1.1.7", "255.255.255.0", "a.test", "10.1.1.6", {"a.test"}},
        AdapterCase{"AllOnesMask", "10.1.1.1", "255.255.255.255", "", "10.1.1.0", {}},
        AdapterCase{"LeadingBlanks", "10.1.1.9", "255.255.0.0", "  \tone.test", "10.1.1.8", {"one.test"}},
        AdapterCase{"SevenGiveFive", "10.1.1.9", "255.255.255.0", "a,b, c,d,e,f,g", "10.1.1.8",
                    {"a", "b", "c", "d", "e"}}));

TEST_F(TunnelTest, ProxyIsThePeerAndIsExcludedWhenInsideTheDomain) {
  tunnel_->connect(params(ip("10.2.0.77")));
  set_use_proxy(1, ip("10.2.0.77"));  // as the link does for a proxy connection
  link()->establish();
  link()->receive_text(hello_reply());
  ASSERT_EQ(fake_lease().configs.size(), 1u);
  EXPECT_EQ(fake_lease().configs[0].peer_ip, ip("10.2.0.77"));
  ASSERT_EQ(fake_lease().exclusions.size(), 1u);
  EXPECT_EQ(fake_lease().exclusions[0].first, ip("10.2.0.77"));
  // This setting lives outside the fixture and is put back by hand.
  set_use_proxy(0, 0);
}

// The first keepalive goes out with the configuration, not after the first interval. Five further
// steps of 1000 ms take the count from 2 to 7.
TEST_F(TunnelTest, KeepaliveOneSecondGoesAtOnceAndThenEverySecond) {
  bring_up(1);
  EXPECT_EQ(keepalives(), 1);
  advance(999);
  EXPECT_EQ(keepalives(), 1);
  advance(1);
  EXPECT_EQ(keepalives(), 2);
  for (int i = 0; i < 5; i++) advance(1000);
  EXPECT_EQ(keepalives(), 7);
  EXPECT_EQ(link()->texts().back(), "(keepalive\n\t:id (0)\n)\n");
}

TEST_F(TunnelTest, KeepaliveIntervalDefaultsToThirtySeconds) {
  tunnel_->connect(params());
  link()->establish();
  std::string reply = hello_reply();
  // The text must match what hello_reply() writes for its default of 10. If it did not, find()
  // would return npos and replace() would throw.
  reply.replace(reply.find("\t\t:keepalive (10)\n"), strlen("\t\t:keepalive (10)\n"), "");
  link()->receive_text(reply);
  EXPECT_EQ(keepalives(), 1);
  advance(29999);
  EXPECT_EQ(keepalives(), 1);
  advance(1);
  EXPECT_EQ(keepalives(), 2);
}

// A refused reply changes nothing: no state change, no adapter configuration, no stop. The tunnel
// stays in TUNNEL_CONNECTING and can still accept a good reply on the same link.
TEST_F(TunnelTest, RefusedHelloReplyLeavesTheTunnelUnconfigured) {
  tunnel_->connect(params());
  link()->establish();
  link()->receive_text(hello_reply("10.1.1.1", 0));  // a keep-alive of 0 would spin its timer
  EXPECT_EQ(tunnel_->state(), TUNNEL_CONNECTING);
  EXPECT_TRUE(fake_lease().configs.empty());
  // A minute is twice the default interval, so a timer started by the refused reply would have
  // shown up.
  advance(60000);
  EXPECT_EQ(keepalives(), 0);
  EXPECT_TRUE(stops_.empty());
  // A later good reply configures it.
  link()->receive_text(hello_reply());
  EXPECT_EQ(fake_lease().configs.size(), 1u);
}

TEST_F(TunnelTest, LostLinkIsRetriedEveryTwoSecondsAndTenFailuresGive33) {
  bring_up();
  FakeLink* l = link();
  // Losing an established link is not a stop: the state stays connected and the configuration
  // stays in place while the tunnel retries.
  l->fail(33);
  EXPECT_EQ(tunnel_->state(), TUNNEL_CONNECTED);
  for (int attempt = 1; attempt <= 10; attempt++) {
    advance(1999);
    ASSERT_TRUE(stops_.empty()) << "stopped before attempt " << attempt;
    // The first connect() accounts for one init, so the count before attempt n is n and after it n
    // + 1. The same link object is initialised again, which is why l stays usable throughout.
    EXPECT_EQ(l->inits, attempt) << "attempt " << attempt << " too early";
    advance(1);
    EXPECT_EQ(l->inits, attempt + 1) << "attempt " << attempt;
    EXPECT_EQ(tunnel_->reuse_count(), attempt);
    // Code 32 would end a first connection at once, but during a reconnection it counts as one
    // failed attempt. After the tenth, the owner is told 33, the original loss, and not 32.
    l->fail(32);  // the gateway cannot be reached
    if (attempt < 10) {
      EXPECT_TRUE(stops_.empty());
    }
  }
  run();
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0].first, 33u);
  EXPECT_EQ(stops_[0].second, reason_text(33));
  EXPECT_EQ(fake_lease().releases, 1);
  EXPECT_EQ(fake_lease().live, 0);
}

// A client_hello sent after a reconnection asks for the leased address with keep_address true.
// hello_again confirms it, so only the bindings are refreshed, and the adapter is neither released
// nor configured anew.
TEST_F(TunnelTest, ReconnectKeepsTheAddressAndHelloAgainResetsTheCount) {
  bring_up();
  FakeLink* l = link();
  l->fail(33);
  advance(2000);
  l->fail(32);
  advance(2000);
  EXPECT_EQ(tunnel_->reuse_count(), 2);
  l->establish();
  const std::string hello = l->texts().back();
  EXPECT_NE(hello.find("\t\t:ipaddr (10.1.1.1)\n\t\t:keep_address (true)\n"), std::string::npos) << hello;
  l->receive_text(kHelloAgain);
  EXPECT_EQ(tunnel_->reuse_count(), 0);
  EXPECT_EQ(fake_lease().binding_changes, 1);
  EXPECT_EQ(fake_lease().configs.size(), 1u) << "nothing is configured again";
  EXPECT_EQ(fake_lease().releases, 0);
  // The count starts again: ten more attempts before the tunnel gives up.
  l->fail(33);
  // Nine failures stay under the limit of ten. Had the two attempts before hello_again still
  // counted, the total would be eleven and the tunnel would have stopped.
  for (int i = 0; i < 9; i++) {
    advance(2000);
    l->fail(32);
  }
  run();
  EXPECT_TRUE(stops_.empty());
}

// With no configuration to preserve there is no retry, unlike a link lost after the tunnel was
// connected.
TEST_F(TunnelTest, FirstConnectionThatCannotBeMadeStopsWith32AtOnce) {
  tunnel_->connect(params());
  link()->fail(32);
  run();
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0].first, 32u);
  EXPECT_EQ(qtest::fake_links().back(), nullptr) << "the link was deleted";
}

TEST_F(TunnelTest, OtherLinkFailuresStopWithTheirCode) {
  for (int code : {30, 31, 34, 38}) {
    // The status callback deleted the previous tunnel, so each further code needs a new one.
    if (!tunnel_) tunnel_ = ssl_tunnel_new(on_status, on_established, this);
    tunnel_->connect(params());
    link()->fail(code);
    run();
    ASSERT_EQ(stops_.size(), 1u) << code;
    EXPECT_EQ(stops_[0].first, static_cast<vell_client_reas_code>(code));
    stops_.clear();
  }
}

TEST_F(TunnelTest, GatewayDisconnectReachesTheOwnerWithItsText) {
  bring_up();
  link()->receive_text("(disconnect\n\t:code (453)\n\t:message (\"Your session has expired.\")\n)\n");
  // This failure arrives while the stop is already pending. It must neither report a second stop
  // nor start the two-second retry.
  link()->fail(33);  // the gateway closes the connection after its message
  run();
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], std::make_pair(static_cast<vell_client_reas_code>(453), std::string("Your session has expired.")));
  // The log names the code's own text; the owner gets the gateway's.
  EXPECT_TRUE(logged("ssl_tunnel::tunnel_stop: error: VPN Gateway reset all connections.")) << log();
  EXPECT_FALSE(logged("error: Your session has expired.")) << log();
  EXPECT_EQ(fake_lease().releases, 1);
  // Longer than the retry delay of 2000 ms, so a leftover reconnection timer would have fired.
  advance(3000);
  EXPECT_EQ(qtest::fake_links().back(), nullptr) << "no reconnection after the gateway's disconnect";
}

// Once the stop is scheduled, neither a configuration that completes nor a
// late hello_reply reports the tunnel as established.
TEST_F(TunnelTest, NothingIsEstablishedOnceTheStopIsScheduled) {
  tunnel_->connect(params());
  link()->establish();
  link()->receive_text(hello_reply());
  // This only schedules the stop, which runs at run() below. The two calls that follow fall into
  // the gap between.
  link()->receive_text("(disconnect :code (453) :message (bye))");
  fake_lease().complete(0);
  link()->receive_text(hello_reply());
  run();
  EXPECT_TRUE(established_.empty());
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0].first, static_cast<vell_client_reas_code>(453));
}

// An empty message falls back to the text of the code, so the owner still gets something to show.
TEST_F(TunnelTest, GatewayDisconnectWithoutTextGivesTheCodesText) {
  bring_up();
  link()->receive_text("(disconnect :code (28) :message ())");
  run();
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0].second, reason_text(28));
}

// The order matters: the gateway's message has to be sent while the link is still open, then the
// link is closed cleanly, and the owner hears of it later from the loop.
TEST_F(TunnelTest, UserDisconnectSendsTheMessageThenClosesCleanly) {
  bring_up();
  FakeLink* l = link();
  tunnel_->tunnel_disconnect(28, "User has disconnected.");
  EXPECT_EQ(l->texts().back(), "(disconnect\n\t:code (28)\n\t:message (\"User has disconnected.\")\n)\n");
  EXPECT_EQ(l->clean_disconnects, 1);
  EXPECT_TRUE(stops_.empty()) << "the stop runs from the loop";
  run();
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], std::make_pair(static_cast<vell_client_reas_code>(28), std::string("User has disconnected.")));
  EXPECT_EQ(fake_lease().releases, 1);
}

TEST_F(TunnelTest, UserDisconnectDuringReconnectionStopsAtOnce) {
  bring_up();
  FakeLink* l = link();
  l->fail(33);
  tunnel_->tunnel_disconnect(28, "User has disconnected.");
  // The link is already down, so there is no connection to close cleanly and the stop is scheduled
  // directly.
  EXPECT_EQ(l->clean_disconnects, 0);
  run();
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0].first, 28u);
  advance(2000);  // the pending reconnection went with the tunnel
}

// The parenthesis is left open, so the payload does not parse. The code is the one a user's
// disconnect carries; the text tells the two apart.
TEST_F(TunnelTest, UnparsableControlPayloadEndsTheTunnelWith28) {
  bring_up();
  link()->receive_text("(hello_reply :version");
  run();
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], std::make_pair(static_cast<vell_client_reas_code>(28), std::string("Empty packet received")));
}

// The first three cases fail while the hello_reply is being handled, so no completion follows. The
// last one gets through the setup and fails when the completion reports a nonzero result.
TEST_F(TunnelTest, ConfigurationFailuresStopWithTheirCodes) {
  struct Case {
    const char* label;
    void (*setup)();
    int completion;  // -1: none
    vell_client_reas_code code;
  };
  const Case cases[] = {
      {"allocation", [] { fake_lease().allocate_fails = true; }, -1, 36},
      {"route", [] { fake_lease().route_fails = true; }, -1, 37},
      {"connect", [] { fake_lease().connect_fails = true; }, -1, 37},
      {"completion", [] {}, 1, 44},
  };
  for (const Case& c : cases) {
    // Must come before setup(), which sets its failure flag in this same lease double.
    qtest::reset_fake_lease();
    stops_.clear();
    if (!tunnel_) tunnel_ = ssl_tunnel_new(on_status, on_established, this);
    c.setup();
    tunnel_->connect(params());
    link()->establish();
    link()->receive_text(hello_reply());
    if (c.completion >= 0) fake_lease().complete(c.completion);
    run();
    ASSERT_EQ(stops_.size(), 1u) << c.label;
    EXPECT_EQ(stops_[0].first, c.code) << c.label;
    EXPECT_EQ(fake_lease().live, 0) << c.label << ": every allocated link is released";
    EXPECT_TRUE(established_.empty()) << c.label;
  }
  // The double was last reset at the start of the completion case, so this says that a failed
  // completion leaves the adapter loaded.
  EXPECT_EQ(fake_lease().unloads, 0);
  qtest::reset_fake_lease();
  fake_lease().connect_fails = true;
  tunnel_ = ssl_tunnel_new(on_status, on_established, this);
  tunnel_->connect(params());
  link()->establish();
  link()->receive_text(hello_reply());
  // Checked without run(), so the unload and load happen while the reply is handled and not as
  // part of the stop.
  EXPECT_EQ(fake_lease().unloads, 1) << "a failed connect resets the adapter";
  EXPECT_EQ(fake_lease().loads, 1);
}

TEST_F(TunnelTest, NoLinkStopsWith35AndDeletingTheTunnelCancelsThePendingStop) {
  // With true, the factory yields no link, which connect() turns into code 35.
  qtest::install_fake_links(true);
  tunnel_->connect(params());
  EXPECT_TRUE(stops_.empty()) << "the stop runs from the loop";
  delete tunnel_;  // before its 0 ms stop timer ran
  tunnel_ = nullptr;
  run();
  EXPECT_TRUE(stops_.empty()) << "a deleted tunnel reports nothing";

  tunnel_ = ssl_tunnel_new(on_status, on_established, this);
  tunnel_->connect(params());
  run();
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0].first, 35u);
}

// Here the factory does deliver a link, but its init returns -1. That gets its own code, 43, apart
// from the 35 for no link at all.
TEST_F(TunnelTest, LinkInitFailureStopsWith43) {
  qtest::install_fake_links();
  tunnel_link_set_factory([](Tunnel_params*, void* t, tunnel_link_established_cb e, tunnel_link_failure_cb f,
                             tunnel_link_packet_cb p) -> tunnel_link* {
    FakeLink* l = new FakeLink(t, e, f, p);
    l->init_result = -1;
    // Kept in the same list as the other doubles. The tunnel owns the link it is given and deletes
    // it when it stops.
    qtest::fake_links().push_back(l);
    return l;
  });
  tunnel_->connect(params());
  run();
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0].first, 43u);
}

// A gateway may answer a reconnection with a new lease. The old adapter link must be released
// first, or two would be live; the lease double counts both sides. The new lease is reported as
// established a second time.
TEST_F(TunnelTest, SecondHelloReplyReleasesTheFirstConfigurationAndLeaksNothing) {
  bring_up();
  link()->fail(33);
  advance(2000);
  link()->establish();
  link()->receive_text(hello_reply("10.1.1.7"));  // a new lease instead of hello_again
  EXPECT_EQ(fake_lease().releases, 1) << "the old link is released before the new one";
  ASSERT_EQ(fake_lease().configs.size(), 2u);
  EXPECT_EQ(fake_lease().live, 1);
  EXPECT_EQ(dotted(fake_lease().configs[1].if_config.address), "10.1.1.7");
  EXPECT_EQ(tunnel_->reuse_count(), 0);
  fake_lease().complete(0);
  ASSERT_EQ(established_.size(), 2u);
  EXPECT_EQ(dotted(established_[1].address), "10.1.1.7");
}

// Until the first configuration completes, a second reply is dropped without a release, so the
// completion still belongs to 10.1.1.1.
TEST_F(TunnelTest, HelloReplyWhileConfiguringIsNotApplied) {
  tunnel_->connect(params());
  link()->establish();
  link()->receive_text(hello_reply());
  link()->receive_text(hello_reply("10.1.1.7"));
  EXPECT_EQ(fake_lease().configs.size(), 1u);
  EXPECT_EQ(fake_lease().releases, 0);
  fake_lease().complete(0);
  ASSERT_EQ(established_.size(), 1u);
  EXPECT_EQ(dotted(established_[0].address), "10.1.1.1");
}

// A new cookie is sent over the existing link and keeps the address. Before the tunnel is
// connected the call sends nothing, which is why the count stays at the one initial client_hello.
TEST_F(TunnelTest, ReauthenticationSendsANewClientHello) {
  tunnel_->connect(params());
  link()->establish();
  tunnel_->reauthenticate("NEW-COOKIE");
  EXPECT_EQ(link()->texts().size(), 1u) << "not connected yet: nothing is sent";
  link()->receive_text(hello_reply());
  fake_lease().complete(0);
  tunnel_->reauthenticate("NEW-COOKIE");
  const std::string hello = link()->texts().back();
  EXPECT_EQ(hello.rfind("(client_hello", 0), 0u);
  EXPECT_NE(hello.find("\t:cookie (NEW-COOKIE)\n"), std::string::npos) << hello;
  EXPECT_NE(hello.find("\t\t:ipaddr (10.1.1.1)\n\t\t:keep_address (true)\n"), std::string::npos);
  EXPECT_FALSE(logged("NEW-COOKIE"));
}

TEST_F(TunnelTest, ProxyCredentialsGoToTheLinkOrTheGatewayIsTriedDirectly) {
  tunnel_->connect(params(ip("10.0.0.3")));
  gui2d_proxy_creds_rp creds{};
  // The lengths leave out the terminating null: 3 for "bob", 2 for "pw".
  creds.user_length = 3;
  creds.password_length = 2;
  strcpy(creds.user, "bob");
  strcpy(creds.password, "pw");
  tunnel_->proxy_authentication(&creds);
  EXPECT_EQ(link()->credentials, std::vector<std::string>{"bob:pw"});
  EXPECT_EQ(link()->direct_connects, 0);
  link()->proxy_result = 0;  // the proxy refused them
  tunnel_->proxy_authentication(&creds);
  EXPECT_EQ(link()->direct_connects, 1);
  // Zero lengths mean no credentials: the link is not asked to use them, so its list stays at two
  // entries, and the gateway is tried directly.
  gui2d_proxy_creds_rp none{};
  tunnel_->proxy_authentication(&none);
  EXPECT_EQ(link()->direct_connects, 2);
  EXPECT_EQ(link()->credentials.size(), 2u);
}

TEST_F(TunnelTest, PacketsBothWays) {
  tunnel_->connect(params());
  link()->establish();
  link()->receive(2, std::string("\x45\0\0\x14", 4));
  EXPECT_TRUE(fake_lease().packets.empty()) << "not injected while not connected";
  link()->receive_text(hello_reply());
  fake_lease().complete(0);
  // The packet contains zero bytes, so its length is given explicitly: 4 header bytes plus 22
  // characters make 26.
  const std::string packet("\x45\x00\x00\x1c-rest-of-the-ip-packet", 26);
  link()->receive(2, packet);
  ASSERT_EQ(fake_lease().packets.size(), 1u);
  EXPECT_EQ(fake_lease().packets[0], packet);
  link()->receive(7, "x");  // an unknown frame type is ignored
  EXPECT_TRUE(logged("Unknown ssl_tunnel state (7)"));

  // From the adapter: the frame header goes into the 20 bytes of headroom.
  std::string buffer(20, '\0');
  buffer += packet;
  // The size covers headroom and packet, 46 bytes here, and the last field says where the packet
  // starts. The frame that is sent must carry the 26 packet bytes alone.
  vnk_packet_desc desc{buffer.data(), static_cast<int>(buffer.size()), 20};
  size_t before = link()->frames.size();
  ssl_tunnel_adapter_packet_cb(tunnel_, &desc);
  ASSERT_EQ(link()->frames.size(), before + 1);
  EXPECT_EQ(link()->frames.back().type, 2);
  EXPECT_EQ(link()->frames.back().headroom, 20);
  EXPECT_EQ(link()->frames.back().payload, packet);
}

// A UDP or TCP packet from a local port, with 20 bytes of headroom.
std::string ip_packet(int protocol, std::uint16_t source_port) {
  std::string b(20, '\0');
  std::string h(20, '\0');
  h[0] = 0x45;
  h[9] = static_cast<char>(protocol);
  b += h;
  char port[2];
  plat::bytes::put_be16(port, source_port);
  b.append(port, 2);
  b += std::string(6, '\0');
  return b;
}

// With the flag set, the tunnel finds the process that owns a packet's source port and passes the
// packet only if that process is marked. The test walks through no port, no owner, an unmarked
// owner and a marked owner.
TEST_F(TunnelTest, OnlyKilnProcessesPassWhenTheFlagIsSet) {
  bring_up();
  tunnel_->SetAllowOnlyPacketsFromKiln(1);
  // Takes the packet by value because the descriptor needs writable bytes, headroom included. A
  // growing frame count is the sign that the packet went through.
  auto sends = [&](std::string packet) {
    size_t before = link()->frames.size();
    vnk_packet_desc desc{packet.data(), static_cast<int>(packet.size()), 20};
    ssl_tunnel_adapter_packet_cb(tunnel_, &desc);
    return link()->frames.size() > before;
  };
  // A UDP socket of this process.
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname() then reads back.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  // ICMP has no ports, so no owner can be looked up for it.
  EXPECT_TRUE(sends(ip_packet(1, 0))) << "ICMP passes";
  // Port 9 is assumed unowned (discard).
  EXPECT_FALSE(sends(ip_packet(17, 9))) << "a port no process owns is dropped";
  EXPECT_FALSE(sends(ip_packet(17, port))) << "this process is not in the workspace";
  // The workspace marks its processes with an event named after the pid.
  char name[64];
  // The pid is written in lowercase hex without padding: pid 4660 gives Global\DRELMOK_1234.
  snprintf(name, sizeof name, "Global\\DRELMOK_%x", static_cast<unsigned>(getpid()));
  // Created unsignalled, so it is the event's existence that marks the process. The handle must
  // stay open until the packet has been sent.
  plat::HANDLE mark = plat::create_event(nullptr, plat::TRUE, plat::FALSE, name);
  ASSERT_NE(mark, nullptr);
  EXPECT_TRUE(sends(ip_packet(17, port)));
  plat::close_handle(mark);
  close(s);

  tunnel_->SetAllowOnlyPacketsFromKiln(0);
  EXPECT_TRUE(sends(ip_packet(17, 9))) << "without the flag everything passes";
}

TEST_F(TunnelTest, ReadOnlyBindingOrderMonitoringFromTheServiceKey) {
  // Only the value 1 turns the flag on; 7 counts as off, not as true.
  for (auto [value, expected] : {std::pair<plat::DWORD, int>{1, 1}, {0, 0}, {7, 0}}) {
    qtest::reset_fake_lease();
    if (!tunnel_) tunnel_ = ssl_tunnel_new(on_status, on_established, this);
    // Set after the tunnel was created and before it connects, so the value must be read later
    // than in the constructor.
    ASSERT_EQ(VoskDbSetDword(1, "", "ReadOnlyBindingOrderMonitoring", value), 0);
    bring_up();
    ASSERT_EQ(fake_lease().readonly_flags.size(), 1u);
    EXPECT_EQ(fake_lease().readonly_flags[0], expected) << value;
    delete tunnel_;
    tunnel_ = nullptr;
    established_.clear();
  }
}

TEST_F(TunnelTest, ProxyReplacementInstallsTheDomainAndTheDestructorRestores) {
  tunnel_->connect(params(0, 1));
  link()->establish();
  link()->receive_text(hello_reply());
  fake_lease().complete(0);
  EXPECT_EQ(qtest::fake_proxy_calls(),
            (std::vector<std::string>{"new", "peer c0000201",
                                      "set 0a020000/fffffe00 0a090005/ffffffff 0a090006/fffffffe 0a09000a/ffffffff "
                                      "0a090008/fffffffe"}));
  ASSERT_EQ(established_.size(), 1u);
  delete tunnel_;
  tunnel_ = nullptr;
  EXPECT_EQ(qtest::fake_proxy_calls().size(), 5u);
  EXPECT_EQ(qtest::fake_proxy_calls()[3], "restore");
  EXPECT_EQ(qtest::fake_proxy_calls()[4], "delete");
}

// A second lease after a reconnection replaces the proxy settings anew: the
// previous image puts the user's settings back before it goes, so the new
// image stores those and the destructor's restore brings them back. An image
// that cannot put them back is kept for that final restore.
TEST_F(TunnelTest, SecondHelloReplyRestoresThePreviousProxyImageBeforeReplacingAgain) {
  const std::string set1 =
      "set 0a020000/fffffe00 0a090005/ffffffff 0a090006/fffffffe 0a09000a/ffffffff 0a090008/fffffffe";
  struct Case {
    const char* label;
    int restore_result;
    std::vector<std::string> after_second;  // calls once the second lease is configured
  } cases[] = {
      {"restored", PRX_RESTORED, {"restore", "delete", "new", "peer c0000201", set1}},
      {"restore fails", PRX_FAILED, {"restore"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qtest::reset_fake_lease();
    qtest::fake_proxy_calls().clear();
    qtest::fake_proxy_restore_result() = c.restore_result;
    if (!tunnel_) tunnel_ = ssl_tunnel_new(on_status, on_established, this);
    tunnel_->connect(params(0, 1));
    link()->establish();
    link()->receive_text(hello_reply());
    fake_lease().complete(0);
    ASSERT_EQ(qtest::fake_proxy_calls(), (std::vector<std::string>{"new", "peer c0000201", set1}));
    // Cleared so that the later comparison covers just the calls made for the second lease.
    qtest::fake_proxy_calls().clear();

    link()->fail(33);
    advance(2000);
    link()->establish();
    link()->receive_text(hello_reply("10.1.1.7"));
    EXPECT_TRUE(qtest::fake_proxy_calls().empty()) << "nothing changes before the new lease is configured";
    fake_lease().complete(0);
    EXPECT_EQ(qtest::fake_proxy_calls(), c.after_second);
    qtest::fake_proxy_calls().clear();

    // Lets the final restore succeed. In both cases one image is left at this point, the new one
    // or the kept one, so the destructor makes the same two calls.
    qtest::fake_proxy_restore_result() = PRX_RESTORED;
    delete tunnel_;
    tunnel_ = nullptr;
    EXPECT_EQ(qtest::fake_proxy_calls(), (std::vector<std::string>{"restore", "delete"}));
    established_.clear();
  }
  EXPECT_TRUE(logged("failed to restore the previous proxy settings"));
}

// The rebind thread binds the file-sharing server again and is joined by
// the destructor (TSAN).
TEST_F(TunnelTest, RebindThreadRunsAfterConfigurationAndIsJoined) {
  ASSERT_EQ(VoskDbSetDword(1, "parameters", "rebind_ms", 500), 0);
  bring_up();
  delete tunnel_;  // joins the thread
  tunnel_ = nullptr;
  // Read after the join, so the thread has finished and its list needs no lock. The unbind must
  // come before the bind for the server to be bound afresh.
  EXPECT_EQ(qtest::fake_bind_calls(), (std::vector<std::string>{"unbind ms_server zq_vnk", "bind ms_server zq_vnk"}));
}

}  // namespace
