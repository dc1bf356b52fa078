// Gateway trust in the service on Windows XP: the service shows its dialogs
// on the desktop itself. (The version class is read once per process, so
// these cases live in a program of their own.)
#include <gtest/gtest.h>

#include <string>

#include "foundation/os/yxos.h"
#include "platform/profile/profile.h"
#include "service/trust/gw_trust.h"
#include "tests/service/trust/trust_fixture.h"

namespace {

using namespace trusttest;

// The cases begin with a registry that reports version 5.1 and call lookup_gw with DAEMON_PLACE;
// an answer file plays the user, and the log shows what was displayed.
class GwTrustXp : public TrustTest {
 protected:
  void SetUp() override {
    TrustTest::SetUp();
    // These values must be in place before YxOsVersion is first called, since that reading holds
    // for the rest of the process.
    put_dword(reg::HKEY_LOCAL_MACHINE, plat::profile::kProfileKey, "MajorVersion", 5);
    put_dword(reg::HKEY_LOCAL_MACHINE, plat::profile::kProfileKey, "MinorVersion", 1);
    put_dword(reg::HKEY_LOCAL_MACHINE, plat::profile::kProfileKey, "BuildNumber", 2600);
    ASSERT_LT(YxOsVersion(), YX_OS_VISTA);
    // Zero is also below YX_OS_VISTA, so the comparison above would pass on it too.
    ASSERT_NE(YxOsVersion(), 0);
  }
  // Returns lookup_gw's result, 1 for an accepted gateway and 0 for a refused one. The reason code
  // goes to a local when the caller does not want it.
  int connect(const char* words, int status = 0, int* code = nullptr) {
    int local;
    return lookup_gw(kGw, words, nullptr, DAEMON_PLACE, 1, code ? code : &local, 1, status, nullptr, nullptr,
                     nullptr, 0);
  }
};

const char kQuestion[] =
    "You are about to open a secure channel to this gateway which is not your original gateway. Please press 'Yes' "
    "to continue, or 'No' to cancel the action";

TEST_F(GwTrustXp, FirstContactDialogWithoutWords) {
  answers("yes\n");
  int code = 0;
  EXPECT_EQ(connect(kWordsA, 0, &code), 1);
  EXPECT_EQ(code, 303);
  EXPECT_EQ(daemon(kGw, "--Fingerprint--"), kWordsA);
  // Fingerprint and application lines are hidden.
  EXPECT_TRUE(logged(std::string("desktop_ask: dialog 102 \"Zorquin Quillan\" [Yes/No, time-out 0 s]:\n"
                                 "You have reached Quillan gateway:\nGateway Identification:\ngw.quillan.test\n") +
                     kQuestion + "\n"))
      << log();
  EXPECT_EQ(questions(), 1);
}

TEST_F(GwTrustXp, WeakChainWarnsThenAsksWithTheWords) {
  // One line is used per dialog, in order: the first answers the message box, the second the
  // Yes/No dialog.
  answers("ok vulnerable to forgeries\nno\n");
  int code = 0;
  EXPECT_EQ(connect(kWordsA, 12345, &code), 0);
  EXPECT_EQ(code, 302);
  std::string text = log();
  size_t warning = text.find(
      "desktop_ask: message box \"Quillan - Security Warning\" [OK, time-out 0 s]:\n\nThe server presented a "
      "certificate that uses a security method vulnerable to forgeries.\nThe authenticity of this server cannot be "
      "guaranteed.\nYou are advised to contact your system administrator before continuing\n");
  size_t dialog = text.find(std::string("dialog 102 \"Zorquin Quillan\" [Yes/No, time-out 0 s]:\n"
                                        "You have reached Quillan gateway:\nGateway Identification:\ngw.quillan.test\n"
                                        "Root CA Fingerprint:\n") +
                            kWordsA + "\n" + kQuestion + "\n");
  // A text that is not found gives npos, the largest size_t, so without these checks a missing
  // dialog would still satisfy warning < dialog.
  ASSERT_NE(warning, std::string::npos) << text;
  ASSERT_NE(dialog, std::string::npos) << text;
  EXPECT_LT(warning, dialog);
  EXPECT_TRUE(logged("DisplayQuestion: md5 msgbox stat: 1"));
  EXPECT_EQ(answers_left(), "");
}

TEST_F(GwTrustXp, ChangedRootDialog) {
  // With other words already saved, the service shows dialog 103 in place of 102, and Yes replaces
  // the saved words.
  store_daemon(kGw, kWordsA);
  answers("yes\n");
  EXPECT_EQ(connect(kWordsB), 1);
  EXPECT_EQ(daemon(kGw, "--Fingerprint--"), kWordsB);
  EXPECT_TRUE(logged(std::string("dialog 103 \"Zorquin Quillan\" [Yes/No, time-out 0 s]:\n"
                                 "Gateway Identification:\ngw.quillan.test\nSaved Fingerprint:\n") +
                     kWordsA + "\nReceived Fingerprint:\n" + kWordsB +
                     "\nGateway's Fingerprint has changed. Press 'Yes' to update the fingerprint after verifying it "
                     "with your administrator, or 'No' to cancel connection\n"))
      << log();
}

// No answer file is configured, so nobody can reply. The result and the code 302 are those of a
// No, and no words are saved.
TEST_F(GwTrustXp, DialogThatCannotBeShownIsNo) {
  int code = 0;
  EXPECT_EQ(connect(kWordsA, 0, &code), 0);
  EXPECT_EQ(code, 302);
  EXPECT_TRUE(logged("DisplayQuestion: the question dialog 102 could not be shown"));
  EXPECT_EQ(daemon(kGw, "--Fingerprint--"), "(none)");
}

TEST_F(GwTrustXp, PictureFolderIsTheProgramsOwn) {
  answers("no\n");
  connect(kWordsA);
  std::string self = plat::desktop_first_module_path();
  // The newline after the folder pins its end: for a program at /a/b/prog the log must say /a/b
  // and nothing longer.
  EXPECT_TRUE(logged("DisplayQuestion: g_VellPath is " + self.substr(0, self.rfind('/')) + "\n")) << log();
}

}  // namespace
