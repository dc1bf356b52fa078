/*
 * Makes a real system account and runs a renamed copy of sleep under its uid, so that code looking
 * for the desktop user finds a live process. create comes first, since start_shell builds on the
 * state root and uid it stores; set_shell_value stands apart and only writes the registry. The
 * destructor ends the process before it deletes the account, because userdel refuses an account
 * that a process still uses.
 */
#include "tests/service/support/logged_on_user.h"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/identity/identity.h"
#include "platform/reg/reg.h"
#include "tests/support/netns.h"

extern char** environ;

namespace qtest {

namespace reg = plat::reg;

LoggedOnUser::~LoggedOnUser() {
  // The pid is -1 until a shell is spawned, and kill with -1 would signal every process root can
  // reach.
  if (shell_pid_ > 0) {
    kill(shell_pid_, SIGKILL);
    waitpid(shell_pid_, nullptr, 0);
  }
  if (made_) shell("userdel " + name_);
}

bool LoggedOnUser::create(const std::string& prefix, const std::string& state_root) {
  root_ = state_root;
  name_ = prefix + std::to_string(getpid()) + std::to_string(rand() % 10000);
  std::string out;
  if (shell("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_, &out) != 0) {
    ADD_FAILURE() << out;
    return false;
  }
  // Set before the lookup, so the account is deleted even when getpwnam finds nothing.
  made_ = true;
  struct passwd* pw = getpwnam(name_.c_str());
  if (!pw) {
    ADD_FAILURE() << "no passwd entry for " << name_;
    return false;
  }
  uid_ = pw->pw_uid;
  chmod(root_.c_str(), 0755);
  return true;
}

void LoggedOnUser::start_shell(const std::string& image) {
  std::string dir = root_ + "/bin";
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0755);
  std::string path = dir + "/" + image;
  std::filesystem::copy_file("/bin/sleep", path);
  chmod(path.c_str(), 0755);
  std::string id = std::to_string(uid_);
  // setpriv replaces itself with the copy, so the spawned pid is the shell's own.
  std::vector<std::string> args = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", path, "60"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(posix_spawnp(&shell_pid_, "setpriv", nullptr, nullptr, argv.data(), environ), 0);
  // Until that exec the pid shows another image name; 500 polls of 10 ms wait about 5 seconds.
  for (int i = 0; i < 500 && plat::identity::process_image_name(shell_pid_) != image; ++i) usleep(10000);
  ASSERT_EQ(plat::identity::process_image_name(shell_pid_), image);
}

void LoggedOnUser::set_shell_value(const std::string& value) {
  reg::HKEY key;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", 0,
                            reg::KEY_ALL_ACCESS, &key, nullptr),
            0u);
  ASSERT_EQ(reg::set_value(key, "Shell", reg::REG_SZ, value.c_str(), static_cast<plat::DWORD>(value.size() + 1)), 0u);
  reg::close_key(key);
}

}  // namespace qtest
