// The adapter utility's command line without a driver: usage texts, hidden
// rows, argument-count rules and exit codes, the option parser, and the
// 32-bit exit codes another program of ours sees.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "setup/utils/vnk_utils.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

// Runs the built utility as a child process and checks its exit code and standard error, then
// calls the option parser directly. Most cases live in one table whose rows run in order against
// the state that earlier rows left behind, so rows can't be freely moved. The fixture's run() goes
// through a shell, which keeps only the low 8 bits of an exit code. A separate test starts the
// program through the platform layer to see all 32 bits. The parser test carries one index from
// call to call, as a real caller would.
class VnkUtilsCmdline : public qtest::StateRootTest {
 protected:
  // Runs the utility with `args`; its standard error in *err.
  int run(const std::string& args, std::string* err) {
    // The order of the redirections matters: standard error is first pointed at the captured
    // stream, then standard output alone is dropped. Swapped, both would go to /dev/null. The
    // arguments are pasted in unquoted, so the shell splits them and a row needs single quotes to
    // keep a backslash.
    std::string cmd = "{ " + std::string(VNK_UTILS_PROGRAM) + " " + args + " 2>&1 >/dev/null; }";
    return qtest::shell(cmd, err);
  }
};

struct Case {
  // Only a pointer is held, so a string built at run time must outlive the table and stay
  // unmodified.
  const char* args;
  int exit_code;  // as a shell sees it: -1 is 255, -99 is 157
  // Each entry must occur somewhere in standard error. One starting with "> " or "<-ts" is first
  // widened to the full usage line.
  std::vector<const char*> shown;
  // Matched exactly as written, with no widening.
  std::vector<const char*> not_shown;
};

// Ends in "> " on purpose: the loop cuts those two characters because a row's entry brings its
// own.
const std::string kPrefix = std::string("Usage: ") + VNK_UTILS_PROGRAM + " [-d] <-ts | -fl | -mq> ";

// Well-formed commands are in the table too, some expecting 0, to show how far each gets with no
// driver present.
TEST_F(VnkUtilsCmdline, MalformedCommandLinesGetTheirUsageAndANonZeroExit) {
  // Declared before the table because a row keeps its c_str(). With 32 topics the command has 37
  // arguments and is expected to be refused with 157.
  std::string many_topics = "-mq vnk kdebug set -a";
  for (int i = 0; i < 32; ++i) many_topics += " arp";
  // The same install row succeeds once and then fails because the service exists; uninstall
  // mirrors it. Under kdebug, an unknown subcommand gives usage and 255, while bad arguments to a
  // known one give 157, which tells them apart from a driver failure (255). For the -b sizes,
  // 4194304 KB times 1024 is 2^32, which would wrap to 0 in 32 bits, and it must be refused just
  // as 16385 is.
  const Case cases[] = {
      {"", 255, {"<-ts | -fl | -mq> <cmd>\n<cmd> :\n\t hl ...\n\t vnk ...\n"}, {"product"}},
      {"-u", 255, {"\t hl ...\n\t vnk ...\n\t product ...\n"}, {}},
      {"-d -u", 255, {"\t product ...\n"}, {}},
      {"-x vnk ver", 255, {"> <cmd>\n"}, {}},
      {"-m vnk ver", 255, {"> <cmd>\n"}, {}},
      {"-mq", 255, {"> <cmd>\n<cmd> :\n\t hl ...\n"}, {"product"}},
      {"-mq nothing", 255, {"> <cmd>\n"}, {}},
      {"-mq Vnk ver", 255, {"> <cmd>\n"}, {}},
      {"-mq hl", 255, {"> hl <cmd>\n<cmd> :\n\t drv ...\n\t ver \n"}, {}},
      {"-fl hl drv", 255, {"> hl drv  <cmd>\n<cmd> :\n\t install <full path to driver binary> \n\t uninstall \n"},
       {"hook", "unhook", "\t load", "unload"}},
      {"-u -fl hl drv", 255, {"\t hook \n\t unhook \n\t install", "\t load \n\t unload \n"}, {}},
      {"-fl hl drv hook now", 255, {"> hl drv  <cmd>\n"}, {}},
      {"-fl hl drv install", 255, {"> hl drv  <cmd>\n"}, {}},
      // The lease driver's service record needs no driver to be made.
      {"-fl hl drv install C:\\x.sys", 0, {}, {"Usage"}},
      {"-fl hl drv install C:\\x.sys", 255, {"hl_services_install_hldrv: failed to create service"}, {"Usage"}},
      {"-fl hl drv uninstall", 0, {}, {"Usage"}},
      {"-fl hl drv uninstall", 255, {"hl_services_uninstall_service: failed to open service ZQ_HLDRV"}, {}},
      {"-mq vnk", 255, {"> vnk <cmd>\n<cmd> :\n\t ver \n\t dev ...\n\t kdebug ...\n"}, {"drv"}},
      {"-u -mq vnk", 255, {"\t drv [load | unload]\n\t ver \n"}, {}},
      {"-mq vnk drv", 255, {"> vnk <cmd>\n"}, {}},
      {"-mq vnk drv sideways", 255, {"> vnk <cmd>\n"}, {}},
      // No device of the hardware id: none to enable.
      {"-mq vnk drv load", 0, {"Zorquin Loomwire: load driver request completed successfully\n"}, {}},
      {"-ts vnk drv unload", 255, {"Unable to open '\\\\.\\vnk_ts'", "Zorquin Loomwire: failed to access device\n"}, {}},
      {"-mq vnk dev", 255, {"> vnk dev <cmd>\n<cmd> :\n\t install <inf> <hwid>\n\t remove <hwid>\n"}, {"link"}},
      {"-u -mq vnk dev", 255, {"\t link <adapter name> [up | down]\n\t install"}, {}},
      {"-mq vnk dev install x.inf", 255, {"> vnk dev <cmd>\n"}, {"does not carry"}},
      {"-mq vnk dev install 'C:\\x.inf' zq_vnk", 255, {"failed to obtain the class guid from INF file", "Zorquin Loomwire:Failed to install device"}, {"Usage"}},
      {"-mq vnk dev update 'C:\\x.inf' zq_vnk", 255, {"Zorquin Loomwire:Failed to update device[s]\n"}, {"Usage"}},
      {"-mq vnk dev exist zq_vnk", 0, {"Zorquin Loomwire:device zq_vnk does not exist\n"}, {}},
      {"-mq vnk dev clean_cache 'C:\\x.inf' zq_vnk", 255, {"Zorquin Loomwire:Failed to clean the driver store"}, {}},
      {"-mq vnk dev exist", 255, {"> vnk dev <cmd>\n"}, {}},
      {"-mq vnk dev remove zq_vnk", 0, {"Zorquin Loomwire:device removal completed\n"}, {}},
      {"-mq vnk dev link VNK0", 255, {"> vnk dev <cmd>\n"}, {}},
      {"-mq vnk dev link VNK0 sideways", 255, {"> vnk dev <cmd>\n"}, {}},
      {"-mq vnk dev link VNK0123456789ABCDEF up", 255, {"> vnk dev <cmd>\n"}, {}},
      {"-mq vnk kdebug", 255, {"> vnk kdebug <cmd>\n<cmd> :\n\t reset \n\t set [-b <kd_buf_size(KB)>] [<-a | -r> <topics | all>]\n\t start [-o <outfile>]\n\t stat \n\t topics \n"}, {}},
      {"-mq vnk kdebug nope", 255, {"> vnk kdebug <cmd>\n"}, {}},
      {"-mq vnk kdebug stat extra", 157, {}, {"Usage", "Kernel"}},
      {"-mq vnk kdebug reset extra", 157, {}, {"Usage"}},
      {"-mq vnk kdebug topics extra", 157, {}, {"Usage"}},
      {"-mq vnk kdebug start -o", 157, {}, {"Usage"}},
      {"-mq vnk kdebug start -x file", 157, {}, {}},
      {"-mq vnk kdebug start -o file extra", 157, {}, {}},
      {"-mq vnk kdebug set", 157, {}, {}},
      {"-mq vnk kdebug set -b", 157, {"option requires an argument -- b"}, {}},
      {"-mq vnk kdebug set -b 99999999999", 157, {}, {"Initialized"}},
      {"-mq vnk kdebug set -b 4194304", 157, {}, {"Initialized"}},
      {"-mq vnk kdebug set -b 16385", 157, {}, {}},
      {"-mq vnk kdebug set -b -5", 157, {}, {}},
      {"-mq vnk kdebug set -b 12abc", 157, {}, {}},
      {"-mq vnk kdebug set -b 8 -b 8", 157, {}, {}},
      {"-mq vnk kdebug set -q", 157, {"illegal option -- q"}, {}},
      {"-mq vnk kdebug set stray -b 4", 157, {}, {}},
      {"-mq vnk kdebug set -b 4 stray", 157, {}, {}},
      {"-mq vnk kdebug set -a arp -r vdhcp", 157, {}, {}},
      {"-mq vnk kdebug set -a arp -b 4", 157, {}, {}},
      {"-mq vnk kdebug set -r", 157, {}, {}},
      {many_topics.c_str(), 157, {}, {}},
      {"-u -mq product", 255, {"> product <cmd>\n<cmd> :\n\t install [Tessaly", "\t uninstall [Tessaly |Morvane | Farlink]\n"}, {}},
      {"-mq product", 255, {"> product <cmd>\n<cmd> :\n"}, {"install"}},
      {"-mq product install Morvane x.inf", 255, {"> product <cmd>\n"}, {}},
      {"-mq product uninstall Morvane", 0, {"Components removal completed successfully"}, {}},
      {"-mq product uninstall Nowhere", 255, {"> product <cmd>\n"}, {}},
      {"-mq product install Morvane 'C:\\x.inf' 'C:\\d.exe'", 255, {"Installation completed with errors"}, {"successfully"}},
      // A command that needs the driver, with none loaded.
      {"-mq vnk ver", 255, {"Unable to open '\\\\.\\vnk_fl'"}, {"This is"}},
      {"-fl hl ver", 255, {"Unable to open '\\\\.\\hldrv'"}, {}},
      {"-fl hl drv hook", 255, {"Failed to hook to YX-1 - failed to ioctl the driver"}, {}},
      {"-fl hl drv unhook", 255, {"Failed to unhook Zorquin Homelane Services"}, {}},
      {"-fl hl drv load", 255, {"Zorquin Loomwire: failed to strat the driver service ("}, {}},
      {"-mq vnk kdebug reset", 255, {"Failed to default all kernel debugging options"}, {}},
      {"-mq vnk kdebug start", 255, {"Zorquin Loomwire failed to send kernel debug command"}, {}},
      {"-mq vnk dev link VNK0 up", 255, {"failed to send ioctl to vnk kernel"}, {}},
  };
  for (const Case& c : cases) {
    // Names the failing row by its arguments; the repeated install and uninstall rows share the
    // same text.
    SCOPED_TRACE(c.args);
    std::string err;
    EXPECT_EQ(run(c.args, &err), c.exit_code) << err;
    for (const char* s : c.shown) {
      std::string want = s;
      // For example, "> hl <cmd>" becomes "Usage: <program> [-d] <-ts | -fl | -mq> hl <cmd>", so
      // the whole line is pinned without repeating it in each row. rfind with position 0 is a
      // starts-with test.
      if (want.rfind("> ", 0) == 0 || want.rfind("<-ts", 0) == 0) want = (want[0] == '>' ? kPrefix.substr(0, kPrefix.size() - 2) : std::string("Usage: ") + VNK_UTILS_PROGRAM + " [-d] ") + want;
      EXPECT_NE(err.find(want), std::string::npos) << "want: " << want << "\ngot: " << err;
    }
    // Usage text includes the program's path, so a build path containing one of these words would
    // fail the row.
    for (const char* s : c.not_shown) EXPECT_EQ(err.find(s), std::string::npos) << s << " in: " << err;
  }
}

TEST_F(VnkUtilsCmdline, ProductOptionComparesThreeCharacters) {
  std::string err;
  // -mqx is -mq: the vnk level answers with its usage.
  EXPECT_EQ(run("-mqx vnk", &err), 255);
  // An unrecognised option would stop at the top-level usage, which has no "vnk" before "<cmd>".
  EXPECT_NE(err.find("vnk <cmd>"), std::string::npos) << err;
  // 157 comes from the argument check of kdebug stat, so reaching it proves -tsz was accepted; a
  // refused option gives 255.
  EXPECT_EQ(run("-tsz vnk kdebug stat x", &err), 157);
}

TEST_F(VnkUtilsCmdline, OurProgramsSeeTheFullExitCodes) {
  std::string dir = root() + "/c/tools";
  std::filesystem::create_directories(dir);
  // The link makes the program reachable as C:\tools\vnk_utils.exe, the path used in the command
  // line below.
  std::filesystem::create_symlink(VNK_UTILS_PROGRAM, dir + "/vnk_utils.exe");
  struct {
    // Appended straight after the closing quote, so a non-empty value must begin with a space.
    const char* args;
    // -99 as an unsigned 32-bit value is 0xFFFFFF9D, where a shell would show only 0x9D, or 157.
    plat::DWORD code;
  } cases[] = {{"", 0xFFFFFFFFu}, {" -mq vnk kdebug stat x", static_cast<plat::DWORD>(-99)}};
  for (const auto& c : cases) {
    std::string line = std::string("\"C:\\tools\\vnk_utils.exe\"") + c.args;
    plat::STARTUPINFOA si{};
    si.cb = sizeof si;
    plat::PROCESS_INFORMATION pi{};
    // Fatal on failure, since the handles used below would not be valid.
    ASSERT_TRUE(plat::create_process(nullptr, line.c_str(), nullptr, nullptr, plat::FALSE, plat::CREATE_NO_WINDOW,
                                     nullptr, nullptr, &si, &pi))
        << plat::last_error();
    // The exit code is final only once the process has ended, so the wait comes first.
    EXPECT_EQ(plat::wait_for_single(pi.hProcess, plat::INFINITE), plat::WAIT_OBJECT_0);
    // Zero matches neither expected code, so a call that leaves it unset can't pass the
    // comparison.
    plat::DWORD code = 0;
    EXPECT_TRUE(plat::process_exit_code(pi.hProcess, &code));
    EXPECT_EQ(code, c.code) << line;
    plat::close_handle(pi.hThread);
    plat::close_handle(pi.hProcess);
  }
}

// The option parser on its own: passing over words, arguments, unknown
// letters, missing arguments and bad indices.
TEST(Zqgetopt, ParsesAsTheSetCommandNeeds) {
  char a0[] = "set", a1[] = "word", a2[] = "-b", a3[] = "64", a4[] = "-x", a5[] = "-a", a6[] = "-";
  char* argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
  int argc = 7;
  // Starts past the command word in slot 0. Each call reads the index and moves it past what it
  // consumed.
  int index = 1;
  char* arg = nullptr;
  // Skips "word" at 1, takes "-b" at 2 and "64" at 3, and leaves the index at 4. A colon after a
  // letter means it takes an argument.
  EXPECT_EQ(zqgetopt(argc, argv, "b:a:r:", 0, &arg, &index), 'b');
  EXPECT_STREQ(arg, "64");
  EXPECT_EQ(index, 4);
  EXPECT_EQ(zqgetopt(argc, argv, "b:a:r:", 0, &arg, &index), '?');  // -x
  EXPECT_EQ(index, 5);
  EXPECT_EQ(zqgetopt(argc, argv, "b:a:r:", 0, &arg, &index), 'a');  // takes "-" as its argument
  EXPECT_STREQ(arg, "-");
  EXPECT_EQ(index, 7);
  EXPECT_EQ(zqgetopt(argc, argv, "b:a:r:", 0, &arg, &index), -1);
  EXPECT_EQ(index, 7);
  // The previous call left "-" here, so null shows that the call itself clears the argument.
  EXPECT_EQ(arg, nullptr);
  index = 5;
  // With argc 6, "-a" at 5 is the last word. Slot 6 still holds "-", so this also checks that
  // argc, not the null terminator, sets the bound.
  EXPECT_EQ(zqgetopt(6, argv, "b:a:r:", 0, &arg, &index), '?');  // -a last: no argument
  // Below 1 or beyond argc (7) the parser gives up and leaves the index alone; 7 itself is the
  // normal end seen above.
  for (int bad : {0, -3, 8}) {
    index = bad;
    EXPECT_EQ(zqgetopt(argc, argv, "b:a:r:", 0, &arg, &index), -1);
    EXPECT_EQ(index, bad);
  }
  index = 1;
  EXPECT_EQ(zqgetopt(argc, argv, "ba", 0, &arg, &index), 'b');  // no ':' : no argument
  // "64" at 3 is left unconsumed.
  EXPECT_EQ(index, 3);
  char c0[] = "set", c1[] = "-:";
  char* colon[] = {c0, c1, nullptr};
  index = 1;
  // The colon in the option string is a marker, not a letter, so "-:" must not match it.
  EXPECT_EQ(zqgetopt(2, colon, "b:", 0, &arg, &index), '?');
}

}  // namespace
