// The adapter utility against the running driver: version, link state and
// every kernel debug command.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/vnkdrv_process.h"

namespace {

class VnkUtilsDriver : public qtest::VnkdrvProcessTest {
 protected:
  int run(const std::string& args, std::string* err = nullptr) {
    std::string text;
    int rc = qtest::shell("{ " + std::string(VNK_UTILS_PROGRAM) + " " + args + " 2>&1 >/dev/null; }", &text);
    if (err) *err = text;
    return rc;
  }
  // Waits, without a clock, until `file` holds `text`.
  void wait_for_text(const std::string& file, const std::string& text) {
    while (qtest::read_file(file).find(text) == std::string::npos) std::this_thread::yield();
  }
};

TEST_F(VnkUtilsDriver, VersionAndLinkState) {
  start_driver();
  std::string err;
  EXPECT_EQ(run("-mq vnk ver", &err), 0) << err;
  EXPECT_EQ(err, "This is Zorquin Zorquin Loomwire v6.1 Build (833003022) \n");
  // Arguments after ver are ignored.
  EXPECT_EQ(run("-mq vnk ver more words", &err), 0) << err;
  int ups = 0;
  for (const char* name : {"VNK0", "VNK1"}) {
    if (run(std::string("-mq vnk dev link ") + name + " down", &err) != 0) continue;
    ++ups;
    EXPECT_EQ(err, std::string("Zorquin Loomwire: set link state of ") + name + " to down\n");
    EXPECT_EQ(run(std::string("-mq vnk dev link ") + name + " up", &err), 0) << err;
  }
  EXPECT_EQ(ups, 1);
  // An adapter that does not exist is a failure, not a success.
  EXPECT_EQ(run("-mq vnk dev link VNK9 up", &err), 255);
  EXPECT_EQ(err, "Zorquin Loomwire: no adapter named VNK9\n");
}

TEST_F(VnkUtilsDriver, KernelDebugSetStatTopicsAndReset) {
  start_driver();
  std::string err;
  EXPECT_EQ(run("-mq vnk kdebug topics", &err), 0) << err;
  EXPECT_EQ(err,
            "Module: vnk\n* Kernel debugging options:\n driver error warn ndis packet mem init ioctl redirect arp vdhcp "
            "vnic rtm filter softirq plo forward \n\n");
  EXPECT_EQ(run("-mq vnk kdebug set -b 256", &err), 0) << err;
  EXPECT_EQ(err, "Initialized kernel debugging buffer to size 256K\n");
  EXPECT_EQ(run("-mq vnk kdebug stat", &err), 0) << err;
  EXPECT_EQ(err, "Kernel debugging buffer size is 256 KB\nModule: vnk\n* Enabled Kernel debugging options:\n error warn \n\n");
  EXPECT_EQ(run("-mq vnk kdebug set -a arp vdhcp", &err), 0) << err;
  EXPECT_EQ(run("-mq vnk kdebug stat", &err), 0) << err;
  EXPECT_NE(err.find("* Enabled Kernel debugging options:\n error warn arp vdhcp \n"), std::string::npos) << err;
  EXPECT_EQ(run("-mq vnk kdebug set -b 64 -r warn arp", &err), 0) << err;
  EXPECT_EQ(run("-mq vnk kdebug stat", &err), 0) << err;
  EXPECT_EQ(err, "Kernel debugging buffer size is 64 KB\nModule: vnk\n* Enabled Kernel debugging options:\n error vdhcp \n\n");
  // A topic the driver does not know changes nothing and fails.
  EXPECT_EQ(run("-mq vnk kdebug set -a arp nosuch", &err), 255);
  EXPECT_EQ(err, "Unknown kernel debugging module vnk\n");
  EXPECT_EQ(run("-mq vnk kdebug set -r all", &err), 0) << err;
  EXPECT_EQ(run("-mq vnk kdebug stat", &err), 0) << err;
  EXPECT_NE(err.find("Enabled Kernel debugging options:\n None\n\n"), std::string::npos) << err;
  // Reset: the default topics, the ring stopped with its default size.
  EXPECT_EQ(run("-mq vnk kdebug reset", &err), 0) << err;
  EXPECT_EQ(err, "Defaulting all kernel debugging options\n");
  EXPECT_EQ(run("-mq vnk kdebug stat", &err), 0) << err;
  EXPECT_NE(err.find("error warn \n"), std::string::npos) << err;
  // Without a running ring, start ends at once with the no-buffer line.
  EXPECT_EQ(run("-mq vnk kdebug start", &err), 0) << err;
  EXPECT_NE(err.find("Zorquin Loomwire no kernel debugging buffer\n"), std::string::npos) << err;
}

// start -o FILE drains the ring into FILE until the ring stops.
TEST_F(VnkUtilsDriver, StartWritesTheDriversRecordsUntilTheRingStops) {
  start_driver();
  std::string err;
  ASSERT_EQ(run("-mq vnk kdebug set -b 64 -a driver", &err), 0) << err;
  // The file as a Windows path on the state root's drive C:.
  std::filesystem::create_directories(root() + "/c/logs");
  std::string file = root() + "/c/logs/kd.txt";
  std::string errfile = root() + "/start.err";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string cmd = std::string(VNK_UTILS_PROGRAM) + " -mq vnk kdebug start -o 'C:\\logs\\kd.txt' 2>'" + errfile + "'";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  wait_for_text(file, "----- Zorquin Loomwire kernel debug - start ------\n");
  // A request the driver logs under the topic driver.
  ASSERT_EQ(run("-mq vnk ver", &err), 0) << err;
  wait_for_text(file, "IoControl called. Command 0xD6901404");
  EXPECT_EQ(run("-mq vnk kdebug reset", &err), 0) << err;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(qtest::read_file(errfile).find("Zorquin Loomwire no kernel debugging buffer"), std::string::npos);
  std::string text = qtest::read_file(file);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.rfind("----- Zorquin Loomwire kernel debug - start ------\n", 0), 0u) << text;
}

}  // namespace
