// Gateway trust in the service, on the default Windows 7 profile: questions go
// to the user's session as messages.
#include "service/trust/gw_trust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/service/trust/trust_fixture.h"

namespace {

using namespace trusttest;

// Calls go the way of a TLS link in the service: DAEMON_PLACE, with no application and no module
// path. What was decided is then read back from the service's store with daemon(), and what was
// asked from the log.
class GwTrust : public TrustTest {
 protected:
  // The TLS link's call after a handshake.
  int connect(const char* cn, const char* words, int status = 0, int* code = nullptr, int may_ask = 1) {
    int local;
    return lookup_gw(cn, words, nullptr, DAEMON_PLACE, 1, code ? code : &local, may_ask, status, nullptr, nullptr,
                     nullptr, 0);
  }
};

// The question for a new gateway whose chain verified (status 0). It does not show the root words;
// those appear when the status is not 0.
const char kFirstContact[] =
    "You have reached Quillan gateway:\nCN: gw.quillan.test\nYou are about to open a secure channel to this gateway "
    "which is not your original gateway. Please press 'Yes' to continue, or 'No' to cancel the action";
// Added to the question for a weak chain. It starts with a line break, and the text before it ends
// with one, so an empty line separates the two.
const char kWarning[] =
    "\nThe server presented a certificate that uses a security method vulnerable to forgeries.\nThe authenticity "
    "of this server cannot be guaranteed.\nYou are advised to contact your system administrator before continuing";

// Stops in mid-sentence so that it can serve as the beginning of a longer question. Cases that
// check more of the text add the rest themselves.
std::string first_contact_with_words(const char* words) {
  return std::string("You have reached Quillan gateway:\nCN: gw.quillan.test\nFingerprint: ") + words +
         "\nYou are about to open";
}
// Ends with the line break that follows the new words, so kWarning can be added directly for a
// changed root on a weak chain.
std::string changed(const char* old_words, const char* new_words) {
  return std::string("Gateway's Fingerprint has changed. Press 'Yes' to update the fingerprint after verifying it "
                     "with your administrator, or 'No' to cancel connection\nCN: gw.quillan.test\nOld Fingerprint: ") +
         old_words + "\nNew Fingerprint: " + new_words + "\n";
}

// The longest CN that is looked up. A registry key name holds at most 255 characters, so even
// after a "yes" nothing can be stored and the result is code 403; one character more is rejected
// with 306 before any question.
const std::string kCn256(256, 'c');
const std::string kCn257(257, 'c');
// The longest fingerprint accepted. Its last character differs from the others, so a copy that
// loses the end does not compare equal; 256 characters are rejected with 307.
const std::string kWords255 = std::string(254, 'W') + "Z";
const std::string kWords256(256, 'W');

// One connection: what the store held, what the user answers, what comes out.
TEST_F(GwTrust, DecisionTable) {
  struct Case {
    const char* what;
    const char* stored_words;  // null: the gateway is new
    long stored_md5;           // -1: none
    const char* cn;
    const char* words;
    // The cases use three values: 0 for a verified chain, 1 for one that did not verify, which
    // only adds the words to a first-contact question, and 12345 for a weak chain, which also
    // needs an approval stored as "--MD5--".
    int status;
    int may_ask;
    const char* answers;  // null: nobody at the desktop
    int want;
    int want_code;
    const char* want_words;  // null: none stored
    const char* want_md5;
    // Only the beginning of the message is compared, so a case may give a shortened text.
    std::string asked;  // the question's text; empty: none asked
  } cases[] = {
      {"first contact, yes", nullptr, -1, kGw, kWordsA, 0, 1, "yes\n", 1, 303, kWordsA, "(none)", kFirstContact},
      {"first contact, no", nullptr, -1, kGw, kWordsA, 0, 1, "no\n", 0, 302, nullptr, "(none)", kFirstContact},
      {"first contact, time-out", nullptr, -1, kGw, kWordsA, 0, 1, "timeout\n", 0, 302, nullptr, "(none)",
       kFirstContact},
      {"first contact, chain not verified: words shown", nullptr, -1, kGw, kWordsA, 1, 1, "yes\n", 1, 303, kWordsA,
       "(none)", first_contact_with_words(kWordsA) + " a secure channel"},
      {"first contact, nobody at the desktop", nullptr, -1, kGw, kWordsA, 0, 1, nullptr, 0, 302, nullptr, "(none)",
       kFirstContact},
      {"first contact, answer meant for another question", nullptr, -1, kGw, kWordsA, 0, 1,
       "yes Fingerprint has changed\n", 0, 302, nullptr, "(none)", kFirstContact},
      {"first contact, asking not allowed", nullptr, -1, kGw, kWordsA, 0, 0, "yes\n", 0, 302, nullptr, "(none)", ""},
      {"known root", kWordsA, -1, kGw, kWordsA, 0, 1, "yes\n", 1, 303, kWordsA, "(none)", ""},
      {"known root, chain not verified", kWordsA, -1, kGw, kWordsA, 1, 1, "yes\n", 1, 303, kWordsA, "(none)", ""},
      {"changed root, yes", kWordsA, -1, kGw, kWordsB, 0, 1, "yes\n", 1, 303, kWordsB, "(none)",
       changed(kWordsA, kWordsB)},
      {"changed root, no", kWordsA, -1, kGw, kWordsB, 0, 1, "no\n", 0, 302, kWordsA, "(none)",
       changed(kWordsA, kWordsB)},
      {"changed root, asking not allowed", kWordsA, -1, kGw, kWordsB, 0, 0, "yes\n", 0, 302, kWordsA, "(none)", ""},
      {"weak chain, root known without approval", kWordsA, -1, kGw, kWordsA, 12345, 1, "yes\n", 1, 303, kWordsA, "1",
       first_contact_with_words(kWordsA) + " a secure channel to this gateway which is not your original gateway. "
                                           "Please press 'Yes' to continue, or 'No' to cancel the action\n" +
           kWarning},
      {"weak chain, new gateway, no", nullptr, -1, kGw, kWordsA, 12345, 1, "no\n", 0, 302, nullptr, "(none)",
       first_contact_with_words(kWordsA)},
      {"weak chain approved before", kWordsA, 1, kGw, kWordsA, 12345, 1, "yes\n", 1, 303, kWordsA, "1", ""},
      {"weak chain approval withdrawn (0)", kWordsA, 0, kGw, kWordsA, 12345, 1, "yes\n", 1, 303, kWordsA, "1",
       first_contact_with_words(kWordsA)},
      {"weak chain approved, changed root", kWordsA, 1, kGw, kWordsB, 12345, 1, "yes\n", 1, 303, kWordsB, "1",
       changed(kWordsA, kWordsB) + kWarning},
      {"CN of 256 characters is looked up; its key cannot be kept", nullptr, -1, kCn256.c_str(), kWordsA, 0, 1,
       "yes\n", 0, 403, nullptr, "(none)", "You have reached Quillan gateway:\nCN: " + kCn256 + "\n"},
      {"CN of 257 characters", nullptr, -1, kCn257.c_str(), kWordsA, 0, 1, "yes\n", 0, 306, nullptr, "(none)", ""},
      {"empty CN", nullptr, -1, "", kWordsA, 0, 1, "yes\n", 0, 304, nullptr, "(none)", ""},
      {"no CN", nullptr, -1, nullptr, kWordsA, 0, 1, "yes\n", 0, 304, nullptr, "(none)", ""},
      {"empty fingerprint", nullptr, -1, kGw, "", 0, 1, "yes\n", 0, 305, nullptr, "(none)", ""},
      {"no fingerprint", nullptr, -1, kGw, nullptr, 0, 1, "yes\n", 0, 305, nullptr, "(none)", ""},
      {"fingerprint of 255 characters", nullptr, -1, kGw, kWords255.c_str(), 1, 1, "yes\n", 1, 303,
       kWords255.c_str(), "(none)", first_contact_with_words(kWords255.c_str())},
      {"fingerprint of 256 characters", nullptr, -1, kGw, kWords256.c_str(), 1, 1, "yes\n", 0, 307, nullptr,
       "(none)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with an empty store and no queued answers, so the order of the table does
    // not matter.
    qtest::StateRoot fresh;
    ASSERT_EQ(QxSetLog((fresh.path() + "/case.log").c_str()), 1);
    // The fixture's log_ has to name the file that QxSetLog has just opened, or the log checks
    // below would not see this case's lines.
    log_ = fresh.path() + "/case.log";
    if (c.stored_words) store_daemon(c.cn, c.stored_words, c.stored_md5);
    // Without this call nobody is at the desktop, which is a different case from an empty or
    // unsuitable answer.
    if (c.answers) answers(c.answers);
    // Not one of the codes in the table, so a path that leaves the code unset fails the
    // comparison.
    int code = -1;
    EXPECT_EQ(connect(c.cn, c.words, c.status, &code, c.may_ask), c.want);
    EXPECT_EQ(code, c.want_code);
    // A null, empty or overlong CN is turned down before the store is used, and a null one could
    // not be passed on as a string either. For the CN of 256 characters the check confirms that
    // nothing was kept.
    if (c.cn && *c.cn && std::string(c.cn).size() <= 256) {
      EXPECT_EQ(daemon(c.cn, "--Fingerprint--"), c.want_words ? c.want_words : "(none)");
      EXPECT_EQ(daemon(c.cn, "--MD5--"), c.want_md5);
    }
    if (c.asked.empty()) {
      EXPECT_EQ(questions(), 0) << log();
      // When nothing should be asked, the queued answer must still be there unchanged, which shows
      // that no answer was taken.
      if (c.answers) {
        EXPECT_EQ(answers_left(), c.answers);
      }
    } else {
      EXPECT_EQ(questions(), 1) << log();
      EXPECT_TRUE(logged("session 1 message \"Quillan\" [Yes/No, time-out 60 s]:\n" + c.asked)) << log();
    }
  }
}

TEST_F(GwTrust, FirstContactIsAskedOnce) {
  answers("yes\n");
  int code = 0;
  EXPECT_EQ(connect(kGw, kWordsA, 0, &code), 1);
  EXPECT_EQ(code, 303);
  // Only one answer was queued, so this second acceptance rests on the words stored by the first
  // call.
  EXPECT_EQ(connect(kGw, kWordsA, 0, &code), 1);
  EXPECT_EQ(code, 303);
  EXPECT_EQ(questions(), 1);
  EXPECT_TRUE(logged("lookup_gw: Fingerprints match (" + std::string(kWordsA) + ")"));
  EXPECT_TRUE(logged("lookup_gw: User pressed YES/OK"));
}

TEST_F(GwTrust, WeakChainIsAskedOnceAndBothValuesKept) {
  // The words are known but no approval of a weak chain is stored. Matching words alone therefore
  // do not avoid the question when the status is 12345.
  store_daemon(kGw, kWordsA);
  answers("yes\n");
  EXPECT_EQ(connect(kGw, kWordsA, 12345), 1);
  EXPECT_EQ(daemon(kGw, "--MD5--"), "1");
  EXPECT_TRUE(logged("lookup_gw: md5_ca - 1 "));
  // The 0 is the registry's success status, not the value stored, which is 1.
  EXPECT_TRUE(logged("lookup_gw: md5 registry set stat: 0"));
  EXPECT_EQ(connect(kGw, kWordsA, 12345), 1);
  EXPECT_TRUE(logged("lookup_gw: MD5 approved"));
  EXPECT_EQ(questions(), 1);
  // A sound chain needs no approval.
  EXPECT_EQ(connect(kGw, kWordsA, 0), 1);
  EXPECT_EQ(questions(), 1);
}

TEST_F(GwTrust, LogsTheCall) {
  answers("no\n");
  connect(kGw, kWordsA);
  EXPECT_TRUE(logged("lookup_gw: md5_ca - 0 "));
  EXPECT_TRUE(logged("lookup_gw: Entered, reg_place is DAEMON_PLACE\n"));
  EXPECT_TRUE(logged("lookup_gw: gw='gw.quillan.test', CA fingerprint='" + std::string(kWordsA) + "', appname='(null)'"));
  EXPECT_TRUE(logged("lookup_gw: User pressed NO/Cancel"));
  EXPECT_TRUE(logged("getSessionId: SessionID 1 is active"));
  int code = 0;
  lookup_gw(nullptr, kWordsA, nullptr, DAEMON_PLACE, 1, &code, 1, 0, nullptr, nullptr, nullptr, 0);
  EXPECT_TRUE(logged("lookup_gw: cn is not provided. Failed to look up CN. Exiting"));
  lookup_gw("", kWordsA, nullptr, DAEMON_PLACE, 1, &code, 1, 0, nullptr, nullptr, nullptr, 0);
  EXPECT_TRUE(logged("lookup_gw: cn is empty. Failed to look up CN. Exiting"));
  // The "no" above left nothing stored, so the words have to be put there first for the next call
  // to reach the comparison with different ones.
  store_daemon(kGw, kWordsA);
  answers("no\n");
  connect(kGw, kWordsB);
  EXPECT_TRUE(logged("lookup_gw: Fingerprints DO NOT match, given (" + std::string(kWordsB) + "), stored (" +
                     kWordsA + ")"));
  EXPECT_TRUE(logged("lookup_gw: User DID NOT confirm Fingerprint change"));
}

// A decision that cannot be kept is no: neither accepted nor reported as
// accepted.
TEST_F(GwTrust, FailedRegistryWriteIsNotAccepted) {
  refuse_value_writes("--Fingerprint--");
  answers("yes\nyes\nyes\n");
  int code = 0;
  // The user says yes, but the result is still 0. Code 403 tells the caller that the store failed,
  // where 302 would mean that the user refused.
  EXPECT_EQ(connect(kGw, kWordsA, 0, &code), 0);
  EXPECT_EQ(code, 403);
  EXPECT_TRUE(logged("lookup_gw: [SEVERE] Failed to add Gateway Fingerprint to the registry"));
  EXPECT_EQ(daemon(kGw, "--Fingerprint--"), "(none)");

  // A changed root that the user confirms but that cannot be kept.
  {
    qtest::StateRoot fresh;
    // The words must be stored before writes of "--Fingerprint--" are refused, because this helper
    // writes the same value.
    store_daemon(kGw, kWordsA);
    refuse_value_writes("--Fingerprint--");
    answers("yes\n");
    EXPECT_EQ(connect(kGw, kWordsB, 0, &code), 0);
    EXPECT_EQ(code, 403);
    // The old words stay, so a later connection is again compared with the root that was trusted
    // before.
    EXPECT_EQ(daemon(kGw, "--Fingerprint--"), kWordsA);
  }
  // The weak-chain approval that cannot be kept: the words are not kept
  // either.
  {
    qtest::StateRoot fresh;
    // Only the approval is refused; the words could have been written. Their absence below shows
    // that the two are kept together or not at all.
    refuse_value_writes("--MD5--");
    answers("yes\n");
    EXPECT_EQ(connect(kGw, kWordsA, 12345, &code), 0);
    EXPECT_EQ(code, 403);
    EXPECT_EQ(daemon(kGw, "--Fingerprint--"), "(none)");
  }
}

// A CN is one key name: no CN reaches another CN's values.
TEST_F(GwTrust, CnIsOneKeyName) {
  answers("yes\nyes\nyes\nyes\n");
  EXPECT_EQ(connect("gw\\evil", kWordsA), 1);
  EXPECT_EQ(stored(reg::HKEY_LOCAL_MACHINE, std::string(kService) + "gw%5Cevil", "--Fingerprint--"), kWordsA);
  // Had the backslash been taken as a path separator, the words would lie in a key "evil" below
  // "gw", and "gw" would exist.
  EXPECT_FALSE(key_exists(reg::HKEY_LOCAL_MACHINE, std::string(kService) + "gw"));

  // A trailing backslash would otherwise name the key of the CN before it.
  store_daemon("trusted.test", kWordsA);
  // A new call to answers replaces what is left of the queue: three of the four "yes" lines above
  // are unused, and still the next question gets "no".
  answers("no\n");
  int code = 0;
  // The words equal those stored for "trusted.test". If the CN reached that key, this would return
  // 1 without a question; 302 shows that it was treated as a new gateway.
  EXPECT_EQ(connect("trusted.test\\", kWordsA, 0, &code), 0);
  EXPECT_EQ(code, 302);
  EXPECT_TRUE(logged("CN: trusted.test\\\n"));

  // Escaping keeps distinct CNs apart.
  answers("yes\n");
  // The percent sign is escaped as well, so "a%5Cb" becomes "a%255Cb". The CN "a\b" below becomes
  // "a%5Cb", another key, and is asked about even though its words are the same. Without that step
  // both would share one key.
  EXPECT_EQ(connect("a%5Cb", kWordsB), 1);
  EXPECT_EQ(stored(reg::HKEY_LOCAL_MACHINE, std::string(kService) + "a%255Cb", "--Fingerprint--"), kWordsB);
  answers("no\n");
  EXPECT_EQ(connect("a\\b", kWordsB), 0);

  // The returned path is the caller's to release with free, as is done after each check here.
  char* path = gw_cn_key_path("x\\y%z");
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path, "accepted_cn\\x%5Cy%25z");
  std::free(path);
  path = gw_cn_key_path("gw.quillan.test");
  EXPECT_STREQ(path, "accepted_cn\\gw.quillan.test");
  std::free(path);
}

TEST_F(GwTrust, PlacesOfTheStore) {
  answers("yes\nyes\n");
  int code = 0;
  // The same CN is decided separately in each store: this "yes" lands in the per-user store and
  // leaves the service's store empty.
  EXPECT_EQ(lookup_gw(kGw, kWordsA, nullptr, GUI_PLACE, 1, &code, 1, 0, nullptr, nullptr, nullptr, 0), 1);
  EXPECT_EQ(stored(reg::HKEY_CURRENT_USER, std::string(kGui) + kGw, "--Fingerprint--"), kWordsA);
  EXPECT_EQ(daemon(kGw, "--Fingerprint--"), "(none)");
  EXPECT_TRUE(logged("lookup_gw: Entered, reg_place is GUI_PLACE"));
  // A place that is not known, here 7, falls back to the service's store. The gateway is new
  // there, so this is a first contact and not a changed root, although the per-user store holds
  // other words.
  EXPECT_EQ(lookup_gw(kGw, kWordsB, nullptr, 7, 1, &code, 1, 0, nullptr, nullptr, nullptr, 0), 1);
  EXPECT_EQ(daemon(kGw, "--Fingerprint--"), kWordsB);
  EXPECT_TRUE(logged("lookup_gw: Entered, reg_place is DAEMON_PLACE(default)"));
}

TEST_F(GwTrust, SessionOfTheQuestion) {
  answers("no\n");
  // With answers queued somebody is at the console, which is session 1 by default. In the last
  // block of this test nothing is queued and the result is 0.
  EXPECT_EQ(getSessionId(), 1);
  // Moves the console to session 3; the question must follow it there instead of going to a fixed
  // session.
  put_dword(reg::HKEY_LOCAL_MACHINE, plat::kDesktopKey, "ConsoleSession", 3);
  EXPECT_EQ(getSessionId(), 3);
  EXPECT_EQ(connect(kGw, kWordsA), 0);
  EXPECT_TRUE(logged("session 3 message \"Quillan\""));
  EXPECT_EQ(answers_left(), "");

  // Enumeration fails: session 1 is tried, and cannot be reached either.
  put_string(reg::HKEY_LOCAL_MACHINE, plat::kDesktopKey, "ConsoleSession", "3");
  answers("yes\n");
  // 0 stands both for a failed enumeration and for no active session. DisplayQuestion then tries
  // session 1 in either case.
  EXPECT_EQ(getSessionId(), 0);
  EXPECT_TRUE(logged("getSessionId: WTSEnumerateSessions failed with error 13"));
  EXPECT_EQ(connect(kGw, kWordsA), 0);
  EXPECT_TRUE(logged("DisplayQuestion: could not send the question to session 1"));
  // The question never reached anyone, so the "yes" is not used up and cannot turn the failure
  // into an acceptance.
  EXPECT_EQ(answers_left(), "yes\n");

  // The console in session 0 counts as none found: session 1 is tried,
  // which does not exist.
  put_dword(reg::HKEY_LOCAL_MACHINE, plat::kDesktopKey, "ConsoleSession", 0);
  // The enumeration itself works here and finds session 0 active, but that number is also the one
  // for "none found", so the caller cannot tell them apart.
  EXPECT_EQ(getSessionId(), 0);
  EXPECT_TRUE(logged("getSessionId: SessionID 0 is active"));
  EXPECT_EQ(connect(kGw, kWordsA), 0);
  EXPECT_TRUE(logged("session 1 message \"Quillan\""));
  EXPECT_TRUE(logged("desktop_ask: answer no such session"));
  EXPECT_EQ(answers_left(), "yes\n");

  // Nobody logged on: no active session.
  {
    qtest::StateRoot fresh;
    EXPECT_EQ(getSessionId(), 0);
  }
}

TEST_F(GwTrust, BadPurposeIsNo) {
  answers("yes\n");
  gw_question q;
  q.purpose = 3;
  // An unknown purpose is turned down before a question is sent: the result is 0, and the queued
  // "yes" is left untouched.
  EXPECT_EQ(DisplayQuestion(&q, 1, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(logged("DisplayQuestion: [SEVERE] Bad purpose passed. Cannot verify gateway/fingerprint"));
  EXPECT_EQ(answers_left(), "yes\n");
}

TEST_F(GwTrust, CleanAllCnsErasesTheServiceStore) {
  store_daemon("one", kWordsA);
  store_daemon("two", kWordsB, 1);
  // A key with keys of its own below it. Windows does not delete such a key in one plain call, so
  // the erase has to work its way down to the deepest level first.
  put_string(reg::HKEY_LOCAL_MACHINE, std::string(kService) + "three\\deeper\\deepest", "x", "y");
  put_string(reg::HKEY_CURRENT_USER, std::string(kGui) + "one", "--Fingerprint--", kWordsA);
  EXPECT_EQ(clean_all_cns(), 0);
  EXPECT_FALSE(key_exists(reg::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ZQQuillan\\accepted_cn"));
  // The erase takes accepted_cn itself and stops there; the service's own key above it must
  // survive.
  EXPECT_TRUE(key_exists(reg::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ZQQuillan"));
  // The per-user store belongs to the user's approvals and is not touched, even for a CN that was
  // erased from the service.
  EXPECT_EQ(stored(reg::HKEY_CURRENT_USER, std::string(kGui) + "one", "--Fingerprint--"), kWordsA);
  EXPECT_TRUE(logged("clean_all_cns: Erasing all CNs from registry. "));
  EXPECT_TRUE(logged("clean_all_cns: All CNs are erased from registry"));

  // Nothing to erase is no error.
  EXPECT_EQ(clean_all_cns(), 0);
  EXPECT_FALSE(logged("Error/s occured"));
}

TEST_F(GwTrust, CleanAllCnsReportsAFailedErase) {
  store_daemon("one", kWordsA);
  store_daemon("kept", kWordsB);
  // Makes the deletion of just the key named "kept" fail, while other keys can still be deleted.
  refuse_registry("reg_keys", "DELETE", "OLD.name = 'kept'");
  EXPECT_EQ(clean_all_cns(), -1);
  EXPECT_TRUE(logged("clean_all_cns: Error/s occured while erasing keys"));
  // The gateway that could not be erased keeps its words, and so stays trusted; -1 is what tells
  // the caller. The failure does not bring back or spare the other CN, which is gone.
  EXPECT_EQ(daemon("kept", "--Fingerprint--"), kWordsB);
  EXPECT_EQ(daemon("one", "--Fingerprint--"), "(none)");
}

}  // namespace
