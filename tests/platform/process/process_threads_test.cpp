// Processes started and waited for from many threads at once: the reaper
// thread and the waits meet here.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/state_root.h"

namespace plat {
namespace {

class ProcessThreads : public qtest::StateRootTest {};

TEST_F(ProcessThreads, ManyChildrenFromManyThreads) {
  std::filesystem::create_directories(root() + "/c/Tools");
  std::filesystem::copy_file(PROCESS_HELPER, root() + "/c/Tools/helper.exe");
  std::vector<std::thread> ts;
  // One slot per child, so the threads write separate elements and need no lock. A child that
  // fails to start or is not seen to end leaves 0, which equals none of the expected codes, so the
  // final loop reports it.
  std::vector<DWORD> codes(8 * 4, 0);
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        int n = t * 4 + i;
        // Child 0 exits with -1, read back as 0xFFFFFFFF, and child 31 with 31000; neither fits
        // the 8 bits of a POSIX exit status.
        std::string cmd = "helper exit " + std::to_string(n == 0 ? -1 : n * 1000);
        PROCESS_INFORMATION pi{};
        if (!create_process("C:\\Tools\\helper.exe", cmd.c_str(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            nullptr, &pi))
          continue;
        if (wait_for_single(pi.hProcess, 20000) == WAIT_OBJECT_0) process_exit_code(pi.hProcess, &codes[n]);
        close_handle(pi.hThread);
        close_handle(pi.hProcess);
      }
    });
  for (auto& t : ts) t.join();
  for (int n = 0; n < 32; ++n) EXPECT_EQ(codes[n], n == 0 ? 0xFFFFFFFFu : static_cast<DWORD>(n * 1000)) << n;
}

}  // namespace
}  // namespace plat
