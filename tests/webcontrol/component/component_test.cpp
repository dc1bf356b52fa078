// Deployable components against a local HTTPS portal: the version file,
// the result codes of the download, check and install road, and the network
// client installing the real service package (a wixl package of vellsvc,
// signed in a cabinet by a test CA) into a fresh state root, the service
// started by qsc, and its removal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "platform/reg/reg.h"
#include "platform/svc/svc.h"
#include "tests/support/cab_kit.h"
#include "tests/support/https_portal.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"
#include "tests/support/state_root.h"
#include "tests/webcontrol/component/signed_portal.h"
#include "tests/webcontrol/control/page_site.h"
#include "webcontrol/component/dvi_component.h"
#include "webcontrol/component/qlnnm_component.h"
#include "webcontrol/control/client_director.h"
#include "webcontrol/control/vellclient.h"

namespace fs = std::filesystem;
namespace reg = plat::reg;
using namespace plat;

namespace {

void set_dword(const std::string& subkey, const char* name, DWORD v) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(reg::set_value(k, name, reg::REG_DWORD, &v, sizeof v), ERROR_SUCCESS);
  reg::close_key(k);
}
void set_text(const std::string& subkey, const char* name, const std::string& v) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(reg::set_value(k, name, reg::REG_SZ, v.c_str(), static_cast<DWORD>(v.size() + 1)), ERROR_SUCCESS);
  reg::close_key(k);
}

template <typename Done>
bool poll_until(Done done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

void no_wait(DWORD) {}

TEST(ZqVersionFile, FirstLineLeadingNumber) {
  qtest::StateRoot root;
  struct Case {
    std::string text;
    std::int32_t number;
    bool result;
  };
  for (const Case& c : std::vector<Case>{{"12abc\n", 12, true},
                                         {" -5\n", -5, true},
                                         {"\n7\n", 0, false},
                                         {"abc\n", 0, false},
                                         {"+8", 8, true},
                                         {"3\r\n99\n", 3, true},
                                         {std::string(99, ' ') + "4\n", 0, false},
                                         {std::string(98, ' ') + "4\n", 4, true},
                                         {"99999999999\n", 2147483647, true}}) {
    SCOPED_TRACE(c.text);
    qtest::write_file(root.path() + "/c/ver.ini", c.text);
    ZqVersion v;
    v.SetVersionNumber(77);
    EXPECT_EQ(v.SetFromFile("C:\\ver.ini"), c.result);
    EXPECT_EQ(v.GetVersionNumber(), c.number);
  }
  ZqVersion v;
  v.SetVersionNumber(77);
  EXPECT_TRUE(v.SetFromFile("C:\\missing.ini"));
  EXPECT_EQ(v.GetVersionNumber(), 77);
  ZqVersion a, b;
  a.SetVersionNumber(-1);
  b.SetVersionNumber(0);
  EXPECT_FALSE(a.IsAtLeast(b));
  EXPECT_TRUE(b.IsAtLeast(a));
}

// The portal, the trusted page, the test CA and the installer in a fresh root.
class Deploy : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(com_initialize(), S_OK);
    desktop_clear_records();
    fs::create_directories(root() + "/certs/ROOT");
    fs::create_directories(root() + "/c/Windows/System32");
    fs::copy_file(MSIEXEC_PROGRAM, root() + "/c/Windows/System32/msiexec.exe");
    ASSERT_NO_FATAL_FAILURE(qtest::start_signed_portal(root(), tls_, kit_, portal_));
    QLNNMComponent::set_wait(no_wait);

    // A verified control on a page of the portal.
    answers("yes\n");
    window_ = desktop_create_window("IEFrame", "Portal - Browser", [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
    browser_ = std::make_unique<qtest::Browser>(window_);
    control_ = new CVellClient();
    site_ = std::make_unique<qtest::PageSite>("https://127.0.0.1:" + std::to_string(portal_.port()) + "/sslvpn/", browser_.get());
    ASSERT_EQ(control_->SetClientSite(site_.get()), S_OK);
    ASSERT_EQ(GetDockHost(), control_);
    desktop_clear_records();
  }
  void TearDown() override {
    QLNNMComponent::set_wait(nullptr);
    control_->Release();
    site_.reset();
    desktop_destroy_window(window_);
    com_uninitialize();
  }
  void answers(const std::string& lines) {
    qtest::write_file(root() + "/answers.txt", lines);
    set_text(kDesktopKey, "AnswerFile", root() + "/answers.txt");
  }
  // A signed cabinet served at /QLN/DOCKHOST/<name>.
  void serve_cab(const std::string& name, const std::vector<qtest::CabEntry>& entries) {
    qtest::write_file(root() + "/unsigned.cab", qtest::make_stored_cab(entries));
    fs::create_directories(root() + "/portal/QLN/DOCKHOST");
    ASSERT_TRUE(qtest::osslsign(root() + "/unsigned.cab", root() + "/portal/QLN/DOCKHOST/" + name, kit_->cert("signer"),
                                kit_->key("signer"), "sha256"));
  }
  std::string listing(const std::string& dir) {
    std::string out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out += fs::relative(e.path(), dir).string() + "\n";
    return out;
  }
  std::unique_ptr<qtest::Pki> tls_;
  std::unique_ptr<qtest::CodeSignKit> kit_;
  qtest::HttpsPortal portal_;
  HWND window_ = nullptr;
  std::unique_ptr<qtest::Browser> browser_;
  std::unique_ptr<qtest::PageSite> site_;
  CVellClient* control_ = nullptr;
};

// A component of the portal's package "pkg.cab" with a package folder of
// its own and a dependency chosen by the test.
class TestComponent : public DVIComponent {
 public:
  TestComponent(std::int32_t version, DVIComponent* dependency = nullptr)
      : DVIComponent(version), dependency_(dependency) {
    m_PackageFileName = "pkg.cab";
    m_PackageName = "pkg";
  }
  bool ShouldDownloadAndInstall() override { return !isLocalVersionOK(false); }
  std::string GetPackageURL() override { return GetDockHost()->getDockHostBaseURL() + m_PackageFileName; }
  std::string GetPackageLocalFilename() override { return GetPackagePath() + "\\" + m_PackageFileName; }
  std::string GetPackagePath() override { return "C:\\pkgs\\" + m_PackageName; }
  bool Install() override {
    ++installs;
    return install_result;
  }
  bool Uninstall() override { return true; }
  std::string GetPackageExe() override { return GetPackagePath() + "\\pkg.exe"; }
  DVIComponent* getInstallationDependency() override { return dependency_; }
  int installs = 0;
  bool install_result = true;

 private:
  DVIComponent* dependency_;
};

TEST_F(Deploy, ResultCodesOfTheInstallRoad) {
  serve_cab("pkg.cab", {{"ver.ini", "5\n"}, {"pkg.exe", "exe"}});
  {
    TestComponent c(5);
    EXPECT_EQ(c.InstallIfNotInstalled(), 0);
    EXPECT_EQ(c.installs, 1);
    // The verified cabinet stays for Install; the temporary files are gone.
    EXPECT_EQ(listing(root() + "/c/pkgs/pkg"), "pkg.cab\n");
  }
  {
    TestComponent c(6);  // the portal's version is lower than required
    EXPECT_EQ(c.InstallIfNotInstalled(), DVI_DOWNLOAD_FAILED);
    EXPECT_EQ(c.installs, 0);
    EXPECT_EQ(listing(root() + "/c/pkgs/pkg"), "pkg.cab\n");
  }
  {
    TestComponent c(5);
    c.install_result = false;
    EXPECT_EQ(c.InstallIfNotInstalled(), DVI_INSTALL_FAILED);
  }
  {
    auto* dep = new TestComponent(5);
    dep->m_PackageFileName = "missing.cab";
    TestComponent c(5, dep);
    EXPECT_EQ(c.InstallIfNotInstalled(), DVI_INSTALL_FAILED);
    EXPECT_EQ(c.installs, 0) << "nothing of its own after a failed dependency";
  }
  // Installed and current: nothing to do, DviPackage gives initComponenet's 0.
  qtest::write_file(root() + "/c/pkgs/pkg/ver.ini", "5\n");
  qtest::write_file(root() + "/c/pkgs/pkg/pkg.exe", "exe");
  TestComponent done(5);
  EXPECT_TRUE(done.isLocalVersionOK(false));
  EXPECT_FALSE(done.isLocalVersionOK(true)) << "an unsigned program fails the signature check";
  EXPECT_EQ(done.DviPackage(), 0);
  EXPECT_EQ(done.installs, 0);
  fs::remove(root() + "/c/pkgs/pkg/pkg.exe");
  EXPECT_FALSE(done.isLocalVersionOK(false));

  serve_cab("pkg.cab", {{"pkg.exe", "exe"}});  // no ver.ini
  TestComponent nover(1);
  EXPECT_EQ(nover.InstallIfNotInstalled(), DVI_DOWNLOAD_FAILED);
  EXPECT_TRUE(fs::exists(root() + "/c/pkgs/pkg/pkg.cab"));
  EXPECT_FALSE(fs::exists(root() + "/c/pkgs/pkg/ver.ini.tmp"));
  EXPECT_FALSE(fs::exists(root() + "/c/pkgs/pkg/pkg.cab.tmp"));
}

TEST_F(Deploy, InstallFailsOnTheInstallersCodeAndOnAFailedExtraction) {
  ASSERT_EQ(control_->put_upgrade_type(2), S_OK);
  // An installer package the installer refuses (exit code 1619): the
  // installation fails and the downloaded files are deleted.
  serve_cab("QLN.cab", {{"ver.ini", "1\n"}, {"zqquillan.msi", "not an installer database"}});
  {
    QLNNMComponent qln(1);
    EXPECT_EQ(qln.InstallIfNotInstalled(), DVI_INSTALL_FAILED);
    EXPECT_EQ(listing(root() + "/c/Windows/Temp/Quillan"), "ver.ini\n");
    EXPECT_FALSE(fs::exists(root() + "/c/Program Files/Zorquin"));
  }
  // The verified cabinet replaced before Install: nothing is extracted and
  // the installer never runs on what lies in the folder.
  serve_cab("QLN.cab", {{"ver.ini", "1\n"}, {"zqquillan.msi", qtest::read_file(ZQ_PACKAGE)}});
  QLNNMComponent qln(1);
  ASSERT_TRUE(qln.DownloadComponent());
  ASSERT_TRUE(fs::exists(root() + "/c/Windows/Temp/Quillan/QLN.cab"));
  qtest::write_file(root() + "/c/Windows/Temp/Quillan/QLN.cab", qtest::make_stored_cab({{"zqquillan.msi", "x"}}));
  fs::copy_file(ZQ_PACKAGE, root() + "/c/Windows/Temp/Quillan/zqquillan.msi");
  EXPECT_FALSE(qln.Install());
  EXPECT_FALSE(fs::exists(root() + "/c/Program Files/Zorquin"));
  EXPECT_FALSE(fs::exists(root() + "/c/Windows/Temp/Quillan/QLN.cab"));
  EXPECT_FALSE(fs::exists(root() + "/c/Windows/Temp/Quillan/zqquillan.msi"));
}

TEST_F(Deploy, InstallerPropertiesStayOneValueEach) {
  EXPECT_EQ(QLNNMComponent::installer_properties("gw \"main\" cn", "AB:CD"),
            " GW_CN=\"gw \"\"main\"\" cn\" GW_FP=\"AB:CD\"");
  EXPECT_EQ(QLNNMComponent::installer_properties("", ""), " GW_CN=\"\" GW_FP=\"\"");
}

TEST_F(Deploy, OnVistaAndLaterTheServiceIsNeverStarted) {
  // Default profile 6.1: a service that does not answer is not started.
  QLNNMComponent c(1);
  EXPECT_FALSE(c.checkCommunications());
  EXPECT_TRUE(desktop_records().empty());
}

TEST_F(Deploy, NetworkClientInstallsStartsAndRemovesTheServicePackage) {
  std::string why;
  auto ns = qtest::NetNs::create(&why);
  if (!ns) GTEST_SKIP() << why;
  ASSERT_TRUE(fs::exists(ZQ_PACKAGE));
  serve_cab("QLN.cab", {{"ver.ini", "1\n"}, {"zqquillan.msi", qtest::read_file(ZQ_PACKAGE)}});
  ASSERT_EQ(control_->put_qln_version_to_install(1), S_OK);
  ASSERT_EQ(control_->put_upgrade_type(2), S_OK);
  // The tree and the registry of the fresh root before the install (with
  // the download folder, which the control makes and leaves).
  fs::create_directories(root() + "/c/Windows/Temp/Quillan");
  set_dword("SOFTWARE\\QuillanPlatform\\Profile", "MajorVersion", 6);
  // The service's own DNS recovery record space (under the adapter's key),
  // which it makes at every start and keeps across removals: present on any
  // system where the service has run.
  reg::HKEY space = nullptr;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\vnk\\DNS", 0,
                            reg::KEY_ALL_ACCESS, &space, nullptr),
            ERROR_SUCCESS);
  reg::close_key(space);
  auto snapshot = [&] {
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(root() + "/c")) {
      std::string rel = fs::relative(e.path(), root() + "/c").string();
      if (rel.rfind("Windows/Temp/Quillan/", 0) != 0) text += rel + "\n";
    }
    std::string out;
    qtest::shell(std::string("'") + QREG_PROGRAM + "' export HKLM 2>&1", &out);
    return text + out;
  };
  const std::string before = snapshot();

  QLNNMComponent qln(1);
  std::string exe;
  ns->run([&] { EXPECT_TRUE(qln.ShouldDownloadAndInstall()); });
  ASSERT_EQ(qln.InstallIfNotInstalled(), 0);
  EXPECT_TRUE(fs::exists(root() + "/c/Program Files/Zorquin/Quillan/vellsvc.exe"));
  EXPECT_EQ(qtest::read_file(root() + "/c/Program Files/Zorquin/Quillan/ver.ini"), "1\n");
  // The cabinet and the installer package are deleted; the version file
  // extracted beside them stays in the user's download folder.
  EXPECT_EQ(listing(root() + "/c/Windows/Temp/Quillan"), "ver.ini\n");
  EXPECT_TRUE(qln.isLocalVersionOK(false));

  // The service record, and qsc starts it; before Vista the control finds
  // it answering.
  std::string out;
  EXPECT_EQ(ns->sh(std::string("'") + QSC_PROGRAM + "' start ZQQuillan 2>&1", &out), 0) << out;
  SvcHandle scm = svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SvcHandle svc = svc_open(scm, "ZQQuillan", SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  service_status st{};
  EXPECT_TRUE(poll_until([&] { return svc_query_status(svc, &st) && st.current_state == SERVICE_RUNNING; }));
  set_dword("SOFTWARE\\QuillanPlatform\\Profile", "MajorVersion", 5);
  bool answering = false;
  ns->run([&] { answering = poll_until([&] { return qln.checkCommunications(); }); });
  EXPECT_TRUE(answering);
  svc_close(svc);
  svc_close(scm);

  // Removal after a disconnect with uninstall_on_disconnect 1.
  ASSERT_EQ(control_->put_uninstall_on_disconnect(1), S_OK);
  EXPECT_TRUE(qln.Uninstall());
  EXPECT_TRUE(poll_until([&] { return !fs::exists(root() + "/c/Program Files/Zorquin"); }));
  EXPECT_TRUE(poll_until([&] {
    SvcHandle m = svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SvcHandle s = svc_open(m, "ZQQuillan", SERVICE_QUERY_STATUS);
    if (s) svc_close(s);
    svc_close(m);
    return s == nullptr;
  }));
  set_dword("SOFTWARE\\QuillanPlatform\\Profile", "MajorVersion", 6);
  EXPECT_TRUE(poll_until([&] { return snapshot() == before; }));
  EXPECT_EQ(snapshot(), before);
}

// The client director installs the network client through the component's
// own download, signature check and installer run: the page's InstallQLNNM,
// and the install of a selected client before its connection; a disconnect
// applies the removal policy.
TEST_F(Deploy, DirectorInstallsTheNetworkClientThroughItsDownload) {
  serve_cab("QLN.cab", {{"ver.ini", "1\n"}, {"zqquillan.msi", qtest::read_file(ZQ_PACKAGE)}});
  ASSERT_EQ(control_->put_upgrade_type(2), S_OK);
  const std::string exe = root() + "/c/Program Files/Zorquin/Quillan/vellsvc.exe";
  const std::string downloads = root() + "/c/Windows/Temp/Quillan";
  // No service runs here, so every connection fails (-1) after the install.
  {
    // The portal's package is older than the page requires: nothing is
    // installed and the network client stays the director's component.
    ASSERT_EQ(control_->put_qln_version_to_install(2), S_OK);
    {
      ClientDirector director;
      director.installQLNNM();
      EXPECT_FALSE(fs::exists(exe));
      ASSERT_NE(director.component(), nullptr);
      EXPECT_NE(dynamic_cast<QLNNMComponent*>(director.component()), nullptr);
    }
    // A current package: installed, the downloads deleted, no component left.
    ASSERT_EQ(control_->put_qln_version_to_install(1), S_OK);
    {
      ClientDirector director;
      director.installQLNNM();
      EXPECT_TRUE(fs::exists(exe));
      EXPECT_EQ(director.component(), nullptr);
      EXPECT_EQ(listing(downloads), "ver.ini\n");
    }
    // Selected and installed already: the connection is tried at once (no
    // service runs, so it fails); the disconnect removes the package.
    ASSERT_EQ(control_->put_uninstall_on_disconnect(1), S_OK);
    {
      ClientDirector director;
      ASSERT_EQ(director.selectClient(2, 1, 0), 0);
      EXPECT_EQ(director.InstallAndConnectClient("127.0.0.1", 443, "cn", "u", "cookie", "fp", false), -1);
      director.disconnect();
      EXPECT_TRUE(poll_until([&] { return !fs::exists(root() + "/c/Program Files/Zorquin"); }));
    }
    // Not installed: the director downloads and installs it before the
    // connection.
    fs::remove_all(downloads);
    {
      ClientDirector director;
      ASSERT_EQ(director.selectClient(2, 1, 0), 0);
      EXPECT_EQ(director.InstallAndConnectClient("127.0.0.1", 443, "cn", "u", "cookie", "fp", false), -1);
      EXPECT_TRUE(fs::exists(exe));
      EXPECT_EQ(listing(downloads), "ver.ini\n");
      // A failed download (the package is gone from the portal) gives 704.
      director.disconnect();
      EXPECT_TRUE(poll_until([&] { return !fs::exists(root() + "/c/Program Files/Zorquin"); }));
      fs::remove(root() + "/portal/QLN/DOCKHOST/QLN.cab");
      ASSERT_EQ(director.selectClient(2, 1, 0), 0);
      EXPECT_EQ(director.InstallAndConnectClient("127.0.0.1", 443, "cn", "u", "cookie", "fp", false),
                DVI_DOWNLOAD_FAILED);
      EXPECT_FALSE(fs::exists(exe));
    }
  }
}

}  // namespace
