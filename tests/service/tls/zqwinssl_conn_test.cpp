// TLS under a real asynchronous connection on the test's own event loop,
// against openssl s_server, gnutls-serv, an OpenSSL server of the test's own
// on memory buffers that the loop serves over loopback TCP, and a listener
// that never answers. The connection's user is a handler in the manner of
// the tunnel's link: it starts TLS once TCP is up and reads whatever comes
// once the handshake hands the connection back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/event/yxasync.h"
#include "foundation/log/qxerror.h"
#include "platform/cert/cert.h"
#include "platform/paths/paths.h"
#include "platform/sock/sock.h"
#include "service/tls/zqwinssl.h"
#include "tests/platform/tls/tls_harness.h"
#include "tests/service/support/logged_on_user.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"
#include "tests/support/state_root.h"

namespace pc = plat::cert;
namespace ps = plat::sock;
using namespace tlstest;

namespace {

// The user's states, as the link's: TCP up, back from the handshake, reading.
constexpr int kConnInit = 1;
constexpr int kReady = 2;
constexpr int kData = 3;

double real_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The test's event environment, on a clock that runs with real time and
// that the test moves forward to reach the handshake time-out.
class Loop {
 public:
  Loop() : env_(yxd_env_new()) { T_env_set_clock(env_, &clock_); }
  ~Loop() { yxd_env_destroy(env_); }
  T_env* env() const { return env_; }
  void jump(double ms) { offset_.store(offset_.load() + ms); }

  // Runs the loop until done() holds (checked every 2 ms of the clock);
  // false when 20 s of real time pass first.
  bool run_until(std::function<bool()> done) {
    done_ = std::move(done);
    deadline_ = real_ms() + 20000;
    stalled_ = false;
    ticks_seen_ = 0;
    if (done_()) return true;
    T_event_env_sched_periodic(env_, 2, check, this);
    EXPECT_EQ(T_event_env_mainloop(env_), 0);
    T_event_env_desched(env_, check, this);
    return !stalled_;
  }
  // Runs the loop for n checks.
  void run_ticks(int n) {
    run_until([this, n] { return ticks_seen_ >= n; });
  }
  std::vector<std::function<void()>> ticks;  // run on every check

 private:
  static double read(void* self) { return real_ms() + static_cast<Loop*>(self)->offset_.load(); }
  static int check(void* self) {
    auto* l = static_cast<Loop*>(self);
    ++l->ticks_seen_;
    for (auto& t : l->ticks) t();
    bool done = l->done_();
    if (done || real_ms() > l->deadline_) {
      l->stalled_ = !done;
      T_event_sw_abort(l->env_);
    }
    return 0;
  }

  T_env* env_;
  std::atomic<double> offset_{0};
  T_clock clock_{&Loop::read, this};
  std::function<bool()> done_;
  double deadline_ = 0;
  bool stalled_ = false;
  int ticks_seen_ = 0;
};

std::vector<std::string> g_step_errors;  // what the error callback was told
int record_step_error(const char* text, const char* detail) {
  g_step_errors.push_back(std::string(text) + "|" + detail);
  return 0;
}

std::string hex(const unsigned char* p) {
  std::string out;
  char b[3];
  for (int i = 0; p && i < 20; ++i) {
    snprintf(b, sizeof b, "%02X", p[i]);
    out += b;
  }
  return out;
}

// The connection's user.
struct User {
  zqWinSSLparams* params = nullptr;
  yxasync_conn* conn = nullptr;
  int connect_rc = 99;
  int tcp_failed = 0;
  int resumed = 0;  // calls in the resume state: one per finished handshake
  int exact = 0;    // when set, reads ask for exactly this many bytes (no partial reads)
  std::vector<int> deliveries;  // the length of every read delivered
  std::string received;
  int ended = 0;
  int end_state = -1;
  int close_reason = -1;
  std::string error_text;
  bool socket_closed_at_end = false;
  std::string cn, server_hash, root_hash;
  int verify_status = -2;
  std::function<void(User&)> on_end;

  ~User() { zqWinSSLparams_Free(params); }
  void reset() {
    zqWinSSLparams_Free(params);
    params = nullptr;
    *this = User();
  }
};

int user_handler(yxasync_conn* conn, void* data, int length) {
  auto* u = static_cast<User*>(conn ? conn->opaque : data);
  if (!conn) {
    u->tcp_failed++;
    return 0;
  }
  switch (conn->state) {
    case kConnInit:
      u->conn = conn;
      u->connect_rc = zqWinSSL_yxasync_connect(conn, u->params, kReady);
      return u->connect_rc == 0 ? 1 : -1;
    case kReady: {
      u->resumed++;
      const char* cn = zqWinSSL_get_cn(conn);
      u->cn = cn ? cn : "";
      u->server_hash = hex(zqWinSSL_get_server_hash(conn));
      u->root_hash = hex(zqWinSSL_get_root_hash(conn));
      u->verify_status = zqWinSSL_get_verify_status(conn);
      conn->state = kData;
      if (u->exact) {
        yxasync_clear_flags(conn, YXASYNC_PARTIAL);
        yxasync_set_flags(conn, YXASYNC_VOLATILE);
        return yxasync_conn_get(conn, u->exact) == 0 ? 1 : -1;
      }
      yxasync_set_flags(conn, YXASYNC_PARTIAL | YXASYNC_VOLATILE);
      return yxasync_conn_get(conn, 0x10000) == 0 ? 1 : -1;
    }
    case kData:
      if (data && length > 0) {
        u->received.append(static_cast<char*>(data), static_cast<size_t>(length));
        u->deliveries.push_back(length);
        yxasync_conn_reset_read(conn);
        if (u->exact) return yxasync_conn_get(conn, u->exact) == 0 ? 1 : -1;
      }
      return 1;
    default:
      return -1;
  }
}

void user_end(yxasync_conn* conn) {
  auto* u = static_cast<User*>(conn->opaque);
  u->ended++;
  u->end_state = conn->state;
  u->close_reason = conn->close_reason;
  u->error_text = conn->err_str ? conn->err_str : "";
  u->socket_closed_at_end = fcntl(conn->sock, F_GETFD) == -1;
  u->conn = nullptr;
  if (u->on_end) u->on_end(*u);
}

// A loopback listener on port 0: its port, or 0.
int listen_loopback(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(*fd, 4) != 0) return 0;
  socklen_t len = sizeof a;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The memory-buffer server, served by the test's loop over loopback TCP.
class LoopServer {
 public:
  LoopServer(Loop* loop, const MemServer::Options& o) : server(o), loop_(loop) {
    port = listen_loopback(&listen_fd_);
    EXPECT_GT(port, 0);
    T_event_env_set_in(loop_->env(), listen_fd_, on_accept, this);
    loop_->ticks.push_back([this] { pump(); });
  }
  ~LoopServer() {
    loop_->ticks.clear();
    if (listen_fd_ >= 0) {
      T_event_env_del_in(loop_->env(), listen_fd_);
      close(listen_fd_);
    }
    if (fd_ >= 0) {
      T_event_env_del_in(loop_->env(), fd_);
      close(fd_);
    }
  }
  // Takes what the server has written into the queue for the client.
  void flush() {
    Bytes b;
    while (server.recv(&b)) {
    }
    out_.insert(out_.end(), b.begin(), b.end());
    pump();
  }
  // The next bytes of the queue, changed by `edit` before they go.
  void flush_edited(const std::function<void(Bytes*)>& edit) {
    Bytes b;
    while (server.recv(&b)) {
    }
    edit(&b);
    out_.insert(out_.end(), b.begin(), b.end());
    pump();
  }

  // Stops reading the client's bytes (the client's socket fills up), and
  // goes on again.
  void stop_reading() {
    if (fd_ >= 0) T_event_env_del_in(loop_->env(), fd_);
  }
  void resume_reading() {
    if (fd_ >= 0) T_event_env_set_in(loop_->env(), fd_, on_read, this);
  }

  MemServer server;
  int port = 0;
  size_t chunk = 0;  // when set, at most this many bytes go per loop check
  bool hold = false;  // when set, nothing goes to the client
  bool client_closed = false;
  int accepted = 0;
  Bytes wire;  // every byte the client sent

 private:
  static int on_accept(T_socket s, void* self) {
    auto* l = static_cast<LoopServer*>(self);
    int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return 0;
    l->accepted++;
    l->fd_ = fd;
    T_event_env_del_in(l->loop_->env(), s);
    T_event_env_set_in(l->loop_->env(), fd, on_read, self);
    return 0;
  }
  static int on_read(T_socket s, void* self) {
    auto* l = static_cast<LoopServer*>(self);
    unsigned char buf[65536];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        l->client_closed = true;
        T_event_env_del_in(l->loop_->env(), s);
      }
      return 0;
    }
    l->wire.insert(l->wire.end(), buf, buf + n);
    l->server.send(Bytes(buf, buf + n));
    l->flush();
    return 0;
  }
  void pump() {
    if (fd_ < 0 || out_.empty() || hold) return;
    size_t n = chunk ? std::min(chunk, out_.size()) : out_.size();
    ssize_t sent = send(fd_, out_.data(), n, MSG_NOSIGNAL);
    if (sent > 0) out_.erase(out_.begin(), out_.begin() + sent);
  }

  Loop* loop_;
  int listen_fd_ = -1;
  int fd_ = -1;
  Bytes out_;
};

class TlsConnTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    ps::WSADATA data;
    ASSERT_EQ(ps::sockets_startup(0x0202, &data), 0);
    ASSERT_EQ(InitSecurity(), 0);
    g_step_errors.clear();
    // Every line of the transport and the connection is written, so that
    // their formats run too; the log also shows a socket closed twice.
    log_ = root() + "/trace.log";
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
    QxSetTopic("zqwssl", QX_LEVEL_INFO, QX_COMMON);
    QxSetTopic("wssl", QX_LEVEL_INFO, QX_COMMON);
    QxSetTopic("yxasync", QX_LEVEL_INFO, QX_COMMON);
  }
  void TearDown() override {
    if (user_.conn) {
      yxasync_end_conn(user_.conn);
      loop_.run_until([&] { return user_.ended > 0; });
    }
    QxResetTopics();
    QxSetLog(nullptr);
    ps::sockets_cleanup();
    EXPECT_EQ(log_text().find("yxasync_close: close("), std::string::npos) << "a socket was closed twice";
  }
  std::string log_text() const { return qtest::read_file(log_); }

  // The usual chain, with its root in the ROOT store.
  void make_chain() {
    ASSERT_TRUE(pki_.make_server_chain());
    std::filesystem::create_directories(pc::root_store_dir());
    std::filesystem::copy_file(pki_.cert("root"), pc::root_store_dir() + "/root.pem");
  }
  MemServer::Options mem_options() const {
    MemServer::Options o;
    o.cert = pki_.cert("leaf");
    o.key = pki_.key("leaf");
    o.chain = pki_.chain_file();
    return o;
  }
  // The SHA-1 fingerprint of a certificate as upper-case hex.
  std::string fingerprint(const std::string& name) const {
    std::string f = pki_.x509(name, "-fingerprint -sha1");
    f = f.substr(f.find('=') + 1);
    std::string out;
    for (char c : f)
      if (c != ':') out += c;
    return out;
  }

  // Starts the user's connection to 127.0.0.1:port on the test's loop.
  void connect(int port, int no_verify = 0) {
    user_.params = zqWinSSLparams_New(30, "localhost", no_verify, record_step_error, nullptr);
    ASSERT_NE(user_.params, nullptr);
    T_socket s;
    ASSERT_EQ(yxasync_create_socket_bindopt(YXASYNC_PORT_ANY, user_handler, &user_, &s, nullptr), 0);
    yxasync_conn* c = yxasync_make_connection(loop_.env(), s, htonl(INADDR_LOOPBACK),
                                              htons(static_cast<std::uint16_t>(port)), user_handler, &user_, 40000);
    ASSERT_NE(c, nullptr);
    c->state = kConnInit;
    c->end_handler = user_end;
  }
  bool ready() {
    return loop_.run_until([&] { return user_.resumed > 0 || user_.ended > 0; }) && user_.resumed > 0;
  }
  void send(const std::string& text) {
    ASSERT_NE(user_.conn, nullptr);
    ASSERT_EQ(yxasync_conn_send(user_.conn, text.data(), static_cast<int>(text.size())), 0);
    yxasync_flush(user_.conn, 0);
  }
  bool receive(const std::string& text) {
    return loop_.run_until([&] { return user_.received.find(text) != std::string::npos || user_.ended > 0; }) &&
           user_.received.find(text) != std::string::npos;
  }
  bool ended() { return loop_.run_until([&] { return user_.ended > 0; }); }
  void expect_facts() {
    EXPECT_EQ(user_.cn, "localhost");
    EXPECT_EQ(user_.server_hash, fingerprint("leaf"));
    EXPECT_EQ(user_.root_hash, fingerprint("root"));
    EXPECT_EQ(user_.verify_status, 0);
  }

  Loop loop_;
  User user_;
  qtest::Pki pki_{root() + "/pki"};
  std::string log_;
};

// ---- The memory-buffer server -------------------------------------------------

TEST_F(TlsConnTest, ApplicationDataThatCameWithTheFinishedIsDelivered) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  MemServer::Options o = mem_options();
  o.after_finished = "first tunnel bytes";
  LoopServer srv(&loop_, o);
  ASSERT_NO_FATAL_FAILURE(connect(srv.port));
  ASSERT_TRUE(ready()) << user_.error_text;
  EXPECT_EQ(user_.connect_rc, 0);
  expect_facts();
  ASSERT_TRUE(receive("first tunnel bytes")) << user_.received;
  EXPECT_EQ(user_.received, "first tunnel bytes");

  send("and back");
  ASSERT_TRUE(loop_.run_until([&] { return text_of(srv.server.received) == "and back"; }));
  EXPECT_EQ(user_.resumed, 1);
  EXPECT_EQ(user_.ended, 0);
}

TEST_F(TlsConnTest, ServerRecordsInSmallPiecesAreJoined) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  LoopServer srv(&loop_, mem_options());
  srv.chunk = 97;  // records arrive in parts, handshake and data alike
  ASSERT_NO_FATAL_FAILURE(connect(srv.port));
  ASSERT_TRUE(ready()) << user_.error_text;
  expect_facts();
  std::string text(3000, 'x');
  text += "end";
  srv.server.write(text);
  srv.flush();
  ASSERT_TRUE(receive("end"));
  EXPECT_EQ(user_.received, text);
}

TEST_F(TlsConnTest, CloseNotifyWithTcpLeftOpenEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  LoopServer srv(&loop_, mem_options());
  ASSERT_NO_FATAL_FAILURE(connect(srv.port));
  ASSERT_TRUE(ready()) << user_.error_text;
  srv.server.write("last words");
  srv.server.close_notify();
  srv.flush();
  ASSERT_TRUE(ended()) << "the connection did not end after the server's close_notify";
  EXPECT_EQ(user_.received, "last words");
  EXPECT_EQ(user_.close_reason, YXASYNC_CLOSE_PEER);
  // Our close answers the server's close_notify.
  ASSERT_TRUE(loop_.run_until([&] { return srv.client_closed; }));
  EXPECT_TRUE(srv.server.got_close_notify);
}

TEST_F(TlsConnTest, RecordThatFailsToDecryptEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  LoopServer srv(&loop_, mem_options());
  ASSERT_NO_FATAL_FAILURE(connect(srv.port));
  ASSERT_TRUE(ready()) << user_.error_text;
  srv.server.write("good");
  srv.flush();
  ASSERT_TRUE(receive("good"));
  srv.server.write("this record is damaged on the way");
  srv.flush_edited([](Bytes* b) { (*b)[b->size() - 2] ^= 0x01; });
  ASSERT_TRUE(ended()) << "a record that does not decrypt stalled the connection";
  EXPECT_EQ(user_.received, "good");
  EXPECT_EQ(user_.close_reason, YXASYNC_CLOSE_READ_ERROR);
  EXPECT_NE(user_.error_text.find("could not be decrypted"), std::string::npos) << user_.error_text;
}

TEST_F(TlsConnTest, RenegotiationInTheMiddleOfTheStream) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  LoopServer srv(&loop_, mem_options());
  ASSERT_NO_FATAL_FAILURE(connect(srv.port));
  ASSERT_TRUE(ready()) << user_.error_text;
  srv.server.write("before;");
  srv.server.renegotiate();
  srv.server.write_after_next_handshake("after");
  srv.flush();
  // The user reads on in its own state after the new handshake (it is not
  // called in its resume state again), and the data that came with the
  // server's Finished follows.
  ASSERT_TRUE(receive("before;after")) << user_.received;
  EXPECT_EQ(user_.resumed, 1);
  EXPECT_EQ(SSL_num_renegotiations(srv.server.ssl()), 1);
  expect_facts();
  send("client after");
  ASSERT_TRUE(loop_.run_until([&] { return text_of(srv.server.received) == "client after"; }));
  EXPECT_EQ(user_.ended, 0);
}

// A renegotiation in the middle of a read of exactly 10 bytes: the 4 bytes
// already received are kept, and the read completes whole after the new
// handshake, in the user's own state and flags.
TEST_F(TlsConnTest, RenegotiationKeepsAPendingRead) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  LoopServer srv(&loop_, mem_options());
  user_.exact = 10;
  ASSERT_NO_FATAL_FAILURE(connect(srv.port));
  ASSERT_TRUE(ready()) << user_.error_text;
  srv.server.write("0123");
  srv.server.renegotiate();
  srv.server.write_after_next_handshake("456789abcdefghij");
  srv.flush();
  ASSERT_TRUE(receive("0123456789abcdefghij")) << user_.received;
  EXPECT_EQ(user_.deliveries, (std::vector<int>{10, 10}));
  EXPECT_EQ(user_.resumed, 1);
  EXPECT_EQ(SSL_num_renegotiations(srv.server.ssl()), 1);
  ASSERT_NE(user_.conn, nullptr);
  EXPECT_EQ(user_.conn->state, kData);
  EXPECT_FALSE(user_.conn->flags & YXASYNC_PARTIAL);
  EXPECT_TRUE(user_.conn->flags & YXASYNC_VOLATILE);
}

// A connection that ends while a renegotiation runs ends in the user's own
// state (what its end handler reports on), not in its first resume state.
TEST_F(TlsConnTest, EndDuringARenegotiationIsInTheUsersState) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  LoopServer srv(&loop_, mem_options());
  ASSERT_NO_FATAL_FAILURE(connect(srv.port));
  ASSERT_TRUE(ready()) << user_.error_text;
  srv.server.renegotiate();
  srv.flush();
  srv.hold = true;  // the server's answer to the new ClientHello never comes
  ASSERT_TRUE(loop_.run_until([&] {
    zqWinSSL_conn* tls = user_.conn ? zqWinSSL_of(user_.conn) : nullptr;
    return user_.ended || (tls && tls->state == ZQWSSL_STATE_AFTER_READ);
  }));
  ASSERT_EQ(user_.ended, 0) << user_.error_text;
  yxasync_end_conn(user_.conn);
  ASSERT_TRUE(ended());
  EXPECT_EQ(user_.end_state, kData);
  EXPECT_EQ(user_.resumed, 1);
}

bool contains(const Bytes& wire, const std::string& text) {
  return std::search(wire.begin(), wire.end(), text.begin(), text.end()) != wire.end();
}

// The user sends while the new handshake waits for the server: the bytes
// are held, and reach the server encrypted once the handshake is done.
TEST_F(TlsConnTest, OutputDuringARenegotiationIsSentEncryptedAfterIt) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  LoopServer srv(&loop_, mem_options());
  ASSERT_NO_FATAL_FAILURE(connect(srv.port));
  ASSERT_TRUE(ready()) << user_.error_text;
  srv.server.renegotiate();
  srv.flush();
  srv.hold = true;  // the server's answer to the new ClientHello waits
  ASSERT_TRUE(loop_.run_until([&] {
    zqWinSSL_conn* tls = user_.conn ? zqWinSSL_of(user_.conn) : nullptr;
    return user_.ended || (tls && tls->state == ZQWSSL_STATE_AFTER_READ && user_.conn->out_queued == 0);
  }));
  ASSERT_EQ(user_.ended, 0) << user_.error_text;
  const std::string secret = "frame sent during the handshake";
  send(secret);
  send(" and another");
  loop_.run_ticks(5);
  EXPECT_FALSE(contains(srv.wire, "frame sent")) << "plain output went on the wire during the handshake";
  srv.hold = false;
  srv.flush();
  ASSERT_TRUE(loop_.run_until([&] { return text_of(srv.server.received) == secret + " and another" || user_.ended; }))
      << text_of(srv.server.received);
  EXPECT_EQ(user_.resumed, 1);  // the renegotiation is not the user's
  EXPECT_FALSE(contains(srv.wire, "frame sent"));
  EXPECT_FALSE(srv.server.failed);
  send(";after");
  ASSERT_TRUE(loop_.run_until([&] { return text_of(srv.server.received) == secret + " and another;after"; }));
  EXPECT_EQ(user_.ended, 0);
}

// Output the socket has not taken yet when the server asks for a new
// handshake: the records already made go before the handshake's, the rest
// is held and sent encrypted after it. Nothing is lost, nothing goes plain.
TEST_F(TlsConnTest, OutputQueuedWhenARenegotiationStartsIsSentEncrypted) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  LoopServer srv(&loop_, mem_options());
  ASSERT_NO_FATAL_FAILURE(connect(srv.port));
  ASSERT_TRUE(ready()) << user_.error_text;
  srv.stop_reading();
  std::string big;
  for (int i = 0; big.size() < 24u * 1024 * 1024; ++i) big += "plain block " + std::to_string(i) + ";";
  send(big);
  loop_.run_ticks(10);
  ASSERT_GT(user_.conn->out_queued - user_.conn->out_sent, 0) << "the socket took everything";
  srv.server.renegotiate();
  srv.flush();
  ASSERT_TRUE(loop_.run_until([&] {
    zqWinSSL_conn* tls = user_.conn ? zqWinSSL_of(user_.conn) : nullptr;
    return user_.ended || (tls && tls->state != ZQWSSL_STATE_CONNECTED);
  }));
  ASSERT_EQ(user_.ended, 0) << user_.error_text;
  srv.resume_reading();
  ASSERT_TRUE(loop_.run_until([&] { return srv.server.received.size() >= big.size() || user_.ended || srv.server.failed; }))
      << srv.server.received.size();
  EXPECT_FALSE(srv.server.failed);
  EXPECT_EQ(user_.ended, 0) << user_.error_text;
  EXPECT_EQ(user_.resumed, 1);  // the renegotiation is not the user's
  EXPECT_TRUE(text_of(srv.server.received) == big) << "the server got other bytes than were sent";
  EXPECT_FALSE(contains(srv.wire, "plain block")) << "plain output went on the wire";
}

TEST_F(TlsConnTest, FailedHandshakeStepEndsTheConnectionOnce) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  MemServer::Options o = mem_options();
  o.min_version = TLS1_3_VERSION;  // more than the client offers: an alert
  o.max_version = TLS1_3_VERSION;
  LoopServer srv(&loop_, o);
  ASSERT_NO_FATAL_FAILURE(connect(srv.port));
  ASSERT_TRUE(ended());
  EXPECT_EQ(user_.ended, 1);
  EXPECT_EQ(user_.resumed, 0);
  // The user's end handler sees its resume state (the handshake never gave
  // the connection back), the step's close reason, and the closed socket.
  EXPECT_EQ(user_.end_state, kReady);
  EXPECT_EQ(user_.close_reason, ZQWSSL_CLOSE_REASON_NEGOTIATION);
  EXPECT_EQ(user_.error_text, "SSL negotiation error.");
  EXPECT_TRUE(user_.socket_closed_at_end);
  ASSERT_EQ(g_step_errors.size(), 1u);
  EXPECT_EQ(g_step_errors[0].rfind("SSL negotiation error.|", 0), 0u) << g_step_errors[0];
  EXPECT_GT(g_step_errors[0].size(), std::strlen("SSL negotiation error.|"));
  ASSERT_TRUE(loop_.run_until([&] { return srv.client_closed; }));
}

// ---- The handshake time-out ----------------------------------------------------

TEST_F(TlsConnTest, ListenerThatNeverAnswersGivesTheHandshakeTimeOut) {
  int lfd = -1;
  int port = listen_loopback(&lfd);  // accepted by the kernel, never answered
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(connect(port));
  // The ClientHello went out and the handshake waits for the server.
  ASSERT_TRUE(loop_.run_until([&] {
    zqWinSSL_conn* tls = user_.conn ? zqWinSSL_of(user_.conn) : nullptr;
    return tls && tls->state == ZQWSSL_STATE_AFTER_READ && user_.conn->out_queued == 0;
  }));
  // The test's clock also runs with real time, which a loaded machine may
  // spend between the timer's arming and this check: 10 s of margin.
  loop_.jump(ZQWSSL_HANDSHAKE_TIMEOUT_MS - 10000);
  loop_.run_ticks(5);
  EXPECT_EQ(user_.ended, 0) << "the handshake ended before its time-out";
  loop_.jump(20000);
  ASSERT_TRUE(ended());
  EXPECT_EQ(user_.error_text, "timeout.");
  EXPECT_EQ(user_.resumed, 0);
  EXPECT_TRUE(user_.socket_closed_at_end);
  close(lfd);
}

// ---- Real servers ------------------------------------------------------------------

class TlsServersTest : public TlsConnTest {
 protected:
  // openssl s_server with the usual chain and extra arguments; its port, or 0.
  int start_s_server(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-tls1_2", "-naccept", "1", "-cert", pki_.cert("leaf"), "-key",
                                     pki_.key("leaf"), "-cert_chain", pki_.chain_file()};
    args.insert(args.end(), extra.begin(), extra.end());
    int port = 0;
    server_ = tlstest::start_s_server(args, &port);
    return port;
  }
  bool server_printed(const std::string& text) {
    return loop_.run_until([&] { return server_->output().find(text) != std::string::npos; });
  }
  std::unique_ptr<Proc> server_;
};

TEST_F(TlsServersTest, OpensslServerBothWaysLargeWriteRenegotiationAndCleanClose) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  int port = start_s_server({});
  ASSERT_GT(port, 0) << server_->output();
  ASSERT_NO_FATAL_FAILURE(connect(port));
  ASSERT_TRUE(ready()) << user_.error_text;
  expect_facts();

  send("ping from the client\n");
  ASSERT_TRUE(server_printed("ping from the client")) << server_->output();
  server_->input("hello from the server\n");
  ASSERT_TRUE(receive("hello from the server\n"));

  // A write larger than a record and than one write pass.
  std::string big;
  for (int i = 0; big.size() < 40000; ++i) big += "block " + std::to_string(i) + ";";
  big.resize(40000);
  send(big);
  ASSERT_TRUE(server_printed(big));

  // R on the server's input renegotiates in the middle of the stream.
  server_->input("R\n");
  // The new handshake is the transport's own: the user is not called for it.
  auto handshakes = [&] {
    const std::string log = log_text();
    int n = 0;
    for (size_t at = log.find("SSL negotiation finished successfully."); at != std::string::npos;
         at = log.find("SSL negotiation finished successfully.", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(loop_.run_until([&] { return handshakes() == 2 || user_.ended; })) << server_->output();
  ASSERT_EQ(user_.ended, 0) << user_.error_text;
  EXPECT_EQ(user_.resumed, 1);
  expect_facts();
  server_->input("after renegotiation\n");
  ASSERT_TRUE(receive("after renegotiation\n"));
  send("after it too\n");
  ASSERT_TRUE(server_printed("after it too"));

  // Ending the connection sends our close_notify.
  yxasync_end_conn(user_.conn);
  ASSERT_TRUE(ended());
  EXPECT_TRUE(server_->wait_for("DONE")) << server_->output();
}

TEST_F(TlsServersTest, GnutlsServerEchoes) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  qtest::write_file(pki_.dir() + "/full.pem",
                    qtest::read_file(pki_.cert("leaf")) + qtest::read_file(pki_.chain_file()));
  int port = 0;
  server_ = start_gnutls_echo(pki_.dir() + "/full.pem", pki_.key("leaf"), &port);
  ASSERT_GT(port, 0) << server_->output();
  ASSERT_NO_FATAL_FAILURE(connect(port));
  ASSERT_TRUE(ready()) << user_.error_text;
  expect_facts();
  std::string line(3000, 'e');
  line += "\n";
  send(line);
  ASSERT_TRUE(receive("\n"));
  EXPECT_EQ(user_.received, line);
  send("second\n");
  ASSERT_TRUE(receive("second\n"));
}

// s_server asks for a client certificate; the handshake step runs as the
// logged-on user, so the certificate comes from that user's personal store
// and not from the service's own.
class ClientCertTest : public TlsServersTest {
 protected:
  void SetUp() override {
    TlsServersTest::SetUp();
    if (!qtest::have_root()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(user_at_desk_.create("qtws", root()));
    std::string image = "EXPLORER" + std::to_string(getpid()) + ".EXE";
    ASSERT_NO_FATAL_FAILURE(user_at_desk_.start_shell(image));
    ASSERT_NO_FATAL_FAILURE(user_at_desk_.set_shell_value(image));
  }
  // The MY store folder of the logged-on user, owned by that user.
  std::string user_store() {
    const std::string& name = user_at_desk_.name();
    std::string host;
    EXPECT_EQ(plat::map_path("C:\\Users\\" + name + "\\AppData\\Roaming\\Microsoft\\SystemCertificates\\My", &host),
              0u);
    std::filesystem::create_directories(host);
    qtest::shell("chown -R " + name + " " + root() + "/c/Users/" + name);
    return host;
  }
  void put_client_cert(const std::string& dir) {
    std::string file = dir + "/client.pem";
    qtest::write_file(file, qtest::read_file(pki_.cert("client")) + qtest::read_file(pki_.key("client")));
    chown(file.c_str(), user_at_desk_.uid(), static_cast<gid_t>(-1));
  }

  qtest::LoggedOnUser user_at_desk_;
};

TEST_F(ClientCertTest, CertificateFromTheLoggedOnUsersStoreOnly) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  ASSERT_TRUE(pki_.make("client", qtest::CertSpec("/C=US/O=Quillan Test/CN=Client One", "root", "rsa:2048", "sha256",
                                                  false, "", "clientAuth")));
  // The service's own store has the certificate in both cases.
  put_client_cert(pc::my_store_dir());
  for (bool in_user_store : {false, true}) {
    SCOPED_TRACE(in_user_store);
    std::string store = user_store();
    std::filesystem::remove(store + "/client.pem");
    if (in_user_store) put_client_cert(store);

    int port = start_s_server({"-verify", "1", "-CAfile", pki_.cert("root")});
    ASSERT_GT(port, 0) << server_->output();
    user_.reset();
    ASSERT_NO_FATAL_FAILURE(connect(port));
    ASSERT_TRUE(ready()) << user_.error_text << server_->output();
    send("who am i\n");
    ASSERT_TRUE(server_printed("who am i")) << server_->output();
    std::string out = server_->output();
    if (in_user_store) {
      EXPECT_NE(out.find("subject=C = US, O = Quillan Test, CN = Client One"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("Client certificate"), std::string::npos) << out;
    }
    yxasync_end_conn(user_.conn);
    ASSERT_TRUE(ended());
    // The handshake steps gave the thread back its own identity.
    EXPECT_EQ(plat::effective_user_id(), 0u);
  }
}

}  // namespace
