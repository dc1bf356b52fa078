// The token contract of the TLS package against an OpenSSL server of the
// test's own on memory buffers, which can send records in any grouping.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/bytes.h"
#include "platform/cert/cert_x509.h"
#include "tests/platform/tls/tls_harness.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"
#include "tests/support/state_root.h"

namespace pc = plat::cert;
using namespace tlstest;

namespace {

// Gives each test a freshly made EC server chain and server options that use it. A test then
// changes only the option it is about.
class TlsMemTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.make_server_chain("ec"));
  }
  MemServer::Options server_options() {
    MemServer::Options o;
    o.cert = pki_.cert("leaf");
    o.key = pki_.key("leaf");
    o.chain = pki_.chain_file();
    return o;
  }
  // Builds the same text that openssl prints for a SHA-1 fingerprint, so the two can be compared
  // as strings. Each piece after the first is a colon and two digits, which with the NUL fills the
  // four bytes of b.
  std::string sha1_of(const pc::CertContext* c) {
    unsigned char h[20];
    plat::DWORD n = sizeof h;
    EXPECT_TRUE(pc::get_certificate_property(c, pc::CERT_SHA1_HASH_PROP_ID, h, &n));
    std::string out = "sha1 Fingerprint=";
    char b[4];
    for (int i = 0; i < 20; ++i) {
      snprintf(b, sizeof b, i ? ":%02X" : "%02X", h[i]);
      out += b;
    }
    return out;
  }
  qtest::Pki pki_{root() + "/pki"};
};

// Feeds the server's first flight to the package in cut-off pieces. The steps are made by hand
// because TokenClient would merge the pieces and hide the second buffer, which is what is being
// checked.
TEST_F(TlsMemTest, IncompleteMessageConsumesNothingAndMissingCountsTheRest) {
  MemServer server(server_options());
  TokenClient client(&server);
  ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
  // First step by hand, then the server's whole first flight.
  pt::SecBuffer out{0, pt::SECBUFFER_TOKEN, nullptr};
  pt::SecBufferDesc od{pt::SECBUFFER_VERSION, 1, &out};
  plat::DWORD attrs = 0;
  ASSERT_EQ(pt::initialize_security_context(&client.cred, nullptr, "localhost", 0xC13C, 0, pt::SECURITY_NATIVE_DREP,
                                            nullptr, 0, &client.ctx, &od, &attrs, nullptr),
            pt::SEC_I_CONTINUE_NEEDED);
  // Tells the client's destructor that there is a context to delete, as handshake would have done.
  client.have_ctx = true;
  EXPECT_TRUE(attrs & pt::ISC_RET_ALLOCATED_MEMORY);
  ASSERT_GT(out.size, 0u);
  EXPECT_EQ(static_cast<std::uint8_t*>(out.data)[0], 22);  // a handshake record: the ClientHello
  server.send(Bytes(static_cast<std::uint8_t*>(out.data), static_cast<std::uint8_t*>(out.data) + out.size));
  pt::free_context_buffer(out.data);
  Bytes flight;
  ASSERT_TRUE(server.recv(&flight));
  // A TLS record has a 5-byte header with the big-endian body length in bytes 3 and 4.
  size_t first_record = 5 + plat::bytes::be16(&flight[3]);
  ASSERT_GT(flight.size(), first_record);

  // Missing is counted against what is known so far. Three bytes are 2 short of a header. With the
  // header complete, the count is for the body: if that is 100 bytes long, 5 bytes held leave 100
  // missing and 104 leave 1.
  struct Case {
    size_t len;
    plat::DWORD missing;
  } cases[] = {{3, 2}, {5, static_cast<plat::DWORD>(first_record - 5)}, {first_record - 1, 1}};
  for (const Case& k : cases) {
    Bytes part(flight.begin(), flight.begin() + static_cast<long>(k.len));
    // Kept to show that a step on an incomplete message does not alter the caller's bytes, since
    // the same bytes are offered again later.
    Bytes copy = part;
    pt::SecBuffer ib[2] = {{static_cast<plat::DWORD>(part.size()), pt::SECBUFFER_TOKEN, part.data()}, {}};
    pt::SecBufferDesc id{pt::SECBUFFER_VERSION, 2, ib};
    pt::SecBuffer o{0, pt::SECBUFFER_TOKEN, nullptr};
    pt::SecBufferDesc odesc{pt::SECBUFFER_VERSION, 1, &o};
    EXPECT_EQ(pt::initialize_security_context(&client.cred, &client.ctx, "localhost", 0xC11C, 0, pt::SECURITY_NATIVE_DREP,
                                              &id, 0, nullptr, &odesc, &attrs, nullptr),
              pt::SEC_E_INCOMPLETE_MESSAGE)
        << k.len;
    EXPECT_EQ(ib[1].type, pt::SECBUFFER_MISSING);
    EXPECT_EQ(ib[1].size, k.missing);
    EXPECT_EQ(o.size, 0u);
    EXPECT_EQ(part, copy);
  }
  // The whole first record and a part of the next: the record is consumed,
  // the part comes back as EXTRA.
  Bytes part(flight.begin(), flight.begin() + static_cast<long>(first_record + 2));
  // The three short attempts must have left the context where it was, or this step with the record
  // in full would fail.
  pt::SecBuffer ib[2] = {{static_cast<plat::DWORD>(part.size()), pt::SECBUFFER_TOKEN, part.data()}, {}};
  pt::SecBufferDesc id{pt::SECBUFFER_VERSION, 2, ib};
  pt::SecBuffer o{0, pt::SECBUFFER_TOKEN, nullptr};
  pt::SecBufferDesc odesc{pt::SECBUFFER_VERSION, 1, &o};
  pt::SECURITY_STATUS st = pt::initialize_security_context(&client.cred, &client.ctx, "localhost", 0xC11C, 0,
                                                           pt::SECURITY_NATIVE_DREP, &id, 0, nullptr, &odesc, &attrs, nullptr);
  if (first_record + 2 < flight.size()) {
    EXPECT_EQ(st, pt::SEC_I_CONTINUE_NEEDED);
    EXPECT_EQ(ib[1].type, pt::SECBUFFER_EXTRA);
    // These are the two bytes of the following record, which the caller has to keep and offer
    // again.
    EXPECT_EQ(ib[1].size, 2u);
  }
  pt::free_context_buffer(o.data);
}

// The server's first data shares a flight with its Finished, so the client receives both in one
// recv. The handshake must stop exactly at the record boundary and leave the data for decryption.
TEST_F(TlsMemTest, ApplicationDataWithTheFinishedComesBackAsExtra) {
  MemServer::Options o = server_options();
  o.after_finished = "hello with the finished";
  MemServer server(o);
  TokenClient client(&server);
  ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
  ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);
  // Nothing more waits at the server: the data came with the Finished and
  // is held as the step's EXTRA, one whole record.
  ASSERT_FALSE(client.in.empty());
  // 23 is the TLS content type for application data.
  EXPECT_EQ(client.in[0], 23);
  EXPECT_EQ(client.in.size(), 5u + plat::bytes::be16(&client.in[3]));
  // `in` is not empty, so read decrypts what is held without asking the link for more.
  ASSERT_EQ(client.read(23), pt::SEC_E_OK);
  EXPECT_EQ(text_of(client.plain), "hello with the finished");
}

// Each recv yields a single byte, so records are cut at every possible place, in the handshake as
// well as in the data after it.
TEST_F(TlsMemTest, ByteAtATimeHandshakeAndData) {
  MemServer::Options o = server_options();
  o.after_finished = "trickled";
  o.chunk = 1;
  MemServer server(o);
  TokenClient client(&server);
  ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
  ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);
  // Nearly every byte short of a full record costs one incomplete step, and a flight with
  // certificates is far longer than 100 bytes.
  EXPECT_GT(client.incomplete, 100);
  ASSERT_EQ(client.read(8), pt::SEC_E_OK);
  EXPECT_EQ(text_of(client.plain), "trickled");
}

// Each row pairs the server's highest version with the client's allowed set and names the version
// that must result. In the last row it is the client's choice that holds a newer server down to
// TLS 1.0.
TEST_F(TlsMemTest, ProtocolsAndRecords) {
  struct Case {
    int server_max;
    plat::DWORD client_protocols;
    plat::DWORD want;
  } cases[] = {
      {TLS1_VERSION, 0, pt::SP_PROT_TLS1_CLIENT},
      {TLS1_1_VERSION, 0, pt::SP_PROT_TLS1_1_CLIENT},
      {TLS1_2_VERSION, 0, pt::SP_PROT_TLS1_2_CLIENT},
      {TLS1_2_VERSION, 0xFC0, pt::SP_PROT_TLS1_2_CLIENT},
      {TLS1_2_VERSION, pt::SP_PROT_TLS1_CLIENT | pt::SP_PROT_TLS1_SERVER, pt::SP_PROT_TLS1_CLIENT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.server_max);
    MemServer::Options o = server_options();
    o.max_version = k.server_max;
    MemServer server(o);
    TokenClient client(&server);
    ASSERT_EQ(client.acquire(k.client_protocols), pt::SEC_E_OK);
    ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);
    pt::ConnectionInfo ci{};
    ASSERT_EQ(pt::query_context_attributes(&client.ctx, pt::SECPKG_ATTR_CONNECTION_INFO, &ci), pt::SEC_E_OK);
    EXPECT_EQ(ci.protocol, k.want);
    EXPECT_NE(ci.cipher, 0u);
    EXPECT_GE(ci.cipher_strength, 128u);
    EXPECT_NE(ci.exchange, 0u);
    pt::StreamSizes sz{};
    ASSERT_EQ(pt::query_context_attributes(&client.ctx, pt::SECPKG_ATTR_STREAM_SIZES, &sz), pt::SEC_E_OK);
    // 16384 is the most plaintext a TLS record may carry, so it is also the largest chunk tried
    // below.
    EXPECT_EQ(sz.max_message, 16384u);
    EXPECT_GE(sz.header, 5u);
    // Covers the smallest record and an exactly full one, each sent in both directions.
    for (size_t n : {size_t{1}, size_t{100}, size_t{15000}, size_t{16384}}) {
      std::string text(n, 'a');
      // The letters depend on position and on length, so shifted data or leftovers from another
      // size do not match: a length of 1 gives "b", while 100 starts with "wd".
      for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7 + n) % 26);
      server.received.clear();
      // The counter runs for the client's whole life, so the test looks at the difference.
      int before = client.records_written;
      // The default chunk of 15000 would split the largest size in two, hence the explicit limit.
      ASSERT_EQ(client.write(bytes_of(text), 16384), pt::SEC_E_OK);
      EXPECT_EQ(client.records_written - before, 1);
      // The server handles the bytes inside the client's send, so they have all arrived by the
      // time write returns.
      EXPECT_EQ(text_of(server.received), text) << n;
      // read counts bytes already held, so leftovers would satisfy it before the server's reply
      // was decrypted.
      client.plain.clear();
      server.write(text);
      ASSERT_EQ(client.read(n), pt::SEC_E_OK);
      EXPECT_EQ(text_of(client.plain), text);
    }
    // 40000 bytes in records of at most 15000.
    server.received.clear();
    int before = client.records_written;
    ASSERT_EQ(client.write(Bytes(40000, 'z')), pt::SEC_E_OK);
    // The records carry 15000, 15000 and 10000 bytes.
    EXPECT_EQ(client.records_written - before, 3);
    EXPECT_EQ(server.received.size(), 40000u);
  }
}

// The server asks for a new handshake between two pieces of data, and a single read has to pass
// through it without losing any.
TEST_F(TlsMemTest, ServerRenegotiatesMidStream) {
  MemServer server(server_options());
  TokenClient client(&server);
  ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
  ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);
  server.write("before");
  ASSERT_EQ(client.read(6), pt::SEC_E_OK);
  // Must be set before renegotiate, because the text is written at the moment the new handshake
  // completes.
  server.write_after_next_handshake("after");
  server.renegotiate();
  // While the server's HelloRequest waits, a decrypt gives SEC_I_RENEGOTIATE;
  // the steps that follow run the new handshake, then data flows again.
  ASSERT_EQ(client.read(11), pt::SEC_E_OK);
  // The 11 bytes asked for above are the 6 of "before", still held in plain, and the 5 of "after".
  EXPECT_EQ(client.renegotiations, 1);
  EXPECT_EQ(text_of(client.plain), "beforeafter");
  EXPECT_EQ(SSL_num_renegotiations(server.ssl()), 1);
  // Shows that the client's sending direction works under the new keys too.
  ASSERT_EQ(client.write(bytes_of("still there")), pt::SEC_E_OK);
  EXPECT_EQ(text_of(server.received), "still there");
}

// Takes the HelloRequest by hand, because TokenClient's read would answer it at once and the state
// between the two handshakes could not be seen.
TEST_F(TlsMemTest, RenegotiateStatusAndRefusalsBetweenHandshakes) {
  MemServer server(server_options());
  TokenClient client(&server);
  ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
  ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);
  server.renegotiate();
  Bytes rec;
  ASSERT_TRUE(server.recv(&rec));
  pt::SecBuffer b[4] = {{static_cast<plat::DWORD>(rec.size()), pt::SECBUFFER_DATA, rec.data()}, {}, {}, {}};
  pt::SecBufferDesc d{pt::SECBUFFER_VERSION, 4, b};
  ASSERT_EQ(pt::decrypt_message(&client.ctx, &d, 0, nullptr), pt::SEC_I_RENEGOTIATE);
  // The request was the only thing sent, so nothing is left over to report.
  EXPECT_NE(b[3].type, pt::SECBUFFER_EXTRA);
  // Until the new handshake is done, records cannot be made.
  pt::StreamSizes sz{};
  // The stream sizes can still be queried at this point; only making a record is refused.
  ASSERT_EQ(pt::query_context_attributes(&client.ctx, pt::SECPKG_ATTR_STREAM_SIZES, &sz), pt::SEC_E_OK);
  Bytes buf(sz.header + 1 + sz.trailer);
  pt::SecBuffer eb[4] = {{sz.header, pt::SECBUFFER_STREAM_HEADER, buf.data()},
                         {1, pt::SECBUFFER_DATA, buf.data() + sz.header},
                         {sz.trailer, pt::SECBUFFER_STREAM_TRAILER, buf.data() + sz.header + 1},
                         {}};
  pt::SecBufferDesc ed{pt::SECBUFFER_VERSION, 4, eb};
  EXPECT_EQ(pt::encrypt_message(&client.ctx, 0, &ed, 0), pt::SEC_E_INVALID_HANDLE);
}

// Runs the same handshake with an empty personal store and then with a matching certificate in it.
// The server asks in both passes, and the connection must succeed either way.
TEST_F(TlsMemTest, ClientCertificateRequest) {
  ASSERT_TRUE(pki_.make("client", qtest::CertSpec("/C=US/O=Quillan Test/CN=Client One", "root", "rsa:2048", "sha256",
                                                  false, "", "clientAuth")));
  for (bool have_cert : {false, true}) {
    SCOPED_TRACE(have_cert);
    // Starts each pass from an empty store, so no earlier certificate can be found in the first
    // one.
    std::filesystem::remove_all(pc::my_store_dir());
    if (have_cert)
      qtest::write_file(pc::my_store_dir() + "/client.pem",
                        qtest::read_file(pki_.cert("client")) + qtest::read_file(pki_.key("client")));
    MemServer::Options o = server_options();
    // Naming a CA is what makes the server request a certificate, and this file is the issuer list
    // it sends.
    o.client_ca = pki_.cert("root");
    MemServer server(o);
    TokenClient client(&server);
    ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
    int found = 0;
    // Runs inside the handshake loop, between two steps on the same input, so a credential
    // acquired here is used by the very next step.
    client.on_credentials_request = [&](TokenClient& c) {
      pt::IssuerListInfoEx list{};
      ASSERT_EQ(pt::query_context_attributes(&c.ctx, pt::SECPKG_ATTR_ISSUER_LIST_EX, &list), pt::SEC_E_OK);
      ASSERT_EQ(list.count, 1u);
      char name[256];
      pc::name_to_str(pc::X509_ASN_ENCODING, &list.issuers[0], pc::CERT_X500_NAME_STR, name, sizeof name);
      EXPECT_STREQ(name, "C=US, O=Quillan Test, CN=Test Root");
      pc::Store* my = pc::open_system_store("MY");
      const pc::CertContext* cert =
          pc::find_certificate_in_store(my, pc::X509_ASN_ENCODING, 0, pc::CERT_FIND_ISSUER_NAME, &list.issuers[0], nullptr);
      // Released only after the search, which still reads the issuer name from this list.
      pt::free_context_buffer(list.issuers);
      if (cert) {
        ++found;
        EXPECT_EQ(c.acquire(0, cert), pt::SEC_E_OK);  // replaces the credential
        // The caller's certificate goes away while the handshake is still under way, so the new
        // credential must not depend on it.
        pc::free_certificate_context(cert);
      }
      pc::close_store(my, 0);
    };
    ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);
    // Without a certificate the old credential is simply offered again, and the step must go on
    // rather than ask a second time.
    EXPECT_EQ(client.credential_requests, 1);
    EXPECT_EQ(found, have_cert ? 1 : 0);
    EXPECT_EQ(server.peer_subject(), have_cert ? "/C=US/O=Quillan Test/CN=Client One" : "");
    server.write("ok");
    ASSERT_EQ(client.read(2), pt::SEC_E_OK);
  }
}

// The certificates must come back in the order the server sent them, leaf first, with nothing
// added when the server sends only its leaf.
TEST_F(TlsMemTest, RemoteCertificateIsTheChainAsSent) {
  struct Case {
    bool with_chain;
    std::vector<std::string> want;
  } cases[] = {{true, {"localhost", "Test Intermediate", "Test Root"}}, {false, {"localhost"}}};
  for (const Case& k : cases) {
    MemServer::Options o = server_options();
    // Without the chain file the server has just the leaf to send.
    if (!k.with_chain) o.chain.clear();
    MemServer server(o);
    TokenClient client(&server);
    ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
    ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);
    const pc::CertContext* leaf = nullptr;
    ASSERT_EQ(pt::query_context_attributes(&client.ctx, pt::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf), pt::SEC_E_OK);
    EXPECT_EQ(sha1_of(leaf), pki_.x509("leaf", "-fingerprint -sha1"));
    std::vector<std::string> names;
    const pc::CertContext* c = nullptr;
    // Each certificate is passed back in to get the next, as with CryptoAPI's own enumeration,
    // until null ends the walk.
    while ((c = pc::enum_certificates_in_store(leaf->store, c)) != nullptr) {
      char cn[128];
      pc::get_name_string(c, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, 0, cn, sizeof cn);
      names.push_back(cn);
    }
    EXPECT_EQ(names, k.want);
    // The walk goes through the store the leaf points to, so the leaf is released last.
    pc::free_certificate_context(leaf);
  }
}

// One damaged record must end the connection for good, as TLS requires, not merely be skipped.
TEST_F(TlsMemTest, CorruptRecordKillsTheContext) {
  MemServer server(server_options());
  TokenClient client(&server);
  ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
  ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);
  server.write("some data");
  Bytes rec;
  ASSERT_TRUE(server.recv(&rec));
  // Changing a single byte of the protected part is enough to make the integrity check fail.
  rec.back() ^= 0x55;
  pt::SecBuffer b[4] = {{static_cast<plat::DWORD>(rec.size()), pt::SECBUFFER_DATA, rec.data()}, {}, {}, {}};
  pt::SecBufferDesc d{pt::SECBUFFER_VERSION, 4, b};
  EXPECT_EQ(pt::decrypt_message(&client.ctx, &d, 0, nullptr), pt::SEC_E_DECRYPT_FAILURE);
  // Dead from then on, for both directions.
  server.write("more");
  Bytes next;
  ASSERT_TRUE(server.recv(&next));
  pt::SecBuffer b2[4] = {{static_cast<plat::DWORD>(next.size()), pt::SECBUFFER_DATA, next.data()}, {}, {}, {}};
  pt::SecBufferDesc d2{pt::SECBUFFER_VERSION, 4, b2};
  // This record is intact, so the failure comes from the state of the context and not from the
  // data.
  EXPECT_EQ(pt::decrypt_message(&client.ctx, &d2, 0, nullptr), pt::SEC_E_DECRYPT_FAILURE);
  // Sending fails with the same status, although nothing was wrong in that direction.
  EXPECT_EQ(client.write(bytes_of("x")), pt::SEC_E_DECRYPT_FAILURE);
}

// Covers a close started by the server and one started by the client, each on a connection of its
// own. In both cases the client must refuse to send afterwards.
TEST_F(TlsMemTest, CloseNotifyBothWays) {
  {
    MemServer server(server_options());
    TokenClient client(&server);
    ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
    ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);
    server.write("last words");
    server.close_notify();
    // Asking for more than will ever come makes read go on until the close_notify. The 10 bytes
    // before it are still delivered, although the result is not SEC_E_OK.
    EXPECT_EQ(client.read(100), pt::SEC_I_CONTEXT_EXPIRED);
    EXPECT_TRUE(client.ended);
    EXPECT_EQ(text_of(client.plain), "last words");
    EXPECT_EQ(client.write(bytes_of("x")), pt::SEC_E_CONTEXT_EXPIRED);
  }
  {
    MemServer server(server_options());
    TokenClient client(&server);
    ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
    ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);
    ASSERT_EQ(client.shutdown(), pt::SEC_E_OK);
    // The client's send runs the server at once, so the flag is already set when shutdown returns.
    EXPECT_TRUE(server.got_close_notify);
    EXPECT_EQ(client.write(bytes_of("x")), pt::SEC_E_CONTEXT_EXPIRED);
  }
}

// Checks that each kind of refusal has its own status, first for credentials, then for handles and
// last for a handshake with no version in common.
TEST_F(TlsMemTest, RefusedCredentialsHandlesAndProtocols) {
  pt::CredHandle h;
  // Takes the settings by value and writes to the shared h, which the handle checks below go on to
  // use.
  auto acquire = [&](const char* pkg, plat::DWORD usage, pt::SchannelCred sc) {
    return pt::acquire_credentials_handle(nullptr, pkg, usage, nullptr, &sc, nullptr, nullptr, &h, nullptr);
  };
  pt::SchannelCred good;
  good.flags = 0x1C;
  // Each variant changes one field of `good`, so a refusal can be traced to that field.
  pt::SchannelCred v3 = good;
  v3.version = 3;
  pt::SchannelCred automatic = good;
  automatic.flags = pt::SCH_CRED_NO_DEFAULT_CREDS;
  pt::SchannelCred ssl3 = good;
  ssl3.enabled_protocols = 0x20;
  EXPECT_EQ(acquire("Kerberos", pt::SECPKG_CRED_OUTBOUND, good), pt::SEC_E_SECPKG_NOT_FOUND);
  EXPECT_EQ(acquire(pt::UNISP_NAME, 1, good), pt::SEC_E_UNSUPPORTED_FUNCTION);
  EXPECT_EQ(acquire(pt::UNISP_NAME, pt::SECPKG_CRED_OUTBOUND, v3), pt::SEC_E_UNKNOWN_CREDENTIALS);
  EXPECT_EQ(acquire(pt::UNISP_NAME, pt::SECPKG_CRED_OUTBOUND, automatic), pt::SEC_E_UNSUPPORTED_FUNCTION);
  EXPECT_EQ(acquire(pt::UNISP_NAME, pt::SECPKG_CRED_OUTBOUND, ssl3), pt::SEC_E_ALGORITHM_MISMATCH);
  // A certificate without its private key is no credential.
  std::string der = pki_.cert("root") + ".der";
  // The DER form holds the certificate alone, so the context built from it has no private key
  // attached.
  ASSERT_EQ(qtest::shell("openssl x509 -in " + pki_.cert("root") + " -outform DER -out " + der), 0);
  std::string bytes = qtest::read_file(der);
  const pc::CertContext* nokey = pc::create_certificate_context(
      pc::X509_ASN_ENCODING, reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<plat::DWORD>(bytes.size()));
  pt::SchannelCred withcert = good;
  withcert.cred_count = 1;
  withcert.creds = &nokey;
  EXPECT_EQ(acquire(pt::UNISP_NAME, pt::SECPKG_CRED_OUTBOUND, withcert), pt::SEC_E_NO_CREDENTIALS);
  pc::free_certificate_context(nokey);

  // The unchanged settings are accepted, which shows that the refusals above came from the altered
  // values.
  ASSERT_EQ(acquire(pt::UNISP_NAME, pt::SECPKG_CRED_OUTBOUND, good), pt::SEC_E_OK);
  EXPECT_EQ(pt::free_credentials_handle(&h), pt::SEC_E_OK);
  // The caller still holds the old handle value, and the package has to recognize it as already
  // freed.
  EXPECT_EQ(pt::free_credentials_handle(&h), pt::SEC_E_INVALID_HANDLE);
  pt::CtxtHandle bogus{12345, 0};
  EXPECT_EQ(pt::delete_security_context(&bogus), pt::SEC_E_INVALID_HANDLE);
  // h only provides somewhere to write; the call must fail on the handle itself.
  EXPECT_EQ(pt::query_context_attributes(&bogus, pt::SECPKG_ATTR_STREAM_SIZES, &h), pt::SEC_E_INVALID_HANDLE);

  // No common protocol: the server's alert fails the step.
  MemServer::Options o = server_options();
  o.min_version = TLS1_2_VERSION;
  MemServer server(o);
  TokenClient client(&server);
  ASSERT_EQ(client.acquire(pt::SP_PROT_TLS1_CLIENT), pt::SEC_E_OK);
  // The server queues its alert even though its handshake failed, so the client gets a real answer
  // and not a closed link.
  EXPECT_EQ(client.handshake("localhost"), pt::SEC_E_UNSUPPORTED_FUNCTION);
  // The context remembers why it failed and gives the same status to later calls.
  EXPECT_EQ(client.write(bytes_of("x")), pt::SEC_E_UNSUPPORTED_FUNCTION);
}

}  // namespace
