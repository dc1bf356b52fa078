// The six-word encoding against an independent encoder (pycryptodome's
// RFC 1751 module, same dictionary and checksum), and the words of
// certificates made by openssl against those of their SHA-1 fingerprints.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "service/trust/hash_words.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

const char kPython[] = "/usr/bin/python3";

// Two lower-case digits a byte, high half first: 0x9E gives "9e".
std::string hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// pycryptodome's words for each line of hexadecimal bytes.
std::vector<std::string> reference_words(const std::string& dir, const std::vector<std::string>& hex_lines) {
  std::string input;
  for (const auto& l : hex_lines) input += l + "\n";
  // Each call overwrites the same file, which is done with once the shell returns.
  qtest::write_file(dir + "/groups.txt", input);
  std::string out;
  int rc = qtest::shell(std::string(kPython) + " " QTEST_SOURCE_DIR "/tests/service/trust/rfc1751_words.py < " +
                            dir + "/groups.txt",
                        &out);
  // ASSERT cannot be used in a function that returns a value, so callers check the number of lines
  // before they index them.
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class HashWordsCrossCheck : public qtest::StateRootTest {};

// Every dictionary word once (in one of the first five places), and random
// groups.
TEST_F(HashWordsCrossCheck, GroupsMatchPycryptodome) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing group
  // comes back on each run.
  std::mt19937_64 rng(20240611);
  std::vector<std::array<unsigned char, 8>> groups;
  for (int word = 0; word < HASH_WORDS_COUNT; ++word) {
    std::array<unsigned char, 8> g;
    std::uint64_t v = rng();
    // Word number `word` at position word % 5 (the sixth word is partly
    // checksum, covered by the random groups).
    int shift = 64 - 11 * (word % 5 + 1);
    // Clears one 11-bit field and puts the word number there. Word 7 goes to position 2: the shift
    // is 64 - 33 = 31, so bits 31 to 41 hold 7 and the rest stay random.
    v = (v & ~(std::uint64_t{0x7FF} << shift)) | std::uint64_t(word) << shift;
    // Big-endian order puts the first word's bits at the front of the first byte, where the
    // encoder starts reading. The wholly random groups below have no field to place, so their byte
    // order is free.
    plat::bytes::put_be64(g.data(), v);
    groups.push_back(g);
  }
  for (int i = 0; i < 2000; ++i) {
    std::array<unsigned char, 8> g;
    std::uint64_t v = rng();
    plat::bytes::put_le64(g.data(), v);
    groups.push_back(g);
  }
  std::vector<std::string> lines;
  for (const auto& g : groups) lines.push_back(hex(g.data(), 8));
  std::vector<std::string> want = reference_words(root(), lines);
  ASSERT_EQ(want.size(), groups.size());
  int mismatches = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    char out[HASH_GROUP_TEXT_SIZE];
    hash_group_to_words(out, groups[i].data());
    // Every mismatch is counted, but only the first five are printed, so a wrong table does not
    // flood the output.
    if (want[i] != out && ++mismatches <= 5) ADD_FAILURE() << lines[i] << ": " << out << " != " << want[i];
  }
  EXPECT_EQ(mismatches, 0);
}

// The SHA-1 fingerprint that openssl prints, as bytes.
std::vector<unsigned char> openssl_fingerprint(const std::string& pem) {
  std::string out;
  EXPECT_EQ(qtest::shell("openssl x509 -noout -fingerprint -sha1 -in " + pem, &out), 0) << out;
  std::vector<unsigned char> bytes;
  size_t eq = out.find('=');
  // After the equals sign come pairs of digits with a colon between, so each step is three
  // characters; the bound leaves out the final newline.
  for (size_t i = eq + 1; i + 1 < out.size(); i += 3)
    bytes.push_back(static_cast<unsigned char>(std::stoi(out.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The SHA-1 hash of a certificate's DER encoding.
std::vector<unsigned char> certificate_sha1(const std::string& pem) {
  // An unreadable file or certificate gives an empty vector, which the caller's check for 20 bytes
  // reports with the name.
  FILE* f = std::fopen(pem.c_str(), "r");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  X509_free(cert);
  return std::vector<unsigned char>(md, md + n);
}

TEST_F(HashWordsCrossCheck, CertificateWordsAreThoseOfItsFingerprint) {
  std::string dir = root() + "/pki";
  std::string out;
  ASSERT_EQ(qtest::shell("bash " QTEST_SOURCE_DIR "/tests/support/make_chain.sh " + dir + " --cn gw.quillan.test", &out),
            0)
      << out;
  for (const char* name : {"root.pem", "inter.pem", "leaf.pem"}) {
    std::string pem = dir + "/" + name;
    std::vector<unsigned char> hash = certificate_sha1(pem);
    ASSERT_EQ(hash.size(), 20u) << name;
    std::vector<unsigned char> printed = openssl_fingerprint(pem);
    ASSERT_EQ(printed, hash) << name;

    char words[256];
    ASSERT_EQ(yxhash2english(hash.data(), hash.size(), words, sizeof words), 0);
    // The encoder writes whole groups of eight bytes only, 20 / 8 = 2, so the reference gets just
    // the first 16 bytes.
    std::vector<std::string> want = reference_words(root(), {hex(printed.data(), 16)});
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(words, want[0]) << name;
    std::istringstream count(words);
    int n = 0;
    for (std::string w; count >> w;) ++n;
    EXPECT_EQ(n, 12) << words;
  }
}

}  // namespace
