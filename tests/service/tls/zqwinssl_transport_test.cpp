// The TLS transport functions on their own: a TLS connection made by hand
// over the client end of a loopback TCP pair, its context established with
// an OpenSSL server of the test's own on memory buffers, whose records the
// test moves through the server end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/bytes.h"
#include "platform/sock/sock.h"
#include "service/tls/zqwinssl.h"
#include "tests/platform/tls/tls_harness.h"
#include "tests/support/pki.h"
#include "tests/support/state_root.h"

namespace ps = plat::sock;
using namespace tlstest;

namespace {

// The lengths of the TLS records in `bytes`, which must hold whole records.
std::vector<size_t> record_lengths(const Bytes& bytes, std::vector<int>* types = nullptr) {
  std::vector<size_t> out;
  size_t off = 0;
  while (off + 5 <= bytes.size()) {
    size_t body = plat::bytes::be16(&bytes[off + 3]);
    if (types) types->push_back(bytes[off]);
    out.push_back(body);
    off += 5 + body;
  }
  EXPECT_EQ(off, bytes.size()) << "bytes that are not whole records";
  return out;
}

// Whether `bytes` ends at a record boundary.
bool whole_records(const Bytes& bytes) {
  size_t off = 0;
  while (off + 5 <= bytes.size()) off += 5 + plat::bytes::be16(&bytes[off + 3]);
  return !bytes.empty() && off == bytes.size();
}

void append(Bytes* to, const Bytes& more) { to->insert(to->end(), more.begin(), more.end()); }

// Waits (at most 10 s of real time: loopback bytes are on their way) until
// fd is readable.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 10000) == 1;
}

class TransportTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    ps::WSADATA data;
    ASSERT_EQ(ps::sockets_startup(0x0202, &data), 0);
    ASSERT_EQ(InitSecurity(), 0);
    // EC keys: quick to make, and the memory server takes any chain.
    ASSERT_TRUE(pki_.make("root", qtest::CertSpec("/CN=Transport Root", "", "ec", "sha256", true)));
    ASSERT_TRUE(pki_.make("leaf", qtest::CertSpec("/CN=localhost", "root", "ec", "sha256", false, "DNS:localhost")));
  }
  void TearDown() override {
    if (tls_) zqWinSSL_yxasync_close(tls_);
    if (server_fd_ >= 0) close(server_fd_);
    ps::sockets_cleanup();
  }

  MemServer::Options options() const {
    MemServer::Options o;
    o.cert = pki_.cert("leaf");
    o.key = pki_.key("leaf");
    o.chain = pki_.cert("root");
    return o;
  }

  // A loopback TCP pair; the client end non-blocking. Small buffers make the
  // client's sends stop early.
  void make_pair(bool small_buffers, int* client_fd) {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    int small = 4096;
    if (small_buffers) setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (small_buffers) setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server_fd_ = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    close(lfd);
    ASSERT_GE(server_fd_, 0);
    fcntl(cfd, F_SETFL, fcntl(cfd, F_GETFL) | O_NONBLOCK);
    *client_fd = cfd;
  }

  // The client's handshake with `server` at the token level, then a TLS
  // connection over a fresh TCP pair that holds the established context.
  void establish(MemServer* server, bool small_buffers = false) {
    CredHandle* cred = nullptr;
    ASSERT_EQ(CreateCredentials(&cred), 0);
    CtxtHandle ctx{};
    unsigned char* token = nullptr;
    int len = 0;
    ASSERT_EQ(StartClientHandshake(cred, "localhost", &ctx, &token, &len), 1);
    server->send(Bytes(token, token + len));
    std::free(token);
    Bytes input;
    int rc = 1;
    for (int guard = 0; guard < 50 && rc != 0; ++guard) {
      if (input.empty()) {
        ASSERT_TRUE(server->recv(&input));
      }
      int incomplete = 0;
      unsigned char* out = nullptr;
      unsigned char* extra = nullptr;
      int out_len = 0, extra_len = 0;
      const char* err = nullptr;
      char name[WSSL_CERT_NAME_SIZE] = "";
      std::uint32_t expiry = 0;
      rc = ClientBufferedNeg(cred, &ctx, "localhost", &incomplete, input.data(), static_cast<int>(input.size()), &out,
                             &out_len, &extra, &extra_len, &err, name, &expiry, nullptr);
      ASSERT_GE(rc, 0) << (err ? err : "");
      if (out_len) server->send(Bytes(out, out + out_len));
      if (incomplete) {
        ASSERT_TRUE(server->recv(&input));
      } else {
        input.assign(extra, extra + extra_len);
      }
      std::free(out);
      std::free(extra);
    }
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(server->established());

    int cfd = -1;
    make_pair(small_buffers, &cfd);
    params_ = zqWinSSLparams_New(30, "localhost", 0, nullptr, nullptr);
    ASSERT_NE(params_, nullptr);
    tls_ = static_cast<zqWinSSL_conn*>(std::calloc(1, sizeof(zqWinSSL_conn)));
    tls_->sock = cfd;
    tls_->params = params_;  // the connection's reference
    tls_->cred = cred;
    tls_->ctx = ctx;
    tls_->have_ctx = 1;
    tls_->established = 1;
    tls_->timeout_ms = ZQWSSL_HANDSHAKE_TIMEOUT_MS;
    tls_->enc_in.init();
    tls_->dec_in.init();
    tls_->enc_out.init();
    ASSERT_EQ(get_stream_sizes(&tls_->ctx, &tls_->header_size, &tls_->trailer_size), 0);
  }

  // Everything the server end has received so far (non-blocking).
  Bytes drain_server() {
    Bytes out;
    unsigned char buf[65536];
    for (;;) {
      ssize_t n = recv(server_fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  void to_client(const Bytes& b) {
    ASSERT_EQ(send(server_fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // The server's pending records, as the client would receive them.
  static Bytes records_of(MemServer* server) {
    Bytes out;
    server->recv(&out);
    return out;
  }
  // One read of the transport into a string; its result in *rc.
  std::string read(int length, int* rc) {
    std::string buf(static_cast<size_t>(length), '\0');
    *rc = zqWinSSL_yxasync_read(tls_, buf.data(), length);
    return *rc > 0 ? buf.substr(0, static_cast<size_t>(*rc)) : std::string();
  }
  // Reads until the transport gives bytes or an end: -6 and would-block
  // wait for the socket (the bytes are already on their way over loopback).
  std::string read_some(int length, int* rc) {
    for (int i = 0; i < 100; ++i) {
      std::string s = read(length, rc);
      bool wait = *rc == -6 || (*rc == -1 && ps::last_socket_error() == plat::WSAEWOULDBLOCK);
      if (!wait) return s;
      if (!wait_readable(tls_->sock)) break;
    }
    return std::string();
  }

  qtest::Pki pki_{root() + "/pki"};
  zqWinSSLparams* params_ = nullptr;
  zqWinSSL_conn* tls_ = nullptr;
  int server_fd_ = -1;
};

TEST(TransportTexts, ResultCodeTexts) {
  struct Case {
    int rc;
    const char* text;
  } cases[] = {
      {0, "No Error."},
      {-1, "not initialized."},
      {-2, "timeout."},
      {-3, "SSL error."},
      {-4, "Could not send data to peer."},
      {-5, "Could not get data from peer."},
      {-6, "Could not read data."},
      {-7, "memory allocation problem."},
      {-8, "SSL negotiation error."},
      {-9, "Failed to connect."},
      {-10, "Internal Error. Unknown rc - -10"},
      {7, "Internal Error. Unknown rc - 7"},
  };
  for (const Case& k : cases) EXPECT_STREQ(wssl_rc_text(k.rc), k.text) << k.rc;
}

TEST_F(TransportTest, WriteOfFortyThousandBytesIsThreeRecordsAndWaitsForTheSocket) {
  MemServer server(options());
  ASSERT_NO_FATAL_FAILURE(establish(&server, true));
  std::string big;
  for (int i = 0; big.size() < 40000; ++i) big += "block " + std::to_string(i) + ";";
  big.resize(40000);

  // The socket takes only part of the records: the write waits (-6) and is
  // offered again with the same bytes until all of them went.
  int rc = zqSSL_yxasync_write(tls_, big.data(), 40000);
  EXPECT_EQ(rc, -6);
  Bytes wire;
  for (int offers = 1; rc == -6 && offers < 10000; ++offers) {
    wait_readable(server_fd_);
    append(&wire, drain_server());
    rc = zqSSL_yxasync_write(tls_, big.data(), 40000);
  }
  EXPECT_EQ(rc, 40000);
  while (!whole_records(wire)) {
    ASSERT_TRUE(wait_readable(server_fd_));
    append(&wire, drain_server());
  }
  std::vector<int> types;
  std::vector<size_t> lengths = record_lengths(wire, &types);
  ASSERT_EQ(lengths.size(), 3u);
  for (int t : types) EXPECT_EQ(t, 23);  // application data
  server.send(wire);
  EXPECT_EQ(text_of(server.received), big);

  // With nothing queued the next write goes at once.
  char tail[] = "tail";
  EXPECT_EQ(zqSSL_yxasync_write(tls_, tail, 4), 4);
}

TEST_F(TransportTest, ReadsJoinRecordsSplitAcrossTheSocketAndKeepWhatTheCallerDidNotTake) {
  MemServer server(options());
  ASSERT_NO_FATAL_FAILURE(establish(&server));
  server.write("first record;");
  server.write("second record");
  Bytes wire = records_of(&server);
  ASSERT_EQ(record_lengths(wire).size(), 2u);

  // Half of the first record: nothing for the caller yet.
  to_client(Bytes(wire.begin(), wire.begin() + 10));
  ASSERT_TRUE(wait_readable(tls_->sock));
  int rc = 0;
  EXPECT_EQ(read(100, &rc), "");
  EXPECT_EQ(rc, -6);
  EXPECT_FALSE(zqSSL_yxasync_pending(tls_));

  // The rest: both records decrypt; a short read leaves bytes pending, and
  // they come without the socket.
  to_client(Bytes(wire.begin() + 10, wire.end()));
  EXPECT_EQ(read_some(5, &rc), "first");
  EXPECT_TRUE(zqSSL_yxasync_pending(tls_));
  EXPECT_EQ(read(100, &rc), " record;second record");
  EXPECT_FALSE(zqSSL_yxasync_pending(tls_));
  read(100, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(ps::last_socket_error(), plat::WSAEWOULDBLOCK);
}

TEST_F(TransportTest, CloseNotifyWithTcpLeftOpenEndsTheStreamAfterTheLastBytes) {
  MemServer server(options());
  ASSERT_NO_FATAL_FAILURE(establish(&server));
  server.write("last words");
  server.close_notify();
  to_client(records_of(&server));

  int rc = 0;
  EXPECT_EQ(read_some(100, &rc), "last words");
  // The end is input that select cannot see: the TCP connection stays open.
  EXPECT_TRUE(zqSSL_yxasync_pending(tls_));
  read(100, &rc);
  EXPECT_EQ(rc, 0);
  read(100, &rc);
  EXPECT_EQ(rc, 0);

  // Closing answers with our close_notify.
  zqWinSSL_yxasync_close(tls_);
  tls_ = nullptr;
  ASSERT_TRUE(wait_readable(server_fd_));
  server.send(drain_server());
  EXPECT_TRUE(server.got_close_notify);
}

TEST_F(TransportTest, RecordThatFailsToDecryptFailsTheConnection) {
  MemServer server(options());
  ASSERT_NO_FATAL_FAILURE(establish(&server));
  server.write("soon corrupted");
  Bytes wire = records_of(&server);
  wire[wire.size() - 3] ^= 0x40;
  to_client(wire);

  int rc = 0;
  read_some(100, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(ps::last_socket_error(), plat::WSAEWOULDBLOCK);
  EXPECT_NE(ps::last_socket_error(), plat::WSAEINTR);
  // It stays failed, and says so without waiting for the socket.
  EXPECT_TRUE(zqSSL_yxasync_pending(tls_));
  read(100, &rc);
  EXPECT_EQ(rc, -1);
}

TEST_F(TransportTest, TcpCloseEndsTheStreamWithoutACloseNotify) {
  MemServer server(options());
  ASSERT_NO_FATAL_FAILURE(establish(&server));
  shutdown(server_fd_, SHUT_WR);
  int rc = 0;
  read_some(100, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(tls_->established, 0);
  zqWinSSL_yxasync_close(tls_);
  tls_ = nullptr;
  // Our end closed without a close_notify: the server end reads the end.
  ASSERT_TRUE(wait_readable(server_fd_));
  unsigned char b;
  EXPECT_EQ(recv(server_fd_, &b, 1, 0), 0);
}

}  // namespace
