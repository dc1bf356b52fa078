// The local address of new connections: MSP_SOMEIP_ADDR's when it holds a
// dotted address, else any (this test runs with it unset, set to 127.0.0.2
// and set to a word).

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/event/yxasync.h"
#include "tests/foundation/event/yxasync_support.h"

namespace {

TEST(BindAddress, ConnectionsComeFromTheConfiguredAddress) {
  const char* value = std::getenv("MSP_SOMEIP_ADDR");
  in_addr parsed{};
  const bool valid = value && inet_pton(AF_INET, value, &parsed) == 1;
  EXPECT_EQ(yxasync_bind_addr(), valid ? parsed.s_addr : htonl(INADDR_ANY));

  yxtest::Peer peer({"hold"});
  ASSERT_NE(peer.port(), 0);
  yxtest::Scene s;
  s.on_event = [](yxtest::Scene&, yxasync_conn*, yxtest::Scene::Event, char*, int) { return 0; };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));
  EXPECT_EQ(s.connected, 1);
  const std::string seen = peer.line();
  EXPECT_EQ(seen.rfind(std::string("PEER ") + (valid ? value : "127.0.0.1") + " ", 0), 0u) << seen;
}

}  // namespace
