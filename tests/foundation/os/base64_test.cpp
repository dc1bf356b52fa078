// Base64 decoding: RFC 4648's vectors, line breaks, refusals, and random
// bytes encoded by coreutils base64.
#include "foundation/os/base64.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "foundation/log/qxerror.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

// The decoded bytes, or "<fail>" when the decode is refused.
std::string decode(const std::string& text) {
  char* out;
  size_t len, cap;
  if (base64_decode_alloc(text.data(), text.size(), &out, &len, &cap) != 0) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(cap, 0u);
    return "<fail>";
  }
  EXPECT_EQ(cap, text.size() * 3 / 4 + 4);
  EXPECT_LT(len, cap);
  for (size_t i = len; i < cap; i++) EXPECT_EQ(out[i], 0) << "buffer not zeroed at " << i;
  std::string r(out, len);
  free(out);
  return r;
}

std::string decode_or_empty(const std::string& text) {
  char* out;
  size_t len = 99;
  base64_decode_or_empty(text.data(), text.size(), &out, &len);
  EXPECT_NE(out, nullptr);
  if (!out) return "<null>";
  if (len == 0) {
    EXPECT_STREQ(out, "");
  }
  std::string r(out, len);
  free(out);
  return r;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto& v : vectors) {
    EXPECT_EQ(decode(v.second), v.first) << v.second;
    EXPECT_EQ(decode_or_empty(v.second), v.first) << v.second;
  }
}

TEST(Base64, LineBreaksAndGroups) {
  struct {
    std::string text, decoded;
  } cases[] = {
      {"YW\r\nJj", "abc"},          // a line break inside a group
      {"YWJj\n", "abc"},
      {"\r\n\r\nYWJj\r\n", "abc"},
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {"Zm9vYg", "foo"},            // an incomplete last group is ignored
      {"Zm9", ""},
      {std::string("/+/+", 4), "\xff\xef\xfe"},
      {std::string("AAAA"), std::string(3, '\0')},  // zero bytes are data
  };
  for (auto& c : cases) EXPECT_EQ(decode(c.text), c.decoded) << c.text;
}

TEST(Base64, RefusesWhatIsNotBase64) {
  for (const char* bad : {"YW*j", "Y Jj", "YWJj\tAAA", "Zm9v-mFy", "YWJ\x80"}) {
    EXPECT_EQ(decode(bad), "<fail>") << bad;
    EXPECT_EQ(decode_or_empty(bad), "") << bad;
  }
  unsigned char out[8];
  EXPECT_EQ(_decode("Zm9v*mFy", 8, out), -1);
  EXPECT_EQ(_decode("Zm9vYmFy", 8, out), 6);
  // With library tracing on, a refusal says why.
  QxLibDebug = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(_decode("Zm9v*mFy", 8, out), -1);
  std::string err = testing::internal::GetCapturedStderr();
  QxLibDebug = 0;
  EXPECT_NE(err.find("_decode: input is not base64\n"), std::string::npos) << err;
  // Decoding to nothing also gives the empty text.
  EXPECT_EQ(decode_or_empty("\r\n"), "");
}

class Base64VsCoreutils : public qtest::StateRootTest {};

// Random bytes of random lengths, encoded by coreutils base64 wrapped at 76
// columns, unwrapped, and with CR LF line ends.
TEST_F(Base64VsCoreutils, RandomBytes) {
  std::mt19937 rng(4648);
  const int kFiles = 60;
  std::vector<std::string> data;
  for (int i = 0; i < kFiles; i++) {
    std::string d(i < 4 ? i : rng() % 301, '\0');
    for (char& c : d) c = (char)rng();
    qtest::write_file(root() + "/r" + std::to_string(i), d);
    data.push_back(d);
  }
  std::string out;
  ASSERT_EQ(qtest::shell("cd '" + root() +
                             "' && for i in $(seq 0 " + std::to_string(kFiles - 1) +
                             "); do base64 r$i > w$i && base64 -w 0 r$i > u$i && sed 's/$/\\r/' w$i > c$i || exit 1; done",
                         &out),
            0)
      << out;
  for (int i = 0; i < kFiles; i++) {
    for (const char* form : {"w", "u", "c"}) {
      std::string text = qtest::read_file(root() + "/" + form + std::to_string(i));
      ASSERT_EQ(decode(text), data[i]) << form << i << " (" << data[i].size() << " bytes)";
    }
  }
}

}  // namespace
