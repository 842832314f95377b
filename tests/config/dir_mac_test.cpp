#include <gtest/gtest.h>

#include "config/dir.h"
#include "test_util.h"

namespace tl::config {
namespace {

using test::EnvVar;

TEST(UserConfigDirTest, MacIsApplicationSupportInHome) {
  EnvVar home("HOME", "/Users/ann");
  EXPECT_EQ(userConfigDir(), "/Users/ann/Library/Application Support");
  EnvVar xdg("XDG_CONFIG_HOME", "/elsewhere");
  EXPECT_EQ(userConfigDir(), "/Users/ann/Library/Application Support");
}

TEST(UserConfigDirTest, MacNeedsHome) {
  EnvVar home("HOME", "");
  EXPECT_EQ(userConfigDir(), std::nullopt);
  EnvVar unset("HOME", std::nullopt);
  EXPECT_EQ(userConfigDir(), std::nullopt);
}

}  // namespace
}  // namespace tl::config
