// Device install, removal, enable and disable, and product install and
// removal, through the real vnk_utils and vnk_install64 with the adapter's
// driver package, and the real vnkdrv that device setup starts: its TAP
// devices appear and go in the test's network namespace.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/devstore/devstore.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/reg/reg.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::reg;
using plat::DWORD;

constexpr const char* kTools = "C:\\Program Files\\Zorquin";
constexpr const char* kInf = "'C:\\pkg\\vnk.inf'";

class DevInstall : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the adapter's driver and namespaces need root";
    std::string why;
    ns_ = qtest::NetNs::create(&why);
    ASSERT_TRUE(ns_) << why;
    fs::create_directories(host("C:\\pkg"));
    for (const char* f : {"vnk.inf", "vnk.sys", "vnk_coinstall.dll"})
      fs::copy_file(std::string(VNK_PACKAGE_DIR) + "/" + f, host(std::string("C:\\pkg\\") + f));
    // The utility and the installer in one folder, as installed.
    fs::create_directories(host(kTools));
    fs::copy_file(VNK_UTILS_PROGRAM, host(kTools) + "/vnk_utils");
    fs::copy_file(VNK_INSTALL64_PROGRAM, host(kTools) + "/vnk_install64");
  }
  void TearDown() override {
    if (ns_) qtest::shell(std::string(QSC_PROGRAM) + " stop vnk >/dev/null 2>&1");
    ns_.reset();
  }

  std::string host(const std::string& win) {
    std::string h;
    EXPECT_EQ(plat::map_path(win, &h), 0u) << win;
    return h;
  }
  // vnk_utils from the tools folder, in the namespace; its standard error.
  int run(const std::string& args, std::string* err = nullptr) {
    std::string text;
    int rc = ns_->sh("'" + host(kTools) + "/vnk_utils' " + args + " 2>&1 >/dev/null", &text);
    if (err) *err = text;
    return rc;
  }
  // The adapters' TAP devices in the namespace.
  std::set<std::string> taps() {
    std::string out;
    ns_->sh("ip -br link", &out);
    std::set<std::string> names;
    std::istringstream in(out);
    std::string name, rest;
    while (in >> name && std::getline(in, rest))
      if (name.rfind("VNK", 0) == 0) names.insert(name);
    return names;
  }
  // Waits (a bounded number of looks, no clock) until the taps are `want`.
  std::set<std::string> taps_become(const std::set<std::string>& want) {
    std::set<std::string> now = taps();
    for (int i = 0; i < 3000 && now != want; ++i) now = taps();
    return now;
  }
  static std::string tap_of(const plat::devstore::device_node& n) {
    return "VNK" + std::to_string(std::stoi(n.class_index()));
  }
  static void set_dword(const char* key, const char* name, DWORD v) {
    HKEY k;
    ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &k, nullptr), 0u);
    set_value(k, name, REG_DWORD, &v, 4);
    close_key(k);
  }
  // A REG_DWORD, -1 when the value is missing, -2 when the key is.
  static long long dword(const std::string& key, const char* name) {
    HKEY k;
    if (open_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != 0) return -2;
    DWORD v = 0, type = 0, size = 4;
    long long r = query_value(k, name, &type, &v, &size) == 0 && type == REG_DWORD ? static_cast<long long>(v) : -1;
    close_key(k);
    return r;
  }
  static bool key_exists(const std::string& key) {
    HKEY k;
    if (open_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != 0) return false;
    close_key(k);
    return true;
  }
  static std::string instance_guid(const plat::devstore::device_node& n) {
    HKEY k;
    std::string path = "SYSTEM\\CurrentControlSet\\Control\\Class\\" + n.driver;
    if (open_key(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return {};
    char buf[64] = "";
    DWORD type = 0, size = sizeof buf;
    query_value(k, "NetCfgInstanceId", &type, buf, &size);
    close_key(k);
    return buf;
  }
  static void set_wow64(bool on) { set_dword("SOFTWARE\\QuillanPlatform\\Profile", "Wow64", on ? 1 : 0); }

  static constexpr const char* kTcpip = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
  static constexpr const char* kNetwork =
      "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
  static constexpr const char* kBinding = "SYSTEM\\CurrentControlSet\\Services\\YX1\\Parameters";

  std::unique_ptr<qtest::NetNs> ns_;
};

TEST_F(DevInstall, InstallBringsUpOneAdapterAndRemovalTakesItAway) {
  std::string err;
  ASSERT_EQ(run(std::string("-mq vnk dev install ") + kInf + " zq_vnk", &err), 0) << err;
  EXPECT_EQ(err, " Zorquin Loomwire:device installation completed\n");
  auto nodes = plat::devstore::list_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].hardware_ids, std::vector<std::string>{"zq_vnk"});
  EXPECT_EQ(nodes[0].service, "vnk");
  EXPECT_EQ(taps_become({tap_of(nodes[0])}), std::set<std::string>{tap_of(nodes[0])});
  // The co-installer's values for the adapter's instance.
  std::string guid = instance_guid(nodes[0]);
  ASSERT_EQ(guid.size(), 38u);
  EXPECT_EQ(dword(kTcpip + guid, "IPAutoconfigurationEnabled"), 0);
  EXPECT_EQ(dword(kTcpip + guid, "DisableDynamicUpdate"), 1);
  EXPECT_EQ(dword(kTcpip + guid, "RegistrationEnabled"), 0);
  EXPECT_EQ(dword(kTcpip + guid, "InterfaceMetric"), 0);
  EXPECT_EQ(dword(kNetwork + guid + "\\Connection", "ShowIcon"), 1);
  // BindingFixed was missing: on during the install, 0 afterwards.
  EXPECT_EQ(dword(kBinding, "BindingFixed"), 0);
  EXPECT_TRUE(fs::exists(host("C:\\Windows\\System32\\drivers\\vnk.sys")));
  EXPECT_TRUE(fs::exists(host("C:\\Windows\\System32\\vnk_coinstall.dll")));
  EXPECT_EQ(run("-mq vnk dev exist zq_vnk", &err), 1) << err;
  EXPECT_EQ(err, " Zorquin Loomwire:device zq_vnk exist\n\n");

  ASSERT_EQ(run("-mq vnk dev remove zq_vnk", &err), 0) << err;
  EXPECT_EQ(err, " Zorquin Loomwire:device removal completed\n");
  EXPECT_TRUE(plat::devstore::list_nodes().empty());
  EXPECT_EQ(taps_become({}), std::set<std::string>{});
  // The connection key goes; the TCP/IP values and BindingFixed stay.
  EXPECT_FALSE(key_exists(kNetwork + guid));
  EXPECT_EQ(dword(kTcpip + guid, "DisableDynamicUpdate"), 1);
  EXPECT_EQ(dword(kTcpip + guid, "InterfaceMetric"), 0);
  EXPECT_EQ(dword(kBinding, "BindingFixed"), 0);
  EXPECT_EQ(run("-mq vnk dev exist zq_vnk", &err), 0) << err;
  EXPECT_EQ(err, " Zorquin Loomwire:device zq_vnk does not exist\n\n");
  // No device left to remove is a removal of none.
  EXPECT_EQ(run("-mq vnk dev remove zq_vnk", &err), 0) << err;
}

TEST_F(DevInstall, FailedInstallsLeaveNoDeviceNode) {
  // The INF has no model for this hardware id: the node registered for it
  // cannot get its driver. The utility tries twice and fails; the 64-bit
  // installer fails at once; neither leaves a node behind.
  for (bool wow64 : {false, true}) {
    SCOPED_TRACE(wow64 ? "WOW64" : "native");
    set_wow64(wow64);
    std::string err;
    EXPECT_EQ(run(std::string("-mq vnk dev install ") + kInf + " zq_other", &err), 255) << err;
    EXPECT_NE(err.find("Zorquin Loomwire:Failed to install device"), std::string::npos) << err;
    EXPECT_TRUE(plat::devstore::list_nodes().empty());
    EXPECT_EQ(run("-mq vnk dev exist zq_other", &err), 0) << err;
  }
}

TEST_F(DevInstall, EnableAndDisableGoThroughTheInstallerOnlyOnWow64) {
  std::string err;
  ASSERT_EQ(run(std::string("-mq vnk dev install ") + kInf + " zq_vnk", &err), 0) << err;
  auto nodes = plat::devstore::list_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  const std::string tap = tap_of(nodes[0]);
  ASSERT_EQ(taps_become({tap}), std::set<std::string>{tap});
  std::string installer = host(kTools) + "/vnk_install64";
  std::string aside = host(kTools) + "/aside";
  for (bool wow64 : {false, true}) {
    SCOPED_TRACE(wow64 ? "WOW64" : "native");
    set_wow64(wow64);
    // Without the installer in the utility's folder, only the native path
    // works: on WOW64 the state stays as it is.
    fs::rename(installer, aside);
    int rc = run("-mq vnk drv unload", &err);
    fs::rename(aside, installer);
    if (wow64) {
      EXPECT_EQ(rc, 255) << err;
      EXPECT_NE(err.find("Zorquin Loomwire: couldn't disable instance[s]"), std::string::npos) << err;
      EXPECT_FALSE(plat::devstore::list_nodes()[0].disabled);
      ASSERT_EQ(run("-mq vnk drv unload", &err), 0) << err;
    } else {
      ASSERT_EQ(rc, 0) << err;
    }
    EXPECT_EQ(err, "Zorquin Loomwire: unloading the driver was possible\n");
    EXPECT_TRUE(plat::devstore::list_nodes()[0].disabled);
    EXPECT_EQ(taps_become({}), std::set<std::string>{});
    // Loading enables the device again; the driver brings the adapter back.
    ASSERT_EQ(run("-mq vnk drv load", &err), 0) << err;
    EXPECT_EQ(err, "Zorquin Loomwire: load driver request completed successfully\n");
    EXPECT_FALSE(plat::devstore::list_nodes()[0].disabled);
    EXPECT_EQ(taps_become({tap}), std::set<std::string>{tap});
  }
  // A disable that needs a reboot has not let the driver go.
  set_wow64(false);
  set_dword("SOFTWARE\\QuillanPlatform\\SetupApi", "NeedReboot", 0x4);
  EXPECT_EQ(run("-mq vnk drv unload", &err), 255);
  EXPECT_EQ(err, "Zorquin Loomwire: couldn't disable instance[s]\n");
}

TEST_F(DevInstall, RebootResultsAndBindingFixedAlreadyOn) {
  std::string err;
  set_dword(kBinding, "BindingFixed", 1);
  // Device setup asks for a reboot after the install; the co-installer
  // takes the request back.
  set_dword("SOFTWARE\\QuillanPlatform\\SetupApi", "NeedReboot", 0x1 | 0x2);
  ASSERT_EQ(run(std::string("-mq vnk dev install ") + kInf + " zq_vnk", &err), 0) << err;
  EXPECT_EQ(dword(kBinding, "BindingFixed"), 1);
  EXPECT_EQ(run("-mq vnk dev remove zq_vnk", &err), 1) << err;
  EXPECT_EQ(err, " Zorquin Loomwire:device removal will be completed after boot\n");
  EXPECT_EQ(dword(kBinding, "BindingFixed"), 1);
}

TEST_F(DevInstall, DriverStoreCleanUp) {
  std::string err;
  std::string store = host("C:\\Windows\\INF");
  // Never staged: the clean-up fails and says so, and changes nothing.
  EXPECT_EQ(run(std::string("-mq vnk dev clean_cache ") + kInf + " zq_vnk", &err), 255);
  EXPECT_NE(err.find("SetupCopyOEMInf failed. probably cant find the inf in the driver store"), std::string::npos) << err;
  EXPECT_NE(err.find("Zorquin Loomwire:Failed to clean the driver store"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(store));
  ASSERT_EQ(run(std::string("-mq vnk dev install ") + kInf + " zq_vnk", &err), 0) << err;
  EXPECT_TRUE(fs::exists(store + "/oem0.inf"));
  // remove_ex removes the device, then the staged copy.
  ASSERT_EQ(run(std::string("-mq vnk dev remove_ex ") + kInf + " zq_vnk", &err), 0) << err;
  EXPECT_TRUE(plat::devstore::list_nodes().empty());
  EXPECT_FALSE(fs::exists(store + "/oem0.inf"));
  ASSERT_EQ(run(std::string("-mq vnk dev install ") + kInf + " zq_vnk", &err), 0) << err;
  ASSERT_EQ(run(std::string("-mq vnk dev clean_cache ") + kInf + " zq_vnk", &err), 0) << err;
  EXPECT_FALSE(fs::exists(store + "/oem0.inf"));
  // An update of the present device stages the INF again.
  ASSERT_EQ(run(std::string("-mq vnk dev update ") + kInf + " zq_vnk", &err), 0) << err;
  EXPECT_EQ(err, " Zorquin Loomwire:device update completed\n\n");
  EXPECT_TRUE(fs::exists(store + "/oem0.inf"));
  EXPECT_EQ(plat::devstore::list_nodes().size(), 1u);
}

TEST_F(DevInstall, HostileArgumentsAreRefused) {
  set_wow64(true);
  std::string err;
  // The 64-bit installer's command line never carries a quote or a blank
  // it did not put there itself.
  for (std::string args : {std::string("'C:\\pkg\\vnk\" remove \"zq_vnk.inf' zq_vnk"),
                           std::string(kInf) + " 'zq_vnk other'", std::string(kInf) + " 'zq_vnk\"'"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run("-mq vnk dev install " + args, &err), 255) << err;
    EXPECT_NE(err.find("invalid parameter given"), std::string::npos) << err;
  }
  EXPECT_EQ(run("-mq vnk dev remove 'zq_vnk \"x'", &err), 255) << err;
  EXPECT_TRUE(plat::devstore::list_nodes().empty());
  // A path that ends in a backslash reaches the installer whole.
  EXPECT_EQ(run("-mq vnk dev install 'C:\\pkg\\' zq_vnk", &err), 255) << err;
  EXPECT_EQ(run(std::string("-mq vnk dev install ") + kInf + " zq_vnk", &err), 0) << err;
  EXPECT_EQ(plat::devstore::list_nodes().size(), 1u);
  // Natively, the device install refuses the hardware id itself.
  set_wow64(false);
  EXPECT_EQ(run(std::string("-mq vnk dev install ") + kInf + " 'zq vnk'", &err), 255) << err;
  EXPECT_NE(err.find("failed to set hardware id registry property"), std::string::npos) << err;
  // A hostile INF: a file that climbs out of the package.
  std::string inf = qtest::read_file(host("C:\\pkg\\vnk.inf"));
  inf.replace(inf.find("[vnk.driver.files]\nvnk.sys"), 26, "[vnk.driver.files]\n..\\..\\evil.sys");
  qtest::write_file(host("C:\\pkg\\bad.inf"), inf);
  EXPECT_EQ(run("-mq vnk dev install 'C:\\pkg\\bad.inf' zq_vnk", &err), 255) << err;
  EXPECT_EQ(plat::devstore::list_nodes().size(), 1u);
  EXPECT_FALSE(fs::exists(host("C:\\evil.sys")));
}

TEST_F(DevInstall, RemovalDeletesOnlyTheAdaptersOwnConnectionKey) {
  // Other keys under the class's Network key, and a driver key whose
  // instance id was emptied or names one of them: the removal must take
  // neither them nor the whole Network key.
  const std::string guid_sibling = std::string(kNetwork) + "{00000000-1111-2222-3333-444444444444}\\Connection";
  const std::string named_sibling = std::string(kNetwork) + "Unrelated\\Connection";
  set_dword(guid_sibling.c_str(), "ShowIcon", 1);
  set_dword(named_sibling.c_str(), "ShowIcon", 1);
  for (const char* id : {"", "Unrelated"}) {
    SCOPED_TRACE(id);
    std::string err;
    ASSERT_EQ(run(std::string("-mq vnk dev install ") + kInf + " zq_vnk", &err), 0) << err;
    auto nodes = plat::devstore::list_nodes();
    ASSERT_EQ(nodes.size(), 1u);
    HKEY k;
    ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Control\\Class\\" + nodes[0].driver).c_str(), 0,
                       KEY_ALL_ACCESS, &k),
              0u);
    set_value(k, "NetCfgInstanceId", REG_SZ, id, static_cast<DWORD>(std::strlen(id) + 1));
    close_key(k);
    ASSERT_EQ(run("-mq vnk dev remove zq_vnk", &err), 0) << err;
    EXPECT_TRUE(plat::devstore::list_nodes().empty());
    EXPECT_EQ(dword(guid_sibling, "ShowIcon"), 1);
    EXPECT_EQ(dword(named_sibling, "ShowIcon"), 1);
  }
}

TEST_F(DevInstall, ProductRemovalReportsItsFailures) {
  std::string err;
  ASSERT_EQ(run("-mq product install Morvane 'C:\\pkg\\vnk.inf' 'C:\\pkg\\vnkd.exe'", &err), 0) << err;
  // A driver file that cannot be deleted (a folder stands in its place):
  // the rest is removed, and the removal says it had errors.
  fs::remove(host("C:\\Windows\\System32\\drivers\\vnk.sys"));
  fs::create_directories(host("C:\\Windows\\System32\\drivers\\vnk.sys\\x"));
  EXPECT_EQ(run("-mq product uninstall Morvane", &err), 255);
  EXPECT_NE(err.find("Components removal completed with errors"), std::string::npos) << err;
  EXPECT_TRUE(plat::devstore::list_nodes().empty());
  EXPECT_FALSE(fs::exists(host("C:\\Windows\\System32\\vnk_coinstall.dll")));
}

// The installer's verbs and their 32-bit exit codes.
TEST_F(DevInstall, InstallerVerbsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    plat::DWORD code;
    const char* out;
  } cases[] = {
      {{}, 0, ""},
      {{"install", "C:\\pkg\\vnk.inf"}, 0, ""},
      {{"remove"}, 0, ""},
      {{"remove", "zq_vnk"}, 0, ""},
      {{"changestate", "zq_vnk"}, 0, ""},
      {{"changestate", "zq_vnk", "1"}, 0, ""},
      {{"changestate", "zq_vnk", "2", "extra"}, 0, ""},
      {{"changestate", "zq_vnk", "7"}, 0xFFFFFFFFu, ""},
      {{"Install", "C:\\pkg\\vnk.inf", "zq_vnk"}, 0, ""},
      {{"frobnicate"}, 0, ""},
      {{"install", "C:\\pkg\\missing.inf", "zq_vnk"}, 0xFFFFFFFFu,
       "installing\nvnk_inst_util_install_win: called with inf C:\\pkg\\missing.inf for hwid zq_vnk\n"
       "vnk_inst_util_install_win: failed to obtain the class guid from INF file\n"},
      {{"install", "C:\\pkg\\vnk.inf", "zq_other"}, 0xFFFFFFFFu,
       "installing\nvnk_inst_util_install_win: called with inf C:\\pkg\\vnk.inf for hwid zq_other\n"
       "vnk_inst_util_install_win: running class installer\n"
       "vnk_inst_util_install_win: UpdateDriverForPlugAndPlayDevices failed - e0000228\n"},
  };
  for (const Case& c : cases) {
    std::string line = "\"" + std::string(kTools) + "\\vnk_install64.exe\"";
    std::string cmd = "'" + host(kTools) + "/vnk_install64'";
    for (const std::string& a : c.args) {
      line += " \"" + a + "\"";
      cmd += " '" + a + "'";
    }
    SCOPED_TRACE(line);
    // The exit code as another program of ours sees it.
    plat::STARTUPINFOA si{};
    si.cb = sizeof si;
    plat::PROCESS_INFORMATION pi{};
    ASSERT_TRUE(plat::create_process(nullptr, line.c_str(), nullptr, nullptr, plat::FALSE, plat::CREATE_NO_WINDOW,
                                     nullptr, nullptr, &si, &pi));
    plat::wait_for_single(pi.hProcess, plat::INFINITE);
    plat::DWORD code = 12345;
    plat::process_exit_code(pi.hProcess, &code);
    plat::close_handle(pi.hProcess);
    plat::close_handle(pi.hThread);
    EXPECT_EQ(code, c.code);
    std::string out;
    qtest::shell(cmd, &out);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(plat::devstore::list_nodes().empty());
  }
  // install and remove do their work.
  std::string out;
  std::string exe = "'" + host(kTools) + "/vnk_install64'";
  ASSERT_EQ(ns_->sh(exe + " install 'C:\\pkg\\vnk.inf' zq_vnk", &out), 0) << out;
  EXPECT_EQ(out,
            "installing\nvnk_inst_util_install_win: called with inf C:\\pkg\\vnk.inf for hwid zq_vnk\n"
            "vnk_inst_util_install_win: running class installer\n"
            "vnk_inst_util_install_win: completed successfully (reboot = 0)\n");
  EXPECT_EQ(plat::devstore::list_nodes().size(), 1u);
  ASSERT_EQ(ns_->sh(exe + " changestate zq_vnk 1", &out), 0) << out;
  EXPECT_TRUE(plat::devstore::list_nodes()[0].disabled);
  ASSERT_EQ(ns_->sh(exe + " changestate zq_vnk 2", &out), 0) << out;
  EXPECT_FALSE(plat::devstore::list_nodes()[0].disabled);
  ASSERT_EQ(ns_->sh(exe + " remove zq_vnk", &out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_TRUE(plat::devstore::list_nodes().empty());
}

// The registry export with every instance GUID written as {GUID}.
std::vector<std::string> export_lines() {
  std::string out;
  qtest::shell(std::string(QREG_PROGRAM) + " export HKLM", &out);
  out = std::regex_replace(out, std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}"), "{GUID}");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}
std::set<std::string> drive_files(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root + "/c"))
    out.insert(e.path().string().substr(root.size() + 1));
  return out;
}
template <typename C>
std::vector<std::string> minus(const C& a, const C& b) {
  std::vector<std::string> out;
  std::multiset<std::string> rest(b.begin(), b.end());
  for (const std::string& s : a) {
    auto it = rest.find(s);
    if (it == rest.end())
      out.push_back(s);
    else
      rest.erase(it);
  }
  return out;
}

TEST_F(DevInstall, ProductInstallThenRemovalLeavesWhatTheRemovalLeaves) {
  std::vector<std::string> reg_before = export_lines();
  std::set<std::string> files_before = drive_files(root());
  std::string err;
  ASSERT_EQ(run("-mq product install Morvane 'C:\\pkg\\vnk.inf' 'C:\\pkg\\vnkd.exe'", &err), 0) << err;
  EXPECT_EQ(err, "Installation completed successfully");
  auto nodes = plat::devstore::list_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(taps_become({tap_of(nodes[0])}), std::set<std::string>{tap_of(nodes[0])});
  // A second install of the same product updates the device.
  ASSERT_EQ(run("-mq product upgrade morvane 'C:\\pkg\\vnk.inf' 'C:\\pkg\\vnkd.exe'", &err), 0) << err;
  EXPECT_EQ(err, "Upgrade completed successfully");
  ASSERT_EQ(plat::devstore::list_nodes().size(), 1u);

  ASSERT_EQ(run("-mq product uninstall Morvane", &err), 0) << err;
  EXPECT_EQ(err, "Components removal completed successfully");
  EXPECT_EQ(taps_become({}), std::set<std::string>{});

  // What the removal leaves: the adapter's TCP/IP values, BindingFixed at 0,
  // the driver's service record (nothing removes it), the device store's
  // empty parents, and the driver store's copy of the INF. The node, its
  // driver key, the connection key and both files are gone.
  const std::vector<std::string> added = {
      "[HKEY_LOCAL_MACHINE\\SYSTEM]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{GUID}]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Network]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Network\\{GUID}]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\ROOT]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\NET]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{GUID}]",
      "\"IPAutoconfigurationEnabled\"=dword:00000000",
      "\"DisableDynamicUpdate\"=dword:00000001",
      "\"RegistrationEnabled\"=dword:00000000",
      "\"InterfaceMetric\"=dword:00000000",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\vnk]",
      "\"Start\"=dword:00000003",
      "\"ErrorControl\"=dword:00000001",
      "\"ImagePath\"=hex(2):25,53,79,73,74,65,6d,52,6f,6f,74,25,5c,53,79,73,74,65,6d,33,32,5c,64,72,69,76,65,72,73,5c,"
      "76,6e,6b,2e,73,79,73,00",
      "\"DisplayName\"=\"Zorquin Loomwire Virtual Adapter\"",
      "\"Type\"=dword:00000001",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\YX1]",
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\YX1\\Parameters]",
      "\"BindingFixed\"=dword:00000000",
  };
  std::vector<std::string> reg_after = export_lines();
  EXPECT_EQ(minus(reg_after, reg_before), added);
  EXPECT_EQ(minus(reg_before, reg_after), std::vector<std::string>{});
  std::set<std::string> files_after = drive_files(root());
  std::vector<std::string> files_added = minus(files_after, files_before);
  std::sort(files_added.begin(), files_added.end());
  EXPECT_EQ(files_added, (std::vector<std::string>{"c/Windows/INF", "c/Windows/INF/oem0.inf"}));
  EXPECT_EQ(minus(files_before, files_after), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(host("C:\\Windows\\System32\\drivers\\vnk.sys")));
  EXPECT_FALSE(fs::exists(host("C:\\Windows\\System32\\vnk_coinstall.dll")));
}

TEST_F(DevInstall, LeaseDriverProductWritesItsServiceAndEventSource) {
  std::string err;
  qtest::write_file(host("C:\\pkg\\hldrv.sys"), "");
  // Farlink's INF is not this package's: the device step fails, and the
  // install says so instead of reporting success.
  EXPECT_EQ(run("-fl product install Farlink 'C:\\pkg\\vnk.inf' 'C:\\pkg\\hldrv.sys'", &err), 255) << err;
  EXPECT_NE(err.find("Installation completed with errors"), std::string::npos) << err;
  EXPECT_EQ(err.find("completed successfully"), std::string::npos) << err;
  EXPECT_TRUE(plat::devstore::list_nodes().empty());
  // The lease driver's service and event-log source, and their removal.
  EXPECT_EQ(run("-fl hl drv install 'C:\\pkg\\hldrv.sys'", &err), 0) << err;
  EXPECT_EQ(dword("SYSTEM\\CurrentControlSet\\Services\\ZQ_HLDRV", "Start"), 2);
  EXPECT_EQ(dword("SYSTEM\\CurrentControlSet\\Services\\ZQ_HLDRV", "Type"), 1);
  ASSERT_EQ(run("-fl product uninstall Farlink", &err), 0) << err;
  EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\ZQ_HLDRV"));
  EXPECT_FALSE(key_exists("SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\ZQ_HLDRV"));
  EXPECT_EQ(run("-fl hl drv uninstall", &err), 255) << err;
}

}  // namespace
