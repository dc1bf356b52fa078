// The logged-on users' credentials file: only a root-owned file closed to
// others is read; the entry is the one of the user the thread acts as, read
// while the thread impersonates without ending the impersonation.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/identity/identity.h"
#include "tests/platform/ntlm/ntlm_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

using namespace ntlmtest;
namespace pi = plat::identity;

namespace {

class NtlmLogonTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    // The tests below create root-owned files, change owners, add an account and impersonate it,
    // none of which an ordinary user may do.
    QTEST_REQUIRE_ROOT();
    path_ = pn::logon_credentials_path();
  }
  void write_secrets(const std::string& text, mode_t mode = 0600) {
    qtest::write_file(path_, text);
    // The mode is set explicitly because the umask can narrow the one a file is created with. A
    // failed ASSERT here leaves only this helper; the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }
  // Runs one exchange without an identity; the AUTHENTICATE in *auth.
  pn::SECURITY_STATUS exchange(Bytes* auth, const unsigned char** challenge_out = nullptr) {
    Client client;
    pn::SECURITY_STATUS st = client.acquire_with(nullptr);
    // After a failed acquire the client holds no handle, so its destructor makes no calls and
    // last_error stays as acquire left it for the caller to check. *auth is untouched.
    if (st != pn::SEC_E_OK) return st;
    Bytes negotiate;
    st = client.step(nullptr, &negotiate);
    if (st != pn::SEC_I_CONTINUE_NEEDED) return st;
    Bytes challenge = make_challenge(spec_);
    if (challenge_out) *challenge_out = spec_.server_challenge;
    return client.step(&challenge, auth);
  }
  std::string path_;
  ChallengeSpec spec_;
};

TEST_F(NtlmLogonTest, ServiceUsesTheRootEntry) {
  // The file covers the line syntax: a comment, an empty line, another user's entry, a tab or
  // several blanks between columns, and a CRLF ending. The password is the rest of the line, inner
  // blanks included, without the line ending.
  write_secrets(
      "# login account password\n"
      "\n"
      "someone OTHER\\x nope\n"
      "root\tCORP\\svc   pass word with blanks\r\n");
  Bytes auth;
  ASSERT_EQ(exchange(&auth), pn::SEC_E_OK);
  EXPECT_EQ(field(auth, 36), utf16(u"svc"));
  EXPECT_EQ(field(auth, 28), utf16(u"CORP"));
  EXPECT_TRUE(nt_response_proves(auth, ntowfv2(u"pass word with blanks", u"SVC", u"CORP"), spec_.server_challenge));
}

TEST_F(NtlmLogonTest, AccountWithoutDomain) {
  write_secrets("root svc pw\n");
  Bytes auth;
  ASSERT_EQ(exchange(&auth), pn::SEC_E_OK);
  EXPECT_EQ(field(auth, 36), utf16(u"svc"));
  EXPECT_TRUE(field(auth, 28).empty());
  // Without a backslash the whole column is the user name, so the key is made from the upper-case
  // user alone.
  EXPECT_TRUE(nt_response_proves(auth, ntowfv2(u"pw", u"SVC", u""), spec_.server_challenge));
}

TEST_F(NtlmLogonTest, UnsafeFilesAndMissingEntriesAreRefused) {
  Bytes auth;
  write_secrets("someone CORP\\x pw\n");
  // Missing entries and refused files give the same status, so last_error has to tell them apart;
  // it is cleared first so that an old value can't pass.
  plat::set_last_error(0);
  EXPECT_EQ(exchange(&auth), pn::SEC_E_NO_CREDENTIALS);
  EXPECT_EQ(plat::last_error(), plat::ERROR_NO_SUCH_USER);

  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
  } cases[] = {{"readable by others", 0604, 0}, {"writable by group", 0620, 0}, {"owned by another user", 0600, 65534}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The entry itself is valid in each case, so only the mode or the owner can be the reason for
    // the refusal.
    write_secrets("root CORP\\svc pw\n", c.mode);
    ASSERT_EQ(chown(path_.c_str(), c.owner, 0), 0);
    plat::set_last_error(0);
    EXPECT_EQ(exchange(&auth), pn::SEC_E_NO_CREDENTIALS);
    EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
    // The path must be free again after the last case, since symlink() fails on an existing name.
    ASSERT_EQ(unlink(path_.c_str()), 0);
  }

  // A link to a root-only file is not followed.
  std::string real = root() + "/real";
  qtest::write_file(real, "root CORP\\svc pw\n");
  chmod(real.c_str(), 0600);
  ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
  EXPECT_EQ(exchange(&auth), pn::SEC_E_NO_CREDENTIALS);
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
}

TEST_F(NtlmLogonTest, ImpersonatingThreadGetsItsUsersEntryAndStaysImpersonating) {
  // The process id keeps test processes running at the same time from choosing the same account
  // name.
  std::string name = "qtnt" + std::to_string(getpid()) + std::to_string(rand() % 10000);
  std::string out;
  ASSERT_EQ(qtest::shell("useradd --system --no-create-home --shell /usr/sbin/nologin " + name, &out), 0) << out;
  struct passwd* pw = getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  pi::Identity who;
  ASSERT_EQ(pi::user_identity(pw->pw_uid, &who), 0u);
  // Both users have an entry: picking root's by mistake would show up as the user "svc" in the
  // message.
  write_secrets("root CORP\\svc pw\n" + name + " CORP\\" + name + " users-secret\n");

  ASSERT_EQ(pi::impersonate(who), 0u);
  Bytes auth;
  // No assertion stands between impersonate and revert: a failing ASSERT would return at once and
  // leave the thread impersonating and the account in place. The results are kept and checked
  // after the cleanup.
  pn::SECURITY_STATUS st = exchange(&auth);
  const pi::Identity* after = pi::thread_identity();
  bool still = after && after->uid == who.uid;
  pi::revert();
  qtest::shell("userdel " + name);

  ASSERT_EQ(st, pn::SEC_E_OK);
  EXPECT_TRUE(still);
  std::u16string user16(name.begin(), name.end());
  EXPECT_EQ(field(auth, 36), utf16(user16));
  std::u16string upper = user16;
  // The name is sent as it is, but the NTLMv2 key is made from its upper-case form.
  for (auto& c : upper) c = static_cast<char16_t>(std::toupper(c));
  EXPECT_TRUE(nt_response_proves(auth, ntowfv2(u"users-secret", upper, u"CORP"), spec_.server_challenge));
}

}  // namespace
