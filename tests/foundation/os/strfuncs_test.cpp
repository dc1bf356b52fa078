/*
 * Checks two text helpers: one turns a dll name into its path in the system folder, the other
 * replaces %NAME% parts of a text. The path tests first ask for the length with a null buffer,
 * then pass a real buffer and look at both the result and the bytes written. The expansion tests
 * change the process environment, so their fixture takes SystemRoot out before each test and puts
 * it back afterwards.
 */
#include "foundation/os/strfuncs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/log/qxerror.h"
#include "foundation/os/expand_env.h"
#include "tests/support/state_root.h"

namespace {

class AddFullPathTest : public qtest::StateRootTest {};

TEST_F(AddFullPathTest, LengthThenPath) {
  const std::string expected = "C:\\Windows\\System32\\jsproxy.dll";
  size_t len = AddFullPath("jsproxy.dll", nullptr, 0);
  ASSERT_EQ(len, expected.size());
  // The length leaves out the NUL, hence len + 1 bytes. The 'x' filling makes the comparison below
  // fail unless the call writes the terminator itself.
  std::string buf(len + 1, 'x');
  EXPECT_EQ(AddFullPath("jsproxy.dll", buf.data(), buf.size()), len);
  EXPECT_STREQ(buf.c_str(), expected.c_str());
}

TEST_F(AddFullPathTest, Failures) {
  char buf[64];
  EXPECT_EQ(AddFullPath(nullptr, buf, sizeof(buf)), 0u);
  EXPECT_EQ(AddFullPath("", buf, sizeof(buf)), 0u);
  // A buffer one byte short (no room for the NUL) is refused untouched.
  size_t len = AddFullPath("wininet.dll", nullptr, 0);
  memset(buf, 'x', sizeof(buf));
  // The path has 31 characters (20 for the folder, 11 for the name) and needs 32 bytes, so an
  // offer of 31 must give 0.
  EXPECT_EQ(AddFullPath("wininet.dll", buf, len), 0u);
  for (size_t i = 0; i < sizeof(buf); i++) ASSERT_EQ(buf[i], 'x');
}

TEST_F(AddFullPathTest, LogLines) {
  QxSetTopicInfo("vosk_strfuncs", 5);
  char buf[64];
  testing::internal::CaptureStderr();
  AddFullPath("wininet.dll", buf, sizeof(buf));
  AddFullPath("", buf, sizeof(buf));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("AddFullPath: dll full path is C:\\Windows\\System32\\wininet.dll\n"), std::string::npos) << err;
  EXPECT_NE(err.find("AddFullPath: no source dll name!\n"), std::string::npos) << err;
  QxResetTopics();
}

class ExpandEnv : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    const char* v = getenv("SystemRoot");
    if (v) saved_ = v, had_ = true;
    // The environment is looked up first, so a SystemRoot left set here would hide the folder
    // fallback.
    unsetenv("SystemRoot");
  }
  void TearDown() override {
    if (had_) setenv("SystemRoot", saved_.c_str(), 1);
    else unsetenv("SystemRoot");
    unsetenv("QX_EXPAND_TEST");
  }
  std::string saved_;
  // Tells a variable that was unset from one set to an empty value.
  bool had_ = false;
};

TEST_F(ExpandEnv, VariablesAndFolderFallback) {
  // Not in the Linux environment: the Windows folder variable.
  EXPECT_STREQ(YxExpandEnv("%SystemRoot%\\drivers\\etc"), "C:\\Windows\\drivers\\etc");
  // The process environment comes first.
  setenv("SystemRoot", "D:\\WinNT", 1);
  EXPECT_STREQ(YxExpandEnv("%SystemRoot%\\drivers\\etc"), "D:\\WinNT\\drivers\\etc");
  setenv("QX_EXPAND_TEST", "v", 1);
  EXPECT_STREQ(YxExpandEnv("a%QX_EXPAND_TEST%b%QX_EXPAND_TEST%%QX_EXPAND_TEST%"), "avbvv");
}

TEST_F(ExpandEnv, UnsetUnclosedAndLong) {
  struct {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"a%QX_NO_SUCH_VARIABLE%b", "ab"},  // unset: nothing
      {"x%abc", "x"},                     // unclosed: the rest is dropped
      {"x%abc%%", "x"},
      {"%%", ""},
      {"", ""},
      {"plain", "plain"},
  };
  for (auto& c : cases) EXPECT_STREQ(YxExpandEnv(c.text), c.expanded) << c.text;
  EXPECT_STREQ(YxExpandEnv(nullptr), "");

  // The result is cut at 1023 characters, also inside a variable's value.
  std::string longtext(2000, 'q');
  EXPECT_EQ(std::string(YxExpandEnv(longtext.c_str())), std::string(1023, 'q'));
  setenv("QX_EXPAND_TEST", std::string(600, 'v').c_str(), 1);
  // Two values of 600 make 1200 characters: 423 of the second still fit, and "tail" is lost.
  std::string twice = YxExpandEnv("%QX_EXPAND_TEST%%QX_EXPAND_TEST%tail");
  EXPECT_EQ(twice, std::string(1023, 'v'));
}

}  // namespace
