/*
 * Builds X.509 certificates by composing openssl command lines and running them through bash. Each
 * make() call writes an extension file, then either self-signs in one step or creates a request
 * and signs it with the issuer's files, so an issuer has to be made before whatever it signs. The
 * files under dir_ are the link between calls; the object holds no certificate data.
 */
#include "tests/support/pki.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace qtest {

namespace {

// Wraps a string as one shell word: a single quote inside closes the quoting, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

bool Pki::make(const std::string& name, const CertSpec& spec) {
  std::string ext = dir_ + "/" + name + ".ext";
  std::string text;
  if (spec.ca) {
    text += "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
  } else {
    text += "basicConstraints=CA:FALSE\n";
  }
  text += "subjectKeyIdentifier=hash\n";
  if (!spec.issuer.empty()) text += "authorityKeyIdentifier=keyid\n";
  if (!spec.san.empty()) text += "subjectAltName=" + spec.san + "\n";
  if (!spec.eku.empty()) text += "extendedKeyUsage=" + spec.eku + "\n";
  write_file(ext, text);

  std::string newkey = spec.key == "ec" ? "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1" : "-newkey " + spec.key;
  std::string days = std::to_string(spec.days);
  std::string cmd;
  if (spec.issuer.empty()) {
    // The config is assembled by bash process substitution, with the [v3] header printed last so
    // that the lines of the .ext file fall into that section.
    cmd = "openssl req -x509 -nodes " + newkey + " -keyout " + quote(key(name)) + " -out " + quote(cert(name)) +
          " -subj " + quote(spec.subject) + " -" + spec.digest + " -days " + days + " -extensions v3 -config <(printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[v3]\\n'; cat " +
          quote(ext) + ")";
  } else {
    std::string csr = dir_ + "/" + name + ".csr";
    cmd = "openssl req -new -nodes " + newkey + " -keyout " + quote(key(name)) + " -out " + quote(csr) + " -subj " +
          quote(spec.subject) + " && openssl x509 -req -in " + quote(csr) + " -CA " + quote(cert(spec.issuer)) +
          " -CAkey " + quote(key(spec.issuer)) + " -set_serial 0x$(openssl rand -hex 8) -" + spec.digest + " -days " +
          days + " -extfile " + quote(ext) + " -out " + quote(cert(name));
  }
  std::string out;
  // cmd already holds quoted words, so quoting it whole adds a second layer that the outer shell
  // removes; bash is named because <( ) is not in plain sh.
  int rc = shell("bash -c " + quote(cmd) + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << "openssl failed for " << name << ": " << out;
  return rc == 0;
}

bool Pki::make_server_chain(const std::string& inter_key) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (!make("root", CertSpec("/C=US/O=Quillan Test/CN=Test Root", "", "rsa:2048", "sha256", true))) return false;
  if (!make("inter", CertSpec("/C=US/O=Quillan Test/CN=Test Intermediate", "root", inter_key, "sha256", true)))
    return false;
  if (!make("leaf", CertSpec("/C=US/O=Quillan Test/CN=localhost", "inter", "rsa:2048", "sha256", false,
                             "DNS:localhost,IP:127.0.0.1", "serverAuth")))
    return false;
  write_file(chain_file(), read_file(cert("inter")) + read_file(cert("root")));
  return true;
}

std::string Pki::x509(const std::string& name, const std::string& args) const {
  std::string out;
  // args goes in unquoted so that it can carry several options, such as "-subject -issuer".
  shell("openssl x509 -in " + quote(cert(name)) + " -noout " + args, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace qtest
