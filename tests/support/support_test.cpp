/*
 * Checks the test helpers themselves: that state roots are separate and vanish, and that network
 * changes are refused outside a private namespace and leave nothing behind.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

TEST(StateRoot, EachFixtureHasItsOwnRemovedRoot) {
  std::string first;
  {
    qtest::StateRoot a;
    qtest::StateRoot b;
    EXPECT_NE(a.path(), b.path());
    // b was built last, so its path is the one in the environment while a's folder still exists.
    EXPECT_EQ(getenv("QUILLAN_ROOT"), b.path());
    first = a.path();
    qtest::write_file(first + "/x/y", "data");
    EXPECT_EQ(qtest::read_file(first + "/x/y"), "data");
  }
  // read_file gives an empty string for a missing file, so this shows that a's folder is gone.
  EXPECT_EQ(qtest::read_file(first + "/x/y"), "");
}

TEST(NetNs, RunsInsideAndRefusesOutside) {
  QTEST_REQUIRE_ROOT();
  EXPECT_FALSE(qtest::in_private_netns());
  // Outside a namespace the change is refused (and would fail the test), so
  // check the refusal with a non-fatal expectation captured by gtest.
  EXPECT_NONFATAL_FAILURE(qtest::net_change("link add qtestveth type veth peer name qtestveth1"), "refusing");

  std::string why;
  auto ns = qtest::NetNs::create(&why);
  ASSERT_TRUE(ns) << why;
  ns->run([&] {
    EXPECT_TRUE(qtest::in_private_netns());
    EXPECT_EQ(qtest::net_change("link add qtestveth type veth peer name qtestveth1"), 0);
    EXPECT_EQ(qtest::net_change("addr add 10.99.0.1/24 dev qtestveth"), 0);
    std::string out;
    EXPECT_EQ(qtest::shell("ip -4 addr show dev qtestveth", &out), 0);
    EXPECT_NE(out.find("10.99.0.1/24"), std::string::npos) << out;
  });
  std::string out;
  EXPECT_NE(qtest::shell("ip link show qtestveth", &out), 0) << "the veth leaked outside";
  // The name is copied first because reset() destroys the object; grep then has to find no match,
  // which gives the pipeline a non-zero status.
  std::string name = ns->name();
  ns.reset();
  EXPECT_NE(qtest::shell("ip netns list | grep -w " + name, &out), 0) << "namespace left behind";
}

}  // namespace
