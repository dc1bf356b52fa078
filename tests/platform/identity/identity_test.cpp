// Acting as a test user on one thread, and finding a user's process.
#include "platform/identity/identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/paths/paths.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace pi = plat::identity;

namespace {

// A system user made for the test and removed afterwards.
class TestUser {
 public:
  // The pid in the name keeps test processes that run at the same time apart. If useradd fails,
  // the name is cleared so that the destructor deletes nothing, and uid() stays 0; each test
  // checks for 0 before it goes on, because 0 would mean acting as root.
  TestUser() {
    name_ = "qtid" + std::to_string(getpid()) + std::to_string(rand() % 10000);
    std::string out;
    if (qtest::shell("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_, &out) != 0) {
      ADD_FAILURE() << "useradd: " << out;
      name_.clear();
      return;
    }
    // getpwnam returns storage that a later lookup may overwrite, so the uid is copied out at
    // once.
    struct passwd* pw = getpwnam(name_.c_str());
    if (pw) uid_ = pw->pw_uid;
  }
  ~TestUser() {
    if (!name_.empty()) qtest::shell("userdel " + name_);
  }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
};

// On failure nothing runs between open and the return that would change errno, so a caller may
// check the reason straight after a false result.
bool can_open(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The fourth Uid: field of a thread's status: its file-system uid.
uid_t task_fsuid(pid_t tid) {
  // The line holds the real, effective, saved and file-system uids in that order, so "Uid: 0 0 0
  // 998" gives 998. A thread that has ended has no such file, and the result is then the uid value
  // -1, which equals neither root nor the test user.
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      unsigned long a, b, c, d;
      if (sscanf(line.c_str(), "Uid: %lu %lu %lu %lu", &a, &b, &c, &d) == 4) return static_cast<uid_t>(d);
    }
  }
  return static_cast<uid_t>(-1);
}

class IdentityTest : public qtest::StateRootTest {};

// Two promises hold the threads in step. The worker switches identity and sets the first, the main
// thread makes its checks while the worker still acts as the user, and the second lets the worker
// run its own checks and revert.
TEST_F(IdentityTest, OneThreadActsAsTheUserOthersDoNot) {
  QTEST_REQUIRE_ROOT();
  TestUser user;
  ASSERT_NE(user.uid(), 0u);
  std::string dir = root() + "/files";
  std::filesystem::create_directories(dir);
  // Both folders must be searchable by others. Otherwise the user could not reach either file, and
  // the refusal of the secret would not come from that file's own 0600 mode.
  chmod(root().c_str(), 0755);
  chmod(dir.c_str(), 0755);
  std::string secret = dir + "/root-only";
  std::string open_file = dir + "/everyone";
  qtest::write_file(secret, "secret");
  qtest::write_file(open_file, "public");
  chmod(secret.c_str(), 0600);
  chmod(open_file.c_str(), 0644);
  std::filesystem::create_directories(dir + "/user");
  ASSERT_EQ(chown((dir + "/user").c_str(), user.uid(), user.uid()), 0);

  pi::Identity who;
  ASSERT_EQ(pi::user_identity(user.uid(), &who), plat::ERROR_SUCCESS);
  EXPECT_EQ(who.name, user.name());

  std::promise<void> switched, checked;
  pid_t worker_tid = 0;
  std::thread worker([&] {
    // This is written before the first promise is set, so the main thread may read it without a
    // lock once its wait returns.
    worker_tid = static_cast<pid_t>(syscall(SYS_gettid));
    ASSERT_EQ(pi::impersonate(who), plat::ERROR_SUCCESS);
    ASSERT_NE(pi::thread_identity(), nullptr);
    switched.set_value();
    checked.get_future().wait();
    EXPECT_FALSE(can_open(secret));
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(can_open(open_file));
    EXPECT_EQ(plat::effective_user_id(), user.uid());
    EXPECT_NE(plat::folder_variable("APPDATA").find(user.name()), std::string::npos);
    // Root's folder refuses a new file; in the user's own, it is the user's.
    EXPECT_LT(open((dir + "/not-allowed").c_str(), O_CREAT | O_WRONLY, 0600), 0);
    std::string mine = dir + "/user/made-by-user";
    // Linux gives a new file the creating thread's file-system uid as owner, so the stat below
    // shows which identity really made it.
    int fd = open(mine.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    ASSERT_EQ(pi::revert(), plat::ERROR_SUCCESS);
    EXPECT_EQ(pi::thread_identity(), nullptr);
    EXPECT_TRUE(can_open(secret));
  });
  switched.get_future().wait();
  // Meanwhile this thread is still root.
  EXPECT_EQ(task_fsuid(worker_tid), user.uid());
  EXPECT_EQ(task_fsuid(static_cast<pid_t>(syscall(SYS_gettid))), 0u);
  EXPECT_TRUE(can_open(secret));
  EXPECT_EQ(plat::effective_user_id(), 0u);
  checked.set_value();
  worker.join();
}

TEST_F(IdentityTest, FindsTheUsersProcessByImageName) {
  QTEST_REQUIRE_ROOT();
  TestUser user;
  ASSERT_NE(user.uid(), 0u);
  std::string dir = root() + "/bin";
  std::filesystem::create_directories(dir);
  chmod(root().c_str(), 0755);
  chmod(dir.c_str(), 0755);
  std::string shell = dir + "/EXPLORER.EXE";
  // A copy of sleep under the Windows name gives a harmless process whose image name is
  // EXPLORER.EXE. The argument 30 ends it by itself should the test stop before the kill.
  std::filesystem::copy_file("/bin/sleep", shell);
  chmod(shell.c_str(), 0755);
  std::string uid = std::to_string(user.uid());
  std::vector<std::string> args = {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", shell, "30"};
  // The pointers refer to the strings in args, which must stay unchanged until the spawn. The list
  // has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "setpriv", nullptr, nullptr, argv.data(), environ), 0);
  // setpriv execs the program: wait until the process is it.
  for (int i = 0; i < 500 && pi::process_image_name(pid) != "EXPLORER.EXE"; ++i) usleep(10000);

  // The wait above gives up after 500 rounds of 10 ms, about five seconds, so this check reports a
  // program that never started.
  EXPECT_EQ(pi::process_image_name(pid), "EXPLORER.EXE");
  auto ids = pi::process_ids();
  // A binary search needs ascending order, so this relies on process_ids returning a sorted list.
  EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), pid));
  pi::Identity who;
  ASSERT_EQ(pi::process_identity(pid, &who), plat::ERROR_SUCCESS);
  EXPECT_EQ(who.uid, user.uid());
  EXPECT_EQ(who.name, user.name());
  std::vector<std::string> env = pi::user_environment(who);
  EXPECT_NE(std::find(env.begin(), env.end(), "USERNAME=" + user.name()), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "USERPROFILE=C:\\Users\\" + user.name()), env.end());
  kill(pid, SIGKILL);
  // A killed process stays in the process table until its parent reaps it. Without this wait the
  // pid could still be found, and the two checks below expect it to be gone.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(pi::process_identity(pid, &who), plat::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(pi::process_image_name(pid), "");
}

TEST(IdentityUnprivileged, UnknownUserAndNoPrivilege) {
  pi::Identity who;
  EXPECT_EQ(pi::user_identity(static_cast<uid_t>(0x7ffffff0), &who), plat::ERROR_NO_SUCH_USER);
  EXPECT_EQ(pi::revert(), plat::ERROR_SUCCESS);  // nothing to undo
  // Root is left out because the refusal expected here is the one for a caller without the
  // privilege.
  if (geteuid() != 0) {
    who.uid = 1;
    EXPECT_EQ(pi::impersonate(who), plat::ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(pi::thread_identity(), nullptr);
  }
}

}  // namespace
