/*
 * Splits command lines into arguments, then starts real child processes and checks what reaches
 * them and what comes back. The fixture copies a helper program under the state root, so that it
 * can be started by a Windows path. The first argument tells the helper what to do, and its
 * findings go to a file named last on the line, which the test reads once the child has ended.
 * Most tests go through run(), which waits for the child; those that need a living process call
 * create_process themselves.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/state_root.h"

namespace plat {
namespace {

TEST(CommandLine, SplitsAsMicrosoftsRuntime) {
  // After the program token, backslashes are special only in front of a quote, where they count in
  // pairs. Three and a quote give one backslash and a literal quote, so a\\\"b becomes a\"b; four
  // give two backslashes, and the quote opens or closes a part. An empty or blank line gives no
  // arguments at all, while "" gives one empty argument.
  struct Case {
    const char* line;
    std::vector<std::string> argv;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog \t a  ", {"prog", "a"}},
      {"", {}},
      {"   ", {}},
      // The program token: quotes group, backslashes are plain.
      {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
      {"\"C:\\dir\\\"x a", {"C:\\dir\\x", "a"}},
      {"\"a b\"c d", {"a bc", "d"}},
      {"C:\\dir\\x.exe \"a b\" c", {"C:\\dir\\x.exe", "a b", "c"}},
      // Backslashes before quotes.
      {"p \"ab\\\"c\" \"\\\\\" d", {"p", "ab\"c", "\\", "d"}},
      {"p a\\\\\\b d\"e f\"g h", {"p", "a\\\\\\b", "de fg", "h"}},
      {"p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
      {"p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
      {"p C:\\dir\\ x\\\\", {"p", "C:\\dir\\", "x\\\\"}},
      // Two quotes inside a quoted part: a literal quote, and the part ends.
      {"p a\"b\"\" c d", {"p", "ab\"", "c", "d"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      // Empty arguments and unclosed quotes.
      {"p \"\" b", {"p", "", "b"}},
      {"p \"\"", {"p", ""}},
      {"p \"a b", {"p", "a b"}},
      {"p a\"", {"p", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.argv) << "line: " << c.line;
}

class Process : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    // The helper as a Windows program in a folder with blanks.
    install("c/Program Files/Quillan Tests/helper.exe");
  }

  // Copies the helper to a host path under the root.
  void install(const std::string& rel) {
    std::filesystem::path p = root() + "/" + rel;
    // copy_file does not create missing folders, so they are made first.
    std::filesystem::create_directories(p.parent_path());
    // Overwriting lets a test install to the same place again. The copy keeps the helper's
    // permissions, which it needs in order to be executed.
    std::filesystem::copy_file(PROCESS_HELPER, p, std::filesystem::copy_options::overwrite_existing);
  }

  std::string out_file(const char* name) { return root() + "/" + name; }

  // Runs a command line to its end; its exit code, or ~0 (with the error
  // in *err) when it cannot start.
  DWORD run(const char* app, const std::string& cmd, BOOL inherit = FALSE, DWORD flags = 0,
            const void* env = nullptr, const char* cwd = nullptr, DWORD* err = nullptr) {
    // The result ~0 is also a possible exit code, as "exit -1" shows, so tests that expect a
    // failed start check *err as well. It is written only on failure.
    PROCESS_INFORMATION pi{};
    if (!create_process(app, cmd.c_str(), nullptr, nullptr, inherit, flags, env, cwd, nullptr, &pi)) {
      if (err) *err = last_error();
      return ~0u;
    }
    // The limit of 20 seconds turns a hanging child into a failed check. The exit code is final
    // only once this wait has succeeded.
    EXPECT_EQ(wait_for_single(pi.hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(process_exit_code(pi.hProcess, &code));
    DWORD tcode = 0;
    EXPECT_TRUE(thread_exit_code(pi.hThread, &tcode));
    // The handle for the main thread reports the same exit code as its process.
    EXPECT_EQ(code, tcode);
    close_handle(pi.hThread);
    close_handle(pi.hProcess);
    return code;
  }

  static constexpr const char* kHelper = "C:\\Program Files\\Quillan Tests\\helper.exe";
  // The path has blanks, so it needs quotes when no application is given and the program is taken
  // from the line's first token.
  std::string quoted_helper() { return std::string("\"") + kHelper + "\""; }
};

TEST_F(Process, QuotedPathAndArgumentsReachTheChild) {
  std::string out = out_file("args.txt");
  EXPECT_EQ(run(nullptr, quoted_helper() + " args \"a b\" c\\\"d \"\" e " + out), 0u);
  // The escaped quote arrives as a plain one, and the empty argument as an empty line. The helper
  // leaves out its last argument, the output file.
  EXPECT_EQ(qtest::read_file(out), "a b\nc\"d\n\ne\n");
  // With the application given, the line's first token is only argv[0].
  EXPECT_EQ(run(kHelper, "whatever args x " + out), 0u);
  EXPECT_EQ(qtest::read_file(out), "x\n");
}

TEST_F(Process, ExitCodesKeepTheir32Bits) {
  // A Linux exit status keeps only 8 bits, so 259 would arrive as 3; codes given to exit_process
  // have to come back whole. A plain return has just the status, and 300 becomes 44. Since 259 is
  // also the value of STILL_ACTIVE, only a wait can tell whether a process has ended.
  struct Case {
    const char* args;
    DWORD code;
  } cases[] = {
      {"exit 0", 0},          {"exit 1", 1},
      {"exit 255", 255},      {"exit -1", 0xFFFFFFFF},
      {"exit 259", 259},      {"exit 3221225477", 0xC0000005},
      {"return 7", 7},        {"return 300", 300 & 0xFF},  // not through ExitProcess: 8 bits
  };
  for (const Case& c : cases) EXPECT_EQ(run(nullptr, quoted_helper() + " " + c.args), c.code) << c.args;
}

TEST_F(Process, DeathBySignalGivesTheNtStatus) {
  // Both fpe cases die of SIGFPE, so the signal number alone cannot tell the integer division from
  // the floating-point one.
  struct Case {
    const char* args;
    DWORD code;
  } cases[] = {
      {"segv", STATUS_ACCESS_VIOLATION},
      {"ill", STATUS_ILLEGAL_INSTRUCTION},
      {"fpe-int", STATUS_INTEGER_DIVIDE_BY_ZERO},
      {"fpe-float", STATUS_FLOAT_DIVIDE_BY_ZERO},
      {"abort", STATUS_STACK_BUFFER_OVERRUN},
  };
  for (const Case& c : cases) EXPECT_EQ(run(nullptr, quoted_helper() + " " + c.args), c.code) << c.args;

  // A foreign program (through the alias table): its own exit status, and
  // 1 for a signal from outside.
  add_program_alias("sh", "/bin/sh");
  EXPECT_EQ(run(nullptr, "sh -c \"exit 7\""), 7u);
  // The alias is registered without an extension and found with ".exe" too. $$ is the shell's own
  // process id, so the shell kills itself.
  EXPECT_EQ(run(nullptr, "sh.exe -c \"kill -TERM $$\""), 1u);
  EXPECT_EQ(run(nullptr, "sh -c \"kill -KILL $$\""), 1u);
  // A fault signal gives its NT status even when it was sent with kill, unlike TERM and KILL
  // above.
  EXPECT_EQ(run(nullptr, "sh -c \"kill -SEGV $$\""), STATUS_ACCESS_VIOLATION);
}

TEST_F(Process, RunningTerminatedAndWaited) {
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(create_process(kHelper, "helper sleep", nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             nullptr, &pi));
  EXPECT_EQ(process_id_of(pi.hProcess), pi.dwProcessId);
  DWORD code = 0;
  ASSERT_TRUE(process_exit_code(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // A timeout of zero only asks for the state, so a running child gives WAIT_TIMEOUT at once.
  EXPECT_EQ(wait_for_single(pi.hProcess, 0), WAIT_TIMEOUT);
  // A wait mixed with an event.
  HANDLE ev = create_event(nullptr, TRUE, FALSE, nullptr);
  // The event is never signalled, so only the process, at index 1, can end the wait for either of
  // them.
  HANDLE hs[2] = {ev, pi.hProcess};
  ASSERT_TRUE(terminate_process(pi.hProcess, 0xDEADBEEF));
  EXPECT_EQ(wait_for_multiple(2, hs, FALSE, 20000), WAIT_OBJECT_0 + 1);
  ASSERT_TRUE(process_exit_code(pi.hProcess, &code));
  // The code comes from the caller of terminate_process and keeps all 32 bits, though the child
  // had no chance to report it.
  EXPECT_EQ(code, 0xDEADBEEFu);
  // A process that has ended cannot be terminated again, and the attempt must not count as
  // success.
  EXPECT_FALSE(terminate_process(pi.hProcess, 1));
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  // The thread's handle is signalled along with the process, so waiting on either works.
  EXPECT_EQ(wait_for_single(pi.hThread, 0), WAIT_OBJECT_0);
  for (HANDLE h : {ev, pi.hProcess, pi.hThread}) close_handle(h);
}

TEST_F(Process, StartFailures) {
  // One file has the right content for neither case but differs in mode: plain.exe lacks the
  // execute bit and is denied, while script.exe has it but is no format the system can run.
  qtest::write_file(root() + "/c/Tools/plain.exe", "not a program");
  chmod((root() + "/c/Tools/plain.exe").c_str(), 0644);
  qtest::write_file(root() + "/c/Tools/script.exe", "no interpreter line\n");
  chmod((root() + "/c/Tools/script.exe").c_str(), 0755);
  // A missing file in an existing folder and a missing folder give different errors. A folder
  // named as the program is denied, and a bad working directory has its own code even though the
  // program exists.
  struct Case {
    const char* app;
    const char* cmd;
    const char* cwd;
    DWORD error;
  } cases[] = {
      {"C:\\Tools\\missing.exe", "missing", nullptr, ERROR_FILE_NOT_FOUND},
      {nullptr, "missing_program arg", nullptr, ERROR_FILE_NOT_FOUND},
      {nullptr, "\"C:\\No Such Folder\\x.exe\"", nullptr, ERROR_PATH_NOT_FOUND},
      {"C:\\Tools\\plain.exe", "plain", nullptr, ERROR_ACCESS_DENIED},
      {"C:\\Tools", "tools", nullptr, ERROR_ACCESS_DENIED},
      {"C:\\Tools\\script.exe", "script", nullptr, ERROR_BAD_EXE_FORMAT},
      {kHelper, "helper exit 0", "C:\\No Such Folder", ERROR_DIRECTORY},
      {nullptr, "", nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    DWORD err = 0;
    EXPECT_EQ(run(c.app, c.cmd, FALSE, 0, nullptr, c.cwd, &err), ~0u) << c.cmd;
    EXPECT_EQ(err, c.error) << c.cmd;
  }
}

TEST_F(Process, SearchesWhereCreateProcessSearches) {
  std::string out = out_file("args.txt");
  // C:\Windows\System32, by a bare name without extension; the host file
  // carries none.
  install("c/Windows/System32/qsys");
  EXPECT_EQ(run(nullptr, "qsys args from-system32 " + out), 0u);
  EXPECT_EQ(qtest::read_file(out), "from-system32\n");
  // A Windows PATH entry.
  install("c/Tools/qtool.exe");
  const char* saved = getenv("PATH");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  std::string old = saved ? saved : "";
  // The search reads this process's own PATH at the time of the call and accepts Windows entries
  // split by semicolons. The first entry does not exist and is passed over.
  setenv("PATH", "C:\\Nowhere;C:\\Tools", 1);
  EXPECT_EQ(run(nullptr, "qtool args from-path " + out), 0u);
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(qtest::read_file(out), "from-path\n");
  // The current directory, as a relative path.
  DWORD err = 0;
  // With the old PATH back and another current directory, qtool is not found. That shows the
  // success below comes from the current directory alone.
  EXPECT_EQ(run(nullptr, "qtool args x " + out, FALSE, 0, nullptr, nullptr, &err), ~0u);
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
  std::string cwd = std::filesystem::current_path();
  chdir((root() + "/c/Tools").c_str());
  EXPECT_EQ(run(nullptr, "qtool args from-cwd " + out), 0u);
  // The current directory belongs to the whole test program, so it is put back for the tests that
  // follow.
  chdir(cwd.c_str());
  EXPECT_EQ(qtest::read_file(out), "from-cwd\n");
}

TEST_F(Process, EnvironmentAndWorkingDirectory) {
  std::string out = out_file("env.txt");
  // Each entry ends with a NUL, and an empty entry closes the block.
  const char block[] = "A=1\0B=two words\0\0";
  EXPECT_EQ(run(kHelper, "helper env B " + out, FALSE, 0, block), 0u);
  EXPECT_EQ(qtest::read_file(out), "two words");
  // A given block is the child's whole environment and is not merged with the parent's, so a
  // variable it does not name is unset there.
  EXPECT_EQ(run(kHelper, "helper env QUILLAN_ROOT " + out, FALSE, 0, block), 0u);
  EXPECT_EQ(qtest::read_file(out), "(unset)");
  // The exit channel is taken out of the child's environment.
  EXPECT_EQ(run(kHelper, "helper env QUILLAN_EXIT_CHANNEL " + out), 0u);
  EXPECT_EQ(qtest::read_file(out), "(unset)");
  std::filesystem::create_directories(root() + "/c/Work Dir");
  EXPECT_EQ(run(kHelper, "helper cwd " + out, FALSE, 0, nullptr, "C:\\Work Dir"), 0u);
  // The child reports its directory with symbolic links resolved, so the expected path is resolved
  // as well.
  EXPECT_EQ(std::filesystem::path(qtest::read_file(out)), std::filesystem::canonical(root() + "/c/Work Dir"));
}

TEST_F(Process, DescriptorsAndConsole) {
  std::string out = out_file("fds.txt");
  // Numbers well away from those the child itself uses.
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, which makes
  // these the inheritable ones; the pair below has it set.
  int inheritable[2] = {fcntl(pipes[0], F_DUPFD, 200), fcntl(pipes[1], F_DUPFD, 200)};
  int private_fds[2] = {fcntl(pipes[0], F_DUPFD_CLOEXEC, 210), fcntl(pipes[1], F_DUPFD_CLOEXEC, 210)};
  close(pipes[0]);
  close(pipes[1]);
  // Reads the file anew on each call, so it speaks of the latest run. Whole lines are compared, so
  // 20 would not match 200.
  auto listed = [&](int fd) {
    std::istringstream in(qtest::read_file(out));
    std::string line;
    while (std::getline(in, line))
      if (line == std::to_string(fd)) return true;
    return false;
  };
  EXPECT_EQ(run(kHelper, "helper fds " + out, TRUE), 0u);
  EXPECT_TRUE(listed(inheritable[0]));
  EXPECT_FALSE(listed(private_fds[0]));
  // Without inheritance even a descriptor that has close-on-exec off must not reach the child.
  EXPECT_EQ(run(kHelper, "helper fds " + out, FALSE), 0u);
  EXPECT_FALSE(listed(inheritable[0]));
  EXPECT_FALSE(listed(private_fds[0]));
  EXPECT_EQ(run(kHelper, "helper fds " + out, FALSE, DETACHED_PROCESS), 0u);
  EXPECT_NE(qtest::read_file(out).find("stdout /dev/null"), std::string::npos);
  // A detached child leads a session of its own, while one started with CREATE_NO_WINDOW stays in
  // its parent's.
  EXPECT_EQ(run(kHelper, "helper sid " + out, FALSE, DETACHED_PROCESS), 0u);
  EXPECT_EQ(qtest::read_file(out), "leader");
  EXPECT_EQ(run(kHelper, "helper sid " + out, FALSE, CREATE_NO_WINDOW), 0u);
  EXPECT_EQ(qtest::read_file(out), "member");
  for (int fd : {inheritable[0], inheritable[1], private_fds[0], private_fds[1]}) close(fd);
}

TEST_F(Process, ErrorModeIsRecorded) {
  // Setting a mode returns the one before it. The second call therefore puts the old mode back and
  // at the same time shows that the new one had been stored.
  UINT old = set_error_mode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  EXPECT_EQ(set_error_mode(old), SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

}  // namespace
}  // namespace plat
