// ProxyEntity against real proxies started by the tests on loopback: squid
// with basic_ncsa_auth and with ntlm_fake_auth, tinyproxy with BasicAuth,
// each tunnelling to openssl s_server, whose TLS the test then speaks over
// the tunnel with OpenSSL; and the whole NTLM exchange against a scripted
// proxy that rejects the logged-on user's credentials.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/log/qxerror.h"
#include "foundation/os/base64.h"
#include "platform/cert/cert.h"
#include "platform/ntlm/ntlm.h"
#include "platform/reg/reg.h"
#include "service/tls/zqwinssl.h"
#include "tests/platform/ntlm/ntlm_fixture.h"
#include "tests/service/proxy/proxy_harness.h"
#include "tests/service/proxy/proxy_peers.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

using namespace proxytest;

namespace {

// The link's part after a 200, reduced to a check: TLS over the tunnel with
// the service's transport, the gateway's chain verified against the ROOT
// store for "localhost", then a GET that s_server -www answers.
struct TlsOverTunnel {
  enum { CONN_INIT = 1, READY = 2, DATA = 3 };
  zqWinSSLparams* params = nullptr;
  int connect_rc = 99;
  int verify_status = -2;
  std::string cn;
  std::string received;
  int ended = 0;

  ~TlsOverTunnel() { zqWinSSLparams_Free(params); }

  static int handler(yxasync_conn* conn, void* data, int length) {
    auto* t = static_cast<TlsOverTunnel*>(conn->opaque);
    switch (conn->state) {
      case CONN_INIT:
        t->connect_rc = zqWinSSL_yxasync_connect(conn, t->params, READY);
        return t->connect_rc == 0 ? 1 : -1;
      case READY: {
        const char* cn = zqWinSSL_get_cn(conn);
        t->cn = cn ? cn : "";
        t->verify_status = zqWinSSL_get_verify_status(conn);
        conn->state = DATA;
        const char get[] = "GET / HTTP/1.0\r\n\r\n";
        if (yxasync_conn_send(conn, get, sizeof get - 1) != 0) return -1;
        yxasync_set_flags(conn, YXASYNC_PARTIAL);
        return yxasync_conn_get(conn, 0x10000) == 0 ? 1 : -1;
      }
      case DATA:
        if (data && length > 0) {
          t->received.append(static_cast<char*>(data), static_cast<size_t>(length));
          yxasync_conn_reset_read(conn);
        }
        return 1;
      default:
        return -1;
    }
  }
  static void end(yxasync_conn* conn) {
    auto* t = static_cast<TlsOverTunnel*>(conn->opaque);
    if (t) t->ended++;
    yxtest::loop_done();
  }
  // Installs itself as the connection's owner, as the link does.
  void take(yxasync_conn* conn) {
    params = zqWinSSLparams_New(30, "localhost", 0, nullptr, nullptr);
    conn->opaque = this;
    conn->handler = handler;
    conn->end_handler = end;
    conn->state = CONN_INIT;
    yxasync_set_flags(conn, YXASYNC_VOLATILE);
    if (handler(conn, nullptr, 0) <= 0) yxasync_end_conn(conn);
  }
  std::string first_line() const { return received.substr(0, received.find("\r\n")); }
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ProxySystemTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    QTEST_REQUIRE_ROOT();
    log_ = root() + "/proxy.log";
    QxSetLog(log_.c_str());
    QxSetTopic("proxy_authentication", QX_LEVEL_INFO, 5);
    ASSERT_TRUE(gateway_.start());
    std::filesystem::create_directories(plat::cert::root_store_dir());
    std::filesystem::copy_file(gateway_.root_cert(), plat::cert::root_store_dir() + "/root.pem");
  }
  // The harness hands a 200's connection to the TLS check.
  void tls_through(Harness& h) { h.on_connected = [this](yxasync_conn* c) { tls_.take(c); }; }
  void expect_tls_done() {
    EXPECT_EQ(tls_.connect_rc, 0);
    EXPECT_EQ(tls_.cn, "localhost");
    EXPECT_EQ(tls_.verify_status, 0);
    EXPECT_EQ(tls_.first_line(), "HTTP/1.0 200 ok");
    EXPECT_EQ(tls_.ended, 1);
  }
  TlsOverTunnel tls_;
  void TearDown() override {
    QxSetLog(nullptr);
    QxResetTopics();
  }
  // The logged-on users' credentials: the service's own entry.
  void write_logon_credentials(const std::string& text) {
    std::string path = plat::ntlm::logon_credentials_path();
    qtest::write_file(path, text);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
  // Polls a log that its daemon writes when a transaction ends.
  static bool wait_for(const std::function<std::string()>& read, const std::string& what, int times = 1) {
    for (int i = 0; i < 500; ++i) {
      if (count(read(), what) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool wait_log(const std::string& what, int times = 1) {
    return wait_for([this] { return qtest::read_file(log_); }, what, times);
  }
  std::string log_;
  // NTLM through squid that cannot start for want of credentials: one result,
  // not connected, and squid never saw the service's account.
  void expect_ntlm_not_started(Squid& squid) {
    ASSERT_TRUE(squid.start()) << squid.cache_log();
    Harness h;
    h.run(squid.port(), gateway_.port());
    EXPECT_EQ(h.results, 1);
    EXPECT_FALSE(h.connected);
    EXPECT_TRUE(wait_log("AcquireCreds failed: 8009030E"));
    EXPECT_EQ(squid.access_log().find("svc"), std::string::npos) << squid.access_log();
  }
  TlsServer gateway_;
};

TEST_F(ProxySystemTest, SquidBasicAsksForCredentialsThenTunnelsTls) {
  Squid squid(Squid::BASIC, {"alice:s3cret word"});
  ASSERT_TRUE(squid.start()) << squid.cache_log();
  Harness h;
  tls_through(h);
  h.credentials = {{"alice", "s3cret word"}};
  h.run(squid.port(), gateway_.port());
  EXPECT_EQ(h.auth_requests, 1);
  ASSERT_EQ(h.results, 1);
  ASSERT_TRUE(h.connected);
  expect_tls_done();
  EXPECT_TRUE(wait_for([&] { return squid.access_log(); }, "TCP_TUNNEL/200"));
  EXPECT_NE(squid.access_log().find(" alice "), std::string::npos);
  EXPECT_EQ(qtest::read_file(log_).find("s3cret"), std::string::npos);
}

TEST_F(ProxySystemTest, SquidBasicEndsAfterThreeBadCredentialSets) {
  Squid squid(Squid::BASIC, {"alice:s3cret"});
  ASSERT_TRUE(squid.start()) << squid.cache_log();
  Harness h;
  h.credentials = {{"alice", "bad1"}, {"alice", "bad2"}, {"alice", "bad3"}, {"alice", "s3cret"}};
  h.run(squid.port(), gateway_.port());
  EXPECT_EQ(h.auth_requests, 3);
  EXPECT_EQ(h.entity.authSent(), 3);
  EXPECT_EQ(h.results, 1);
  EXPECT_FALSE(h.connected);
  EXPECT_TRUE(wait_log("Exceeded maximum authentication failures (3)"));
  // The first request without credentials and the three sets.
  EXPECT_TRUE(wait_for([&] { return squid.access_log(); }, "TCP_DENIED/407", 4)) << squid.access_log();
}

TEST_F(ProxySystemTest, TinyproxyBasicTunnelsTls) {
  Tinyproxy tiny("alice", "s3cret");
  ASSERT_TRUE(tiny.start()) << tiny.log();
  Harness h;
  tls_through(h);
  h.credentials = {{"alice", "s3cret"}};
  h.run(tiny.port(), gateway_.port());
  EXPECT_EQ(h.auth_requests, 1);
  ASSERT_EQ(h.results, 1);
  ASSERT_TRUE(h.connected) << tiny.log();
  expect_tls_done();
}

TEST_F(ProxySystemTest, SquidNtlmWithTheLoggedOnUsersCredentials) {
  write_logon_credentials("root CORP\\svc service-pw\n");
  Squid squid(Squid::NTLM);
  ASSERT_TRUE(squid.start()) << squid.cache_log();
  Harness h;
  tls_through(h);
  h.run(squid.port(), gateway_.port());
  EXPECT_EQ(h.auth_requests, 0);
  ASSERT_EQ(h.results, 1);
  ASSERT_TRUE(h.connected) << qtest::read_file(log_);
  EXPECT_TRUE(wait_log("NTLM auth flag set"));
  expect_tls_done();
  // ntlm_fake_auth takes the user from the AUTHENTICATE message.
  EXPECT_TRUE(wait_for([&] { return squid.access_log(); }, "TCP_TUNNEL/200")) << squid.access_log();
  EXPECT_NE(squid.access_log().find("svc"), std::string::npos) << squid.access_log();
}

TEST_F(ProxySystemTest, SquidNtlmWithoutLoggedOnCredentialsFails) {
  Squid squid(Squid::NTLM);
  expect_ntlm_not_started(squid);
}

// The shell is set but no shell process runs (nobody logged on, 18 from
// acting as the user): NTLM goes on with the service's own entry.
TEST_F(ProxySystemTest, SquidNtlmAsTheServiceWhenNoShellProcessRuns) {
  write_logon_credentials("root CORP\\svc service-pw\n");
  plat::reg::HKEY key = nullptr;
  ASSERT_EQ(plat::reg::create_key(plat::reg::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                                  0, plat::reg::KEY_ALL_ACCESS, &key, nullptr),
            0u);
  const char shell[] = "quillan-no-such-shell.exe";
  ASSERT_EQ(plat::reg::set_value(key, "Shell", plat::reg::REG_SZ, shell, sizeof shell), 0u);
  plat::reg::close_key(key);
  Squid squid(Squid::NTLM);
  ASSERT_TRUE(squid.start()) << squid.cache_log();
  Harness h;
  tls_through(h);
  h.run(squid.port(), gateway_.port());
  ASSERT_EQ(h.results, 1);
  ASSERT_TRUE(h.connected) << qtest::read_file(log_);
  expect_tls_done();
  EXPECT_EQ(qtest::read_file(log_).find("could not act as the logged-on user"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return squid.access_log(); }, "TCP_TUNNEL/200")) << squid.access_log();
  EXPECT_NE(squid.access_log().find("svc"), std::string::npos) << squid.access_log();
}

// A user is logged on but acting as them fails (here: the shell setting
// cannot be read): NTLM is not tried with the service's own identity.
TEST_F(ProxySystemTest, SquidNtlmIsNotTriedAsTheServiceWhenActingAsTheUserFails) {
  write_logon_credentials("root CORP\\svc service-pw\n");
  plat::reg::HKEY key = nullptr;
  ASSERT_EQ(plat::reg::create_key(plat::reg::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                                  0, plat::reg::KEY_ALL_ACCESS, &key, nullptr),
            0u);
  std::string oversized(600, 'x');
  ASSERT_EQ(plat::reg::set_value(key, "Shell", plat::reg::REG_BINARY, oversized.data(),
                                 static_cast<plat::DWORD>(oversized.size())),
            0u);
  plat::reg::close_key(key);
  Squid squid(Squid::NTLM);
  expect_ntlm_not_started(squid);
  EXPECT_TRUE(wait_log("could not act as the logged-on user"));
}

// The NTLM token of a request head, decoded.
ntlmtest::Bytes token_of(const std::string& head) {
  size_t at = head.find("Proxy-Authorization: NTLM ");
  if (at == std::string::npos) return {};
  at += 26;
  std::string b64 = head.substr(at, head.find("\r\n", at) - at);
  char* out = nullptr;
  size_t len = 0, cap = 0;
  if (base64_decode_alloc(b64.data(), b64.size(), &out, &len, &cap) != 0) return {};
  ntlmtest::Bytes b(out, out + len);
  std::free(out);
  return b;
}

std::string b64_of(const ntlmtest::Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                                                 static_cast<int>(b.size()))));
  return out;
}

// The whole exchange: a 407 offering NTLM; the logged-on user's NEGOTIATE,
// a CHALLENGE whose body comes in a later write, the AUTHENTICATE, refused;
// the control's "CORP\alice" then goes through the same on a new
// connection and gets the 200.
TEST_F(ProxySystemTest, NtlmExchangeFallsBackToTypedDomainCredentials) {
  write_logon_credentials("root CORP\\svc service-pw\n");
  ntlmtest::ChallengeSpec spec;
  std::string challenge = b64_of(ntlmtest::make_challenge(spec));
  const std::string body = "<html>challenge body</html>";
  ScriptedProxy* proxy = nullptr;
  auto ntlm_round = [&](Peer& p, bool accept) {
    proxy->record(p.read_head());
    p.send("HTTP/1.1 407 Proxy Authentication Required\r\n"
           "Proxy-Authenticate: NTLM " + challenge + "\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n"
           "Proxy-Connection: keep-alive\r\n\r\n");
    // The body comes apart from the head: it must not be taken as the
    // next answer.
    wait_log("reached the end of proxy reply", static_cast<int>(proxy->requests().size()));
    p.send(body);
    proxy->record(p.read_head());
    if (accept) {
      p.send("HTTP/1.1 200 Connection established\r\n\r\n");
      if (p.read_some(20) == "PING") p.send("HELLO");
    } else {
      p.send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
             "Content-Length: 0\r\n\r\n");
    }
    p.wait_closed();
  };
  ScriptedProxy server({[&](Peer& p) {
                          proxy->record(p.read_head());
                          p.send("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 "Proxy-Authenticate: Basic realm=\"corp\"\r\n"
                                 "Proxy-Authenticate: NTLM\r\n"
                                 "Content-Length: 4\r\nConnection: close\r\n\r\nnope");
                        },
                        [&](Peer& p) { ntlm_round(p, false); }, [&](Peer& p) { ntlm_round(p, true); }});
  proxy = &server;
  Harness h;
  h.credentials = {{"CORP\\alice", "alice-pw"}};
  h.run(server.port(), 8443);

  EXPECT_EQ(h.auth_requests, 1);
  ASSERT_EQ(h.results, 1);
  ASSERT_TRUE(h.connected);
  EXPECT_EQ(h.exchange("PING", 5), "HELLO");
  EXPECT_TRUE(wait_log("User: alice, Domain: CORP"));

  std::vector<std::string> r = server.requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], basic_request(8443));
  for (size_t i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    ntlmtest::Bytes token = token_of(r[i]);
    EXPECT_EQ(r[i],
              "CONNECT 127.0.0.1:8443 HTTP/1.0\r\n"
              "User-Agent: Mozilla/5.0 (compatible; ZQFL 5.0; Windows NT 5.0)\r\n"
              "Host: 127.0.0.1\r\n"
              "Content-Length: 0\r\n"
              "Proxy-Connection: Keep-Alive\r\n"
              "Pragma: no-cache\r\n"
              "Proxy-Authorization: NTLM " + b64_of(token) + "\r\n\r\n");
    ASSERT_GE(token.size(), 12u);
    EXPECT_EQ(ntlmtest::get32(token, 8), i % 2 ? 1u : 3u);
  }
  ntlmtest::Bytes service = token_of(r[2]), alice = token_of(r[4]);
  EXPECT_EQ(ntlmtest::field(service, 36), ntlmtest::utf16(u"svc"));
  EXPECT_TRUE(ntlmtest::nt_response_proves(service, ntlmtest::ntowfv2(u"service-pw", u"SVC", u"CORP"),
                                           spec.server_challenge));
  EXPECT_EQ(ntlmtest::field(alice, 36), ntlmtest::utf16(u"alice"));
  EXPECT_EQ(ntlmtest::field(alice, 28), ntlmtest::utf16(u"CORP"));
  EXPECT_TRUE(ntlmtest::nt_response_proves(alice, ntlmtest::ntowfv2(u"alice-pw", u"ALICE", u"CORP"),
                                           spec.server_challenge));
  EXPECT_EQ(qtest::read_file(log_).find("alice-pw"), std::string::npos);
}

}  // namespace
