// A logged-on user for tests that act as the user at the desktop: a system
// account made with useradd, a shell process that runs as that account
// under an image name the test chooses, and the Winlogon Shell value that
// names it. Needs root (tests skip without it).
#pragma once

#include <sys/types.h>

#include <string>

namespace qtest {

class LoggedOnUser {
 public:
  LoggedOnUser() = default;
  LoggedOnUser(const LoggedOnUser&) = delete;
  LoggedOnUser& operator=(const LoggedOnUser&) = delete;
  // Kills the shell and deletes the account.
  ~LoggedOnUser();

  // Makes the account (named `prefix`, the pid and a random number) and
  // opens the state root to it; false, with a test failure, when it cannot.
  bool create(const std::string& prefix, const std::string& state_root);
  // Runs a copy of sleep named `image` as the user, from <state root>/bin;
  // a test failure when it does not show under that name.
  void start_shell(const std::string& image);
  // HKLM\Software\Microsoft\Windows NT\CurrentVersion\Winlogon, Shell.
  void set_shell_value(const std::string& value);

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  pid_t shell_pid() const { return shell_pid_; }

 private:
  std::string name_;
  std::string root_;
  uid_t uid_ = 0;
  bool made_ = false;
  pid_t shell_pid_ = -1;
};

}  // namespace qtest
