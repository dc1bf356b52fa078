// The calling process's program path and priority class.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/process/process.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;

class ProcessSelf : public qtest::StateRootTest {};

// This test program lies outside the state root: it has no Windows path.
TEST_F(ProcessSelf, ProgramOutsideTheStateRootHasNoWindowsPath) {
  char buf[512] = "unchanged";
  EXPECT_EQ(module_file_name(buf, sizeof buf), 0u);
  EXPECT_EQ(last_error(), ERROR_PATH_NOT_FOUND);
}

// A helper process that names the program it works for reports that
// program, on any thread, until it names none again.
TEST_F(ProcessSelf, HostProgramIsReportedInsteadOfTheOwnImage) {
  const std::string host = root() + "/c/Program Files/Quillan Browser/qbrowser.exe";
  ASSERT_TRUE(set_host_program(host.c_str()));
  char buf[512] = {};
  const std::string want = "C:\\Program Files\\Quillan Browser\\qbrowser.exe";
  EXPECT_EQ(module_file_name(buf, sizeof buf), want.size());
  EXPECT_EQ(buf, want);
  std::string other;
  std::thread([&] {
    char b[512] = {};
    if (module_file_name(b, sizeof b)) other = b;
  }).join();
  EXPECT_EQ(other, want);
  // Cut as the own image's path would be.
  char small[8] = {};
  EXPECT_EQ(module_file_name(small, sizeof small), 8u);
  EXPECT_EQ(last_error(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(small, "C:\\Prog");
  // A relative path is refused and changes nothing.
  EXPECT_FALSE(set_host_program("bin/qbrowser"));
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(module_file_name(buf, sizeof buf), want.size());
  // A program outside the state root has no Windows path, like the own image.
  ASSERT_TRUE(set_host_program("/usr/bin/qbrowser"));
  EXPECT_EQ(module_file_name(buf, sizeof buf), 0u);
  EXPECT_EQ(last_error(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(set_host_program(nullptr));
  EXPECT_EQ(module_file_name(buf, sizeof buf), 0u);  // this test program again
  EXPECT_EQ(last_error(), ERROR_PATH_NOT_FOUND);
}

// Named on one thread while another reads: each read gives one whole name.
TEST_F(ProcessSelf, HostProgramChangesAreSeenWhole) {
  const std::string a = root() + "/c/A/a.exe", b = root() + "/c/Bbbbbbbb/b.exe";
  ASSERT_TRUE(set_host_program(a.c_str()));
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; i < 2000; ++i) set_host_program((i % 2 ? a : b).c_str());
    done = true;
  });
  int reads = 0, bad = 0;
  while (!done || reads == 0) {
    char buf[512] = {};
    std::string got = module_file_name(buf, sizeof buf) ? buf : "";
    if (got != "C:\\A\\a.exe" && got != "C:\\Bbbbbbbb\\b.exe") ++bad;
    ++reads;
  }
  setter.join();
  set_host_program(nullptr);
  EXPECT_EQ(bad, 0) << reads;
}

TEST_F(ProcessSelf, PriorityClassReachesEveryThread) {
  std::atomic<long> tid{0};
  std::atomic<bool> done{false};
  std::thread other([&] {
    tid = syscall(SYS_gettid);
    while (!done) usleep(1000);
  });
  while (!tid) usleep(1000);
  ASSERT_TRUE(set_priority_class(current_process_handle(), BELOW_NORMAL_PRIORITY_CLASS)) << last_error();
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid.load())), 10);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), 10);
  // A thread started later takes it too.
  int later = -100;
  std::thread([&] { later = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }).join();
  EXPECT_EQ(later, 10);
  done = true;
  other.join();

  EXPECT_FALSE(set_priority_class(current_process_handle(), 0x1234));
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
}

}  // namespace
