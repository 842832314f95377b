// The Linux build's words: its own, with nothing of the Mac's left in them.
#include <gtest/gtest.h>

#include <string>

#include "base/words.h"

namespace tl {
namespace {

TEST(LinuxWords, NameThisComputerAndItsTray) {
  EXPECT_EQ(kWords.Product, "Tallowin for Linux");
  EXPECT_EQ(kWords.Computer, "computer");
  EXPECT_EQ(kWords.ComputerCap, "Computer");
  EXPECT_EQ(kWords.Item, "tray icon");
  EXPECT_EQ(kWords.InItem, "in the tray");
  EXPECT_EQ("Click " + std::string(kWords.PageItem) + " and choose Open Tallowin" +
                std::string(kWords.PageAgain) + ".",
            "Click the Tallowin icon in the tray and choose Open Tallowin, or start Tallowin "
            "again.");
  EXPECT_EQ(kWords.NoTyping,
            "Tallowin can't reach the X11 display: start it inside your desktop session");
  EXPECT_EQ(kWords.Help, "linux");
}

TEST(LinuxWords, SayNothingOfTheMac) {
  const std::string_view all[] = {
      kWords.Product,   kWords.Computer,   kWords.ComputerCap,  kWords.Item,     kWords.InItem,
      kWords.PageItem,  kWords.PageAgain,  kWords.PauseWay,     kWords.AllowTip, kWords.AllowItem,
      kWords.AccessOff, kWords.AccessOpen, kWords.NoTypingLine, kWords.NoTyping, kWords.Help};
  for (std::string_view w : all) {
    for (std::string_view mac :
         {"Mac", "macOS", "menu bar", "menu-bar", "System Settings", "Accessibility", "Windows"}) {
      EXPECT_EQ(w.find(mac), std::string_view::npos) << w;
    }
  }
}

}  // namespace
}  // namespace tl
