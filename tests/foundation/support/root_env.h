// Gives the whole test program one fresh state root (QUILLAN_ROOT), for
// tests whose code reaches the registry or named objects without a fixture
// of its own. Include it from one source file of the program.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/state_root.h"

namespace ftest {

class StateRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { root_ = std::make_unique<qtest::StateRoot>(); }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<qtest::StateRoot> root_;
};

inline ::testing::Environment* const g_state_root_environment =
    ::testing::AddGlobalTestEnvironment(new StateRootEnvironment);

}  // namespace ftest
