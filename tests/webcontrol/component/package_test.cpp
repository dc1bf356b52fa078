// Generic packages from a local HTTPS portal: a signed package cabinet with
// its signed module, version file and configuration is unpacked into the
// user's temporary folder, the page runs the module's exports, the module's
// callback reaches a page script stand-in, and hostile names and
// configurations are refused with nothing written outside the package's
// folder.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log/qxerror.h"
#include "platform/clipboard/clipboard.h"
#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "platform/process/process.h"
#include "platform/reg/reg.h"
#include "tests/support/cab_kit.h"
#include "tests/support/https_portal.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"
#include "tests/support/state_root.h"
#include "tests/webcontrol/component/signed_portal.h"
#include "tests/webcontrol/control/page_site.h"
#include "webcontrol/component/dkp_component.h"
#include "webcontrol/component/kiln_component.h"
#include "webcontrol/component/qlnam_component.h"
#include "service/trust/gw_trust.h"
#include "webcontrol/control/client_director.h"
#include "webcontrol/control/vellclient.h"
#include "webcontrol/launcher/app_launcher.h"

namespace fs = std::filesystem;
namespace reg = plat::reg;
using namespace plat;

namespace {

void set_text(const std::string& subkey, const char* name, const std::string& v) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(reg::set_value(k, name, reg::REG_SZ, v.c_str(), static_cast<DWORD>(v.size() + 1)), ERROR_SUCCESS);
  reg::close_key(k);
}

class Packages : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    QxResetTopics();
    QxSetTopic("activexMt", QX_LEVEL_INFO, 5);
    QxSetTopic("Component", QX_LEVEL_INFO, 5);
    log_ = root() + "/control.log";
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
    ASSERT_EQ(com_initialize(), S_OK);
    desktop_clear_records();
    ASSERT_NO_FATAL_FAILURE(qtest::start_signed_portal(root(), tls_, kit_, portal_));

    // The page's script with one function, onPackage.
    script_.child = &function_;
    script_.child_name = "onPackage";
    document_.child = &script_;
    document_.child_name = "Script";
    qtest::write_file(root() + "/answers.txt", "yes\n");
    set_text(kDesktopKey, "AnswerFile", root() + "/answers.txt");
    window_ = desktop_create_window("IEFrame", "Portal - Browser", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
    browser_ = std::make_unique<qtest::Browser>(window_);
    control_ = new CVellClient();
    site_ = std::make_unique<qtest::PageSite>(base() + "/sslvpn/", browser_.get(), &document_);
    ASSERT_EQ(control_->SetClientSite(site_.get()), S_OK);
    ASSERT_EQ(GetDockHost(), control_);
  }
  void TearDown() override {
    control_->SetClientSite(nullptr);
    control_->Release();
    site_.reset();
    desktop_destroy_window(window_);
    com_uninitialize();
    QxShutdown();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(portal_.port()); }
  bool logged(const std::string& t) { return qtest::read_file(log_).find(t) != std::string::npos; }
  // A signed cabinet of these entries, as bytes.
  std::string signed_cab(const std::vector<qtest::CabEntry>& entries) {
    qtest::write_file(root() + "/unsigned.cab", qtest::make_stored_cab(entries));
    EXPECT_TRUE(qtest::osslsign(root() + "/unsigned.cab", root() + "/signed.cab", kit_->cert("signer"),
                                kit_->key("signer"), "sha256"));
    return qtest::read_file(root() + "/signed.cab");
  }
  // The package <name>.cab served at /pkgs//<name>.cab with the test module
  // as <exe>, version 7 and this configuration.
  void serve_package(const std::string& name, const std::string& conf, const std::string& exe = "tools.dll") {
    std::string module = signed_cab({{"pkg.so", qtest::read_file(DKP_TEST_MODULE)}});
    std::string cab = signed_cab({{exe, module}, {"ver.ini", "7\n"}, {name + ".conf", conf}});
    qtest::write_file(root() + "/portal/pkgs/" + name + ".cab", cab);
  }
  int create(const std::string& name, const std::string& version = "7") {
    BSTR n = bstr_from_utf8(name), v = bstr_from_utf8(version), u = bstr_from_utf8(base() + "/pkgs");
    std::int32_t success = -1;
    EXPECT_EQ(control_->CreatePackageURL(n, v, u, &success), S_OK);
    bstr_free(n), bstr_free(v), bstr_free(u);
    return success;
  }
  int run(const std::string& name, const std::string& action, const std::string& args) {
    BSTR n = bstr_from_utf8(name), a = bstr_from_utf8(action), g = bstr_from_utf8(args);
    std::int32_t success = -1;
    EXPECT_EQ(control_->RunPackageAction(n, a, g, &success), S_OK);
    bstr_free(n), bstr_free(a), bstr_free(g);
    return success;
  }
  int unload(const std::string& name, int remove) {
    BSTR n = bstr_from_utf8(name);
    std::int32_t success = -1;
    EXPECT_EQ(control_->UnloadPackage(n, remove, &success), S_OK);
    bstr_free(n);
    return success;
  }
  void pump() {
    MSG m;
    while (desktop_peek_message(&m, true)) desktop_dispatch_message(&m);
  }
  // Every file of the state root's drive C outside DOCKHOST.
  std::vector<std::string> outside() {
    std::vector<std::string> out;
    std::string c = root() + "/c";
    for (const auto& e : fs::recursive_directory_iterator(c)) {
      std::string rel = fs::relative(e.path(), c).string();
      if (rel.rfind("Windows/Temp/DOCKHOST", 0) == 0) continue;
      out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // What the recorder was started with (its whole record, then removed); it
  // is started without waiting, so its record is waited for.
  std::string started_with() {
    std::string path = root() + "/argv.txt";
    for (int i = 0; i < 1000 && qtest::read_file(path).find("--\n") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = qtest::read_file(path);
    fs::remove(path);
    return text;
  }
  std::string folder(const std::string& name, const std::string& version = "7") {
    return root() + "/c/Windows/Temp/DOCKHOST/" + name + "/" + version;
  }

  std::string log_;
  std::unique_ptr<qtest::Pki> tls_;
  std::unique_ptr<qtest::CodeSignKit> kit_;
  qtest::HttpsPortal portal_;
  qtest::ScriptRecorder function_, script_, document_;
  HWND window_ = nullptr;
  std::unique_ptr<qtest::Browser> browser_;
  std::unique_ptr<qtest::PageSite> site_;
  CVellClient* control_ = nullptr;
};

TEST(DkpPaths, FoldersAndAddresses) {
  qtest::StateRoot root;
  struct Case {
    std::int32_t version;
    const char* last;
  } cases[] = {{7, "7"}, {1000000000, "1"}, {-5, "-5"}};
  for (const Case& c : cases) {
    DKPComponent d("tools", c.version, "X");
    EXPECT_EQ(d.GetPackagePath(), std::string("C:\\Windows\\Temp\\DOCKHOST\\tools\\") + c.last);
    EXPECT_EQ(d.GetPackageURL(), "X//tools.cab");
  }
  EXPECT_EQ(DKPComponent("tools", 1, "").GetPackageURL(), "//tools.cab");
  const std::string ini = "; comment\n[Other]\nPackageExe=wrong.dll\n[ package ]\n packageexe = tools.dll \nEmpty=\n";
  EXPECT_EQ(dkp_profile_string(ini, "Package", "PackageExe", ""), "tools.dll");
  EXPECT_EQ(dkp_profile_string(ini, "Package", "Empty", "d"), "");
  EXPECT_EQ(dkp_profile_string(ini, "Package", "Missing", "d"), "d");
  EXPECT_EQ(dkp_profile_string("[Package]\nPackageExe=" + std::string(300, 'x'), "Package", "PackageExe", "").size(),
            255u);
}

// The whole road: unpacked, run by export name with the arguments split at
// "&#&", the callback reaching the page's script on the browser thread, the
// close notification and the folder's removal at unload.
TEST_F(Packages, ActionsRunAndCallBackIntoThePage) {
  serve_package("tools", "[Package]\nPackageExe=tools.dll\nRegisterCbFunc=SomethingElse\nPackageNotifyOnClose=on_close\n");
  ASSERT_EQ(create("tools"), 0);
  EXPECT_TRUE(fs::exists(folder("tools") + "/tools.conf"));
  EXPECT_TRUE(fs::exists(folder("tools") + "/ver.ini"));
  EXPECT_FALSE(fs::exists(folder("tools") + "/tools.cab"));

  EXPECT_EQ(run("tools", "call_page", "onPackage&#&first&#&second"), 0);
  EXPECT_TRUE(function_.calls.empty());  // posted: the call runs on the browser thread's loop
  pump();
  ASSERT_EQ(function_.calls.size(), 1u);
  EXPECT_EQ(function_.calls[0], (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(run("tools", "call_page", "missingFunction&#&x"), 0);  // posted; the page has no such function
  pump();
  EXPECT_EQ(function_.calls.size(), 1u);
  // Texts holding the separator reach the page whole.
  EXPECT_EQ(run("tools", "call_page_awkward", "onPackage"), 0);
  pump();
  ASSERT_EQ(function_.calls.size(), 2u);
  EXPECT_EQ(function_.calls[1], (std::vector<std::string>{"a&#&b", "&amp;", "x&#&"}));
  function_.calls.pop_back();

  EXPECT_EQ(run("tools", "expect_ab_empty", "a&#&b&#&"), 0);
  EXPECT_EQ(run("tools", "expect_one_empty", ""), 0);
  std::string many;
  for (int i = 0; i < 1023; ++i) many += "v&#&";
  EXPECT_EQ(run("tools", "expect_1024", many + "v"), 0);
  EXPECT_EQ(run("tools", "expect_1024", many + "v&#&v"), 1);  // 1025: refused, not cut
  EXPECT_TRUE(logged("more than 1024 arguments, action not run"));
  EXPECT_EQ(run("tools", "no_such_export", ""), 1);
  EXPECT_EQ(run("never_created", "call_page", ""), 1);

  // The callback's download goes to the portal only.
  qtest::write_file(root() + "/portal/pkgs/data.txt", "data");
  std::string target = "C:\\Windows\\Temp\\DOCKHOST\\tools\\7\\dl\\data.txt";
  EXPECT_EQ(run("tools", "fetch", base() + "/pkgs/data.txt&#&" + target), 0);
  EXPECT_EQ(qtest::read_file(folder("tools") + "/dl/data.txt"), "data");
  EXPECT_EQ(run("tools", "fetch", "https://elsewhere.example/x&#&" + target), 1);
  EXPECT_EQ(run("tools", "fetch", "one argument"), 1);

  EXPECT_EQ(unload("tools", 1), 0);
  EXPECT_TRUE(logged("DockhostCallback: package closing"));
  EXPECT_FALSE(fs::exists(folder("tools") + "/tools.conf"));
  EXPECT_EQ(unload("tools", 1), 0);
  EXPECT_TRUE(logged("CVellClient::UnloadPackage: Failed to find package for tools"));
}

// Package names that would become other paths, and configurations naming a
// module outside the folder or none, are refused; nothing is written
// outside the package folders.
TEST_F(Packages, HostileNamesAndConfigurationsAreRefused) {
  qtest::write_file(root() + "/c/Windows/Temp/keep.txt", "keep");
  // Files where the hostile names' folders would be, "in the way" of the
  // folder the download makes (which deletes a file in its way).
  qtest::write_file(root() + "/c/Windows/Temp/7", "in the way");
  qtest::write_file(root() + "/c/Windows/7", "in the way");
  qtest::write_file(root() + "/c/Windows/Temp/DOCKHOST/a/b", "in the way");
  std::vector<std::string> before = outside();
  for (const char* name : {"..", "..\\..\\Windows", "..\\..", "a\\b", "a/b", "C:evil", "C:\\Windows", "", "x..y"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(create(name), 1);
    EXPECT_EQ(run(name, "call_page", ""), 1);
    EXPECT_EQ(unload(name, 1), 0);
  }
  EXPECT_EQ(qtest::read_file(root() + "/c/Windows/Temp/DOCKHOST/a/b"), "in the way");
  // Configurations naming a module outside the package folder.
  int n = 0;
  for (const char* exe : {"..\\..\\..\\keep.dll", "C:\\Windows\\Temp\\keep.dll", "/tmp/keep.so", "sub\\tools.dll",
                          "..", "c:keep.dll"}) {
    SCOPED_TRACE(exe);
    std::string name = "climb" + std::to_string(n++);
    serve_package(name, std::string("[Package]\nPackageExe=") + exe + "\n", "keep.dll");
    EXPECT_EQ(create(name), 1);
    EXPECT_EQ(unload(name, 1), 0);
  }
  EXPECT_TRUE(logged("is not a file name of the package folder"));
  // A signed cabinet with an entry that climbs out is refused whole.
  std::string module = signed_cab({{"pkg.so", qtest::read_file(DKP_TEST_MODULE)}});
  qtest::write_file(root() + "/portal/pkgs/escape.cab",
                    signed_cab({{"tools.dll", module}, {"ver.ini", "7\n"}, {"escape.conf", "[Package]\nPackageExe=tools.dll\n"},
                                {"..\\..\\..\\escaped.txt", "out"}}));
  EXPECT_EQ(create("escape"), 1);
  EXPECT_FALSE(fs::exists(folder("escape") + "/tools.dll"));
  serve_package("noexe", "[Package]\nRegisterCbFunc=RegisterDockhostCallback\n");
  EXPECT_EQ(create("noexe"), 1);
  EXPECT_TRUE(logged("IniConfigFileParser::ParseConfigFile: Error getting [Package] PackageExe "));
  EXPECT_EQ(unload("noexe", 1), 0);
  EXPECT_EQ(outside(), before);
  EXPECT_EQ(qtest::read_file(root() + "/c/Windows/Temp/keep.txt"), "keep");
}

// The workspace: unpacked into the temporary folder with its signed
// images, its files written without their texts in the log, and started
// with exactly the options of the client in use (seen by the program).
TEST_F(Packages, WorkspaceStartsWithTheOptionsOfTheClientInUse) {
  fs::create_directories(root() + "/portal/QLN/DOCKHOST");
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/kiln.cab",
                    signed_cab({{"ZQKiln.exe", "workspace"}, {"ver.ini", "3\n"}}));
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/ffkiln.cab",
                    signed_cab({{"ZQKiln.exe", "workspace"}, {"ver.ini", "3\n"}}));
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/ZQKiln.cab", signed_cab({{"ZQKiln.jpg", "image"}}));
  // An image whose cabinet is not signed is not placed.
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/StartDialog.cab", qtest::make_stored_cab({{"StartDialog.jpg", "x"}}));
  // The delivered program is played by the recorder.
  add_program_alias("ZQKiln.exe", ARGV_RECORDER);

  ASSERT_EQ(create("kiln.jar", "3"), 0);
  const std::string kiln = root() + "/c/Windows/Temp/Kiln";
  EXPECT_EQ(qtest::read_file(kiln + "/ZQKiln.exe"), "workspace");
  EXPECT_EQ(qtest::read_file(kiln + "/ZQKiln.jpg"), "image");
  EXPECT_FALSE(fs::exists(kiln + "/StartDialog.jpg"));
  EXPECT_FALSE(fs::exists(kiln + "/kiln.cab"));

  // Files: the page's texts as UTF-8, never in the log.
  EXPECT_EQ(run("kiln.jar", "5", "-user alice -password s3cr3t-word"), 0);
  EXPECT_EQ(qtest::read_file(kiln + "/cmdline.txt"), "-user alice -password s3cr3t-word");
  EXPECT_EQ(run("kiln.jar", "3", "<cfg name=\"Gr\u00f6\u00dfe \u2713\"/>"), 0);
  EXPECT_EQ(qtest::read_file(kiln + "/ZQKiln.xml"), "<cfg name=\"Gr\xc3\xb6\xc3\x9f" "e \xe2\x9c\x93\"/>");
  EXPECT_FALSE(logged("s3cr3t-word"));
  EXPECT_TRUE(logged("KilnComponent::runAction: empty clipboard - succeeded"));

  // The command lines exactly (the program's argv loses the blanks).
  {
    KilnComponent k(3);
    FFKilnComponent ff(3);
    const std::string exe = "C:\\Windows\\Temp\\Kiln\\ZQKiln.exe";
    const std::string env = " /env=\"NASK_DIR=C:\\Windows\\Temp\\QLNAC\" /env=\"NASK_LIST=-gw 127.0.0.1 -kiln\" ";
    EXPECT_EQ(k.getPkgExecCmd("X"), exe + " /config=\"NonBB\" X  ");
    EXPECT_EQ(ff.getPkgExecCmd("Z"), "C:\\Windows\\Temp\\Kiln\\FFKiln\\ZQKiln.exe /config=\"NonBB\"" + env + "Z");
    control_->set_used_client(4);
    EXPECT_EQ(k.getPkgExecCmd("Y"), exe + " /config=\"BB\"" + env + "Y");
    EXPECT_EQ(ff.getPkgExecCmd("Z"), "C:\\Windows\\Temp\\Kiln\\FFKiln\\ZQKiln.exe /config=\"NonBB\"" + env + "Z");
    control_->set_used_client(2);
  }
  // The network client in use: NonBB, the argument, two empty parts.
  EXPECT_EQ(run("kiln.jar", "1", "X"), 0);
  EXPECT_EQ(started_with(), "/config=NonBB\nX\n--\n");
  // The application client in use: its folder and the gateway's address.
  control_->set_used_client(4);
  EXPECT_EQ(run("kiln.jar", "2", "-wait"), 0);  // action 2 waits for the program
  EXPECT_EQ(started_with(), "-wait\n--\n");
  EXPECT_EQ(run("kiln.jar", "1", "Y"), 0);
  EXPECT_EQ(started_with(), "/config=BB\n/env=NASK_DIR=C:\\Windows\\Temp\\QLNAC\n"
                                    "/env=NASK_LIST=-gw 127.0.0.1 -kiln\nY\n--\n");
  EXPECT_EQ(run("kiln.jar", "4", ""), 0);
  EXPECT_EQ(run("kiln.jar", "6", ""), 1);

  // The browser variant: its own folder, always the client's options, NonBB.
  control_->set_used_client(2);
  ASSERT_EQ(create("ffkiln.jar", "3"), 0);
  EXPECT_TRUE(fs::exists(kiln + "/FFKiln/ZQKiln.exe"));
  EXPECT_EQ(run("ffkiln.jar", "1", "Z"), 0);
  EXPECT_EQ(started_with(), "/config=NonBB\n/env=NASK_DIR=C:\\Windows\\Temp\\QLNAC\n"
                                    "/env=NASK_LIST=-gw 127.0.0.1 -kiln\nZ\n--\n");

  // Workspace packages are not unloaded: the entry goes, the files stay.
  EXPECT_EQ(unload("kiln.jar", 1), 0);
  EXPECT_TRUE(logged("DockHost doesn't support unload for kiln.jar"));
  EXPECT_TRUE(fs::exists(kiln + "/ZQKiln.exe"));
  EXPECT_EQ(run("kiln.jar", "4", ""), 1);
}

// Puts a text on the session's clipboard, as the user's copy would.
void copy_text(const std::string& t) {
  ASSERT_TRUE(open_clipboard(nullptr));
  ASSERT_TRUE(empty_clipboard());
  ASSERT_TRUE(set_clipboard_data(CF_TEXT, t.c_str(), t.size() + 1));
  ASSERT_TRUE(close_clipboard());
}

// Every workspace action, a failing one too, empties the clipboard first;
// a clipboard another thread holds is logged and the action still runs.
TEST_F(Packages, EveryWorkspaceActionEmptiesTheClipboard) {
  fs::create_directories(root() + "/portal/QLN/DOCKHOST");
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/kiln.cab",
                    signed_cab({{"ZQKiln.exe", "workspace"}, {"ver.ini", "3\n"}}));
  add_program_alias("ZQKiln.exe", ARGV_RECORDER);
  ASSERT_EQ(create("kiln.jar", "3"), 0);
  struct Case {
    const char* action;
    const char* args;
    int result;
  } cases[] = {{"1", "X", 0}, {"2", "-wait", 0}, {"3", "<cfg/>", 0}, {"4", "", 0}, {"5", "-u a", 0}, {"6", "", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    copy_text("p4ssw0rd copied by the user");
    ASSERT_TRUE(is_clipboard_format_available(CF_TEXT));
    EXPECT_EQ(run("kiln.jar", c.action, c.args), c.result);
    EXPECT_FALSE(is_clipboard_format_available(CF_TEXT));
    if (c.action[0] == '1' || c.action[0] == '2') started_with();
  }
  // A workspace program that cannot be started fails actions 1 and 2; the
  // clipboard is emptied all the same.
  add_program_alias("ZQKiln.exe", root() + "/no-such-program");
  for (const char* action : {"1", "2"}) {
    SCOPED_TRACE(action);
    copy_text("copied");
    EXPECT_EQ(run("kiln.jar", action, "X"), 1);
    EXPECT_FALSE(is_clipboard_format_available(CF_TEXT));
  }
  EXPECT_TRUE(logged("KilnComponent::runAction: Failed to run Start Execution command"));
  EXPECT_TRUE(logged("KilnComponent::runAction: Failed to run command <1 bytes>"));

  // Held elsewhere: not emptied, logged with the system's error, and the
  // action's result is its own.
  copy_text("still here");
  std::promise<void> opened, done;
  std::thread holder([&] {
    EXPECT_TRUE(open_clipboard(nullptr));
    opened.set_value();
    done.get_future().wait();
    close_clipboard();
  });
  opened.get_future().wait();
  EXPECT_EQ(run("kiln.jar", "4", ""), 0);
  done.set_value();
  holder.join();
  EXPECT_TRUE(logged("KilnComponent::runAction: OpenClipboard failed, error is 5"));
  EXPECT_TRUE(is_clipboard_format_available(CF_TEXT));
}

void set_profile(const char* name, DWORD v) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\QuillanPlatform\\Profile", 0, reg::KEY_ALL_ACCESS, &k,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(reg::set_value(k, name, reg::REG_DWORD, &v, sizeof v), ERROR_SUCCESS);
  reg::close_key(k);
}

// Waits (for the application client's start) until 127.0.0.1:7777 answers.
void wait_for_proxy(DWORD) {
  for (int i = 0; i < 500; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7777);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The application client: installed from the portal's signed QLNAC.cab
// into the temporary folder with the gateway's fingerprint record and, on
// an old system, its firewall rule; its launch command; its proxy program
// started only when nothing answers on 7777, then given the connection.
TEST_F(Packages, ApplicationClientInstallsStartsAndConnects) {
  QTEST_REQUIRE_ROOT();
  fs::create_directories(root() + "/portal/QLN/DOCKHOST");
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/QLNAC.cab",
                    signed_cab({{"NaskProxy.exe", "proxy"}, {"ver.ini", "4\n"}}));
  BSTR cn = bstr_from_utf8("gw\\other"), fp = bstr_from_utf8("INCH SEA ANNE");
  control_->put_server_cn(cn);
  control_->put_server_fingerprint(fp);
  bstr_free(cn), bstr_free(fp);
  set_profile("MajorVersion", 5);  // Windows XP: the firewall rule is added
  add_program_alias("netsh", ARGV_RECORDER);
  add_program_alias("NaskProxy.exe", APP_CLIENT_STUB);

  QLNAMComponent client(4);
  EXPECT_EQ(client.GetPackageURL(), base() + "/QLN/DOCKHOST/QLNAC.cab");
  ASSERT_EQ(client.InstallIfNotInstalled(), 0);
  const std::string folder = root() + "/c/Windows/Temp/QLNAC";
  EXPECT_EQ(qtest::read_file(folder + "/NaskProxy.exe"), "proxy");
  EXPECT_FALSE(fs::exists(folder + "/QLNAC.cab"));
  EXPECT_FALSE(client.ShouldDownloadAndInstall());
  EXPECT_EQ(started_with(), "firewall\nadd\nallowedprogram\nprogram\n=\nC:\\Windows\\Temp\\QLNAC\\NaskProxy.exe\n"
                            "Zorquin QLN Application Mode\nmode\n=\nenable\nscope\n=\nALL\nprofile\n=\nALL\n--\n");
  // The fingerprint under the CN as one key name (its backslash escaped).
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::open_key(reg::HKEY_CURRENT_USER, "Software\\AppDataLow\\Software\\Zorquin\\Quillan\\accepted_cn\\gw%5Cother",
                          0, reg::KEY_READ, &k),
            ERROR_SUCCESS);
  char words[64] = {};
  DWORD size = sizeof words, type = 0;
  EXPECT_EQ(reg::query_value(k, "--Fingerprint--", &type, words, &size), ERROR_SUCCESS);
  reg::close_key(k);
  EXPECT_STREQ(words, "INCH SEA ANNE");
  // 64-bit Windows: the other cabinet, saved under the same local name.
  set_profile("Wow64", 1);
  EXPECT_EQ(client.GetPackageURL(), base() + "/QLN/DOCKHOST/QLNAC4x64.cab");
  EXPECT_EQ(client.GetPackageLocalFilename(), "C:\\Windows\\Temp\\QLNAC\\QLNAC.cab");

  // The launcher's prefix: the proxy program and the frame colour, none in
  // a workspace context.
  EXPECT_EQ(client.getAppLaunchCmd(), "C:\\Windows\\Temp\\QLNAC\\NaskProxy.exe -c 000000");
  control_->put_is_kiln_context(1);
  EXPECT_EQ(client.getAppLaunchCmd(), "");
  control_->put_is_kiln_context(0);

  std::string why;
  auto ns = qtest::NetNs::create(&why);
  ASSERT_TRUE(ns) << why;
  QLNAMComponent::set_wait(wait_for_proxy);
  ns->run([&] {
    QLNAMComponent first(4), second(4);
    EXPECT_TRUE(first.checkCommunications());  // nothing answered: started, then connected
    EXPECT_TRUE(second.checkCommunications());  // answers now: not started again
    EXPECT_EQ(first.connect("127.0.0.1", 443, "gw.quillan.test", "alice-app", "cookie", "", false), 0);
  });
  QLNAMComponent::set_wait(nullptr);
  std::string log = qtest::read_file(root() + "/app_client.log");
  std::istringstream lines(log);
  std::string word;
  int pid = 0, starts = 0;
  while (lines >> word >> pid) ++starts;
  EXPECT_EQ(starts, 1) << log;
  for (int i = 0; i < 500 && qtest::read_file(root() + "/app_client.bin").find("alice-app") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(qtest::read_file(root() + "/app_client.bin").find("alice-app"), std::string::npos);
  if (pid > 0) ::kill(pid, SIGKILL);
  ns.reset();

  // Another user's program holding 7777 gets no connection data.
  ns = qtest::NetNs::create(&why);
  ASSERT_TRUE(ns) << why;
  std::string out;
  ASSERT_EQ(ns->sh(std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") + APP_CLIENT_STUB +
                       " >/dev/null 2>&1 & echo $!",
                   &out),
            0);
  int foreign = std::atoi(out.c_str());
  fs::remove(root() + "/app_client.bin");
  ns->run([&] {
    wait_for_proxy(0);
    QLNAMComponent client2(4);
    EXPECT_EQ(client2.connect("127.0.0.1", 443, "gw.quillan.test", "carol-app", "cookie", "", false), -1);
  });
  EXPECT_TRUE(logged("[SEVERE] Not sending to port 7777"));
  if (foreign > 0) ::kill(foreign, SIGKILL);
  ns.reset();

  // No proxy program: no connection.
  fs::remove(folder + "/NaskProxy.exe");
  QLNAMComponent missing(4);
  EXPECT_FALSE(missing.checkCommunications());
}

// Launch approvals are those of the gateway the connection was made with:
// a page that changes server_cn afterwards reaches no other gateway's.
TEST_F(Packages, LaunchApprovalsStayWithTheConnectedGateway) {
  QTEST_REQUIRE_ROOT();
  fs::create_directories(root() + "/portal/QLN/DOCKHOST");
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/QLNAC.cab",
                    signed_cab({{"NaskProxy.exe", "proxy"}, {"ver.ini", "4\n"}}));
  add_program_alias("NaskProxy.exe", APP_CLIENT_STUB);
  add_program_alias("rec.exe", ARGV_RECORDER);
  qtest::write_file(root() + "/c/Tools/rec.exe", "program");
  ClientDirector* director = vell_director();
  ASSERT_NE(director, nullptr);
  ASSERT_EQ(director->selectClient(4, 0, 4), 0);
  // Installed from the portal here; connected in a namespace owning 7777.
  ASSERT_EQ(QLNAMComponent(4).InstallIfNotInstalled(), 0);
  QLNAMComponent::set_wait(wait_for_proxy);
  std::string why;
  auto ns = qtest::NetNs::create(&why);
  ASSERT_TRUE(ns) << why;
  int r = -1;
  ns->run([&] { r = director->InstallAndConnectClient("127.0.0.1", 443, "gw.real", "bob", "cookie", "", false); });
  QLNAMComponent::set_wait(nullptr);
  std::istringstream lines(qtest::read_file(root() + "/app_client.log"));
  std::string word;
  int pid = 0;
  lines >> word >> pid;
  if (pid > 0) ::kill(pid, SIGKILL);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(director->connected_cn(), "gw.real");

  BSTR other = bstr_from_utf8("gw.other");
  control_->put_server_cn(other);
  bstr_free(other);
  control_->put_is_kiln_context(1);  // no launch command: the program itself starts
  qtest::write_file(root() + "/answers.txt", "no\n");
  ASSERT_EQ(app_reg_cmd("\"C:\\Tools\\rec.exe\" -x", "gw.other", APP_REG_SET, nullptr), 1);
  EXPECT_FALSE(director->runByName("C:\\Tools\\rec.exe", "-x", 0));
  ASSERT_EQ(app_reg_cmd("\"C:\\Tools\\rec.exe\" -x", "gw.real", APP_REG_SET, nullptr), 1);
  EXPECT_TRUE(director->runByName("C:\\Tools\\rec.exe", "-x", 0));
  EXPECT_EQ(started_with(), "-x\n--\n");
  director->disconnect();
  EXPECT_EQ(director->connected_cn(), "");
  EXPECT_FALSE(director->runByName("C:\\Tools\\rec.exe", "-x", 0));  // no launcher after the disconnect
  ns.reset();
}

// The launcher's packages from the portal's dock-host folder: type 3 starts
// the signed package's program from the temporary folder, type 2 runs the
// signed Java package with the virtual machine; unsigned or foreign-signed
// packages start nothing.
TEST_F(Packages, LauncherPackagesStartOnlyWhenSigned) {
  const std::string dock = root() + "/portal/QLN/DOCKHOST/";
  fs::create_directories(dock);
  qtest::write_file(dock + "tool.cab", signed_cab({{"tool.exe", "tool"}, {"tool.ini", "1"}}));
  qtest::write_file(dock + "plain.cab", qtest::make_stored_cab({{"plain.exe", "plain"}}));
  add_program_alias("tool.exe", ARGV_RECORDER);
  add_program_alias("plain.exe", ARGV_RECORDER);
  ApplicationLauncher l("gw.quillan.test");
  const std::string temp = root() + "/c/Windows/Temp";

  ASSERT_TRUE(l.runByName("tool.exe", "-a b", 3, ""));
  EXPECT_EQ(started_with(), "-a\nb\n--\n");
  EXPECT_EQ(qtest::read_file(temp + "/tool.exe"), "tool");
  EXPECT_EQ(qtest::read_file(temp + "/tool.ini"), "1");
  EXPECT_FALSE(fs::exists(temp + "/tool.cab"));
  EXPECT_TRUE(logged("ApplicationLauncher::runByName: current working directory = C:\\Windows\\Temp\\"));
  // Unsigned, missing: nothing fetched stays, nothing starts.
  EXPECT_FALSE(l.runByName("plain.exe", "", 3, ""));
  EXPECT_FALSE(l.runByName("missing.exe", "", 3, ""));
  EXPECT_FALSE(fs::exists(temp + "/plain.exe"));
  EXPECT_FALSE(fs::exists(temp + "/plain.cab"));
  EXPECT_FALSE(fs::exists(root() + "/argv.txt"));

  // Java: no virtual machine at all.
  qtest::write_file(dock + "jta25.cab", signed_cab({{"jta25.jar", "jar 2.5"}}));
  qtest::write_file(dock + "jta20.cab", signed_cab({{"jta20.jar", "jar 2.0"}}));
  qtest::write_file(dock + "jftp.cab", signed_cab({{"jftp.jar", "ftp"}}));
  EXPECT_FALSE(l.isAvailable("jta20.jar", 2));
  EXPECT_FALSE(l.runByName("jta20.jar", "", 2, ""));
  EXPECT_TRUE(logged("JVM isn't installed. Can't run Java Embedded application"));
  // Only the legacy one: names it cannot run are refused in any case, and
  // jta20.jar stays itself.
  const std::string system = root() + "/c/Windows/System32/";
  qtest::write_file(system + "wjview.exe", "legacy");
  add_program_alias("wjview.exe", ARGV_RECORDER);
  EXPECT_FALSE(l.isAvailable("JFTP.JAR", 2));
  EXPECT_FALSE(l.runByName("JFTP.JAR", "", 2, ""));
  EXPECT_TRUE(logged("Higher JVM version is required."));
  EXPECT_FALSE(fs::exists(temp + "/jftp.jar"));
  EXPECT_TRUE(l.isAvailable("jta20.jar", 2));
  ASSERT_TRUE(l.runByName("jta20.jar", "de.mud.jta.Main", 2, ""));
  EXPECT_EQ(started_with(), "-cp\nC:\\Windows\\Temp\\jta20.jar\nde.mud.jta.Main\n--\n");
  // The modern one: jta20.jar becomes jta25.jar, and the old 3270 class
  // name is replaced whole.
  qtest::write_file(system + "javaw.exe", "modern");
  add_program_alias("javaw.exe", ARGV_RECORDER);
  ASSERT_TRUE(l.runByName("jta20.jar", "-x com.jagacy.gui.Swing3270 -y", 2, ""));
  EXPECT_EQ(started_with(), "-cp\nC:\\Windows\\Temp\\jta25.jar\ncom.jagacy.ui.Swing3270\n--\n");
  EXPECT_EQ(qtest::read_file(temp + "/jta25.jar"), "jar 2.5");
  qtest::write_file(dock + "other.cab", qtest::make_stored_cab({{"other.jar", "x"}}));
  EXPECT_FALSE(l.runByName("other.jar", "", 2, ""));
  EXPECT_FALSE(fs::exists(temp + "/other.jar"));
  EXPECT_FALSE(fs::exists(root() + "/argv.txt"));
}

// With a launch command on Windows 6 or later, the system's FTP client is
// replaced by the portal's clftp.exe only when that file's signature
// verifies; an unverified copy is not left in the temporary folder.
TEST_F(Packages, FtpClientReplacedOnlyBySignedPortalCopy) {
  const std::string dock = root() + "/portal/QLN/DOCKHOST/";
  fs::create_directories(dock);
  qtest::write_file(root() + "/c/Windows/System32/ftp.exe", "system ftp");
  // The launch command's program (the application client's proxy in use)
  // is played by the recorder; the FTP clients are its first argument.
  add_program_alias("NaskProxy.exe", ARGV_RECORDER);
  const std::string cmd = "C:\\Windows\\Temp\\QLNAC\\NaskProxy.exe -c 000000";
  const std::string ftp = "%WINDIR%\\system32\\FTP.exe";
  ApplicationLauncher l("gw.quillan.test");
  qtest::write_file(root() + "/answers.txt", "yes\nyes\nyes\nyes\n");

  // No portal copy: the system's client.
  ASSERT_TRUE(l.runByName(ftp, "host", 0, cmd));
  EXPECT_EQ(started_with(), "-c\n000000\nC:\\Windows\\system32\\FTP.exe\nhost\n--\n");
  // An unsigned copy: the system's client, and the copy is gone.
  qtest::write_file(dock + "clftp.exe", "unsigned client");
  ASSERT_TRUE(l.runByName(ftp, "host", 0, cmd));
  EXPECT_EQ(started_with(), "-c\n000000\nC:\\Windows\\system32\\FTP.exe\nhost\n--\n");
  EXPECT_FALSE(fs::exists(root() + "/c/Windows/Temp/clftp.exe"));
  // A signed copy (the platform's signed files are signed cabinets).
  qtest::write_file(dock + "clftp.exe", signed_cab({{"clftp", "client"}}));
  ASSERT_TRUE(l.runByName(ftp, "host", 0, cmd));
  EXPECT_EQ(started_with(), "-c\n000000\nC:\\Windows\\Temp\\clftp.exe\nhost\n--\n");
  // Before Windows 6, the system's client.
  set_profile("MajorVersion", 5);
  ASSERT_TRUE(l.runByName(ftp, "host", 0, cmd));
  EXPECT_EQ(started_with(), "-c\n000000\nC:\\Windows\\system32\\FTP.exe\nhost\n--\n");
}

// In protected mode a program the browser may not start gives the user
// reason 51 as a balloon; outside protected mode, or through a launch
// command, nothing is shown.
TEST_F(Packages, ProtectedModeAccessDeniedShowsReason51) {
  QxSetTopic("vell_utils", QX_LEVEL_INFO, 5);
  // A file that is not executable: its start is refused with access denied.
  qtest::write_file(root() + "/c/Tools/locked.exe", "not a program");
  ASSERT_EQ(app_reg_cmd("\"C:\\Tools\\locked.exe\" -x", "gw.quillan.test", APP_REG_SET, nullptr), 1);
  const std::string shown = "#51 'Access denied. This application cannot be launched in protected mode'";
  ApplicationLauncher l("gw.quillan.test");
  EXPECT_TRUE(l.runByName("C:\\Tools\\locked.exe", "-x", 0, ""));
  EXPECT_FALSE(logged("Failed launching process - access denied"));
  EXPECT_FALSE(logged(shown));
  set_profile("ProtectedMode", 1);
  EXPECT_TRUE(l.runByName("C:\\Tools\\locked.exe", "-x", 0, "C:\\Tools\\locked.exe"));
  EXPECT_FALSE(logged(shown));
  EXPECT_TRUE(l.runByName("C:\\Tools\\locked.exe", "-x", 0, ""));
  EXPECT_TRUE(logged("ApplicationLauncher::runByName: Failed launching process - access denied"));
  EXPECT_TRUE(logged("ApplicationLauncher::runByName: Showing balloon msg"));
  EXPECT_TRUE(logged(shown));
  // A program that starts shows nothing, in protected mode too.
  std::string before = qtest::read_file(log_);
  add_program_alias("rec.exe", ARGV_RECORDER);
  qtest::write_file(root() + "/c/Tools/rec.exe", "program");
  ASSERT_EQ(app_reg_cmd("\"C:\\Tools\\rec.exe\"", "gw.quillan.test", APP_REG_SET, nullptr), 1);
  EXPECT_TRUE(l.runByName("C:\\Tools\\rec.exe", "", 0, ""));
  EXPECT_EQ(started_with(), "--\n");
  EXPECT_EQ(qtest::read_file(log_).substr(before.size()).find("#51"), std::string::npos);
}

// A package naming "QLNAM" as its dependency: its first bring-up cannot
// know it (the configuration comes with the cabinet), a later one of the
// current package installs the application client when that client is in
// use, and only then.
TEST_F(Packages, QlnamDependencyInstalledOnLaterBringUps) {
  fs::create_directories(root() + "/portal/QLN/DOCKHOST");
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/QLNAC.cab",
                    signed_cab({{"NaskProxy.exe", "proxy"}, {"ver.ini", "4\n"}}));
  serve_package("needs", "[Package]\nPackageExe=tools.dll\nPackageDepend=QLNAM\n");
  serve_package("other", "[Package]\nPackageExe=tools.dll\nPackageDepend=qlnam\n");
  const std::string client = root() + "/c/Windows/Temp/QLNAC/NaskProxy.exe";
  control_->put_selected_client(2);  // the network client in use
  control_->put_qlnac_version_to_install(4);
  ASSERT_EQ(create("needs"), 0);
  EXPECT_TRUE(logged("DKPComponent::getInstallationDependency: No Package dependency"));
  ASSERT_EQ(unload("needs", 0), 0);
  ASSERT_EQ(create("needs"), 0);
  EXPECT_FALSE(fs::exists(client));
  EXPECT_TRUE(logged("DKPComponent::getInstallationDependency: Returning NULL"));
  // The application client in use: installed from its signed cabinet.
  ASSERT_EQ(unload("needs", 0), 0);
  control_->put_selected_client(4);
  ASSERT_EQ(create("needs"), 0);
  EXPECT_TRUE(logged("DKPComponent::getInstallationDependency: Returning BB component"));
  EXPECT_EQ(qtest::read_file(client), "proxy");
  // The name is compared with its letter case.
  fs::remove_all(root() + "/c/Windows/Temp/QLNAC");
  ASSERT_EQ(create("other"), 0);
  ASSERT_EQ(unload("other", 0), 0);
  ASSERT_EQ(create("other"), 0);
  EXPECT_FALSE(fs::exists(client));
  EXPECT_EQ(run("needs", "expect_one_empty", ""), 0);
  EXPECT_EQ(unload("needs", 1), 0);
  EXPECT_EQ(unload("other", 1), 0);
}

// The workspace with the application client in use: that client comes
// first (a workspace without it is not downloaded), and a current
// workspace still brings it up to date.
TEST_F(Packages, WorkspaceBringsTheApplicationClientFirst) {
  const std::string dock = root() + "/portal/QLN/DOCKHOST/";
  fs::create_directories(dock);
  qtest::write_file(dock + "kiln.cab", signed_cab({{"ZQKiln.exe", "workspace"}, {"ver.ini", "3\n"}}));
  const std::string kiln = root() + "/c/Windows/Temp/Kiln", client = root() + "/c/Windows/Temp/QLNAC";
  control_->put_selected_client(4);
  control_->put_qlnac_version_to_install(4);
  EXPECT_EQ(create("kiln.jar", "3"), 1);  // no client cabinet on the portal
  EXPECT_FALSE(fs::exists(kiln + "/ZQKiln.exe"));
  control_->put_selected_client(2);
  ASSERT_EQ(create("kiln.jar", "3"), 0);
  EXPECT_FALSE(fs::exists(client + "/NaskProxy.exe"));
  qtest::write_file(dock + "QLNAC.cab", signed_cab({{"NaskProxy.exe", "proxy"}, {"ver.ini", "4\n"}}));
  control_->put_selected_client(4);
  ASSERT_EQ(create("kiln.jar", "3"), 0);  // current: only the client is installed
  EXPECT_EQ(qtest::read_file(client + "/NaskProxy.exe"), "proxy");
  // A newer client is brought in by the current workspace too.
  qtest::write_file(dock + "QLNAC.cab", signed_cab({{"NaskProxy.exe", "proxy 5"}, {"ver.ini", "5\n"}}));
  control_->put_qlnac_version_to_install(5);
  ASSERT_EQ(create("kiln.jar", "3"), 0);
  EXPECT_EQ(qtest::read_file(client + "/NaskProxy.exe"), "proxy 5");
}

// Two packages whose modules have the same file name each call their own,
// and unloading one leaves the other's loaded with its callback.
TEST_F(Packages, PackagesWithTheSameModuleNameStayApart) {
  serve_package("alpha", "[Package]\nPackageExe=tools.dll\n");
  serve_package("beta", "[Package]\nPackageExe=tools.dll\n");
  ASSERT_EQ(create("alpha"), 0);
  ASSERT_EQ(create("beta"), 0);
  EXPECT_EQ(unload("alpha", 1), 0);
  EXPECT_FALSE(fs::exists(folder("alpha")));
  EXPECT_EQ(run("beta", "call_page", "onPackage&#&still registered"), 0);
  pump();
  ASSERT_EQ(function_.calls.size(), 1u);
  EXPECT_EQ(function_.calls[0], (std::vector<std::string>{"still registered"}));
  EXPECT_EQ(unload("beta", 1), 0);
}

}  // namespace
