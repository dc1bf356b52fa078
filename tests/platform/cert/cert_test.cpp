// Certificate facts, stores and chain policy, checked against the openssl
// command on certificates it made.
#include "platform/cert/cert.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cert/cert_x509.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"
#include "tests/support/state_root.h"

namespace pc = plat::cert;

namespace {

// Formats bytes the way openssl prints a fingerprint, in upper-case hex with a colon before every
// byte but the first: 0x0A, 0xFF gives "0A:FF". FactsMatchTheOpensslCommand compares the text
// exactly, so case and separators matter.
std::string hex_colons(const unsigned char* p, size_t n) {
  std::string out;
  // Room for the longest piece, a colon, two hex digits and the NUL.
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", p[i]);
    out += b;
  }
  return out;
}

// The DER certificate of a PEM file, through the openssl command.
std::vector<std::uint8_t> der_of(const std::string& pem) {
  std::string der_path = pem + ".der";
  std::string out;
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. After
  // a failure the function carries on with whatever the file holds.
  EXPECT_EQ(qtest::shell("openssl x509 -in '" + pem + "' -outform DER -out '" + der_path + "'", &out), 0) << out;
  std::string bytes = qtest::read_file(der_path);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Gives each test a fresh chain of three: a self-signed root, an intermediate issued by it and a
// localhost leaf issued by the intermediate. Nothing is trusted at the start; a test has to put
// the root into the ROOT store itself.
class CertTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    // pki_ was constructed with this path before SetUp ran, so the directory has to be made before
    // the first certificate is.
    std::filesystem::create_directories(root() + "/pki");
    // The second field names the issuer's certificate, and an empty one makes a self-signed
    // certificate. Issuers therefore have to be made before what they issue.
    ASSERT_TRUE(pki_.make("root", qtest::CertSpec{"/C=US/O=Quillan Test/CN=Test Root", "", "rsa:2048", "sha256", true}));
    // The EC key here makes the signature algorithms differ along the chain: the leaf is signed
    // with ECDSA, while the intermediate itself is signed with the root's RSA key.
    ASSERT_TRUE(pki_.make("inter", {"/C=US/O=Quillan Test/OU=Issuing/CN=Test EC Intermediate", "root", "ec", "sha256", true}));
    ASSERT_TRUE(pki_.make("leaf", {"/C=US/O=Quillan Test/CN=localhost", "inter", "rsa:2048", "sha256", false,
                                   "DNS:localhost,IP:127.0.0.1", "serverAuth"}));
  }
  // Returns a context that the caller must free. The DER buffer is gone on return, so callers
  // depend on the context not pointing into it.
  const pc::CertContext* load(const std::string& name) {
    std::vector<std::uint8_t> der = der_of(pki_.cert(name));
    return pc::create_certificate_context(pc::X509_ASN_ENCODING, der.data(), static_cast<plat::DWORD>(der.size()));
  }
  // Makes the named certificate a trusted root by copying its PEM file into the ROOT store's
  // directory. copy_file throws when the target exists, so each name can be trusted once per test.
  void trust(const std::string& name) {
    std::filesystem::create_directories(pc::root_store_dir());
    std::filesystem::copy_file(pki_.cert(name), pc::root_store_dir() + "/" + name + ".pem");
  }
  // A memory store with the named certificates in order, as a server sends them.
  pc::Store* sent(const std::vector<std::string>& names) {
    pc::Store* s = pc::open_memory_store();
    for (const std::string& n : names) {
      const pc::CertContext* c = load(n);
      // ADD_ALWAYS takes the certificate without looking for an equal one, so the store ends up
      // with one entry per name given.
      EXPECT_TRUE(pc::add_certificate_to_store(s, c, pc::CERT_STORE_ADD_ALWAYS, nullptr));
      // The store keeps what it needs of the certificate, so the loaded context is released here.
      // The store itself passes to the caller, who closes it.
      pc::free_certificate_context(c);
    }
    return s;
  }
  // Runs the whole check a TLS client would make and returns the policy's error, 0 for an accepted
  // server. The chain is built from the leaf with the sent store as extra certificates, then
  // judged against the host name. A null time means now, and checks holds the SECURITY_FLAG bits
  // for faults to overlook.
  plat::DWORD policy(const std::string& leaf, const std::vector<std::string>& chain, const char16_t* name,
                     const pc::FILETIME* when = nullptr, plat::DWORD checks = 0) {
    pc::Store* s = sent(chain);
    const pc::CertContext* c = load(leaf);
    const char* usages[] = {"1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.311.10.3.3", "2.16.840.1.113730.4.1"};
    pc::ChainPara para;
    // With OR, one of the three usages is enough. The leaf carries only serverAuth and passes,
    // whereas the client certificate with clientAuth matches none and ends in CERT_E_WRONG_USAGE.
    para.requested_usage = {pc::USAGE_MATCH_TYPE_OR, 3, usages};
    const pc::ChainContext* ch = nullptr;
    // Success here means only that a chain was built. An untrusted, expired or incomplete one also
    // returns true, and its fault comes out in the policy step below.
    EXPECT_TRUE(pc::get_certificate_chain(nullptr, c, when, s, &para, 0, &ch));
    pc::SslExtraPolicyPara ssl;
    ssl.auth_type = pc::AUTHTYPE_SERVER;
    ssl.checks = checks;
    ssl.server_name = name;
    pc::PolicyPara pp;
    pp.extra = &ssl;
    pc::PolicyStatus st;
    // The return value says that the policy could be evaluated; the verdict is in st.error. A
    // wrong host name still returns true, with CERT_E_CN_NO_MATCH in the status.
    EXPECT_TRUE(pc::verify_certificate_chain_policy(pc::CERT_CHAIN_POLICY_SSL, ch, &pp, &st));
    pc::free_certificate_chain(ch);
    pc::free_certificate_context(c);
    pc::close_store(s, 0);
    return st.error;
  }
  // Initialized while the fixture is being constructed, so root() has to be valid before SetUp
  // runs.
  qtest::Pki pki_{root() + "/pki"};
};

TEST_F(CertTest, FactsMatchTheOpensslCommand) {
  for (const char* name : {"root", "inter", "leaf"}) {
    SCOPED_TRACE(name);
    const pc::CertContext* c = load(name);
    ASSERT_NE(c, nullptr);
    unsigned char hash[20];
    plat::DWORD size = 0;
    // A null buffer asks for the size only. The size returned then serves as the buffer's capacity
    // in the second call.
    ASSERT_TRUE(pc::get_certificate_property(c, pc::CERT_SHA1_HASH_PROP_ID, nullptr, &size));
    EXPECT_EQ(size, 20u);
    ASSERT_TRUE(pc::get_certificate_property(c, pc::CERT_SHA1_HASH_PROP_ID, hash, &size));
    EXPECT_EQ("sha1 Fingerprint=" + hex_colons(hash, 20), pki_.x509(name, "-fingerprint -sha1"));

    char text[512];
    pc::name_to_str(pc::X509_ASN_ENCODING, &c->info->subject, pc::CERT_X500_NAME_STR, text, sizeof text);
    // This nameopt makes openssl separate the parts with a comma and a space, as name_to_str does,
    // so the two texts can be compared whole.
    EXPECT_EQ("subject=" + std::string(text), pki_.x509(name, "-subject -nameopt sep_comma_plus_space"));
    pc::name_to_str(pc::X509_ASN_ENCODING, &c->info->issuer, pc::CERT_X500_NAME_STR, text, sizeof text);
    EXPECT_EQ("issuer=" + std::string(text), pki_.x509(name, "-issuer -nameopt sep_comma_plus_space"));

    // The signature algorithm's OID names the algorithm openssl prints.
    std::string printed = pki_.x509(name, "-text");
    // Goes from dotted OID to openssl's numeric id to its long name, which is what -text prints.
    // For the leaf, 1.2.840.10045.4.3.2 becomes "ecdsa-with-SHA256".
    std::string ln = OBJ_nid2ln(OBJ_txt2nid(c->info->signature_algorithm));
    EXPECT_NE(printed.find("Signature Algorithm: " + ln), std::string::npos) << c->info->signature_algorithm;
    pc::free_certificate_context(c);
  }
  const pc::CertContext* leaf = load("leaf");
  const pc::CertContext* inter = load("inter");
  EXPECT_STREQ(leaf->info->signature_algorithm, "1.2.840.10045.4.3.2");    // ecdsa-with-SHA256
  EXPECT_STREQ(inter->info->signature_algorithm, "1.2.840.113549.1.1.11");  // sha256WithRSAEncryption
  char text[256];
  // The count includes the terminating NUL: nine characters of "localhost" plus one is 10.
  EXPECT_EQ(pc::get_name_string(leaf, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, 0, text, sizeof text), 10u);
  EXPECT_STREQ(text, "localhost");
  // The issuer flag switches to the issuer's name. The common name is chosen from it, although
  // that name also has an OU.
  pc::get_name_string(leaf, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, pc::CERT_NAME_ISSUER_FLAG, 0, text, sizeof text);
  EXPECT_STREQ(text, "Test EC Intermediate");
  // Not-after as FILETIME agrees with openssl's enddate.
  std::string end = pki_.x509("leaf", "-enddate -dateopt iso_8601");
  // Zeroed because strptime sets only the fields in its format, and timegm reads the others as
  // well.
  struct tm tm {};
  ASSERT_NE(strptime(end.c_str(), "notAfter=%Y-%m-%d %H:%M:%SZ", &tm), nullptr) << end;
  // FILETIME counts 100 ns steps from 1601. Subtracting the steps up to 1970 and dividing by ten
  // million gives Unix seconds: 116444736010000000 becomes 1. timegm reads the broken-down time as
  // UTC, so the machine's time zone has no effect.
  EXPECT_EQ((leaf->info->not_after - 116444736000000000ULL) / 10000000ULL, static_cast<std::uint64_t>(timegm(&tm)));
  pc::free_certificate_context(leaf);
  pc::free_certificate_context(inter);
}

// Uses a subject with the awkward cases together: a comma inside a value, a leading space, and two
// attributes in one RDN. The first two force quotes and the third needs a plus sign.
TEST_F(CertTest, NameStringsQuoteAndOrderAsCryptoApi) {
  ASSERT_TRUE(pki_.make("odd", {"/C=US/O=Quillan, Inc./OU=a+OU=b/CN= padded", "", "rsa:2048", "sha256", true}));
  // Multi-valued RDNs need -multivalue-rdn; make that one by hand.
  std::string out;
  ASSERT_EQ(qtest::shell("openssl req -x509 -nodes -newkey rsa:2048 -multivalue-rdn -keyout '" + pki_.key("mv") +
                             "' -out '" + pki_.cert("mv") + "' -subj '/C=US/O=Quillan, Inc./OU=a+OU=b/CN= padded' -days 1",
                         &out),
            0)
      << out;
  const pc::CertContext* c = load("mv");
  ASSERT_NE(c, nullptr);
  // Reversing turns round the order of the RDNs but not the attributes inside one, so "OU=a +
  // OU=b" reads the same either way. Without quoting, the comma in "Quillan, Inc." looks like a
  // separator, and the two spaces before "padded" are the separator's and the value's own.
  struct Case {
    plat::DWORD type;
    const char* want;
  } cases[] = {
      {pc::CERT_X500_NAME_STR, "C=US, O=\"Quillan, Inc.\", OU=a + OU=b, CN=\" padded\""},
      {pc::CERT_X500_NAME_STR | pc::CERT_NAME_STR_NO_PLUS_FLAG, "C=US, O=\"Quillan, Inc.\", OU=a OU=b, CN=\" padded\""},
      {pc::CERT_X500_NAME_STR | pc::CERT_NAME_STR_REVERSE_FLAG | pc::CERT_NAME_STR_SEMICOLON_FLAG,
       "CN=\" padded\"; OU=a + OU=b; O=\"Quillan, Inc.\"; C=US"},
      {pc::CERT_SIMPLE_NAME_STR | pc::CERT_NAME_STR_NO_QUOTING_FLAG, "US, Quillan, Inc., a + b,  padded"},
      {pc::CERT_OID_NAME_STR, "2.5.4.6=US, 2.5.4.10=\"Quillan, Inc.\", 2.5.4.11=a + 2.5.4.11=b, 2.5.4.3=\" padded\""},
  };
  for (const Case& k : cases) {
    // The sizing call: no buffer and a size of 0 return the length needed.
    plat::DWORD need = pc::name_to_str(pc::X509_ASN_ENCODING, &c->info->subject, k.type, nullptr, 0);
    // The length includes the NUL. The first text has 50 characters, so need is 51.
    EXPECT_EQ(need, std::string(k.want).size() + 1);
    std::vector<char> buf(need);
    EXPECT_EQ(pc::name_to_str(pc::X509_ASN_ENCODING, &c->info->subject, k.type, buf.data(), need), need);
    EXPECT_STREQ(buf.data(), k.want);
  }
  // A short buffer gets the start of the text, NUL-terminated.
  char small[5];
  // Four characters and the NUL fill the buffer. The result counts what was written, 5, not the 51
  // the whole name needs, so a caller can't learn the full size from a short buffer.
  EXPECT_EQ(pc::name_to_str(pc::X509_ASN_ENCODING, &c->info->subject, pc::CERT_X500_NAME_STR, small, sizeof small), 5u);
  EXPECT_STREQ(small, "C=US");
  pc::free_certificate_context(c);
}

// Climbs from the leaf to the root using only the certificates in the store, verifying each
// signature on the way, and collects the names passed.
TEST_F(CertTest, IssuerWalkOverTheStoreAsSent) {
  pc::Store* s = sent({"leaf", "inter", "root"});
  // A null previous context starts the listing. The walk must begin at the leaf, so this relies on
  // the store listing certificates in the order they were added.
  const pc::CertContext* cur = pc::enum_certificates_in_store(s, nullptr);
  ASSERT_NE(cur, nullptr);
  // The walk reaches the store through this pointer after s has been closed.
  EXPECT_EQ(cur->store, s);
  pc::close_store(s, 0);  // the contexts keep it alive
  std::vector<std::string> names;
  for (;;) {
    char cn[128];
    pc::get_name_string(cur, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, 0, cn, sizeof cn);
    names.push_back(cn);
    // In and out: the bits name the checks to make, and a check that passes clears its bit. It
    // must be set again each round, since a flag left at 0 would ask for no check.
    plat::DWORD flags = pc::CERT_STORE_SIGNATURE_FLAG;
    const pc::CertContext* up = pc::get_issuer_certificate_from_store(cur->store, cur, nullptr, &flags);
    if (!up) {
      // Both ends of a walk return null, and only the error tells them apart: CRYPT_E_SELF_SIGNED
      // at a root, CRYPT_E_NOT_FOUND when the issuer is absent, as in the second half of this
      // test.
      EXPECT_EQ(plat::last_error(), pc::CRYPT_E_SELF_SIGNED);
      break;
    }
    EXPECT_EQ(flags, 0u) << "signature of " << cn << " verified";
    // Released only after the lookup that used it. The issuer just found now keeps the closed
    // store alive.
    pc::free_certificate_context(cur);
    cur = up;
  }
  pc::free_certificate_context(cur);
  EXPECT_EQ(names, (std::vector<std::string>{"localhost", "Test EC Intermediate", "Test Root"}));

  // A leaf sent alone has no issuer in the store.
  pc::Store* only = sent({"leaf"});
  const pc::CertContext* leaf = pc::enum_certificates_in_store(only, nullptr);
  plat::DWORD flags = pc::CERT_STORE_SIGNATURE_FLAG;
  EXPECT_EQ(pc::get_issuer_certificate_from_store(only, leaf, nullptr, &flags), nullptr);
  EXPECT_EQ(plat::last_error(), pc::CRYPT_E_NOT_FOUND);
  pc::free_certificate_context(leaf);
  // The check flag makes closing fail if a context from the store is still held, so this also
  // proves that the failed lookup left nothing behind.
  EXPECT_TRUE(pc::close_store(only, pc::CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST_F(CertTest, SslChainPolicy) {
  ASSERT_TRUE(pki_.make("client", {"/C=US/O=Quillan Test/CN=localhost", "inter", "rsa:2048", "sha256", false,
                                   "DNS:localhost", "clientAuth"}));
  ASSERT_TRUE(pki_.make("self", {"/CN=localhost", "", "rsa:2048", "sha256", false, "DNS:localhost"}));
  // Untrusted until the root is in the ROOT store.
  EXPECT_EQ(policy("leaf", {"leaf", "inter", "root"}, u"localhost"), pc::CERT_E_UNTRUSTEDROOT);
  // The same chain as above passes once the unknown root is to be overlooked, so the root was its
  // only fault.
  EXPECT_EQ(policy("leaf", {"leaf", "inter", "root"}, u"localhost", nullptr, pc::SECURITY_FLAG_IGNORE_UNKNOWN_CA), 0u);
  // The two untrusted checks have to come before this, since the root stays trusted for the rest
  // of the test.
  trust("root");
  // Ninety days ahead, as Unix seconds turned into FILETIME. The expiry case depends on the test
  // certificates living for less than that.
  pc::FILETIME later = (static_cast<pc::FILETIME>(time(nullptr)) + 90 * 86400) * 10000000ULL + 116444736000000000ULL;
  struct Case {
    const char* leaf;
    std::vector<std::string> sent;
    const char16_t* name;
    const pc::FILETIME* when;
    plat::DWORD want;
  } cases[] = {
      {"leaf", {"leaf", "inter", "root"}, u"localhost", nullptr, 0},
      {"leaf", {"leaf", "inter"}, u"localhost", nullptr, 0},
      {"leaf", {"leaf", "inter"}, u"127.0.0.1", nullptr, 0},
      {"leaf", {"leaf", "inter"}, u"gateway.example", nullptr, pc::CERT_E_CN_NO_MATCH},
      {"leaf", {"leaf"}, u"localhost", nullptr, pc::CERT_E_CHAINING},
      {"leaf", {"leaf", "inter"}, u"localhost", &later, pc::CERT_E_EXPIRED},
      {"client", {"client", "inter"}, u"localhost", nullptr, pc::CERT_E_WRONG_USAGE},
      {"self", {"self"}, u"localhost", nullptr, pc::CERT_E_UNTRUSTEDROOT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.leaf + std::string(" sent with ") + std::to_string(k.sent.size()));
    EXPECT_EQ(policy(k.leaf, k.sent, k.name, k.when), k.want);
  }
  EXPECT_EQ(policy("leaf", {"leaf", "inter"}, u"gateway.example", nullptr, pc::SECURITY_FLAG_IGNORE_CERT_CN_INVALID), 0u);
}

// The ROOT store's directory is a setting: with it set, the roots come from
// the named directory only, and the default one under the state root is not read.
TEST_F(CertTest, RootStoreDirectoryIsASetting) {
  // Sets the variable for a scope. The destructor runs even when an ASSERT leaves the test early,
  // so the setting can't leak into later tests of this process.
  struct RootStoreSetting {
    explicit RootStoreSetting(const std::string& dir) { setenv("QUILLAN_ROOT_STORE", dir.c_str(), 1); }
    ~RootStoreSetting() { unsetenv("QUILLAN_ROOT_STORE"); }
  };
  const std::string default_dir = root() + "/certs/ROOT";
  const std::string chosen = root() + "/operator/trusted roots";
  ASSERT_EQ(pc::root_store_dir(), default_dir);
  qtest::write_file(default_dir + "/root.pem", qtest::read_file(pki_.cert("root")));
  // The starting point: a root in the default directory is trusted, so the failure below can only
  // come from the setting.
  EXPECT_EQ(policy("leaf", {"leaf", "inter", "root"}, u"localhost"), 0u);

  RootStoreSetting setting(chosen);
  // The directory name contains a space, so this also shows that the value is taken as one path.
  EXPECT_EQ(pc::root_store_dir(), chosen);
  std::filesystem::create_directories(chosen);
  // The root still lies in the default directory while the chosen one is empty. A store that
  // merged the two would accept this chain.
  EXPECT_EQ(policy("leaf", {"leaf", "inter", "root"}, u"localhost"), pc::CERT_E_UNTRUSTEDROOT);

  qtest::write_file(chosen + "/root.pem", qtest::read_file(pki_.cert("root")));
  // The reverse arrangement: now only the chosen directory has the root.
  std::filesystem::remove(default_dir + "/root.pem");
  EXPECT_EQ(policy("leaf", {"leaf", "inter", "root"}, u"localhost"), 0u);
  pc::Store* roots = pc::open_system_store("ROOT");
  ASSERT_NE(roots, nullptr);
  std::vector<std::string> names;
  // Each call releases the context passed in as the previous one, so the loop frees nothing itself
  // and the checked close below still succeeds.
  for (const pc::CertContext* c = pc::enum_certificates_in_store(roots, nullptr); c;
       c = pc::enum_certificates_in_store(roots, c)) {
    char cn[64];
    pc::get_name_string(c, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, 0, cn, sizeof cn);
    names.push_back(cn);
  }
  EXPECT_EQ(names, std::vector<std::string>{"Test Root"});
  EXPECT_TRUE(pc::close_store(roots, pc::CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST_F(CertTest, PersonalStoreFindsByIssuerWithItsKey) {
  ASSERT_TRUE(pki_.make("client", {"/C=US/O=Quillan Test/CN=Client One", "root", "rsa:2048", "sha256", false, "", "clientAuth"}));
  std::string dir = pc::my_store_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.find("/c/Windows/System32/config/systemprofile/AppData/Roaming/Microsoft/SystemCertificates/My"),
            std::string::npos)
      << dir;
  // Certificate and private key go into one PEM file, which is how the store comes to pair them.
  // other.pem gets a certificate alone.
  qtest::write_file(dir + "/client.pem", qtest::read_file(pki_.cert("client")) + qtest::read_file(pki_.key("client")));
  qtest::write_file(dir + "/other.pem", qtest::read_file(pki_.cert("inter")));

  pc::Store* my = pc::open_system_store("MY");
  ASSERT_NE(my, nullptr);
  const pc::CertContext* root = load("root");
  // The root issued both certificates in this store, so the search has two matches. The test
  // relies on client.pem being found first.
  const pc::CertContext* found =
      pc::find_certificate_in_store(my, pc::X509_ASN_ENCODING, 0, pc::CERT_FIND_ISSUER_NAME, &root->info->subject, nullptr);
  ASSERT_NE(found, nullptr);
  char cn[64];
  pc::get_name_string(found, pc::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, 0, cn, sizeof cn);
  EXPECT_STREQ(cn, "Client One");
  plat::DWORD size = 0;
  EXPECT_TRUE(pc::get_certificate_property(found, pc::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  EXPECT_NE(pc::context_private_key(found), nullptr);
  // The intermediate (also issued by the root) has no key in the store.
  const pc::CertContext* next =
      pc::find_certificate_in_store(my, pc::X509_ASN_ENCODING, 0, pc::CERT_FIND_ISSUER_NAME, &root->info->subject, found);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(pc::context_private_key(next), nullptr);
  EXPECT_FALSE(pc::get_certificate_property(next, pc::CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  // This search releases next and finds nothing more. With root coming from load and not from this
  // store, no context of the store is left when it is closed with the check flag.
  EXPECT_EQ(pc::find_certificate_in_store(my, pc::X509_ASN_ENCODING, 0, pc::CERT_FIND_ISSUER_NAME, &root->info->subject, next),
            nullptr);
  EXPECT_EQ(plat::last_error(), pc::CRYPT_E_NOT_FOUND);
  pc::free_certificate_context(root);
  EXPECT_TRUE(pc::close_store(my, pc::CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST_F(CertTest, BadInputIsRefused) {
  const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(pc::create_certificate_context(pc::X509_ASN_ENCODING, junk, sizeof junk), nullptr);
  // The null result says only that it failed; the reason is in last_error, which has to be read
  // before another call can change it.
  EXPECT_EQ(plat::last_error(), pc::CRYPT_E_ASN1_BADTAG);
  EXPECT_EQ(pc::open_system_store("NOSUCH"), nullptr);
  const pc::CertContext* c = load("leaf");
  unsigned char small[4];
  // Holds the capacity, 4, on the way in and the size needed, 20, on the way out, even though the
  // call fails. A caller can therefore allocate and try again.
  plat::DWORD size = sizeof small;
  EXPECT_FALSE(pc::get_certificate_property(c, pc::CERT_SHA1_HASH_PROP_ID, small, &size));
  EXPECT_EQ(plat::last_error(), plat::ERROR_MORE_DATA);
  EXPECT_EQ(size, 20u);
  pc::free_certificate_context(c);
}

}  // namespace
