// The Mac build's words, compiled from its own table on every build: they are the texts Mac
// users have always read, and a change to the table for another build must not reach them.
#include <gtest/gtest.h>

#include <string>

#include "base/words.h"

namespace tl {
namespace {

TEST(MacWords, AreTheTextsMacUsersRead) {
  struct Case {
    std::string_view got, want;
  };
  const Case cases[] = {
      {kWords.Product, "Tallowin for Mac"},
      {kWords.Computer, "Mac"},
      {kWords.ComputerCap, "Mac"},
      {kWords.Item, "menu-bar icon"},
      {kWords.InItem, "in the menu bar"},
      {kWords.PageItem, "the Tallowin icon in the menu bar"},
      {kWords.PageAgain, ""},
      {kWords.PauseWay, "menu-bar icon > Pause typing"},
      {kWords.AllowItem, "Allow typing (Accessibility)\u2026"},
      {kWords.AccessOff, "Accessibility permission is off: asking"},
      {kWords.AccessOpen, "open Accessibility settings"},
      {kWords.AllowTip, "macOS needs Accessibility permission before Tallowin can type"},
      {kWords.NoTypingLine, "Tallowin: allow typing in System Settings > Accessibility"},
      {kWords.NoTyping, ""},  // the typer's own Accessibility text
      {kWords.Help, "mac"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The sentences the code builds from the table, as the Mac build has always said them.
TEST(MacWords, BuildTheMacSentences) {
  std::string computer(kWords.Computer);
  EXPECT_EQ("Typing is paused on the " + computer + " (" + std::string(kWords.PauseWay) + ").",
            "Typing is paused on the Mac (menu-bar icon > Pause typing).");
  EXPECT_EQ("Phones can't type on this " + computer + " until Tallowin runs again",
            "Phones can't type on this Mac until Tallowin runs again");
  EXPECT_EQ("  --background  start " + std::string(kWords.InItem) + " without opening the page",
            "  --background  start in the menu bar without opening the page");
  EXPECT_EQ("run without the " + std::string(kWords.Item) + " until Ctrl-C",
            "run without the menu-bar icon until Ctrl-C");
  EXPECT_EQ("Click " + std::string(kWords.PageItem) + " and choose Open Tallowin" +
                std::string(kWords.PageAgain) + ".",
            "Click the Tallowin icon in the menu bar and choose Open Tallowin.");
  EXPECT_EQ("Use the " + std::string(kWords.Item) + ": Download update",
            "Use the menu-bar icon: Download update");
}

}  // namespace
}  // namespace tl
