/*
 * Checks how a settings change sent as JSON is read and applied. A body goes through
 * ReadSettingsChange, which either refuses it whole or gives a change that remembers which members
 * were sent; Apply then writes just those onto a Settings. The tests compare the result with an
 * expected Settings built from the same starting values, and ask Sent whether a member arrived at
 * all.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace tl::config {
namespace {

// Every setting away from its default, so a field the reader or the writer misses shows.
Settings changedSettings() {
  return Settings{.StartAtLogin = false,
                  .KeyDelayMs = 100,
                  .TypeAsKeys = false,
                  .Paused = true,
                  .UsageCounts = false,
                  .Sound = true,
                  .ShowToast = false,
                  .Port = 9000,
                  .PCName = "Till 2",
                  .GroupSeparator = "|"};
}

// A body that does not parse fails the test here, so a typo in a test string cannot pass for a
// refusal by ReadSettingsChange.
Result<SettingsChange> read(const std::string& body) {
  auto v = json::Parse(body);
  EXPECT_TRUE(v) << body;
  if (!v) return Fail("not json");
  return ReadSettingsChange(*v);
}

TEST(SettingsChangeTest, TheStateFormReadsBackForEveryPageSetting) {
  // The page sends back what its state showed: what the page may set arrives, what it may
  // not (sound, showToast, port) is ignored.
  auto change = ReadSettingsChange(json::Json::parse(SettingsJSON(changedSettings()).dump()));
  ASSERT_TRUE(change) << change.error().message;
  // Starts from the defaults, which differ from every value sent, so a member that is lost on the
  // way shows up in the comparison.
  Settings s;
  Apply(*change, s);
  Settings want = changedSettings();
  want.Sound = Settings{}.Sound;
  want.ShowToast = Settings{}.ShowToast;
  want.Port = Settings{}.Port;
  EXPECT_EQ(s, want);
  EXPECT_EQ(change->Sent(&Settings::PCName), "Till 2");
  EXPECT_EQ(change->Sent(&Settings::Port), std::nullopt);
}

TEST(SettingsChangeTest, OnlySentMembersChange) {
  struct Case {
    const char* body;
    // Edits a copy of the starting settings; an empty lambda means the body must change nothing.
    void (*want)(Settings&);  // the change to the starting settings
  } cases[] = {
      {"{}", [](Settings&) {}},
      {"null", [](Settings&) {}},
      {R"({"paused": null, "keyDelayMs": null})", [](Settings&) {}},
      {R"({"PAUSED": true})", [](Settings& s) { s.Paused = true; }},
      {R"({"keyDelayMs": 0})", [](Settings& s) { s.KeyDelayMs = 0; }},
      {R"({"keyDelayMs": 100, "unknown": [1.5]})", [](Settings& s) { s.KeyDelayMs = 100; }},
      {R"({"pcName": "", "groupSeparator": ""})",
       [](Settings& s) {
         // An empty string counts as sent and clears the text, unlike null, which leaves a member
         // alone.
         s.PCName.clear();
         s.GroupSeparator.clear();
       }},
      {R"({"sound": false, "showToast": true, "port": 1})", [](Settings&) {}},
  };
  for (const Case& c : cases) {
    auto change = read(c.body);
    ASSERT_TRUE(change) << c.body;
    // Starting away from the defaults exposes a member that was not sent but got reset: port must
    // still be 9000 after a body with port 1.
    Settings s = changedSettings();
    Apply(*change, s);
    Settings want = changedSettings();
    c.want(want);
    EXPECT_EQ(s, want) << c.body;
  }
  auto none = read("{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Sent(&Settings::Paused), std::nullopt);
  EXPECT_EQ(none->Sent(&Settings::PCName), std::nullopt);
}

TEST(SettingsChangeTest, WrongTypesAndDelaysOutOfRangeAreRefusedWhole) {
  // The delay's accepted ends, 0 and 100, are covered above. 4294967296 is 2^32: cut to 32 bits it
  // would become 0, a valid delay, so the range has to be checked on the full number.
  const char* bad[] = {
      R"({"keyDelayMs": -1})",
      R"({"keyDelayMs": 101})",
      R"({"keyDelayMs": 4294967296})",
      R"({"keyDelayMs": 18446744073709551615})",
      R"({"keyDelayMs": 1.5})",
      R"({"keyDelayMs": "5"})",
      R"({"paused": "yes"})",
      R"({"startWithWindows": 1})",
      R"({"pcName": 5})",
      R"({"groupSeparator": false})",
      // A good member does not carry a bad one through.
      R"({"paused": true, "keyDelayMs": 250})",
      R"([])",
      R"("paused")",
      R"(7)",
  };
  for (const char* body : bad) {
    auto change = read(body);
    ASSERT_FALSE(change) << body;
    EXPECT_EQ(change.error().message, "bad request") << body;
  }
}

TEST(SettingsChangeTest, ReplaceCleansASentValueOnly) {
  auto change = read(R"({"pcName": "  Desk\u0007 "})");
  ASSERT_TRUE(change);
  change->Replace(&Settings::PCName, std::string("Desk"));
  change->Replace(&Settings::GroupSeparator, std::string("|"));  // not sent: stays untouched
  Settings s = changedSettings();
  Apply(*change, s);
  Settings want = changedSettings();
  want.PCName = "Desk";
  EXPECT_EQ(s, want);
  // The starting separator is already "|", so the comparison above would hold either way; this
  // shows that Replace did not mark it as sent.
  EXPECT_EQ(change->Sent(&Settings::GroupSeparator), std::nullopt);
}

}  // namespace
}  // namespace tl::config
