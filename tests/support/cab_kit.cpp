/*
 * Writes cabinets byte by byte in memory, makes RSA certificates as PEM files in one folder, and
 * hands such files to the osslsigncode command. Certificates are linked by name through the disk:
 * make() reads the issuer's .pem and .key back, so an issuer must be made before the certificates
 * it signs. A certificate or signature that cannot be made fails the running test, while
 * osslverify() just returns the verdict, so a test can expect a rejection.
 */
#include "tests/support/cab_kit.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace qtest {

namespace {

// Writes little-endian in place and does not grow the string, so at + 1 must already lie inside
// it.
void put16(std::string* s, std::size_t at, std::uint16_t v) {
  (*s)[at] = static_cast<char>(v & 0xFF);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string* s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Makes one shell word of any text: a quote closes the word, adds an escaped quote and reopens it,
// so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

EVP_PKEY* read_key(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return k;
}
X509* read_cert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return x;
}

// The context carries both certificates because "hash" is computed from the key of x and "keyid"
// is taken from the issuer. The public key of x must therefore be set before this is called.
// X509_add_ext stores a copy, so the extension is freed here.
bool add_ext(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!e) return false;
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  return true;
}

}  // namespace

std::string make_stored_cab(const std::vector<CabEntry>& entries) {
  std::string names;
  std::string stream;
  for (const auto& e : entries) stream += e.data;
  const std::size_t header = 36, folder = 8;
  // Each file record is 16 fixed bytes, the name and its NUL. One entry "a.txt" with 5 bytes of
  // data gives 22 here, so the data starts at 36 + 8 + 22 = 66 and the total is 66 + 8 + 5 = 79.
  std::size_t files_size = 0;
  for (const auto& e : entries) files_size += 16 + e.name.size() + 1;
  const std::size_t data_at = header + folder + files_size;
  std::vector<std::string> blocks;
  // Blocks cut the joined data of all entries, not each entry, so an entry may span two: 40000
  // bytes become blocks of 32768 and 7232. Without data there are no blocks.
  for (std::size_t at = 0; at < stream.size(); at += 32768) blocks.push_back(stream.substr(at, 32768));
  std::size_t total = data_at;
  for (const auto& b : blocks) total += 8 + b.size();

  // The zero fill already supplies the reserved fields, the NUL after each name and the folder's
  // compression type 0, which means stored.
  std::string cab(data_at, '\0');
  cab.replace(0, 4, "MSCF");
  put32(&cab, 8, static_cast<std::uint32_t>(total));
  put32(&cab, 16, static_cast<std::uint32_t>(header + folder));
  cab[24] = 3;
  cab[25] = 1;
  put16(&cab, 26, 1);
  put16(&cab, 28, static_cast<std::uint16_t>(entries.size()));
  put16(&cab, 32, 0x1234);
  put32(&cab, header, static_cast<std::uint32_t>(data_at));
  put16(&cab, header + 4, static_cast<std::uint16_t>(blocks.size()));
  std::size_t at = header + folder;
  std::uint32_t offset = 0;
  for (const auto& e : entries) {
    put32(&cab, at, static_cast<std::uint32_t>(e.data.size()));
    // The offset counts from the start of the joined data, without block headers, and so must
    // follow the order in which the stream was built.
    put32(&cab, at + 4, offset);
    put16(&cab, at + 10, 0x5A21);  // 2025-01-01
    put16(&cab, at + 12, 0x6000);  // 12:00
    put16(&cab, at + 14, 0x20);
    cab.replace(at + 16, e.name.size(), e.name);
    at += 16 + e.name.size() + 1;
    offset += static_cast<std::uint32_t>(e.data.size());
  }
  for (const auto& b : blocks) {
    std::string h(8, '\0');
    // The packed and unpacked sizes are equal because nothing is compressed. The checksum before
    // them stays 0, which the format reads as not supplied.
    put16(&h, 4, static_cast<std::uint16_t>(b.size()));
    put16(&h, 6, static_cast<std::uint16_t>(b.size()));
    cab += h + b;
  }
  return cab;
}

bool CodeSignKit::make(const CodeCert& spec) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  X509* issuer = spec.issuer.empty() ? nullptr : read_cert(cert(spec.issuer));
  EVP_PKEY* issuer_key = spec.issuer.empty() ? nullptr : read_key(this->key(spec.issuer));
  // A missing issuer file ends up here as a failure. There is no early return, so the frees below
  // run on every path; they accept null.
  bool ok = key && x && (spec.issuer.empty() || (issuer && issuer_key));
  if (ok) {
    // The value 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(x, 2);
    static long serial = 1000;
    // The counter keeps serials apart within a run and the clock makes a clash between runs
    // unlikely: a time ending in 12345 gives 1001 + 1234500 = 1235501 for the first certificate.
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial + std::time(nullptr) % 100000 * 100);
    X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before);
    X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after);
    X509_NAME* name = X509_NAME_new();
    std::stringstream ss(spec.subject);
    std::string part;
    // "/O=x/CN=y" splits into an empty part, which is skipped, then "O=x" and "CN=y". A value
    // cannot contain a slash.
    while (std::getline(ss, part, '/')) {
      if (part.empty()) continue;
      auto eq = part.find('=');
      X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1, 0);
    }
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509_NAME_free(name);
    X509_set_pubkey(x, key);
    X509* ext_issuer = issuer ? issuer : x;
    ok = add_ext(x, ext_issuer, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE") &&
         add_ext(x, ext_issuer, NID_subject_key_identifier, "hash") &&
         (!issuer || add_ext(x, ext_issuer, NID_authority_key_identifier, "keyid")) &&
         (!spec.ca || add_ext(x, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign")) &&
         (spec.eku.empty() ||
          add_ext(x, ext_issuer, NID_ext_key_usage, (spec.eku_critical ? "critical," : "") + spec.eku));
    const EVP_MD* md = EVP_get_digestbyname(spec.digest.c_str());
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above. A self-signed certificate uses its own key.
    ok = ok && md && X509_sign(x, issuer_key ? issuer_key : key, md) > 0;
  }
  if (ok) {
    FILE* c = std::fopen(cert(spec.name).c_str(), "w");
    FILE* k = std::fopen(this->key(spec.name).c_str(), "w");
    ok = c && k && PEM_write_X509(c, x) && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  X509_free(x);
  X509_free(issuer);
  EVP_PKEY_free(key);
  EVP_PKEY_free(issuer_key);
  EXPECT_TRUE(ok) << "could not make certificate " << spec.name;
  return ok;
}

// The order of names is kept in the file, and an existing file of that name is the one written to.
std::string CodeSignKit::bundle(const std::string& file, const std::vector<std::string>& names) const {
  std::string text;
  for (const auto& n : names) text += read_file(cert(n));
  std::string path = dir_ + "/" + file;
  write_file(path, text);
  return path;
}

bool osslsign(const std::string& in, const std::string& out, const std::string& certs, const std::string& key,
              const std::string& digest, const std::string& tsa_certs, const std::string& tsa_key, long tsa_time) {
  // Removing the old output first keeps a file from an earlier signing from being taken for the
  // result of this one.
  std::remove(out.c_str());
  std::string cmd = "osslsigncode sign -certs " + quote(certs) + " -key " + quote(key) + " -h " + digest + " -in " +
                    quote(in) + " -out " + quote(out);
  if (!tsa_certs.empty())
    cmd += " -TSA-certs " + quote(tsa_certs) + " -TSA-key " + quote(tsa_key) + " -TSA-time " + std::to_string(tsa_time);
  std::string text;
  int rc = shell(cmd + " 2>&1", &text);
  EXPECT_EQ(rc, 0) << cmd << "\n" << text;
  return rc == 0;
}

// Any nonzero exit counts as a rejection, and the tool's output is dropped.
bool osslverify(const std::string& file, const std::string& cafile, const std::string& tsa_cafile) {
  std::string cmd = "osslsigncode verify -CAfile " + quote(cafile) + " -in " + quote(file);
  if (!tsa_cafile.empty()) cmd += " -TSA-CAfile " + quote(tsa_cafile);
  std::string text;
  return shell(cmd + " 2>&1", &text) == 0;
}

}  // namespace qtest
