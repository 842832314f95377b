#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/words.h"
#include "layout_fixtures.h"
#include "support/fake_keyboard.h"
#include "sys/services.h"
#include "sys/typer.h"

namespace tl::sys {
namespace {

using format::Step;
using format::StepKind;
using format::Steps;
using Events = std::vector<std::string>;

std::string ch(char c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "char U+%04X (1 units)", static_cast<unsigned>(c));
  return buf;
}

// The events of typing the ASCII `text` with delay 0, the counter starting at `counter`.
Events asciiEvents(const std::string& text, int& counter) {
  Events out;
  for (char c : text) {
    out.push_back(ch(c));
    if (++counter % 8 == 0) out.push_back("pause 2");
  }
  return out;
}

Events typed(const Steps& plan, int delay) {
  RecordingKeyboard kb;
  EXPECT_TRUE(TypeWith(kb, plan, delay, nullptr));
  return kb.events;
}

TEST(TypeWith, TwoMillisecondsAfterEveryEighthCharacterOfThePlan) {
  // 20 characters: a pause after the 8th and the 16th only.
  int counter = 0;
  EXPECT_EQ(typed({{StepKind::kText, "ABCDEFGHIJKLMNOPQRST"}}, 0),
            asciiEvents("ABCDEFGHIJKLMNOPQRST", counter));
  EXPECT_EQ(counter, 20);

  // The counter runs across steps: 5 + 5 characters pause once, after the 8th overall.
  Events two =
      typed({{StepKind::kText, "abcde"}, {StepKind::kTab, ""}, {StepKind::kText, "fghij"}}, 0);
  Events want = {ch('a'),    ch('b'), ch('c'), ch('d'), ch('e'),   "pause 15", "key Tab",
                 "pause 10", ch('f'), ch('g'), ch('h'), "pause 2", ch('i'),    ch('j')};
  EXPECT_EQ(two, want);
}

TEST(TypeWith, DelayReplacesTheShortPauses) {
  for (int delay : {1, 5, 100}) {
    Events got = typed({{StepKind::kText, "0123456789"}, {StepKind::kEnter, ""}}, delay);
    Events want;
    for (char c : std::string("0123456789")) {
      want.push_back(ch(c));
      want.push_back("pause " + std::to_string(delay));
    }
    want.insert(want.end(), {"pause 15", "key Return", "pause 10"});
    EXPECT_EQ(got, want) << "delay " << delay;
  }
  // Every value of 0 or less is alike.
  EXPECT_EQ(typed({{StepKind::kText, "0123456789"}}, -7),
            typed({{StepKind::kText, "0123456789"}}, 0));
}

TEST(TypeWith, EnterAndTabAreRealKeysBetweenTheirPauses) {
  EXPECT_EQ(typed({{StepKind::kEnter, ""}}, 0), (Events{"pause 15", "key Return", "pause 10"}));
  // The delay plays no part around keys; unknown kinds are skipped.
  EXPECT_EQ(
      typed(
          {{StepKind::kTab, "ignored"}, {StepKind::kUnknown, "x", "beep"}, {StepKind::kEnter, ""}},
          40),
      (Events{"pause 15", "key Tab", "pause 10", "pause 15", "key Return", "pause 10"}));
}

TEST(TypeWith, EachCharacterIsOneEventOfItsUTF16Units) {
  Events got = typed({{StepKind::kText, "a\xc3\xa9\xe2\x82\xac\xe6\x97\xa5\xf0\x9f\x98\x80"}}, 0);
  EXPECT_EQ(got, (Events{"char U+0061 (1 units)", "char U+00E9 (1 units)", "char U+20AC (1 units)",
                         "char U+65E5 (1 units)", "char U+1F600 (2 units)"}));
}

TEST(TypeWith, BytesThatAreNotUTF8AreReplacementCharacters) {
  // A lone continuation byte, a cut-short sequence, an overlong "/", an encoded surrogate.
  Events got = typed({{StepKind::kText, std::string("\x80"
                                                    "a\xe6\x97"
                                                    "b\xc0\xaf\xed\xa0\x80",
                                                    10)}},
                     1);
  std::vector<std::string> chars;
  for (const std::string& e : got) {
    if (e.starts_with("char")) chars.push_back(e.substr(5, 6));
  }
  EXPECT_EQ(chars, (std::vector<std::string>{"U+FFFD", "U+0061", "U+FFFD", "U+FFFD", "U+0062",
                                             "U+FFFD", "U+FFFD", "U+FFFD", "U+FFFD", "U+FFFD"}));
}

TEST(TypeWith, NotTrustedAnswersAtOnceAndPostsNothing) {
  for (const Steps& plan : {Steps{}, Steps{{StepKind::kText, "abc"}, {StepKind::kEnter, ""}}}) {
    RecordingKeyboard kb;
    kb.trusted = false;
    int asked = 0;
    Result<void> err = TypeWith(kb, plan, 0, [&] { ++asked; });
    ASSERT_FALSE(err);
    // The build's words, else the Accessibility text.
    EXPECT_EQ(err.error().message,
              kWords.NoTyping.empty() ? AccessibilityMessage : kWords.NoTyping);
    EXPECT_TRUE(kb.events.empty());
    EXPECT_EQ(asked, 1);
  }
}

TEST(TypeWith, AFailedPostStopsTyping) {
  RecordingKeyboard kb;
  kb.failAfter = 2;
  Result<void> err = TypeWith(kb, {{StepKind::kText, "abc"}, {StepKind::kEnter, ""}}, 0, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, NoEventMessage);
  EXPECT_EQ(kb.events, (Events{ch('a'), ch('b')}));

  RecordingKeyboard keys;
  keys.failAfter = 1;
  err = TypeWith(keys, {{StepKind::kText, "a"}, {StepKind::kTab, ""}, {StepKind::kText, "b"}}, 0,
                 nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(keys.events, (Events{ch('a'), "pause 15"}));
}

TEST(TypeWith, PausesFollowARunningSchedule) {
  // Each pause ends a fixed time after the previous one's end, not after the moment it began.
  struct Schedule : Keyboard {
    std::vector<TypeClock::time_point> ends;
    bool Trusted() override { return true; }
    std::shared_ptr<const KeyMap> Layout() override { return nullptr; }
    bool PostKey(Key) override { return true; }
    bool PostLayoutKey(KeyStroke) override { return true; }
    bool PostUnicode(std::u16string_view) override { return true; }
    void Pause(std::chrono::milliseconds, TypeClock::time_point until) override {
      ends.push_back(until);
    }
  } kb;
  ASSERT_TRUE(TypeWith(kb, {{StepKind::kText, "abc"}, {StepKind::kEnter, ""}}, 3, nullptr));
  ASSERT_EQ(kb.ends.size(), 5u);
  using std::chrono::milliseconds;
  EXPECT_EQ(kb.ends[1] - kb.ends[0], milliseconds(3));
  EXPECT_EQ(kb.ends[2] - kb.ends[1], milliseconds(3));
  EXPECT_EQ(kb.ends[3] - kb.ends[2], milliseconds(15));
  EXPECT_EQ(kb.ends[4] - kb.ends[3], milliseconds(10));
}

TEST(TypeWith, LayoutKeysWhereTheLayoutHasThemAndTheUnicodeEventElsewhere) {
  RecordingKeyboard kb;
  kb.layout = std::make_shared<KeyMap>(fixtures::French());
  // Shifted and plain keys, a character that needs AltGr, one behind a dead key, one no
  // layout has, an emoji; then Return, which stays the Return key.
  Steps plan = {{StepKind::kText,
                 "Qa\xc3\xa9"
                 "1@ ^\xe6\x97\xa5\xf0\x9f\x98\x80"},
                {StepKind::kEnter, ""},
                {StepKind::kText, "m"}};
  ASSERT_TRUE(TypeWith(kb, plan, 0, nullptr));
  EXPECT_EQ(kb.events,
            (Events{"layout key 0 +shift", "layout key 12", "layout key 19", "layout key 18 +shift",
                    "char U+0040 (1 units)", "layout key 49", "char U+005E (1 units)",
                    "char U+65E5 (1 units)", "pause 2", "char U+1F600 (2 units)", "pause 15",
                    "key Return", "pause 10", "layout key 41"}));
  EXPECT_EQ(kb.layoutReads, 1) << "the layout is read once per plan";

  // The same plan with the setting off: every character as the Unicode event, same pauses.
  RecordingKeyboard off;
  off.layout = kb.layout;
  ASSERT_TRUE(TypeWith(off, plan, 0, nullptr, false));
  EXPECT_EQ(off.layoutReads, 0);
  Events want = {ch('Q'),
                 ch('a'),
                 "char U+00E9 (1 units)",
                 ch('1'),
                 ch('@'),
                 ch(' '),
                 ch('^'),
                 "char U+65E5 (1 units)",
                 "pause 2",
                 "char U+1F600 (2 units)",
                 "pause 15",
                 "key Return",
                 "pause 10",
                 ch('m')};
  EXPECT_EQ(off.events, want);

  // A layout that cannot be read types like the setting off.
  RecordingKeyboard unreadable;
  ASSERT_TRUE(TypeWith(unreadable, plan, 0, nullptr));
  EXPECT_EQ(unreadable.events, want);
}

TEST(TypeWith, LayoutKeysKeepTheDelayAndStopAtAFailedPost) {
  RecordingKeyboard kb;
  kb.layout = std::make_shared<KeyMap>(fixtures::German());
  ASSERT_TRUE(TypeWith(kb, {{StepKind::kText, "zY\xe2\x82\xac"}}, 3, nullptr));
  EXPECT_EQ(kb.events, (Events{"layout key 16", "pause 3", "layout key 6 +shift", "pause 3",
                               "char U+20AC (1 units)", "pause 3"}));

  RecordingKeyboard failing;
  failing.layout = kb.layout;
  failing.failAfter = 1;
  Result<void> err = TypeWith(failing, {{StepKind::kText, "zzz"}}, 0, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, NoEventMessage);
  EXPECT_EQ(failing.events, (Events{"layout key 16"}));

  // Not trusted: the layout is not even read.
  RecordingKeyboard untrusted;
  untrusted.trusted = false;
  untrusted.layout = kb.layout;
  EXPECT_FALSE(TypeWith(untrusted, {{StepKind::kText, "z"}}, 0, nullptr));
  EXPECT_EQ(untrusted.layoutReads, 0);
}

TEST(TypeWith, TheUsersModifiersAreLetGoForEveryPlanAndHeldAgainHoweverItEnds) {
  struct Case {
    std::string name;
    int failAfter = -1, frontChangesAfter = -1;
    std::string stopAt;  // the keystroke text at which the stop check answers "stop"
  } cases[] = {{"whole", -1, -1, ""},
               {"failed post", 1, -1, ""},
               {"window", -1, 2, ""},
               {"stopped", -1, -1, "c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingKeyboard kb;
    kb.failAfter = c.failAfter;
    kb.frontChangesAfter = c.frontChangesAfter;
    int asked = 0;
    auto r = TypeUntilWith(
        kb, {{StepKind::kText, "abc"}, {StepKind::kEnter, ""}}, 0, nullptr, true,
        [&] { return c.stopAt.empty() || ++asked < 3 ? std::string() : std::string("stop"); });
    EXPECT_EQ(kb.begins, 1);
    EXPECT_EQ(kb.ends, 1);
  }
  // Not trusted: nothing to let go.
  RecordingKeyboard untrusted;
  untrusted.trusted = false;
  EXPECT_FALSE(TypeWith(untrusted, {{StepKind::kText, "a"}}, 0, nullptr));
  EXPECT_EQ(untrusted.begins, 0);
  EXPECT_EQ(untrusted.ends, 0);
}

TEST(TypeUntilWith, TheStopCheckIsAskedBeforeEachKeystrokeAndEndsTypingThere) {
  for (int stopAt : {1, 3, 4, 5, 6}) {
    SCOPED_TRACE(stopAt);
    RecordingKeyboard kb;
    int asked = 0;
    auto r = TypeUntilWith(
        kb, {{StepKind::kText, "abc"}, {StepKind::kEnter, ""}, {StepKind::kText, "d"}}, 0, nullptr,
        true, [&] { return ++asked == stopAt ? std::string("paused") : std::string(); });
    ASSERT_TRUE(r.has_value());
    if (stopAt == 6) {
      EXPECT_EQ(*r, (format::Progress{.Whole = true, .Count = 5, .Why = {}, .Window = {}}));
      EXPECT_EQ(asked, 5);
      continue;
    }
    EXPECT_EQ(*r, (format::Progress{.Whole = false,
                                    .Count = static_cast<size_t>(stopAt - 1),
                                    .Why = "paused",
                                    .Window = {}}));
    EXPECT_EQ(kb.Posted(), stopAt - 1);
  }
  // Before Return, the check comes after the pause in front of it, right before the key.
  RecordingKeyboard kb;
  auto r =
      TypeUntilWith(kb, {{StepKind::kText, "a"}, {StepKind::kEnter, ""}}, 0, nullptr, true,
                    [&] { return kb.events.size() == 2 ? std::string("quit") : std::string(); });
  EXPECT_EQ(kb.events, (Events{ch('a'), "pause 15"}));
  EXPECT_EQ(r->Count, 1u);
}

TEST(TypeUntilWith, AnotherWindowInFrontEndsTypingAndIsNamed) {
  RecordingKeyboard kb;
  kb.frontChangesAfter = 2;
  kb.front = "Mousepad";
  auto r = TypeUntilWith(kb, {{StepKind::kText, "abcd"}}, 0, nullptr, true, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (format::Progress{.Whole = false,
                                  .Count = 2,
                                  .Why = "the window changed to \"Mousepad\"",
                                  .Window = "Mousepad"}));
  EXPECT_EQ(kb.events, (Events{ch('a'), ch('b')}));

  // A window without a name, and TypeWith's error for the same.
  RecordingKeyboard unnamed;
  unnamed.frontChangesAfter = 1;
  Result<void> err = TypeWith(unnamed, {{StepKind::kText, "ab"}}, 0, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message,
            "Typing stopped after 1 character: another window came to the front");

  // A failed post is still a failed post.
  RecordingKeyboard failing;
  failing.failAfter = 1;
  auto failed = TypeUntilWith(failing, {{StepKind::kText, "ab"}}, 0, nullptr, true, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, NoEventMessage);
}

TEST(AccessRequest, SystemPromptAtMostOnceAMinute) {
  Time t = Time::FromUnix(1'700'000'000);
  int prompts = 0;
  AccessRequest req([&] { return t; }, [&] { ++prompts; });
  // The untrusted typer asks on every scan; the prompt comes once a minute.
  for (int scan = 0; scan < 3; ++scan) {
    RecordingKeyboard kb;
    kb.trusted = false;
    (void)TypeWith(kb, {{StepKind::kText, "x"}}, 0, [&] { req.Request(); });
    t = t.Add(std::chrono::seconds(10));
  }
  EXPECT_EQ(prompts, 1);
  t = Time::FromUnix(1'700'000'059);
  req.Request();
  EXPECT_EQ(prompts, 1);
  t = Time::FromUnix(1'700'000'060);
  req.Request();
  EXPECT_EQ(prompts, 2);
}

// The prompt runs with the throttle let go: a prompt that leads to another request (a scan
// arriving while the system's prompt is up) is skipped rather than waiting on the throttle.
TEST(AccessRequest, APromptMayRequestAgain) {
  Time t = Time::FromUnix(1'700'000'000);
  int prompts = 0;
  std::function<void()> again;
  AccessRequest req([&] { return t; },
                    [&] {
                      ++prompts;
                      if (prompts == 1) again();
                    });
  again = [&] { req.Request(); };
  req.Request();
  EXPECT_EQ(prompts, 1);
  t = t.Add(std::chrono::seconds(60));
  req.Request();
  EXPECT_EQ(prompts, 2);
}

}  // namespace
}  // namespace tl::sys
