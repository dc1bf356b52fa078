// Connections inside private network namespaces: local port choices (ports
// below 1024 held by the test) and a connect to an address that never
// answers, timed out on a fake clock.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/event/yxasync.h"
#include "tests/foundation/event/yxasync_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/netns.h"

using yxtest::Peer;
using yxtest::Scene;

namespace {

// Reports why creation failed and returns null. ASSERT macros need a void function, so each caller
// asserts on the result itself.
std::unique_ptr<qtest::NetNs> make_ns() {
  std::string why;
  auto ns = qtest::NetNs::create(&why);
  EXPECT_NE(ns, nullptr) << why;
  return ns;
}

// A TCP socket bound to 0.0.0.0:port, so that nobody else can bind it.
struct HeldPort {
  int fd = -1;
  // Binding alone occupies the port, so there is no listen. After a failed bind `fd` is -1 and the
  // destructor has nothing to close.
  explicit HeldPort(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ADD_FAILURE() << "cannot hold port " << port;
      ::close(fd);
      fd = -1;
    }
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
};

// `choice` is either one of the YXASYNC_PORT_ constants or a port number, and goes to
// connect_scene unchanged.
struct PortCase {
  const char* name;
  int choice;
  std::vector<int> held;
  int expected;  // 0: any port above the reserved range
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class PortChoice : public ::testing::TestWithParam<PortCase> {};

// Checks the port from both ends: `local_port` as the connection holds it when connected, and the
// source port the peer prints. The handler returns 0 at once, which ends the connection and with
// it the loop.
TEST_P(PortChoice, BindsTheChosenLocalPort) {
  QTEST_REQUIRE_ROOT();
  const PortCase& pc = GetParam();
  auto ns = make_ns();
  ASSERT_NE(ns, nullptr);
  ns->run([&] {
    // Sockets belong to the network namespace they are created in, so the ports are taken inside
    // run. The vector keeps them bound until the connection is over.
    std::vector<std::unique_ptr<HeldPort>> held;
    for (int p : pc.held) held.push_back(std::make_unique<HeldPort>(p));
    Peer peer({"hold"});
    ASSERT_NE(peer.port(), 0);
    Scene s;
    int local_port = -1;
    s.on_event = [&](Scene&, yxasync_conn* c, Scene::Event e, char*, int) {
      if (e == Scene::CONNECTED) local_port = ntohs(c->local_port);
      return 0;
    };
    ASSERT_NE(yxtest::connect_scene(s, peer.port(), pc.choice), nullptr);
    ASSERT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));
    EXPECT_EQ(s.connected, 1);
    const std::string seen = peer.line();
    if (pc.expected) {
      EXPECT_EQ(local_port, pc.expected);
      EXPECT_EQ(seen, "PEER 127.0.0.1 " + std::to_string(pc.expected));
    } else {
      EXPECT_GT(local_port, 1023);
      EXPECT_EQ(seen, "PEER 127.0.0.1 " + std::to_string(local_port));
    }
  });
}

// The reserved rows show a search downwards from 1023: with 1023 and 1022 held the result is 1021,
// with nothing held it is 1023.
INSTANTIATE_TEST_SUITE_P(Table, PortChoice,
                         ::testing::Values(PortCase{"reserved_skips_held", YXASYNC_PORT_RESERVED, {1023, 1022}, 1021},
                                           PortCase{"reserved_first_free", YXASYNC_PORT_RESERVED, {}, 1023},
                                           PortCase{"fixed", 4321, {}, 4321}, PortCase{"any", YXASYNC_PORT_ANY, {}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every reserved port held: the socket is not made and the handler hears of
// it once.
TEST(PortChoiceLimits, NoFreeReservedPortFailsTheConnect) {
  QTEST_REQUIRE_ROOT();
  auto ns = make_ns();
  ASSERT_NE(ns, nullptr);
  ns->run([&] {
    std::vector<std::unique_ptr<HeldPort>> held;
    // Takes all 512 ports from 512 to 1023, leaving the reserved choice nothing to bind.
    for (int p = 512; p <= 1023; ++p) held.push_back(std::make_unique<HeldPort>(p));
    Scene s;
    // Nothing needs to listen on port 9, because the connect fails while choosing its local port.
    // The handler is called before connect_scene returns, so the count is checked without running
    // the loop.
    EXPECT_EQ(yxtest::connect_scene(s, 9, YXASYNC_PORT_RESERVED), nullptr);
    EXPECT_EQ(s.failures, 1);
    // A port choice of -2 is refused the same way: null is returned and one more call raises the
    // count from 1 to 2.
    EXPECT_EQ(yxasync_connect(yxtest::loopback(), htons(9), -2, yxtest::scene_handler, &s, 0), nullptr);
    EXPECT_EQ(s.failures, 2);
  });
}

// Moves the fake clock to just before the time-out and then just past it. With `ms` 40000 the
// steps are 39999 and 40001.
struct Advance {
  qtest::FakeClock* clock;
  double ms;
  Scene* scene;
  int failures_before = -1;
};
int advance_almost(void* p) {
  Advance* a = static_cast<Advance*>(p);
  a->clock->advance(a->ms - 1);
  // The second step is an event of its own, so the loop can act on a time-out that is due too
  // early before `failures` is sampled.
  T_event_sched(0, [](void* q) {
    Advance* b = static_cast<Advance*>(q);
    b->failures_before = b->scene->failures;
    b->clock->advance(2);
    return 0;
  }, p);
  return 0;
}

// 10.99.0.2 sits behind a veth link whose far end drops everything; its
// neighbour entry is permanent, so the SYN goes out and nothing answers.
TEST(ConnectTimeout, UnansweredAddressTimesOutAfterFortySeconds) {
  QTEST_REQUIRE_ROOT();
  auto ns = make_ns();
  ASSERT_NE(ns, nullptr);
  std::string out;
  ASSERT_EQ(ns->sh("ip link add qa type veth peer name qb && ip link set qa up && ip link set qb up && "
                   "ip addr add 10.99.0.1/24 dev qa && "
                   "ip neigh add 10.99.0.2 lladdr 02:00:00:00:00:02 dev qa nud permanent",
                   &out),
            0)
      << out;
  ns->run([&] {
    yxtest::winsock();
    qtest::FakeClock clock;
    // Installed before the connect, so the 40000 ms are counted in fake time. The 10-second limit
    // of run_loop is real time and does not move with this clock.
    T_env_set_clock(T_env_default(), clock.clock());
    const double start = clock.now();
    Scene s;
    Advance advance{&clock, 40000, &s};
    ASSERT_NE(yxtest::connect_scene(s, 80, YXASYNC_PORT_ANY, 40000, true, inet_addr("10.99.0.2")), nullptr);
    T_event_sched(0, advance_almost, &advance);
    EXPECT_TRUE(yxtest::run_loop(10, [&] { yxasync_end_conn(s.conn); }));
    T_env_set_clock(T_env_default(), nullptr);
    EXPECT_EQ(advance.failures_before, 0) << "failed before its time-out";
    EXPECT_EQ(s.failures, 1);
    EXPECT_EQ(s.connected, 0);
    EXPECT_EQ(s.ends, 1);
    EXPECT_GE(s.failed_at - start, 40000);
  });
}

}  // namespace
