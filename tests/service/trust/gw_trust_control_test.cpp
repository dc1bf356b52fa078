// Gateway trust in the web control's build: applications and addresses
// approved per gateway in the per-user store, asked in dialogs.
#include <gtest/gtest.h>

#include <string>

#include "service/trust/gw_trust.h"
#include "tests/service/trust/trust_fixture.h"

namespace {

using namespace trusttest;

const char kApp[] = "C:\\Program Files\\Tools\\tool.exe";
// A module path whose folder holds the dialog's picture (the path less its
// last 13 characters).
const char kModule[] = "C:\\Zorquin\\Quillan\\quillan1.ocx";

// The fixture drives lookup_gw with GUI_PLACE and reads the outcome back from HKEY_CURRENT_USER.
// approve and app_value both default to the gateway kGw, so a test that approves for another CN
// has to name that CN in both.
class GwTrustControl : public TrustTest {
 protected:
  // The launcher's question for an application or an address.
  int approve(const char* application, int is_url = 0, int* code = nullptr, const char* cn = kGw) {
    // Receives the code when the caller passes no pointer of its own, so lookup_gw gets a valid
    // address either way.
    int local;
    // No root words are passed, and with 0 as the fifth argument that is no error: only the
    // application is decided. The service tests pass 1 there and expect code 305 for missing
    // words.
    return lookup_gw(cn, nullptr, application, GUI_PLACE, 0, code ? code : &local, 1, 0, nullptr, nullptr, kModule,
                     is_url);
  }
  std::string app_value(const char* application, const char* cn = kGw) {
    // The application is the value's name, taken as it is with its backslashes. The CN is part of
    // the key path, so a CN with special characters must be given here in its escaped form, such
    // as "a%5Cb".
    return stored(reg::HKEY_CURRENT_USER, std::string(kGui) + cn, application);
  }
};

// An approved application does not stand in for the gateway's root: with
// root words not yet stored the first-contact question is still asked, and
// the words are kept after a yes. (The per-user store that holds the
// approval is writable from low integrity.)
TEST_F(GwTrustControl, ApprovedApplicationStillAsksAboutAnUnknownRoot) {
  // The approval is stored before the lookup, so the one question counted below can only be about
  // the root.
  ASSERT_EQ(app_reg_cmd(kApp, kGw, APP_REG_SET, nullptr), 1);
  answers("yes\n");
  int code = 0;
  EXPECT_EQ(lookup_gw(kGw, kWordsA, kApp, GUI_PLACE, 0, &code, 1, 1, nullptr, nullptr, kModule, 0), 1);
  EXPECT_EQ(code, 303);
  EXPECT_EQ(questions(), 1);
  EXPECT_EQ(stored(reg::HKEY_CURRENT_USER, std::string(kGui) + kGw, "--Fingerprint--"), kWordsA);
}

TEST_F(GwTrustControl, ApplicationIsAskedOnceAndApproved) {
  answers("yes\n");
  int code = 0;
  EXPECT_EQ(approve(kApp, 0, &code), 1);
  EXPECT_EQ(code, 303);
  EXPECT_EQ(app_value(kApp), "--OktoRun--");
  EXPECT_TRUE(logged(std::string("dialog 102 \"Zorquin Quillan\" [Yes/No, time-out 0 s]:\n"
                                 "Are you sure you want to run the following application?\nGateway Identification:\n"
                                 "gw.quillan.test\nIf you were not expecting this application to run press \"No\".\n") +
                     kApp + "\n"))
      << log();
  EXPECT_TRUE(logged("lookup_gw: Application C:\\Program Files\\Tools\\tool.exe currently not approved for CN "
                     "gw.quillan.test, asking user..."));
  // The single "yes" was used up by the first call, so this acceptance can come only from the
  // stored value, and the count of questions stays at 1.
  EXPECT_EQ(approve(kApp, 0, &code), 1);
  EXPECT_EQ(code, 303);
  EXPECT_EQ(questions(), 1);
  EXPECT_TRUE(logged(std::string("lookup_gw: Key ") + kApp + " found under accepted_cn\\gw.quillan.test"));
  // Approval belongs to the gateway.
  answers("no\n");
  // The same application is approved for kGw by now, yet under "other.test" it is asked about
  // again and the "no" decides.
  EXPECT_EQ(approve(kApp, 0, &code, "other.test"), 0);
  EXPECT_EQ(code, 302);
}

TEST_F(GwTrustControl, RefusedOrUnshownApplicationIsNotApproved) {
  int code = 0;
  // No answer has been queued, so the dialog cannot be shown. That counts as a refusal and gives
  // the same code, 302, as a real "no" below; only the log tells the two apart.
  EXPECT_EQ(approve(kApp, 0, &code), 0);
  EXPECT_EQ(code, 302);
  EXPECT_TRUE(logged("DisplayQuestion: the question dialog 102 could not be shown"));
  answers("no\n");
  EXPECT_EQ(approve(kApp, 0, &code), 0);
  EXPECT_EQ(code, 302);
  EXPECT_EQ(app_value(kApp), "(none)");
}

TEST_F(GwTrustControl, AddressAskedWithItsOwnPrompt) {
  answers("yes\n");
  const char url[] = "https://portal.example/app?x=1";
  EXPECT_EQ(approve(url, 1), 1);
  EXPECT_TRUE(logged("Are you sure you want to run the following url?\nGateway Identification:"));
  // The approval of an address is kept like that of an application, under its full text as the
  // value name, so the query finds it without being told that it is an address.
  EXPECT_EQ(app_reg_cmd(url, kGw, APP_REG_QUERY, nullptr), 1);
}

// Names are approved whole: two long names that share their first 255
// characters are two applications.
TEST_F(GwTrustControl, LongNamesAreApprovedWhole) {
  // The two names share 3 + 300 + 1 = 304 characters and differ only after that. If names were cut
  // at 255, the approval of the first would cover the second, which would return 1 with one
  // question asked instead of two.
  std::string a = "C:\\" + std::string(300, 'a') + "\\one.exe";
  std::string b = "C:\\" + std::string(300, 'a') + "\\two.exe";
  answers("yes\nno\n");
  EXPECT_EQ(approve(a.c_str()), 1);
  EXPECT_EQ(app_value(a.c_str()), "--OktoRun--");
  EXPECT_EQ(approve(b.c_str()), 0);
  EXPECT_EQ(questions(), 2);
}

TEST_F(GwTrustControl, FailedApprovalWriteIsNo) {
  // A value name longer than the registry holds.
  std::string huge(16384, 'x');
  // The user agrees, so the refusal below comes from the store alone: 16384 characters is one more
  // than a registry value name may have. Code 403 keeps this apart from the user's own "no", which
  // is 302.
  answers("yes\n");
  int code = 0;
  EXPECT_EQ(approve(huge.c_str(), 0, &code), 0);
  EXPECT_EQ(code, 403);
  EXPECT_TRUE(logged("lookup_gw: [SEVERE] Failed to add the given application to the registry"));
}

TEST_F(GwTrustControl, StoreValuesAreNoApplications) {
  // The value really exists under the gateway's key, so a check that looked only for a value of
  // that name would take "--Fingerprint--" for an approved application.
  put_string(reg::HKEY_CURRENT_USER, std::string(kGui) + kGw, "--Fingerprint--", kWordsA);
  answers("yes\n");
  int code = 0;
  EXPECT_EQ(approve("--Fingerprint--", 0, &code), 0);
  // The lower-case spelling is refused too, because registry value names do not depend on case and
  // this one would reach "--MD5--".
  EXPECT_EQ(approve("--md5--", 0, &code), 0);
  EXPECT_EQ(app_reg_cmd("--Fingerprint--", kGw, APP_REG_QUERY, nullptr), 0);
  // Setting this name as an application would replace the gateway's root words; the next check
  // shows that they survived.
  EXPECT_EQ(app_reg_cmd("--Fingerprint--", kGw, APP_REG_SET, "--Other--"), 0);
  EXPECT_EQ(app_value("--Fingerprint--"), kWordsA);
  EXPECT_EQ(questions(), 0);
}

TEST_F(GwTrustControl, GatewayAndApplicationTogether) {
  answers("yes\n");
  int code = 0;
  // One dialog covers both decisions: a single "yes" stores the root words and the application's
  // approval.
  EXPECT_EQ(lookup_gw(kGw, kWordsA, kApp, GUI_PLACE, 0, &code, 1, 1, nullptr, nullptr, kModule, 0), 1);
  EXPECT_TRUE(logged(std::string("You have reached Quillan gateway:\nGateway Identification:\ngw.quillan.test\n"
                                 "Root CA Fingerprint:\n") +
                     kWordsA + "\nYou are about to open a secure channel"));
  EXPECT_TRUE(logged(std::string("to cancel the action\nand run application:\n") + kApp + "\n"));
  EXPECT_EQ(stored(reg::HKEY_CURRENT_USER, std::string(kGui) + kGw, "--Fingerprint--"), kWordsA);
  EXPECT_EQ(app_value(kApp), "--OktoRun--");
  // Both known: nothing asked.
  EXPECT_EQ(lookup_gw(kGw, kWordsA, kApp, GUI_PLACE, 0, &code, 1, 1, nullptr, nullptr, kModule, 0), 1);
  EXPECT_EQ(questions(), 1);
}

TEST_F(GwTrustControl, PictureFromTheModuleFolder) {
  qtest::write_file(root() + "/c/Zorquin/Quillan/quillan.bmp", "BM");
  answers("no\nno\n");
  // kModule less its last 13 characters ("\quillan1.ocx") is C:\Zorquin\Quillan, where the picture
  // is looked for. The answer does not matter here, only the logged path.
  approve(kApp);
  EXPECT_TRUE(logged("dialog 102 control 1006 shows C:\\Zorquin\\Quillan\\quillan.bmp"));
  // The older picture is still in place, so the check below shows that new_quillan.bmp is
  // preferred when both exist.
  qtest::write_file(root() + "/c/Zorquin/Quillan/new_quillan.bmp", "BM");
  approve(kApp);
  EXPECT_TRUE(logged("dialog 102 control 1006 shows C:\\Zorquin\\Quillan\\new_quillan.bmp"));
}

TEST_F(GwTrustControl, AppRegCmdModes) {
  EXPECT_EQ(app_reg_cmd(kApp, kGw, APP_REG_QUERY, nullptr), 0);
  EXPECT_TRUE(logged(std::string("app_reg_cmd: Key ") + kApp + " not found "));
  // With null as the data the default mark "--OktoRun--" is stored; a given text such as
  // "--Other--" below is stored instead.
  EXPECT_EQ(app_reg_cmd(kApp, kGw, APP_REG_SET, nullptr), 1);
  EXPECT_EQ(app_value(kApp), "--OktoRun--");
  EXPECT_TRUE(logged(std::string("app_reg_cmd: Application ") + kApp + " added successfully"));
  EXPECT_EQ(app_reg_cmd("notepad", kGw, APP_REG_SET, "--Other--"), 1);
  EXPECT_EQ(app_value("notepad"), "--Other--");
  // The query looks for the value's presence and not its content, so "--Other--" counts as found
  // as well.
  EXPECT_EQ(app_reg_cmd("notepad", kGw, APP_REG_QUERY, nullptr), 1);
  EXPECT_TRUE(logged("app_reg_cmd: Key notepad found under accepted_cn\\gw.quillan.test"));
  // A mode that is neither query nor set returns 0, the same result as "not found", so only the
  // log shows the wrong call.
  EXPECT_EQ(app_reg_cmd("notepad", kGw, 2, nullptr), 0);
  EXPECT_TRUE(logged("app_reg_cmd: bad mode"));
  EXPECT_EQ(app_reg_cmd(std::string(16384, 'x').c_str(), kGw, APP_REG_SET, nullptr), 0);
  EXPECT_TRUE(logged("app_reg_cmd: failed to set key xxx"));
  EXPECT_EQ(app_reg_cmd(kApp, "", APP_REG_SET, nullptr), 0);
  EXPECT_EQ(app_reg_cmd(nullptr, kGw, APP_REG_SET, nullptr), 0);
  // The CN is one key name here too.
  EXPECT_EQ(app_reg_cmd("notepad", "a\\b", APP_REG_SET, nullptr), 1);
  EXPECT_EQ(app_value("notepad", "a%5Cb"), "--OktoRun--");
}

}  // namespace
