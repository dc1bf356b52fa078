// The module constants and start-up registrations, and the two PKCS classes
// against structures made by openssl.
#include "dormant/asn1/asn_pkcs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dormant/asn1/asn_consts.h"
#include "tests/dormant/asn1/asn_test_support.h"

using asntest::Bytes;
using asntest::decode_all;
using asntest::encode;
using asntest::genconf;
using asntest::genstr;
using asntest::hex;
using asntest::print_to_text;
using asntest::run;
using asntest::TraceCapture;
using asntest::unhex;

namespace {

// The identifiers of the three modules, in construction order.
const char* const kOidTexts[] = {
    // X.509 certificate extensions module
    "2.5.29", "2.5.29.35", "2.5.29.14", "2.5.29.15", "2.5.29.16", "2.5.29.32", "2.5.29.33", "2.5.29.17",
    "1.3.6.1.4.1.311.20.2.3", "2.5.29.18", "2.5.29.9", "2.5.29.19", "2.5.29.30", "2.5.29.36", "2.5.29.31",
    "2.5.29.37", "1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.4",
    "1.3.6.1.5.5.7.3.5", "1.3.6.1.5.5.7.3.6", "1.3.6.1.5.5.7.3.7", "1.3.6.1.5.5.7.3.8", "1.3.6.1.4.1.311.20.2.2",
    "1.3.6.1.5.5.7.1.1", "2.5.29.20", "2.5.29.26", "2.5.29.28", "2.5.29.27", "2.5.29.21", "2.5.29.29",
    "2.5.29.23", "2.2.840.10040.2", "2.2.840.10040.2.1", "2.2.840.10040.2.2", "2.2.840.10040.2.3", "2.5.29.24",
    // the maker's module
    "1.2.840.113549.2", "1.2.840.113549.2.2", "1.2.840.113549.2.4", "1.2.840.113549.2.5", "1.3.14.3.2",
    "1.3.14.3.2.26", "1.3.14.3.2.29", "1.3.6.1.5.5.8.1.2", "0.9.2342.19200300.100.1",
    "0.9.2342.19200300.100.1.25", "0.9.2342.19200300.100.1.1", "1.2.840.113549.1.9.7", "1.3.14.3.2.7",
    "2.16.840.1.113733", "2.16.840.1.113733.1", "2.16.840.1.113733.1.9", "2.16.840.1.113733.1.9.2",
    "2.16.840.1.113733.1.9.3", "2.16.840.1.113733.1.9.4", "2.16.840.1.113733.1.9.5", "2.16.840.1.113733.1.9.6",
    "2.16.840.1.113733.1.9.7", "2.16.840.1.113733.1.9.8",
    // PKIX certificate module
    "1.3.6.1.5.5.7", "1.3.6.1.5.5.7.1", "1.3.6.1.5.5.7.2", "1.3.6.1.5.5.7.3", "1.3.6.1.5.5.7.48",
    "1.3.6.1.5.5.7.2.1", "1.3.6.1.5.5.7.2.2", "1.3.6.1.5.5.7.48.1", "1.3.6.1.5.5.7.48.2", "2.5.4", "2.5.4.41",
    "2.5.4.4", "2.5.4.42", "2.5.4.43", "2.5.4.44", "2.5.4.3", "2.5.4.7", "2.5.4.8", "2.5.4.10", "2.5.4.11",
    "2.5.4.12", "2.5.4.46", "2.5.4.6", "2.5.4.5", "2.5.4.9", "1.2.840.113549.1.9", "1.2.840.113549.1.9.1",
    "1.2.840.113549.1.9.14", "1.2.840.113549.1.1", "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.2",
    "1.2.840.113549.1.1.4", "1.2.840.113549.1.1.5", "1.2.840.10040.4.3", "1.2.840.10046.2.1",
    "1.2.840.10040.4.1",
};
// Entry i is compared with yxAsnIntConst(i), so the order must follow the constants' own order.
// The values are no keys: 1 stands at five positions and 5 at two.
const int kIntValues[] = {1, 32768, 128, 1, 1, 3, 6, 1, 5, 5, 7, 0, 1};

// These keys are built here from their arcs and not taken from the library's constants, so the
// lookups below succeed only if the ANY table compares identifiers by content. They also exist
// before any start-up has run.
const yxAsnOid kPkcs7Data(1, 2, 840, 113549, 1, 7, 1);
const yxAsnOid kX509Certificate(1, 2, 840, 113549, 1, 9, 22, 1);
const yxAsnOid kX509Crl(1, 2, 840, 113549, 1, 9, 23, 1);
const yxAsnOid kUpn(1, 3, 6, 1, 4, 1, 311, 20, 2, 3);
const yxAsnOid kDesCbc(1, 3, 14, 3, 2, 7);
const yxAsnOid kShroudedKeyBag(1, 2, 840, 113549, 1, 12, 10, 1, 2);

// Each test gets a fresh start-up and a full shutdown, so ANY entries and constants do not pass
// from one test to the next. SetUp runs before a test body can create a TraceCapture, so the
// start-up's refused duplicates stay out of the traces that tests examine.
class Started : public ::testing::Test {
 protected:
  void SetUp() override { yxAsnGlobalsInit(); }
  void TearDown() override { yxAsnGlobalsShutdown(); }
};

// A failed GetStr becomes "?", which equals no dotted text, so a conversion error shows up as an
// ordinary mismatch in the caller's comparison.
std::string oid_text(const yxAsnOid& oid) {
  char text[200];
  return oid.GetStr(text, sizeof text) == 0 ? text : "?";
}

}  // namespace

// ---- Constants and start-up --------------------------------------------------------

TEST_F(Started, EveryIdentifierEncodesAsOpensslDoes) {
  // This ties the text table to the enumeration at compile time, so the loop below cannot index
  // past kOidTexts. The runtime check after it also notices a constant and its text being added
  // together.
  static_assert(std::size(kOidTexts) == ASN_OID_CONST_COUNT);
  ASSERT_EQ(ASN_OID_CONST_COUNT, 97);
  for (int i = 0; i < ASN_OID_CONST_COUNT; i++) {
    const yxAsnOid* oid = yxAsnOidConst(i);
    ASSERT_NE(oid, nullptr) << i;
    EXPECT_EQ(oid_text(*oid), kOidTexts[i]) << yxAsnOidConstName(i);
    // encode takes a non-const reference while the library hands out pointers to const, hence the
    // copy.
    yxAsnOid copy = *oid;
    // The octets are compared as well as the text. For 2.5.29 both sides give 06 02 55 1d, since
    // the first two arcs share one octet: 2 * 40 + 5 = 85 = 0x55.
    EXPECT_EQ(hex(encode(copy)), hex(genstr(std::string("OID:") + kOidTexts[i]))) << kOidTexts[i];
  }
  // The loop only proves that the table agrees with kOidTexts position by position. These two
  // lines tie named enumerators to their positions, and the last one checks that an index one past
  // the end gives null.
  EXPECT_STREQ(yxAsnOidConstName(ASN_OID_id_ce_keyUsage), "id_ce_keyUsage");
  EXPECT_EQ(oid_text(*yxAsnOidConst(ASN_OID_holdInstruction)), "2.2.840.10040.2");
  EXPECT_EQ(yxAsnOidConst(ASN_OID_CONST_COUNT), nullptr);
}

TEST_F(Started, EveryIntegerEncodesAsOpensslDoes) {
  ASSERT_EQ(ASN_INT_CONST_COUNT, 13);
  for (int i = 0; i < ASN_INT_CONST_COUNT; i++) {
    const yxAsnInt* v = yxAsnIntConst(i);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Value(), kIntValues[i]) << i;
    yxAsnInt copy = *v;
    // 128 and 32768 need a leading zero octet to stay positive: 32768 is written 02 03 00 80 00.
    EXPECT_EQ(hex(encode(copy)), hex(genstr("INT:" + std::to_string(kIntValues[i]))));
  }
}

// The three registration passes in order leave the first registration of
// each key: its any id and its prototype's class.
TEST_F(Started, RegistrationsOfThePassesInOrder) {
  EXPECT_EQ(yxAsnAny::CountByInt(), 1);
  EXPECT_EQ(yxAsnAny::CountByOid(), 6);
  // The entry must exist before the next lines follow its pointer, so this check is fatal where
  // the plain comparisons are not.
  ASSERT_NE(yxAsnAny::FindByInt(1), nullptr);
  EXPECT_EQ(yxAsnAny::FindByInt(1)->anyId, 4);
  EXPECT_STREQ(yxAsnAny::FindByInt(1)->prototype->TypeName(), "yxAsnInt");
  struct Want {
    const yxAsnOid& oid;
    int id;
    const char* type;
  };
  const Want wants[] = {{kPkcs7Data, 5, "yxAsnOcts"},
                        {kX509Certificate, 6, "yxAsnOcts"},
                        {kX509Crl, 7, "yxAsnOcts"},
                        {kUpn, 8, "yxAsnUTF8String"},
                        {kDesCbc, 13, "yxAsnOcts"},
                        {kShroudedKeyBag, 14, "yxASN_EncryptedPrivateKeyInfo"}};
  for (const Want& w : wants) {
    const yxAsnAnyEntry* e = yxAsnAny::FindByOid(w.oid);
    ASSERT_NE(e, nullptr) << oid_text(w.oid);
    EXPECT_EQ(e->anyId, w.id) << oid_text(w.oid);
    EXPECT_STREQ(e->prototype->TypeName(), w.type) << oid_text(w.oid);
  }
  // The key is already present, so the call returns 0 and id 99 is dropped. The new prototype
  // belongs to the table even when refused, so it is not deleted here.
  EXPECT_EQ(yxAsnAny::InstallAnyByOid(kShroudedKeyBag, 99, new yxASN_EncryptedPrivateKeyInfo), 0);
  EXPECT_EQ(yxAsnAny::FindByOid(kShroudedKeyBag)->anyId, 14);
  EXPECT_EQ(yxAsnAny::CountByOid(), 6);

  // A second start-up changes nothing.
  const yxAsnOid* first = yxAsnOidConst(0);
  // Comparing the pointer, not the text, shows that the constants were not built again, so
  // pointers obtained after the first start-up stay usable after a second one.
  EXPECT_EQ(yxAsnGlobalsInit(), 0);
  EXPECT_EQ(yxAsnOidConst(0), first);
  EXPECT_EQ(yxAsnAny::CountByOid(), 6);
}

// The start-up runs before library tracing is on: its refused duplicates
// write nothing. The shutdown takes everything down.
TEST(AsnGlobals, QuietStartUpAndFullShutdown) {
  // mkstemp fills in the name in place and leaves an empty file behind, so a size of 0 later means
  // that nothing was logged. If the size cannot be read, file_size returns the largest value and
  // the comparison fails too.
  char path[] = "/tmp/asn1-startup-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  QxSetLog(path);
  // With tracing on, the refused duplicates would be written and the size check below would say
  // nothing about a quiet start-up. TraceCapture sets the flag back to 0 when it is destroyed.
  ASSERT_EQ(QxLibDebug, 0);
  yxAsnGlobalsInit();
  // The log is detached before the file is measured and removed, so nothing later in the process
  // writes to this path.
  QxSetLog(nullptr);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(path, ec), 0u);
  unlink(path);
  ASSERT_NE(yxAsnOidConst(0), nullptr);

  yxAsnGlobalsShutdown();
  EXPECT_EQ(yxAsnOidConst(0), nullptr);
  EXPECT_EQ(yxAsnIntConst(0), nullptr);
  EXPECT_EQ(yxAsnAny::CountByOid(), 0);
  EXPECT_EQ(yxAsnAny::CountByInt(), 0);
  // A second shutdown in a row finds nothing to take down and must be harmless.
  yxAsnGlobalsShutdown();

  // With tracing on, the same start-up reports its refusals: fifteen
  // registrations leave seven entries.
  TraceCapture trace;
  // This start-up follows a full shutdown, so it registers everything anew. The capture has to
  // exist before the call, or the refusals would go unrecorded.
  yxAsnGlobalsInit();
  const std::string text = trace.text();
  size_t n = 0;
  // Each hit moves the search on by one character, so the same message is not counted twice.
  // Integer and OID keys report duplicates in different words, hence two loops adding to one
  // counter.
  for (size_t at = 0; (at = text.find("Duplicate Int", at)) != std::string::npos; at++) n++;
  for (size_t at = 0; (at = text.find("duplicate OID ", at)) != std::string::npos; at++) n++;
  // Fifteen registrations less the one integer and six OID entries that remain leave eight
  // refusals.
  EXPECT_EQ(n, 8u);
  yxAsnGlobalsShutdown();
}

// ---- AlgorithmIdentifier -------------------------------------------------------------

TEST_F(Started, AlgorithmIdentifierForms) {
  // id-dsa-with-sha1 with NULL parameters: no entry, kept raw.
  yxASN_AlgorithmIdentifier a;
  {
    Bytes in = unhex("300b06072a8648ce380403" "0500");
    yxAsnReadBuf r(in.data(), in.size());
    int decoded = 0;
    ASSERT_GE(a.BDec(r, decoded), 0);
    // The count covers the header too: 2 octets of identifier and length, 9 for the algorithm and
    // 2 for the NULL make 13.
    EXPECT_EQ(decoded, 13);
    ASSERT_NE(a.parameters, nullptr);
    ASSERT_NE(a.parameters->Value(), nullptr);
    EXPECT_STREQ(a.parameters->Value()->TypeName(), "yxAsnRawAny");
    EXPECT_EQ(hex(encode(*a.parameters)), "0500");
    EXPECT_EQ(hex(encode(a)), hex(in));
  }

  // desCBC parameters are an OCTET STRING (the IV), as openssl writes them.
  const Bytes des = genconf("SEQUENCE:alg\n[alg]\na=OID:1.3.14.3.2.7\nb=FORMAT:HEX,OCT:0102030405060708");
  // The class of the parameters follows from the algorithm decoded just before them: 1.3.14.3.2.7
  // has an ANY entry with a yxAsnOcts prototype, so the value is typed here and not kept raw.
  yxASN_AlgorithmIdentifier d;
  ASSERT_GE(decode_all(d, des), 0);
  ASSERT_NE(d.parameters, nullptr);
  EXPECT_STREQ(d.parameters->Value()->TypeName(), "yxAsnOcts");
  EXPECT_EQ(hex(encode(d)), hex(des));
  std::unique_ptr<yxAsnType> copy(d.Duplicate());
  EXPECT_EQ(hex(encode(*copy)), hex(des));

  // Without parameters; indefinite length without parameters.
  const Bytes bare = genconf("SEQUENCE:alg\n[alg]\na=OID:1.3.14.3.2.26");
  yxASN_AlgorithmIdentifier b;
  ASSERT_GE(decode_all(b, bare), 0);
  // Absent parameters are a null pointer, which differs from a present NULL element such as the 05
  // 00 above. The distinction must survive, or the encoding would gain or lose two octets.
  EXPECT_EQ(b.parameters, nullptr);
  EXPECT_EQ(hex(encode(b)), hex(bare));
  EXPECT_NE(print_to_text(b).find("  parameters  -- void --\n"), std::string::npos);
  yxASN_AlgorithmIdentifier ind;
  // After the algorithm come 00 00, at the place where parameters could begin. The decoder has to
  // take them as the closing marker and not as an element.
  ASSERT_GE(decode_all(ind, unhex("308006052b0e0302070000")), 0);
  EXPECT_EQ(ind.parameters, nullptr);
  EXPECT_EQ(oid_text(ind.algorithm), "1.3.14.3.2.7");

  // A decode replaces parameters decoded before.
  ASSERT_GE(decode_all(a, bare), 0);
  EXPECT_EQ(a.parameters, nullptr);

  TraceCapture trace;
  const char* bad[] = {
      "300d06072a8648ce38040305000000",  // content shorter than announced
      "300306052b0e030207",              // algorithm longer than the sequence
      "30050201010500",                  // no algorithm first
      "308006052b0e0302070500",          // indefinite without its marker
      "310306012a",
  };
  for (const char* h : bad) {
    yxASN_AlgorithmIdentifier v;
    EXPECT_LT(decode_all(v, unhex(h)), 0) << h;
  }
  // The sequence announces 13 octets, but algorithm and parameters use 9 + 2 = 11. The reported
  // offset 13 is the 2 header octets plus those 11, the place where the decoder stopped.
  EXPECT_TRUE(trace.has("yxASN_AlgorithmIdentifier::BDecContent ERROR - Length discrepancy on sequence. offset = 13"));
  EXPECT_TRUE(trace.has("yxASN_AlgorithmIdentifier::BDecContent ERROR - SEQUENCE is missing non-optional elmt."));
  EXPECT_TRUE(trace.has("yxASN_AlgorithmIdentifier::BDec: ERROR - wrong tag offset = 1"));
}

// ---- EncryptedPrivateKeyInfo from openssl ----------------------------------------------

class Pkcs8 : public Started {
 protected:
  // The library is started first and shut down last, so the registrations last as long as the
  // test. mkdtemp writes the final name into the array, which is therefore copied to dir_ only
  // afterwards.
  void SetUp() override {
    Started::SetUp();
    char dir[] = "/tmp/asn1-pkcs8-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    Started::TearDown();
  }
  // A key of the given algorithm, wrapped by `openssl pkcs8 -topk8` with the
  // given options, in DER.
  Bytes make(const std::string& algorithm, const std::string& options) {
    const std::string key = dir_ + "/key.pem";
    run("openssl genpkey -algorithm " + algorithm + " -out " + key + " 2>/dev/null");
    return run("openssl pkcs8 -topk8 -in " + key + " -outform DER -passout pass:test-only " + options);
  }
  std::string dir_;
};

TEST_F(Pkcs8, OpensslStructuresDecodeAndEncodeToTheSameBytes) {
  struct Case {
    const char* algorithm;
    const char* options;
    const char* scheme;  // the encryption algorithm's identifier
  };
  // The -v2, -v2prf and -scrypt choices are recorded inside the parameters, so those rows share
  // one scheme identifier. Only -v1 changes the identifier itself.
  const Case cases[] = {
      {"RSA -pkeyopt rsa_keygen_bits:1024", "", "1.2.840.113549.1.5.13"},
      {"EC -pkeyopt ec_paramgen_curve:P-256", "-v2 des3", "1.2.840.113549.1.5.13"},
      {"ED25519", "-v2 aes-128-cbc -v2prf hmacWithSHA256", "1.2.840.113549.1.5.13"},
      {"RSA -pkeyopt rsa_keygen_bits:1024", "-v1 PBE-SHA1-3DES", "1.2.840.113549.1.12.1.3"},
      {"X25519", "-scrypt", "1.2.840.113549.1.5.13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " " + c.options);
    const Bytes der = make(c.algorithm, c.options);
    // A failed openssl command gives little or no output; stopping here keeps that from looking
    // like a decoder error.
    ASSERT_GT(der.size(), 50u);
    yxASN_EncryptedPrivateKeyInfo info;
    ASSERT_GE(decode_all(info, der), 0);
    ASSERT_NE(info.encryptionAlgorithm, nullptr);
    EXPECT_EQ(oid_text(info.encryptionAlgorithm->algorithm), c.scheme);
    ASSERT_NE(info.encryptionAlgorithm->parameters, nullptr);
    // None of these schemes has an ANY entry, so the parameters are kept as raw octets. That is
    // why they encode back unchanged, whatever structure is nested in them.
    EXPECT_STREQ(info.encryptionAlgorithm->parameters->Value()->TypeName(), "yxAsnRawAny");
    // The encrypted data is the structure's last element.
    const int n = info.encryptedData.Length();
    ASSERT_GT(n, 0);
    EXPECT_EQ(Bytes(info.encryptedData.Octets(), info.encryptedData.Octets() + n), Bytes(der.end() - n, der.end()));
    EXPECT_EQ(hex(encode(info)), hex(der));

    // The algorithm is held through a pointer, so both ways of copying must bring its content
    // along: Duplicate makes a new object, while the assignment fills one that was empty.
    std::unique_ptr<yxAsnType> copy(info.Duplicate());
    EXPECT_EQ(hex(encode(*copy)), hex(der));
    yxASN_EncryptedPrivateKeyInfo assigned;
    assigned = info;
    EXPECT_EQ(hex(encode(assigned)), hex(der));

    // Through the ANY table, as a PKCS#12 shrouded key bag's value.
    yxAsnAny bag;
    // The type has to be set before decoding, because the entry found here decides which class the
    // value gets.
    bag.SetTypeByOid(kShroudedKeyBag);
    ASSERT_GE(decode_all(bag, der), 0);
    EXPECT_STREQ(bag.Value()->TypeName(), "yxASN_EncryptedPrivateKeyInfo");
    EXPECT_EQ(hex(encode(bag)), hex(der));

    // The same content under indefinite lengths decodes to the same value.
    yxAsnReadBuf r(der.data(), der.size());
    // Both calls add to skip, which ends as the header's size. A header 30 81 9b, for example,
    // gives 1 + 2 = 3, and the content starts there.
    int skip = 0;
    BDecTag(r, skip);
    BDecLen(r, skip);
    // Only the outer length becomes indefinite; the inner elements keep their definite ones.
    // Encoding writes definite lengths again, so the result must equal the original DER.
    Bytes ber = {0x30, 0x80};
    ber.insert(ber.end(), der.begin() + skip, der.end());
    ber.insert(ber.end(), {0, 0});
    yxASN_EncryptedPrivateKeyInfo from_ber;
    ASSERT_GE(decode_all(from_ber, ber), 0);
    EXPECT_EQ(hex(encode(from_ber)), hex(der));

    // rfind with position 0 looks only at the start of the text, so this is a prefix test. The
    // rest of the printout depends on the generated key.
    EXPECT_EQ(print_to_text(info).rfind("SEQUENCE { \n  encryptionAlgorithm     SEQUENCE { \n", 0), 0u);
  }
}

TEST_F(Pkcs8, DamagedStructuresAreRefused) {
  const Bytes der = make("ED25519", "");
  TraceCapture trace;
  // Every cut short of the whole is refused.
  for (size_t n = 0; n < der.size(); n++) {
    yxASN_EncryptedPrivateKeyInfo info;
    EXPECT_LT(decode_all(info, Bytes(der.begin(), der.begin() + static_cast<long>(n))), 0) << n;
  }
  // encryptedData before the algorithm.
  const Bytes swapped = genconf(
      "SEQUENCE:epki\n[epki]\nd=FORMAT:HEX,OCT:0102\na=SEQUENCE:alg\n[alg]\no=OID:1.3.14.3.2.7\n"
      "p=FORMAT:HEX,OCT:0102030405060708");
  yxASN_EncryptedPrivateKeyInfo info;
  EXPECT_LT(decode_all(info, swapped), 0);
  // Offset 3 is the outer header of two octets plus the identifier 04, which had been read when
  // the decoder found that it was no SEQUENCE.
  EXPECT_TRUE(trace.has(
      "yxASN_EncryptedPrivateKeyInfo::BDecContent ERROR - SEQUENCE is missing non-optional elmt. offset = 3"));

  // Encoding without an algorithm fails.
  yxASN_EncryptedPrivateKeyInfo empty;
  yxAsnWriteBuf m = yxAsnWriteBuf::Measuring();
  EXPECT_EQ(empty.BEnc(m), -1);
  EXPECT_TRUE(trace.has("yxASN_EncryptedPrivateKeyInfo::BEncContent: attempt to encoded encryptionAlgorithm Content failed"));
}
