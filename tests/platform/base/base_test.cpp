/*
 * Pins down three small helpers: integers stored and loaded in a fixed byte order, text compared
 * without regard to ASCII case, and a file descriptor closed by its owner. The descriptor test
 * asks the kernel with fcntl whether a number is still open, so the order of its opens and checks
 * matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/base/bytes.h"
#include "platform/base/fd.h"
#include "platform/base/text.h"

namespace {

using namespace plat;

TEST(Bytes, EachWidthAndOrderLaysOutItsBytes) {
  unsigned char b[8] = {};
  bytes::put_le32(b, 0x11223344u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "\x44\x33\x22\x11");
  bytes::put_be32(b, 0x11223344u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "\x11\x22\x33\x44");
  bytes::put_le16(b, 0xA1B2);
  EXPECT_EQ(b[0], 0xB2);
  EXPECT_EQ(b[1], 0xA1);
  bytes::put_be64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[7], 8);
  EXPECT_EQ(bytes::be64(b), 0x0102030405060708ull);
  EXPECT_EQ(bytes::le64(b), 0x0807060504030201ull);
  // High bytes survive: no sign extension through char.
  const unsigned char ff[4] = {0xFF, 0xFE, 0x80, 0x7F};
  // With sign extension the byte 0x80 would become 0xFFFFFF80, and its ones would turn the top
  // byte 0x7F into 0xFF.
  EXPECT_EQ(bytes::le32(ff), 0x7F80FEFFu);
  EXPECT_EQ(bytes::be32(ff), 0xFFFE807Fu);
  EXPECT_EQ(bytes::be16(ff + 1), 0xFE80);
}

TEST(Bytes, UnalignedPointers) {
  unsigned char b[9] = {};
  // Eight bytes from offset 1 just fill the array; byte 0 must stay untouched.
  bytes::put_le64(b + 1, 0xDEADBEEFCAFEF00Dull);
  EXPECT_EQ(bytes::le64(b + 1), 0xDEADBEEFCAFEF00Dull);
  EXPECT_EQ(b[0], 0);
}

TEST(Text, CompareIgnoresAsciiCaseOnly) {
  // Z sorts after a because both are folded first; as raw bytes 0x5A comes before 0x61.
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"Content-Length", "content-length", 0}, {"ROOT", "root", 0}, {"abc", "abd", -1},
      {"abc", "ab", 1},   {"", "", 0},  {"Z", "a", 1},  {"\xC4", "\xE4", -1},  // non-ASCII kept as bytes
  };
  for (const auto& c : cases) {
    int r = text::icompare(c.a, c.b);
    // Reduces the result to -1, 0 or 1, as its size does not matter.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(text::iequals(c.a, c.b), c.sign == 0) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(text::istarts_with("Proxy-Authenticate: NTLM", "proxy-authenticate"));
  EXPECT_FALSE(text::istarts_with("Pro", "proxy"));
  std::map<std::string, int, text::ILess> m;
  m["Services"] = 1;
  EXPECT_EQ(m.count("SERVICES"), 1u);
}

TEST(UniqueFd, ClosesOnResetAndEndButNotAfterRelease) {
  int a = ::open("/dev/null", O_RDONLY);
  int b = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd fa(a);
    UniqueFd moved(std::move(fa));
    EXPECT_FALSE(fa.valid());
    EXPECT_EQ(moved.get(), a);
    moved.reset(b);
    EXPECT_EQ(::fcntl(a, F_GETFD), -1);  // a closed by the reset
    EXPECT_NE(::fcntl(b, F_GETFD), -1);
  }
  // Checked before the next open, which could be given a freed number again.
  EXPECT_EQ(::fcntl(b, F_GETFD), -1);  // b closed at the end of its owner
  int c = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(c, 0);
  {
    UniqueFd fc(c);
    EXPECT_EQ(fc.release(), c);
  }
  // After release the descriptor outlives its former owner, and the test has to close it.
  EXPECT_NE(::fcntl(c, F_GETFD), -1);
  ::close(c);
}

}  // namespace
