#include "sys/macwording.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/services.h"
#include "sys/typer.h"

namespace tl::sys {
namespace {

TEST(MacSettingsWording, OlderNamesBeforeMacOS13) {
  struct Case {
    std::string text;
    std::string before13;
  };
  const std::vector<Case> cases = {
      {"open System Settings > Privacy & Security > Accessibility and turn on Tallowin",
       "open System Preferences > Security & Privacy > Accessibility and turn on Tallowin"},
      {"Tallowin: allow typing in System Settings > Accessibility",
       "Tallowin: allow typing in System Preferences > Security & Privacy > Accessibility"},
      {"1. Click Open System Settings.\n2. In Privacy & Security > Accessibility",
       "1. Click Open System Preferences.\n2. In Security & Privacy > Accessibility"},
      {"\"Later\", \"Open System Settings\"} default button \"Open System Settings\"",
       "\"Later\", \"Open System Preferences\"} default button \"Open System Preferences\""},
      {"no settings named here", "no settings named here"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MacSettingsWording(c.text, 11), c.before13);
    EXPECT_EQ(MacSettingsWording(c.text, 12), c.before13);
    for (int unchanged : {13, 14, 26, 0, -1})
      EXPECT_EQ(MacSettingsWording(c.text, unchanged), c.text);
  }
}

// The texts the program shows about the settings come out right for macOS 12: every mention
// of the new names is replaced, and the dialog's button is found by its new name.
TEST(MacSettingsWording, TheProgramsTexts) {
  for (std::string text : {std::string(AccessibilityMessage), accessibilityScript()}) {
    SCOPED_TRACE(text);
    std::string old = MacSettingsWording(text, 12);
    EXPECT_EQ(old.find("System Settings"), std::string::npos);
    EXPECT_EQ(old.find("Privacy & Security"), std::string::npos);
    EXPECT_NE(old.find("System Preferences"), std::string::npos);
  }
  EXPECT_NE(MacSettingsWording(accessibilityScript(), 12)
                .find(MacSettingsWording("Open System Settings", 12)),
            std::string::npos);
}

}  // namespace
}  // namespace tl::sys
