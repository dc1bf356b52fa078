/*
 * Checks debugger detection in both states: directly in the test process, and in a forked child
 * that its parent traces and that reports its answer through a pipe.
 */
#include "platform/debug/debug.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Debugger, NotPresentWithoutTracer) { EXPECT_FALSE(plat::is_debugger_present()); }

// A child that asks its parent to trace it sees a debugger.
TEST(Debugger, PresentUnderTracer) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    // Stops the child until the parent, now its tracer, has seen the stop and continued it.
    raise(SIGSTOP);
    char c = plat::is_debugger_present() ? '1' : '0';
    (void)!write(fds[1], &c, 1);
    _exit(0);
  }
  // With the parent's write end closed, read returns 0 instead of hanging if the child dies
  // without writing.
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Exit status 3 is how the child says that PTRACE_TRACEME was refused.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    close(fds[0]);
    GTEST_SKIP() << "ptrace not permitted here";
  }
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(ptrace(PTRACE_CONT, pid, nullptr, nullptr), 0);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(c, '1');
}

}  // namespace
