// The SChannel client wrappers over the TLS stand-in, against an OpenSSL
// server of the test's own on memory buffers.
#include "service/tls/wssl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/log/qxerror.h"
#include "tests/platform/tls/tls_harness.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"
#include "tests/support/state_root.h"

namespace pc = plat::cert;
using namespace tlstest;

namespace {

// Writes a 20-byte SHA-1 hash the way the openssl x509 fingerprint option prints it, so the two
// can be compared as strings: bytes 0x0A, 0xFF, ... give "sha1 Fingerprint=0A:FF...".
std::string hex_colons(const unsigned char* p) {
  std::string out = "sha1 Fingerprint=";
  // Room for a colon, two hex digits and the terminating null.
  char b[4];
  for (int i = 0; i < 20; ++i) {
    snprintf(b, sizeof b, i ? ":%02X" : "%02X", p[i]);
    out += b;
  }
  return out;
}

// Runs the handshake the way the TLS transport does: StartClientHandshake,
// then ClientBufferedNeg over what the server sends.
struct Negotiation {
  CredHandle* cred = nullptr;
  CtxtHandle ctx{};
  // True once StartClientHandshake has succeeded; the destructor deletes the context only then. A
  // test that starts the handshake by hand must set it too.
  bool have_ctx = false;
  char cert_name[WSSL_CERT_NAME_SIZE] = "";
  std::uint32_t cert_expiry = 0;
  // The result of each ClientBufferedNeg step in order. A test needs it to see a step in the
  // middle, as run itself returns only the final outcome.
  std::vector<int> results;
  // What was left behind the last handshake record: still encrypted application data, ready for
  // WinSSL_Decrypt.
  Bytes extra;
  const char* error_text = nullptr;

  // The context goes first, before the credentials it was made with.
  ~Negotiation() {
    if (have_ctx) ::delete_security_context(&ctx);
    free_credentials(cred);
  }

  // Returns 0 when the handshake is done. The codes from -100 down name the stage that gave up,
  // which keeps them apart from a negative step result such as -1, passed on as it is.
  int run(MemServer* server, const char* target = "localhost") {
    if (CreateCredentials(&cred) != 0) return -100;
    unsigned char* token = nullptr;
    int len = 0;
    if (StartClientHandshake(cred, target, &ctx, &token, &len) != 1) return -101;
    have_ctx = true;
    server->send(Bytes(token, token + len));
    std::free(token);
    Bytes input;
    // The limit turns a handshake that makes no progress into -104 rather than a test that hangs.
    for (int guard = 0; guard < 200; ++guard) {
      if (input.empty() && !server->recv(&input)) return -102;
      int incomplete = 0;
      unsigned char* out = nullptr;
      int out_len = 0;
      unsigned char* ex = nullptr;
      int ex_len = 0;
      int rc = ClientBufferedNeg(cred, &ctx, target, &incomplete, input.data(), static_cast<int>(input.size()), &out,
                                 &out_len, &ex, &ex_len, &error_text, cert_name, &cert_expiry, nullptr);
      results.push_back(rc);
      // The output goes out before the result is judged, so what a failing step produced is sent
      // as well.
      if (out_len) server->send(Bytes(out, out + out_len));
      // Copied before ex is freed. With nothing left over, ex is null and the length 0, which
      // gives an empty range.
      Bytes rest(ex, ex + ex_len);
      std::free(out);
      std::free(ex);
      if (rc < 0) return rc;
      if (rc == 2 || rc == 3) continue;  // the same input again
      // Checked before the other results: the step lacks the rest of a record, so input is kept
      // and the server is asked for more.
      if (incomplete) {
        if (!server->recv(&input)) return -103;
        continue;
      }
      if (rc == 0) {
        extra = rest;
        return 0;
      }
      // The step used up part of the input and wants to go on. Leftover bytes feed the next step
      // at once; when there are none, the top of the loop asks the server.
      input = rest;
    }
    return -104;
  }
};

// Gives each test a fresh root, intermediate and leaf certificate. The root is not put in the
// trusted store here; a test that needs the chain to verify calls trust_root.
class WsslTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitSecurity(), 0);
    std::filesystem::create_directories(pki_.dir());
    // The empty issuer makes this one self-signed. Issuers are made before what they sign: root,
    // then inter, then leaf.
    ASSERT_TRUE(pki_.make("root", qtest::CertSpec("/C=US/O=Quillan Test/CN=Test Root", "", "rsa:2048", "sha256", true)));
    ASSERT_TRUE(pki_.make("inter", qtest::CertSpec("/C=US/O=Quillan Test/CN=Test Intermediate", "root", "rsa:2048",
                                                   "sha256", true)));
    ASSERT_TRUE(pki_.make("leaf", qtest::CertSpec("/C=US/O=Quillan Test/CN=gw.example", "inter", "rsa:2048", "sha256",
                                                  false, "DNS:gw.example", "serverAuth")));
    chain_ = pki_.dir() + "/chain.pem";
    // Each certificate is followed by its issuer, the order in which a TLS server sends its chain
    // after the leaf.
    qtest::write_file(chain_, qtest::read_file(pki_.cert("inter")) + qtest::read_file(pki_.cert("root")));
  }
  // An empty chain means the usual intermediate and root; "-" means that the server sends the leaf
  // alone.
  MemServer::Options options(const std::string& leaf = "leaf", const std::string& chain = "") {
    MemServer::Options o;
    o.cert = pki_.cert(leaf);
    o.key = pki_.key(leaf);
    o.chain = chain.empty() ? chain_ : chain;
    if (chain == "-") o.chain.clear();
    return o;
  }
  // Call it once per test: copy_file throws when root.pem is already there.
  void trust_root() {
    std::filesystem::create_directories(pc::root_store_dir());
    std::filesystem::copy_file(pki_.cert("root"), pc::root_store_dir() + "/root.pem");
  }
  // root() is called while the fixture is constructed, so the base class must know its directory
  // before SetUp runs.
  qtest::Pki pki_{root() + "/pki"};
  std::string chain_;
};

TEST_F(WsslTest, HandshakeKeepsApplicationDataThatCameWithTheFinished) {
  MemServer::Options o = options();
  // The server sends this right behind its Finished, so the client's last handshake step is handed
  // more than it can use.
  o.after_finished = "first tunnel bytes";
  MemServer server(o);
  Negotiation n;
  ASSERT_EQ(n.run(&server), 0);
  ASSERT_FALSE(n.extra.empty());
  unsigned char* data = nullptr;
  // extra_len starts at -1 so that the 0 expected below proves the call wrote it.
  int data_len = 0, extra_len = -1;
  EXPECT_EQ(WinSSL_Decrypt(&n.ctx, n.extra.data(), static_cast<int>(n.extra.size()), &data, &data_len, &extra_len),
            plat::tls::SEC_E_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), static_cast<size_t>(data_len)), "first tunnel bytes");
  EXPECT_EQ(extra_len, 0);

  // Records both ways through WinSSL_Encrypt.
  std::uint16_t header = 0, trailer = 0;
  ASSERT_EQ(get_stream_sizes(&n.ctx, &header, &trailer), plat::tls::SEC_E_OK);
  std::string text = "client to server";
  Bytes plain(text.begin(), text.end());
  unsigned char* h = nullptr;
  unsigned char* t = nullptr;
  // Both lengths go in as the room available and come back as the bytes used. The header has a
  // fixed size, while the trailer may be shorter than its maximum because padding depends on the
  // text length.
  int hs = header, ts = trailer;
  ASSERT_EQ(WinSSL_Encrypt(&n.ctx, plain.data(), static_cast<int>(plain.size()), &h, &hs, &t, &ts), plat::tls::SEC_E_OK);
  EXPECT_EQ(hs, header);
  EXPECT_LE(ts, trailer);
  // WinSSL_Encrypt encrypts plain in place, so the record on the wire is header, plain's new
  // content, trailer. Only the returned lengths may be copied, or the server would read stray
  // bytes.
  Bytes record(h, h + hs);
  record.insert(record.end(), plain.begin(), plain.end());
  record.insert(record.end(), t, t + ts);
  server.send(record);
  EXPECT_EQ(text_of(server.received), text);

  char protocol[WSSL_INFO_TEXT_SIZE], cipher[WSSL_INFO_TEXT_SIZE], hash[WSSL_INFO_TEXT_SIZE];
  ASSERT_EQ(GetConnectionInfo(&n.ctx, protocol, cipher, hash, 1), 0);
  EXPECT_STREQ(protocol, "0x800");  // TLS 1.2 has no text of its own

  unsigned char* close = nullptr;
  int close_len = 0;
  // DisconnectFromServer only produces the close_notify record; the caller has to send it and free
  // it.
  ASSERT_EQ(DisconnectFromServer(n.cred, &n.ctx, "gw.example", &close, &close_len), 0);
  server.send(Bytes(close, close + close_len));
  std::free(close);
  EXPECT_TRUE(server.got_close_notify);
}

TEST_F(WsslTest, ConnectionInfoTextsOfTls10) {
  MemServer::Options o = options();
  // Capping the server brings the handshake down to TLS 1.0, a version that does have a text.
  o.max_version = TLS1_VERSION;
  MemServer server(o);
  Negotiation n;
  ASSERT_EQ(n.run(&server), 0);
  char protocol[WSSL_INFO_TEXT_SIZE], cipher[WSSL_INFO_TEXT_SIZE], hash[WSSL_INFO_TEXT_SIZE];
  ASSERT_EQ(GetConnectionInfo(&n.ctx, protocol, cipher, hash, 0), 0);
  EXPECT_STREQ(protocol, "TLS1");
  EXPECT_STREQ(hash, "SHA1");
  EXPECT_STREQ(cipher, "0x6610");  // AES-256
}

TEST_F(WsslTest, ClientCertificateRequestedWithAndWithoutOne) {
  ASSERT_TRUE(pki_.make("client", qtest::CertSpec("/C=US/O=Quillan Test/CN=Client One", "root", "rsa:2048", "sha256",
                                                  false, "", "clientAuth")));
  for (bool have : {false, true}) {
    SCOPED_TRACE(have);
    // Empties the personal store, so the first round finds no certificate to offer.
    std::filesystem::remove_all(pc::my_store_dir());
    if (have)
      qtest::write_file(pc::my_store_dir() + "/client.pem",
                        qtest::read_file(pki_.cert("client")) + qtest::read_file(pki_.key("client")));
    MemServer::Options o = options();
    o.client_ca = pki_.cert("root");
    MemServer server(o);
    Negotiation n;
    ASSERT_EQ(n.run(&server), 0);
    // The certificate request shows up as a step in the middle, 3 with a certificate and 2
    // without, so the whole list is searched. The handshake still ends with 0 both times.
    EXPECT_NE(std::find(n.results.begin(), n.results.end(), have ? 3 : 2), n.results.end());
    EXPECT_EQ(server.peer_subject(), have ? "/C=US/O=Quillan Test/CN=Client One" : "");
    if (have) {
      // The name is the subject's common name, a semicolon, then the issuer's common name.
      EXPECT_STREQ(n.cert_name, "Client One;Test Root");
      std::string end = pki_.x509("client", "-enddate -dateopt iso_8601");
      struct tm tm {};
      ASSERT_NE(strptime(end.c_str(), "notAfter=%Y-%m-%d %H:%M:%SZ", &tm), nullptr);
      // The printed date is in UTC, so timegm is needed; mktime would shift it by the local time
      // zone.
      EXPECT_EQ(n.cert_expiry, static_cast<std::uint32_t>(timegm(&tm)));
    }
  }
}

TEST_F(WsslTest, ServerCertificateFacts) {
  ASSERT_TRUE(pki_.make("ec_inter", qtest::CertSpec("/C=US/O=Quillan Test/CN=EC Intermediate", "root", "ec", "sha256", true)));
  // The leaf has an RSA key and sha256 like the usual one, but an EC key signs it. That ECDSA
  // signature is what earns the weak status below; sha1_leaf, signed with RSA, passes.
  ASSERT_TRUE(pki_.make("ec_leaf", qtest::CertSpec("/CN=gw.example", "ec_inter", "rsa:2048", "sha256", false, "DNS:gw.example")));
  ASSERT_TRUE(pki_.make("md5_leaf", qtest::CertSpec("/CN=gw.example", "inter", "rsa:2048", "md5", false, "DNS:gw.example")));
  ASSERT_TRUE(pki_.make("sha1_leaf", qtest::CertSpec("/CN=gw.example", "inter", "rsa:2048", "sha1", false, "DNS:gw.example")));
  ASSERT_TRUE(pki_.make("self", qtest::CertSpec("/CN=gw.example", "", "rsa:2048", "sha256", false, "DNS:gw.example")));
  std::string ec_chain = pki_.dir() + "/ec_chain.pem";
  qtest::write_file(ec_chain, qtest::read_file(pki_.cert("ec_inter")) + qtest::read_file(pki_.cert("root")));
  trust_root();
  // A status_in of -1 asks for verification and 0 skips it. want_root names the certificate whose
  // hash must come back as the root's: the last one the chain reached. With the leaf alone that is
  // the leaf itself, though its issuer is unknown.
  struct Case {
    const char* leaf;
    std::string chain;
    const char* target;
    int status_in;
    int want_status;
    const char* want_root;
  } cases[] = {
      {"leaf", "", "gw.example", -1, 0, "root"},
      {"leaf", "", "other.example", -1, static_cast<int>(pc::CERT_E_CN_NO_MATCH), "root"},
      {"leaf", "", "gw.example", 0, 0, "root"},  // verification skipped
      {"sha1_leaf", "", "gw.example", -1, 0, "root"},
      {"ec_leaf", ec_chain, "gw.example", -1, WSSL_WEAK_SIGNATURE_STATUS, "root"},
      {"md5_leaf", "", "gw.example", -1, WSSL_WEAK_SIGNATURE_STATUS, "root"},
      {"self", "-", "gw.example", -1, static_cast<int>(pc::CERT_E_UNTRUSTEDROOT), "self"},
      {"leaf", "-", "gw.example", -1, static_cast<int>(pc::CERT_E_CHAINING), "leaf"},  // leaf only
      {"leaf", "", "", -1, 0, "root"},  // no target name: the chain alone decides
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.leaf) + " " + k.target + " " + std::to_string(k.status_in));
    MemServer server(options(k.leaf, k.chain));
    Negotiation n;
    ASSERT_EQ(n.run(&server), 0);
    char *subject = nullptr, *issuer = nullptr, *cn = nullptr;
    unsigned char *root_hash = nullptr, *server_hash = nullptr;
    // In and out: it carries the request into the call and the verdict back. The call returns 0
    // even when the verdict is an error, so both are checked.
    int status = k.status_in;
    ASSERT_EQ(GetServerCertificate(&n.ctx, &subject, &issuer, &root_hash, &server_hash, &cn, 1, &status, k.target), 0);
    EXPECT_EQ(status, k.want_status);
    EXPECT_EQ(hex_colons(root_hash), pki_.x509(k.want_root, "-fingerprint -sha1"));
    // The hash buffer has a 21st byte, a zero behind the 20 hash bytes.
    EXPECT_EQ(root_hash[20], 0);
    EXPECT_EQ(hex_colons(server_hash), pki_.x509(k.leaf, "-fingerprint -sha1"));
    EXPECT_STREQ(cn, "gw.example");
    EXPECT_EQ("subject=" + std::string(subject), pki_.x509(k.leaf, "-subject -nameopt sep_comma_plus_space"));
    EXPECT_EQ("issuer=" + std::string(issuer), pki_.x509(k.leaf, "-issuer -nameopt sep_comma_plus_space"));
    // The three texts and two hashes belong to the caller and are freed in each round.
    std::free(subject);
    std::free(issuer);
    std::free(cn);
    std::free(root_hash);
    std::free(server_hash);
  }
  EXPECT_EQ(VerifyServerCertificate(nullptr, nullptr, 0), 0x80090322u);
}

TEST_F(WsslTest, StepResultsForBadAndShortInput) {
  MemServer server(options());
  Negotiation n;
  ASSERT_EQ(CreateCredentials(&n.cred), 0);
  unsigned char* token = nullptr;
  int len = 0;
  ASSERT_EQ(StartClientHandshake(n.cred, "gw.example", &n.ctx, &token, &len), 1);
  // This test drives the steps without run, so it sets the flag that makes the destructor delete
  // the context.
  n.have_ctx = true;
  server.send(Bytes(token, token + len));
  std::free(token);
  Bytes flight;
  ASSERT_TRUE(server.recv(&flight));
  int incomplete = 0;
  unsigned char *out = nullptr, *extra = nullptr;
  int out_len = 0, extra_len = 0;
  const char* err = nullptr;
  // A TLS record header is 5 bytes, so with 3 the step cannot even tell the record's length. It
  // returns 1, flags the input as incomplete and hands out no buffers.
  EXPECT_EQ(ClientBufferedNeg(n.cred, &n.ctx, "gw.example", &incomplete, flight.data(), 3, &out, &out_len, &extra,
                              &extra_len, &err, n.cert_name, &n.cert_expiry, nullptr),
            1);
  EXPECT_EQ(incomplete, 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(extra, nullptr);
  // The same 3 bytes again, so the null output pointer alone turns the result from 1 into -1.
  EXPECT_EQ(ClientBufferedNeg(n.cred, &n.ctx, "gw.example", &incomplete, flight.data(), 3, nullptr, &out_len, &extra,
                              &extra_len, &err, n.cert_name, &n.cert_expiry, nullptr),
            -1);
  // Garbage where a record should be: the step fails with the system's text.
  Bytes junk = {22, 3, 3, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF};
  // The junk is a complete record: type 22, version 3.3, length 4, then four bytes, 9 in all. The
  // step therefore fails on the content instead of asking for more input.
  EXPECT_EQ(ClientBufferedNeg(n.cred, &n.ctx, "gw.example", &incomplete, junk.data(), static_cast<int>(junk.size()), &out,
                              &out_len, &extra, &extra_len, &err, n.cert_name, &n.cert_expiry, nullptr),
            -1);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "The message received was unexpected or badly formatted.\r\n");
  std::free(out);
}

// The whole code is looked up, severity bit included: 0x80090317 has a name while 0x90317 does
// not. A code outside the table comes back as text with its hex value.
TEST(WsslNames, StatusNames) {
  struct Case {
    std::uint32_t code;
    const char* name;
  } cases[] = {{0, "SEC_E_OK"},
               {0x90312, "SEC_I_CONTINUE_NEEDED"},
               {0x90320, "SEC_I_INCOMPLETE_CREDENTIALS"},
               {0x90321, "SEC_I_RENEGOTIATE"},
               {0x80090300, "SEC_E_INSUFFICIENT_MEMORY"},
               {0x80090301, "SEC_E_INVALID_HANDLE"},
               {0x80090308, "SEC_E_INVALID_TOKEN"},
               {0x80090317, "SEC_E_CONTEXT_EXPIRED"},
               {0x80090318, "SEC_E_INCOMPLETE_MESSAGE"},
               {0x90317, "Unknown code 0x90317"},
               {0x80090326, "Unknown code 0x80090326"}};
  for (const Case& k : cases) EXPECT_STREQ(sec_status_name(static_cast<SECURITY_STATUS>(k.code)), k.name);
}

TEST(WsslIoBuffer, LimitsAndCompaction) {
  auto buf = std::make_unique<IoBuffer>();
  buf->init();
  Bytes a(60000, 'a'), b(50000, 'b');
  EXPECT_EQ(buf->append(a.data(), a.size()), 1);
  // A refused append takes nothing, not even the part that would fit, so the count stays at 60000.
  EXPECT_EQ(buf->append(a.data(), a.size()), 0);  // 120000 would not fit
  EXPECT_EQ(buf->count, 60000u);
  // Asking for one byte more than is held is refused as a whole; the next call still finds all
  // 60000.
  EXPECT_EQ(buf->consume(60001), 0);
  ASSERT_EQ(buf->consume(30000), 1);
  EXPECT_EQ(buf->read_pos, buf->data + 30000);
  // 30000 unread + 50000 fits the buffer but not behind the read position:
  // the unread bytes move to the start first.
  ASSERT_EQ(buf->append(b.data(), b.size()), 1);
  // Without the move the new bytes would have ended at 60000 + 50000 = 110000, past the end of the
  // buffer.
  EXPECT_EQ(buf->read_pos, buf->data);
  unsigned char* p = nullptr;
  size_t n = 0;
  buf->peek(&p, &n);
  ASSERT_EQ(n, 80000u);
  EXPECT_EQ(p[0], 'a');
  // The last old byte and the first new one sit on either side of the seam, so a move that is off
  // by one shows here.
  EXPECT_EQ(p[29999], 'a');
  EXPECT_EQ(p[30000], 'b');
  EXPECT_EQ(p[79999], 'b');
  // Consuming everything puts the read position back at the start.
  ASSERT_EQ(buf->consume(80000), 1);
  EXPECT_EQ(buf->read_pos, buf->data);
  EXPECT_EQ(buf->count, 0u);
}

TEST_F(WsslTest, LinesAreWrittenWhenTheTopicIsOn) {
  // Switched on before the handshake, since the line looked for is written during it.
  QxSetTopicInfo("wssl", 5);
  testing::internal::CaptureStderr();
  MemServer server(options());
  Negotiation n;
  ASSERT_EQ(n.run(&server), 0);
  std::string err = testing::internal::GetCapturedStderr();
  // Topic settings outlive the test, so they are reset for the tests that follow.
  QxResetTopics();
  EXPECT_NE(err.find("ClientBufferedNeg: Handshake finished successfully."), std::string::npos) << err;
}

}  // namespace
