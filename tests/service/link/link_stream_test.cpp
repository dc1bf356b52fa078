// The link's frame stream over a plain loopback TCP connection, the test
// being the gateway: the link is put in the state a passed gateway check
// leaves it in (no TLS: the frames are the link's, the records the TLS
// layer's), then the test writes frames and reads what the link sends.
// What the tunnel gets is recorded by linktest::Tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/event/yxasync.h"
#include "platform/sock/sock.h"
#include "service/link/dorv.h"
#include "service/link/ssl_link.h"
#include "service/tls/zqwinssl.h"
#include "tests/service/link/link_fixture.h"
#include "tests/support/state_root.h"

namespace {

using linktest::Tunnel;

// A frame of `payload`; its header announces `announce` bytes when given.
std::string frame(std::uint32_t type, const std::string& payload, long long announce = -1) {
  unsigned char h[8];
  dorv_put_header(h, static_cast<std::uint32_t>(announce < 0 ? static_cast<long long>(payload.size()) : announce),
                  type);
  return std::string(reinterpret_cast<char*>(h), 8) + payload;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return s;
}

// Hands a connected connection to the link as its end of a passed gateway
// check leaves it: the link's handler, end handler and frame record, VOLATILE,
// waiting for a frame header, the link up.
int hand_to_link(yxasync_conn* conn, void* opaque, int) {
  auto* link = static_cast<ssl_link*>(opaque);
  if (!conn) return -1;
  auto* record = static_cast<dorv_frame_record*>(std::calloc(1, sizeof(dorv_frame_record)));
  record->link = link;
  record->type = DORV_TYPE_NONE;
  link->conn = conn;
  link->frame = record;
  conn->handler = ssl_link_yxasync_client_handler;
  conn->end_handler = ssl_link_yxasync_end_handler;
  yxasync_set_opaque(conn, record, nullptr);
  yxasync_set_flags(conn, YXASYNC_VOLATILE);
  conn->state = RECEIVE_DORV_HEADER;
  link->up = 1;
  return yxasync_conn_get(conn, DORV_HEADER_SIZE) == 0 ? 1 : -1;
}

class LinkStream : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    plat::sock::WSADATA data;
    ASSERT_EQ(plat::sock::sockets_startup(0x0101, &data), 0);
    env_ = T_env_default();
    ASSERT_NE(env_, nullptr);

    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);

    params_.gw_ip = INADDR_LOOPBACK;
    params_.gw_port = ntohs(a.sin_port);
    link_ = std::make_unique<ssl_link>(&params_, tunnel_.as_tunnel(), Tunnel::established_cb, Tunnel::failure_cb,
                                       Tunnel::packet_cb);
    ASSERT_NE(yxasync_connect(htonl(params_.gw_ip), htons(params_.gw_port), YXASYNC_PORT_ANY, hand_to_link,
                              link_.get(), 5000),
              nullptr);
    peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer_, 0);
    ASSERT_TRUE(linktest::run_until(env_, [&] { return link_->up == 1; }));
  }
  void TearDown() override {
    link_.reset();
    // Lets the connection's teardown run.
    linktest::run_until(env_, [] { return false; }, 20);
    if (peer_ >= 0) close(peer_);
    if (listener_ >= 0) close(listener_);
    plat::sock::sockets_cleanup();
  }

  void gateway_sends(const std::string& bytes) {
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  bool packets(size_t n) {
    return linktest::run_until(env_, [&] { return tunnel_.packets.size() >= n; });
  }
  // Reads exactly n bytes that the link sends, running the loop meanwhile.
  std::string gateway_reads(size_t n) {
    std::string got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      char buf[65536];
      while (got.size() < n) {
        pollfd p{peer_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;
        ssize_t r = recv(peer_, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      done = true;
    });
    linktest::run_until(env_, [&] { return done.load(); });
    reader.join();
    return got;
  }
  // A clean disconnect that ends as the user's: the completion ran once
  // and one failure of 28 "User has disconnected." was reported.
  void expect_ended_by_the_user() {
    ASSERT_TRUE(linktest::run_until(env_, [&] { return !tunnel_.failures.empty(); }));
    linktest::run_until(env_, [] { return false; }, 50);
    EXPECT_EQ(tunnel_.completions, 1);
    ASSERT_EQ(tunnel_.failures.size(), 1u);
    EXPECT_EQ(tunnel_.failures[0].code, 28u);
    EXPECT_EQ(tunnel_.failures[0].text, "User has disconnected.");
  }
  // Whether the gateway's end sees the connection closed.
  bool gateway_sees_close() {
    std::atomic<int> result{-1};
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        pollfd p{peer_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) {
          result = 0;
          return;
        }
        ssize_t r = recv(peer_, buf, sizeof buf, 0);
        if (r <= 0) {
          result = 1;
          return;
        }
      }
    });
    linktest::run_until(env_, [&] { return result.load() >= 0; });
    reader.join();
    return result.load() == 1;
  }

  T_env* env_ = nullptr;
  int listener_ = -1;
  int peer_ = -1;
  Tunnel_params params_{};
  Tunnel tunnel_;
  std::unique_ptr<ssl_link> link_;
};

// What reaches the tunnel of a stream of frames, whatever they hold.
TEST_F(LinkStream, FramesReachTheTunnelInOrderWithTheirTypes) {
  const std::string control = std::string("(keepalive\n\t:id (7)\n)\n", 22) + '\0';
  const std::string packet = pattern(1500, 3);
  // Several frames in one write, among them an empty one and a one-byte one.
  gateway_sends(frame(1, control) + frame(2, packet) + frame(1, "") + frame(2, "x") + frame(2, pattern(65536, 9)));
  ASSERT_TRUE(packets(5));
  ASSERT_EQ(tunnel_.packets.size(), 5u);
  EXPECT_EQ(tunnel_.packets[0].type, 1);
  EXPECT_EQ(tunnel_.packets[0].bytes, control);
  EXPECT_EQ(tunnel_.packets[1].type, 2);
  EXPECT_EQ(tunnel_.packets[1].bytes, packet);
  EXPECT_EQ(tunnel_.packets[2].type, 1);
  EXPECT_EQ(tunnel_.packets[2].bytes, "") << "an empty frame is delivered empty";
  EXPECT_EQ(tunnel_.packets[3].bytes, "x");
  EXPECT_EQ(tunnel_.packets[4].bytes, pattern(65536, 9));
  EXPECT_TRUE(tunnel_.failures.empty());
}

TEST_F(LinkStream, LargestPayloadIsReceived) {
  const std::string big = pattern(DORV_MAX_IN_PAYLOAD, 1);
  gateway_sends(frame(2, big));
  ASSERT_TRUE(packets(1));
  EXPECT_EQ(tunnel_.packets[0].bytes.size(), DORV_MAX_IN_PAYLOAD);
  EXPECT_EQ(tunnel_.packets[0].bytes, big);
}

// One byte more is read and dropped as it comes, never held whole, and the
// frame after it is delivered.
TEST_F(LinkStream, TooLongPayloadIsDroppedAndTheNextFrameRead) {
  gateway_sends(frame(2, pattern(DORV_MAX_IN_PAYLOAD + 1, 2)) + frame(1, "after"));
  ASSERT_TRUE(packets(1));
  ASSERT_EQ(tunnel_.packets.size(), 1u);
  EXPECT_EQ(tunnel_.packets[0].type, 1);
  EXPECT_EQ(tunnel_.packets[0].bytes, "after");
  ASSERT_NE(link_->conn, nullptr);
  EXPECT_LE(link_->conn->inbuf.capacity, static_cast<int>(DORV_DISCARD_CHUNK + 1024))
      << "the dropped payload never sat in the connection's input";

  // A header announcing 4 GiB: its bytes are dropped as they come (the
  // gateway sends only part of them here), and the link stays up.
  gateway_sends(frame(2, pattern(200000, 4), 0xFFFFFFFF));
  linktest::run_until(env_, [] { return false; }, 200);
  EXPECT_EQ(tunnel_.packets.size(), 1u);
  EXPECT_TRUE(tunnel_.failures.empty());
  EXPECT_LE(link_->conn->inbuf.capacity, static_cast<int>(DORV_DISCARD_CHUNK + 1024));
}

TEST_F(LinkStream, SendsFramesWithAndWithoutHeadroom) {
  // No headroom: copied behind a header, up to 65536 bytes of buffer.
  std::string at_limit = pattern(65536, 5);
  std::string over = pattern(65537, 6);
  EXPECT_EQ(link_->send_packet(1, 65536, reinterpret_cast<unsigned char*>(at_limit.data()), 0), 1);
  EXPECT_EQ(link_->send_packet(1, 65537, reinterpret_cast<unsigned char*>(over.data()), 0), -1);
  // 20 bytes of headroom, as packets from the adapter come: framed in place.
  std::string ip(20 + 1400, '\xEE');
  std::string payload = pattern(1400, 7);
  ip.replace(20, payload.size(), payload);
  EXPECT_EQ(link_->send_packet(2, static_cast<int>(ip.size()), reinterpret_cast<unsigned char*>(ip.data()), 20), 1);
  EXPECT_EQ(ip.substr(0, 12), std::string(12, '\xEE')) << "only the 8 bytes in front of the payload are written";

  const std::string want = frame(1, at_limit) + frame(2, payload);
  EXPECT_EQ(gateway_reads(want.size()), want) << "the 65537-byte buffer is not sent";
  // Nothing else follows.
  pollfd p{peer_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);

  EXPECT_EQ(link_->send_packet(0, 10, reinterpret_cast<unsigned char*>(ip.data()), 0), -1);
  EXPECT_EQ(link_->send_packet(1, 0, reinterpret_cast<unsigned char*>(ip.data()), 0), -1);
  EXPECT_EQ(link_->send_packet(1, 10, nullptr, 0), -1);
  EXPECT_EQ(link_->send_packet(1, 10, reinterpret_cast<unsigned char*>(ip.data()), 11), -1);
  EXPECT_TRUE(tunnel_.failures.empty());
}

TEST_F(LinkStream, LostConnectionIsReportedOnceAs33) {
  gateway_sends(frame(1, "a") + frame(2, std::string(10, 'b')).substr(0, 12));  // a frame cut short
  ASSERT_TRUE(packets(1));
  close(peer_);
  peer_ = -1;
  ASSERT_TRUE(linktest::run_until(env_, [&] { return !tunnel_.failures.empty(); }));
  linktest::run_until(env_, [] { return false; }, 50);
  ASSERT_EQ(tunnel_.failures.size(), 1u);
  EXPECT_EQ(tunnel_.failures[0].code, 33u);
  EXPECT_EQ(tunnel_.failures[0].text, reason_text(33));
  EXPECT_EQ(link_->up, 0);
  EXPECT_EQ(link_->conn, nullptr);
  // A link that is down sends nothing.
  unsigned char b[4] = {1, 2, 3, 4};
  EXPECT_EQ(link_->send_packet(1, 4, b, 0), -1);
}

TEST_F(LinkStream, CleanDisconnectCompletesThenReports28) {
  link_->clean_disconnect(Tunnel::completion_cb);
  EXPECT_EQ(tunnel_.completions, 1);
  EXPECT_TRUE(gateway_sees_close());
  expect_ended_by_the_user();
}

// The tunnel closes the link from inside the packet callback (a control
// message it cannot parse): the link stays shut down, and its end is the
// clean one.
TEST_F(LinkStream, CleanDisconnectFromThePacketCallback) {
  tunnel_.on_packet = [&](const linktest::Packet&) { link_->clean_disconnect(Tunnel::completion_cb); };
  gateway_sends(frame(1, "garbage") + frame(1, "not delivered"));
  ASSERT_TRUE(linktest::run_until(env_, [&] { return !tunnel_.failures.empty(); }));
  linktest::run_until(env_, [] { return false; }, 50);
  EXPECT_EQ(tunnel_.packets.size(), 1u);
  EXPECT_EQ(tunnel_.completions, 1);
  ASSERT_EQ(tunnel_.failures.size(), 1u);
  EXPECT_EQ(tunnel_.failures[0].code, 28u);
}

// The server asked for a new handshake: the TLS layer's handler, state and
// opaque are over the link's, as its renegotiation leaves them, when the
// tunnel closes the link.
int handshake_in_progress(yxasync_conn*, void*, int) { return 1; }

TEST_F(LinkStream, CleanDisconnectDuringARenegotiationCompletesThenReports28) {
  yxasync_conn* conn = link_->conn;
  ASSERT_NE(conn, nullptr);
  auto* tls = static_cast<zqWinSSL_conn*>(std::calloc(1, sizeof(zqWinSSL_conn)));
  tls->conn = conn;
  ASSERT_EQ(yxasync_push_handler(conn, handshake_in_progress, SSL_NEGOTIATION), 1);
  yxasync_set_opaque(conn, tls, nullptr);
  conn->state = ZQWSSL_STATE_INIT;
  link_->clean_disconnect(Tunnel::completion_cb);
  EXPECT_TRUE(gateway_sees_close());
  expect_ended_by_the_user();
  EXPECT_EQ(link_->conn, nullptr);
  std::free(tls);
}

TEST_F(LinkStream, DeletingTheLinkEndsTheConnectionWithoutAReport) {
  link_.reset();
  EXPECT_TRUE(gateway_sees_close());
  linktest::run_until(env_, [] { return false; }, 50);
  EXPECT_TRUE(tunnel_.failures.empty());
}

}  // namespace
