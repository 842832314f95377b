#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "config/dir.h"
#include "support/other_user.h"
#include "support/env_var.h"

namespace tl::config {
namespace {

using tl::testing::EnvVar;

TEST(UserConfigDirTest, MacIsApplicationSupportInHome) {
  EnvVar home("HOME", "/Users/ann");
  EXPECT_EQ(UserConfigDir(), "/Users/ann/Library/Application Support");
  EnvVar xdg("XDG_CONFIG_HOME", "/elsewhere");
  EXPECT_EQ(UserConfigDir(), "/Users/ann/Library/Application Support");
}

TEST(UserConfigDirTest, MacWithoutHomeAsksTheUserDatabase) {
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("Users/ann")}) {
    EnvVar home("HOME", value);
    EXPECT_EQ(UserConfigDir(), std::string(pw->pw_dir) + "/Library/Application Support")
        << value.value_or("(unset)");
  }
  if (!tl::testing::CanActAsOthers())
    GTEST_SKIP() << "needs root to become a user without an account";
  EnvVar unset("HOME", std::nullopt);
  EXPECT_EQ(tl::testing::RunAsOtherUser([] { return UserConfigDir().value_or("<none>"); }),
            "<none>");
}

}  // namespace
}  // namespace tl::config
