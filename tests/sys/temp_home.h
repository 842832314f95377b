#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env_var.h"
#include "support/temp_dir.h"

namespace tl::sys {

// A fixture whose HOME and XDG_CONFIG_HOME point into a fresh folder (dir_ + "/home" and
// dir_ + "/config"), so per-user files of the test never touch the real user's; both are
// restored and the folder removed afterwards.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    xdg_.emplace("XDG_CONFIG_HOME", dir_ + "/config");
    home_.emplace("HOME", dir_ + "/home");
  }
  void TearDown() override {
    home_.reset();
    xdg_.reset();
  }

  std::string dir_;

 private:
  tl::testing::TempDir tmp_;
  std::optional<tl::testing::EnvVar> xdg_;
  std::optional<tl::testing::EnvVar> home_;
};

}  // namespace tl::sys
