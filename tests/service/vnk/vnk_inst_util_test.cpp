// Enabling and disabling adapter devices in the device store.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/devstore/devstore.h"
#include "platform/profile/profile.h"
#include "platform/wmi/wmi.h"
#include "service/vnk/vnk_inst_util.h"
#include "service/wmi/wmi_utils.h"
#include "tests/platform/wmi/wmi_support.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

using namespace wmitest;
namespace devstore = plat::devstore;

void set_dword(const std::string& key, const char* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k, nullptr), 0u);
  ASSERT_EQ(set_value(k, name, REG_DWORD, &value, sizeof value), 0u);
  close_key(k);
}

// The first and third node share a hardware id and the middle one differs, so a flag pattern such
// as true, false, true shows both that each match was changed and that the other node was left
// alone.
class DevState : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    for (const char* hw : {"zq_vnk", "zq_flvnk", "zq_vnk"}) {
      devstore::device_node n;
      ASSERT_TRUE(devstore::create_node(hw, "vnk", "Virtual adapter", {}, &n));
    }
  }
  // The disabled flags of the three nodes, in order.
  static std::vector<bool> disabled() {
    // The comparisons rely on list_nodes returning the nodes in the order SetUp created them.
    std::vector<bool> d;
    for (const devstore::device_node& n : devstore::list_nodes()) d.push_back(n.disabled);
    return d;
  }
};

// The upper-case id matches nodes created in lower case. The steps build on each other: after both
// ids are disabled, enabling zq_vnk clears the first and third flag and leaves the middle one set,
// and the refused or unmatched calls must keep exactly that state.
TEST_F(DevState, EveryDeviceOfTheHardwareIdChangesAndNoOther) {
  EXPECT_EQ(vnk_inst_util_change_dev_state_win("ZQ_VNK", VNK_DEV_STATE_DISABLE), 0);
  EXPECT_EQ(disabled(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(vnk_inst_util_change_dev_state_win("zq_flvnk", 0), 0);  // any state but 2 disables
  EXPECT_EQ(disabled(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(vnk_inst_util_change_dev_state_win("zq_vnk", VNK_DEV_STATE_ENABLE), 0);
  EXPECT_EQ(disabled(), (std::vector<bool>{false, true, false}));
  // Refused: nothing changes.
  EXPECT_EQ(vnk_inst_util_change_dev_state_win("", VNK_DEV_STATE_DISABLE), -1);
  EXPECT_EQ(vnk_inst_util_change_dev_state_win(nullptr, VNK_DEV_STATE_DISABLE), -1);
  // No device of that id: nothing to change.
  EXPECT_EQ(vnk_inst_util_change_dev_state_win("zq_none", VNK_DEV_STATE_DISABLE), 0);
  EXPECT_EQ(disabled(), (std::vector<bool>{false, true, false}));
}

// Two nodes match zq_vnk, but the callback returns 1 at the first, so only ROOT\NET\0000 is
// recorded; going on would add a second id. Stopping early still counts as success, hence the 0.
TEST_F(DevState, EnumerationStopsWhenTheCallbackSaysSo) {
  std::vector<std::string> seen;
  // Captures nothing and gets the result vector through arg, the pointer handed to the enumeration
  // as its last argument.
  auto cb = [](plat::setupapi::HDEVINFO set, plat::setupapi::SP_DEVINFO_DATA* data, void* arg) {
    char id[200];
    if (plat::setupapi::get_device_instance_id(set, data, id, sizeof id, nullptr))
      static_cast<std::vector<std::string>*>(arg)->push_back(id);
    return 1;
  };
  EXPECT_EQ(vnk_inst_util_enumerate_devices(plat::setupapi::DIGCF_PRESENT, "zq_vnk", cb, &seen), 0);
  EXPECT_EQ(seen, std::vector<std::string>{"ROOT\\NET\\0000"});
}

}  // namespace
