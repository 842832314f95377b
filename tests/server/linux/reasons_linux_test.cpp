// What a phone is told on the Linux build: this computer and its tray, never the Mac's words.
#include <gtest/gtest.h>

#include <string>

#include "server/scan.h"

namespace tl::server {
namespace {

TEST(LinuxReasons, NameThisComputer) {
  EXPECT_EQ(pausedMessage(),
            "Typing is paused on the computer (tray icon > Pause typing, or the page's Settings).");
  EXPECT_EQ(pausedStop(), "typing was paused on the computer");
  EXPECT_EQ(windowStop(), "a Tallowin window opened on the computer");
  for (const std::string& text : {pausedMessage(), pausedStop(), windowStop()}) {
    for (std::string_view mac : {"Mac", "macOS", "menu bar", "menu-bar", "System Settings"})
      EXPECT_EQ(text.find(mac), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tl::server
