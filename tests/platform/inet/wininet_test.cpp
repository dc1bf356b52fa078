// WinINet requests over libcurl against a local HTTPS portal: the answer's
// status and body, a body cut short, and each certificate failure with the
// security flag that lets exactly it pass.
#include "platform/inet/wininet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/error/error.h"
#include "tests/support/cab_kit.h"
#include "tests/support/https_portal.h"
#include "tests/support/pki.h"
#include "tests/support/state_root.h"

namespace inet = plat::inet;
namespace fs = std::filesystem;

namespace {

// Runs HTTPS requests against local portals whose certificates come from a small authority made
// for each test. SetUp makes the certificates, trusts the root by placing it in the state root's
// certs/ROOT folder and writes the file to be served. A test then starts a portal with serve() and
// sends each request with get(), which goes through the whole chain of session, connection and
// request handles. Send errors and read errors are reported apart, because a body can break off
// after a good status.
class WinInet : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    fs::create_directories(root() + "/certs/ROOT");
    kit_ = std::make_unique<qtest::CodeSignKit>(root() + "/pki");
    fs::create_directories(root() + "/pki");
    long day = 86400;
    // The root comes first because the other three name it as their issuer. The good and expired
    // certificates carry the address that get() connects to; the expired one was valid from 20 to
    // 10 days ago, so its date is its only fault.
    ASSERT_TRUE(kit_->make({"root", "/CN=Portal Test Root", "", true, ""}));
    ASSERT_TRUE(kit_->make({"good", "/CN=127.0.0.1", "root", false, "serverAuth"}));
    ASSERT_TRUE(kit_->make({"expired", "/CN=127.0.0.1", "root", false, "serverAuth", false, -20 * day, -10 * day}));
    ASSERT_TRUE(kit_->make({"wrongname", "/CN=elsewhere.example", "root", false, "serverAuth"}));
    // Trust rests on this copy alone: a later test removes it and the good certificate is then
    // refused.
    fs::copy_file(kit_->cert("root"), root() + "/certs/ROOT/root.pem");
    // The body is far larger than the 7000-byte buffer in get(), so reading it takes at least 29
    // calls.
    qtest::write_file(root() + "/www/file.bin", std::string(200000, 'z'));
  }
  // A portal with the named certificate.
  int serve(const std::string& cert) {
    // The fixture owns every portal until the test ends, so a returned port stays served while
    // later ones are started.
    portals_.push_back(std::make_unique<qtest::HttpsPortal>());
    EXPECT_TRUE(portals_.back()->start(root() + "/www", kit_->cert(cert), kit_->key(cert)));
    return portals_.back()->port();
  }
  // One GET; the send's error (0 on success), the status and the body.
  plat::DWORD get(int port, const std::string& path, plat::DWORD security, plat::DWORD* status, std::string* body,
                  plat::DWORD* read_error = nullptr) {
    inet::HINTERNET in = inet::internet_open("QLN Client", inet::INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    inet::HINTERNET conn = inet::internet_connect(in, "127.0.0.1", static_cast<inet::INTERNET_PORT>(port), nullptr,
                                                  nullptr, inet::INTERNET_SERVICE_HTTP, 0, 1);
    inet::HINTERNET req = inet::http_open_request(conn, "GET", path.c_str(), nullptr, nullptr, nullptr,
                                                  inet::INTERNET_FLAG_SECURE, 0);
    // The flags have to be set before the send, since the certificate is judged while the
    // connection is made.
    EXPECT_TRUE(inet::internet_set_request_option(req, inet::INTERNET_OPTION_SECURITY_FLAGS, &security, sizeof security));
    plat::DWORD err = 0;
    if (!inet::http_send_request(req, nullptr, 0, nullptr, 0)) {
      // The error is picked up before the handles are closed, as a later call could replace it.
      // The status and body are left as the caller passed them.
      err = plat::last_error();
    } else {
      plat::DWORD len = sizeof *status;
      // The number flag asks for the status as a DWORD in place of text, so the length is that of
      // a DWORD.
      EXPECT_TRUE(inet::http_query_info(req, inet::HTTP_QUERY_STATUS_CODE | inet::HTTP_QUERY_FLAG_NUMBER, status, &len, nullptr));
      char buf[7000];
      plat::DWORD got = 0;
      while (true) {
        // A failed read ends the loop but keeps what was already appended. A read that succeeds
        // with zero bytes is the normal end of the body.
        if (!inet::internet_read_file(req, buf, sizeof buf, &got)) {
          if (read_error) *read_error = plat::last_error();
          break;
        }
        if (got == 0) break;
        body->append(buf, got);
      }
    }
    // The handles are closed in the reverse of the order in which they were opened, each before
    // the one it was made from.
    inet::internet_close_handle(req);
    inet::internet_close_handle(conn);
    inet::internet_close_handle(in);
    return err;
  }
  std::unique_ptr<qtest::CodeSignKit> kit_;
  std::vector<std::unique_ptr<qtest::HttpsPortal>> portals_;
};

TEST_F(WinInet, StatusBodyAndCutBody) {
  int port = serve("good");
  plat::DWORD status = 0, read_error = 0;
  std::string body;
  ASSERT_EQ(get(port, "/file.bin", 0, &status, &body), 0u);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(body, std::string(200000, 'z'));
  // get() appends to the body, so the text of the previous answer has to go first.
  body.clear();
  ASSERT_EQ(get(port, "/missing", 0, &status, &body), 0u) << "any status is a successful send";
  EXPECT_EQ(status, 404u);
  body.clear();
  // The send succeeds because the headers arrive whole. The break shows only while reading, as an
  // error with fewer bytes than the file has.
  ASSERT_EQ(get(port, "/truncated/file.bin", 0, &status, &body, &read_error), 0u);
  EXPECT_EQ(read_error, inet::ERROR_INTERNET_CONNECTION_RESET);
  EXPECT_LT(body.size(), 200000u);
}

TEST_F(WinInet, CertificateFailuresAndTheirFlags) {
  struct Case {
    std::string cert;
    plat::DWORD error;
    plat::DWORD flag;
  };
  for (const Case& c : std::vector<Case>{{"expired", inet::ERROR_INTERNET_SEC_CERT_DATE_INVALID,
                                          inet::SECURITY_FLAG_IGNORE_CERT_DATE_INVALID},
                                         {"wrongname", inet::ERROR_INTERNET_SEC_CERT_CN_INVALID,
                                          inet::SECURITY_FLAG_IGNORE_CERT_CN_INVALID}}) {
    SCOPED_TRACE(c.cert);
    int port = serve(c.cert);
    plat::DWORD status = 0;
    std::string body;
    EXPECT_EQ(get(port, "/file.bin", 0, &status, &body), c.error);
    // Another failure's flag does not help.
    EXPECT_EQ(get(port, "/file.bin", inet::SECURITY_FLAG_IGNORE_UNKNOWN_CA, &status, &body), c.error);
    // The flag that matches the fault lets the same request through to the same portal, which
    // shows that nothing else was wrong with the certificate.
    EXPECT_EQ(get(port, "/file.bin", c.flag, &status, &body), 0u);
    EXPECT_EQ(status, 200u);
  }
  // An untrusted root.
  fs::remove(root() + "/certs/ROOT/root.pem");
  // This is the certificate that passed without any flag in the other test. Only the missing root
  // makes it fail now, and only the unknown-authority flag lets it pass.
  int port = serve("good");
  plat::DWORD status = 0;
  std::string body;
  EXPECT_EQ(get(port, "/file.bin", 0, &status, &body), inet::ERROR_INTERNET_INVALID_CA);
  EXPECT_EQ(get(port, "/file.bin", inet::SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, &status, &body),
            inet::ERROR_INTERNET_INVALID_CA);
  EXPECT_EQ(get(port, "/file.bin", inet::SECURITY_FLAG_IGNORE_UNKNOWN_CA, &status, &body), 0u);
}

TEST_F(WinInet, NothingListening) {
  plat::DWORD status = 0;
  std::string body;
  // Port 1 is expected to have no listener, so the send fails before any certificate is seen.
  EXPECT_EQ(get(1, "/x", 0, &status, &body), inet::ERROR_INTERNET_CANNOT_CONNECT);
}

}  // namespace
