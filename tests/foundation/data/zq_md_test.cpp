// Digests and HMAC: the standards' vectors, random data against openssl, and
// the argument checks of the HMAC, for both the foundation's and the
// driver's build.
#include "foundation/data/zq_md.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

// Checks digest and HMAC results by turning them into lowercase hex text and comparing that with
// fixed vectors or with what the openssl command prints. Digest tests mostly go through
// digest_row, which takes one message through a table row's init, update and final calls. HMAC
// tests either make the one-shot call or prepare a key first and then sign with it. A positive
// HMAC result is the digest length and a negative one a refusal. Random tests use fixed seeds, so
// a failing input comes back on the next run.
std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The cast to unsigned char matters: where plain char is signed, a byte such as 0xaa would shift
// to a negative index into the digit table.
std::string hex(const std::string& bytes) { return hex((const unsigned char*)bytes.data(), bytes.size()); }

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so the character is widened as
  // unsigned.
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// Hashes through a table row, feeding the data in the given pieces.
std::string digest_row(const zq_md_row& row, const std::string& data, const std::vector<size_t>& cuts = {}) {
  zq_md_ctx ctx;
  row.init(&ctx);
  size_t pos = 0;
  // Cuts are absolute offsets in ascending order, not piece lengths. Cuts {3, 3, 10} over 12 bytes
  // give updates of 3, 0 and 7 bytes, then a tail of 2. A cut below pos would wrap round to a huge
  // size_t length.
  for (size_t cut : cuts) {
    row.update(&ctx, data.data() + pos, cut - pos);
    pos = cut;
  }
  // The tail is fed even when nothing is left, so an empty message still makes one update of
  // length 0.
  row.update(&ctx, data.data() + pos, data.size() - pos);
  unsigned char out[ZQ_MD_MAX_DIGEST];
  row.final(&ctx, out);
  return hex(out, row.digest_len);
}

// Turns the result of a find call into a row. A not-found result of -1 is recorded as a test
// failure.
const zq_md_row& row_of(const zq_md_row* table, int index) {
  EXPECT_GE(index, 0);
  return table[index];
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

// The vectors of RFC 1320 and RFC 1321 (both use the same seven messages).
struct MessageVector {
  // The digests are lowercase hex, since they are compared as text with what hex() produces.
  std::string message, md4, md5;
};
// The lengths reach past one block: the 62-byte message needs 9 more bytes for its end marker and
// length, 71 in all, so padding runs into a second 64-byte block. The repeated digits make 80
// bytes of data, more than a block before padding.
const MessageVector kRfcMessages[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "d9130a8164549fe818874806e1c7014b", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {repeat("1234567890", 8), "e33b4ddc9c38f2199c3e7b164fcc0536", "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Digest, TableRows) {
  struct Expected {
    const char* name;
    int digest_len, id;
  };
  // In this table a row's id equals its position, which the loop checks through zq_md_find.
  const Expected rows[] = {{"MD4", 16, 0}, {"MD5", 16, 1}, {"SHA1", 20, 2}};
  for (int i = 0; i < 3; i++) {
    EXPECT_STREQ(zq_md_table[i].name, rows[i].name);
    EXPECT_EQ(zq_md_table[i].digest_len, rows[i].digest_len);
    EXPECT_EQ(zq_md_table[i].block_len, 64);
    EXPECT_EQ(zq_md_table[i].id, rows[i].id);
    EXPECT_EQ(zq_md_find(rows[i].id), i);
  }
  // The first id past the last row and a negative id are both reported as not found.
  EXPECT_EQ(zq_md_find(3), -1);
  EXPECT_EQ(zq_md_find(-1), -1);

  // The driver's table has no MD4.
  EXPECT_STREQ(zqdrv_md_table[0].name, "MD5");
  EXPECT_EQ(zqdrv_md_table[0].id, 1);
  EXPECT_STREQ(zqdrv_md_table[1].name, "SHA1");
  EXPECT_EQ(zqdrv_md_table[1].digest_len, 20);
  // Ids mean the same in both tables but positions differ: SHA1 is id 2 in each, yet sits at index
  // 1 here. An id must therefore go through the find function of its own table before it is used
  // as an index.
  EXPECT_EQ(zqdrv_md_find(0), -1);
  EXPECT_EQ(zqdrv_md_find(1), 0);
  EXPECT_EQ(zqdrv_md_find(2), 1);
}

TEST(Digest, Rfc1320And1321Suites) {
  const zq_md_row& md4 = row_of(zq_md_table, zq_md_find(ZQ_MD_ID_MD4));
  const zq_md_row& md5 = row_of(zq_md_table, zq_md_find(ZQ_MD_ID_MD5));
  const zq_md_row& drv_md5 = row_of(zqdrv_md_table, zqdrv_md_find(ZQ_MD_ID_MD5));
  for (const MessageVector& v : kRfcMessages) {
    SCOPED_TRACE("message \"" + v.message + "\"");
    EXPECT_EQ(digest_row(md4, v.message), v.md4);
    EXPECT_EQ(digest_row(md5, v.message), v.md5);
    EXPECT_EQ(digest_row(drv_md5, v.message), v.md5);
  }
}

TEST(Digest, Fips180Sha1) {
  const std::string million(1000000, 'a');
  // The second message is 56 bytes long, the shortest length whose padding no longer fits: 56 + 1
  // + 8 = 65, so a second block is needed.
  struct {
    std::string message, sha1;
  } vectors[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (auto& v : vectors) {
    SCOPED_TRACE("message of " + std::to_string(v.message.size()) + " bytes");
    unsigned char out[20];
    // The foundation is tested through its one-shot function and the driver through its table row,
    // so both ways in must give the same digest.
    zq_sha1(v.message.data(), v.message.size(), out);
    EXPECT_EQ(hex(out, 20), v.sha1);
    EXPECT_EQ(digest_row(zqdrv_md_table[1], v.message), v.sha1);
  }
  // The million "a" fed one byte at a time, as FIPS 180-1 describes it.
  zq_md_ctx ctx;
  zq_sha1_init(&ctx);
  // Each call adds one byte, so the context has to carry a partial block from call to call.
  // 1000000 is exactly 15625 blocks of 64, which leaves the padding a block of its own.
  for (int i = 0; i < 1000000; i++) zq_sha1_update(&ctx, "a", 1);
  unsigned char out[20];
  zq_sha1_final(&ctx, out);
  EXPECT_EQ(hex(out, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// pad leaves the digest in the state words: little-endian words for MD4 and
// MD5, big-endian for SHA-1, as final writes them.
TEST(Digest, PadLeavesDigestInState) {
  const std::string msg = repeat("pad me ", 20);  // 140 bytes: padding spills into a new block
  for (const zq_md_row& row : zq_md_table) {
    SCOPED_TRACE(row.name);
    zq_md_ctx ctx;
    row.init(&ctx);
    row.update(&ctx, msg.data(), msg.size());
    // final is not called on this context; the digest is read straight from the state words below.
    row.pad(&ctx);
    unsigned char words[20];
    for (int i = 0; i < row.digest_len / 4; i++)
      for (int b = 0; b < 4; b++) {
        // For a state word 0x01020304, SHA1 starts with shift 24 and writes 01 02 03 04; the
        // others start with shift 0 and write 04 03 02 01.
        int shift = row.id == ZQ_MD_ID_SHA1 ? 24 - 8 * b : 8 * b;
        words[4 * i + b] = (unsigned char)(ctx.state[i] >> shift);
      }
    // digest_row hashes the message again in a fresh context, so pad is checked against an
    // independent init, update and final.
    EXPECT_EQ(hex(words, row.digest_len), digest_row(row, msg));
  }
}

// The fixture's root() is the directory that holds the input files for openssl.
class DigestVsOpenssl : public qtest::StateRootTest {};

// Random data of every length 0..300, each fed in random pieces, against
// `openssl dgst` over the same bytes (one openssl run per digest).
TEST_F(DigestVsOpenssl, RandomLengthsAndSplits) {
  std::mt19937 rng(20240611);
  std::vector<std::string> data;
  std::vector<std::vector<size_t>> cuts;
  std::string files;
  for (int len = 0; len <= 300; len++) {
    std::string d(len, '\0');
    for (char& c : d) c = (char)rng();
    std::vector<size_t> c;
    int pieces = len ? (int)(rng() % 5) : 0;
    // A cut may be 0, len or a repeat of another, so empty updates occur at the start, middle and
    // end. Up to four cuts make up to five pieces.
    for (int i = 0; i < pieces; i++) c.push_back(rng() % (len + 1));
    // digest_row needs its offsets in ascending order.
    std::sort(c.begin(), c.end());
    std::string path = root() + "/d" + std::to_string(len);
    qtest::write_file(path, d);
    // The paths collect into one argument list, each with a leading space, so a single openssl run
    // covers all 301 files.
    files += " " + path;
    data.push_back(d);
    cuts.push_back(c);
  }
  // OpenSSL 3 keeps MD4 in its legacy provider. Naming a provider explicitly stops the default one
  // from being loaded by itself, so both are named.
  struct {
    int id;
    const char* openssl;
  } algs[] = {{ZQ_MD_ID_MD4, "-md4 -provider legacy -provider default"}, {ZQ_MD_ID_MD5, "-md5"},
              {ZQ_MD_ID_SHA1, "-sha1"}};
  for (auto& alg : algs) {
    const zq_md_row& row = zq_md_table[zq_md_find(alg.id)];
    SCOPED_TRACE(row.name);
    std::string out;
    ASSERT_EQ(qtest::shell(std::string("openssl dgst -r ") + alg.openssl + files, &out), 0) << out;
    // Lines are "<hex> *<path>".
    std::map<std::string, std::string> expected;
    // Extraction splits at white space, so the root path must contain none. substr(1) drops the
    // asterisk before the path.
    std::istringstream lines(out);
    std::string digest, path;
    while (lines >> digest >> path) expected[path.substr(1)] = digest;
    // A path missing from the map would be inserted below with an empty digest, so the count is
    // checked first.
    ASSERT_EQ(expected.size(), data.size());
    for (size_t len = 0; len < data.size(); len++) {
      std::string path_of = root() + "/d" + std::to_string(len);
      ASSERT_EQ(digest_row(row, data[len], cuts[len]), expected[path_of]) << "length " << len;
      // The driver's find gives -1 for MD4, which is no valid index.
      if (alg.id != ZQ_MD_ID_MD4) {
        const zq_md_row& drv = zqdrv_md_table[zqdrv_md_find(alg.id)];
        ASSERT_EQ(digest_row(drv, data[len], cuts[len]), expected[path_of]) << "driver, length " << len;
      }
    }
  }
}

std::string bytes(int value, int n) { return std::string(n, (char)value); }

// The bytes 0x01 to 0x19 in order, the key of the fourth RFC 2202 case.
std::string seq_key() {
  std::string k;
  for (int i = 1; i <= 25; i++) k += (char)i;
  return k;
}

struct HmacVector {
  int id;
  std::string key, data, expected;  // expected "-2" for keys over the block
};

// RFC 2104's three vectors are RFC 2202's first three for HMAC-MD5.
const HmacVector kHmacVectors[] = {
    {ZQ_MD_ID_MD5, bytes(0x0b, 16), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {ZQ_MD_ID_MD5, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    {ZQ_MD_ID_MD5, bytes(0xaa, 16), bytes(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
    {ZQ_MD_ID_MD5, seq_key(), bytes(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
    {ZQ_MD_ID_MD5, bytes(0x0c, 16), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
    {ZQ_MD_ID_MD5, bytes(0xaa, 80), "Test Using Larger Than Block-Size Key - Hash Key First", "-2"},
    {ZQ_MD_ID_MD5, bytes(0xaa, 80),
     "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data", "-2"},
    {ZQ_MD_ID_SHA1, bytes(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {ZQ_MD_ID_SHA1, "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {ZQ_MD_ID_SHA1, bytes(0xaa, 20), bytes(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {ZQ_MD_ID_SHA1, seq_key(), bytes(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {ZQ_MD_ID_SHA1, bytes(0x0c, 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {ZQ_MD_ID_SHA1, bytes(0xaa, 80), "Test Using Larger Than Block-Size Key - Hash Key First", "-2"},
};

// Puts digests and error codes into one text form: 16 bytes become 32 hex digits, while a refusal
// of -2 becomes "-2". A vector's expected field can then hold either.
std::string hmac_result(int (*hmac)(const void*, size_t, const void*, size_t, unsigned char*, size_t, int),
                        const HmacVector& v) {
  unsigned char out[ZQ_MD_MAX_DIGEST];
  int n = hmac(v.data.data(), v.data.size(), v.key.data(), v.key.size(), out, sizeof(out), v.id);
  return n > 0 ? hex(out, n) : std::to_string(n);
}

TEST(Hmac, Rfc2104And2202Vectors) {
  for (const HmacVector& v : kHmacVectors) {
    SCOPED_TRACE(std::string(v.id == ZQ_MD_ID_MD5 ? "MD5" : "SHA1") + " data \"" + v.data.substr(0, 20) + "\"");
    EXPECT_EQ(hmac_result(zq_md_hmac, v), v.expected);
    EXPECT_EQ(hmac_result(zqdrv_md_hmac, v), v.expected);
  }
}

TEST(Hmac, ArgumentChecks) {
  const char data[] = "payload";
  const std::string key15 = "fifteen-bytes!!";
  const std::string key64(64, 'k'), key65(65, 'k');
  // Each case gives the pointers and lengths separately, so a null pointer can be paired with a
  // valid length and a valid pointer with length 0. Expected is the digest length on success, -2
  // for a key over 64 bytes and -1 for the other refusals.
  struct Case {
    const char* what;
    bool data_null, key_null, out_null;
    size_t data_len, key_len, out_size;
    int id, expected;
  } cases[] = {
      {"MD5 with a 15-byte key", false, false, false, 7, 15, 16, 1, 16},
      {"SHA1 into 20 bytes", false, false, false, 7, 15, 20, 2, 20},
      {"MD4", false, false, false, 7, 15, 16, 0, 16},
      {"empty message", false, false, false, 0, 15, 16, 1, 16},
      {"64-byte key", false, false, false, 7, 64, 16, 1, 16},
      {"65-byte key", false, false, false, 7, 65, 16, 1, -2},
      {"65-byte key, SHA1", false, false, false, 7, 65, 20, 2, -2},
      {"no data", true, false, false, 7, 15, 16, 1, -1},
      {"no data, length 0", true, false, false, 0, 15, 16, 1, -1},
      {"no key", false, true, false, 7, 15, 16, 1, -1},
      {"key length 0", false, false, false, 7, 0, 16, 1, -1},
      {"no out", false, false, true, 7, 15, 16, 1, -1},
      {"MD5 out size 15", false, false, false, 7, 15, 15, 1, -1},
      {"SHA1 out size 16", false, false, false, 7, 15, 16, 2, -1},
      {"SHA1 out size 19", false, false, false, 7, 15, 19, 2, -1},
      {"unknown id 3", false, false, false, 7, 15, 20, 3, -1},
      {"unknown id -1", false, false, false, 7, 15, 20, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer chosen holds at least key_len bytes. Length 0 uses key15, so that case tests the
    // length and not a null pointer.
    const std::string& key = c.key_len > 64 ? key65 : c.key_len == 64 ? key64 : key15;
    unsigned char out[32];
    // The buffer is larger than the longest digest here, 20 bytes, and the fill value shows stray
    // writes. After an MD5 result of 16, bytes 16 to 31 must still be 0xEE.
    memset(out, 0xEE, sizeof(out));
    int n = zq_md_hmac(c.data_null ? nullptr : data, c.data_len, c.key_null ? nullptr : key.data(), c.key_len,
                       c.out_null ? nullptr : out, c.out_size, c.id);
    EXPECT_EQ(n, c.expected);
    if (n < 0) {
      // A refused call leaves out untouched.
      for (unsigned char b : out) ASSERT_EQ(b, 0xEE);
    } else {
      for (size_t i = n; i < sizeof(out); i++) ASSERT_EQ(out[i], 0xEE) << "wrote past the digest";
    }
    // The driver's copy agrees, except that it has no MD4.
    unsigned char drv_out[32];
    int drv = zqdrv_md_hmac(c.data_null ? nullptr : data, c.data_len, c.key_null ? nullptr : key.data(), c.key_len,
                            c.out_null ? nullptr : drv_out, c.out_size, c.id);
    EXPECT_EQ(drv, c.id == 0 ? -1 : c.expected);
    // The MD4 case succeeds only in the foundation, so there are no two digests to compare.
    if (n > 0 && drv > 0) {
      EXPECT_EQ(hex(out, n), hex(drv_out, drv));
    }
  }
}

// A key prepared once gives, message after message, what the one-shot call
// gives; a key the one-shot call refuses is refused when prepared.
TEST(Hmac, PreparedKeyMatchesOneShot) {
  std::mt19937 rng(4242);
  for (int id : {ZQ_MD_ID_MD4, ZQ_MD_ID_MD5, ZQ_MD_ID_SHA1}) {
    for (std::size_t key_len : {1u, 15u, 63u, 64u}) {
      std::string key(key_len, '\0');
      for (char& c : key) c = (char)rng();
      zq_md_hmac_key prepared, drv_prepared;
      ASSERT_EQ(zq_md_hmac_prepare(&prepared, key.data(), key.size(), id), 0);
      // The refused MD4 key leaves drv_prepared unfit for use, and the loop below skips it for
      // that id.
      ASSERT_EQ(zqdrv_md_hmac_prepare(&drv_prepared, key.data(), key.size(), id), id == ZQ_MD_ID_MD4 ? -1 : 0);
      // 55 and 56 lie on either side of the padding limit. The inner hash takes one full 64-byte
      // key block first, so the message still starts on a block boundary: 55 + 9 fills its block
      // exactly, 56 + 9 needs another.
      for (std::size_t data_len : {0u, 8u, 55u, 56u, 64u, 200u}) {
        SCOPED_TRACE(std::to_string(id) + " key " + std::to_string(key_len) + " data " + std::to_string(data_len));
        std::string data(data_len, '\0');
        for (char& c : data) c = (char)rng();
        unsigned char once[ZQ_MD_MAX_DIGEST], keyed[ZQ_MD_MAX_DIGEST];
        int n = zq_md_hmac(data.data(), data.size(), key.data(), key.size(), once, sizeof once, id);
        ASSERT_GT(n, 0);
        // The same prepared key signs all six messages, so a call that altered it would give a
        // wrong result for a later one.
        ASSERT_EQ(zq_md_hmac_keyed(&prepared, data.data(), data.size(), keyed, sizeof keyed), n);
        EXPECT_EQ(hex(keyed, n), hex(once, n));
        if (id != ZQ_MD_ID_MD4) {
          ASSERT_EQ(zqdrv_md_hmac_keyed(&drv_prepared, data.data(), data.size(), keyed, sizeof keyed), n);
          EXPECT_EQ(hex(keyed, n), hex(once, n));
        }
      }
      zq_md_hmac_key_clear(&prepared);
      unsigned char out[ZQ_MD_MAX_DIGEST];
      EXPECT_EQ(zq_md_hmac_keyed(&prepared, "x", 1, out, sizeof out), -1);  // cleared: not prepared
    }
  }
  zq_md_hmac_key k;
  const std::string key65(65, 'k');
  EXPECT_EQ(zq_md_hmac_prepare(&k, key65.data(), key65.size(), ZQ_MD_ID_MD5), -2);
  EXPECT_EQ(zq_md_hmac_prepare(&k, "key", 0, ZQ_MD_ID_MD5), -1);
  EXPECT_EQ(zq_md_hmac_prepare(&k, "key", 3, 9), -1);
  unsigned char out[16];
  // After the refused preparations above, k cannot be used to sign.
  EXPECT_EQ(zq_md_hmac_keyed(&k, "x", 1, out, sizeof out), -1);
  ASSERT_EQ(zq_md_hmac_prepare(&k, "key", 3, ZQ_MD_ID_MD5), 0);
  // One byte short of an MD5 digest is refused, and so is null data even at length 0, as in the
  // one-shot call.
  EXPECT_EQ(zq_md_hmac_keyed(&k, "x", 1, out, 15), -1);
  EXPECT_EQ(zq_md_hmac_keyed(&k, nullptr, 0, out, sizeof out), -1);
}

class HmacVsOpenssl : public qtest::StateRootTest {};

// Random keys of 1..64 bytes over random data of 0..300 bytes against
// `openssl mac`, for each digest.
TEST_F(HmacVsOpenssl, RandomKeysAndData) {
  std::mt19937 rng(77031);
  struct {
    int id;
    const char* openssl;
  } algs[] = {{ZQ_MD_ID_MD4, "-provider legacy -provider default -digest MD4"},
              {ZQ_MD_ID_MD5, "-digest MD5"},
              {ZQ_MD_ID_SHA1, "-digest SHA1"}};
  // One file serves all rounds; each round overwrites it before openssl reads it.
  const std::string path = root() + "/data";
  for (auto& alg : algs) {
    for (int round = 0; round < 30; round++) {
      std::string key(1 + rng() % 64, '\0'), data(rng() % 301, '\0');
      // The resize comes before the random fill, so the added bytes are random too.
      if (round == 0) key.resize(64);  // the longest key allowed
      for (char& c : key) c = (char)rng();
      for (char& c : data) c = (char)rng();
      qtest::write_file(path, data);
      std::string out;
      // The key is passed as hex, so zero bytes, quotes and spaces in it cannot upset the shell
      // command.
      ASSERT_EQ(qtest::shell(std::string("openssl mac ") + alg.openssl + " -macopt hexkey:" + hex(key) + " -in " +
                                 path + " HMAC",
                             &out),
                0)
          << out;
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      unsigned char mac[ZQ_MD_MAX_DIGEST];
      int n = zq_md_hmac(data.data(), data.size(), key.data(), key.size(), mac, sizeof(mac), alg.id);
      ASSERT_GT(n, 0);
      // openssl mac prints uppercase digits, so its output is lowered to match hex().
      ASSERT_EQ(hex(mac, n), lower(out)) << "id " << alg.id << " key " << hex(key) << " data " << data.size();
      if (alg.id != ZQ_MD_ID_MD4) {
        n = zqdrv_md_hmac(data.data(), data.size(), key.data(), key.size(), mac, sizeof(mac), alg.id);
        ASSERT_EQ(hex(mac, n), lower(out)) << "driver";
      }
    }
  }
}

}  // namespace
