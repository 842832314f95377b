#include <gtest/gtest.h>

#include "config/dir.h"
#include "test_util.h"

namespace tl::config {
namespace {

using test::EnvVar;

TEST(UserConfigDirTest, LinuxPrefersXdgConfigHome) {
  EnvVar home("HOME", "/home/ann");
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(userConfigDir(), "/cfg");
  }
  for (const char* ignored : {"", "relative/cfg"}) {
    EnvVar xdg("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(userConfigDir(), "/home/ann/.config") << ignored;
  }
  EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(userConfigDir(), "/home/ann/.config");
}

TEST(UserConfigDirTest, LinuxWithoutHomeOrXdg) {
  EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  EnvVar home("HOME", "");
  EXPECT_EQ(userConfigDir(), std::nullopt);
  EnvVar xdg2("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(userConfigDir(), "/cfg");
}

}  // namespace
}  // namespace tl::config
