// The control's downloads from a local HTTPS portal (good, missing, cut and
// throttled files, certificate questions), its signature check with the
// signer's name, and its cabinet extraction of what it verified.
#include "webcontrol/dkutils/dk_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "platform/process/process.h"
#include "platform/reg/reg.h"
#include "tests/support/cab_kit.h"
#include "tests/support/https_portal.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"
#include "tests/support/state_root.h"
#include "webcontrol/control/vellclient.h"

namespace fs = std::filesystem;
namespace reg = plat::reg;

namespace {

// Writes one text value, creating the key if it is not there. The length passed includes the
// closing zero, so "7.0" is stored as 4 bytes. A failed ASSERT leaves only this helper, and the
// test that called it runs on.
void set_text(reg::HKEY root, const std::string& subkey, const char* name, const std::string& value) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(root, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), plat::ERROR_SUCCESS);
  ASSERT_EQ(reg::set_value(k, name, reg::REG_SZ, value.c_str(), static_cast<plat::DWORD>(value.size() + 1)),
            plat::ERROR_SUCCESS);
  reg::close_key(k);
}

// Every file under `dir` (relative names).
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  // The directory iterator throws on a folder that does not exist, so a missing folder is reported
  // as an empty list instead.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  // Directory iteration has no fixed order; sorting lets tests compare the list exactly. Folders
  // are listed as well as files, which is why "bin" shows up in the extraction test.
  std::sort(out.begin(), out.end());
  return out;
}

class DkUtils : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(plat::com_initialize(), plat::S_OK);
    plat::desktop_clear_records();
    fs::create_directories(root() + "/certs/ROOT");
    fs::create_directories(root() + "/c/Windows/Temp");
    fs::create_directories(root() + "/c/dl");
    tls_ = std::make_unique<qtest::Pki>(root() + "/tls");
    ASSERT_TRUE(tls_->make_server_chain());
    // The portal must present its leaf with the intermediate after it, because only the root goes
    // into the trusted store and the client could not build the chain from the leaf alone.
    qtest::write_file(root() + "/tls/server.pem", qtest::read_file(tls_->cert("leaf")) + qtest::read_file(tls_->cert("inter")));
    kit_ = std::make_unique<qtest::CodeSignKit>(root() + "/code");
    fs::create_directories(root() + "/code");
    long day = 86400;
    ASSERT_TRUE(kit_->make({"root", "/O=Quillan Test/CN=Quillan Test Code Root", "", true, "", false, -60 * day, 60 * day}));
    // All three signers are issued by the same trusted root, so they differ only in their subject
    // names. "oonly" has an organisation and no common name, and its organisation ends in "Inc."
    // rather than "Ltd.".
    ASSERT_TRUE(kit_->make({"signer", "/O=Zorquin Software Technologies Ltd./CN=Zorquin Software Technologies Ltd.", "root"}));
    ASSERT_TRUE(kit_->make({"other", "/O=Someone Else Ltd./CN=Someone Else Ltd.", "root"}));
    ASSERT_TRUE(kit_->make({"oonly", "/O=Zorquin Software Technologies Inc.", "root"}));
    fs::copy_file(kit_->cert("root"), root() + "/certs/ROOT/code-root.pem");
    trust_tls_root(true);
    control_ = new CVellClient();
    SetDockHost(control_);
  }
  void TearDown() override {
    // The host pointer is cleared before the control is released, so the utilities do not keep a
    // pointer to a released object. COM is closed last, after the control has gone.
    SetDockHost(nullptr);
    control_->Release();
    plat::com_uninitialize();
  }
  // Adds the portal's root to the trusted store or takes it out. SetUp leaves it trusted, so a
  // test of the unknown-authority question must remove it.
  void trust_tls_root(bool trusted) {
    std::string p = root() + "/certs/ROOT/tls-root.pem";
    if (trusted)
      fs::copy_file(tls_->cert("root"), p, fs::copy_options::overwrite_existing);
    else
      fs::remove(p);
  }
  // The port is known only once the portal has started, so the CODEBASE value is written
  // afterwards. It is the one place where the fixture records the portal's address, and the
  // downloads are held to that host.
  void start_portal() {
    ASSERT_TRUE(portal_.start(root() + "/portal", root() + "/tls/server.pem", tls_->key("leaf")));
    std::string key = "SOFTWARE\\Microsoft\\Code Store Database\\Distribution Units\\" +
                      plat::guid_to_string(CLSID_VellClient) + "\\DownloadInformation";
    set_text(reg::HKEY_LOCAL_MACHINE, key, "CODEBASE", "https://127.0.0.1:" + std::to_string(portal_.port()) + "/QLN/quillan.cab");
  }
  // Scripts the replies to coming dialogs, one line for each in order. A new call replaces the
  // earlier script.
  void answers(const std::string& lines) {
    qtest::write_file(root() + "/answers.txt", lines);
    set_text(reg::HKEY_LOCAL_MACHINE, plat::kDesktopKey, "AnswerFile", root() + "/answers.txt");
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(portal_.port()) + "/" + path;
  }
  // A cabinet of these entries signed by `signer`, at <root>/c/<name>.
  void signed_cab(const std::string& signer, const std::vector<qtest::CabEntry>& entries, const std::string& name) {
    // The unsigned cabinet stays outside <root>/c, so the code under test sees only the signed
    // one.
    qtest::write_file(root() + "/unsigned.cab", qtest::make_stored_cab(entries));
    ASSERT_TRUE(qtest::osslsign(root() + "/unsigned.cab", root() + "/c/" + name, kit_->cert(signer), kit_->key(signer), "sha256"));
  }
  std::unique_ptr<qtest::Pki> tls_;
  std::unique_ptr<qtest::CodeSignKit> kit_;
  qtest::HttpsPortal portal_;
  CVellClient* control_ = nullptr;
};

TEST_F(DkUtils, DownloadsAGoodFileAlsoOverAThrottledConnection) {
  std::string body;
  // The bytes repeat every 251 positions (0, 31, 62 and so on). As 251 is prime, the pattern does
  // not line up with buffers sized in powers of two, and a lost, repeated or swapped block changes
  // the comparison.
  for (int i = 0; i < 700000; ++i) body += static_cast<char>(i * 31 % 251);  // more than one transfer buffer
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/QLN.cab", body);
  start_portal();
  for (const char* path : {"QLN/DOCKHOST/QLN.cab", "slow/QLN/DOCKHOST/QLN.cab"}) {
    SCOPED_TRACE(path);
    // Without this removal the second pass could succeed on the file left by the first.
    fs::remove(root() + "/c/dl/QLN.cab");
    ASSERT_TRUE(downloadFile(url(path).c_str(), "C:\\dl", "C:\\dl\\QLN.cab"));
    EXPECT_EQ(qtest::read_file(root() + "/c/dl/QLN.cab"), body);
    // The target must be the only file in the folder, so a working file used during the transfer
    // would be noticed here.
    EXPECT_EQ(listing(root() + "/c/dl"), std::vector<std::string>{"QLN.cab"});
  }
}

TEST_F(DkUtils, MissingAndCutFilesFailAndKeepTheGoodCopy) {
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/QLN.cab", std::string(300000, 'n'));
  start_portal();
  qtest::write_file(root() + "/c/dl/QLN.cab", "the good copy");
  // The first path does not exist on the portal; the second starts properly and ends early. Both
  // must fail before the existing target is touched, and its short text differs from the served
  // "n" bytes, so even a partial overwrite would show.
  for (const char* path : {"QLN/DOCKHOST/missing.cab", "truncated/QLN/DOCKHOST/QLN.cab"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(downloadFile(url(path).c_str(), "C:\\dl", "C:\\dl\\QLN.cab"));
    EXPECT_EQ(qtest::read_file(root() + "/c/dl/QLN.cab"), "the good copy");
    EXPECT_EQ(listing(root() + "/c/dl"), std::vector<std::string>{"QLN.cab"}) << "no partial file is left";
  }
}

TEST_F(DkUtils, OnlyThePortalHostIsAsked) {
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/a.txt", "a");
  start_portal();
  const std::string port = std::to_string(portal_.port());
  // Four near misses: another name for the same machine, a foreign host, plain HTTP, and an
  // address whose text before the "@" is only user information, which makes evil.example the real
  // host. The comparison must therefore use the parsed host and scheme, not a prefix of the text.
  for (const std::string& u : {"https://localhost:" + port + "/QLN/DOCKHOST/a.txt",
                               "https://evil.example:" + port + "/QLN/DOCKHOST/a.txt",
                               "http://127.0.0.1:" + port + "/QLN/DOCKHOST/a.txt",
                               "https://127.0.0.1:" + port + "@evil.example/QLN/DOCKHOST/a.txt"}) {
    SCOPED_TRACE(u);
    EXPECT_FALSE(downloadFile(u.c_str(), "C:\\dl", "C:\\dl\\a.txt"));
  }
  // A query is allowed on the right host and does not affect the local name, which comes from the
  // third argument.
  EXPECT_TRUE(downloadFile(url("QLN/DOCKHOST/a.txt?x=1").c_str(), "C:\\dl", "C:\\dl\\a.txt"));
  EXPECT_EQ(qtest::read_file(root() + "/c/dl/a.txt"), "a");
}

TEST_F(DkUtils, UnknownAuthorityIsAskedAndTheAnswerHolds) {
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/a.txt", "a");
  trust_tls_root(false);
  start_portal();
  answers("no\n");  // the error dialog cancelled
  EXPECT_FALSE(downloadFile(url("QLN/DOCKHOST/a.txt").c_str(), "C:\\dl", "C:\\dl\\a.txt"));
  // Accepting the first dialog leads to a second, separate question about the authority.
  // Cancelling that one must still stop the download.
  answers("yes\ncancel\n");
  plat::desktop_clear_records();
  EXPECT_FALSE(downloadFile(url("QLN/DOCKHOST/a.txt").c_str(), "C:\\dl", "C:\\dl\\a.txt"));
  auto rec = plat::desktop_records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].text, "Ignore unknown CA?");
  EXPECT_EQ(rec[1].title, "QLN");
  answers("yes\nok\n");
  plat::desktop_clear_records();
  EXPECT_TRUE(downloadFile(url("QLN/DOCKHOST/a.txt").c_str(), "C:\\dl", "C:\\dl\\a.txt"));
  EXPECT_EQ(qtest::read_file(root() + "/c/dl/a.txt"), "a");
  // Exactly two dialogs again: the cancelled answer of the round before was not remembered, and an
  // accepted one is not asked for twice within a download.
  EXPECT_EQ(plat::desktop_records().size(), 2u);
}

TEST_F(DkUtils, VerifyTrustAcceptsOnlyTheNamedSigners) {
  struct Case {
    std::string signer;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"signer", true}, {"oonly", true}, {"other", false}}) {
    SCOPED_TRACE(c.signer);
    signed_cab(c.signer, {{"ver.ini", "3\n"}}, c.signer + ".cab");
    EXPECT_EQ(VerifyTrust(("C:\\" + c.signer + ".cab").c_str()), c.accepted);
    // Even the refused cabinet has a sound signature under the trusted root, so VerifyTrust turned
    // it down for the signer's name and not for a broken signature.
    EXPECT_TRUE(qtest::osslverify(root() + "/c/" + c.signer + ".cab", kit_->cert("root")));
  }
  qtest::write_file(root() + "/c/plain.cab", qtest::make_stored_cab({{"ver.ini", "3\n"}}));
  EXPECT_FALSE(VerifyTrust("C:\\plain.cab"));
}

TEST_F(DkUtils, ExtractionOfOneEntryAllEntriesAndFolders) {
  signed_cab("signer", {{"ver.ini", "9\n"}, {"bin\\vellsvc.exe", "exe"}, {"zqquillan.msi", "msi"}}, "p.cab");
  // The last argument renames the entry on disk, so ver.ini arrives as ver.ini.tmp and the later
  // full extraction can add ver.ini beside it.
  ASSERT_TRUE(ExtractPackageFile("C:\\p.cab", "ver.ini", "C:\\dl", "ver.ini.tmp"));
  // The folders of the entries are made as the entries are met.
  EXPECT_EQ(listing(root() + "/c/dl"), (std::vector<std::string>{"bin", "ver.ini.tmp"}));
  EXPECT_EQ(qtest::read_file(root() + "/c/dl/ver.ini.tmp"), "9\n");
  ASSERT_TRUE(ExtractAllPackageFiles("C:\\p.cab", "C:\\dl"));
  EXPECT_EQ(listing(root() + "/c/dl"),
            (std::vector<std::string>{"bin", "bin/vellsvc.exe", "ver.ini", "ver.ini.tmp", "zqquillan.msi"}));
  EXPECT_FALSE(ExtractPackageFile("C:\\p.cab", "missing", "C:\\dl", "x")) << "a wanted entry must be there";
  EXPECT_FALSE(fs::exists(root() + "/c/dl/x"));
}

TEST_F(DkUtils, WhatIsExtractedIsWhatWasVerified) {
  signed_cab("signer", {{"ver.ini", "9\n"}}, "good.cab");
  signed_cab("other", {{"ver.ini", "1\n"}}, "evil.cab");
  ASSERT_TRUE(verifyPackageSignature("C:\\good.cab", "C:\\dl\\local.cab"));
  // On success the target is a byte-for-byte copy of the checked cabinet, signature included, so
  // it can be verified once more.
  EXPECT_EQ(qtest::read_file(root() + "/c/dl/local.cab"), qtest::read_file(root() + "/c/good.cab"));
  // Replaced in its folder after the check: the extraction checks again.
  fs::copy_file(root() + "/c/evil.cab", root() + "/c/dl/local.cab", fs::copy_options::overwrite_existing);
  // The target now holds the cabinet of "other". An extraction that relied on the earlier check
  // would write its ver.ini.
  EXPECT_FALSE(ExtractAllPackageFiles("C:\\dl\\local.cab", "C:\\dl"));
  EXPECT_FALSE(fs::exists(root() + "/c/dl/ver.ini"));
  EXPECT_FALSE(verifyPackageSignature("C:\\evil.cab", "C:\\dl\\other.cab"));
  EXPECT_FALSE(fs::exists(root() + "/c/dl/other.cab"));
  // A signed cabinet with a hostile entry name writes nothing.
  signed_cab("signer", {{"ok.txt", "ok"}, {"..\\..\\escape.txt", "x"}}, "hostile.cab");
  fs::create_directories(root() + "/c/dl/deep");
  // The harmless ok.txt comes first in the cabinet, yet it must not remain either: one bad name
  // refuses the whole cabinet. From C:\dl\deep the two steps up would end at C:\escape.txt, which
  // is checked below.
  EXPECT_FALSE(ExtractAllPackageFiles("C:\\hostile.cab", "C:\\dl\\deep"));
  EXPECT_TRUE(fs::is_empty(root() + "/c/dl/deep"));
  EXPECT_FALSE(fs::exists(root() + "/c/escape.txt"));
}

TEST_F(DkUtils, ProcessesInheritNoHandle) {
  // A descriptor of the browser marked inheritable never reaches the child.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A fixed, high number lets the script look for exactly this descriptor without colliding with
  // those the shell opens for itself.
  ASSERT_EQ(::dup2(fd, 200), 200);
  ::close(fd);
  ::fcntl(200, F_SETFD, 0);
  // Exit code 7 means the descriptor was inherited and 3 means it was not. Neither is 0, the
  // starting value of code, so a script that never ran cannot pass.
  qtest::write_file(root() + "/c/check.sh", "#!/bin/sh\nif [ -e /proc/self/fd/200 ]; then exit 7; fi\nexit 3\n");
  fs::permissions(root() + "/c/check.sh", fs::perms::owner_all);
  unsigned long code = 0;
  EXPECT_EQ(RunProcess("C:\\check.sh", true, nullptr, &code), 0);
  EXPECT_EQ(code, 3u);
  // The check itself sees an inherited descriptor.
  plat::STARTUPINFOA si{};
  si.cb = sizeof si;
  plat::PROCESS_INFORMATION pi{};
  // The same script is started directly with handle inheritance on. It must report 7, otherwise
  // the 3 above would prove nothing.
  ASSERT_TRUE(plat::create_process(nullptr, "C:\\check.sh", nullptr, nullptr, plat::TRUE, 0, nullptr, nullptr, &si, &pi));
  plat::wait_for_single(pi.hProcess, plat::INFINITE);
  plat::DWORD inherited = 0;
  plat::process_exit_code(pi.hProcess, &inherited);
  plat::close_handle(pi.hProcess);
  plat::close_handle(pi.hThread);
  EXPECT_EQ(inherited, 7u);
  ::close(200);
  // 82 is the function's own result when the program cannot be started, as distinct from the
  // program's exit code.
  EXPECT_EQ(RunProcess("C:\\missing.exe", true, nullptr, &code), 82);
}

// Command lines carry the page's arguments: the log names the program and
// the arguments' size, never their text.
TEST_F(DkUtils, ProcessLogKeepsArgumentsOut) {
  // The size covers what follows the program: "-p secret" is 9 bytes. A quoted program keeps its
  // quotes and inner spaces, and an unclosed quote makes the whole line the program, with 0 bytes
  // of arguments.
  struct Case {
    const char* command;
    const char* program;
    std::size_t argument_bytes;
  } cases[] = {{"\"C:\\Program Files\\x.exe\" -p secret", "\"C:\\Program Files\\x.exe\"", 9},
               {"C:\\x.exe  -p secret ", "C:\\x.exe", 10},
               {"C:\\x.exe", "C:\\x.exe", 0},
               {"\"C:\\unclosed -p", "\"C:\\unclosed -p", 0},
               {"", "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Starts at 99 so that the cases expecting 0 prove the count was written.
    std::size_t n = 99;
    EXPECT_EQ(command_program(c.command, &n), c.program);
    EXPECT_EQ(n, c.argument_bytes);
  }
  QxResetTopics();
  QxSetTopic("General", QX_LEVEL_INFO, 5);
  std::string log = root() + "/control.log";
  ASSERT_EQ(QxSetLog(log.c_str()), 1);
  // The script writes each argument on its own line, showing that the child receives the full text
  // which the log leaves out.
  qtest::write_file(root() + "/c/args.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$QUILLAN_ROOT/args.txt\"\n");
  fs::permissions(root() + "/c/args.sh", fs::perms::owner_all);
  unsigned long code = 1;
  EXPECT_EQ(RunProcess("C:\\args.sh -user alice -password Hunter2-s3cret", true, "C:\\", &code), 0);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(qtest::read_file(root() + "/args.txt"), "-user\nalice\n-password\nHunter2-s3cret\n");
  EXPECT_EQ(RunProcess("C:\\missing.exe --token=Hunter2-s3cret", true, nullptr, &code), 82);
  // The log is shut down before it is read, so the file is complete.
  QxShutdown();
  std::string text = qtest::read_file(log);
  // The 36 bytes are "-user alice -password Hunter2-s3cret": 5 + 1 + 5 + 1 + 9 + 1 + 14. The
  // second command's "--token=" and the same 14 characters make 22.
  EXPECT_NE(text.find("RunProcess: [wait] C:\\args.sh <36 bytes of arguments>"), std::string::npos) << text;
  EXPECT_NE(text.find("RunProcess: [wait] C:\\missing.exe <22 bytes of arguments>"), std::string::npos) << text;
  EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
}

TEST_F(DkUtils, ModulesLoadOnlySignedAndFromTheVerifiedBytes) {
  const std::string so = qtest::read_file(DK_TEST_MODULE);
  fs::create_directories(root() + "/c/mods");
  // A loadable module is a signed cabinet under a .dll name, with the shared object as its single
  // entry. The bare object in plain.dll and the cabinet with two entries are both refused below.
  signed_cab("signer", {{"pkg.so", so}}, "mods/good.dll");
  signed_cab("other", {{"pkg.so", so}}, "mods/other.dll");
  qtest::write_file(root() + "/c/mods/plain.dll", so);
  signed_cab("signer", {{"a.so", so}, {"b.so", so}}, "mods/two.dll");
  char cwd_before[4096];
  ASSERT_NE(::getcwd(cwd_before, sizeof cwd_before), nullptr);
  int x = 41;
  EXPECT_EQ(callDllFunction("C:\\mods", "good.dll", "pkg_add", &x), 42);
  char a0[] = "ab", a1[] = "cde";
  char* argv[] = {a0, a1};
  // pkg_join returns 100 for each argument plus their lengths: 2 * 100 + 2 + 3 = 205. This shows
  // that both the count and the texts arrive.
  EXPECT_EQ(callDllFunctionArgs("C:\\mods", "good.dll", "pkg_join", argv, 2), 205);
  // A missing export and a module that cannot be loaded give the same -1, so callers cannot tell
  // them apart by the result.
  EXPECT_EQ(callDllFunction("C:\\mods", "good.dll", "missing_export", &x), -1);
  char cwd_after[4096];
  ASSERT_NE(::getcwd(cwd_after, sizeof cwd_after), nullptr);
  EXPECT_STREQ(cwd_after, cwd_before) << "loading never changes the current folder";
  for (const char* refused : {"other.dll", "plain.dll", "two.dll", "missing.dll"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(loadDll("C:\\mods", refused), nullptr);
    EXPECT_EQ(callDllFunction("C:\\mods", refused, "pkg_add", &x), -1);
  }
  // Loaded modules are kept by file name until freed.
  fs::remove(root() + "/c/mods/good.dll");
  // The file is gone from disk, so this call can only be served by the module already loaded.
  EXPECT_EQ(callDllFunction("C:\\mods", "good.dll", "pkg_add", &x), 42);
  // The folder counts as well as the name: the same file name under another folder is not the
  // loaded module.
  EXPECT_EQ(freeDll("C:\\other", "good.dll"), -1);
  EXPECT_EQ(freeDll("C:\\mods", "good.dll"), 0);
  // One free is enough despite the four calls before it; calls do not add up references. The load
  // that follows fails because it has to go back to the deleted file.
  EXPECT_EQ(freeDll("C:\\mods", "good.dll"), -1);
  EXPECT_EQ(loadDll("C:\\mods", "good.dll"), nullptr);
  // Folder and name come to 600 + 425 = 1025 characters before any separator, and the result must
  // be null.
  EXPECT_EQ(loadDll(std::string(600, 'a').c_str(), std::string(425, 'b').c_str()), nullptr);
}

TEST_F(DkUtils, EmbeddedPackagesAndDockHostFiles) {
  start_portal();
  // The cabinet of the same base name, from the dock-host folder of the portal.
  qtest::write_file(root() + "/unsigned.cab", qtest::make_stored_cab({{"pkg.dll", "module"}, {"pkg.ini", "1"}}));
  fs::create_directories(root() + "/portal/QLN/DOCKHOST");
  ASSERT_TRUE(qtest::osslsign(root() + "/unsigned.cab", root() + "/portal/QLN/DOCKHOST/pkg.cab", kit_->cert("signer"),
                              kit_->key("signer"), "sha256"));
  ASSERT_TRUE(qtest::osslsign(root() + "/unsigned.cab", root() + "/portal/QLN/DOCKHOST/bad.cab", kit_->cert("other"),
                              kit_->key("other"), "sha256"));
  // The name is mapped to a cabinet, so pkg.dll is fetched as pkg.cab and all its entries land in
  // the Windows temp folder. The cabinet itself must not be left there.
  ASSERT_TRUE(DownloadEmbeddedPackage("pkg.dll"));
  EXPECT_EQ(listing(root() + "/c/Windows/Temp"), (std::vector<std::string>{"pkg.dll", "pkg.ini"}));
  EXPECT_FALSE(DownloadEmbeddedPackage("bad.dll"));
  EXPECT_FALSE(DownloadEmbeddedPackage("missing.dll"));
  EXPECT_EQ(listing(root() + "/c/Windows/Temp"), (std::vector<std::string>{"pkg.dll", "pkg.ini"}))
      << "refused cabinets are deleted and nothing of them extracted";
  qtest::write_file(root() + "/portal/QLN/DOCKHOST/page.js", "js");
  // This file has no signature and is delivered as it is, unlike the packages above.
  ASSERT_TRUE(DownloadDockHostFile("page.js"));
  EXPECT_EQ(qtest::read_file(root() + "/c/Windows/Temp/page.js"), "js");
}

TEST_F(DkUtils, EnvironmentProbes) {
  const std::string profile = "SOFTWARE\\QuillanPlatform\\Profile";
  // Changes the simulated system profile. The Windows probes follow each change at once, so the
  // order of these steps matters: values set earlier, such as Wow64, stay in force.
  auto set_dword = [&](const char* name, plat::DWORD v) {
    reg::HKEY k = nullptr;
    ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, profile.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), plat::ERROR_SUCCESS);
    ASSERT_EQ(reg::set_value(k, name, reg::REG_DWORD, &v, sizeof v), plat::ERROR_SUCCESS);
    reg::close_key(k);
  };
  EXPECT_TRUE(isVista());  // the default profile, 6.1
  EXPECT_FALSE(isWin64Bit());
  set_dword("Wow64", 1);
  EXPECT_TRUE(isWin64Bit());
  set_dword("MajorVersion", 5);
  EXPECT_FALSE(isVista());
  EXPECT_TRUE(isWin64Bit());
  set_dword("MajorVersion", 4);
  // Wow64 is still 1 here, but a major version of 4 outweighs it.
  EXPECT_FALSE(isWin64Bit());
  set_text(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", "Version", "8.0.7601.17514");
  EXPECT_TRUE(isIEHigherThan7());
  set_text(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", "Version", "7.0");
  // 7.0 alone would give false. The answer is fixed by the first call in the process, so the
  // version 8 value has to be set before any call.
  EXPECT_TRUE(isIEHigherThan7()) << "the first answer is kept";
  EXPECT_EQ(MsgBoxOnDebug(nullptr, "text", "caption", 0), -1);
  std::string found;
  qtest::write_file(root() + "/c/Windows/System32/tool.exe", "x");
  // A bare name is looked up in the system folder and the full path is handed back.
  EXPECT_TRUE(IsFileExists("tool.exe", &found));
  EXPECT_EQ(found, "C:\\Windows\\System32\\tool.exe");
  EXPECT_FALSE(IsFileExists("C:\\Windows\\System32", &found)) << "a folder is no file";
  EXPECT_FALSE(IsFileExists("nothing.exe", &found));
}

TEST_F(DkUtils, FolderFunctions) {
  // Missing parents are created too, and a trailing backslash is accepted.
  ASSERT_TRUE(createDir("C:\\a\\b\\"));
  EXPECT_TRUE(fs::is_directory(root() + "/c/a/b"));
  qtest::write_file(root() + "/c/a/file", "f");
  // A plain file in the way is replaced by a folder, and its contents are lost.
  ASSERT_TRUE(createDir("C:\\a\\file"));
  EXPECT_TRUE(fs::is_directory(root() + "/c/a/file"));
  qtest::write_file(root() + "/c/a/x.txt", "x");
  // Only the files directly in the folder are deleted. The result is true even though C:\a
  // remains, holding its subfolders.
  EXPECT_TRUE(deleteDir("C:\\a"));
  EXPECT_TRUE(fs::is_directory(root() + "/c/a/b")) << "subfolders stay";
  EXPECT_FALSE(fs::exists(root() + "/c/a/x.txt"));
  char buf[300];
  // A null buffer asks for the size needed, closing zero included: 20 for the folder, 11 for the
  // name, 2 quotes and 1 make 34. The second call returns the same number while filling the
  // buffer.
  std::size_t n = AddFullPathAndQuotes("msiexec.exe", nullptr);
  EXPECT_EQ(n, std::string("\"C:\\Windows\\System32\\msiexec.exe\"").size() + 1);
  EXPECT_EQ(AddFullPathAndQuotes("msiexec.exe", buf), n);
  EXPECT_STREQ(buf, "\"C:\\Windows\\System32\\msiexec.exe\"");
  // An empty name needs no space at all, not even for quotes or the closing zero.
  EXPECT_EQ(AddFullPathAndQuotes("", nullptr), 0u);
  EXPECT_EQ(GetTempDir(), "C:\\Windows\\Temp");
}

}  // namespace
