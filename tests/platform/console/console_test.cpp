// Console control handlers fed by the process's signals.
#include "platform/console/console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace plat;

std::atomic<int> g_first{-1}, g_second{-1};
std::atomic<long> g_thread{0};
std::atomic<int> g_calls{0};
bool g_second_result = TRUE;

BOOL first(DWORD type) {
  g_first = static_cast<int>(type);
  ++g_calls;
  return TRUE;
}

BOOL second(DWORD type) {
  g_second = static_cast<int>(type);
  g_thread = syscall(SYS_gettid);
  ++g_calls;
  return g_second_result;
}

// Waits (bounded, as a safety net) until `n` handler calls have happened.
bool calls_reach(int n) {
  for (int i = 0; i < 2000 && g_calls < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return g_calls >= n;
}

TEST(Console, SignalsRunTheHandlersLastAddedFirstOnAThreadOfTheirOwn) {
  ASSERT_TRUE(set_console_ctrl_handler(first, TRUE));
  ASSERT_TRUE(set_console_ctrl_handler(second, TRUE));

  // The last one added answers TRUE: the first is not asked.
  kill(getpid(), SIGINT);
  ASSERT_TRUE(calls_reach(1));
  EXPECT_EQ(g_second, static_cast<int>(CTRL_C_EVENT));
  EXPECT_EQ(g_first, -1);
  EXPECT_NE(g_thread, syscall(SYS_gettid));

  // It answers FALSE: the next one is asked.
  g_second_result = FALSE;
  kill(getpid(), SIGTERM);
  ASSERT_TRUE(calls_reach(3));
  EXPECT_EQ(g_second, static_cast<int>(CTRL_SHUTDOWN_EVENT));
  EXPECT_EQ(g_first, static_cast<int>(CTRL_SHUTDOWN_EVENT));

  ASSERT_TRUE(set_console_ctrl_handler(second, FALSE));
  EXPECT_FALSE(set_console_ctrl_handler(second, FALSE));
  kill(getpid(), SIGQUIT);
  ASSERT_TRUE(calls_reach(4));
  EXPECT_EQ(g_first, static_cast<int>(CTRL_BREAK_EVENT));
}

BOOL refuse(DWORD) { return FALSE; }

TEST(ConsoleDeathTest, NoHandlerTakingTheEventEndsTheProcess) {
  EXPECT_EXIT(
      {
        set_console_ctrl_handler(refuse, TRUE);
        kill(getpid(), SIGINT);
        for (;;) pause();
      },
      // ExitProcess(STATUS_CONTROL_C_EXIT): its low byte as the exit status.
      ::testing::ExitedWithCode(0x3A), "");
}

BOOL exit_by_type(DWORD type) { std::_Exit(type == CTRL_SHUTDOWN_EVENT ? 7 : 9); }

// Control-C is ignored; the shutdown that follows it reaches the handler.
TEST(ConsoleDeathTest, ANullHandlerIgnoresControlC) {
  EXPECT_EXIT(
      {
        set_console_ctrl_handler(nullptr, TRUE);
        set_console_ctrl_handler(exit_by_type, TRUE);
        kill(getpid(), SIGINT);
        kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
