/*
 * Checks how a scanned code and a list of formatting steps become the keystrokes to type, and what
 * is refused on the way. Steps are read from JSON and validated, group separators are replaced,
 * and Plan cleans and merges the texts; PlanScan joins the replacement, the limits and the
 * planning in one call. The tests are mostly tables whose rows are traced by name or input.
 * Further tests cover the text filters, the preview shown to people, the timing and keystroke
 * counts of a finished plan, and the typer interface with its recording fake.
 */
#include "format/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/fake_typer.h"

namespace tl::format {
namespace {

using ::testing::ElementsAre;

// These helpers build steps directly and leave SentKind at its default, which is how a step of a
// known kind looks after reading.
Step text(std::string v) { return {StepKind::kText, std::move(v)}; }
Step enter() { return {StepKind::kEnter, ""}; }
Step tab() { return {StepKind::kTab, ""}; }
// A step as a phone sends it, read as every request body is: {"t": kind, "v": v}.
Step sent(const std::string& kind, const std::string& v = "") {
  // An unknown kind is recorded in SentKind by the reader, so steps with odd kinds are made
  // through ReadStep rather than by hand. If reading fails, the test is marked failed and goes on
  // with a default step.
  Result<Step> s = ReadStep(json::Json{{"t", kind}, {"v", v}});
  EXPECT_TRUE(s.has_value()) << kind;
  return s.value_or(Step{});
}

// Gives a readable form for failure messages, such as [text:PRE-123][enter]. A V left on a tab
// would show as [tab:...], so this form also catches a value that should have been dropped.
std::string printable(const Steps& plan) {
  std::string out;
  for (const Step& s : plan)
    out += "[" + std::string(KindName(s)) + (s.V.empty() ? "" : ":" + s.V) + "]";
  return out;
}

TEST(PlanTest, WorkedExamples) {
  struct Case {
    std::string code;
    Steps steps;
    Steps plan;
    std::string preview;
  };
  // The steps decide what is typed, and the code is used alone only when no step survives
  // cleaning: a single enter types no code, while a text of just a line break falls back to 123.
  // Neighbouring texts merge into one step. In the preview a tab has a space on both sides and an
  // enter has one before it, and the ends are trimmed, so enter followed by ab shows no space.
  const Case cases[] = {
      {"  ABC\r\n", {}, {text("ABC")}, "ABC"},
      {"123", {text("PRE-"), text("123"), enter()}, {text("PRE-123"), enter()}, "PRE-123 \u23CE"},
      {"123",
       {text("A"), tab(), text("B"), enter()},
       {text("A"), tab(), text("B"), enter()},
       "A \u21E5 B \u23CE"},
      {"123", {enter()}, {enter()}, "\u23CE"},
      {"123", {text("\r\n")}, {text("123")}, "123"},
      {"", {}, {}, ""},
      // Beyond the worked examples: what Plan drops and how it falls back.
      {" \t\x01\x7F ", {}, {}, ""},                                 // only controls and spaces
      {"123", {text("\x01"), text("")}, {text("123")}, "123"},      // texts clean to nothing
      {"123", {{StepKind::kTab, "\xFF junk"}}, {tab()}, "\u21E5"},  // V of a tab is dropped
      {"123",
       {{StepKind::kEnter, "x"}, text("a"), text(""), text("b")},  // merge across empty text
       {enter(), text("ab")},
       "\u23CEab"},
      {"123", {text(" x "), text(" y ")}, {text(" x  y ")}, "x  y"},  // spaces inside texts kept
      {"123",
       {text("a"), sent("Enter"), text("b")},
       {text("ab")},
       "ab"},  // unknown kinds add nothing
      {"123", {sent("bogus")}, {text("123")}, "123"},
      {" \xF0\x9F\x93\xA6 ", {}, {text("\xF0\x9F\x93\xA6")}, "\xF0\x9F\x93\xA6"},  // emoji
      {"\u009B"
       "2J",
       {text("\u009B"
             "31m"),
        text("\u0090"), enter()},  // C1 in code and texts
       {text("31m"), enter()},
       "31m \u23CE"},
      {"\u0085\u009B", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.code) + " " + printable(c.steps));
    Steps plan = Plan(c.code, c.steps);
    // The plan is compared in its printed form so that a failure shows both step lists; the
    // preview is then made from the actual plan, not the expected one.
    EXPECT_EQ(printable(plan), printable(c.plan));
    EXPECT_EQ(Preview(plan), c.preview);
  }
}

// A GS1 code keeps its field boundary as the chosen text; without one, the separator is
// cleaned away as before.
TEST(PlanTest, GroupSeparatorsAreReplacedBeforeCleaning) {
  // The literal is split after each \x1d because the digits that follow would otherwise be read as
  // part of the hex escape.
  const std::string gs1 =
      "0104012345678901\x1d"
      "1721123110ABC123\x1d";
  struct Case {
    std::string with;
    std::string typed;
  } cases[] = {
      {"", "01040123456789011721123110ABC123"},
      {"|", "0104012345678901|1721123110ABC123|"},
      {"<GS>", "0104012345678901<GS>1721123110ABC123<GS>"},
  };
  for (const auto& c : cases) {
    // The replacement works in place, so each row starts from its own copy.
    std::string code = gs1;
    Steps steps;
    // This has to run before Plan, whose cleaning drops the separator as a control character. With
    // "|" the code becomes 0104012345678901|1721123110ABC123|, and with an empty text the two
    // parts simply join.
    ReplaceGroupSeparators(code, steps, c.with);
    EXPECT_EQ(Preview(Plan(code, steps)), c.typed) << c.with;
    // The formatting list's texts too.
    std::string code2 = "x";
    // There is a text step here, so the code x is not typed and the result shows only the
    // replacement inside the steps.
    Steps withSteps{text("A\x1d"
                         "B"),
                    enter()};
    ReplaceGroupSeparators(code2, withSteps, c.with);
    EXPECT_EQ(Plan(code2, withSteps), (Steps{text("A" + c.with + "B"), enter()})) << c.with;
  }
  // The overload for a single string returns the result. Each separator is replaced on its own:
  // two in a row give two dashes, so an empty field between them stays visible.
  EXPECT_EQ(ReplaceGroupSeparators("a\x1d\x1d"
                                   "b",
                                   "-"),
            "a--b");
  EXPECT_EQ(ReplaceGroupSeparators("", "-"), "");
}

TEST(PlanTest, PreviewRendersEveryKind) {
  EXPECT_EQ(Preview({tab(), text("x")}), "\u21E5 x");  // leading tab: arrow first, no space
  EXPECT_EQ(Preview({text("x"), tab()}), "x \u21E5");
  // A step of unknown kind adds nothing even when it carries a V, and the ideographic space at the
  // end is trimmed like an ordinary one.
  EXPECT_EQ(Preview({sent("other", "ignored"), text(" a\u3000")}), "a");
  EXPECT_EQ(Preview({}), "");
}

TEST(FilterTest, CleanAndStripControl) {
  struct Case {
    // Both filters drop control characters, U+FFFD and bytes that are not valid UTF-8. Clean also
    // trims white space, Unicode kinds included, from both ends, while strip keeps it, so the two
    // columns differ just where a row has outer white space.
    std::string in, clean, strip;
  };
  // For a malformed sequence the bad bytes go and the valid character after them stays: A, E2 82,
  // B gives AB. Some literals are split because B would otherwise be taken as another hex digit.
  const Case cases[] = {
      {"  A B  ", "A B", "  A B  "},
      {"\tA\r\nB\x1F\x7F", "AB", "AB"},
      {"\u00A0\u2003A\u3000\u205F", "A", "\u00A0\u2003A\u3000\u205F"},  // Unicode white space
      {"\u0085A\u0085", "A", "A"},                                      // C1 controls are dropped,
      {"A\u0080\u009B\u009FB", "AB", "AB"},                             // the CSI U+009B too
      {"\u00A0A\u00A0", "A", "\u00A0A\u00A0"},  // the first character after them stays
      {"A\u007E\u00A1B", "A\u007E\u00A1B", "A\u007E\u00A1B"},  // and the ones around them
      {"A\u200BB ", "A\u200BB", "A\u200BB "},  // zero-width space is not white space
      {"A\uFFFDB", "AB", "AB"},                // literal replacement character
      {"A\xE2\x82"
       "B",
       "AB", "AB"},  // sequence cut short
      {"A\xC0\xAF"
       "B",
       "AB", "AB"},  // overlong "/"
      {"A\xED\xA0\x80"
       "B",
       "AB", "AB"},  // surrogate
      {"A\xF4\x90\x80\x80"
       "B",
       "AB", "AB"},  // beyond U+10FFFF
      {"\x80\xFF", "", ""},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC"},                // a valid 3-byte character
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80 "},  // above U+FFFF
      {std::string("A\0B", 3), "AB", "AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(Clean(c.in), c.clean);
    EXPECT_EQ(stripControl(c.in), c.strip);
  }
}

TEST(FilterTest, CleanLabelAlsoDropsWhatReordersOrBreaksTheLine) {
  struct Case {
    const char* name;
    std::string in, label;
  };
  // Beyond what Clean drops, a label loses U+061C, U+200E, U+200F, U+2028 to U+202E and U+2066 to
  // U+2069. The neighbours row holds the characters just outside these ranges, so a bound that is
  // off by one fails there. Trimming comes last: in the controls row the space after U+0001
  // reaches the start only once that control is gone.
  const Case cases[] = {
      {"plain", "Anna's iPhone", "Anna's iPhone"},
      {"right-to-left override", "Checked: \u202Ewolla sserP\u202C", "Checked: wolla sserP"},
      {"every embedding and override", "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef", "abcdef"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "abc"},
      {"marks", "a\u200Eb\u200Fc\u061Cd", "abcd"},
      {"line and paragraph separators", "line 1\u2028line 2\u2029", "line 1line 2"},
      {"controls as in Clean", "\x01 a\u0085b\u009B \x7F", "ab"},
      {"trimmed after dropping", "\u202E  name  \u202C", "name"},
      // Letters of right-to-left scripts are what the phone wrote, so they stay; so do the
      // joiners that emoji sequences are made of, and the characters next to the dropped range.
      {"Hebrew and Arabic letters", "\u05D0\u05D1 \u0627\u0644", "\u05D0\u05D1 \u0627\u0644"},
      {"emoji with joiner", "\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB"},
      {"neighbours", "\u061B\u061D\u200D\u2010\u2027\u202F\u2065\u206A",
       "\u061B\u061D\u200D\u2010\u2027\u202F\u2065\u206A"},
      {"invalid bytes",
       "a\xFF\xE2\x80"
       "b",
       "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanLabel(c.in), c.label);
  }
  // What a keystroke plan keeps of the same text: the bidirectional controls are typed as
  // sent (a code may be right-to-left text), the controls are not.
  EXPECT_EQ(Clean("\u202Eab\u0085\x01"), "\u202Eab");
}

TEST(FilterTest, CutUTF8EndsAtACharacter) {
  // Three bytes long, so limits that fall inside it can be tried one by one.
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(CutUTF8("abc", 3), "abc");
  EXPECT_EQ(CutUTF8("abcd", 3), "abc");
  EXPECT_EQ(CutUTF8("", 0), "");
  EXPECT_EQ(CutUTF8("a" + euro, 1), "a");
  // The limit is in bytes. Two or three bytes of "a" plus the euro sign would end inside the sign,
  // so the cut moves back to after the a; at four bytes the sign fits whole.
  EXPECT_EQ(CutUTF8("a" + euro, 2), "a");
  EXPECT_EQ(CutUTF8("a" + euro, 3), "a");
  EXPECT_EQ(CutUTF8("a" + euro, 4), "a" + euro);
  // Five of six bytes hold one complete sign, so three bytes remain. When not even the first
  // character fits, the result is empty.
  EXPECT_EQ(CutUTF8(euro + euro, 5), euro);
  EXPECT_EQ(CutUTF8("\xF0\x9F\x98\x80", 3), "");
}

TEST(ValidateTest, LimitsAndMessages) {
  const std::string bad = "\xFF";
  // 32 steps are the most that pass. Enters are used because they add no text and so cannot run
  // into the text limit first.
  const Steps max32(32, enter());
  Steps max33 = max32;
  max33.push_back(sent("nope"));  // the count fails before any step is looked at
  // The text limit is on the sum over the text steps: 4096 and 4096 make exactly 8192, and the
  // enter between them counts nothing. One byte more in the second text gives 8193.
  const Steps text8192 = {text(std::string(4096, 'a')), enter(), text(std::string(4096, 'b'))};
  const Steps text8193 = {text(std::string(4096, 'a')), text(std::string(4097, 'b'))};
  // The unknown step comes after the text is already too long, yet it is the one reported: the sum
  // is judged after the steps have been walked.
  Steps longThenUnknown = text8193;
  longThenUnknown.push_back(sent("beep"));

  struct Case {
    std::string name;
    std::string code;
    Steps steps;
    std::string want;  // empty: passes
  };
  // The rows fix the order of the checks: the code's length, its UTF-8, the number of steps, then
  // each step in turn, and last the total text. That order decides which message the phone gets
  // when several things are wrong.
  const Case cases[] = {
      {"code 4096 bytes", std::string(4096, 'x'), {}, ""},
      {"code 4097 bytes", std::string(4097, 'x'), {}, "code too long"},
      {"length before UTF-8", std::string(4097, '\xFF'), {}, "code too long"},
      {"code 4096 bytes of 4-byte chars",
       [] {
         // 1024 characters of 4 bytes each make exactly 4096 bytes, the largest code that passes.
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       {},
       ""},
      {"code bad UTF-8", "12" + bad, {}, "code is not UTF-8"},
      {"code cut short", "\xE2\x82", {}, "code is not UTF-8"},
      {"code literal U+FFFD", "\uFFFD", {}, ""},
      {"code bad before steps", bad, max33, "code is not UTF-8"},
      {"32 steps", "1", max32, ""},
      {"33 steps", "1", max33, "too many steps"},
      {"text 8192 bytes", "1", text8192, ""},
      {"text 8193 bytes", "1", text8193, "text too long"},
      {"unknown after over-long text", "1", longThenUnknown, "unknown step beep"},
      {"text bad UTF-8", "1", {text("a" + bad)}, "text is not UTF-8"},
      {"first failing step wins", "1", {sent("x"), text(bad)}, "unknown step x"},
      {"bad text before unknown", "1", {text(bad), sent("x")}, "text is not UTF-8"},
      {"tab V not examined",
       "1",
       {{StepKind::kTab, bad}, {StepKind::kEnter, std::string(9000, 'v')}},
       ""},
      {"empty kind", "1", {sent("", "v")}, "unknown step "},
      {"kinds are case-sensitive", "1", {sent("Enter")}, "unknown step Enter"},
      {"kind as sent", "1", {sent("te xt")}, "unknown step te xt"},
      {"empty code and steps", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> err = Validate(c.code, c.steps);
    // A pass is turned into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(err ? std::string() : err.error().message, c.want);
  }
}

TEST(StepJsonTest, ReadsStepsLikeEveryRequestBody) {
  struct Case {
    std::string json;
    bool ok;
    // Compared only when ok is true. A null or an empty object in the list still yields a step,
    // equal to a default one, whereas a null in place of the whole list gives no steps at all.
    Steps want;
  };
  const Case cases[] = {
      {R"([{"t":"text","v":"A"},{"t":"enter"}])", true, {text("A"), enter()}},
      {R"([{"T":"tab","V":"x","extra":[1,2]}])",
       true,
       {{StepKind::kTab, "x"}}},  // any case, unknown ignored
      {R"([{"t":"text","v":null}, null, {}])", true, {{StepKind::kText, ""}, {}, {}}},
      {"null", true, {}},
      {"[]", true, {}},
      {R"([{"t":1}])", false, {}},
      {R"([{"t":"text","v":["A"]}])", false, {}},
      {R"(["enter"])", false, {}},
      {R"({"t":"enter"})", false, {}},
      {R"("steps")", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<json::Json> j = json::Parse(c.json);
    // Each text is valid JSON, so a refusal in this table comes from ReadSteps and not from the
    // parser.
    ASSERT_TRUE(j.has_value());
    Result<Steps> got = ReadSteps(*j);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      // The printed form comes first for a readable failure; the comparison after it is the exact
      // one.
      EXPECT_EQ(printable(*got), printable(c.want));
      EXPECT_EQ(*got, c.want);
    } else {
      // One wrong element refuses the whole list, and the message is the same whatever was wrong
      // with it.
      EXPECT_EQ(got.error().message, "bad step");
    }
  }
}

TEST(StepJsonTest, InvalidBytesArriveAsReplacementAndAreNotTyped) {
  // The JSON reader turns a bad byte into U+FFFD, so the text passes Validate and the
  // character is dropped when planned.
  Result<json::Json> j = json::Parse(
      "[{\"t\":\"text\",\"v\":\"A\xFF"
      "B\"}]");
  ASSERT_TRUE(j.has_value());
  Result<Steps> steps = ReadSteps(*j);
  ASSERT_TRUE(steps.has_value());
  EXPECT_TRUE(Validate("1", *steps));
  EXPECT_THAT(Plan("1", *steps), ElementsAre(text("AB")));
}

TEST(StepJsonTest, WritesVOnlyWhenSet) {
  // A step without a V is written without the member, not with an empty string.
  EXPECT_EQ(json::Dump(ToJson(enter())), R"({"t":"enter"})");
  EXPECT_EQ(json::Dump(ToJson(text("<a>"))), R"({"t":"text","v":"\u003ca\u003e"})");
  EXPECT_EQ(json::Dump(ToJson(sent("Tab", "x"))), R"({"t":"Tab","v":"x"})");
}

// Only the three exact lower-case words name a kind; anything else is kept as sent, so the
// refusal quotes it and writing it back gives what arrived.
TEST(StepJsonTest, KindWordsBothWays) {
  struct Case {
    std::string word;
    StepKind kind;
  };
  // The last row is a four-character string that ends in a zero byte. It needs the explicit
  // length, and it must not pass for tab, so the word is compared in full and not as a C string.
  const Case cases[] = {
      {"text", StepKind::kText},      {"enter", StepKind::kEnter},
      {"tab", StepKind::kTab},        {"", StepKind::kUnknown},
      {"Text", StepKind::kUnknown},   {"tab ", StepKind::kUnknown},
      {"return", StepKind::kUnknown}, {std::string("tab\0", 4), StepKind::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(StepKindFrom(c.word), c.kind);
    Step s = sent(c.word, "v");
    EXPECT_EQ(s.T, c.kind);
    EXPECT_EQ(KindName(s), c.word);
    // SentKind is filled for unknown kinds alone. A known kind leaves it empty, so a step that was
    // read equals one built in code.
    EXPECT_EQ(s.SentKind, c.kind == StepKind::kUnknown ? c.word : "");
    // The unknown kind has no word of its own: ToString gives an empty string for it, and just
    // KindName can return what was sent.
    if (c.kind != StepKind::kUnknown) {
      EXPECT_EQ(ToString(c.kind), c.word);
    }
  }
  EXPECT_EQ(ToString(StepKind::kUnknown), "");
}

TEST(FakeTyperTest, RecordsCallsAndFailsOnRequest) {
  FakeTyper typer;
  // The calls go through the base interface, as they do for code that is handed a Typer.
  Typer& t = typer;
  EXPECT_TRUE(t.Type({text("a")}, 5));
  // Set until Succeed is called. The failing call is recorded like the others, which is why three
  // calls are counted below.
  typer.FailWith("no permission");
  Result<void> err = t.Type({enter()}, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "no permission");
  typer.Succeed();
  // A call from another thread must be recorded too. The join comes before the calls are read, so
  // the third one is sure to be there.
  std::thread other([&] { EXPECT_TRUE(t.Type({tab()}, -1)); });
  other.join();

  auto calls = typer.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].plan, Steps{text("a")});
  EXPECT_EQ(calls[0].keyDelayMs, 5);
  EXPECT_EQ(calls[2].keyDelayMs, -1);
  // Typed gives one preview per call, so a lone enter and a lone tab appear as their arrows.
  EXPECT_THAT(typer.Typed(), ElementsAre("a", "\u23CE", "\u21E5"));
}

TEST(PlanScanTest, LimitsHoldAfterGroupSeparatorsAreReplaced) {
  // Each separator grows from 1 byte to 16, so 256 of them reach the code limit of 4096 exactly
  // and 257 give 4112. For the texts, 512 separators make 8192 bytes and 513 make 8208.
  const std::string sep(16, '-');
  auto gs = [](size_t n) { return std::string(n, '\x1d'); };
  struct Case {
    std::string name;
    std::string code;
    Steps steps;
    std::string with;
    std::string want;  // empty: planned
  } cases[] = {
      {"code 4096 once replaced", gs(256), {}, sep, ""},
      {"code 4112 once replaced", gs(257), {}, sep, "code too long"},
      {"4096 separators", gs(4096), {}, sep, "code too long"},
      {"no replacement: dropped", gs(4096), {}, "", ""},
      {"text 8192 once replaced", "x", {text(gs(256)), enter(), text(gs(256))}, sep, ""},
      {"text 8208 once replaced", "x", {text(gs(256)), text(gs(257))}, sep, "text too long"},
      // Only typed text counts: a code with steps is not typed, but it is still bounded.
      {"code with steps", gs(300), {text("a")}, sep, "code too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is within the limits as sent, so an error from PlanScan can come only from the
    // growth caused by the replacement.
    ASSERT_TRUE(Validate(c.code, c.steps)) << "passes on arrival";
    auto plan = PlanScan(c.code, c.steps, c.with);
    EXPECT_EQ(plan ? "" : plan.error().message, c.want);
  }
  EXPECT_EQ(*PlanScan("a\x1d"
                      "b",
                      {}, "<GS>"),
            (Steps{text("a<GS>b")}));
  // With an empty replacement the separator is still dropped, so the two halves are typed as one
  // text.
  EXPECT_EQ(*PlanScan("a\x1d"
                      "b",
                      {}, ""),
            (Steps{text("ab")}));
}

TEST(ScheduledTimeTest, CharactersByTheDelayOrTwoMillisecondsPerEightKeysByTwentyFive) {
  using std::chrono::milliseconds;
  // Two of these are 6 bytes but 2 characters, so at a delay of 15 they take 30 ms and not 90.
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    Steps plan;
    int delay;
    milliseconds want;
  } cases[] = {
      {{}, 0, milliseconds(0)},
      {{text(std::string(7, 'a'))}, 0, milliseconds(0)},
      {{text(std::string(8, 'a'))}, 0, milliseconds(2)},
      {{text(std::string(8192, 'a'))}, 0, milliseconds(2048)},
      {{text(std::string(4, 'a')), enter(), text(std::string(4, 'b'))}, 0, milliseconds(27)},
      {{text(euro + euro)}, 15, milliseconds(30)},  // characters, not bytes
      {{text("abc"), tab(), enter()}, 100, milliseconds(350)},
      {{text(std::string(2000, '7'))}, 15, milliseconds(30000)},
      {{text("a")}, -3, milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Preview(c.plan).substr(0, 20) + " at " + std::to_string(c.delay));
    EXPECT_EQ(ScheduledTime(c.plan, c.delay), c.want);
  }
  // The limit equals the row of 2000 characters at 15 ms each.
  EXPECT_EQ(kMaxTypingTime, milliseconds(30000));
}

TEST(KeystrokesTest, CountsCharactersAndKeysAndHeadCutsAfterThem) {
  // Seven keystrokes: a, the euro sign, b, tab, the emoji, z and enter. Multi-byte characters
  // count once.
  const Steps plan = {text("a\xE2\x82\xAC"
                           "b"),
                      tab(), text("\xF0\x9F\x98\x80z"), enter()};
  EXPECT_EQ(Keystrokes(plan), 7u);
  // An unknown step is never typed, so its V does not count.
  EXPECT_EQ(Keystrokes({sent("beep", "xyz")}), 0u);
  // Cutting at zero gives an empty list, not a list with an empty text step.
  EXPECT_EQ(Head(plan, 0), Steps{});
  // The cut falls inside the first text after two characters, which is four bytes, so the sign
  // stays whole.
  EXPECT_EQ(Head(plan, 2), (Steps{text("a\xE2\x82\xAC")}));
  EXPECT_EQ(Head(plan, 4), (Steps{text("a\xE2\x82\xAC"
                                       "b"),
                                  tab()}));
  // Three characters and the tab use four of the five, which leaves one for the next text: the
  // emoji is kept and the z is cut.
  EXPECT_EQ(Head(plan, 5), (Steps{text("a\xE2\x82\xAC"
                                       "b"),
                                  tab(), text("\xF0\x9F\x98\x80")}));
  EXPECT_EQ(Head(plan, 7), plan);
  // A count beyond the end returns the plan unchanged, so callers need not clamp it.
  EXPECT_EQ(Head(plan, 99), plan);
  // One character is worded in the singular and larger counts in the plural; the reason follows
  // the colon as given.
  EXPECT_EQ(StoppedMessage({.Whole = false, .Count = 1, .Why = "x", .Window = {}}),
            "Typing stopped after 1 character: x");
  EXPECT_EQ(
      StoppedMessage({.Whole = false, .Count = 250, .Why = "typing was paused", .Window = {}}),
      "Typing stopped after 250 characters: typing was paused");
}

// A typer that cannot stop types the whole plan and says so.
TEST(TyperTest, TheDefaultTypeUntilTypesTheWholePlan) {
  // Overrides Type alone, so the TypeUntil called below is the one from the base class.
  struct Whole : Typer {
    int calls = 0;
    Result<void> Type(const Steps&, int) override {
      ++calls;
      return {};
    }
  } whole;
  // The callback gives a reason to stop from the very first call, and a plan typed to its end
  // shows that the default does not act on it.
  auto r = whole.TypeUntil({text("ab"), enter()}, 0, [] { return std::string("stop"); });
  ASSERT_TRUE(r.has_value());
  // The count is in keystrokes, two characters and one enter, and Why stays empty because nothing
  // was stopped.
  EXPECT_EQ(*r, (Progress{.Whole = true, .Count = 3, .Why = {}, .Window = {}}));
  // The plan is passed on in a single call to Type, not split into pieces.
  EXPECT_EQ(whole.calls, 1);
}

}  // namespace
}  // namespace tl::format
