#include "format/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "format/fake_typer.h"

namespace tl::format {
namespace {

using ::testing::ElementsAre;

Step text(std::string v) { return {"text", std::move(v)}; }
Step enter() { return {"enter", ""}; }
Step tab() { return {"tab", ""}; }

std::string printable(const Steps& plan) {
  std::string out;
  for (const Step& s : plan) out += "[" + s.T + (s.V.empty() ? "" : ":" + s.V) + "]";
  return out;
}

TEST(PlanTest, WorkedExamples) {
  struct Case {
    std::string code;
    Steps steps;
    Steps plan;
    std::string preview;
  };
  const Case cases[] = {
      {"  ABC\r\n", {}, {text("ABC")}, "ABC"},
      {"123", {text("PRE-"), text("123"), enter()}, {text("PRE-123"), enter()}, "PRE-123 \u23CE"},
      {"123", {text("A"), tab(), text("B"), enter()}, {text("A"), tab(), text("B"), enter()},
       "A \u21E5 B \u23CE"},
      {"123", {enter()}, {enter()}, "\u23CE"},
      {"123", {text("\r\n")}, {text("123")}, "123"},
      {"", {}, {}, ""},
      // Beyond the worked examples: what Plan drops and how it falls back.
      {" \t\x01\x7F ", {}, {}, ""},                                  // only controls and spaces
      {"123", {text("\x01"), text("")}, {text("123")}, "123"},       // texts clean to nothing
      {"123", {{"tab", "\xFF junk"}}, {tab()}, "\u21E5"},            // V of a tab is dropped
      {"123", {{"enter", "x"}, text("a"), text(""), text("b")},     // merge across empty text
       {enter(), text("ab")}, "\u23CEab"},
      {"123", {text(" x "), text(" y ")}, {text(" x  y ")}, "x  y"},  // spaces inside texts kept
      {"123", {text("a"), {"Enter", ""}, text("b")}, {text("ab")}, "ab"},  // unknown kinds add nothing
      {"123", {{"bogus", ""}}, {text("123")}, "123"},
      {" \xF0\x9F\x93\xA6 ", {}, {text("\xF0\x9F\x93\xA6")}, "\xF0\x9F\x93\xA6"},  // emoji
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.code) + " " + printable(c.steps));
    Steps plan = Plan(c.code, c.steps);
    EXPECT_EQ(printable(plan), printable(c.plan));
    EXPECT_EQ(Preview(plan), c.preview);
  }
}

TEST(PlanTest, PreviewRendersEveryKind) {
  EXPECT_EQ(Preview({tab(), text("x")}), "\u21E5 x");  // leading tab: arrow first, no space
  EXPECT_EQ(Preview({text("x"), tab()}), "x \u21E5");
  EXPECT_EQ(Preview({{"other", "ignored"}, text(" a\u3000")}), "a");
  EXPECT_EQ(Preview({}), "");
}

TEST(FilterTest, CleanAndStripControl) {
  struct Case {
    std::string in, clean, strip;
  };
  const Case cases[] = {
      {"  A B  ", "A B", "  A B  "},
      {"\tA\r\nB\x1F\x7F", "AB", "AB"},
      {"\u00A0\u2003A\u3000\u205F", "A", "\u00A0\u2003A\u3000\u205F"},  // Unicode white space
      {"\u0085A\u0085", "A", "\u0085A\u0085"},                           // C1: kept, but is white space
      {"A\u0080\u009FB", "A\u0080\u009FB", "A\u0080\u009FB"},            // other C1 controls pass
      {"A\u200BB ", "A\u200BB", "A\u200BB "},                            // zero-width space is not white space
      {"A\uFFFDB", "AB", "AB"},                                          // literal replacement character
      {"A\xE2\x82" "B", "AB", "AB"},                                     // sequence cut short
      {"A\xC0\xAF" "B", "AB", "AB"},                                     // overlong "/"
      {"A\xED\xA0\x80" "B", "AB", "AB"},                                 // surrogate
      {"A\xF4\x90\x80\x80" "B", "AB", "AB"},                             // beyond U+10FFFF
      {"\x80\xFF", "", ""},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC"},                  // a valid 3-byte character
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80 "},    // above U+FFFF
      {std::string("A\0B", 3), "AB", "AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(Clean(c.in), c.clean);
    EXPECT_EQ(stripControl(c.in), c.strip);
  }
}

TEST(ValidateTest, LimitsAndMessages) {
  const std::string bad = "\xFF";
  const Steps max32(32, enter());
  Steps max33 = max32;
  max33.push_back({"nope", ""});  // the count fails before any step is looked at
  const Steps text8192 = {text(std::string(4096, 'a')), enter(), text(std::string(4096, 'b'))};
  const Steps text8193 = {text(std::string(4096, 'a')), text(std::string(4097, 'b'))};
  Steps longThenUnknown = text8193;
  longThenUnknown.push_back({"beep", ""});

  struct Case {
    std::string name;
    std::string code;
    Steps steps;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {"code 4096 bytes", std::string(4096, 'x'), {}, ""},
      {"code 4097 bytes", std::string(4097, 'x'), {}, "code too long"},
      {"length before UTF-8", std::string(4097, '\xFF'), {}, "code too long"},
      {"code 4096 bytes of 4-byte chars", [] {
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(), {}, ""},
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
      {"first failing step wins", "1", {{"x", ""}, text(bad)}, "unknown step x"},
      {"bad text before unknown", "1", {text(bad), {"x", ""}}, "text is not UTF-8"},
      {"tab V not examined", "1", {{"tab", bad}, {"enter", std::string(9000, 'v')}}, ""},
      {"empty kind", "1", {{"", "v"}}, "unknown step "},
      {"kinds are case-sensitive", "1", {{"Enter", ""}}, "unknown step Enter"},
      {"kind as sent", "1", {{"te xt", ""}}, "unknown step te xt"},
      {"empty code and steps", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaybeError err = Validate(c.code, c.steps);
    EXPECT_EQ(err ? err->message : "", c.want);
  }
}

TEST(StepJsonTest, ReadsStepsLikeEveryRequestBody) {
  struct Case {
    std::string json;
    bool ok;
    Steps want;
  };
  const Case cases[] = {
      {R"([{"t":"text","v":"A"},{"t":"enter"}])", true, {text("A"), enter()}},
      {R"([{"T":"tab","V":"x","extra":[1,2]}])", true, {{"tab", "x"}}},  // any case, unknown ignored
      {R"([{"t":"text","v":null}, null, {}])", true, {{"text", ""}, {}, {}}},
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
    ASSERT_TRUE(j.has_value());
    Result<Steps> got = ReadSteps(*j);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(printable(*got), printable(c.want));
    } else {
      EXPECT_EQ(got.error().message, "bad step");
    }
  }
}

TEST(StepJsonTest, InvalidBytesArriveAsReplacementAndAreNotTyped) {
  // The JSON reader turns a bad byte into U+FFFD, so the text passes Validate and the
  // character is dropped when planned.
  Result<json::Json> j = json::Parse("[{\"t\":\"text\",\"v\":\"A\xFF" "B\"}]");
  ASSERT_TRUE(j.has_value());
  Result<Steps> steps = ReadSteps(*j);
  ASSERT_TRUE(steps.has_value());
  EXPECT_FALSE(Validate("1", *steps).has_value());
  EXPECT_THAT(Plan("1", *steps), ElementsAre(text("AB")));
}

TEST(StepJsonTest, WritesVOnlyWhenSet) {
  EXPECT_EQ(json::Dump(ToJson(enter())), R"({"t":"enter"})");
  EXPECT_EQ(json::Dump(ToJson(text("<a>"))), R"({"t":"text","v":"\u003ca\u003e"})");
}

TEST(FakeTyperTest, RecordsCallsAndFailsOnRequest) {
  FakeTyper typer;
  Typer& t = typer;
  EXPECT_FALSE(t.Type({text("a")}, 5).has_value());
  typer.FailWith("no permission");
  MaybeError err = t.Type({enter()}, 0);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "no permission");
  typer.Succeed();
  std::thread other([&] { EXPECT_FALSE(t.Type({tab()}, -1).has_value()); });
  other.join();

  auto calls = typer.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].plan, Steps{text("a")});
  EXPECT_EQ(calls[0].keyDelayMs, 5);
  EXPECT_EQ(calls[2].keyDelayMs, -1);
  EXPECT_THAT(typer.Typed(), ElementsAre("a", "\u23CE", "\u21E5"));
}

}  // namespace
}  // namespace tl::format
