// Certificates made with the openssl command for TLS and certificate tests:
// roots, intermediates and leaves with chosen keys, digests and extensions,
// written as PEM files into a folder.
#pragma once

#include <string>
#include <utility>

namespace qtest {

struct CertSpec {
  CertSpec(std::string subject_, std::string issuer_ = "", std::string key_ = "rsa:2048", std::string digest_ = "sha256",
           bool ca_ = false, std::string san_ = "", std::string eku_ = "")
      : subject(std::move(subject_)), issuer(std::move(issuer_)), key(std::move(key_)), digest(std::move(digest_)),
        ca(ca_), san(std::move(san_)), eku(std::move(eku_)) {}
  std::string subject;              // "/C=US/O=Quillan Test/CN=leaf"
  std::string issuer;               // name of the issuing certificate; empty: self-signed
  std::string key = "rsa:2048";     // an openssl -newkey argument, or "ec" (P-256)
  std::string digest = "sha256";    // sha1, sha256, sha512, md5, ...
  bool ca = false;
  std::string san;                  // "DNS:localhost,IP:127.0.0.1"
  std::string eku;                  // "serverAuth", "clientAuth"
  int days = 30;
};

class Pki {
 public:
  explicit Pki(std::string dir) : dir_(std::move(dir)) {}
  // Makes <dir>/<name>.pem and <dir>/<name>.key; false (and a test failure)
  // when openssl fails.
  bool make(const std::string& name, const CertSpec& spec);
  std::string cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  const std::string& dir() const { return dir_; }
  // The output of `openssl x509 -in <cert> -noout <args>`, trailing newline removed.
  std::string x509(const std::string& name, const std::string& args) const;
  // The usual server chain: "root" (RSA) -> "inter" (its key type given) ->
  // "leaf" (CN=localhost, DNS:localhost and IP:127.0.0.1, serverAuth), and
  // chain_file() holding inter and root, as a server sends them after the leaf.
  bool make_server_chain(const std::string& inter_key = "rsa:2048");
  std::string chain_file() const { return dir_ + "/chain.pem"; }

 private:
  std::string dir_;
};

}  // namespace qtest
