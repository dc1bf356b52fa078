// The application launcher over a fresh state root: scrambled arguments,
// the shortcut table, approvals that cover the program and its arguments
// (asked through scripted desktop answers), refused addresses and hostile
// package names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/log/qxerror.h"
#include "foundation/os/base64.h"
#include "platform/desktop/desktop.h"
#include "platform/process/process.h"
#include "platform/reg/reg.h"
#include "service/trust/gw_trust.h"
#include "platform/paths/paths.h"
#include "tests/support/state_root.h"
#include "webcontrol/dkutils/dk_utils.h"
#include "webcontrol/launcher/app_launcher.h"

namespace fs = std::filesystem;
namespace reg = plat::reg;

namespace {

const char kCn[] = "gw.quillan.test";

void set_text(reg::HKEY root, const std::string& subkey, const char* name, const std::string& value) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(root, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), plat::ERROR_SUCCESS);
  ASSERT_EQ(reg::set_value(k, name, reg::REG_SZ, value.c_str(), static_cast<plat::DWORD>(value.size() + 1)),
            plat::ERROR_SUCCESS);
  reg::close_key(k);
}

std::string scramble_to_args(const std::string& clear, const char* key) {
  std::string bytes = clear;
  bytes.push_back('\0');
  secure_args_unscramble(key, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), 0);
  // base64 of the scrambled bytes.
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (bytes.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return kSecureArgsMarker + out;
}

class Launcher : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    QxResetTopics();
    QxSetTopic("desktop", QX_LEVEL_INFO, 5);
    QxSetTopic("activexMt", QX_LEVEL_INFO, 5);
    log_ = root() + "/launcher.log";
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
    fs::create_directories(root() + "/c/Windows/Temp");
    // A program that writes its arguments, one a line, and then "end".
    qtest::write_file(root() + "/c/Tools/rec.exe",
                      "#!/bin/sh\nout=\"$(dirname \"$0\")/ran.txt\"\n: > \"$out.part\"\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.part\"; done\nmv \"$out.part\" \"$out\"\n");
    fs::permissions(root() + "/c/Tools/rec.exe", fs::perms::owner_all);
  }
  void TearDown() override {
    plat::set_host_program(nullptr);
    QxShutdown();
  }

  void answers(const std::string& lines) {
    qtest::write_file(root() + "/answers.txt", lines);
    set_text(reg::HKEY_LOCAL_MACHINE, plat::kDesktopKey, "AnswerFile", root() + "/answers.txt");
  }
  int questions() {
    std::string text = qtest::read_file(log_);
    int n = 0;
    for (std::size_t at = text.find("desktop_ask: answer "); at != std::string::npos;
         at = text.find("desktop_ask: answer ", at + 1))
      ++n;
    return n;
  }
  bool logged(const std::string& t) { return qtest::read_file(log_).find(t) != std::string::npos; }
  // What the recording program wrote ("" when it did not run).
  std::string ran() {
    std::string path = root() + "/c/Tools/ran.txt";
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = qtest::read_file(path);
    fs::remove(path);
    return text;
  }
  bool did_not_run() { return !fs::exists(root() + "/c/Tools/ran.txt"); }
  std::string log_;
};

TEST(SecureArgs, ScrambleRoundTripAndTable) {
  std::uint8_t table[256];
  secure_args_make_table("Qv3kLn", table, 256);
  bool seen[256] = {};
  for (int i = 0; i < 256; ++i) seen[table[i]] = true;
  for (bool b : seen) EXPECT_TRUE(b);  // a permutation
  std::uint8_t zero[4] = {};
  secure_args_unscramble("Qv3kLn", zero, 4, 0);
  EXPECT_EQ(zero[0], table[0]);
  std::string text = "-user alice -host 10.0.0.1";
  std::string data = text;
  secure_args_unscramble("Qv3kLn", reinterpret_cast<std::uint8_t*>(data.data()), data.size(), 0);
  EXPECT_NE(data, text);
  secure_args_unscramble("Qv3kLn", reinterpret_cast<std::uint8_t*>(data.data()), data.size(), 1);
  EXPECT_EQ(data, text);
  // Another key rebuilds the tables.
  std::uint8_t other[256];
  secure_args_make_table("abcdef", other, 256);
  EXPECT_NE(std::memcmp(table, other, 256), 0);
}

TEST_F(Launcher, SecureArgumentsUseTheKeySetting) {
  EXPECT_EQ(ApplicationLauncher::getRealArgsFromSecureArgs(scramble_to_args("-x 1", kSecureArgsDefaultKey)), "-x 1");
  EXPECT_EQ(ApplicationLauncher::getRealArgsFromSecureArgs(std::string(kSecureArgsMarker) + "!!not base64"), "");
  set_text(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zorquin\\Quillan", kSecureArgsKeyValue, "ZZZZZ1");
  EXPECT_EQ(ApplicationLauncher::getRealArgsFromSecureArgs(scramble_to_args("-y 2", "ZZZZZ1")), "-y 2");
  // A key of another length is ignored.
  set_text(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Zorquin\\Quillan", kSecureArgsKeyValue, "short");
  EXPECT_EQ(ApplicationLauncher::getRealArgsFromSecureArgs(scramble_to_args("-z", kSecureArgsDefaultKey)), "-z");
}

TEST_F(Launcher, ShortcutsAndFilesResolve) {
  // Common Start menu, then the user's desktop: the later one wins.
  std::string common = root() + "/c/ProgramData/Microsoft/Windows/Start Menu/Programs/Office";
  qtest::write_file(common + "/Mail Client.lnk", "l");
  qtest::write_file(common + "/Dup.lnk", "first");
  qtest::write_file(common + "/notes.txt", "n");
  std::string desktop = "%USERPROFILE%\\Desktop", host;
  ASSERT_TRUE(DK_ExpandEnvironmentStrings(&desktop));
  ASSERT_EQ(plat::map_path(desktop, &host), plat::ERROR_SUCCESS);
  qtest::write_file(host + "/Dup.lnk", "second");
  ApplicationLauncher l(kCn);
  ASSERT_EQ(l.shortcuts().count("mail client"), 1u);
  EXPECT_EQ(l.shortcuts().count("notes"), 0u);
  EXPECT_EQ(l.shortcuts().at("dup"), desktop + "\\Dup.lnk");
  EXPECT_EQ(l.createExpandedAppName("mail client", nullptr),
            "\"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Office\\Mail Client.lnk\"");
  EXPECT_EQ(l.createExpandedAppName("Mail Client", nullptr), "");  // keys are lower case
  EXPECT_EQ(l.createExpandedAppName("C:\\Tools\\rec.exe", nullptr), "\"C:\\Tools\\rec.exe\"");
  EXPECT_EQ(l.createExpandedAppName("\\\\srv\\share\\x.exe", nullptr), "\"\\\\srv\\share\\x.exe\"");
  EXPECT_EQ(l.createExpandedAppName("C:\\Tools\\none.exe", nullptr), "");
  EXPECT_TRUE(l.isAvailable("C:\\Tools\\rec.exe", 0));
  EXPECT_TRUE(l.isAvailable("mail client", 0));
  EXPECT_FALSE(l.isAvailable("C:\\Tools\\none.exe", 0));
  EXPECT_TRUE(l.isAvailable("anything", 1));
  EXPECT_TRUE(l.isAvailable("anything", 3));
  EXPECT_FALSE(l.isAvailable("anything", 7));
  // Type 1 is available but not runnable.
  EXPECT_FALSE(l.runByName("C:\\Tools\\rec.exe", "", 1, ""));
  EXPECT_TRUE(logged("ApplicationLauncher::runByName: Unsupported application type."));
}

// An approval names the program and its arguments: the same program with
// other arguments is asked about again, and a refusal launches nothing.
TEST_F(Launcher, ApprovalCoversPathAndArguments) {
  ApplicationLauncher l(kCn);
  answers("yes\nno\n");
  ASSERT_TRUE(l.runByName("C:\\Tools\\rec.exe", "-a one", 0, ""));
  EXPECT_EQ(ran(), "-a\none\n");
  EXPECT_EQ(questions(), 1);
  EXPECT_EQ(app_reg_cmd("\"C:\\Tools\\rec.exe\" -a one", kCn, APP_REG_QUERY, nullptr), 1);
  EXPECT_EQ(app_reg_cmd("\"C:\\Tools\\rec.exe\"", kCn, APP_REG_QUERY, nullptr), 0);
  // Approved: no second question.
  ASSERT_TRUE(l.runByName("C:\\Tools\\rec.exe", "-a one", 0, ""));
  EXPECT_EQ(ran(), "-a\none\n");
  EXPECT_EQ(questions(), 1);
  // Other arguments: asked again; "no" runs nothing.
  EXPECT_FALSE(l.runByName("C:\\Tools\\rec.exe", "-a one; rm -rf /", 0, ""));
  EXPECT_EQ(questions(), 2);
  EXPECT_TRUE(logged("ApplicationLauncher::runByName: Application was not approved."));
  EXPECT_TRUE(did_not_run());
  // An approval under another gateway's name does not count.
  ASSERT_EQ(app_reg_cmd("\"C:\\Tools\\rec.exe\" -b", "other.quillan.test", APP_REG_SET, nullptr), 1);
  EXPECT_FALSE(l.runByName("C:\\Tools\\rec.exe", "-b", 0, ""));  // nobody left to answer
  EXPECT_TRUE(did_not_run());
}

TEST_F(Launcher, LaunchCommandAndScrambledArguments) {
  ApplicationLauncher l(kCn);
  answers("yes\n");
  // The launch command runs the quoted program with the clear arguments.
  ASSERT_TRUE(l.runByName("C:\\Tools\\rec.exe", scramble_to_args("--p q", kSecureArgsDefaultKey), 0,
                          "C:\\Tools\\rec.exe"));
  EXPECT_EQ(ran(), "C:\\Tools\\rec.exe\n--p\nq\n");
  EXPECT_EQ(app_reg_cmd("\"C:\\Tools\\rec.exe\" --p q", kCn, APP_REG_QUERY, nullptr), 1);
}

// A refused address starts nothing and reports false.
TEST_F(Launcher, RefusedUrlReportsFalse) {
  ApplicationLauncher l(kCn);
  answers("no\n");
  EXPECT_FALSE(l.runByURL("https://intranet.example/", false, ""));
  EXPECT_EQ(questions(), 1);
  EXPECT_TRUE(logged("ApplicationLauncher::runByURL: URL was not approved by the user."));
  EXPECT_EQ(app_reg_cmd("https://intranet.example/", kCn, APP_REG_QUERY, nullptr), 0);
  EXPECT_FALSE(l.runByURL("", false, ""));
}

// An approved address starts the host program (which a browser host names
// as the process's program; here the recording program) with exactly the
// address as its one argument. The approval covers that address only.
TEST_F(Launcher, ApprovedUrlStartsTheHostProgramWithTheAddress) {
  ASSERT_TRUE(plat::set_host_program((root() + "/c/Tools/rec.exe").c_str()));
  ApplicationLauncher l(kCn);
  answers("yes Are you sure you want to run the following url?\nno\nno\n");
  const std::string url = "https://intranet.example/apps?id=7&name=a%20b#top";
  ASSERT_TRUE(l.runByURL(url, false, ""));
  EXPECT_EQ(ran(), url + "\n");
  EXPECT_EQ(questions(), 1);
  // The log names the address by its host and size only.
  EXPECT_TRUE(logged("ApplicationLauncher::runByURL: szSourcePath=C:\\Tools\\rec.exe url=<https://intranet.example, " +
                     std::to_string(url.size()) + " bytes>"));
  EXPECT_FALSE(logged("url=" + url));  // (the question shows the user the whole address)
  EXPECT_EQ(app_reg_cmd(url.c_str(), kCn, APP_REG_QUERY, nullptr), 1);
  // Approved: started again without a question; the secure-browser flag changes nothing.
  ASSERT_TRUE(l.runByURL(url, true, ""));
  EXPECT_EQ(ran(), url + "\n");
  EXPECT_EQ(questions(), 1);
  // With a launch command: the command, the quoted program, the address.
  ASSERT_TRUE(l.runByURL(url, false, "C:\\Tools\\rec.exe -c 000000"));
  EXPECT_EQ(ran(), "-c\n000000\nC:\\Tools\\rec.exe\n" + url + "\n");
  EXPECT_EQ(questions(), 1);
  // A scrambled address (approved as the page gave it) reaches the browser in clear.
  const std::string scrambled = scramble_to_args("https://intranet.example/s?t=1", kSecureArgsDefaultKey);
  ASSERT_EQ(app_reg_cmd(scrambled.c_str(), kCn, APP_REG_SET, nullptr), 1);
  ASSERT_TRUE(l.runByURL(scrambled, false, ""));
  EXPECT_EQ(ran(), "https://intranet.example/s?t=1\n");
  EXPECT_EQ(questions(), 1);
  // Another address is asked about ("no"); the program itself was approved
  // for nothing, so other arguments are asked about too ("no").
  EXPECT_FALSE(l.runByURL("https://other.example/", false, ""));
  EXPECT_EQ(questions(), 2);
  EXPECT_EQ(app_reg_cmd("\"C:\\Tools\\rec.exe\"", kCn, APP_REG_QUERY, nullptr), 0);
  EXPECT_FALSE(l.runByName("C:\\Tools\\rec.exe", "--ca C:\\evil.pem " + url, 0, ""));
  EXPECT_EQ(questions(), 3);
  EXPECT_TRUE(did_not_run());
}

// Addresses may carry session tokens: the launcher's log shows the scheme
// and host and the size, never the path, query, user name or password, nor
// anything when the address has no plain host.
TEST_F(Launcher, UrlsAreLoggedByHostAndSizeOnly) {
  ASSERT_TRUE(plat::set_host_program((root() + "/c/Tools/rec.exe").c_str()));
  ApplicationLauncher l(kCn);
  struct Case {
    std::string url, shown, secret, clear;
  };
  const std::string scrambled = scramble_to_args("https://intranet.example/s?token=Scr4mbledT0k", kSecureArgsDefaultKey);
  const Case cases[] = {
      {"https://portal.example/app?session=Qs3ssionT0k#x", "https://portal.example", "Qs3ssionT0k", ""},
      {"https://alice:Passw0rdX@Intranet.Example:8443/", "https://intranet.example", "Passw0rdX", ""},
      {"http://10.1.2.3/a/b/ticket-T1ckT1ck", "http://10.1.2.3", "T1ckT1ck", ""},
      {"tok=S3cretSch3me://host/", "", "S3cretSch3me", ""},
      {"mailto:S3cretAddr@example", "", "S3cretAddr", ""},
      {scrambled, "", "Scr4mbledT0k", "https://intranet.example/s?token=Scr4mbledT0k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Approved before, so the address is launched (a question would show it
    // to the user, as it must).
    ASSERT_EQ(app_reg_cmd(c.url.c_str(), kCn, APP_REG_SET, nullptr), 1);
    ASSERT_TRUE(l.runByURL(c.url, false, ""));
    EXPECT_EQ(ran(), (c.clear.empty() ? c.url : c.clear) + "\n");
    const std::string shown =
        "<" + (c.shown.empty() ? "" : c.shown + ", ") + std::to_string(c.url.size()) + " bytes>";
    EXPECT_TRUE(logged("ApplicationLauncher::runByURL: url=" + shown + " isTarn=0"));
    EXPECT_TRUE(logged("ApplicationLauncher::runByURL: szSourcePath=C:\\Tools\\rec.exe url=" + shown));
    EXPECT_FALSE(logged(c.secret)) << qtest::read_file(log_);
  }
  EXPECT_EQ(questions(), 0);
}

// An address that would not reach the browser as its one argument (split
// at blanks, quotes, an option) is refused before anyone is asked; so is
// every address when the process's program has no Windows path.
TEST_F(Launcher, UrlsThatWouldNotBeOneArgumentStartNothing) {
  ASSERT_TRUE(plat::set_host_program((root() + "/c/Tools/rec.exe").c_str()));
  ApplicationLauncher l(kCn);
  answers("yes\nyes\nyes\nyes\nyes\nyes\n");
  const char* const refused[] = {
      "https://x.example/ --ca C:\\evil.pem", "https://x.example/\"a b\"", "https://x.example/\ta",
      "https://x.example/\na", "--ca=C:\\evil.pem", "-x",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    ASSERT_EQ(app_reg_cmd(url, kCn, APP_REG_SET, nullptr), 1);  // even when approved before
    EXPECT_FALSE(l.runByURL(url, false, ""));
  }
  EXPECT_EQ(questions(), 0);
  // Scrambled: judged by the clear text (a scrambled scrambled text is refused too).
  for (const std::string& url : {scramble_to_args("https://x.example/ --ca C:\\evil.pem", kSecureArgsDefaultKey),
                                 scramble_to_args(scramble_to_args("https://x.example/", kSecureArgsDefaultKey),
                                                  kSecureArgsDefaultKey)}) {
    SCOPED_TRACE(url);
    ASSERT_EQ(app_reg_cmd(url.c_str(), kCn, APP_REG_SET, nullptr), 1);
    EXPECT_FALSE(l.runByURL(url, false, ""));
  }
  EXPECT_EQ(questions(), 0);
  EXPECT_FALSE(logged("ApplicationLauncher::runByName: start..."));  // no launch was tried
  EXPECT_TRUE(logged("ApplicationLauncher::runByURL: URL refused: it would not reach the browser as one argument"));
  EXPECT_TRUE(did_not_run());
  // A program outside the state root's drives: nothing to start.
  ASSERT_TRUE(plat::set_host_program("/usr/bin/true"));
  ASSERT_EQ(app_reg_cmd("https://x.example/", kCn, APP_REG_SET, nullptr), 1);
  EXPECT_FALSE(l.runByURL("https://x.example/", false, ""));
  EXPECT_TRUE(logged("ApplicationLauncher::runByName: createExpandedAppName Failed!"));
  EXPECT_TRUE(did_not_run());
}

// Package names that would leave the temporary folder are refused before
// anything is fetched or started.
TEST_F(Launcher, HostilePackageNamesAreRefused) {
  ApplicationLauncher l(kCn);
  for (const char* name : {"..\\..\\Tools\\rec.exe", "C:\\Tools\\rec.exe", "a/../../b", "..", "", "x:y"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isSafeFileName(name));
    EXPECT_FALSE(l.runByName(name, "", 3, ""));
    EXPECT_FALSE(l.runByName(name, "", 2, ""));
  }
  EXPECT_TRUE(isSafeFileName("tool.exe"));
  EXPECT_TRUE(did_not_run());
}

}  // namespace
