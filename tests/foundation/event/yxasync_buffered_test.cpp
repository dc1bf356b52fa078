// A transport that buffers input (as TLS does) under a connection in mux
// mode: a read pass that FD_READ started may be served from what the
// transport holds without a recv, and FD_READ comes again only after a recv.
// The bytes left in the socket must still be read.

#include <gtest/gtest.h>

#include <string>

#include "foundation/event/yxasync.h"
#include "platform/sock/sock.h"
#include "tests/foundation/event/yxasync_support.h"

using yxtest::Scene;

namespace {

namespace ws = plat::sock;

// Reads the socket 16 KiB at a time into its hold and serves reads from it.
struct Buffering {
  T_socket sock = -1;
  std::string held;
  int recvs = 0;
  int served_from_hold = 0;
};

int buffering_read(void* ctx, char* buffer, int length) {
  auto* b = static_cast<Buffering*>(ctx);
  if (b->held.empty()) {
    char chunk[16384];
    int n = ws::recv(b->sock, chunk, sizeof chunk, 0);
    b->recvs++;
    if (n <= 0) return n;
    b->held.assign(chunk, static_cast<size_t>(n));
  } else {
    b->served_from_hold++;
  }
  int n = std::min<int>(length, static_cast<int>(b->held.size()));
  b->held.copy(buffer, static_cast<size_t>(n));
  b->held.erase(0, static_cast<size_t>(n));
  return n;
}

int buffering_pending(void* ctx) { return static_cast<Buffering*>(ctx)->held.empty() ? 0 : 1; }

TEST(BufferingTransport, BytesLeftInTheSocketAreReadAfterReadsFromTheHold) {
  yxtest::winsock();
  constexpr int kTotal = 200000;
  yxtest::Peer peer({"script", "fill:" + std::to_string(kTotal) + ":41"});
  ASSERT_NE(peer.port(), 0);

  static IOFuncs* table = CreateIOFuncs(buffering_read, nullptr, nullptr, nullptr, buffering_pending);
  Buffering b;
  int received = 0;
  Scene s;
  s.on_event = [&](Scene&, yxasync_conn* c, Scene::Event e, char*, int length) {
    if (e == Scene::CONNECTED) {
      b.sock = c->sock;
      yxasync_set_flags(c, YXASYNC_VOLATILE);
      if (yxasync_set_transport(c, table, &b, nullptr) != 0) return -1;
      return yxasync_conn_get(c, 100) == 0 ? 1 : -1;
    }
    if (e != Scene::READ) return 1;
    received += length;
    if (received >= kTotal) return 0;
    return yxasync_conn_get(c, 100) == 0 ? 1 : -1;
  };
  ASSERT_NE(yxtest::connect_scene(s, peer.port()), nullptr);
  EXPECT_TRUE(yxtest::run_loop(20, [&] { yxasync_end_conn(s.conn); }));
  EXPECT_EQ(received, kTotal);
  EXPECT_GT(b.served_from_hold, 100) << "most reads came from the hold";
  EXPECT_EQ(s.ends, 1);
}

}  // namespace
