// Authenticode checks of signed cabinets against osslsigncode's own verdict:
// cabinets signed by osslsigncode with certificates of a test CA in every
// variant the callers meet.
#include "platform/wintrust/wintrust.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cert/cert.h"
#include "platform/error/error.h"
#include "tests/support/cab_kit.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace wt = plat::wintrust;
namespace cert = plat::cert;

namespace {

// Builds a small certificate authority, one trusted root and one untrusted, and an unsigned
// cabinet that the tests sign in different ways. The checks under test name a file by its Windows
// path, while osslsigncode and gcab use the host path.
class WinTrustTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root() + "/pki");
    std::filesystem::create_directories(root() + "/c/cabs");
    std::filesystem::create_directories(root() + "/certs/ROOT");
    kit_ = std::make_unique<qtest::CodeSignKit>(root() + "/pki");
    // Validity periods are given in seconds from now. The root starts 60 days back so that it
    // already covers the time stamps, which are dated 15 days ago.
    long day = 86400;
    ASSERT_TRUE(kit_->make({"root", "/O=Quillan Test/CN=Quillan Test Code Root", "", true, "", false, -60 * day, 60 * day}));
    ASSERT_TRUE(kit_->make({"other_root", "/O=Elsewhere/CN=Elsewhere Root", "", true, ""}));
    ASSERT_TRUE(kit_->make({"signer", "/O=Zorquin Software Technologies Ltd./CN=Zorquin Software Technologies Ltd.", "root"}));
    ASSERT_TRUE(kit_->make({"other", "/O=Someone Else Ltd./CN=Someone Else Ltd.", "root"}));
    ASSERT_TRUE(kit_->make({"oonly", "/O=Zorquin Software Technologies Inc.", "root"}));
    // Valid from 20 to 10 days ago: expired today, but good at the time of the stamp.
    ASSERT_TRUE(kit_->make({"expired", "/CN=Zorquin Software Technologies Ltd.", "root", false, "codeSigning", false,
                            -20 * day, -10 * day}));
    // Its issuer is never copied to certs/ROOT, so the chain ends at a root that is not trusted.
    ASSERT_TRUE(kit_->make({"untrusted", "/CN=Zorquin Software Technologies Ltd.", "other_root"}));
    ASSERT_TRUE(kit_->make({"server", "/CN=Zorquin Software Technologies Ltd.", "root", false, "serverAuth"}));
    ASSERT_TRUE(kit_->make({"tsa", "/O=Quillan Test/CN=Quillan Test Time Stamps", "root", false, "timeStamping", true,
                            -30 * day, 30 * day}));
    std::filesystem::copy_file(kit_->cert("root"), root() + "/certs/ROOT/root.pem");
    // A plain cabinet made by gcab, with a folder inside.
    qtest::write_file(root() + "/src/ver.ini", "7\n");
    qtest::write_file(root() + "/src/bin/vellsvc.exe", std::string(100000, 'x') + "end");
    std::string out;
    ASSERT_EQ(qtest::shell("cd '" + root() + "/src' && gcab -c -z '" + cab("plain.cab") + "' ver.ini bin/vellsvc.exe 2>&1", &out),
              0)
        << out;
  }
  // cab() and win() name the same file: root()/c/cabs/x.cab is C:\cabs\x.cab to the code under
  // test.
  std::string cab(const std::string& name) const { return root() + "/c/cabs/" + name; }
  static std::string win(const std::string& name) { return "C:\\cabs\\" + name; }
  // Signs a cabinet and returns the new file's name, so that a call can stand inside a table of
  // cases. It uses EXPECT because ASSERT works only in functions that return void.
  std::string sign(const std::string& signer, const std::string& digest, const std::string& out_name,
                   bool stamp = false, const std::string& in = "plain.cab") {
    // Only the signer's certificate goes into the bundle, so the root has to come from the trusted
    // store.
    std::string chain = kit_->bundle(signer + "-chain.pem", {signer});
    EXPECT_TRUE(qtest::osslsign(cab(in), cab(out_name), chain, kit_->key(signer), digest,
                                stamp ? kit_->bundle("tsa-chain.pem", {"tsa", "root"}) : "", kit_->key("tsa"),
                                static_cast<long>(std::time(nullptr)) - 15 * 86400));
    return out_name;
  }
  std::unique_ptr<qtest::CodeSignKit> kit_;
};

TEST_F(WinTrustTest, AgreesWithOsslsigncodeOnEveryVariant) {
  struct Case {
    std::string file;
    plat::LONG expected;
  };
  // The signer's name plays no part in the verdict, so "other" passes like "signer". The two
  // expired cases differ only in the time stamp, which moves the check back into the certificate's
  // valid period.
  std::vector<Case> cases = {
      {sign("signer", "sha256", "good256.cab"), 0},
      {sign("signer", "sha1", "good1.cab"), 0},
      {sign("other", "sha256", "other.cab"), 0},
      {sign("oonly", "sha256", "oonly.cab"), 0},
      {sign("expired", "sha256", "expired.cab"), wt::CERT_E_EXPIRED},
      {sign("expired", "sha256", "expired_stamped.cab", true), 0},
      {sign("untrusted", "sha256", "untrusted.cab"), wt::CERT_E_UNTRUSTEDROOT},
      {sign("server", "sha256", "server.cab"), wt::CERT_E_WRONG_USAGE},
      {"plain.cab", wt::TRUST_E_NOSIGNATURE},
  };
  // A flipped byte in the compressed data of a good cabinet, just before
  // its signature.
  std::string flipped = qtest::read_file(cab("good256.cab"));
  // The signature's offset is read low byte first, so bytes 0x34 0x12 would give 0x1234. The casts
  // keep a byte of 0x80 or more from turning negative. Two bytes are enough here because the
  // cabinet, almost all one letter, compresses to far less than 64 KB.
  const std::size_t sigpos = static_cast<unsigned char>(flipped[44]) | static_cast<unsigned char>(flipped[45]) << 8;
  flipped[sigpos - 3] ^= 0x01;
  qtest::write_file(cab("flipped.cab"), flipped);
  cases.push_back({"flipped.cab", wt::TRUST_E_BAD_DIGEST});
  // A flipped byte in the signer's signature value (the end of the DER
  // signature, before osslsigncode's padding).
  std::string badsig = qtest::read_file(cab("good256.cab"));
  // The DER header is four bytes, a tag, a length marker and a two-byte length with the high byte
  // first, so a length of 0x0A20 puts the end at sigpos + 4 + 2592. As good256.cab has no time
  // stamp, the signature value comes last and der - 10 falls inside it.
  const std::size_t der = sigpos + 4 + (static_cast<unsigned char>(badsig[sigpos + 2]) << 8 |
                                        static_cast<unsigned char>(badsig[sigpos + 3]));
  badsig[der - 10] ^= 0x01;
  qtest::write_file(cab("badsig.cab"), badsig);
  cases.push_back({"badsig.cab", wt::TRUST_E_BAD_DIGEST});
  // Bytes appended after the signature.
  qtest::write_file(cab("appended.cab"), qtest::read_file(cab("good256.cab")) + "tail");
  cases.push_back({"appended.cab", wt::TRUST_E_NOSIGNATURE});

  // The table fixes the exact code, while osslsigncode confirms only whether the file passes or
  // fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    plat::LONG rc = wt::verify_file(win(c.file).c_str());
    EXPECT_EQ(rc, c.expected) << std::hex << rc;
    EXPECT_EQ(rc == 0, qtest::osslverify(cab(c.file), kit_->cert("root"), kit_->cert("root")));
  }
}

TEST_F(WinTrustTest, SignerCertificateGivesTheSimpleDisplayName) {
  struct Case {
    std::string signer;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{"signer", "Zorquin Software Technologies Ltd."},
                                         {"oonly", "Zorquin Software Technologies Inc."},
                                         {"other", "Someone Else Ltd."}}) {
    SCOPED_TRACE(c.signer);
    sign(c.signer, "sha256", c.signer + ".cab");
    std::vector<std::uint8_t> image;
    ASSERT_EQ(wt::read_file_image(win(c.signer + ".cab").c_str(), &image), plat::ERROR_SUCCESS);
    const cert::CertContext* ctx = wt::embedded_signer_certificate(image);
    ASSERT_NE(ctx, nullptr);
    char name[256];
    // The returned length includes the NUL, hence n - 1. The "oonly" signer has no CN, so its name
    // comes from O.
    plat::DWORD n = cert::get_name_string(ctx, cert::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, 0, name, sizeof name);
    EXPECT_EQ(std::string(name, n - 1), c.name);
    cert::free_certificate_context(ctx);
  }
  std::vector<std::uint8_t> image;
  ASSERT_EQ(wt::read_file_image(win("plain.cab").c_str(), &image), plat::ERROR_SUCCESS);
  EXPECT_EQ(wt::embedded_signer_certificate(image), nullptr);
  EXPECT_EQ(plat::last_error(), wt::CRYPT_E_NO_MATCH);
}

TEST_F(WinTrustTest, TruncatedAndForeignFilesAreRefused) {
  std::string good = qtest::read_file(cab(sign("signer", "sha256", "good.cab")));
  // The cuts fall inside the header, just past the signature offset at bytes 44 and 45, in the
  // middle, and one byte short of the end. Only a nonzero result is asked for, as the code may
  // differ with the place of the cut.
  for (std::size_t cut : {std::size_t{10}, std::size_t{50}, good.size() / 2, good.size() - 1}) {
    std::vector<std::uint8_t> image(good.begin(), good.begin() + static_cast<long>(cut));
    EXPECT_NE(wt::verify_image(image), 0) << cut;
  }
  std::string text = "not a cabinet at all";
  EXPECT_EQ(wt::verify_image({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
            wt::TRUST_E_SUBJECT_FORM_UNKNOWN);
  EXPECT_EQ(wt::verify_file("C:\\cabs\\missing.cab"), wt::TRUST_E_SUBJECT_FORM_UNKNOWN);
}

}  // namespace
