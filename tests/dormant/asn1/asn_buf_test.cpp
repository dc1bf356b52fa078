// BER identifiers and lengths against openssl's own encodings, the buffers'
// limits, the measure of indefinite encodings and the dumps.
#include "dormant/asn1/asn_buf.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/dormant/asn1/asn_test_support.h"

using asntest::Bytes;
using asntest::genconf;
using asntest::genstr;
using asntest::hex;
using asntest::TraceCapture;
using asntest::unhex;

namespace {

Bytes enc_tag(unsigned cls, unsigned form, unsigned code) {
  yxAsnWriteBuf m = yxAsnWriteBuf::Measuring();
  const int need = BEncTag(m, cls, form, code);
  if (need < 0) return {};
  Bytes buf(static_cast<size_t>(need));
  yxAsnWriteBuf w(buf.data(), buf.size());
  EXPECT_EQ(BEncTag(w, cls, form, code), need);
  return buf;
}

Bytes enc_len(int len) {
  Bytes buf(8);
  yxAsnWriteBuf w(buf.data(), buf.size());
  const int n = BEncDefLen(w, len);
  if (n < 0) return {};
  yxAsnWriteBuf m = yxAsnWriteBuf::Measuring();
  EXPECT_EQ(BEncDefLen(m, len), n);
  return Bytes(w.Data(), w.Data() + n);
}

}  // namespace

// Every identifier form: the octets openssl writes for an implicitly tagged
// NULL (identifier, then 00) or an explicitly tagged INTEGER 1 (identifier,
// then 03 02 01 01), in every class.
TEST(AsnTag, EncodesAsOpensslDoesAndDecodesBack) {
  struct Class {
    const char* letter;
    unsigned bits;
  };
  const Class classes[] = {{"U", ASN_UNIV}, {"A", ASN_APPL}, {"C", ASN_CNTX}, {"P", ASN_PRIV}};
  const unsigned numbers[] = {0, 1, 16, 30, 31, 32, 100, 127, 128, 129, 1000, 16383, 16384, 100000, 2097151};
  for (const Class& c : classes) {
    for (unsigned n : numbers) {
      for (bool cons : {false, true}) {
        // openssl tags no universal class explicitly, and reads universal
        // low numbers as their own types.
        if (c.bits == ASN_UNIV && (cons || n < 31)) continue;
        const std::string spec = std::string(cons ? "EXP:" : "IMP:") + std::to_string(n) + c.letter +
                                 (cons ? ",INT:1" : ",NULL");
        Bytes ossl = genstr(spec);
        const size_t tail = cons ? 4 : 1;
        ASSERT_GT(ossl.size(), tail) << spec;
        const Bytes ident(ossl.begin(), ossl.end() - static_cast<long>(tail));
        const Bytes ours = enc_tag(c.bits, cons ? ASN_CONS : ASN_PRIM, n);
        EXPECT_EQ(hex(ours), hex(ident)) << spec;

        // The packed tag holds the identifier octets, first in the low byte.
        unsigned packed = 0;
        for (size_t i = 0; i < ident.size(); i++) packed |= static_cast<unsigned>(ident[i]) << (8 * i);
        yxAsnReadBuf r(ossl.data(), ossl.size());
        int decoded = 0;
        EXPECT_EQ(BDecTag(r, decoded), static_cast<int>(packed)) << spec;
        EXPECT_EQ(decoded, static_cast<int>(ident.size())) << spec;
      }
    }
  }
}

TEST(AsnTag, EdgeNumbersAndRefusals) {
  EXPECT_EQ(hex(enc_tag(0, 0, 30)), "1e");
  EXPECT_EQ(hex(enc_tag(0, 0, 31)), "1f1f");
  EXPECT_EQ(hex(enc_tag(0, 0, 127)), "1f7f");
  EXPECT_EQ(hex(enc_tag(0, 0, 128)), "1f8100");
  TraceCapture trace;
  EXPECT_TRUE(enc_tag(0, 0, 2097152).empty());
  EXPECT_TRUE(trace.has("asn-tag BEncTag: code too long"));

  // openssl writes 2097152 with four further octets: more than we accept.
  Bytes five = genstr("IMP:2097152,NULL");
  yxAsnReadBuf r(five.data(), five.size());
  int decoded = 0;
  EXPECT_EQ(BDecTag(r, decoded), -1);
  EXPECT_TRUE(trace.has("asn-tag BDecTag error tag value to long before  offset = 4"));

  // Data ending inside a long identifier.
  const Bytes cut = unhex("1f81");
  yxAsnReadBuf r2(cut.data(), cut.size());
  decoded = 0;
  EXPECT_EQ(BDecTag(r2, decoded), -1);
  yxAsnReadBuf empty(nullptr, 0);
  EXPECT_EQ(BDecTag(empty, decoded), -1);
}

// Every length form: openssl's OCTET STRING of n octets has identifier 04,
// then the length octets.
TEST(AsnLen, EncodesAsOpensslDoesAndDecodesBack) {
  for (int n : {0, 1, 127, 128, 255, 256, 65535, 65536, 70000, 0xFFFFFF}) {
    const Bytes ossl = n == 0 ? genstr("OCT:") : genconf("FORMAT:HEX,OCT:" + std::string(static_cast<size_t>(n) * 2, '4'));
    ASSERT_EQ(ossl[0], 0x04);
    const Bytes ours = enc_len(n);
    ASSERT_FALSE(ours.empty()) << n;
    ASSERT_EQ(ossl.size(), 1 + ours.size() + static_cast<size_t>(n)) << n;
    EXPECT_EQ(hex(ours), hex(Bytes(ossl.begin() + 1, ossl.begin() + 1 + static_cast<long>(ours.size())))) << n;

    yxAsnReadBuf r(ossl.data() + 1, ossl.size() - 1);
    int decoded = 0;
    EXPECT_EQ(BDecLen(r, decoded), n);
    EXPECT_EQ(decoded, static_cast<int>(ours.size()));
  }
}

TEST(AsnLen, EdgeValuesAndRefusals) {
  EXPECT_EQ(hex(enc_len(127)), "7f");
  EXPECT_EQ(hex(enc_len(128)), "8180");
  EXPECT_EQ(hex(enc_len(256)), "820100");
  TraceCapture trace;
  EXPECT_TRUE(enc_len(16777216).empty());
  EXPECT_TRUE(enc_len(-2).empty());
  EXPECT_TRUE(trace.has("BEncDefLen can't find match if"));

  struct Case {
    const char* in;
    int result;
    const char* message;
  };
  const Case cases[] = {
      {"80", ASN_INDEFINITE_LEN, nullptr},
      {"85", -1, "BDecLen: length overflow before offset = 1"},
      {"ff", -1, "BDecLen: length overflow before offset = 1"},
      {"", -1, "BDecLen: Decoded couldn't get byte offset = 0"},
      {"8201", -1, "BDec: decoded couldn't get data offset = 2"},
      {"0241", -1, "BDecLen: length exceeds buffer"},   // one byte longer than what is left
      {"024142", 2, nullptr},
      // Four length octets past INT_MAX, and the pattern of -2: refused as
      // too long, never taken for the indefinite marker.
      {"84fffffffe", -1, "BDecLen: length exceeds buffer"},
      {"8480000000", -1, "BDecLen: length exceeds buffer"},
  };
  for (const Case& c : cases) {
    const Bytes in = unhex(c.in);
    yxAsnReadBuf r(in.data(), in.size());
    int decoded = 0;
    EXPECT_EQ(BDecLen(r, decoded), c.result) << c.in;
    if (c.message) {
      EXPECT_TRUE(trace.has(c.message)) << c.message;
    }
  }
}

TEST(AsnWriteBuf, ExactRoomFitsOneLessFails) {
  const Bytes ossl = genconf("FORMAT:HEX,OCT:" + std::string(300 * 2, 'a'));
  yxAsnOcts v(ossl.data() + 4, 300);
  Bytes exact(ossl.size());
  yxAsnWriteBuf w(exact.data(), exact.size());
  ASSERT_EQ(v.BEnc(w), static_cast<int>(ossl.size()));
  EXPECT_EQ(exact, ossl);
  EXPECT_EQ(w.failed, 0);

  // One byte short: content and length fit, the identifier does not.
  Bytes shorter(ossl.size() - 1, 0xEE);
  yxAsnWriteBuf s(shorter.data(), shorter.size());
  EXPECT_EQ(v.BEnc(s), -1);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.Length(), shorter.size());
  EXPECT_EQ(hex(Bytes(shorter.begin(), shorter.begin() + 3)), "82012c");

  // A measuring buffer stores nothing and says how much is needed.
  yxAsnWriteBuf m = yxAsnWriteBuf::Measuring();
  EXPECT_EQ(v.BEnc(m), static_cast<int>(ossl.size()));
  EXPECT_EQ(m.Data(), nullptr);
  EXPECT_EQ(m.PutSeg("abc", 3), 3);
  EXPECT_EQ(m.PutByte(1), 1);
}

TEST(AsnReadBuf, ReadsNeverPassTheEnd) {
  const Bytes in = unhex("010203");
  yxAsnReadBuf r(in.data(), in.size());
  unsigned char out[4] = {};
  EXPECT_EQ(r.CopyOut(out, 4), 3u);
  EXPECT_EQ(r.Offset(), 0);
  EXPECT_EQ(r.CopyOut(out, 2), 2u);
  EXPECT_EQ(out[1], 2);
  unsigned n = 5;
  EXPECT_EQ(r.TakeSegment(n), in.data() + 2);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(r.GetByte(), -1);
  EXPECT_EQ(r.PeekByte(), -1);
  EXPECT_EQ(r.Skip(10), 0u);
  EXPECT_EQ(r.Back(3), 1);
  EXPECT_EQ(r.Back(1), -1);
  EXPECT_EQ(r.PeekByte(), 1);
}

TEST(AsnEoc, TwoZeroOctets) {
  int decoded = 0;
  for (const char* bad : {"0001", "00", ""}) {
    const Bytes in = unhex(bad);
    yxAsnReadBuf r(in.data(), in.size());
    EXPECT_EQ(BDecEndOfContents(r, decoded), -1) << bad;
  }
  EXPECT_EQ(decoded, 0);
  const Bytes ok = unhex("0000");
  yxAsnReadBuf r(ok.data(), ok.size());
  EXPECT_EQ(BDecEndOfContents(r, decoded), 1);
  EXPECT_EQ(decoded, 2);
}

TEST(AsnLenMeasure, FollowsNestingAndLeavesThePosition) {
  struct Case {
    const char* in;
    int skip;  // octets read before the measure
    int inside;
    int result;
  };
  const Case cases[] = {
      {"248004014100", 0, 0, -1},               // no closing marker
      {"24800401410000", 0, 0, 7},
      {"24800401410000", 2, 1, 5},              // from inside: content and marker
      {"2480248004014100000401420000", 0, 0, 14},  // a nested indefinite element
      {"040141", 0, 0, 3},
      {"2480040141000105", 0, 0, -1},           // second marker octet not zero
  };
  for (const Case& c : cases) {
    const Bytes in = unhex(c.in);
    yxAsnReadBuf r(in.data(), in.size());
    r.Skip(static_cast<unsigned>(c.skip));
    EXPECT_EQ(asnLen(r, c.inside), c.result) << c.in;
    EXPECT_EQ(r.Offset(), c.skip) << c.in;
  }
}

TEST(AsnPrint, IndentAndDumps) {
  char text[ASN_INDENT_SIZE];
  EXPECT_STREQ(AsnIndent(-3, text, sizeof text), "");
  EXPECT_EQ(std::strlen(AsnIndent(2, text, sizeof text)), 4u);
  EXPECT_EQ(std::strlen(AsnIndent(100, text, sizeof text)), 38u);

  auto dump = [](int n, bool text_dump) {
    Bytes data(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) data[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    char* out = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&out, &size);
    if (text_dump)
      AsnTextDump(f, data.data(), n, 1, 0);
    else
      AsnHexDump(f, data.data(), n, 1, 0);
    std::fclose(f);
    std::string s(out, size);
    free(out);
    return s;
  };
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(lines(dump(20, false)), 1 + 1);  // the leading newline and one line
  EXPECT_EQ(lines(dump(21, false)), 1 + 2);
  EXPECT_EQ(lines(dump(2000, false)), 1 + 80);
  EXPECT_EQ(dump(2, false), "\n  00 01 \n");
  EXPECT_EQ(lines(dump(20, true)), 2);  // a full line and the empty rest
  const Bytes mixed = {'A', 0x01, 0x80, 'z', 0x7F};
  char* out = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&out, &size);
  AsnTextDump(f, mixed.data(), static_cast<int>(mixed.size()), 0, 0);
  std::fclose(f);
  EXPECT_EQ(std::string(out, size), "A..z.\n");
  free(out);

  // To the log: lines only while tracing is on.
  {
    TraceCapture trace;
    AsnHexDump(nullptr, mixed.data(), static_cast<int>(mixed.size()), 0, 1);
    EXPECT_TRUE(trace.has("41 01 80 7a 7f "));
  }
}
