// The Linux stand-ins' own choices: the autostart entry's place and the computer name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "sys/loginitem.h"
#include "sys/services.h"

namespace tl::sys {
namespace {

TEST(LinuxStandIns, AutostartEntryFollowsTheConfigFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/tl-xdg", 1);
  EXPECT_EQ(autoStartPath(), "/tmp/tl-xdg/autostart/tallowin.desktop");
  // A relative value is invalid by the base-directory rules: the home folder's .config then.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  EXPECT_EQ(autoStartPath(),
            joinPath(home.empty() ? "" : home + "/.config", "autostart/tallowin.desktop"));
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(autoStartContent("/x"), DesktopEntry("/x"));
}

// The login item names an installed program: one beside its launcher under <prefix>, never
// a build folder's.
TEST(LinuxStandIns, LoginItemTargetIsAnInstalledProgram) {
  namespace fs = std::filesystem;
  tl::testing::TempDir dir;
  fs::path prefix = fs::path(dir.path()) / "usr";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share/applications");
  std::string exe = (prefix / "bin/tallowin").string();
  std::ofstream(exe) << "#!/bin/sh\n";
  fs::permissions(exe, fs::perms::owner_all);
  // Without the launcher beside it, it is no install.
  auto none = LoginTarget(exe);
  if (none) {
    EXPECT_NE(*none, exe);
  } else {
    EXPECT_NE(none.error().message.find("install it with cmake --install"), std::string::npos);
  }
  std::ofstream((prefix / "share/applications/tallowin.desktop").string()) << "[Desktop Entry]\n";
  auto got = LoginTarget(exe);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, exe);

  // A build folder's program: the installed one, or the error naming what to do.
  std::string built = (fs::path(dir.path()) / "build/src/tallowin").string();
  auto fromBuild = LoginTarget(built);
  if (fromBuild) {
    EXPECT_NE(*fromBuild, built);
  } else {
    EXPECT_NE(fromBuild.error().message.find("Tallowin is not installed (it runs from " +
                                             fs::path(built).parent_path().string() + ")"),
              std::string::npos);
  }
}

TEST(LinuxStandIns, ComputerNameIsTheHostName) {
  EXPECT_FALSE(systemHostName().empty());
  EXPECT_EQ(PCName(), hostNamePart(systemHostName()));
}

TEST(LinuxStandIns, DialogsWithoutADisplayAreNotAnswered) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(AskAllow("Pair?", "Allow this phone?"), DialogAnswer{});
  ShowMessage("Title", "Message");  // returns quietly
  ShowError("Title", "Message");
  EXPECT_FALSE(AccessibilityPrompt());
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace tl::sys
