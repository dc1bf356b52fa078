// The device store: nodes and driver keys as the registry holds them, and
// the watch that follows them.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/devstore/devstore.h"
#include "platform/kernel/kernel.h"
#include "platform/reg/reg.h"
#include "tests/support/state_root.h"

namespace {

namespace ds = plat::devstore;

class DevStore : public qtest::StateRootTest {};

// The expected numbers hold only if the store is empty when the test starts.
TEST_F(DevStore, NodesAndDriverKeysTakeTheFirstFreeNumbers) {
  ds::device_node a, b;
  // The hardware id is given in capitals and read back in small letters below. No instance id is
  // passed here, so the store has to make one; the second node brings its own.
  ASSERT_TRUE(ds::create_node("ZQ_VNK", "vnk", "first", {{"linkup_on_start", plat::reg::REG_DWORD, "1"}}, &a));
  ASSERT_TRUE(ds::create_node("zq_flvnk", "vnk_fl", "second", {{"VnkMacAddress", plat::reg::REG_SZ, "54A1B2C3D4"}},
                              &b, "{11111111-2222-4333-8444-555555555555}"));
  EXPECT_EQ(a.instance_id, "ROOT\\NET\\0000");
  EXPECT_EQ(b.instance_id, "ROOT\\NET\\0001");
  EXPECT_EQ(a.class_index(), "0000");
  EXPECT_EQ(b.driver, "{4D36E972-E325-11CE-BFC1-08002BE10318}\\0001");
  std::string s;
  std::uint32_t v = 0;
  ASSERT_TRUE(plat::kernel::reg_query_string(a.driver_key_path(), "MatchingDeviceId", &s));
  EXPECT_EQ(s, "zq_vnk");
  ASSERT_TRUE(plat::kernel::reg_query_dword(a.driver_key_path(), "linkup_on_start", &v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(plat::kernel::reg_query_string(a.driver_key_path(), "NetCfgInstanceId", &s));
  // A generated id in braces: 36 characters of GUID text plus the two braces.
  EXPECT_EQ(s.size(), 38u);
  ASSERT_TRUE(plat::kernel::reg_query_string(b.driver_key_path(), "NetCfgInstanceId", &s));
  EXPECT_EQ(s, "{11111111-2222-4333-8444-555555555555}");

  auto nodes = ds::list_nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].service, "vnk_fl");
  EXPECT_EQ(nodes[1].hardware_ids, std::vector<std::string>{"zq_flvnk"});
  EXPECT_FALSE(nodes[0].disabled);
  ASSERT_TRUE(ds::set_disabled(a.instance_id, true));
  // Listed afresh, because the local node a was filled at creation and does not follow later
  // changes.
  EXPECT_TRUE(ds::list_nodes()[0].disabled);

  // Removing a node removes its driver key; the numbers are free again.
  ASSERT_TRUE(ds::remove_node(a.instance_id));
  // The local copy still yields the old key path after the removal, which lets the test look for
  // the key there.
  EXPECT_FALSE(plat::kernel::reg_query_string(a.driver_key_path(), "MatchingDeviceId", &s));
  EXPECT_FALSE(ds::remove_node(a.instance_id));
  // An id with a parent-folder step in it is refused rather than followed to another key.
  EXPECT_FALSE(ds::set_disabled("ROOT\\NET\\..\\x", true));
  ds::device_node c;
  // Node b still holds 0001, so getting 0000 shows that the lowest gap is filled instead of
  // counting on to 0002.
  ASSERT_TRUE(ds::create_node("zq_vnk", "vnk", "third", {}, &c));
  EXPECT_EQ(c.instance_id, "ROOT\\NET\\0000");
  EXPECT_EQ(c.class_index(), "0000");
}

TEST_F(DevStore, TheWatchRunsAtStartAndAfterEachChange) {
  // Atomic because the callback runs on another thread while this one spins on the count.
  std::atomic<int> calls{0};
  {
    // The first call comes without any change to the store, so a user of the watch gets the
    // starting state the same way as later ones.
    ds::Watch w([&] { ++calls; });
    ASSERT_TRUE(w.running());
    while (calls.load() < 1) std::this_thread::yield();
    ds::device_node n;
    ASSERT_TRUE(ds::create_node("zq_vnk", "vnk", "d", {}, &n));
    while (calls.load() < 2) std::this_thread::yield();
    // The test compares with the count just read instead of a fixed 3, since one change may run
    // the callback more than once.
    int before = calls.load();
    ASSERT_TRUE(ds::set_disabled(n.instance_id, true));
    while (calls.load() <= before) std::this_thread::yield();
  }
  // Read after the scope has closed: the watch is destroyed by then, so the count can no longer
  // move.
  int after = calls.load();
  ds::device_node m;
  ASSERT_TRUE(ds::create_node("zq_vnk", "vnk", "e", {}, &m));
  EXPECT_EQ(calls.load(), after);  // the watch stopped with its object
}

}  // namespace
