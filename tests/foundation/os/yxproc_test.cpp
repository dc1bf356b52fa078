// Starting real programs: command lines, quoted paths with blanks, PATH
// search, missing programs, exit codes and deaths by signal.
#include "foundation/os/yxproc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "tests/support/state_root.h"

namespace {

namespace fs = std::filesystem;

// Restores an environment variable at the end of a test.
class SavedEnv {
 public:
  // Keeps the pointer to the name, not a copy, so the name must outlive the object; the tests pass
  // literals.
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* v = getenv(name)) {
      had_ = true;
      value_ = v;
    }
  }
  ~SavedEnv() {
    // A variable that was unset is removed again, not left behind as an empty one.
    if (had_) setenv(name_, value_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string value_;
};

class ProcTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    out_ = root() + "/child.out";
    // The child inherits this variable, and its "args" action writes to the file named there.
    setenv("YX_CHILD_OUT", out_.c_str(), 1);
  }
  // Puts the helper program at a Windows path; returns its host path.
  std::string install(const std::string& windows_path) {
    std::string host;
    EXPECT_EQ(plat::map_path(windows_path, &host), 0u);
    fs::create_directories(fs::path(host).parent_path());
    fs::copy_file(YX_OS_CHILD, host, fs::copy_options::overwrite_existing);
    return host;
  }
  // Creates the folder itself and puts no program in it, whereas install creates only the parent
  // of the file it copies.
  std::string host_dir(const std::string& windows_path) {
    std::string host;
    plat::map_path(windows_path, &host);
    fs::create_directories(host);
    return host;
  }
  // The argv the helper wrote.
  std::vector<std::string> child_args() {
    // A missing file gives an empty list. The file holds one argument per line, so an argument
    // with a line break would come back as two.
    std::vector<std::string> args;
    std::ifstream f(out_);
    for (std::string line; std::getline(f, line);) args.push_back(line);
    return args;
  }

  // Built with the fixture, before SetUp changes the variable, so it saves the value from outside
  // the test.
  SavedEnv saved_out_{"YX_CHILD_OUT"};
  std::string out_;
};

TEST_F(ProcTest, QuotedPathWithBlanks) {
  install("C:\\Program Files\\Quillan Tools\\tool.exe");
  // A start value the child does not return, so that a code left unwritten shows.
  plat::DWORD code = 99;
  EXPECT_EQ(YxRunCommand("\"C:\\Program Files\\Quillan Tools\\tool.exe\" args a \"b c\"", &code, 1), 1);
  EXPECT_EQ(code, 0u);
  // The child's argv[0] is the bare file name, not the quoted path of the command line.
  EXPECT_EQ(child_args(), (std::vector<std::string>{"tool.exe", "args", "a", "b c"}));
}

// "tool args" runs tool.exe with the command line "tool args": from the
// working folder, else found along PATH, else along "path".
TEST_F(ProcTest, BareNameFromTheWorkingFolderOrAlongPath) {
  install("C:\\bin\\tool.exe");
  host_dir("C:\\elsewhere");
  // Variable names are case-sensitive on Linux, so PATH and path are two variables and both are
  // saved.
  SavedEnv saved_path("PATH"), saved_lower("path");
  std::string cwd = fs::current_path();
  // Puts the working folder back on every way out of the test, a failed assertion included.
  struct Restore {
    std::string dir;
    ~Restore() { fs::current_path(dir); }
  } restore{cwd};

  fs::current_path(host_dir("C:\\bin"));
  plat::DWORD code = 99;
  EXPECT_EQ(YxRunCommand("tool args", &code, 1), 1);
  EXPECT_EQ(child_args(), (std::vector<std::string>{"tool", "args"}));

  fs::current_path(host_dir("C:\\elsewhere"));
  // Without this, a child that never started would go unnoticed: the arguments of the run before
  // would still be in the file.
  fs::remove(out_);
  // The first folder does not exist, so the search must go on to the second.
  setenv("PATH", "C:\\nothere;C:\\bin", 1);
  EXPECT_EQ(YxRunCommand("tool args x", &code, 1), 1);
  EXPECT_EQ(child_args(), (std::vector<std::string>{"tool", "args", "x"}));

  fs::remove(out_);
  // PATH now leads nowhere, which leaves "path" as the only way to the program.
  setenv("PATH", "C:\\nothere", 1);
  setenv("path", "C:\\bin", 1);
  EXPECT_EQ(YxRunCommand("tool args", &code, 1), 1);
  EXPECT_EQ(child_args(), (std::vector<std::string>{"tool", "args"}));
}

TEST_F(ProcTest, MissingProgramIsNotStarted) {
  // Starts out non-null to show that a failed start clears the handle.
  plat::HANDLE h = reinterpret_cast<plat::HANDLE>(1);
  EXPECT_EQ(YxSpawn("\"C:\\Program Files\\none\\missing.exe\" x", &h, 0), 0);
  EXPECT_EQ(h, nullptr);
  plat::DWORD code = 99;
  EXPECT_EQ(YxRunCommand("missing-program arg", &code, 1), 0);
  EXPECT_EQ(YxRunCommand(std::string(1100, 'a').c_str(), &code, 1), 0);  // too long: refused
}

// An unclosed quote takes the rest of the line as the program; nothing is
// read past the line.
TEST_F(ProcTest, UnterminatedQuote) {
  install("C:\\Program Files\\T\\tool.exe");
  plat::DWORD code = 0;
  EXPECT_EQ(YxRunCommand("\"C:\\Program Files\\T\\tool.exe", &code, 1), 1);
  EXPECT_EQ(code, 100u);  // the helper, run without an action
  // With the quote open, "tool.exe args" as a whole is the file name, and no such file exists.
  EXPECT_EQ(YxRunCommand("\"C:\\Program Files\\T\\tool.exe args", &code, 1), 0);
}

// A command and what must come of it. started_and_normal is the result of YxRunCommand, which is 0
// for a crash even though the program did start.
struct ExitCase {
  std::vector<std::string> args;
  int started_and_normal;
  plat::DWORD code;
  int exit_class;
  // GoogleTest finds this by name and prints the arguments when a case fails.
  friend void PrintTo(const ExitCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << " ";
  }
};

class ProcExit : public ProcTest, public ::testing::WithParamInterface<ExitCase> {};

// Runs each command twice, once through YxRunCommand and once through YxSpawn and YxWaitProcess,
// and expects the same exit code both ways.
TEST_P(ProcExit, CodesAndClasses) {
  const ExitCase& c = GetParam();
  install("C:\\bin\\tool.exe");
  std::string line = "C:\\bin\\tool.exe";
  for (const auto& a : c.args) line += " " + a;
  plat::DWORD code = 12345;
  EXPECT_EQ(YxRunCommand(line.c_str(), &code, 1), c.started_and_normal);
  // The code is filled in even when the call returns 0 for a crash.
  EXPECT_EQ(code, c.code);
  plat::HANDLE h = nullptr;
  ASSERT_EQ(YxSpawn(line.c_str(), &h, 0), 1);
  // Not 0, because 0 is the class of a normal end.
  int cls = -1;
  code = 0;
  ASSERT_EQ(YxWaitProcess(h, &cls, &code, 0), 1);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(cls, c.exit_class);
  plat::close_handle(h);
}

// A death by signal is reported as the matching Windows exception code: SIGSEGV gives 0xC0000005
// and class 2, just as exiting with that code does. A result of -1 becomes 0xFFFFFFFF and still
// counts as a normal end.
INSTANTIATE_TEST_SUITE_P(
    Helper, ProcExit,
    ::testing::Values(ExitCase{{"exit", "0"}, 1, 0, 0}, ExitCase{{"exit", "1"}, 1, 1, 0},
                      ExitCase{{"exit", "255"}, 1, 255, 0},
                      ExitCase{{"exit", "0xFFFFFFFF"}, 1, 0xFFFFFFFF, 0},
                      ExitCase{{"report-exit", "-1"}, 1, 0xFFFFFFFF, 0},
                      ExitCase{{"exit", "0xC0000005"}, 0, 0xC0000005, 2},
                      ExitCase{{"signal", "SIGSEGV"}, 0, 0xC0000005, 2},
                      ExitCase{{"signal", "SIGFPE"}, 0, 0xC0000094, 2048},
                      ExitCase{{"signal", "SIGILL"}, 0, 0xC000001D, 256}));

TEST_F(ProcTest, PollWhileRunningThenTheEnd) {
  install("C:\\bin\\tool.exe");
  plat::HANDLE h = nullptr;
  ASSERT_EQ(YxSpawn("C:\\bin\\tool.exe hold x", &h, YX_PROC_NO_WINDOW), 1);
  plat::DWORD code = 0;
  // With 1 as the last argument the call returns 0 for a process still running; with 0, as below,
  // it waits for the end.
  EXPECT_EQ(YxWaitProcess(h, nullptr, &code, 1), 0);
  EXPECT_EQ(YxWaitProcessOk(h, &code, 1), 0);
  // An ASSERT, because the helper sleeps until killed and the wait below would otherwise not
  // return.
  ASSERT_TRUE(plat::terminate_process(h, 7));
  EXPECT_EQ(YxWaitProcessOk(h, &code, 0), 1);
  EXPECT_EQ(code, 7u);
  plat::close_handle(h);
}

TEST_F(ProcTest, CreateProcessWithAnEnvironmentBlock) {
  std::string other = root() + "/other.out";
  // The block is a row of NAME=VALUE strings, each ended by a NUL, with one more NUL to close it.
  // The NULs are added as counted strings because a literal would stop at the first.
  std::string block = "YX_CHILD_OUT=" + other + std::string(1, '\0') + "X=1" + std::string(2, '\0');
  install("C:\\bin\\tool.exe");
  plat::HANDLE h = nullptr;
  ASSERT_NE(YxCreateProcess(YX_PROC_DETACHED | YX_PROC_NO_ERROR_BOXES, &h, "C:\\bin\\tool.exe",
                            "tool args", block.data()),
            0);
  EXPECT_EQ(YxWaitProcessOk(h, nullptr, 0), 1);
  plat::close_handle(h);
  // The output is in the block's file, not in out_, so the child got the block. Its argv[0] is
  // "tool", from the command line and not from the program path.
  EXPECT_EQ(qtest::read_file(other), "tool\nargs\n");
  EXPECT_EQ(YxCreateProcess(0, &h, "C:\\bin\\none.exe", "none", nullptr), 0);
  EXPECT_EQ(h, nullptr);
}

// The class depends on the code alone. 0xFFFFFFFF belongs to class 0, so a set top bit does not by
// itself make a crash.
TEST(YxExitClass, Classes) {
  const struct {
    plat::DWORD code;
    int cls;
  } cases[] = {
      {0, 0},           {1, 0},          {255, 0},        {0xFFFFFFFF, 0},
      {0xC0000005, 2},  {0xC000008C, 2}, {0xC000001D, 256}, {0xC000008D, 128},
      {0xC0000091, 128}, {0xC0000093, 128}, {0xC0000092, 1024}, {0xC00000FD, 1024},
      {0xC0000094, 2048}, {0xC0000409, 4096}, {0xC000013A, 4096},
      // A breakpoint or a misaligned access ends a process as a crash too.
      {0x80000003, 4096}, {0x80000002, 4096},
  };
  for (const auto& c : cases) EXPECT_EQ(YxExitClass(c.code), c.cls) << std::hex << c.code;
}

TEST_F(ProcTest, PathSearch) {
  install("C:\\tools\\x.exe");
  SavedEnv saved("YX_SEARCH");
  // The empty entry between the two semicolons and the missing folder must both be passed over.
  setenv("YX_SEARCH", "C:\\nope;;C:\\tools;C:\\later", 1);
  char dir[32];
  int size = sizeof dir;
  ASSERT_EQ(YxPathSearch("YX_SEARCH", &size, ';', "x.exe", dir), 1);
  EXPECT_STREQ(dir, "C:\\tools");
  // The size comes back as the folder's length without the NUL: "C:\tools" has 8 characters and so
  // needs 9 bytes.
  EXPECT_EQ(size, 8);
  // With no buffer the capacity does not matter, and the call only reports the length.
  size = 0;
  EXPECT_EQ(YxPathSearch("YX_SEARCH", &size, ';', "x.exe", nullptr), 1);
  EXPECT_EQ(size, 8);
  // The folder and its terminator must fit; a cut folder would name another.
  size = 8;
  EXPECT_EQ(YxPathSearch("YX_SEARCH", &size, ';', "x.exe", dir), 0);
  EXPECT_EQ(size, 8);
  size = 9;
  EXPECT_EQ(YxPathSearch("YX_SEARCH", &size, ';', "x.exe", dir), 1);
  EXPECT_EQ(YxPathSearch("YX_SEARCH", &size, ';', "y.exe", dir), 0);
  EXPECT_EQ(YxPathSearch("YX_UNSET_VARIABLE", &size, ';', "x.exe", dir), 0);
}

}  // namespace
