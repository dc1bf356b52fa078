// The local address of new connections: MSP_SOMEIP_ADDR's when it holds an
// address in any form inet_addr takes, else any. The test runs once per row
// of the table in CMakeLists.txt, which sets MSP_SOMEIP_ADDR and
// QTEST_EXPECT_BIND (the dotted address expected; unset: any address).

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/event/yxasync.h"
#include "tests/foundation/event/yxasync_support.h"

namespace {

TEST(BindAddress, ConnectionsComeFromTheConfiguredAddress) {
  const char* expected = std::getenv("QTEST_EXPECT_BIND");
  in_addr want{};
  if (expected) ASSERT_EQ(inet_pton(AF_INET, expected, &want), 1) << expected;
  EXPECT_EQ(yxasync_bind_addr(), expected ? want.s_addr : htonl(INADDR_ANY));

  yxtest::Peer peer({"hold"});
  ASSERT_NE(peer.port(), 0);
  yxtest::Scene s;
  s.on_event = [](yxtest::Scene&, yxasync_conn*, yxtest::Scene::Event, char*, int) { return 0; };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));
  EXPECT_EQ(s.connected, 1);
  const std::string seen = peer.line();
  EXPECT_EQ(seen.rfind(std::string("PEER ") + (expected ? expected : "127.0.0.1") + " ", 0), 0u) << seen;
}

}  // namespace
