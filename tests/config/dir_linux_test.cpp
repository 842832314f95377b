#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "config/dir.h"
#include "support/other_user.h"
#include "support/env_var.h"

namespace tl::config {
namespace {

using tl::testing::EnvVar;

TEST(UserConfigDirTest, LinuxPrefersXdgConfigHome) {
  EnvVar home("HOME", "/home/ann");
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(UserConfigDir(), "/cfg");
  }
  for (const char* ignored : {"", "relative/cfg"}) {
    EnvVar xdg("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(UserConfigDir(), "/home/ann/.config") << ignored;
  }
  EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(UserConfigDir(), "/home/ann/.config");
}

TEST(UserConfigDirTest, LinuxWithoutHomeAsksTheUserDatabase) {
  EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  // Unset, empty or relative: never the working folder or a temporary one.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/home")}) {
    EnvVar home("HOME", value);
    EXPECT_EQ(HomeDir(), std::string(pw->pw_dir)) << value.value_or("(unset)");
    EXPECT_EQ(UserConfigDir(), std::string(pw->pw_dir) + "/.config") << value.value_or("(unset)");
  }
  EnvVar home("HOME", "/home/ann");
  EXPECT_EQ(HomeDir(), "/home/ann");
}

TEST(UserConfigDirTest, LinuxUserWithoutAnyHome) {
  if (!tl::testing::CanActAsOthers())
    GTEST_SKIP() << "needs root to become a user without an account";
  EnvVar home("HOME", std::nullopt);
  {
    EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(tl::testing::RunAsOtherUser([] { return UserConfigDir().value_or("<none>"); }),
              "<none>");
  }
  EnvVar xdg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(tl::testing::RunAsOtherUser([] { return UserConfigDir().value_or("<none>"); }), "/cfg");
}

}  // namespace
}  // namespace tl::config
