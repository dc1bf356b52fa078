// Acting as the logged-on user: a test user runs a shell process named as
// the Winlogon Shell value says, and the calling thread takes its identity.
#include "service/runas/runas.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/identity/identity.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "tests/service/support/logged_on_user.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace reg = plat::reg;

namespace {

// Checks the run-as functions against a live shell process owned by a test user. A test starts
// that process, writes the shell value and calls FLRunAsInit; it then looks up the process, asks
// for a security context, or switches identity for a callback or for the calling thread. Identity
// is judged by its effect: a file readable by root alone opens or fails to open, and the effective
// user id is compared with the test user's. Creating users and switching to them takes root, so
// the tests are skipped without it.
class RunAsTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    if (!qtest::have_root()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(user_.create("qtra", root()));
    // Tests run side by side: each shell has a name of its own.
    image_ = "EXPLORER" + std::to_string(getpid()) + ".EXE";
    // The lower-case twin of image_. Tests start one spelling and look up the other, so the lookup
    // has to ignore case.
    lower_ = "explorer" + std::to_string(getpid()) + ".exe";
    secret_ = root() + "/root-only";
    qtest::write_file(secret_, "secret");
    // With mode 0600 and root as owner, the open succeeds for root and gives EACCES to the test
    // user.
    chmod(secret_.c_str(), 0600);
  }
  // The result is dropped because a test may already have ended the module itself, and a second
  // FLRunAsTerm returns 1114.
  void TearDown() override { FLRunAsTerm(); }
  void start_shell(const std::string& image) { user_.start_shell(image); }
  void set_shell(const std::string& value) { user_.set_shell_value(value); }
  // Called before FLRunAsInit, so that the module starts up with this platform id already in the
  // registry.
  void set_platform(plat::DWORD id) {
    reg::HKEY key;
    ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\QuillanPlatform\\Profile", 0, reg::KEY_ALL_ACCESS, &key,
                              nullptr),
              0u);
    ASSERT_EQ(reg::set_value(key, "PlatformId", reg::REG_DWORD, &id, sizeof id), 0u);
    reg::close_key(key);
  }
  bool can_open_secret() {
    int fd = open(secret_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
  qtest::LoggedOnUser user_;
  std::string secret_;
  std::string image_, lower_;
};

TEST_F(RunAsTest, ShellValueFindsTheShellProcess) {
  start_shell(image_);
  ASSERT_EQ(FLRunAsInit(), 0);
  EXPECT_EQ(FLRunAsInit(), 0);  // already initialised
  struct Case {
    std::string shell;
    // The code expected from the lookup: 0 when the shell is found, 18 when no entry of the value
    // names a running process.
    int want;
  } cases[] = {
      {lower_, 0},
      {"\"C:\\Program Files\\Shell Dir\\" + image_ + "\" /separate", 0},
      {"nosuch.exe,C:\\Windows\\" + lower_, 0},
      {"nosuch.exe;" + lower_ + " /x", 0},
      {"nosuch.exe other.exe", 18},
  };
  // The value is rewritten after FLRunAsInit, so each lookup must read it afresh. In
  // "nosuch.exe,C:\Windows\explorer123.exe" the first entry has no process, so the search goes on
  // past the comma and matches the second by its file name without the folder.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shell);
    set_shell(k.shell);
    plat::DWORD pid = 0;
    char name[64] = "";
    EXPECT_EQ(GetCurrentShellProcessId(nullptr, &pid, name, sizeof name), k.want);
    if (k.want == 0) {
      EXPECT_EQ(pid, static_cast<plat::DWORD>(user_.shell_pid()));
      EXPECT_STRCASEEQ(name, lower_.c_str());
    }
  }
  EXPECT_EQ(GetCurrentShellProcessId(nullptr, nullptr, nullptr, 0), 87);
  plat::DWORD pid;
  plat::HANDLE h;
  EXPECT_EQ(GetProcessIdFromName("", nullptr, &pid, &h), 87);
}

TEST_F(RunAsTest, ContextOfTheLoggedOnUser) {
  start_shell(image_);
  set_shell(lower_);
  ASSERT_EQ(FLRunAsInit(), 0);
  security_context_description desc{RUNAS_CONTEXT_LOGGED_ON_USER, 77};
  security_context* ctx = nullptr;
  ASSERT_EQ(GetSecurityContextInformation(&desc, RUNAS_WANT_ENVIRONMENT | RUNAS_WANT_SID, &ctx), 0);
  EXPECT_EQ(ctx->type, RUNAS_CONTEXT_LOGGED_ON_USER);
  EXPECT_EQ(ctx->second, 77u);
  EXPECT_NE(ctx->token, nullptr);
  EXPECT_EQ(std::string(ctx->sid_text), "S-1-5-21-1170981226-2833514742-1932104839-" + std::to_string(user_.uid()));
  ASSERT_NE(ctx->environment, nullptr);
  bool found = false;
  // The block is a run of NUL-ended strings closed by an empty one. For "A=1", "B=2" the pointer
  // moves from 0 to 4 to 8, where the empty string ends the loop.
  for (const char* e = static_cast<const char*>(ctx->environment); *e; e += std::strlen(e) + 1)
    if (std::string(e) == "USERNAME=" + user_.name()) found = true;
  EXPECT_TRUE(found);
  EXPECT_EQ(FreeSecurityContextInformation(&ctx), 0);
  EXPECT_EQ(ctx, nullptr);
  // The first call set ctx to null, so a repeated free is refused with 87 instead of releasing the
  // context twice.
  EXPECT_EQ(FreeSecurityContextInformation(&ctx), 87);

  // Without a description: SELF, no token.
  ASSERT_EQ(GetSecurityContextInformation(nullptr, 0, &ctx), 0);
  EXPECT_EQ(ctx->type, RUNAS_CONTEXT_SELF);
  EXPECT_EQ(ctx->token, nullptr);
  FreeSecurityContextInformation(&ctx);
  security_context_description odd{3, 0};
  EXPECT_EQ(GetSecurityContextInformation(&odd, 0, &ctx), 50);
}

// Callback for FLRunFuncAsUser, which hands its result back to the caller: 0 when the file opened,
// otherwise the errno of the open.
int open_secret(void* arg) {
  int fd = open(static_cast<const char*>(arg), O_RDONLY);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  return errno;
}

TEST_F(RunAsTest, CallbackAndStartStopRunAsTheUser) {
  start_shell(image_);
  set_shell(image_);
  ASSERT_EQ(FLRunAsInit(), 0);
  security_context_description user{RUNAS_CONTEXT_LOGGED_ON_USER, 0};
  EXPECT_EQ(FLRunFuncAsUser(&user, open_secret, const_cast<char*>(secret_.c_str())), EACCES);
  // The switch lasts only for the callback; afterwards this thread is root again.
  EXPECT_TRUE(can_open_secret());
  security_context_description self{RUNAS_CONTEXT_SELF, 0};
  EXPECT_EQ(FLRunFuncAsUser(&self, open_secret, const_cast<char*>(secret_.c_str())), 0);

  ASSERT_EQ(StartRunAsUser(&user, nullptr), 0);
  EXPECT_EQ(plat::effective_user_id(), user_.uid());
  EXPECT_FALSE(can_open_secret());
  EXPECT_EQ(StartRunAsUser(&user, nullptr), 0);  // already switched: kept
  EXPECT_EQ(plat::effective_user_id(), user_.uid());
  // Starts are not counted: one stop undoes both StartRunAsUser calls above.
  EXPECT_EQ(StopRunAsUser(), 0);
  EXPECT_EQ(plat::effective_user_id(), 0u);
  EXPECT_TRUE(can_open_secret());

  // Bad parameters are an error, not a success.
  security_context* cell = nullptr;
  EXPECT_EQ(StartRunAsUser_ex(&user, nullptr, &cell, nullptr), 87);
  EXPECT_EQ(StartRunAsUser_ex(&user, nullptr, nullptr, nullptr), 87);
  EXPECT_EQ(plat::effective_user_id(), 0u);
}

TEST_F(RunAsTest, NobodyLoggedOn) {
  set_shell(lower_);  // no such process runs
  ASSERT_EQ(FLRunAsInit(), 0);
  security_context_description user{RUNAS_CONTEXT_LOGGED_ON_USER, 0};
  security_context* ctx = nullptr;
  // The failed shell lookup's 18 comes through unchanged, here and from StartRunAsUser below, and
  // no context is handed out.
  EXPECT_EQ(GetSecurityContextInformation(&user, 0, &ctx), 18);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(StartRunAsUser(&user, nullptr), 18);
  EXPECT_EQ(plat::effective_user_id(), 0u);
  // Stopping without a successful start is no error.
  EXPECT_EQ(StopRunAsUser(), 0);
}

TEST_F(RunAsTest, WithoutTheNtSecurityModelEverythingRunsAsSelf) {
  start_shell(image_);
  set_shell(image_);
  set_platform(1);  // Windows 9x: no userenv, no psapi
  ASSERT_EQ(FLRunAsInit(), 0);
  plat::DWORD pid = 0;
  plat::HANDLE h = nullptr;
  ASSERT_EQ(GetProcessIdFromName(lower_.c_str(), nullptr, &pid, &h), 0);  // through the toolhelp snapshot
  EXPECT_EQ(pid, static_cast<plat::DWORD>(user_.shell_pid()));
  plat::close_handle(h);
  security_context_description user{RUNAS_CONTEXT_LOGGED_ON_USER, 0};
  // The same request gives EACCES under the default platform; here the callback keeps the caller's
  // root identity and opens the file.
  EXPECT_EQ(FLRunFuncAsUser(&user, open_secret, const_cast<char*>(secret_.c_str())), 0);
  EXPECT_EQ(FLRunAsTerm(), 0);
  EXPECT_EQ(FLRunAsTerm(), 1114);
}

}  // namespace
