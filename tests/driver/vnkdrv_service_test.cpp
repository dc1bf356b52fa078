// vnkdrv as the image of a kernel-driver service: qsc starts it in a
// network namespace, the device store's node brings up its TAP adapter and
// the control device, a client talks to it, qsc stops it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/devio/devio.h"
#include "platform/devstore/devstore.h"
#include "platform/reg/reg.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

// The tool is run from the build tree, not from an installed copy on the search path.
const std::string kQsc = std::string(QTEST_BINARY_DIR) + "/tools/qsc/qsc";

class VnkdrvService : public qtest::StateRootTest {
 protected:
  // Runs the tool through a shell and returns the shell's result. Standard error is merged into
  // the text, so a failed assertion that prints it also shows the tool's error messages.
  int qsc(const std::string& args, std::string* out = nullptr) {
    std::string text;
    int rc = qtest::shell(kQsc + " " + args + " 2>&1", &text);
    if (out) *out = text;
    return rc;
  }
};

TEST_F(VnkdrvService, StartsAsADriverServiceAndStopsCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "the control device serves root only";
  std::string dir = root() + "/c/Windows/System32/drivers";
  std::filesystem::create_directories(dir);
  // The link stands under the state root's c directory, where the service's C: path is looked up,
  // and leads to the built driver image.
  std::filesystem::create_symlink(VNKDRV_IMAGE, dir + "/vnkdrv.exe");
  std::string out;
  // The single quotes keep the shell from eating the backslashes of the path.
  ASSERT_EQ(qsc("create vnk 'C:\\Windows\\System32\\drivers\\vnkdrv.exe' --type kernel", &out), 0) << out;
  plat::devstore::device_node node;
  // The node has to exist before the start, because its class index gives the name of the
  // interface looked up afterwards.
  ASSERT_TRUE(plat::devstore::create_node("zq_vnk", "vnk", "Virtual adapter", {}, &node));
  std::string why;
  auto ns = qtest::NetNs::create(&why);
  ASSERT_TRUE(ns) << why;
  // The start goes through the namespace's shell, unlike create, query and stop, so the TAP
  // adapter appears inside the namespace and not among the host's interfaces.
  ASSERT_EQ(ns->sh(kQsc + " start vnk 2>&1", &out), 0) << out;
  // The service reports running after its adapters came up.
  std::string link;
  // std::stoi drops leading zeros, so an index written as 0003 would give VNK3.
  ASSERT_EQ(ns->sh("ip -j link show VNK" + std::to_string(std::stoi(node.class_index())), &link), 0) << link;
  EXPECT_NE(link.find("\"mtu\":1350"), std::string::npos) << link;
  ASSERT_EQ(qsc("query vnk", &out), 0);
  EXPECT_NE(out.find("RUNNING"), std::string::npos) << out;
  EXPECT_NE(out.find("KERNEL_DRIVER"), std::string::npos) << out;

  // Opened for overlapped use, so that the read below can stay pending instead of blocking the
  // test before it reaches the stop.
  plat::HANDLE h = plat::create_device_file("\\\\.\\vnk", 0, 0, nullptr, plat::OPEN_EXISTING,
                                            plat::FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE) << plat::last_error();
  std::vector<std::uint8_t> b(145, 0);
  plat::DWORD n = 0;
  // One buffer serves as input and output, and n must report its full 145 bytes. The name compared
  // next starts at byte 17.
  ASSERT_TRUE(plat::device_io_control(h, 0xd6901404, b.data(), b.size(), b.data(), b.size(), &n, nullptr));
  EXPECT_EQ(n, 145u);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 17), "Zorquin Loomwire");
  // A read waits in the driver; the stop cancels it.
  std::vector<std::uint8_t> ring(4096);
  // Both ring and ov belong to the pending read and must stay alive until its result has been
  // collected.
  plat::OVERLAPPED ov{};
  EXPECT_FALSE(plat::read_file(h, ring.data(), ring.size(), nullptr, &ov));
  EXPECT_EQ(plat::last_error(), plat::ERROR_IO_PENDING);

  ASSERT_EQ(qsc("stop vnk", &out), 0) << out;
  // The unload halted the adapter: its TAP is gone.
  EXPECT_NE(ns->sh("ip link show VNK" + std::to_string(std::stoi(node.class_index())) + " 2>/dev/null"), 0);
  // The wait flag makes this call block until the read has completed. It returns false because the
  // read ended in an error, which may be either of two codes.
  EXPECT_FALSE(plat::get_overlapped_result(h, &ov, &n, plat::TRUE));
  EXPECT_TRUE(plat::last_error() == plat::ERROR_OPERATION_ABORTED || plat::last_error() == plat::ERROR_BROKEN_PIPE)
      << plat::last_error();
  plat::close_handle(h);
  struct stat st {};
  // The control device's entry under the state root must be gone after the stop.
  EXPECT_NE(stat((root() + "/devices/vnk").c_str(), &st), 0);
  // Read after the stop, so that the log holds the installation line as well as the removal line.
  std::string events = qtest::read_file(root() + "/logs/vnk.events");
  EXPECT_NE(events.find("0x40000003 1 0x00000000 vnk: driver installed"), std::string::npos) << events;
  EXPECT_NE(events.find("Zorquin Loomwire: driver removed"), std::string::npos) << events;
  ASSERT_EQ(qsc("query vnk", &out), 0);
  EXPECT_NE(out.find("STOPPED"), std::string::npos) << out;
  qsc("delete vnk");
}

}  // namespace
