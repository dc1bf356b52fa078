// The random generator: its triple-DES stage against NIST vectors and
// openssl, the reseed rules, the continuous test, the registry seed and
// the initialisation.
#include "dormant/yxrand/yxrand.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dormant/yxrand/yxrand_testing.h"
#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/reg/reg.h"
#include "platform/sysapi/sysapi.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;
using Bytes = std::vector<unsigned char>;

// Accepts either letter case, drops an odd last digit, and throws from stoi if a pair does not
// begin with a hex digit.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const unsigned char* p, size_t n) {
  // Lower case, as the expected ciphertexts in the tests are written; the comparisons are made on
  // text and would fail on letter case alone.
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// openssl enc -des-ede3 -nopad of one block.
std::string openssl_block(const std::string& key_hex, const unsigned char block[8]) {
  // The block goes through a temporary file because it is raw binary. The cipher name without a
  // mode means ECB, so the 8 bytes are encrypted on their own and no IV is needed.
  char path[] = "/tmp/yxrand_blockXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, block, 8), 8);
  close(fd);
  std::string cmd = "openssl enc -des-ede3 -nopad -K " + key_hex + " -in " + path;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  // Twice the expected length, so that an unwanted padding block would show as n = 16 and not be
  // cut off unseen.
  unsigned char out[16];
  size_t n = p ? fread(out, 1, sizeof(out), p) : 0;
  if (p) {
    EXPECT_EQ(pclose(p), 0);
  }
  unlink(path);
  EXPECT_EQ(n, 8u) << cmd;
  return to_hex(out, n);
}

// Fixture with a log file and debug logging on, plus helpers that write and read the generator's
// registry values. Tests work either on a yxyarrow of their own, to drive single steps, or through
// yxrand_bytes, which uses the calling thread's generator and the registry.
class Yarrow : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    log_ = root() + "/rand.log";
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
    QxLibDebug = 1;
  }
  void TearDown() override {
    QxLibDebug = 0;
    QxShutdown();
    // Null takes the replacements out again. They are process-wide, so a fixed clock or an empty
    // source left behind would change the tests that follow.
    yxrand_testing_set_clock(nullptr);
    yxrand_testing_set_system_random(nullptr);
    yxrand_testing_set_external_source(nullptr);
  }
  std::string log_text() { return qtest::read_file(log_); }

  // A generator after its initial reseed from two credited samples.
  static void seeded(yxyarrow* g) {
    yxyarrow_init(g, nullptr);
    unsigned char sample[64];
    for (int i = 0; i < 64; ++i) sample[i] = static_cast<unsigned char>(i * 3);
    // 32000 for 64 bytes is 500 per byte, below the cap of 4000 per byte, so the whole credit
    // counts.
    ASSERT_EQ(yxyarrow_add_sample(g, YXRAND_SRC_WIN, sample, 64, 32000), 0);
    // Called directly and not through the reseed check, which a single source could not pass.
    yxyarrow_reseed(g, YXYARROW_RESEED_INITIAL);
  }

  // The assertions return from this helper only; the calling test carries on, with the failure
  // recorded.
  static void put_value(const char* key_path, const char* name, DWORD type, const void* data, DWORD size) {
    reg::HKEY key = nullptr;
    ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, key_path, 0, reg::KEY_ALL_ACCESS, &key, nullptr), 0u);
    ASSERT_EQ(reg::set_value(key, name, type, data, size), 0u);
    reg::close_key(key);
  }
  // Returns false for a missing key or value and then leaves *out as it was. Values longer than
  // the 2048-byte buffer are not supported.
  static bool get_value(const char* key_path, const char* name, Bytes* out, DWORD* type = nullptr) {
    reg::HKEY key = nullptr;
    if (reg::open_key(reg::HKEY_LOCAL_MACHINE, key_path, 0, reg::KEY_READ, &key) != 0) return false;
    unsigned char buf[2048];
    DWORD size = sizeof(buf), t = 0;
    bool ok = reg::query_value(key, name, &t, buf, &size) == 0;
    reg::close_key(key);
    if (ok) out->assign(buf, buf + size);
    if (type) *type = t;
    return ok;
  }
  static void prepare_registry(const Bytes& seed, uint32_t entropy_time) {
    DWORD one = 1;
    put_value("SOFTWARE\\Zorquin\\PRNG", "initialized", reg::REG_DWORD, &one, 4);
    put_value("SOFTWARE\\Zorquin\\PRNG", "entropy", reg::REG_BINARY, seed.data(), static_cast<DWORD>(seed.size()));
    unsigned char t[4];
    // The time is stored as four little-endian bytes of binary type, not as a DWORD value, and
    // readers must decode it the same way.
    bytes::put_le32(t, entropy_time);
    put_value("SOFTWARE\\Zorquin\\PRNG", "entropy_time", reg::REG_BINARY, t, 4);
  }

  std::string log_;
};

uint32_t fixed_now() { return 1700000000u; }
int g_random_calls = 0;
// Gives the same bytes on each call; the tests that use it care about how often it is asked, not
// about what it returns.
int counting_random(unsigned char* buffer, int n) {
  ++g_random_calls;
  for (int i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(i ^ 0x5a);
  return n;
}
// Zero bytes delivered, which is how a source reports that it has nothing.
int no_random(unsigned char*, int) { return 0; }

// ---- The triple-DES stage ----

TEST_F(Yarrow, TripleDesMatchesNistVectorsAndOpenssl) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  // All three parts of this key are equal, so the encrypt-decrypt-encrypt chain collapses to
  // single DES and the published single-DES vectors apply. The second key has three different
  // parts and so exercises all the stages.
  const std::string k1 = "010101010101010101010101010101010101010101010101";
  const std::string k2 = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123";
  // "The qufck brown fox jump", block by block.
  const Case cases[] = {
      {k1.c_str(), "8000000000000000", "95f8a5e5dd31d900"},
      {k1.c_str(), "4000000000000000", "dd7f121ca5015619"},
      {k1.c_str(), "2000000000000000", "2e8653104f3834ea"},
      {k1.c_str(), "0000000000000001", "166b40b44aba4bd6"},
      {k2.c_str(), "5468652071756663", "a826fd8ce53b855f"},
      {k2.c_str(), "6b2062726f776e20", "cce21c8112256fe6"},
      {k2.c_str(), "666f78206a756d70", "68d5c05dd9b6b900"},
  };
  yxyarrow g;
  yxyarrow_init(&g, nullptr);
  for (const Case& c : cases) {
    Bytes key = from_hex(c.key), plain = from_hex(c.plain);
    // Replaces the key alone, so the cipher can be tried without samples or a reseed.
    yxyarrow_set_key(&g, key.data());
    unsigned char out[8];
    yxyarrow_encrypt(&g, plain.data(), out);
    EXPECT_EQ(to_hex(out, 8), c.cipher) << c.plain;
    // Checks the written constants against an independent implementation, so that a mistyped
    // vector is not blamed on the generator.
    EXPECT_EQ(openssl_block(c.key, plain.data()), c.cipher) << c.plain;
  }
}

TEST_F(Yarrow, OutputBlocksAreTheCounterEncryptedByOpenssl) {
  yxyarrow g;
  seeded(&g);
  // Key and counter are copied before any output. The copies stay valid because three blocks after
  // the six of the reseed are far from the change at 256.
  const std::string key = to_hex(g.key, 24);
  unsigned char counter[8];
  std::memcpy(counter, g.counter, 8);
  for (int i = 0; i < 3; ++i) {
    // The counter is a little-endian 64-bit number, and it is raised before it is encrypted: the
    // first block is the encryption of the old value plus one.
    uint64_t c = bytes::le64(counter) + 1;
    bytes::put_le64(counter, c);
    ASSERT_EQ(generate_block(&g), 0);
    EXPECT_EQ(to_hex(g.block, 8), openssl_block(key, counter));
  }
}

// ---- Samples and reseeding ----

TEST_F(Yarrow, UnknownSourceIsRefused) {
  yxyarrow g;
  yxyarrow_init(&g, nullptr);
  unsigned char b[4] = {1, 2, 3, 4};
  // Sources are numbered 0 to 7, one per element of estimates, so 8 and -1 would index outside the
  // array.
  EXPECT_EQ(yxyarrow_add_sample(&g, 8, b, 4, 100), -1);
  EXPECT_EQ(yxyarrow_add_sample(&g, -1, b, 4, 100), -1);
  EXPECT_EQ(yxyarrow_add_sample(&g, 7, b, 4, 100), 0);
  EXPECT_NE(log_text().find("yxyarrow_add_sample: unknown source 8"), std::string::npos);
  EXPECT_EQ(g.estimates[7], 100u);
  // The credit is capped at 4000 per byte.
  EXPECT_EQ(yxyarrow_add_sample(&g, 6, b, 4, 1000000), 0);
  // 4 bytes at 4000 each give 16000, however much credit the caller claims.
  EXPECT_EQ(g.estimates[6], 16000u);
}

TEST_F(Yarrow, ReseedCheckNeedsTwoCreditedSources) {
  struct Case {
    uint32_t estimates[8];
    int passes;
  };
  // The average runs over the credited sources other than the largest, and zeros are not counted:
  // 400000 and 160000 leave 160000 / 1, which just passes, while 159999 fails. With three sources,
  // (170000 + 140000) / 2 = 155000 fails. One source alone never passes, however large.
  const Case cases[] = {
      {{200000, 200000, 0, 0, 0, 0, 0, 0}, 1},
      {{400000, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{400000, 159999, 0, 0, 0, 0, 0, 0}, 0},
      {{400000, 160000, 0, 0, 0, 0, 0, 0}, 1},
      // The largest is left out of the average: (170000 + 150000) / 2.
      {{900000, 170000, 150000, 0, 0, 0, 0, 0}, 1},
      {{900000, 170000, 140000, 0, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    yxyarrow g;
    seeded(&g);
    // Set after seeding, because the reseed in seeded would otherwise have used the old estimates.
    std::memcpy(g.estimates, c.estimates, sizeof(g.estimates));
    uint32_t reseeds = g.reseed_count;
    EXPECT_EQ(yxyarrow_reseed_check(&g), c.passes);
    // After the initial reseed a passing check reseeds.
    EXPECT_EQ(g.reseed_count, reseeds + (c.passes ? 1u : 0u));
  }
  // After an ordinary reseed a passing check reseeds only after 65535 blocks.
  yxyarrow g;
  seeded(&g);
  yxyarrow_reseed(&g, YXYARROW_RESEED_ORDINARY);
  g.estimates[0] = g.estimates[1] = 200000;
  uint32_t reseeds = g.reseed_count;
  EXPECT_EQ(yxyarrow_reseed_check(&g), 1);
  // The check may return 1 without reseeding, so its result means "enough entropy", not
  // "reseeded". The estimates survive such a pass, as the second call shows by passing again.
  EXPECT_EQ(g.reseed_count, reseeds);
  g.output_count = 65536;
  EXPECT_EQ(yxyarrow_reseed_check(&g), 1);
  EXPECT_EQ(g.reseed_count, reseeds + 1);
}

// Drives one generator up to the 256-block boundary with enough entropy for a reseed, and a second
// one without it, to separate the two things that happen there.
TEST_F(Yarrow, KeyChangesAfter256BlocksAndChecksRunEvery256Blocks) {
  yxyarrow g;
  seeded(&g);
  // The reseed drew 48 bytes: 6 blocks under the new key.
  ASSERT_EQ(g.key_blocks, 6u);
  unsigned char key[24];
  std::memcpy(key, g.key, 24);
  // 6 + 250 = 256 blocks under one key; the next request is the first that finds the limit
  // reached.
  for (int i = 0; i < 250; ++i) ASSERT_EQ(generate_block(&g), 0);
  EXPECT_EQ(std::memcmp(key, g.key, 24), 0);
  // The next key: the next three counter blocks encrypted under the old key.
  unsigned char counter[8], expect[24];
  // Worked out before the call that changes the key, since the old key is gone afterwards.
  std::memcpy(counter, g.counter, 8);
  for (int i = 0; i < 3; ++i) {
    bytes::put_le64(counter, bytes::le64(counter) + 1);
    yxyarrow_encrypt(&g, counter, expect + 8 * i);
  }
  // A passing check now reseeds (the last reseed was the initial one).
  g.estimates[2] = g.estimates[3] = 200000;
  uint32_t reseeds = g.reseed_count;
  ASSERT_EQ(generate_block(&g), 0);
  EXPECT_EQ(g.reseed_count, reseeds + 1);
  EXPECT_NE(std::memcmp(key, g.key, 24), 0);

  // Without a reseed: the key change alone.
  yxyarrow h;
  // No credits are added here, so the check at the boundary fails and leaves the key change to be
  // seen by itself.
  seeded(&h);
  for (int i = 0; i < 250; ++i) ASSERT_EQ(generate_block(&h), 0);
  std::memcpy(counter, h.counter, 8);
  for (int i = 0; i < 3; ++i) {
    // Three blocks of 8 bytes fill the 24-byte key, so the key change itself uses up counter + 1
    // to counter + 3.
    bytes::put_le64(counter, bytes::le64(counter) + 1);
    yxyarrow_encrypt(&h, counter, expect + 8 * i);
  }
  ASSERT_EQ(generate_block(&h), 0);
  EXPECT_EQ(std::memcmp(expect, h.key, 24), 0);
  // The block that was asked for is generated after the change, so it is the first one under the
  // new key.
  EXPECT_EQ(h.key_blocks, 1u);
}

TEST_F(Yarrow, ReseedCheckRunsEvery1024Samples) {
  yxyarrow g;
  seeded(&g);
  uint32_t reseeds = g.reseed_count;
  unsigned char b[100] = {0};
  // The credit is exactly the cap, 100 bytes at 4000, and goes to two sources in turn, so a check
  // would pass early on. That nothing happens for 1023 samples shows that the count alone starts
  // it. Each estimate reaches about 205 million, well within 32 bits.
  for (int i = 0; i < 1023; ++i) ASSERT_EQ(yxyarrow_add_sample(&g, i % 2, b, 100, 400000), 0);
  EXPECT_EQ(g.reseed_count, reseeds);
  ASSERT_EQ(yxyarrow_add_sample(&g, 1, b, 100, 400000), 0);
  EXPECT_EQ(g.reseed_count, reseeds + 1);
  // The reseed clears the sample count. That is also why the sample added by seeded does not bring
  // the check forward by one.
  EXPECT_EQ(g.samples, 0u);
}

// ---- The continuous test ----

TEST_F(Yarrow, NoRepeatAfterAReseed) {
  yxyarrow g;
  seeded(&g);
  // The previous block is the encryption of the counter, which has moved to
  // it: the next block is that of the following value.
  unsigned char e[8];
  yxyarrow_encrypt(&g, g.counter, e);
  // The rule that the continuous test rests on: prev is the encryption of the current counter
  // under the current key. A reseed has to keep it, or a stale block would be compared.
  EXPECT_EQ(std::memcmp(e, g.prev, 8), 0);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(generate_block(&g), 0);
    // Blocks and reseeds alternate, because a reseed changes the key and draws blocks itself;
    // neither may be taken for a repeat.
    yxyarrow_reseed(&g, YXYARROW_RESEED_ORDINARY);
  }
  EXPECT_EQ(g.repeats, 0u);
  EXPECT_EQ(log_text().find("RNG failure"), std::string::npos);
}

TEST_F(Yarrow, ForcedRepeatFiresTheContinuousTest) {
  yxyarrow g;
  seeded(&g);
  unsigned char next[8];
  std::memcpy(next, g.counter, 8);
  bytes::put_le64(next, bytes::le64(next) + 1);
  // Predicts the coming block and plants it as the previous one, so the comparison must find them
  // equal.
  yxyarrow_encrypt(&g, next, g.prev);
  // 1 reports the repeat; 0 is the normal result.
  EXPECT_EQ(generate_block(&g), 1);
  EXPECT_EQ(g.repeats, 1u);
  EXPECT_NE(log_text().find("RNG failure. Previous buffer is identical to new one!"), std::string::npos);
  // Without FIPS mode nothing reboots.
  EXPECT_FALSE(sysapi::exit_windows_last(nullptr, nullptr, nullptr));
  // The failure does not stick: the counter has moved on, so the next block differs and is
  // delivered.
  EXPECT_EQ(generate_block(&g), 0);
}

TEST_F(Yarrow, ForcedRepeatInFipsModeReboots) {
  DWORD one = 1;
  // Must be stored before the generator is first used, because the setting is read once and then
  // remembered.
  put_value("SOFTWARE\\Zorquin\\Lathe", "FIPS_140", reg::REG_DWORD, &one, 4);
  yxrand_testing_set_clock(fixed_now);
  prepare_registry(Bytes(40, 7), fixed_now());
  unsigned char out[16];
  ASSERT_EQ(yxrand_bytes(out, 16), 1);
  // Fetched after the first draw, so that it is the set-up generator of this thread and the one
  // the next yxrand_bytes will use.
  yxyarrow* g = yxrand_testing_thread_generator();
  ASSERT_NE(g, nullptr);
  // Make the next block repeat the previous one.
  g->index = 0;
  unsigned char next[8];
  std::memcpy(next, g->counter, 8);
  bytes::put_le64(next, bytes::le64(next) + 1);
  yxyarrow_encrypt(g, next, g->prev);
  // The failure reaches the caller as 0, so the contents of out must not be used.
  EXPECT_EQ(yxrand_bytes(out, 8), 0);
  EXPECT_NE(log_text().find("RNG failure. Previous buffer is identical to new one!"), std::string::npos);
  DWORD count = 0, reason = 0;
  UINT flags = 0;
  // The simulated system records the request and does not restart anything; the count shows that
  // one repeat asks once.
  ASSERT_TRUE(sysapi::exit_windows_last(&count, &flags, &reason));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(flags, sysapi::EWX_REBOOT | sysapi::EWX_FORCE);
  // The next bytes are good again.
  EXPECT_EQ(yxrand_bytes(out, 16), 1);
}

// ---- The registry seed ----

TEST_F(Yarrow, ShortSeedIsWrittenWithAWarning) {
  Bytes seed(19, 0xab);
  // A result of -1 does not mean that nothing was stored: a short seed is reported and written all
  // the same, as the next lines check.
  EXPECT_EQ(yxrand_write_seed(seed.data(), 19, 1), -1);
  Bytes stored;
  ASSERT_TRUE(get_value("SOFTWARE\\Zorquin\\PRNG", "entropy", &stored));
  EXPECT_EQ(stored, seed);  // nothing stored before: written as it is
  EXPECT_NE(log_text().find("yxrand_write_seed: Input seed is too short (19)."), std::string::npos);
  EXPECT_NE(log_text().find("Seed does not exist in registry. Could be in installation."), std::string::npos);
  // An empty seed is refused with the same -1 but has its own message.
  EXPECT_EQ(yxrand_write_seed(seed.data(), 0, 1), -1);
  EXPECT_NE(log_text().find("yxrand_write_seed: Empty seed."), std::string::npos);

  // A second seed is combined with the hash chain of the stored one.
  Bytes next(48, 0x11);
  EXPECT_EQ(yxrand_write_seed(next.data(), 48, 1), 0);
  // yxrand_hash_chain works in place, so it is given a copy.
  Bytes chain = seed;
  yxrand_hash_chain(chain.data(), chain.size());
  Bytes expect = next;
  // The stored seed is 19 bytes and the new one 48, so only the first 19 bytes are combined and
  // the other 29 stay 0x11.
  for (size_t i = 0; i < chain.size(); ++i) expect[i] ^= chain[i];
  ASSERT_TRUE(get_value("SOFTWARE\\Zorquin\\PRNG", "entropy", &stored));
  EXPECT_EQ(stored, expect);
}

TEST_F(Yarrow, SeedfileIsUnmaskedUsedAndReplacedByItsHashChain) {
  Bytes seed(30);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i);
  put_value("SOFTWARE\\Zorquin\\PRNG", "entropy", reg::REG_BINARY, seed.data(), 30);
  EXPECT_EQ(rand_add_seedfile(), 0);
  yxyarrow* g = yxrand_testing_thread_generator();
  ASSERT_NE(g, nullptr);
  // Each seed byte earns 500, so 30 bytes give 15000.
  EXPECT_EQ(g->estimates[YXRAND_SRC_SEEDFILE], 30u * 500u);
  Bytes stored;
  ASSERT_TRUE(get_value("SOFTWARE\\Zorquin\\PRNG", "entropy", &stored));
  ASSERT_EQ(stored.size(), 30u);
  // The used seed may not stay in the registry, or the next start would begin from the same bytes.
  EXPECT_NE(stored, seed);
  // Missing: reported, -1.
  reg::HKEY key = nullptr;
  ASSERT_EQ(reg::open_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zorquin\\PRNG", 0, reg::KEY_ALL_ACCESS, &key), 0u);
  ASSERT_EQ(reg::delete_value(key, "entropy"), 0u);
  reg::close_key(key);
  EXPECT_EQ(rand_add_seedfile(), -1);
  EXPECT_NE(log_text().find("rand_add_seedfile: Seed does not exist in registry, could be in installation."),
            std::string::npos);
  // Short: used, -1.
  put_value("SOFTWARE\\Zorquin\\PRNG", "entropy", reg::REG_BINARY, seed.data(), 10);
  EXPECT_EQ(rand_add_seedfile(), -1);
  EXPECT_NE(log_text().find("rand_add_seedfile: Seed in registry is too short (10)."), std::string::npos);
  // The 10 bytes of the short seed are credited in spite of the -1, on top of the first 30: 40 *
  // 500 = 20000. The missing seed in between added nothing.
  EXPECT_EQ(g->estimates[YXRAND_SRC_SEEDFILE], 40u * 500u);
}

TEST_F(Yarrow, SeedIsGuardedByTheNamedMutex) {
  Bytes seed(32, 1);
  ASSERT_EQ(yxrand_write_seed(seed.data(), 32, 0), 0);
  // The mutex is a named kernel object, shared with the product's other
  // processes, and lives until the process ends.
  bool found = false;
  // Named kernel objects appear as files below the state root. The name is searched for as a part
  // of the file name, which may have more around it.
  for (const auto& e : std::filesystem::directory_iterator(root() + "/objects"))
    found |= e.path().filename().string().find("zorquin_rand_mutex") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(Yarrow, CommandOutputAndExternalSource) {
  // A command's output in pieces of 4096 bytes, 10 thousandths of a bit each.
  FILE* f = sysapi::crt_popen("head -c 5000 /dev/zero", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(rand_add_file(f), 1);
  sysapi::crt_pclose(f);
  yxyarrow* g = yxrand_testing_thread_generator();
  ASSERT_NE(g, nullptr);
  // 5000 bytes arrive as 4096 and 904, and both pieces are credited: 5000 * 10 = 50000.
  EXPECT_EQ(g->estimates[YXRAND_SRC_COMMAND], 50000u);
  f = sysapi::crt_popen("head -c 10 /dev/zero", "r");
  ASSERT_NE(f, nullptr);
  // Too little output gives 0 and a log line.
  EXPECT_EQ(rand_add_file(f), 0);
  sysapi::crt_pclose(f);
  EXPECT_NE(log_text().find("rand_add_file: seed is too short."), std::string::npos);

  // Without the system's source, an external source that delivers is enough.
  yxrand_testing_set_system_random(no_random);
  yxrand_testing_set_external_source([](unsigned char* b, int n) {
    for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i);
    // Reports 30 bytes whatever number was asked for; only the reported count may be credited, at
    // 100 per byte, which makes 3000.
    return 30;
  });
  rand_collect_entropy(1);
  EXPECT_EQ(g->estimates[YXRAND_SRC_CALLER], 3000u);
  // The system source's own warning is logged, but one source that delivers prevents the overall
  // failure.
  EXPECT_EQ(log_text().find("Failed to collect entropy"), std::string::npos);
  EXPECT_NE(log_text().find("rand_add_Win: seed is too short."), std::string::npos);
}

// ---- Initialisation ----

TEST_F(Yarrow, InitialisationAlwaysDrawsFreshEntropy) {
  // The same stored seed and a recent collection time: two generators made
  // from the same registry state still differ, since each draws from the
  // system's source.
  yxrand_testing_set_clock(fixed_now);
  Bytes seed(64, 0x42);
  std::string outputs[2];
  for (std::string& out : outputs) {
    // Repeated for each round, because the first generator changes the stored seed and the second
    // must start from the same state.
    prepare_registry(seed, fixed_now() - 10);
    // Generators belong to threads, so a new thread forces a full initialisation each time.
    std::thread t([&out] {
      unsigned char b[32];
      EXPECT_EQ(yxrand_bytes(b, 32), 1);
      out = to_hex(b, 32);
    });
    t.join();
  }
  EXPECT_NE(outputs[0], outputs[1]);

  // With a recent collection time the system source is drawn once.
  g_random_calls = 0;
  yxrand_testing_set_system_random(counting_random);
  prepare_registry(seed, fixed_now() - 10);
  unsigned char b[8];
  // This thread has not drawn before, so the call below initialises its generator too, now with
  // the counting source.
  EXPECT_EQ(yxrand_bytes(b, 8), 1);
  EXPECT_EQ(g_random_calls, 1);
  Bytes t;
  ASSERT_TRUE(get_value("SOFTWARE\\Zorquin\\PRNG", "entropy_time", &t));
  EXPECT_EQ(bytes::le32(t.data()), fixed_now() - 10);  // no collection: the time stays
  EXPECT_EQ(yxrand_status(), 1);
}

TEST_F(Yarrow, FutureEntropyTimeForcesACollection) {
  yxrand_testing_set_clock(fixed_now);
  yxrand_testing_set_system_random(counting_random);
  g_random_calls = 0;
  // A stored time 1000 seconds ahead of the clock cannot be trusted to show a recent collection,
  // so it must not suppress a new one.
  prepare_registry(Bytes(64, 0x42), fixed_now() + 1000);
  unsigned char b[8];
  EXPECT_EQ(yxrand_bytes(b, 8), 1);
  // The collection already asks the system source, and initialisation does not ask it a second
  // time.
  EXPECT_EQ(g_random_calls, 1);
  Bytes t;
  ASSERT_TRUE(get_value("SOFTWARE\\Zorquin\\PRNG", "entropy_time", &t));
  EXPECT_EQ(bytes::le32(t.data()), fixed_now());  // collected, written with the seed
  // The stored seed changed to the initial reseed's combination.
  Bytes stored;
  ASSERT_TRUE(get_value("SOFTWARE\\Zorquin\\PRNG", "entropy", &stored));
  // The 64-byte seed is replaced by one of 48 bytes, so its length is not preserved.
  EXPECT_EQ(stored.size(), 48u);
  EXPECT_EQ(log_text().find("The PRNG was not initialized properly"), std::string::npos);
}

TEST_F(Yarrow, UninstalledGeneratorWarnsAndStillWorks) {
  unsigned char b[8];
  // No registry values were prepared, so this is the state before installation: a warning, but
  // usable output.
  EXPECT_EQ(yxrand_bytes(b, 8), 1);
  EXPECT_NE(log_text().find("The PRNG was not initialized properly"), std::string::npos);
  // A null buffer and a negative count are refused with 0, while a count of zero is a success that
  // writes nothing.
  EXPECT_EQ(yxrand_bytes(nullptr, 8), 0);
  EXPECT_EQ(yxrand_bytes(b, -1), 0);
  EXPECT_EQ(yxrand_bytes(b, 0), 1);
}

// The statement runs in a child process, so neither the exit nor the empty source affects this
// one. The log is a file, which is why the parent can read the child's message afterwards.
TEST_F(Yarrow, NoEntropyEndsTheProcessWithStatus1) {
  EXPECT_EXIT(
      {
        yxrand_testing_set_system_random(no_random);
        unsigned char b[8];
        yxrand_bytes(b, 8);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(log_text().find("rand_collect_entropy: Failed to collect entropy from all sources."),
            std::string::npos);
}

TEST_F(Yarrow, ThreadsHaveTheirOwnGenerators) {
  std::vector<std::string> outs(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&outs, i] {
      // Each call takes 512 blocks and each thread 2048, so every generator goes through several
      // key changes while the others run.
      unsigned char b[4096];
      for (int round = 0; round < 4; ++round) EXPECT_EQ(yxrand_bytes(b, sizeof(b)), 1);
      // Only the first 64 bytes of the last round are kept; each thread writes its own element, so
      // no lock is needed.
      outs[i] = to_hex(b, 64);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(outs[i], outs[j]);
  EXPECT_EQ(log_text().find("RNG failure"), std::string::npos);
}

TEST_F(Yarrow, FipsSettingKeyIsMadeWhenMissing) {
  EXPECT_EQ(fips_mode_enabled(), 0);
  reg::HKEY key = nullptr;
  // Nothing in this test created the key before, so opening it shows that the query above did.
  EXPECT_EQ(reg::open_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zorquin\\Lathe", 0, reg::KEY_READ, &key), 0u);
  reg::close_key(key);
  // Read once per process: a later change is not seen.
  DWORD one = 1;
  put_value("SOFTWARE\\Zorquin\\Lathe", "FIPS_140", reg::REG_DWORD, &one, 4);
  EXPECT_EQ(fips_mode_enabled(), 0);
  // Acts on the remembered setting and not on the registry, so no restart may be recorded.
  reboot_if_fips();
  EXPECT_FALSE(sysapi::exit_windows_last(nullptr, nullptr, nullptr));
}

}  // namespace
