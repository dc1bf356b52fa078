/*
 * Checks the conversion of hashes to words at three levels: the dictionary's ends, one group of
 * eight bytes, and whole hashes through yxhash2english. A group's 64 bits and two checksum bits
 * make six fields of 11 bits, and each field picks a dictionary word. The cases on refused input
 * run with a log file in a fresh state root, because the return value is -1 for each refusal and
 * only the log line gives the reason.
 */
#include "service/trust/hash_words.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/log/qxerror.h"
#include "tests/support/state_root.h"

namespace {

const unsigned char kCheck1[8] = {0x9E, 0x87, 0x61, 0x34, 0xD9, 0x04, 0x99, 0xDD};
const unsigned char kCheck2[8] = {0x79, 0x65, 0xE0, 0x54, 0x36, 0xF5, 0x02, 0x9F};

std::string group_words(const unsigned char* group) {
  char out[HASH_GROUP_TEXT_SIZE];
  hash_group_to_words(out, group);
  return out;
}

TEST(HashWords, CheckVectors) {
  EXPECT_EQ(group_words(kCheck1), "INCH SEA ANNE LONG AHEM TOUR");
  EXPECT_EQ(group_words(kCheck2), "EASE OIL FUM CURE AWRY AVIS");

  unsigned char both[16];
  std::memcpy(both, kCheck1, 8);
  std::memcpy(both + 8, kCheck2, 8);
  char out[2 * HASH_TEXT_PER_GROUP];
  ASSERT_EQ(yxhash2english(both, sizeof both, out, sizeof out), 0);
  EXPECT_STREQ(out, "INCH SEA ANNE LONG AHEM TOUR EASE OIL FUM CURE AWRY AVIS");
}

TEST(HashWords, DictionaryEnds) {
  // Between 570 and 571 the alphabet starts again, and 2047 is the highest number that 11 bits can
  // hold, so a lost or doubled entry would shift these.
  EXPECT_STREQ(kHashWords[0], "A");
  EXPECT_STREQ(kHashWords[570], "YOU");
  EXPECT_STREQ(kHashWords[571], "ABED");
  EXPECT_STREQ(kHashWords[2047], "YOKE");
  // Longest text of a group: the last word six times.
  const unsigned char ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::string w = group_words(ones);
  EXPECT_LT(w.size(), static_cast<size_t>(HASH_GROUP_TEXT_SIZE));
  // Five words of four letters with a blank each are 25 characters. The sixth also carries the
  // checksum bits and is left out.
  EXPECT_EQ(w.substr(0, 25), "YOKE YOKE YOKE YOKE YOKE ");
}

// A SHA-1 hash gives two groups: its last four bytes are not used.
TEST(HashWords, TwentyByteHashGivesTwelveWords) {
  unsigned char hash[20];
  std::memcpy(hash, kCheck1, 8);
  std::memcpy(hash + 8, kCheck2, 8);
  std::memset(hash + 16, 0x11, 4);
  char a[256], b[256];
  ASSERT_EQ(yxhash2english(hash, 20, a, sizeof a), 0);
  std::memset(hash + 16, 0xEE, 4);
  ASSERT_EQ(yxhash2english(hash, 20, b, sizeof b), 0);
  EXPECT_STREQ(a, b);
  EXPECT_STREQ(a, "INCH SEA ANNE LONG AHEM TOUR EASE OIL FUM CURE AWRY AVIS");
}

class HashWordsLog : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    QxResetTopics();
    QxSetTopic("verify_CN", QX_LEVEL_INFO, 5);
    log_ = root() + "/words.log";
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
  }
  void TearDown() override { QxShutdown(); }
  std::string log_;
};

TEST_F(HashWordsLog, RefusedInputsLeaveTheTextAlone) {
  unsigned char hash[24] = {};
  struct Case {
    const char* what;
    const unsigned char* hash;
    size_t hash_len;
    bool out;
    size_t out_size;
    const char* line;
  } cases[] = {
      {"no hash", nullptr, 20, true, 256, "yxhash2english: no hash or str"},
      {"no text", hash, 20, false, 256, "yxhash2english: no hash or str"},
      // Room is wanted for every started group, though only whole ones are written.
      {"20 bytes in 98", hash, 20, true, 98, "yxhash2english: eng_len too short"},
      {"8 bytes in 32", hash, 8, true, 32, "yxhash2english: eng_len too short"},
      {"7 bytes", hash, 7, true, 256, "yxhash2english: hash_len < 8"},
      {"no bytes", hash, 0, true, 256, "yxhash2english: hash_len < 8"},
  };
  for (const auto& c : cases) {
    char out[256];
    // The fill shows whether a refused call wrote: it must leave even the first character.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(yxhash2english(c.hash, c.hash_len, c.out ? out : nullptr, c.out_size), -1) << c.what;
    EXPECT_EQ(out[0], 'x') << c.what;
    EXPECT_NE(qtest::read_file(log_).find(c.line), std::string::npos) << c.what;
  }
  char out[99];
  // A started group needs 33 bytes: 20 bytes start three, so 99 is just enough where 98 was
  // refused, and 8 bytes need 33.
  EXPECT_EQ(yxhash2english(hash, 20, out, 99), 0);
  EXPECT_EQ(yxhash2english(hash, 8, out, 33), 0);
  EXPECT_STREQ(out, "A A A A A A");  // all bits and the checksum zero
}

TEST_F(HashWordsLog, ExtractFieldsAndLimits) {
  // Bit 0 is the top bit of the first byte, so start 4 and length 11 take 1110 1000 011, which is
  // 0x743. The ninth byte's top two bits are bits 64 and 65, the checksum's place.
  const unsigned char bytes[9] = {0x9E, 0x87, 0x61, 0x34, 0xD9, 0x04, 0x99, 0xDD, 0xC0};
  struct Case {
    int start, length, want;
  } cases[] = {
      {0, 11, 0x9E8 >> 1},  // 1001 1110 100
      {0, 1, 1},           {1, 2, 0},  {8, 8, 0x87}, {4, 11, 0x743},
      {55, 11, 0x1DD << 2 | 3},  // last byte's 7 bits, then the two checksum bits
      {64, 2, 3},          {65, 1, 1}, {3, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(extract(bytes, c.start, c.length), c.want) << c.start << "+" << c.length;

  // Lengths over 11, negative values, and ranges whose start plus length exceeds 66: 55 + 11 = 66
  // is accepted above, 56 + 11 = 67 is not.
  const int bad[][2] = {{0, 12}, {56, 11}, {65, 2}, {66, 1}, {-1, 3}, {0, -1}};
  for (const auto& b : bad) {
    EXPECT_EQ(extract(bytes, b[0], b[1]), -1) << b[0] << "+" << b[1];
    EXPECT_NE(qtest::read_file(log_).find("extract: bad input. start=" + std::to_string(b[0]) +
                                          " length=" + std::to_string(b[1]) + " "),
              std::string::npos);
  }
}

}  // namespace
