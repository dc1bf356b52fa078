// A fresh state root for each test: a new temporary folder that QUILLAN_ROOT
// points at while the test runs, removed afterwards (kept when QTEST_KEEP is
// set, for a look after a failure).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qtest {

class StateRoot {
 public:
  StateRoot();
  ~StateRoot();
  StateRoot(const StateRoot&) = delete;
  StateRoot& operator=(const StateRoot&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string saved_;
  bool had_saved_ = false;
};

// Base fixture: every test gets its own state root.
class StateRootTest : public ::testing::Test {
 protected:
  const std::string& root() const { return root_.path(); }

 private:
  StateRoot root_;
};

// Writes `content` to `path`, creating parent folders. Fails the test on error.
void write_file(const std::string& path, const std::string& content);
// The whole content of `path`; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace qtest
