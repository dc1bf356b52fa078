// The tunnel with the real proxy image: a lease with automatic proxy
// replacement installs a PAC that sends the encryption domain direct, and
// the tunnel's end gives the user's settings back as they were.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/event/tevent.h"
#include "foundation/log/qxerror.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "service/link/tunnel_route.h"
#include "service/tunnel/ssl_tunnel.h"
#include "tests/service/proxyimg/proxy_fixture.h"
#include "tests/service/tunnel/tunnel_doubles.h"
#include "tests/support/fake_clock.h"
#include "tests/support/state_root.h"

namespace inet = plat::inet;
namespace reg = plat::reg;
using qtest::fake_lease;

namespace {

// Runs the tunnel and proxy image on the test's own thread, with a fake link and a fake clock, and
// judges them by the user's registry hive and the generated PAC. The test plays the gateway: it
// establishes the link, sends a hello reply and completes the lease by hand, and only then may the
// settings change. Timers fire only in run(), so a reconnection needs fail, advance, run and
// establish in that order.
std::uint32_t ip(const char* text) {
  in_addr a;
  EXPECT_EQ(inet_aton(text, &a), 1) << text;
  return ntohl(a.s_addr);
}

// The encryption domain 10.2.0.0-10.2.1.255 and 10.9.0.5-10.9.0.10.
std::string hello_reply(const std::string& ipaddr) {
  return "(hello_reply\n\t:version (1)\n\t:protocol_version (1)\n\t:HL (\n\t\t:ipaddr (" + ipaddr +
         ")\n\t\t:dns_servers (\n\t\t\t: (10.1.0.53)\n\t\t)\n\t\t:dns_suffix (\"corp.quillan.test\")\n\t)\n"
         "\t:range (\n\t\t: (\n\t\t\t:from (10.2.0.0)\n\t\t\t:to (10.2.0.255)\n\t\t)\n"
         "\t\t: (\n\t\t\t:from (10.2.1.0)\n\t\t\t:to (10.2.1.255)\n\t\t)\n\t\t: (\n\t\t\t:from (10.9.0.5)\n"
         "\t\t\t:to (10.9.0.10)\n\t\t)\n\t)\n\t:timeouts (\n\t\t:keepalive (10)\n\t\t:authentication (3600)\n"
         "\t)\n\t:optional (\n\t\t:subnet (255.255.255.0)\n\t\t:applications (\n\t\t\t: (\n"
         "\t\t\t\t:application (mail)\n\t\t\t)\n\t\t)\n\t)\n)\n";
}

class TunnelProxyTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    QxResetTopics();
    std::filesystem::create_directories(qtest::host_path(plat::folder_variable("LOCALAPPDATA")));
    sid_ = reg::user_sid(reg::effective_uid());
    qtest::reset_fake_lease();
    qtest::install_fake_links();
    set_use_proxy(0, 0);
    set_exclude_proxy_ip(0);
    // The fake clock is set before the tunnel exists, so its timers are measured on it from the
    // start.
    T_env_set_clock(T_env_default(), clock_.clock());
    tunnel_ = ssl_tunnel_new(on_status, on_established, this);
    ASSERT_NE(tunnel_, nullptr);
  }
  void TearDown() override {
    delete tunnel_;
    tunnel_ = nullptr;
    // Work that the deletion left to timers runs while the link factory and the event environment
    // are still there.
    run();
    tunnel_link_set_factory(nullptr);
    yxd_env_destroy(T_env_default());
    QxShutdown();
  }
  static int on_status(vell_client_reas_code, const char*, void* self) {
    TunnelProxyTest* t = static_cast<TunnelProxyTest*>(self);
    // The status callback ends the tunnel's life; clearing the pointer keeps TearDown from
    // deleting it twice.
    delete t->tunnel_;
    t->tunnel_ = nullptr;
    return 0;
  }
  static int on_established(hl_params*, void* self) {
    static_cast<TunnelProxyTest*>(self)->established_++;
    return 0;
  }
  Tunnel_params* params() {
    // calloc leaves the fields not set below at zero. The struct and its strings are handed to
    // connect(), and the test does not free them.
    Tunnel_params* p = static_cast<Tunnel_params*>(calloc(1, sizeof(Tunnel_params)));
    p->username = strdup("alice");
    p->passwd = strdup("COOKIE-1234");
    p->gw_res = strdup("gw.quillan.test");
    p->gw_ip = ip("192.0.2.1");
    p->gw_port = 443;
    p->is_automatic_proxy_replacement = 1;
    p->server_fingerprint = strdup("INCH SEA ANNE LONG AHEM TOUR");
    return p;
  }
  void run() {
    // Several passes give a timer that was set by another timer's callback its turn as well.
    for (int i = 0; i < 4; i++) T_event_run_timers(nullptr);
  }
  qtest::FakeLink* link() { return qtest::fake_links().empty() ? nullptr : qtest::fake_links().back(); }
  // The generated PAC routes the domain direct and the rest to the proxy.
  void expect_replaced() {
    const std::string url = qtest::user_proxy_url();
    ASSERT_EQ(url.rfind("file://", 0), 0u) << url;
    qtest::expect_routes(qtest::host_path(url.substr(7)),
                         {
                             {"http://10.2.1.7/", "10.2.1.7", "DIRECT"},
                             {"http://10.9.0.9/", "10.9.0.9", "DIRECT"},
                             {"http://10.9.0.11/", "10.9.0.11", "PROXY proxy.example:3128"},
                             {"http://198.51.100.9/", "198.51.100.9", "DIRECT"},
                             {"http://192.0.2.7/", "192.0.2.7", "PROXY proxy.example:3128"},
                         });
  }

  qtest::FakeClock clock_;
  ssl_tunnel* tunnel_ = nullptr;
  int established_ = 0;
  std::string sid_;
};

TEST_F(TunnelProxyTest, LeaseReplacesAndTheEndRestores) {
  qtest::set_user_proxy(inet::PROXY_TYPE_DIRECT | inet::PROXY_TYPE_PROXY, "proxy.example:3128", "198.51.100.9", "");
  const std::string hive = qtest::dump_hive(sid_);
  tunnel_->connect(params());
  link()->establish();
  link()->receive_text(hello_reply("10.1.1.1"));
  EXPECT_EQ(qtest::dump_hive(sid_), hive) << "nothing changes before the lease is configured";
  fake_lease().complete(0);
  ASSERT_EQ(established_, 1);
  expect_replaced();

  // A reconnection's new lease replaces again over the user's settings.
  link()->fail(33);
  // The reconnection is due after 2000 ms, and run() fires it, so link() below is looked up again
  // to get the new link.
  clock_.advance(2000);
  run();
  link()->establish();
  link()->receive_text(hello_reply("10.1.1.7"));
  fake_lease().complete(0);
  expect_replaced();

  delete tunnel_;
  tunnel_ = nullptr;
  // Equality after two replacements also shows that the second one did not take the first one's
  // PAC for the user's own settings. No run() comes before the dump, so the restore must happen
  // within the deletion.
  EXPECT_EQ(qtest::dump_hive(sid_), hive);
}

}  // namespace
