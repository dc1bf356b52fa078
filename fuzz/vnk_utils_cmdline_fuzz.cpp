// The adapter utility's command line: any argument vector gets a result
// (usage, a syntax error or a command's failure), never a crash. Input: the
// arguments after the program name, separated by NUL bytes. No driver runs
// here, so every command that reaches a device fails at its open.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "setup/utils/vnk_utils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/vnk_utils_fuzz.XXXXXX";
  // A state root of its own, also the current folder: a "start -o" file
  // lands there.
  if (mkdtemp(root)) {
    setenv("QUILLAN_ROOT", root, 1);
    if (chdir(root) != 0) return 0;
  }
  unsetenv("QXERROR_ALL_ALL");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"vnk_utils"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);
  if (words.size() > 64) return 0;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  vnk_utils() = vnk_utils_state{};
  vnk_utils_main(static_cast<int>(words.size()), argv.data());
  return 0;
}
