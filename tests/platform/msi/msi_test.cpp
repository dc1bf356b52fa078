// The msiexec stand-in: a package made by wixl installs its files, values
// and service record; removal by product code leaves the state root as it
// was; bad command lines and packages give the installer's codes.
#include "platform/msi/msi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/reg/reg.h"
#include "platform/svc/svc.h"
#include "platform/sync/sync.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

// Goes into the package as its Product Id; the tests then use it to find the install record and to
// remove the product.
constexpr const char* kCode = "{5D1E0A77-3C2B-4F19-8E6A-7B9C0D1E2F30}";

// The raw string is closed twice to splice in kCode and registry_extra, the latter inside the Data
// component. ServiceInstall runs the key file of its own component, so TestMsiSvc must end up with
// the installed prog.exe as its image. [ProductCode] is left for the installer to replace with
// kCode.
std::string package_wxs(const std::string& registry_extra) {
  return std::string(R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id=")") + kCode + R"(" Name="Test Product" Language="1033" Version="1.2.3" Manufacturer="Test" UpgradeCode="{6E2F1B88-4D3C-4A2A-9F7B-8CAD1E2F3041}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="t.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="VendorDir" Name="Vendor">
          <Directory Id="INSTALLDIR" Name="Product">
            <Component Id="Main" Guid="{7F3A2C99-5E4D-4B3B-8A8C-9DBE2F304152}">
              <File Id="prog" Name="prog.exe" Source="prog.exe" KeyPath="yes"/>
              <ServiceInstall Id="svc" Name="TestMsiSvc" DisplayName="Test Msi Service" Type="ownProcess" Start="demand" ErrorControl="normal"/>
            </Component>
            <Component Id="Data" Guid="{8A4B3DAA-6F5E-4C4C-9B9D-AECF30415263}">
              <File Id="ini" Name="ver.ini" Source="ver.ini" KeyPath="yes"/>
              <RegistryValue Root="HKLM" Key="SOFTWARE\Vendor\Product\1.0" Name="PRODUCT_GUID" Type="string" Value="[ProductCode]"/>
              <RegistryValue Root="HKLM" Key="SOFTWARE\Vendor\Product\1.0" Name="Count" Type="integer" Value="42"/>
              )" + registry_extra + R"(
            </Component>
          </Directory>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Main"/><ComponentRef Id="Data"/></Feature>
  </Product>
</Wix>
)";
}

class Msi : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    fs::create_directories(root() + "/c/Windows/System32");
    fs::create_directories(root() + "/c/pkgs");
    // Placed here, the program can be started both by its bare name and by its full
    // C:\Windows\System32 path.
    fs::copy_file(MSIEXEC_PROGRAM, root() + "/c/Windows/System32/msiexec.exe");
    build_package("t.msi", "");
    // A first run lays out the drive's standard folders, so snapshots
    // compare only what the installer does.
    EXPECT_EQ(run("msiexec.exe"), msi::ERROR_INVALID_COMMAND_LINE);
  }
  // Works in a folder outside /c, so the sources never show in a snapshot; only the finished
  // package lands on the drive. p.wxs names its files without a path, which is why wixl is run
  // from that folder. A test may call this again for a second package, so existing files are
  // overwritten.
  void build_package(const std::string& name, const std::string& extra) {
    std::string dir = root() + "/wix";
    fs::create_directories(dir);
    fs::copy_file("/bin/sleep", dir + "/prog.exe", fs::copy_options::overwrite_existing);
    qtest::write_file(dir + "/ver.ini", "4\n");
    qtest::write_file(dir + "/p.wxs", package_wxs(extra));
    std::string out;
    ASSERT_EQ(qtest::shell("cd '" + dir + "' && wixl -o '" + root() + "/c/pkgs/" + name + "' p.wxs 2>&1", &out), 0) << out;
  }
  // Runs a command line as the control does; the exit code.
  DWORD run(const std::string& command_line) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // With no application name, the program is taken from the first word of the command line,
    // which may be quoted.
    EXPECT_TRUE(create_process(nullptr, command_line.c_str(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << last_error();
    if (!pi.hProcess) return 0xFFFFFFFF;
    // The exit code means something only once the process has ended.
    wait_for_single(pi.hProcess, INFINITE);
    DWORD code = 0;
    process_exit_code(pi.hProcess, &code);
    close_handle(pi.hProcess);
    close_handle(pi.hThread);
    return code;
  }
  // Every file of the drive and every key and value of the registry.
  std::string snapshot() {
    std::string out;
    // Files are recorded by path, not content, while the registry export below also carries the
    // values.
    for (const auto& e : fs::recursive_directory_iterator(root() + "/c")) out += e.path().string() + "\n";
    for (const char* hive : {"HKLM", "HKU", "HKCR"}) {
      std::string text;
      // Error output is kept too, so an export that fails shows up in the comparison instead of
      // passing as an empty hive.
      qtest::shell(std::string("'") + QREG_PROGRAM + "' export " + hive + " 2>&1", &text);
      out += text;
    }
    return out;
  }
  std::string value(const char* key, const char* name) {
    reg::HKEY k;
    if (reg::open_key(reg::HKEY_LOCAL_MACHINE, key, 0, reg::KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return "<none>";
    char buf[512] = {};
    // One byte less than the zeroed buffer is offered, so a string stored without its terminator
    // still ends in a zero.
    DWORD type = 0, size = sizeof buf - 1;
    DWORD rc = reg::query_value(k, name, &type, buf, &size);
    reg::close_key(k);
    if (rc != ERROR_SUCCESS) return "<none>";
    if (type == reg::REG_DWORD) return "#" + std::to_string(*reinterpret_cast<DWORD*>(buf));
    return buf;
  }
  bool service_exists(const char* name) {
    SvcHandle scm = svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SvcHandle s = scm ? svc_open(scm, name, SERVICE_QUERY_STATUS) : nullptr;
    if (s) svc_close(s);
    if (scm) svc_close(scm);
    // Both handles are closed by now; s serves only as the record of whether the open succeeded.
    return s != nullptr;
  }
};

TEST_F(Msi, InstallThenRemoveLeavesTheRootAsItWas) {
  const std::string before = snapshot();
  ASSERT_EQ(run("\"C:\\Windows\\System32\\msiexec.exe\" /i \"C:\\pkgs\\t.msi\" GW_CN=\"gw.example\" GW_FP=\"AB CD\" /qb-! /norestart"),
            0u);
  EXPECT_EQ(qtest::read_file(root() + "/c/Program Files/Vendor/Product/ver.ini"), "4\n");
  // The program is a copy of /bin/sleep, so comparing the bytes shows that a real binary passes
  // through the cabinet unchanged.
  EXPECT_EQ(qtest::read_file(root() + "/c/Program Files/Vendor/Product/prog.exe"), qtest::read_file("/bin/sleep"));
  EXPECT_EQ(value("SOFTWARE\\Vendor\\Product\\1.0", "PRODUCT_GUID"), kCode);
  EXPECT_EQ(value("SOFTWARE\\Vendor\\Product\\1.0", "Count"), "#42");
  EXPECT_TRUE(service_exists("TestMsiSvc"));
  // The path contains a space, so the service's image path has to be stored in quotes.
  EXPECT_EQ(value("SYSTEM\\CurrentControlSet\\Services\\TestMsiSvc", "ImagePath"),
            "\"C:\\Program Files\\Vendor\\Product\\prog.exe\"");
  // The public properties it was given, each one value.
  std::string record = std::string(msi::kProductsKey) + "\\" + kCode;
  reg::HKEY k;
  ASSERT_EQ(reg::open_key(reg::HKEY_LOCAL_MACHINE, record.c_str(), 0, reg::KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  char buf[512] = {};
  DWORD type = 0, size = sizeof buf;
  ASSERT_EQ(reg::query_value(k, "Properties", &type, buf, &size), ERROR_SUCCESS);
  reg::close_key(k);
  // Each property ends in a zero and one more closes the list: "GW_CN=gw.example" is 16 + 1,
  // "GW_FP=AB CD" is 11 + 1, and the last zero makes 30. The length is given because the literal
  // would otherwise stop at its first zero.
  EXPECT_EQ(std::string(buf, size), std::string("GW_CN=gw.example\0GW_FP=AB CD\0\0", 30));

  // A repair keeps one record; then removal by the product code.
  ASSERT_EQ(run("\"C:\\Windows\\System32\\MsiExec.exe\" /i \"C:\\pkgs\\t.msi\" /qn"), 0u);
  // The file was copied as msiexec.exe, so this spelling also checks that case does not matter in
  // paths on the drive.
  ASSERT_EQ(run(std::string("\"C:\\Windows\\System32\\MsiExec.exe\" /X ") + kCode + " GW_CN=\"x\" /qb-!"), 0u);
  EXPECT_FALSE(service_exists("TestMsiSvc"));
  EXPECT_EQ(snapshot(), before);
  // The first removal took the product's record with it, so the same code is now unknown.
  EXPECT_EQ(run(std::string("\"C:\\Windows\\System32\\MsiExec.exe\" /X ") + kCode), msi::ERROR_UNKNOWN_PRODUCT);
}

TEST_F(Msi, AQuotedPropertyValueWithADoubledQuote) {
  // Inside a quoted value two quotes stand for one, so "gw""main""" is read as gw"main" and the
  // last quote closes the value.
  ASSERT_EQ(run("msiexec.exe /i C:\\pkgs\\t.msi GW_CN=\"gw\"\"main\"\"\" GW_FP=\"\" /qb-!"), 0u);
  std::string record = std::string(msi::kProductsKey) + "\\" + kCode;
  reg::HKEY k;
  ASSERT_EQ(reg::open_key(reg::HKEY_LOCAL_MACHINE, record.c_str(), 0, reg::KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  char buf[512] = {};
  DWORD type = 0, size = sizeof buf;
  ASSERT_EQ(reg::query_value(k, "Properties", &type, buf, &size), ERROR_SUCCESS);
  reg::close_key(k);
  // An empty value is still recorded, as a name and an equals sign: 14 + 1 bytes, 6 + 1 bytes and
  // the closing zero make 23.
  EXPECT_EQ(std::string(buf, size), std::string("GW_CN=gw\"main\"\0GW_FP=\0\0", 23));
}

TEST_F(Msi, RefusedCommandLinesAndPackages) {
  struct Case {
    std::string args;
    DWORD code;
  };
  // This file exists but is no package, and gets the same code as a missing one.
  qtest::write_file(root() + "/c/pkgs/junk.msi", "not a database");
  // Two of the cases name a good package and fail only on what follows it. A property name in
  // lower case is refused because only public properties, written in capitals, may be set on the
  // command line.
  for (const Case& c : std::vector<Case>{{"", msi::ERROR_INVALID_COMMAND_LINE},
                                         {"/i", msi::ERROR_INVALID_COMMAND_LINE},
                                         {"/i C:\\pkgs\\t.msi /bogus", msi::ERROR_INVALID_COMMAND_LINE},
                                         {"/i C:\\pkgs\\t.msi lower=1", msi::ERROR_INVALID_COMMAND_LINE},
                                         {"/i C:\\pkgs\\missing.msi", msi::ERROR_INSTALL_PACKAGE_OPEN_FAILED},
                                         {"/i C:\\pkgs\\junk.msi", msi::ERROR_INSTALL_PACKAGE_OPEN_FAILED},
                                         {"/x {00000000-0000-0000-0000-000000000000}", msi::ERROR_UNKNOWN_PRODUCT}}) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run("msiexec.exe " + c.args), c.code);
  }
  // Covers all the cases at once: a command line refused for its last argument must not have
  // installed anything before that.
  EXPECT_FALSE(fs::exists(root() + "/c/Program Files/Vendor"));
}

TEST_F(Msi, AFailedInstallUndoesWhatItDid) {
  // A value under a root the stand-in does not know fails after the files
  // were placed: they are taken away again.
  build_package("bad.msi", R"(<RegistryValue Root="HKMU" Key="SOFTWARE\Vendor\Bad" Name="x" Type="string" Value="y"/>)");
  // Taken after bad.msi is built, because the package itself lies on the drive and would otherwise
  // count as a difference.
  const std::string before = snapshot();
  DWORD code = run("msiexec.exe /i C:\\pkgs\\bad.msi");
  // If wixl turns HKMU into a known root, the install succeeds and there is nothing to undo, so
  // the test cannot say anything.
  if (code == 0) GTEST_SKIP() << "wixl wrote HKMU as a root the stand-in knows";
  EXPECT_EQ(code, msi::ERROR_INSTALL_FAILURE);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
