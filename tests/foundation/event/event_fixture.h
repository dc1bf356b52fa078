// Shared pieces of the event-loop tests: a local socket pair, and a fixture
// with Winsock started and a fresh environment.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/data/hash.h"
#include "foundation/event/tevent.h"
#include "foundation/event/tevent_internal.h"
#include "platform/sock/sock.h"

namespace qtest {

// A connected pair of local stream sockets.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  // Makes `a` readable.
  void feed(const char* text = "x") const {
    ASSERT_EQ(::send(b, text, std::strlen(text), MSG_NOSIGNAL), ssize_t(std::strlen(text)));
  }
};

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::sock::WSADATA data;
    ASSERT_EQ(plat::sock::sockets_startup(0x0101, &data), 0);
    env_ = yxd_env_new();
    ASSERT_NE(env_, nullptr);
  }
  void TearDown() override {
    if (env_) yxd_env_destroy(env_);
    plat::sock::sockets_cleanup();
  }

  // The record of (s, direction), none when there is none.
  T_event_rec* record(T_socket s, int direction = T_EVENT_IN) const {
    return static_cast<T_event_rec*>(hash_lookup(env_->sockets, T_event_key(s, direction)));
  }

  T_env* env_ = nullptr;
};

}  // namespace qtest
