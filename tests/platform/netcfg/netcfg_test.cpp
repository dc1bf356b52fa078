/*
 * Runs the network configuration sessions against a test state root with three device nodes and
 * one protocol component, and checks the effect both through the session calls and in the registry
 * value "Bind". A session is opened, its binding paths are reordered or switched off in memory,
 * apply writes them out and close ends the session. Reopening then shows what was kept. Write
 * sessions exclude each other through a lock whose waiting runs on a fake clock, so a 15 second
 * timeout costs no real time.
 */
#include "platform/netcfg/netcfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/devstore/devstore.h"
#include "platform/reg/reg.h"
#include "tests/support/fake_clock.h"
#include "tests/support/state_root.h"

namespace nc = plat::netcfg;
using namespace plat::reg;

namespace {

std::vector<std::string> bind_list() {
  // Reads "Bind" in two calls: the first has no buffer and only fetches the size, the second fills
  // a string of that size. The value is a list of NUL-terminated strings closed by an empty one,
  // so "a\0b\0\0" gives "a" at 0 and "b" at 2, and the loop stops at the NUL at 4. A key that
  // can't be opened gives an empty list.
  HKEY k = nullptr;
  std::vector<std::string> out;
  if (open_key(HKEY_LOCAL_MACHINE, nc::TCPIP_LINKAGE_KEY, 0, KEY_READ, &k) != plat::ERROR_SUCCESS) return out;
  plat::DWORD type = 0, size = 0;
  query_value(k, "Bind", &type, nullptr, &size);
  std::string data(size, '\0');
  query_value(k, "Bind", &type, data.data(), &size);
  close_key(k);
  for (std::size_t i = 0; i < data.size() && data[i];) {
    std::size_t nul = data.find('\0', i);
    out.push_back(data.substr(i, nul - i));
    i = nul + 1;
  }
  return out;
}

class NetCfgTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    static const char* const ids[] = {"eth_a", "eth_b", "zq_vnk"};
    static const char* const guids[] = {"{A0000000-0000-0000-0000-000000000001}",
                                        "{B0000000-0000-0000-0000-000000000002}",
                                        "{C0000000-0000-0000-0000-000000000003}"};
    // The explicit GUIDs matter: they come back as bind_name and form the device names in "Bind",
    // so the tests can compare against fixed strings.
    for (int i = 0; i < 3; ++i) {
      plat::devstore::device_node node;
      ASSERT_TRUE(plat::devstore::create_node(ids[i], "svc", std::string("Adapter ") + ids[i], {}, &node, guids[i]));
    }
    ASSERT_TRUE(nc::add_component("ms_tcpip", "Internet Protocol", "Tcpip"));
    nc::set_clock(&clock_);
  }
  // The clock was handed over as the address of a fixture member, so it is taken back before the
  // fixture and its fake_ are destroyed.
  void TearDown() override { nc::set_clock(nullptr); }

  static double now(void* self) { return static_cast<qtest::FakeClock*>(self)->now(); }
  static void wait(void* self, double ms) { static_cast<qtest::FakeClock*>(self)->advance(ms); }
  qtest::FakeClock fake_;
  nc::clock clock_{&now, &wait, &fake_};
};

std::vector<std::string> lowers(nc::session* s) {
  std::vector<std::string> out;
  // The "(off)" suffix lets one list comparison check both the order and the enabled state of the
  // paths.
  for (const auto& p : nc::paths_below(s, "ms_tcpip")) out.push_back(p.lower + (p.enabled ? "" : "(off)"));
  return out;
}

TEST_F(NetCfgTest, PathsFollowTheDeviceStoreAndApplyRewritesBind) {
  nc::session* s = nullptr;
  ASSERT_EQ(nc::open(true, "test", 0, &s, nullptr), nc::NETCFG_S_OK);
  EXPECT_EQ(lowers(s), (std::vector<std::string>{"eth_a", "eth_b", "zq_vnk"}));
  auto paths = nc::paths_below(s, "ms_tcpip");
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[2].lower_component.bind_name, "{C0000000-0000-0000-0000-000000000003}");
  EXPECT_EQ(paths[2].lower_component.display_name, "Adapter zq_vnk");

  ASSERT_EQ(nc::move_before(s, "ms_tcpip", "zq_vnk", ""), nc::NETCFG_S_OK);
  ASSERT_EQ(nc::set_enabled(s, "ms_tcpip", "eth_b", false), nc::NETCFG_S_OK);
  EXPECT_TRUE(bind_list().empty()) << "nothing is written before apply";
  ASSERT_EQ(nc::apply(s), nc::NETCFG_S_OK);
  nc::close(s);

  // The moved adapter now comes first, and eth_b is left out because its path is disabled. Each
  // entry is "\Device\" followed by the bind name.
  EXPECT_EQ(bind_list(), (std::vector<std::string>{"\\Device\\{C0000000-0000-0000-0000-000000000003}",
                                                   "\\Device\\{A0000000-0000-0000-0000-000000000001}"}));
  // A fresh read-only session shows what apply stored: unlike "Bind", it still lists the disabled
  // path, in its place.
  ASSERT_EQ(nc::open(false, nullptr, 0, &s, nullptr), nc::NETCFG_S_OK);
  EXPECT_EQ(lowers(s), (std::vector<std::string>{"zq_vnk", "eth_a", "eth_b(off)"}));
  EXPECT_EQ(nc::apply(s), nc::NETCFG_E_NEED_LOCK);
  EXPECT_EQ(nc::move_before(s, "ms_tcpip", "no_such", ""), nc::NETCFG_E_NOT_FOUND);
  nc::close(s);
}

TEST_F(NetCfgTest, ChangesWithoutApplyAreLost) {
  nc::session* s = nullptr;
  ASSERT_EQ(nc::open(true, "test", 0, &s, nullptr), nc::NETCFG_S_OK);
  ASSERT_EQ(nc::move_before(s, "ms_tcpip", "zq_vnk", "eth_b"), nc::NETCFG_S_OK);
  // zq_vnk lands directly ahead of eth_b; the session sees its own change although nothing has
  // been applied.
  EXPECT_EQ(lowers(s), (std::vector<std::string>{"eth_a", "zq_vnk", "eth_b"}));
  nc::close(s);
  ASSERT_EQ(nc::open(false, nullptr, 0, &s, nullptr), nc::NETCFG_S_OK);
  EXPECT_EQ(lowers(s), (std::vector<std::string>{"eth_a", "eth_b", "zq_vnk"}));
  nc::close(s);
}

TEST_F(NetCfgTest, HeldLockTimesOutOnTheClockAndReportsItsOwner) {
  nc::session* holder = nullptr;
  ASSERT_EQ(nc::open(true, "Other Program", 0, &holder, nullptr), nc::NETCFG_S_OK);
  double start = fake_.now();
  nc::session* s = nullptr;
  std::string owner;
  EXPECT_EQ(nc::open(true, "me", 15000, &s, &owner), nc::NETCFG_E_NO_WRITE_LOCK);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(owner, "Other Program");
  // The wait callback advances fake_, so the elapsed fake time shows how long open kept trying: at
  // least the full timeout, and at most 100 ms beyond it.
  EXPECT_GE(fake_.now() - start, 15000.0);
  EXPECT_LE(fake_.now() - start, 15100.0);
  // A read-only session is not kept out.
  ASSERT_EQ(nc::open(false, nullptr, 0, &s, nullptr), nc::NETCFG_S_OK);
  nc::close(s);
  nc::close(holder);
  // With the holder closed, a timeout of 0 is enough, which shows that close gave the lock back.
  ASSERT_EQ(nc::open(true, "me", 0, &s, nullptr), nc::NETCFG_S_OK);
  nc::close(s);
}

TEST_F(NetCfgTest, LockOfAGoneProcessIsFree) {
  HKEY k = nullptr;
  // Writes a lock record by hand, as a process that ended without closing its session would leave
  // it. The string sizes count the closing NUL, hence 2 for "x" and 5 for "dead".
  ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, nc::NETCFG_KEY, 0, KEY_ALL_ACCESS, &k, nullptr), plat::ERROR_SUCCESS);
  plat::DWORD pid = 0x7ffffff0;  // no such process
  set_value(k, "LockToken", REG_SZ, "x", 2);
  set_value(k, "LockOwner", REG_SZ, "dead", 5);
  set_value(k, "LockPid", REG_DWORD, &pid, sizeof pid);
  close_key(k);
  nc::session* s = nullptr;
  // The timeout is 0, so the stale lock has to be recognised at once and not waited out.
  EXPECT_EQ(nc::open(true, "me", 0, &s, nullptr), nc::NETCFG_S_OK);
  nc::close(s);
}

}  // namespace
