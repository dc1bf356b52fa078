// The SetupAPI stand-in without a co-installer: the INF reader, refused
// INFs that change nothing, the device install steps over the device store,
// property changes and removal with their "needs reboot" setting, and the
// driver store.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/devstore/devstore.h"
#include "platform/error/error.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "platform/setupapi/inf.h"
#include "platform/setupapi/setupapi.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat::setupapi;
namespace fs = std::filesystem;

// An INF of the test's own: a driver file, AddReg and a service, no
// co-installer. `models`, `files` and `service_binary` can be replaced to
// make it hostile.
std::string test_inf(const std::string& models = "%Desc% = t.ndi, zq_test",
                     const std::string& files = "t.sys", const std::string& service_binary = "%12%\\t.sys",
                     const std::string& addreg = "HKR, , linkup_on_start, 0x00010001, 1", const std::string& dest = "12") {
  // The defaults form an INF that installs. Inside quotes a doubled quote stands for one, so Maker
  // reads as Test "Maker", and the semicolon in Desc is text. [Strings] comes last although its
  // names are used further up, so a reader has to know the whole text before it can replace them.
  return "[Version]\nSignature = \"$Windows NT$\"\nClass = Net\nClassGUID = {4D36E972-E325-11CE-BFC1-08002BE10318}\n"
         "Provider = %Maker%\nDriverVer = 01/02/2026,1.2.3.4\n\n[Manufacturer]\n%Maker% = Models\n\n[Models]\n" +
         models + "\n\n[t.ndi]\nAddReg = t.reg\nCopyFiles = t.files\n\n[t.ndi.Services]\nAddService = tdrv, 2, t.svc\n\n"
         "[t.reg]\n" + addreg + "\n\n[t.svc]\nServiceType = 1\nStartType = 3\nErrorControl = 1\nServiceBinary = " +
         service_binary + "\n\n[DestinationDirs]\nt.files = " + dest + "\n\n[t.files]\n" + files +
         "\n\n[Strings]\nMaker = \"Test \"\"Maker\"\"\"\nDesc = \"Test adapter ; not a comment\"\n";
}

// The tests count on starting with an empty device store and driver store: they expect the first
// staged copy to be oem0.inf and a single registered node to be the only one.
class SetupApi : public qtest::StateRootTest {
 protected:
  // A failed mapping is reported but does not stop the test, as an ASSERT cannot be used in a
  // function that returns a value.
  std::string host(const std::string& win) {
    std::string h;
    EXPECT_EQ(plat::map_path(win, &h), 0u);
    return h;
  }
  // The driver file is always written as t.sys, whatever the INF lists, so a refused file name is
  // refused for its form while a good file lies beside it.
  void write_inf(const std::string& text) {
    qtest::write_file(host("C:\\pkg\\t.inf"), text);
    qtest::write_file(host("C:\\pkg\\t.sys"), "driver image");
  }
  // Registers a node of the hardware id through the class installer.
  std::string register_device(const std::string& hwid = "zq_test") {
    std::string guid;
    EXPECT_TRUE(class_guid_from_name("Net", &guid));
    HDEVINFO set = create_device_info_list(&guid);
    SP_DEVINFO_DATA d{sizeof d, 0};
    EXPECT_TRUE(create_device_info(set, "Net", guid, nullptr, DICD_GENERATE_ID, &d));
    // The property is a list of strings: one NUL ends the id and a second ends the list, so
    // "zq_test" is passed as 9 bytes.
    std::string ids = hwid + std::string(2, '\0');
    EXPECT_TRUE(set_device_registry_property(set, &d, SPDRP_HARDWAREID, reinterpret_cast<const plat::BYTE*>(ids.data()),
                                             static_cast<plat::DWORD>(ids.size())));
    // The hardware id must be set before this step, because registering a device without one
    // fails. The node then lives in the device store and outlasts the set destroyed below.
    EXPECT_TRUE(call_class_installer(DIF_REGISTERDEVICE, set, &d));
    char id[200] = "";
    EXPECT_TRUE(get_device_instance_id(set, &d, id, sizeof id, nullptr));
    destroy_device_info_list(set);
    return id;
  }
  // A missing folder counts as empty, so a test can ask for "nothing staged" before the folder
  // exists. The order of the names is whatever the directory gives, which is enough while callers
  // expect one name at most.
  static std::vector<std::string> inf_store(const std::string& dir) {
    std::vector<std::string> out;
    if (fs::is_directory(dir))
      for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  // The value stays in the registry until it is written again, so the tests set it back to 0 after
  // the step it is meant for. A failed ASSERT here leaves only this helper, not the test that
  // called it.
  static void set_need_reboot(plat::DWORD bits) {
    using namespace plat::reg;
    HKEY k;
    ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuillanPlatform\\SetupApi", 0, KEY_ALL_ACCESS, &k, nullptr), 0u);
    set_value(k, "NeedReboot", REG_DWORD, &bits, 4);
    close_key(k);
  }
  static std::string driver_value(const plat::devstore::device_node& n, const char* name) {
    using namespace plat::reg;
    HKEY k;
    std::string path = std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + n.driver;
    if (open_key(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return "<no key>";
    char buf[512] = "";
    plat::DWORD type = 0, size = sizeof buf;
    // A DWORD yields an empty string here and is turned into decimal text on the next line, so 1
    // becomes "1". Other types keep their stored bytes, and the terminating NULs are cut off
    // further down.
    std::string out = query_value(k, name, &type, buf, &size) == 0 ? std::string(buf, type == REG_DWORD ? 0 : size) : "<none>";
    if (type == REG_DWORD) out = std::to_string(*reinterpret_cast<plat::DWORD*>(buf));
    close_key(k);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  }
};

TEST(Inf, LinesFieldsQuotesCommentsAndStrings) {
  inf_file f;
  ASSERT_TRUE(inf_parse(test_inf(), &f));
  // Section and key names are matched without regard to case: the text has [Version] and Class.
  EXPECT_EQ(f.value("version", "CLASS"), "Net");
  EXPECT_EQ(f.value("Version", "Provider"), "Test \"Maker\"");
  const std::vector<inf_line>* models = f.section("Models");
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  // The part left of the equals sign is the key, taken after %Desc% is replaced. A semicolon
  // inside quotes does not start a comment.
  EXPECT_EQ((*models)[0].key, "Test adapter ; not a comment");
  EXPECT_EQ((*models)[0].fields, (std::vector<std::string>{"t.ndi", "zq_test"}));
  const std::vector<inf_line>* reg = f.section("t.reg");
  ASSERT_TRUE(reg);
  // A line without an equals sign has all its parts in fields. The empty second part is kept, so
  // the value name stays at index 2.
  EXPECT_EQ((*reg)[0].fields, (std::vector<std::string>{"HKR", "", "linkup_on_start", "0x00010001", "1"}));
  // %12% is a folder number, not a string: it stays.
  EXPECT_EQ(f.value("t.svc", "ServiceBinary"), "%12%\\t.sys");
  EXPECT_FALSE(inf_parse("no section\n", &f));
  // The explicit length of 11 carries the NUL into the string. Without it the text would end at x
  // = 1 and be a valid INF.
  EXPECT_FALSE(inf_parse(std::string("[a]\nx = 1\0\n", 11), &f));
  EXPECT_FALSE(inf_parse("[unclosed\n", &f));
}

TEST_F(SetupApi, InstallUpdateDisableEnableAndRemoveOverTheDeviceStore) {
  write_inf(test_inf());
  std::string id = register_device();
  // A registered node has no driver yet: no driver takes it up.
  auto nodes = plat::devstore::list_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].instance_id, id);
  EXPECT_TRUE(nodes[0].driver.empty());

  // Starts TRUE so that the FALSE checked below has to come from the call.
  plat::BOOL reboot = plat::TRUE;
  // The id is given in capitals while node and INF have it in small letters. The match ignores
  // case, and MatchingDeviceId below does not take over the caller's spelling.
  ASSERT_TRUE(update_driver_for_plug_and_play_devices("ZQ_TEST", "C:\\pkg\\t.inf", INSTALLFLAG_FORCE, &reboot))
      << std::hex << plat::last_error();
  EXPECT_FALSE(reboot);
  nodes = plat::devstore::list_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].service, "tdrv");
  ASSERT_FALSE(nodes[0].driver.empty());
  EXPECT_EQ(driver_value(nodes[0], "MatchingDeviceId"), "zq_test");
  EXPECT_EQ(driver_value(nodes[0], "DriverDesc"), "Test adapter ; not a comment");
  EXPECT_EQ(driver_value(nodes[0], "InfPath"), "oem0.inf");
  EXPECT_EQ(driver_value(nodes[0], "InfSection"), "t.ndi");
  EXPECT_EQ(driver_value(nodes[0], "DriverVersion"), "01/02/2026,1.2.3.4");
  EXPECT_EQ(driver_value(nodes[0], "linkup_on_start"), "1");
  std::string guid = driver_value(nodes[0], "NetCfgInstanceId");
  // A GUID in braces: 32 hex digits, 4 dashes and 2 braces.
  EXPECT_EQ(guid.size(), 38u);
  // Destination 12 in the INF is the drivers folder. The staged INF on the next line must equal
  // the source byte for byte.
  EXPECT_EQ(qtest::read_file(host("C:\\Windows\\System32\\drivers\\t.sys")), "driver image");
  EXPECT_EQ(qtest::read_file(host("C:\\Windows\\INF\\oem0.inf")), test_inf());

  // An update keeps the driver key and its instance id, and the staged INF.
  // Without a co-installer to take it back, the reboot request of the
  // setting reaches the caller.
  set_need_reboot(0x1);
  ASSERT_TRUE(update_driver_for_plug_and_play_devices("zq_test", "C:\\pkg\\t.inf", INSTALLFLAG_FORCE, &reboot));
  EXPECT_TRUE(reboot);
  set_need_reboot(0);
  auto again = plat::devstore::list_nodes();
  ASSERT_EQ(again.size(), 1u);
  // nodes is still the snapshot taken after the first install, so this compares the driver key
  // before and after the update.
  EXPECT_EQ(again[0].driver, nodes[0].driver);
  EXPECT_EQ(driver_value(again[0], "NetCfgInstanceId"), guid);
  EXPECT_EQ(inf_store(host("C:\\Windows\\INF")), (std::vector<std::string>{"oem0.inf"}));

  // Disable and enable through DIF_PROPERTYCHANGE; the needs-reboot setting
  // marks the install parameters while the change is still made.
  std::string net;
  ASSERT_TRUE(class_guid_from_name("net", &net));
  HDEVINFO set = get_class_devs(&net, DIGCF_PRESENT);
  SP_DEVINFO_DATA d{sizeof d, 0};
  ASSERT_TRUE(enum_device_info(set, 0, &d));
  EXPECT_FALSE(enum_device_info(set, 1, &d));
  EXPECT_EQ(plat::last_error(), plat::ERROR_NO_MORE_ITEMS);
  // The entry is fetched again after the failed call, so the steps below do not depend on what
  // that call left in d.
  ASSERT_TRUE(enum_device_info(set, 0, &d));
  // The header comes first, names the function that the parameters belong to and gives only its
  // own size. The size of the whole structure is passed separately.
  SP_PROPCHANGE_PARAMS pc{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC, 0};
  ASSERT_TRUE(set_class_install_params(set, &d, &pc.ClassInstallHeader, sizeof pc));
  set_need_reboot(0x4);
  ASSERT_TRUE(call_class_installer(DIF_PROPERTYCHANGE, set, &d));
  SP_DEVINSTALL_PARAMS ip{sizeof ip, 0, 0};
  // Here the reboot request shows up as a flag in the device's install parameters, whereas the
  // update above returned it through a pointer.
  ASSERT_TRUE(get_device_install_params(set, &d, &ip));
  EXPECT_EQ(ip.Flags & DI_NEEDREBOOT, DI_NEEDREBOOT);
  EXPECT_TRUE(plat::devstore::list_nodes()[0].disabled);
  set_need_reboot(0);
  pc.StateChange = DICS_ENABLE;
  // A changed pc is handed over again before each call, so that the installer works with the new
  // values.
  ASSERT_TRUE(set_class_install_params(set, &d, &pc.ClassInstallHeader, sizeof pc));
  ASSERT_TRUE(call_class_installer(DIF_PROPERTYCHANGE, set, &d));
  EXPECT_FALSE(plat::devstore::list_nodes()[0].disabled);
  // A hardware profile other than 0 does not exist here.
  pc.HwProfile = 3;
  ASSERT_TRUE(set_class_install_params(set, &d, &pc.ClassInstallHeader, sizeof pc));
  EXPECT_FALSE(call_class_installer(DIF_PROPERTYCHANGE, set, &d));
  EXPECT_EQ(plat::last_error(), ERROR_INVALID_HWPROFILE);

  // The staged INF is in use: only a forced uninstall removes it.
  EXPECT_FALSE(setup_uninstall_oem_inf("oem0.inf", 0));
  EXPECT_EQ(plat::last_error(), ERROR_INF_IN_USE_BY_DEVICES);

  // The removal needs parameters of its own, with DIF_REMOVE in the header, in place of the
  // property change ones set before.
  SP_REMOVEDEVICE_PARAMS rp{{sizeof(SP_CLASSINSTALL_HEADER), DIF_REMOVE}, DI_REMOVEDEVICE_GLOBAL, 0};
  ASSERT_TRUE(set_class_install_params(set, &d, &rp.ClassInstallHeader, sizeof rp));
  ASSERT_TRUE(call_class_installer(DIF_REMOVE, set, &d));
  destroy_device_info_list(set);
  EXPECT_TRUE(plat::devstore::list_nodes().empty());
  // The old snapshot still names the driver key, which makes it possible to show that the key went
  // away together with the node.
  EXPECT_EQ(driver_value(nodes[0], "MatchingDeviceId"), "<no key>");
  // The same call with the same flags failed while the node existed. With no device left that uses
  // the INF, no force is needed.
  EXPECT_TRUE(setup_uninstall_oem_inf("oem0.inf", 0));
}

TEST_F(SetupApi, HostileInfsAreRefusedBeforeAnythingChanges) {
  // Each case spoils one argument of test_inf and repeats the default values before it, so the
  // reason for the refusal is the one named in why.
  struct Case {
    const char* why;
    std::string inf;
  } cases[] = {
      {"a file that climbs out of the package", test_inf("%Desc% = t.ndi, zq_test", "..\\..\\Windows\\win.ini")},
      {"a file with a folder", test_inf("%Desc% = t.ndi, zq_test", "sub\\t.sys")},
      {"a file with a drive", test_inf("%Desc% = t.ndi, zq_test", "C:t.sys")},
      {"a destination other than 11 or 12", test_inf("%Desc% = t.ndi, zq_test", "t.sys", "%12%\\t.sys",
                                                     "HKR, , linkup_on_start, 0x00010001, 1", "10")},
      {"a service binary that climbs", test_inf("%Desc% = t.ndi, zq_test", "t.sys", "%12%\\..\\..\\t.sys")},
      {"a service binary outside the system folders", test_inf("%Desc% = t.ndi, zq_test", "t.sys", "C:\\t.sys")},
      {"a registry write outside the driver key", test_inf("%Desc% = t.ndi, zq_test", "t.sys", "%12%\\t.sys",
                                                           "HKLM, SOFTWARE\\X, Y, 0, z")},
      {"a registry subkey that climbs", test_inf("%Desc% = t.ndi, zq_test", "t.sys", "%12%\\t.sys",
                                                 "HKR, ..\\..\\X, Y, 0, z")},
      {"a hardware id with a quote", test_inf("%Desc% = t.ndi, zq_test, \"\"\"evil\"")},
      {"a hardware id with a blank", test_inf("%Desc% = t.ndi, zq_test, \"a b\"")},
      {"a hardware id with a semicolon", test_inf("%Desc% = t.ndi, zq_test, \"x;y\"")},
  };
  // A device with the matching id is present, so the update cannot fail merely for lack of one.
  std::string id = register_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    write_inf(c.inf);
    plat::BOOL reboot = plat::FALSE;
    EXPECT_FALSE(update_driver_for_plug_and_play_devices("zq_test", "C:\\pkg\\t.inf", 0, &reboot));
    EXPECT_EQ(plat::last_error(), ERROR_GENERAL_SYNTAX);
    // The three places an install would leave traces in: the staged INF, the driver file and the
    // node's driver key. All cases share one state, so something left by one case would also show
    // in the next.
    EXPECT_TRUE(inf_store(host("C:\\Windows\\INF")).empty());
    EXPECT_FALSE(fs::exists(host("C:\\Windows\\System32\\drivers\\t.sys")));
    EXPECT_TRUE(plat::devstore::list_nodes()[0].driver.empty());
  }
  // A hostile hardware id never becomes a node's property.
  std::string net;
  ASSERT_TRUE(class_guid_from_name("Net", &net));
  HDEVINFO set = create_device_info_list(&net);
  SP_DEVINFO_DATA d{sizeof d, 0};
  ASSERT_TRUE(create_device_info(set, "Net", net, nullptr, DICD_GENERATE_ID, &d));
  // A blank, a quote and an id of 201 characters. Each gets its two NULs, so the list is well
  // formed and only the id itself can be the cause.
  for (std::string bad : {std::string("zq vnk"), std::string("zq\"vnk"), std::string(201, 'a')}) {
    bad += std::string(2, '\0');
    EXPECT_FALSE(set_device_registry_property(set, &d, SPDRP_HARDWAREID, reinterpret_cast<const plat::BYTE*>(bad.data()),
                                              static_cast<plat::DWORD>(bad.size())));
  }
  // None of the ids was accepted, so the device still has no hardware id and cannot be registered.
  // The one node counted below is the one from the start of the test.
  EXPECT_FALSE(call_class_installer(DIF_REGISTERDEVICE, set, &d));
  destroy_device_info_list(set);
  EXPECT_EQ(plat::devstore::list_nodes().size(), 1u);
  // No device of another hardware id, and an INF that does not list it.
  write_inf(test_inf());
  EXPECT_FALSE(update_driver_for_plug_and_play_devices("zq_none", "C:\\pkg\\t.inf", 0, nullptr));
  EXPECT_EQ(plat::last_error(), ERROR_NO_COMPAT_DRIVERS);
  register_device("zq_other");
  EXPECT_FALSE(update_driver_for_plug_and_play_devices("zq_other", "C:\\pkg\\t.inf", 0, nullptr));
  EXPECT_EQ(plat::last_error(), ERROR_NO_COMPAT_DRIVERS);
}

TEST_F(SetupApi, ACoInstallerThatDoesNotLoadFailsTheInstallAndLeavesNoDriverKey) {
  // The added text opens new sections after [Strings]. Its second [DestinationDirs] gives
  // t.co.files a folder of its own, next to the entry that t.files already has.
  write_inf(test_inf() +
            "[t.ndi.CoInstallers]\nAddReg = t.co.reg\nCopyFiles = t.co.files\n[t.co.reg]\n"
            "HKR, , CoInstallers32, 0x00010000, \"co.dll,_entry@16\"\n[t.co.files]\nco.dll\n"
            "[DestinationDirs]\nt.co.files = 11\n");
  // The file exists, so it can be copied, and the install gets as far as trying to load it.
  qtest::write_file(host("C:\\pkg\\co.dll"), "not a shared object");
  register_device();
  EXPECT_FALSE(update_driver_for_plug_and_play_devices("zq_test", "C:\\pkg\\t.inf", 0, nullptr));
  EXPECT_EQ(plat::last_error(), ERROR_INVALID_COINSTALLER);
  auto nodes = plat::devstore::list_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  // The failed install takes back the driver but not the device, which stays registered as it was
  // before.
  EXPECT_TRUE(nodes[0].driver.empty());
  plat::reg::HKEY cls;
  ASSERT_EQ(plat::reg::open_key(plat::reg::HKEY_LOCAL_MACHINE, plat::devstore::NET_CLASS_KEY, 0, plat::reg::KEY_READ, &cls), 0u);
  char name[64];
  plat::DWORD n = sizeof name;
  // The class key itself must open, and asking for its first subkey already finds none, so no
  // half-written driver key is left.
  EXPECT_EQ(plat::reg::enum_key(cls, 0, name, &n, nullptr), plat::ERROR_NO_MORE_ITEMS);
  plat::reg::close_key(cls);
}

TEST_F(SetupApi, DriverStoreStagesOnceAndFindsOnlyWhatWasStaged) {
  write_inf(test_inf());
  char name[260] = "";
  plat::DWORD need = 0;
  // Never staged: a replace-only copy finds nothing and stages nothing.
  EXPECT_FALSE(setup_copy_oem_inf("C:\\pkg\\t.inf", SP_COPY_REPLACEONLY, name, sizeof name, &need));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(inf_store(host("C:\\Windows\\INF")).empty());
  ASSERT_TRUE(setup_copy_oem_inf("C:\\pkg\\t.inf", 0, name, sizeof name, &need));
  EXPECT_STREQ(name, "oem0.inf");
  // The needed size counts the terminating NUL: 8 characters and 1.
  EXPECT_EQ(need, 9u);
  // The same bytes again: the same copy.
  ASSERT_TRUE(setup_copy_oem_inf("C:\\pkg\\t.inf", SP_COPY_REPLACEONLY, name, sizeof name, nullptr));
  EXPECT_STREQ(name, "oem0.inf");
  // One more comment line changes nothing in meaning, but the bytes differ, so this INF gets a
  // copy and a number of its own.
  qtest::write_file(host("C:\\pkg\\u.inf"), test_inf() + "; another\n");
  ASSERT_TRUE(setup_copy_oem_inf("C:\\pkg\\u.inf", 0, name, sizeof name, nullptr));
  EXPECT_STREQ(name, "oem1.inf");
  char small[4];
  // Four bytes cannot take the 9 that "oem1.inf" needs. The listing at the end of the test shows
  // that this call added no further copy.
  EXPECT_FALSE(setup_copy_oem_inf("C:\\pkg\\u.inf", 0, small, sizeof small, &need));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INSUFFICIENT_BUFFER);
  // Only names of staged copies are uninstalled.
  for (const char* bad : {"t.inf", "..\\oem0.inf", "oem.inf", "oem0.inf\\x", "oem12345.inf"}) {
    EXPECT_FALSE(setup_uninstall_oem_inf(bad, SUOI_FORCEDELETE)) << bad;
    EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER) << bad;
  }
  // This name has the right form but no copy behind it, which gives a different error from a
  // malformed one.
  EXPECT_FALSE(setup_uninstall_oem_inf("oem7.inf", SUOI_FORCEDELETE));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  // The name is matched without regard to case, and the other staged copy stays.
  EXPECT_TRUE(setup_uninstall_oem_inf("OEM0.INF", SUOI_FORCEDELETE));
  EXPECT_EQ(inf_store(host("C:\\Windows\\INF")), (std::vector<std::string>{"oem1.inf"}));
}

TEST_F(SetupApi, FullPathNames) {
  // Dot parts are resolved and slashes turned and merged, and the drive letter becomes a capital.
  // A path without a drive gets C:, and ".." at the root stays at the root, so D:\..\..\a ends as
  // D:\a. A bare root keeps its backslash.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\pkg\\.\\x\\..\\vnk.inf", "C:\\pkg\\vnk.inf"},
      {"c:/pkg//vnk.inf", "C:\\pkg\\vnk.inf"},
      {"\\pkg\\vnk.inf", "C:\\pkg\\vnk.inf"},
      {"D:\\..\\..\\a", "D:\\a"},
      {"C:\\", "C:\\"},
  };
  for (const auto& c : cases) {
    char buf[260];
    plat::DWORD n = plat::get_full_path_name(c.in, sizeof buf, buf);
    // On success the result is the length without the NUL, so building the string from n checks
    // the length and the text together.
    EXPECT_EQ(std::string(buf, n), c.out) << c.in;
  }
  char tiny[4];
  // With too little room the result is the size needed, this time with the NUL: 14 characters and
  // 1.
  EXPECT_EQ(plat::get_full_path_name("C:\\pkg\\vnk.inf", sizeof tiny, tiny), 15u);
  // An empty path, a network path and a path relative to a drive's own folder are not supported.
  // They give 0, which no success returns.
  for (const char* bad : {"", "\\\\server\\share\\x", "C:relative"}) {
    char buf[260];
    EXPECT_EQ(plat::get_full_path_name(bad, sizeof buf, buf), 0u) << bad;
    EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_NAME) << bad;
  }
  // A relative path under a current folder on the state root.
  std::string cwd = fs::current_path();
  fs::create_directories(host("C:\\work\\sub"));
  fs::current_path(host("C:\\work\\sub"));
  char buf[260];
  // The current folder C:\work\sub is joined first and ".." then removes sub. C:\work\pkg is not
  // created here, so the path is worked out without having to exist.
  plat::DWORD n = plat::get_full_path_name("..\\pkg\\vnk.inf", sizeof buf, buf);
  // The current folder belongs to the whole process, so it is put back before the result is
  // checked.
  fs::current_path(cwd);
  EXPECT_EQ(std::string(buf, n), "C:\\work\\pkg\\vnk.inf");
}

}  // namespace
