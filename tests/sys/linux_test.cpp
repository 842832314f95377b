// The Linux stand-ins' own choices: the autostart entry's place and the computer name.
#include <gtest/gtest.h>

#include <cstdlib>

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
