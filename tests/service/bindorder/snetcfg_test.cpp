/*
 * Checks the code that moves an adapter to the top of the network binding order and switches
 * single bindings on or off. The order is visible in two places, the binding paths of a
 * configuration session and the registry's Bind list, and applying a session rewrites Bind from
 * the paths. The tests therefore set a start order with order_tcpip, or Bind alone with set_bind,
 * run the call and read both views back through paths and bind_list. The fixture supplies three
 * adapters, two components, a log file under the state root and a fake clock, which lets the wait
 * for a held lock pass without real time.
 */
#include "service/bindorder/snetcfg.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/devstore/devstore.h"
#include "platform/reg/reg.h"
#include "tests/support/fake_clock.h"
#include "tests/support/state_root.h"

namespace nc = plat::netcfg;
using namespace plat::reg;

namespace {

constexpr const char* kEthA = "{A0000000-0000-0000-0000-000000000001}";
constexpr const char* kEthB = "{B0000000-0000-0000-0000-000000000002}";
constexpr const char* kVnk = "{C0000000-0000-0000-0000-000000000003}";

std::string dev(const char* guid) { return std::string("\\Device\\") + guid; }

// The Bind list; nullopt when the value is missing.
std::optional<std::vector<std::string>> bind_list() {
  std::string data;
  if (!GetCurrentBindings(&data)) return std::nullopt;
  std::vector<std::string> out;
  // Stops at the empty item that closes the list, so "A\0B\0\0" gives A and B. A lone NUL gives an
  // empty vector, which the cases tell apart from nullopt.
  for (std::size_t i = 0; i < data.size() && data[i];) {
    std::size_t nul = data.find('\0', i);
    out.push_back(data.substr(i, nul - i));
    i = nul + 1;
  }
  return out;
}

void set_bind(const std::vector<std::string>& items) {
  HKEY k = nullptr;
  ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, nc::TCPIP_LINKAGE_KEY, 0, KEY_ALL_ACCESS, &k, nullptr),
            plat::ERROR_SUCCESS);
  std::string data;
  // Each item brings its own NUL and one more closes the list, so an empty vector is stored as a
  // single NUL byte rather than as no value.
  for (const auto& s : items) data += s + '\0';
  data += '\0';
  set_value(k, "Bind", REG_MULTI_SZ, data.data(), static_cast<plat::DWORD>(data.size()));
  close_key(k);
}

class SnetcfgTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    const char* ids[] = {"eth_a", "eth_b", "zq_vnk"};
    const char* guids[] = {kEthA, kEthB, kVnk};
    for (int i = 0; i < 3; ++i) {
      plat::devstore::device_node node;
      // Passing the instance id fixes it to the constant above, which is what lets Bind entries be
      // compared with dev(kEthA) and the others.
      ASSERT_TRUE(plat::devstore::create_node(ids[i], "svc", std::string("Adapter ") + ids[i], {}, &node, guids[i]));
    }
    ASSERT_TRUE(nc::add_component("ms_tcpip", "Internet Protocol", "Tcpip"));
    ASSERT_TRUE(nc::add_component("ms_server", "File and Printer Sharing", "LanmanServer"));
    nc::set_clock(&clock_);
    log_ = root() + "/snetcfg.log";
    QxResetTopics();
    QxSetTopic("snetcfg", QX_LEVEL_INFO, 5);
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
  }
  void TearDown() override {
    // The clock points into this fixture, so it must be taken out before the fixture is destroyed.
    nc::set_clock(nullptr);
    QxShutdown();
  }
  std::string log() const { return qtest::read_file(log_); }
  // Applies a new ms_tcpip order (lower ids, first to last) through a locked session.
  void order_tcpip(const std::vector<std::string>& order) {
    nc::session* s = nullptr;
    ASSERT_EQ(nc::open(true, "test", 0, &s, nullptr), nc::NETCFG_S_OK);
    // Each move goes to the front, so the list is walked backwards: for {a, b, c}, c is moved
    // first, then b, then a, which leaves a, b, c.
    for (auto it = order.rbegin(); it != order.rend(); ++it) nc::move_before(s, "ms_tcpip", *it, "");
    ASSERT_EQ(nc::apply(s), nc::NETCFG_S_OK);
    nc::close(s);
  }
  std::vector<std::string> paths(const char* upper) {
    nc::session* s = nullptr;
    // Opened without the write lock, so the paths can be read even while another session holds it.
    EXPECT_EQ(nc::open(false, nullptr, 0, &s, nullptr), nc::NETCFG_S_OK);
    std::vector<std::string> out;
    // A disabled path keeps its place in the order and is only marked "(off)".
    for (const auto& p : nc::paths_below(s, upper)) out.push_back(p.lower + (p.enabled ? "" : "(off)"));
    nc::close(s);
    return out;
  }

  static double now(void* self) { return static_cast<qtest::FakeClock*>(self)->now(); }
  // Waiting just moves the fake time forward, so a time-out of seconds ends at once.
  static void wait(void* self, double ms) { static_cast<qtest::FakeClock*>(self)->advance(ms); }
  qtest::FakeClock fake_;
  nc::clock clock_{&now, &wait, &fake_};
  std::string log_;
};

TEST_F(SnetcfgTest, MoveVnkToTopCases) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> before;  // nullopt: no Bind value
    const char* id;
    int result;
    std::optional<std::vector<std::string>> after;
    const char* logged;
  };
  // The result is 0 when Bind was rewritten and -1 when it was left alone: already first, null id
  // or no Bind value. An adapter absent from the list is still put in front, and the others keep
  // their relative order.
  const Case cases[] = {
      {"already first", std::vector{dev(kVnk), dev(kEthA)}, kVnk, -1, std::vector{dev(kVnk), dev(kEthA)},
       "VNK is already on the top of the Bind key."},
      {"in the middle", std::vector{dev(kEthA), dev(kVnk), dev(kEthB)}, kVnk, 0,
       std::vector{dev(kVnk), dev(kEthA), dev(kEthB)}, "vnk should be now on top!"},
      {"last", std::vector{dev(kEthA), dev(kEthB), dev(kVnk)}, kVnk, 0, std::vector{dev(kVnk), dev(kEthA), dev(kEthB)},
       "vnk should be now on top!"},
      {"absent", std::vector{dev(kEthA), dev(kEthB)}, kVnk, 0, std::vector{dev(kVnk), dev(kEthA), dev(kEthB)},
       "VNK was not found on the old list"},
      {"empty list", std::vector<std::string>{}, kVnk, 0, std::vector{dev(kVnk)}, "VNK was not found on the old list"},
      {"null id", std::vector{dev(kEthA)}, nullptr, -1, std::vector{dev(kEthA)}, "netCfgInstanceId is null."},
      {"no Bind value", std::nullopt, kVnk, -1, std::nullopt, "Failed to read the Bind key."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HKEY k = nullptr;
    // Removes what the previous case left, so that the case without a Bind value really starts
    // without one.
    if (open_key(HKEY_LOCAL_MACHINE, nc::TCPIP_LINKAGE_KEY, 0, KEY_ALL_ACCESS, &k) == plat::ERROR_SUCCESS) {
      delete_value(k, "Bind");
      close_key(k);
    }
    if (c.before) set_bind(*c.before);
    EXPECT_EQ(moveVnkToTop(c.id), c.result);
    EXPECT_EQ(bind_list(), c.after);
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  }
}

TEST_F(SnetcfgTest, ChangeBindingOrderCases) {
  struct Case {
    const char* name;
    std::vector<std::string> order;
    const char* hardware_id;
    bool lock;
    int result;
    std::vector<std::string> paths_after;
  };
  // 0 means the adapter is first at the end, 2 that it comes later but no lock was asked for, so
  // nothing moved, and 1 that no path matched the id.
  const Case cases[] = {
      {"first already", {"zq_vnk", "eth_a", "eth_b"}, "zq_vnk", false, 0, {"zq_vnk", "eth_a", "eth_b"}},
      {"later, no lock", {"eth_a", "zq_vnk", "eth_b"}, "zq_vnk", false, 2, {"eth_a", "zq_vnk", "eth_b"}},
      {"later, with lock", {"eth_a", "eth_b", "zq_vnk"}, "zq_vnk", true, 0, {"zq_vnk", "eth_a", "eth_b"}},
      {"unknown adapter", {"eth_a", "eth_b", "zq_vnk"}, "zq_other", true, 1, {"eth_a", "eth_b", "zq_vnk"}},
      {"id compared exactly", {"eth_a", "eth_b", "zq_vnk"}, "ZQ_VNK", true, 1, {"eth_a", "eth_b", "zq_vnk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Applied anew for each case, because a locked move changes the order the next case would
    // start from.
    order_tcpip(c.order);
    EXPECT_EQ(ChangeBindingOrder(c.hardware_id, c.lock), c.result);
    EXPECT_EQ(paths("ms_tcpip"), c.paths_after);
  }
  // The apply of the locked move rewrote Bind with the adapter first.
  order_tcpip({"eth_a", "eth_b", "zq_vnk"});
  ASSERT_EQ(ChangeBindingOrder("zq_vnk", true), 0);
  EXPECT_EQ(bind_list(), (std::vector{dev(kVnk), dev(kEthA), dev(kEthB)}));
}

TEST_F(SnetcfgTest, WithoutTcpipTheInetCfgStepFails) {
  HKEY k = nullptr;
  ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, nc::NETCFG_KEY, 0, KEY_ALL_ACCESS, &k), plat::ERROR_SUCCESS);
  // Only the component goes; the adapter's device node stays. The 1 below therefore comes from the
  // missing ms_tcpip, not from an unknown adapter.
  ASSERT_EQ(delete_tree(k, "Components\\ms_tcpip"), plat::ERROR_SUCCESS);
  close_key(k);
  EXPECT_EQ(ChangeBindingOrder("zq_vnk", true), 1);
}

TEST_F(SnetcfgTest, MoveAdapterToTopPutsItFirstInBind) {
  order_tcpip({"eth_a", "eth_b", "zq_vnk"});
  // Confirms that Bind follows an applied order, so the change seen after the call is the call's
  // own doing.
  ASSERT_EQ(bind_list(), (std::vector{dev(kEthA), dev(kEthB), dev(kVnk)}));
  // INetCfg moves it first (its apply rewrites Bind), so the registry step
  // finds it on top already: -1, as the lease manager then skips the flush.
  EXPECT_EQ(snetcfg_move_adapter_to_top("zq_vnk", kVnk), -1);
  EXPECT_EQ(bind_list(), (std::vector{dev(kVnk), dev(kEthA), dev(kEthB)}));
  EXPECT_EQ(paths("ms_tcpip"), (std::vector<std::string>{"zq_vnk", "eth_a", "eth_b"}));
  // A Bind list written by someone else is corrected by the registry step.
  set_bind({dev(kEthB), dev(kVnk)});
  EXPECT_EQ(snetcfg_move_adapter_to_top("zq_vnk", kVnk), 0);
  // The registry step reorders what it finds: kEthA was not in the list and is not brought back
  // from the binding paths.
  EXPECT_EQ(bind_list(), (std::vector{dev(kVnk), dev(kEthB)}));
}

TEST_F(SnetcfgTest, HeldWriteLockFailsTheInetCfgMoveWithinTheTimeOutAndBindIsStillRewritten) {
  order_tcpip({"eth_a", "eth_b", "zq_vnk"});
  nc::session* other = nullptr;
  // This session keeps the write lock until the end of the test, so each attempt below to take it
  // must fail.
  ASSERT_EQ(nc::open(true, "Other Configurator (other.exe)", 0, &other, nullptr), nc::NETCFG_S_OK);
  double start = fake_.now();
  // The 0 is the result of the registry step, which runs although the INetCfg move before it
  // failed.
  EXPECT_EQ(snetcfg_move_adapter_to_top("zq_vnk", kVnk), 0);
  // The call waits for the lock for 15 seconds of fake time, with up to 200 ms allowed on top.
  EXPECT_GE(fake_.now() - start, 15000.0);
  EXPECT_LE(fake_.now() - start, 15200.0);
  EXPECT_EQ(bind_list(), (std::vector{dev(kVnk), dev(kEthA), dev(kEthB)}));
  // Without an apply the paths keep their old order, so here they differ from Bind.
  EXPECT_EQ(paths("ms_tcpip"), (std::vector<std::string>{"eth_a", "eth_b", "zq_vnk"}));
  EXPECT_NE(log().find("FCould not lock INetcfg, it is already locked by 'Other Configurator (other.exe)'"),
            std::string::npos)
      << log();
  // Binding has no registry step to fall back on, so the lock error itself is returned.
  EXPECT_EQ(HrBindUnbindComponent("ms_server", "zq_vnk", false), NETCFG_E_NO_WRITE_LOCK);
  EXPECT_NE(log().find("HrBindUnbindComponent: Failed to lock INetCfg!"), std::string::npos);
  nc::close(other);
}

TEST_F(SnetcfgTest, OurLockShowsOurOwnerText) {
  nc::session* ours = nullptr;
  ASSERT_EQ(HrGetINetCfg(true, &ours), SNETCFG_S_OK);
  nc::session* s = nullptr;
  std::string holder;
  // A refused open fills in the text of whoever holds the lock, here the one HrGetINetCfg
  // registered.
  EXPECT_EQ(nc::open(true, "x", 0, &s, &holder), nc::NETCFG_E_NO_WRITE_LOCK);
  EXPECT_EQ(holder, SNETCFG_LOCK_OWNER);
  HrReleaseINetCfg(ours);
  // Succeeds only if the release above really gave the lock up.
  ASSERT_EQ(nc::open(true, "x", 0, &s, &holder), nc::NETCFG_S_OK);
  nc::close(s);
}

TEST_F(SnetcfgTest, BindUnbindComponentSetsEnableFlags) {
  struct Step {
    const char* component;
    const char* other;
    bool bind;
    HRESULT result;
    std::vector<std::string> server_paths;
  };
  // Flags carry over from step to step, so each expected list depends on the rows above it. A null
  // other adapter means every path of the component: after that unbind, binding eth_b alone turns
  // on just that one. An unknown component returns an error and leaves the flags as they were.
  const Step steps[] = {
      {"ms_server", "zq_vnk", false, SNETCFG_S_OK, {"eth_a", "eth_b", "zq_vnk(off)"}},
      {"ms_server", "ZQ_VNK", false, SNETCFG_S_OK, {"eth_a", "eth_b", "zq_vnk(off)"}},  // nothing to change
      {"ms_server", "zq_vnk", true, SNETCFG_S_OK, {"eth_a", "eth_b", "zq_vnk"}},
      {"ms_server", nullptr, false, SNETCFG_S_OK, {"eth_a(off)", "eth_b(off)", "zq_vnk(off)"}},
      {"ms_server", "eth_b", true, SNETCFG_S_OK, {"eth_a(off)", "eth_b", "zq_vnk(off)"}},
      {"ms_server", "ms_server", true, SNETCFG_S_OK, {"eth_a", "eth_b", "zq_vnk"}},  // upper matches: all
      {"ms_nothing", "zq_vnk", true, nc::NETCFG_E_NOT_FOUND, {"eth_a", "eth_b", "zq_vnk"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.component) + " " + (s.other ? s.other : "(all)") + (s.bind ? " bind" : " unbind"));
    EXPECT_EQ(HrBindUnbindComponent(s.component, s.other, s.bind), s.result);
    EXPECT_EQ(paths("ms_server"), s.server_paths);
  }
  // The tcpip bindings and Bind are not touched by the server's flags.
  EXPECT_EQ(paths("ms_tcpip"), (std::vector<std::string>{"eth_a", "eth_b", "zq_vnk"}));
  std::string text = log();
  EXPECT_NE(text.find("HrBindUnbindComponent: Unbinding ms_server from zq_vnk"), std::string::npos) << text;
  EXPECT_NE(text.find("HrBindUnbindComponent: Binding ms_server to: zq_vnk"), std::string::npos) << text;
  // The line joins the service name and the adapter's display name, both given in SetUp, rather
  // than the ids used in the call.
  EXPECT_NE(text.find("LanmanServer: -> Adapter zq_vnk"), std::string::npos) << text;
}

}  // namespace
