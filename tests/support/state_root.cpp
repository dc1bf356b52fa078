/*
 * Gives each StateRoot a temporary folder and points QUILLAN_ROOT at it, putting the former value
 * back at destruction; nested objects therefore have to end in reverse order of creation.
 */
#include "tests/support/state_root.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qtest {

StateRoot::StateRoot() {
  char tmpl[] = "/tmp/quillan-test-XXXXXX";
  char* dir = mkdtemp(tmpl);
  if (!dir) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = dir;
  // had_saved_ tells a variable that was unset from one set to an empty string, so the destructor
  // can restore either state.
  if (const char* old = getenv("QUILLAN_ROOT")) {
    saved_ = old;
    had_saved_ = true;
  }
  setenv("QUILLAN_ROOT", path_.c_str(), 1);
}

StateRoot::~StateRoot() {
  if (had_saved_)
    setenv("QUILLAN_ROOT", saved_.c_str(), 1);
  else
    unsetenv("QUILLAN_ROOT");
  if (!path_.empty() && !getenv("QTEST_KEEP")) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

void write_file(const std::string& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // On failure ASSERT_TRUE returns from this function only; the caller runs on.
  ASSERT_TRUE(f) << "cannot write " << path;
  f << content;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::string();
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace qtest
