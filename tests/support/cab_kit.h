// Cabinet files and code-signing certificates for the cabinet, signature and
// deployment tests: a writer of stored (uncompressed) cabinets that takes any
// entry name, hostile ones included; certificates made with OpenSSL with a
// chosen subject, issuer, validity window and key usage; signing with
// osslsigncode (optionally with its built-in time-stamp authority) and its
// verdict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

struct CabEntry {
  std::string name;  // as stored, "\" between folders
  std::string data;
};

// A one-folder cabinet with the entries stored uncompressed.
std::string make_stored_cab(const std::vector<CabEntry>& entries);

struct CodeCert {
  std::string name;                  // files <dir>/<name>.pem and .key
  std::string subject;               // "/O=x/CN=y" (openssl's form)
  std::string issuer;                // a name made before; empty: self-signed
  bool ca = false;
  std::string eku = "codeSigning";   // empty: no extended key usage
  bool eku_critical = false;
  long not_before = -86400;          // seconds from now
  long not_after = 30L * 86400;
  std::string digest = "sha256";
};

class CodeSignKit {
 public:
  explicit CodeSignKit(std::string dir) : dir_(std::move(dir)) {}
  bool make(const CodeCert& spec);  // fails the test when it cannot
  std::string cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  // A file holding the named certificates in order (a chain to hand to a signer).
  std::string bundle(const std::string& file, const std::vector<std::string>& names) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// osslsigncode sign; the TSA arguments (certificates file, key, unix time)
// are used when tsa_certs is not empty.
bool osslsign(const std::string& in, const std::string& out, const std::string& certs, const std::string& key,
              const std::string& digest, const std::string& tsa_certs = "", const std::string& tsa_key = "",
              long tsa_time = 0);
// osslsigncode verify -CAfile ... [-TSA-CAfile ...]: true when it accepts.
bool osslverify(const std::string& file, const std::string& cafile, const std::string& tsa_cafile = "");

}  // namespace qtest
