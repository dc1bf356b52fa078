// The TLS package at the token level against real servers: openssl s_server
// and gnutls-serv, over a plain blocking socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/platform/tls/tls_harness.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"
#include "tests/support/state_root.h"

namespace pc = plat::cert;
using namespace tlstest;

namespace {

// Each test starts a server process of its own on a port, connects a TcpLink to it and drives the
// client side through a TokenClient: acquire credentials, then shake hands, then read and write.
// The certificates are made anew under the test's state root.
class TlsServersTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki_.make_server_chain());
  }
  std::string chain() const { return pki_.chain_file(); }

  // Starts s_server with extra arguments; its port, or 0.
  int start_s_server(std::unique_ptr<Proc>* proc, const std::vector<std::string>& extra) {
    // TLS 1.2 is forced because the tests check for it and because TLS 1.3 has no renegotiation.
    // With -naccept 1 the server ends after one connection, so each connection needs a new server.
    std::vector<std::string> args = {"-tls1_2", "-naccept", "1", "-cert", pki_.cert("leaf"), "-key",
                                     pki_.key("leaf"), "-cert_chain", chain()};
    args.insert(args.end(), extra.begin(), extra.end());
    int port = 0;
    *proc = tlstest::start_s_server(args, &port);
    return port;
  }
  qtest::Pki pki_{root() + "/pki"};
};

TEST_F(TlsServersTest, OpensslServerDataRenegotiationAndClose) {
  std::unique_ptr<Proc> server;
  int port = start_s_server(&server, {});
  ASSERT_GT(port, 0) << server->output();
  TcpLink link(port);
  ASSERT_TRUE(link.ok());
  TokenClient client(&link);
  ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
  ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);

  pt::ConnectionInfo ci{};
  ASSERT_EQ(pt::query_context_attributes(&client.ctx, pt::SECPKG_ATTR_CONNECTION_INFO, &ci), pt::SEC_E_OK);
  EXPECT_EQ(ci.protocol, pt::SP_PROT_TLS1_2_CLIENT);
  const pc::CertContext* leaf = nullptr;
  ASSERT_EQ(pt::query_context_attributes(&client.ctx, pt::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf), pt::SEC_E_OK);
  int sent = 0;
  // Each context goes back in to get the next one, from null at the start to null at the end. The
  // store is reached through leaf, so leaf is freed only after the count.
  for (const pc::CertContext* c = nullptr; (c = pc::enum_certificates_in_store(leaf->store, c));) ++sent;
  EXPECT_EQ(sent, 3);
  pc::free_certificate_context(leaf);

  // Both ways.
  ASSERT_EQ(client.write(bytes_of("ping from the client\n")), pt::SEC_E_OK);
  EXPECT_TRUE(server->wait_for("ping from the client"));
  server->input("hello from the server\n");
  ASSERT_EQ(client.read(22), pt::SEC_E_OK);
  EXPECT_EQ(text_of(client.plain), "hello from the server\n");
  client.plain.clear();

  // A 40000-byte write goes as three records.
  std::string big;
  for (int i = 0; big.size() < 40000; ++i) big += "block " + std::to_string(i) + ";";
  big.resize(40000);
  ASSERT_EQ(client.write(bytes_of(big)), pt::SEC_E_OK);
  // The count covers the whole connection: one record for the ping and three for this write, since
  // a record holds at most 16384 bytes of plaintext (16384 + 16384 + 7232 = 40000).
  EXPECT_EQ(client.records_written, 4);
  EXPECT_TRUE(server->wait_for(big));

  // R renegotiates.
  client.after_renegotiation = [&] { server->input("after renegotiation\n"); };
  // s_server takes this line as a command, not as text to send. The client goes through the new
  // handshake inside the read below, and the callback then makes the server send its text, so the
  // 20 bytes show that data still arrives after the handshake.
  server->input("R\n");
  ASSERT_EQ(client.read(20), pt::SEC_E_OK);
  EXPECT_EQ(client.renegotiations, 1);
  EXPECT_EQ(text_of(client.plain), "after renegotiation\n");
  client.plain.clear();
  ASSERT_EQ(client.write(bytes_of("after it too\n")), pt::SEC_E_OK);
  EXPECT_TRUE(server->wait_for("after it too"));

  // A clean close: our close_notify, answered by the server's.
  ASSERT_EQ(client.shutdown(), pt::SEC_E_OK);
  // After the shutdown a write fails with an error code, while the read gives the informational
  // code that marks the server's own close_notify.
  EXPECT_EQ(client.write(bytes_of("too late")), pt::SEC_E_CONTEXT_EXPIRED);
  EXPECT_EQ(client.read(1), pt::SEC_I_CONTEXT_EXPIRED);
  EXPECT_TRUE(client.ended);
  EXPECT_TRUE(server->wait_for("DONE"));
}

TEST_F(TlsServersTest, OpensslServerAsksForAClientCertificate) {
  ASSERT_TRUE(pki_.make("client", qtest::CertSpec("/C=US/O=Quillan Test/CN=Client One", "root", "rsa:2048", "sha256",
                                                  false, "", "clientAuth")));
  for (bool have_cert : {false, true}) {
    SCOPED_TRACE(have_cert);
    std::filesystem::remove_all(pc::my_store_dir());
    if (have_cert)
      qtest::write_file(pc::my_store_dir() + "/client.pem",
                        qtest::read_file(pki_.cert("client")) + qtest::read_file(pki_.key("client")));
    std::unique_ptr<Proc> server;
    // The lower-case -verify asks for a client certificate but accepts a client without one, so
    // the handshake succeeds in both runs. The names in -CAfile are the issuers the server lists
    // in its request.
    int port = start_s_server(&server, {"-verify", "1", "-CAfile", pki_.cert("root")});
    ASSERT_GT(port, 0) << server->output();
    TcpLink link(port);
    TokenClient client(&link);
    ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
    // Takes the first certificate in MY whose issuer the server listed and acquires new
    // credentials with it. If none matches, the old credentials stay and the handshake goes on
    // without a certificate.
    client.on_credentials_request = [](TokenClient& c) {
      pt::IssuerListInfoEx list{};
      ASSERT_EQ(pt::query_context_attributes(&c.ctx, pt::SECPKG_ATTR_ISSUER_LIST_EX, &list), pt::SEC_E_OK);
      pc::Store* my = pc::open_system_store("MY");
      const pc::CertContext* cert = nullptr;
      for (plat::DWORD i = 0; i < list.count && !cert; ++i)
        cert = pc::find_certificate_in_store(my, pc::X509_ASN_ENCODING, 0, pc::CERT_FIND_ISSUER_NAME, &list.issuers[i], nullptr);
      pt::free_context_buffer(list.issuers);
      if (cert) {
        EXPECT_EQ(c.acquire(0, cert), pt::SEC_E_OK);
      }
      pc::free_certificate_context(cert);
      pc::close_store(my, 0);
    };
    ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);
    EXPECT_EQ(client.credential_requests, 1);
    ASSERT_EQ(client.write(bytes_of("who am i\n")), pt::SEC_E_OK);
    // The server prints the handshake's details before this text, so once it is seen, a missing
    // "Client certificate" means that none was sent.
    ASSERT_TRUE(server->wait_for("who am i"));
    std::string out = server->output();
    if (have_cert) {
      EXPECT_NE(out.find("subject=C = US, O = Quillan Test, CN = Client One"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("Client certificate"), std::string::npos) << out;
    }
  }
}

TEST_F(TlsServersTest, GnutlsServerEchoes) {
  // This server gets its certificates in one file, with the leaf first, because TLS wants the
  // server's own certificate at the head of the list.
  qtest::write_file(pki_.dir() + "/full.pem", qtest::read_file(pki_.cert("leaf")) + qtest::read_file(chain()));
  int port = 0;
  std::unique_ptr<Proc> server = start_gnutls_echo(pki_.dir() + "/full.pem", pki_.key("leaf"), &port);
  ASSERT_GT(port, 0) << server->output();
  TcpLink link(port);
  ASSERT_TRUE(link.ok());
  TokenClient client(&link);
  ASSERT_EQ(client.acquire(), pt::SEC_E_OK);
  ASSERT_EQ(client.handshake("localhost"), pt::SEC_E_OK);
  pt::ConnectionInfo ci{};
  ASSERT_EQ(pt::query_context_attributes(&client.ctx, pt::SECPKG_ATTR_CONNECTION_INFO, &ci), pt::SEC_E_OK);
  EXPECT_EQ(ci.protocol, pt::SP_PROT_TLS1_2_CLIENT);
  std::string msg(3000, 'e');
  msg += "\n";
  ASSERT_EQ(client.write(bytes_of(msg)), pt::SEC_E_OK);
  ASSERT_EQ(client.read(msg.size()), pt::SEC_E_OK);
  EXPECT_EQ(text_of(client.plain), msg);
  ASSERT_EQ(client.shutdown(), pt::SEC_E_OK);
}

}  // namespace
