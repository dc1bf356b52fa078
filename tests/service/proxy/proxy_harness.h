// A ProxyEntity as its link would drive it: the result callback keeps the
// tunnel's socket (a duplicate) and ends the loop; the control answers
// credential requests from a list, one per request, on the next loop pass,
// as a PROXY_CREDS_RP would arrive.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/event/yxasync.h"
#include "service/proxy/proxy.h"
#include "tests/foundation/event/yxasync_support.h"

namespace proxytest {

constexpr std::uint32_t kLoopback = 0x7F000001;

struct Harness {
  ProxyEntity entity;
  int results = 0;
  bool connected = false;
  int tunnel_fd = -1;
  int auth_requests = 0;
  std::vector<std::pair<std::string, std::string>> credentials;  // given in order
  int auth_result = 0;  // what the request function returns
  // Takes the connection instead of the default (keep a duplicate of its
  // socket, end it and the loop).
  std::function<void(yxasync_conn*)> on_connected;

  ~Harness() {
    if (tunnel_fd >= 0) close(tunnel_fd);
  }

  static void on_result(yxasync_conn* conn, void*, void* link) {
    auto* h = static_cast<Harness*>(link);
    h->results++;
    if (conn && h->on_connected) {
      h->connected = true;
      h->on_connected(conn);
      return;
    }
    if (conn) {
      h->connected = true;
      h->tunnel_fd = dup(conn->sock);
      yxasync_end_conn(conn);
    }
    yxtest::loop_done();
  }
  static int give(void* arg) {
    auto* h = static_cast<Harness*>(arg);
    const auto& c = h->credentials[static_cast<size_t>(h->auth_requests - 1)];
    if (!h->entity.gotUserPassFromGUI(c.first.c_str(), c.second.c_str())) yxtest::loop_done();
    return 0;
  }
  static int on_auth(void* arg) {
    auto* h = static_cast<Harness*>(arg);
    h->auth_requests++;
    if (h->auth_result != 0) return h->auth_result;
    if (static_cast<size_t>(h->auth_requests) <= h->credentials.size())
      T_event_sched(0, give, h);
    else
      yxtest::loop_done();  // the user gave nothing: the chain waits
    return 0;
  }

  // init, connectToProxy and the loop (at most 60 real seconds).
  void run(int proxy_port, int gw_port = 443, std::uint32_t gw_ip = kLoopback) {
    yxtest::winsock();
    ASSERT_EQ(entity.init(on_result, this, gw_ip, gw_port, kLoopback, proxy_port, on_auth, this, 1), 1);
    ASSERT_EQ(entity.connectToProxy(nullptr), 1);
    EXPECT_TRUE(yxtest::run_loop(60, [this] { entity.end(); })) << "the loop stalled";
  }

  // Sends on the tunnel and reads up to `want` bytes of the answer.
  std::string exchange(const std::string& out, size_t want) {
    if (tunnel_fd < 0) return "";
    if (::send(tunnel_fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "";
    std::string in;
    while (in.size() < want) {
      pollfd p{tunnel_fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      ssize_t n = recv(tunnel_fd, buf, std::min(sizeof buf, want - in.size()), MSG_DONTWAIT);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return in;
  }
};

// The request texts the entity sends.
inline std::string basic_request(int gw_port, const std::string& credentials = "") {
  std::string r = "CONNECT 127.0.0.1:" + std::to_string(gw_port) +
                  " HTTP/1.0\r\n"
                  "User-Agent: Mozilla/5.0 (compatible; ZQFL 5.0; Windows NT 5.0)\r\n"
                  "Host: 127.0.0.1\r\n"
                  "Content-Length: 0\r\n"
                  "Pragma: no-cache\r\n";
  if (!credentials.empty()) r += "Proxy-Authorization: Basic " + credentials + "\r\n";
  return r + "\r\n";
}

}  // namespace proxytest
