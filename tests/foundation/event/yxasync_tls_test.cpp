// TLS under a connection, against openssl s_server: the handshake as a
// pushed handler, the transport table replaced, and line reads of a page
// that arrives in records far larger than each read, so that most reads are
// answered from decrypted bytes select cannot see (the pending path).

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/event/yxasync.h"
#include "tests/foundation/event/tls_transport.h"
#include "tests/foundation/event/yxasync_support.h"
#include "tests/foundation/support/child_process.h"
#include "tests/support/netns.h"

using yxtest::Scene;

namespace {

constexpr int kResume = 42;

struct Server {
  std::string dir;
  std::unique_ptr<ftest::Child> child;
  std::uint16_t port = 0;

  Server() {
    char tmpl[] = "/tmp/yxasync-tls-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::string out;
    if (qtest::shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=gw "
                     "-days 1 -keyout " + dir + "/key.pem -out " + dir + "/cert.pem",
                     &out) != 0) {
      ADD_FAILURE() << out;
      return;
    }
    child = std::make_unique<ftest::Child>(
        "/usr/bin/openssl", std::vector<std::string>{"s_server", "-accept", "127.0.0.1:0", "-cert", dir + "/cert.pem",
                                                     "-key", dir + "/key.pem", "-www", "-naccept", "1"});
    for (int i = 0; i < 10 && port == 0; ++i) {
      std::string line = child->read_line();
      unsigned p = 0;
      if (std::sscanf(line.c_str(), "ACCEPT 127.0.0.1:%u", &p) == 1) port = static_cast<std::uint16_t>(p);
      if (line.empty()) break;
    }
  }
  ~Server() {
    child.reset();
    if (!dir.empty()) qtest::shell("rm -rf " + dir);
  }
};

TEST(Tls, LinesOfAPageOverTheTlsTransport) {
  Server server;
  ASSERT_NE(server.port, 0) << "openssl s_server did not start";

  std::vector<std::string> lines;
  bool asked = false;
  int resumed_in = -1;
  Scene s;
  s.on_event = [&](Scene&, yxasync_conn* c, Scene::Event e, char* data, int length) {
    if (e == Scene::CONNECTED) return yxtest::tls_start(c, kResume) == 0 ? 1 : -1;
    if (c->state != kResume) return -1;
    if (!asked) {
      // Back from the handshake: the transport is TLS from here on.
      asked = true;
      resumed_in = e;
      // Partial: the lines of every read, not only of a complete request.
      yxasync_set_flags(c, YXASYNC_LINEMODE | YXASYNC_STRIP_CR | YXASYNC_VOLATILE | YXASYNC_PARTIAL);
      const char get[] = "GET / HTTP/1.0\r\n\r\n";
      if (yxasync_conn_send(c, get, sizeof get - 1) != 0) return -1;
      return yxasync_conn_get(c, 80) == 0 ? 1 : -1;
    }
    if (e == Scene::READ && data) {
      lines.emplace_back(data, static_cast<size_t>(length));
      return yxasync_conn_get(c, 80) == 0 ? 1 : -1;
    }
    return 1;
  };
  ASSERT_NE(yxtest::connect_scene(s, server.port), nullptr);
  ASSERT_TRUE(yxtest::run_loop(20, [&] { yxasync_end_conn(s.conn); }));

  const yxtest::TlsStats& st = yxtest::tls_stats();
  EXPECT_TRUE(asked) << "the handshake did not hand the connection back";
  EXPECT_GE(st.handshake_steps, 2);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "HTTP/1.0 200 ok");
  bool ciphers = false;
  for (const std::string& line : lines) ciphers = ciphers || line.find("Ciphers supported") != std::string::npos;
  EXPECT_TRUE(ciphers);
  std::string tail = lines.size() >= 2 ? lines[lines.size() - 2] + lines.back() : lines.back();
  EXPECT_NE(tail.find("</HTML>"), std::string::npos) << "last lines: " << tail;
  // Most lines came from decrypted bytes already held.
  EXPECT_GT(st.buffered_reads, 5);
  EXPECT_GT(st.pending_yes, 5);
  EXPECT_EQ(s.close_reason, YXASYNC_CLOSE_PEER);
  EXPECT_EQ(s.ends, 1);
}

}  // namespace
