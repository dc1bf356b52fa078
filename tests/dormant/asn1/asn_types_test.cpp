// The universal type classes: encodings against openssl, whole values of
// long integers, constructed strings (deep and long ones refused or decoded
// in one pass), raw ANY and the ANY tables.
#include "dormant/asn1/asn_types.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <cstring>
#include <string>

#include "tests/dormant/asn1/asn_test_support.h"

using asntest::Bytes;
using asntest::decode_all;
using asntest::encode;
using asntest::genconf;
using asntest::genstr;
using asntest::hex;
using asntest::print_to_text;
using asntest::TraceCapture;
using asntest::unhex;

namespace {

// Every ANY-table test starts and ends with empty tables.
class AnyTables : public ::testing::Test {
 protected:
  // The tables are shared by the whole process. Clearing them first removes what an earlier test
  // left, and clearing them afterwards frees the prototypes installed by this one.
  void SetUp() override { yxAsnAny::DestroyTables(); }
  void TearDown() override { yxAsnAny::DestroyTables(); }
};

// Stands in as a prototype so that a test can see when the table deletes it. NewEmpty returns a
// plain yxAsnInt, so values made from the prototype do not add to the count. The counter is
// static, so a test resets it before use.
struct Probe : yxAsnInt {
  static int destroyed;
  ~Probe() override { destroyed++; }
  yxAsnType* NewEmpty() const override { return new yxAsnInt; }
};
int Probe::destroyed = 0;

}  // namespace

// ---- INTEGER ----------------------------------------------------------------------

TEST(AsnInt, ShortValuesMatchOpenssl) {
  // Most values lie on both sides of a point where the content grows by an octet: 127 is 7f but
  // 128 is 00 80, and -128 is 80 but -129 is ff 7f. INT_MAX and INT_MIN fill the four octets that
  // the short form holds.
  const int values[] = {0, 1, 127, 128, 255, 256, -1, -128, -129, -256, 32767, 32768, -32768, -32769,
                        8388607, 8388608, -8388608, -8388609, INT_MAX, INT_MIN};
  for (int v : values) {
    const Bytes ossl = genstr("INT:" + std::to_string(v));
    yxAsnInt mine(v);
    EXPECT_EQ(hex(encode(mine)), hex(ossl)) << v;
    yxAsnInt back;
    ASSERT_GE(decode_all(back, ossl), 0) << v;
    EXPECT_EQ(back.Value(), v);
    EXPECT_FALSE(back.IsLong());
    EXPECT_TRUE(back == mine);
  }
  // encode needs an lvalue, and dereferencing the unique_ptr gives one that lives until the end of
  // the statement. The expected octets are written out, so these two checks do not depend on
  // openssl.
  EXPECT_EQ(hex(encode(*std::make_unique<yxAsnInt>(0))), "020100");
  EXPECT_EQ(hex(encode(*std::make_unique<yxAsnInt>(-129))), "0202ff7f");
}

// Five content octets or more are kept as they stand and encode back to the
// same octets, negative values included.
TEST(AsnInt, LongValuesKeepTheirWholeValue) {
  // The list mixes values whose top bit is sign with values that need a zero octet in front.
  // -0x8000000001 is one below what five octets can hold, so it takes six: ff 7f ff ff ff ff.
  const char* specs[] = {"INT:-4294967296",  // ff 00 00 00 00: once folded, re-encoded positive
                         "INT:0x80000000",   // 00 80 00 00 00
                         "INT:0x0100000000", "INT:-0x8000000001", "INT:0x7fffffffffffffffffffffffffff",
                         "INT:-0x123456789abcdef0123456789abcdef0"};
  for (const char* spec : specs) {
    const Bytes ossl = genstr(spec);
    // Identifier, length and at least five content octets make seven. A shorter encoding would go
    // through the short form and miss what this test is about.
    ASSERT_GE(ossl.size(), 7u) << spec;
    yxAsnInt v;
    ASSERT_GE(decode_all(v, ossl), 0) << spec;
    EXPECT_TRUE(v.IsLong()) << spec;
    EXPECT_EQ(hex(encode(v)), hex(ossl)) << spec;
    // A duplicate must carry the kept octets and not just the folded int, or it would encode a
    // different number.
    std::unique_ptr<yxAsnType> copy(v.Duplicate());
    EXPECT_EQ(hex(encode(*copy)), hex(ossl)) << spec;
  }
  EXPECT_EQ(hex(genstr("INT:-4294967296")), "0205ff00000000");

  // The fold keeps the low 32 bits.
  yxAsnInt v;
  // The content is 01 00 00 00 05, and the leading 01 is lost in the fold. Value() therefore
  // returns a plausible 5 for a long integer, and only IsLong() tells the two apart.
  ASSERT_GE(decode_all(v, genstr("INT:0x0100000005")), 0);
  EXPECT_EQ(v.Value(), 5);

  // SetBytes takes a magnitude: non-negative whatever its first bit.
  const unsigned char mag[] = {0x80, 0, 0, 0, 0};
  yxAsnInt m;
  EXPECT_EQ(m.SetBytes(mag, 5), 1);
  EXPECT_EQ(hex(encode(m)), hex(genstr("INT:0x8000000000")));
  // Leading zeros do not count towards the size: six octets go in, three remain, and the value
  // takes the short form. The call also replaces the long value that m held before.
  const unsigned char zeros[] = {0, 0, 0, 0x12, 0x34, 0x56};
  EXPECT_EQ(m.SetBytes(zeros, 6), 1);
  EXPECT_EQ(hex(encode(m)), "0203123456");
  // A null pointer is refused with 0 whatever the length says, and m is not long afterwards.
  EXPECT_EQ(m.SetBytes(nullptr, 3), 0);
  EXPECT_FALSE(m.IsLong());
}

TEST(AsnInt, RefusesEmptyAndIndefiniteContent) {
  TraceCapture trace;
  // In order: no content, indefinite length, two octets announced with one present, and a wrong
  // identifier.
  for (const char* bad : {"0200", "0280", "020201", "0301"}) {
    yxAsnInt v;
    EXPECT_LT(decode_all(v, unhex(bad)), 0) << bad;
  }
  // One message serves two refusals, and the number in brackets tells them apart: 0 is the empty
  // content, -2 the marker for indefinite length. Offset 2 means that identifier and length had
  // already been read.
  EXPECT_TRUE(trace.has("yxAsnInt::BDecContent: yxAsnInt must not be with INDEFINITE length (0). offset = 2"));
  EXPECT_TRUE(trace.has("yxAsnInt::BDecContent: yxAsnInt must not be with INDEFINITE length (-2). offset = 2"));
  EXPECT_TRUE(trace.has("yxAsnInt::BDec:  tag on INTEGER is wrong. before offset = 1"));
}

TEST(AsnInt, Prints) {
  yxAsnInt v(-7);
  EXPECT_EQ(print_to_text(v), "int = -7\n");
  yxAsnInt l;
  // Five content octets make this a long integer, which is printed as a dump of its octets instead
  // of a decimal number.
  ASSERT_GE(decode_all(l, genstr("INT:0x0102030405")), 0);
  EXPECT_EQ(print_to_text(l), "long Int\n01 02 03 04 05 \n");
}

// ---- OBJECT IDENTIFIER ------------------------------------------------------------

TEST(AsnOid, BuildsAsOpensslEncodesAndReadsBack) {
  struct Case {
    yxAsnOid oid;
    const char* text;
  };
  const Case cases[] = {
      {yxAsnOid(1, 2, 840, 113549), "1.2.840.113549"},
      {yxAsnOid(0, 9, 2342, 19200300, 100, 1, 25), "0.9.2342.19200300.100.1.25"},
      {yxAsnOid(2, 5, 29, 0), "2.5.29.0"},
      {yxAsnOid(1, 3, 6, 1, 4, 1, 311, 20, 2, 3), "1.3.6.1.4.1.311.20.2.3"},
      {yxAsnOid(2, 999, 1), "2.999.1"},  // a first subidentifier of two octets
      {yxAsnOid(1, 2, 2147483647), "1.2.2147483647"},
  };
  for (const Case& c : cases) {
    yxAsnOid oid = c.oid;
    const Bytes ossl = genstr(std::string("OID:") + c.text);
    EXPECT_EQ(hex(encode(oid)), hex(ossl)) << c.text;
    char text[200];
    ASSERT_EQ(oid.GetStr(text, sizeof text), 0);
    EXPECT_STREQ(text, c.text);
    yxAsnOid back;
    ASSERT_GE(decode_all(back, ossl), 0) << c.text;
    EXPECT_TRUE(back == oid);
  }
  // Written out by hand: 840 = 6 * 128 + 72 gives 86 48, and 113549 gives 86 f7 0d, with the high
  // bit set on every octet but the last of each arc.
  EXPECT_EQ(hex(encode(*std::make_unique<yxAsnOid>(1, 2, 840, 113549))), "06062a864886f70d");
  yxAsnOid rsadsi(1, 2, 840, 113549);
  EXPECT_EQ(print_to_text(rsadsi), "(1.2.840.113549)\n");
}

TEST(AsnOid, TextLimits) {
  // The single octet 0x64 is 100. The first arc is at most 2, so everything from 80 up belongs to
  // it, and 100 - 80 = 20 is the second arc.
  yxAsnOid hundred;
  ASSERT_GE(decode_all(hundred, unhex("060164")), 0);
  char text[64];
  ASSERT_EQ(hundred.GetStr(text, sizeof text), 0);
  EXPECT_STREQ(text, "2.20");

  // An identifier without octets is no error for GetStr: it returns 0 and an empty text.
  yxAsnOid empty;
  EXPECT_EQ(empty.GetStr(text, sizeof text), 0);
  EXPECT_STREQ(text, "");

  TraceCapture trace;
  yxAsnOid oid(1, 2, 840, 113549, 1, 1, 5);
  // The full text has 20 characters and needs 21 with its terminator. Size 19 is refused with a
  // message, while size 20 leaves a shortened text ending in '?'. Both return -1, so a caller must
  // look at the result and not at the text.
  EXPECT_EQ(oid.GetStr(text, 19), -1);
  EXPECT_TRUE(trace.has("yxAsnOid::GetStr the buffer is too short buflen = 19"));
  EXPECT_EQ(oid.GetStr(text, 20), -1);  // "1.2.840.113549.1" fits, ".1" would not
  EXPECT_STREQ(text, "1.2.840.113549.1?");
  EXPECT_EQ(oid.GetStr(nullptr, 50), -1);

  for (const char* bad : {"0600", "0680", "0602", "0401"}) {
    yxAsnOid v;
    EXPECT_LT(decode_all(v, unhex(bad)), 0) << bad;
  }
  EXPECT_TRUE(trace.has("yxAsnOid::BDecContent: yxAsnOid must not be with INDEFINITE length (0). offset = 2"));
  EXPECT_TRUE(trace.has("yxAsnOid::BDec wrong tag before offset = 1"));
}

// ---- OCTET STRING and UTF8String ---------------------------------------------------

TEST(AsnOcts, PrimitiveMatchesOpenssl) {
  for (const char* hexdata : {"", "00", "41", "000102030405060708090a0b0c0d0e0f101112131415"}) {
    // The first character decides the form: the empty string is requested as plain OCT:, the
    // others as hex.
    const Bytes ossl = genstr(*hexdata ? std::string("FORMAT:HEX,OCT:") + hexdata : std::string("OCT:"));
    yxAsnOcts v;
    ASSERT_GE(decode_all(v, ossl), 0) << hexdata;
    EXPECT_EQ(hex(Bytes(v.Octets(), v.Octets() + v.Length())), hexdata);
    EXPECT_EQ(hex(encode(v)), hex(ossl));
  }
  yxAsnOcts empty;
  int decoded = 0;
  const Bytes e = unhex("0400");
  yxAsnReadBuf r(e.data(), e.size());
  ASSERT_GE(empty.BDec(r, decoded), 0);
  EXPECT_EQ(empty.Length(), 0);
  EXPECT_EQ(decoded, 2);
}

TEST(AsnOcts, ConstructedForms) {
  struct Case {
    const char* in;
    const char* value;  // none: refused
  };
  // In the first row 24 80 opens a constructed string, two pieces of three octets give A and B,
  // and 00 00 closes it. In the second row the length 6 covers the same two pieces, so no marker
  // follows. Both nest freely, but a definite parent limits what its pieces may use.
  const Case cases[] = {
      {"24800401410401420000", "AB"},
      {"2406040141040142", "AB"},
      {"248024060401410401420401430000", "ABC"},
      {"2480240604014104014204014300", nullptr},  // the outer closing marker cut
      {"248024060401410401420000", "AB"},
      {"2480248004014100000401420000", "AB"},
      {"2403040241420000", nullptr},  // the nested string is longer than its parent
      {"24040403414243", nullptr},
      {"2480040241420000", "AB"},
      {"248002014100", nullptr},      // nested element that is no OCTET STRING
      {"2480048000000000", nullptr},  // primitive with indefinite length
      {"2400", ""},
  };
  TraceCapture trace;
  for (const Case& c : cases) {
    const Bytes in = unhex(c.in);
    yxAsnOcts v;
    yxAsnReadBuf r(in.data(), in.size());
    int decoded = 0;
    const int rc = v.BDec(r, decoded);
    if (!c.value) {
      EXPECT_LT(rc, 0) << c.in;
      continue;
    }
    ASSERT_GE(rc, 0) << c.in;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Octets()), static_cast<size_t>(v.Length())), c.value)
        << c.in;
    // The count handed back must match what was really read, because an enclosing decoder uses it
    // to find the next element.
    EXPECT_EQ(decoded, r.Offset()) << c.in;
  }
  // This comes from 24 03 04 02 41 42: of the parent's three octets the piece's header takes two,
  // leaving one for a string of length 2. The check is made against the parent, although the
  // buffer itself holds enough octets.
  EXPECT_TRUE(trace.has("yxAsnOcts::BDecConsOcts included string length (2) is too big"));
  EXPECT_TRUE(trace.has("yxAsnOcts::BDecContent indefinite length is not permitted for non-constructed octet"));

  const Bytes ab = unhex("24800401410401420000");
  yxAsnOcts v;
  yxAsnReadBuf r(ab.data(), ab.size());
  int decoded = 0;
  ASSERT_GE(v.BDec(r, decoded), 0);
  // The count includes everything read: 2 for the header, 3 for each of the two pieces and 2 for
  // the marker.
  EXPECT_EQ(decoded, 10);
  // Encoded again in the primitive form, as openssl writes it.
  EXPECT_EQ(hex(encode(v)), hex(genstr("OCT:AB")));
}

// Nesting up to the cap decodes; one level more is refused, however the
// nesting is written. The refusal comes from the cap, so its cost is bounded
// by the input's length.
TEST(AsnOcts, DeepNestingIsRefused) {
  // Only constructed levels are counted; the primitive string in the middle is extra. Two levels
  // give 2480 2480 040141 0000 0000.
  auto nested_indefinite = [](int levels) {
    std::string h;
    for (int i = 0; i < levels; i++) h += "2480";
    h += "040141";
    for (int i = 0; i < levels; i++) h += "0000";
    return unhex(h);
  };
  // Built from the inside out, because each length must state the size of what it encloses. One
  // level gives 24 03 04 01 41.
  auto nested_definite = [](int levels) {
    Bytes b = unhex("040141");
    for (int i = 0; i < levels; i++) {
      Bytes outer = {0x24};
      Bytes len(8);
      yxAsnWriteBuf w(len.data(), len.size());
      const int n = BEncDefLen(w, static_cast<int>(b.size()));
      // The write buffer fills from its end towards its start, so the length octets begin at
      // w.Data() and not at len.data().
      outer.insert(outer.end(), w.Data(), w.Data() + n);
      outer.insert(outer.end(), b.begin(), b.end());
      b.swap(outer);
    }
    return b;
  };
  TraceCapture trace;
  // The plus signs turn both lambdas into plain function pointers of one type; without them the
  // list would have two different element types and would not compile.
  for (auto make : {+nested_indefinite, +nested_definite}) {
    yxAsnOcts ok;
    ASSERT_GE(decode_all(ok, make(ASN_MAX_CONS_DEPTH)), 0);
    EXPECT_EQ(ok.Length(), 1);
    yxAsnOcts deep;
    // One level above the cap already fails, which fixes the limit exactly. The 5000 levels below
    // must be turned away by the same check.
    EXPECT_LT(decode_all(deep, make(ASN_MAX_CONS_DEPTH + 1)), 0);
    yxAsnOcts very_deep;
    EXPECT_LT(decode_all(very_deep, make(5000)), 0);
  }
  EXPECT_TRUE(trace.has("yxAsnOcts::BDecConsOcts nesting deeper than 16 refused"));
}

// A long constructed string of many pieces, a long one of nested
// indefinite pieces, and a truncated long one: decoded or refused in one pass.
TEST(AsnOcts, LongConstructedStrings) {
  const int pieces = 200000;
  std::string h = "2480";
  for (int i = 0; i < pieces; i++) h += "040141";
  Bytes flat = unhex(h + "0000");
  yxAsnOcts v;
  ASSERT_GE(decode_all(v, flat), 0);
  EXPECT_EQ(v.Length(), pieces);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Octets()), 3), "AAA");

  std::string n = "2480";
  // Each group is a nested string with two pieces of one octet, so 50000 groups hold 100000
  // octets, which is pieces / 2.
  for (int i = 0; i < pieces / 4; i++) n += "2480040142040143" "0000";
  Bytes nested = unhex(n + "0000");
  yxAsnOcts w;
  ASSERT_GE(decode_all(w, nested), 0);
  EXPECT_EQ(w.Length(), pieces / 2);

  // Half of the marker is left. All 200000 pieces are well formed, so the fault lies at the very
  // end of the input and the decode must still fail.
  flat.resize(flat.size() - 1);  // the closing marker cut
  yxAsnOcts cut;
  EXPECT_LT(decode_all(cut, flat), 0);
}

TEST(AsnUTF8String, MatchesOpensslAndAnswersForOcts) {
  const Bytes ossl = genstr("UTF8:hello world");
  yxAsnUTF8String s;
  ASSERT_GE(decode_all(s, ossl), 0);
  EXPECT_EQ(s.Length(), 11);
  EXPECT_EQ(hex(encode(s)), hex(ossl));
  // The class answers to its own name and to yxAsnOcts, so code that asks for an octet string
  // accepts it as well. An unrelated name gives null.
  EXPECT_EQ(s.IsTypeNamed("yxAsnOcts"), &s);
  EXPECT_EQ(s.IsTypeNamed("yxAsnUTF8String"), &s);
  EXPECT_EQ(s.IsTypeNamed("yxAsnInt"), nullptr);
  yxAsnUTF8String empty;
  EXPECT_EQ(hex(encode(empty)), hex(genstr("UTF8:")));
  yxAsnUTF8String cons;
  // The outer identifier 2c is the constructed UTF8String, while the pieces inside carry 04, the
  // identifier of an OCTET STRING.
  ASSERT_GE(decode_all(cons, unhex("2c800401410000")), 0);
  EXPECT_EQ(cons.Length(), 1);
  yxAsnUTF8String wrong;
  // Answering to the name yxAsnOcts does not widen what is decoded: the identifier 04 is refused
  // at the outer level.
  EXPECT_LT(decode_all(wrong, genstr("OCT:x")), 0);
}

TEST(AsnOcts, Prints) {
  // The length is passed explicitly, and the last octet, 01, is not printable, so the text line
  // shows a dot for it.
  yxAsnOcts v("AB\x01", 3);
  EXPECT_EQ(print_to_text(v), "Octet String\n41 42 01 \nAB.\n");
  yxAsnOcts empty;
  EXPECT_EQ(empty.Print(nullptr, 0), -1);
  EXPECT_EQ(empty.Herror(0), -1);
}

// ---- Raw ANY ------------------------------------------------------------------

TEST(AsnRawAny, KeepsOneCompleteEncoding) {
  struct Case {
    const char* in;
    int taken;  // -1: refused
  };
  // The first row is a SEQUENCE of 2 + 6 octets followed by 99, which must stay unread. In the
  // third row the first 00 00 closes only the inner sequence and the second closes the outer one:
  // 4 + 4 = 8 octets.
  const Case cases[] = {
      {"300602010502010799", 8},
      {"3080020105000002", 7},
      {"30803080000000000102", 8},
      {"0500", 2},
      {"308002010500", -1},          // no closing marker
      {"1f8181810100", -1},          // a failed identifier is not taken for a tag
      {"", -1},
      {"30800201050001", -1},        // marker's second octet not zero
      {"3085", -1},
  };
  for (const Case& c : cases) {
    const Bytes in = unhex(c.in);
    yxAsnRawAny v;
    // decode_all would demand that the input is used up. Several rows carry further octets on
    // purpose, so the buffer is read directly and the count is compared.
    yxAsnReadBuf r(in.data(), in.size());
    int decoded = 0;
    const int rc = v.BDec(r, decoded);
    if (c.taken < 0) {
      EXPECT_LT(rc, 0) << c.in;
      continue;
    }
    ASSERT_EQ(rc, 1) << c.in;
    EXPECT_EQ(decoded, c.taken);
    EXPECT_EQ(hex(encode(v)), std::string(c.in).substr(0, static_cast<size_t>(2 * c.taken)));
  }
  // With nothing decoded there is no encoding to return; the call fails instead of reporting a
  // length of 0.
  yxAsnRawAny none;
  yxAsnWriteBuf m = yxAsnWriteBuf::Measuring();
  EXPECT_EQ(none.BEnc(m), -1);
}

// ---- ANY and its tables -------------------------------------------------------------

TEST_F(AnyTables, TypedByOidOrRaw) {
  const yxAsnOid typed(1, 2, 3, 4);
  ASSERT_EQ(yxAsnAny::InstallAnyByOid(typed, 7, new yxAsnInt), 1);
  const Bytes five = genstr("INT:5");

  yxAsnAny a;
  // The entry is looked up in this call, so Entry() answers before anything is decoded, and
  // installing the key has to come first.
  a.SetTypeByOid(typed);
  ASSERT_NE(a.Entry(), nullptr);
  EXPECT_EQ(a.Entry()->anyId, 7);
  ASSERT_GE(decode_all(a, five), 0);
  ASSERT_NE(a.Value(), nullptr);
  EXPECT_STREQ(a.Value()->TypeName(), "yxAsnInt");
  EXPECT_EQ(static_cast<yxAsnInt*>(a.Value())->Value(), 5);
  // The ANY passes the question on and returns the object it holds, not itself.
  EXPECT_EQ(a.IsTypeNamed("yxAsnInt"), a.Value());
  EXPECT_EQ(hex(encode(a)), hex(five));

  // A copy shares the entry and holds its own value.
  yxAsnAny b = a;
  EXPECT_EQ(b.Entry(), a.Entry());
  EXPECT_NE(b.Value(), a.Value());
  EXPECT_EQ(hex(encode(b)), hex(five));
  // Assigning an object to itself must not release the value before it has been copied.
  b = b;
  EXPECT_EQ(hex(encode(b)), hex(five));

  // No entry: the complete encoding, kept raw.
  yxAsnAny raw;
  raw.SetTypeByOid(yxAsnOid(1, 2, 3, 5));
  EXPECT_EQ(raw.Entry(), nullptr);
  const Bytes seq = unhex("3003020105");
  // The kept value includes the header: all five octets of the SEQUENCE are stored and come back
  // unchanged.
  ASSERT_GE(decode_all(raw, seq), 0);
  EXPECT_STREQ(raw.Value()->TypeName(), "yxAsnRawAny");
  EXPECT_EQ(hex(encode(raw)), hex(seq));

  yxAsnAny empty;
  yxAsnWriteBuf m = yxAsnWriteBuf::Measuring();
  EXPECT_EQ(empty.BEnc(m), -1);
  EXPECT_EQ(print_to_text(empty), "<null>\n");
}

// An entry without a prototype keeps its value raw; a prototype that makes
// no empty object fails the decode; neither crashes.
TEST_F(AnyTables, EntriesWithoutAUsablePrototype) {
  const yxAsnOid bare(1, 2, 3, 6);
  const yxAsnOid any_proto(1, 2, 3, 7);
  ASSERT_EQ(yxAsnAny::InstallAnyByOid(bare, 1, nullptr), 1);
  ASSERT_EQ(yxAsnAny::InstallAnyByOid(any_proto, 2, new yxAsnAny), 1);
  const Bytes five = genstr("INT:5");

  yxAsnAny a;
  a.SetTypeByOid(bare);
  ASSERT_NE(a.Entry(), nullptr);
  ASSERT_GE(decode_all(a, five), 0);
  EXPECT_STREQ(a.Value()->TypeName(), "yxAsnRawAny");

  TraceCapture trace;
  yxAsnAny b;
  b.SetTypeByOid(any_proto);
  // The buffer is read directly because the exact result -1 is of interest. The entry is found,
  // but no object can be made from its prototype, so there is nothing to decode into.
  yxAsnReadBuf r(five.data(), five.size());
  int decoded = 0;
  EXPECT_EQ(b.BDec(r, decoded), -1);
  EXPECT_TRUE(trace.has("yxAsnAny::BDec value is NULL"));
}

TEST_F(AnyTables, FirstRegistrationStays) {
  Probe::destroyed = 0;
  const yxAsnOid key(1, 2, 3, 8);
  EXPECT_EQ(yxAsnAny::InstallAnyByOid(key, 1, new Probe), 1);
  // The key is a second object with the same arcs, so it counts as a duplicate by content. Its
  // prototype is deleted during the call, as the next line shows, and a caller must not use that
  // pointer again.
  EXPECT_EQ(yxAsnAny::InstallAnyByOid(yxAsnOid(1, 2, 3, 8), 2, new Probe), 0);
  EXPECT_EQ(Probe::destroyed, 1);
  EXPECT_EQ(yxAsnAny::FindByOid(key)->anyId, 1);
  EXPECT_EQ(yxAsnAny::CountByOid(), 1);

  EXPECT_EQ(yxAsnAny::InstallAnyByInt(yxAsnInt(1), 3, new Probe), 1);
  EXPECT_EQ(yxAsnAny::InstallAnyByInt(yxAsnInt(1), 4, new Probe), 0);
  EXPECT_EQ(Probe::destroyed, 2);
  EXPECT_EQ(yxAsnAny::FindByInt(1)->anyId, 3);
  yxAsnAny::DestroyTables();
  // Two refused prototypes were deleted at once; the two accepted ones, one in each table, are
  // deleted here, which makes four.
  EXPECT_EQ(Probe::destroyed, 4);
  EXPECT_EQ(yxAsnAny::FindByInt(1), nullptr);
}

// Integer keys far apart (a compare by their difference would overflow)
// and OID keys that differ in length or in one octet stay apart.
TEST_F(AnyTables, KeysStayApart) {
  // INT_MIN and 1 are further apart than an int can express. 65536 and 65537 share their low 16
  // bits with 0 and 1, so a shortened key would make them duplicates and the install would return
  // 0.
  const int keys[] = {INT_MIN, INT_MAX, -1, 0, 1, 65536, 65537, INT_MIN + 1};
  for (size_t i = 0; i < std::size(keys); i++)
    ASSERT_EQ(yxAsnAny::InstallAnyByInt(yxAsnInt(keys[i]), static_cast<int>(i), new yxAsnInt), 1) << keys[i];
  EXPECT_EQ(yxAsnAny::CountByInt(), static_cast<int>(std::size(keys)));
  // The lookups start only after every key is in, so an insertion that displaced an earlier entry
  // would be noticed.
  for (size_t i = 0; i < std::size(keys); i++) {
    ASSERT_NE(yxAsnAny::FindByInt(keys[i]), nullptr) << keys[i];
    EXPECT_EQ(yxAsnAny::FindByInt(keys[i])->anyId, static_cast<int>(i));
    EXPECT_EQ(yxAsnAny::FindByInt(keys[i])->integer.Value(), keys[i]);
  }
  EXPECT_EQ(yxAsnAny::FindByInt(2), nullptr);

  // As octets the keys are 2a 03, 2a 03 04, 2a 04 and 52 03: one is the beginning of another, and
  // the rest differ from the first in a single octet.
  const yxAsnOid oids[] = {yxAsnOid(1, 2, 3), yxAsnOid(1, 2, 3, 4), yxAsnOid(1, 2, 4), yxAsnOid(2, 2, 3)};
  for (size_t i = 0; i < std::size(oids); i++)
    ASSERT_EQ(yxAsnAny::InstallAnyByOid(oids[i], static_cast<int>(i), new yxAsnOcts), 1);
  for (size_t i = 0; i < std::size(oids); i++) EXPECT_EQ(yxAsnAny::FindByOid(oids[i])->anyId, static_cast<int>(i));
  // 1.2 is the single octet 2a, with which three of the keys begin. A lookup needs the full length
  // to match, so it finds nothing.
  EXPECT_EQ(yxAsnAny::FindByOid(yxAsnOid(1, 2)), nullptr);
}

// ---- The base class -------------------------------------------------------------

TEST(AsnType, BaseOperationsFail) {
  // Only the name and the copy are supplied, so every other call below reaches the base class's
  // own version.
  struct Bare : yxAsnType {
    const char* TypeName() const override { return "Bare"; }
    yxAsnType* Duplicate() const override { return new Bare; }
  } bare;
  TraceCapture trace;
  yxAsnReadBuf r(nullptr, 0);
  int decoded = 0;
  yxAsnWriteBuf m = yxAsnWriteBuf::Measuring();
  EXPECT_EQ(bare.BDec(r, decoded), -1);
  EXPECT_EQ(bare.BEnc(m), -1);
  EXPECT_EQ(bare.Herror(1), -1);
  EXPECT_EQ(print_to_text(bare), "yxAsnType::Print attempt tp print improperly formed of Any\n ");
  // Without an override NewEmpty gives null, so a class meant as an ANY prototype has to supply
  // its own.
  EXPECT_EQ(bare.NewEmpty(), nullptr);
  EXPECT_EQ(bare.IsTypeNamed("Bare"), &bare);
  EXPECT_TRUE(trace.has("yxAsnType::BDec attempt tp decode improperly formed of Any"));
  // The two leading spaces are the indent for the level 1 passed to Herror above.
  EXPECT_TRUE(trace.has("  yxAsnType::Herror attempt tp print improperly formed of Any"));
}
