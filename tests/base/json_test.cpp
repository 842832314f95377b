/*
 * Pins down how JSON is written, parsed and read into typed fields. Writing escapes markup and
 * repairs bad UTF-8, and parsing repairs text the same way but refuses broken syntax. A Reader
 * then copies members into variables through chained Get calls, and its ok() is checked after the
 * chain because it reports on all of them together.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tl::json {
namespace {

// U+FFFD in UTF-8: three bytes that stand in for a single bad one.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(JsonDumpTest, EscapesMarkupAndLineSeparators) {
  // Json orders members by key, and '<' (0x3C) sorts before 'a' (0x61), so the second member here
  // is written first.
  Json v = {{"a", "<b>&</b>"}, {"<k>", "\xE2\x80\xA8\xE2\x80\xA9"}, {"c", "\n\t\x01\"\\"}};
  EXPECT_EQ(Dump(v), R"({"\u003ck\u003e":"\u2028\u2029","a":"\u003cb\u003e\u0026\u003c/b\u003e",)"
                     R"("c":"\n\t\u0001\"\\"})");
  // Read back, the escapes give the original characters.
  EXPECT_EQ(*Parse(Dump(v)), v);
}

TEST(JsonDumpTest, IndentsAndKeepsRecordOrder) {
  Ordered o = Ordered::object();
  o["z"] = 1;
  o["a"] = Ordered::array({true, nullptr});
  o["m"] = Ordered::object();
  o["e"] = Ordered::array();
  EXPECT_EQ(Dump(o, 2),
            "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"m\": {},\n  \"e\": []\n}");
  Json sorted = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(Dump(sorted), R"({"a":2,"z":1})");
}

// One replacement per bad byte, not per broken sequence: in a, E2, 82, z the sequence lacks its
// third byte, so E2 and 82 give one each and z survives. The literal with FF is split before b
// because b is a hex digit and would join the escape.
TEST(JsonDumpTest, ReplacesEachBadByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + kFFFD + "b"},
      {"a\xE2\x82z", "a" + kFFFD + kFFFD + "z"},            // cut-off 3-byte sequence
      {"\xF0\x9F\x98", kFFFD + kFFFD + kFFFD},              // cut off at the end
      {"\xC0\xAF", kFFFD + kFFFD},                          // overlong
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.want) << c.in;
    EXPECT_EQ(Dump(Json(c.in)), "\"" + c.want + "\"") << c.in;
    EXPECT_EQ(Dump(Ordered::array({c.in})), "[\"" + c.want + "\"]") << c.in;
  }
  EXPECT_EQ(Dump(Json("<\xFF>")), "\"\\u003c" + kFFFD + "\\u003e\"");
  // Keys too, and nested values: never refused, never thrown.
  Json v = {{"k\xFF", {{"x", Json::array({"\xFE"})}}}};
  EXPECT_EQ(Dump(v), "{\"k" + kFFFD + "\":{\"x\":[\"" + kFFFD + "\"]}}");
}

TEST(JsonParseTest, ReadsBadBytesAsReplacementAndRefusesNonJson) {
  // FF gives one replacement and the cut-off pair E2 82 gives two, hence three after the a.
  auto v = Parse("{\"s\":\"a\xFF\xE2\x82\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["s"], "a" + kFFFD + kFFFD + kFFFD);
  for (const char* bad : {"", "{", "{} x", "[1,]", "{'a':1}", "nul"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid json");
  }
  // ParseFirst accepts text after the first value, which Parse refuses above, but that value must
  // still be complete.
  auto first = ParseFirst("{\"a\":1} trailing");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(ParseFirst("{\"a\":"));
}

TEST(JsonReaderTest, MatchesNamesWithoutCasePreferringExact) {
  // "Name" sorts before "name", so a search that took the first match regardless of case would
  // return x instead of y.
  Json v = *Parse(R"({"PORT": 7, "Name": "x", "name": "y", "FLAG": true})");
  int port = 0;
  std::string name;
  bool flag = false;
  Reader r(v);
  r.Get("port", port).Get("name", name).Get("flag", flag);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(port, 7);
  EXPECT_EQ(name, "y");
  EXPECT_TRUE(flag);
}

TEST(JsonReaderTest, NullAndAbsentLeaveTheField) {
  Json v = *Parse(R"({"n": null, "s": null, "t": null})");
  // The starting values differ from zero and empty, so a Get that reset its field on null would
  // show.
  int n = 5;
  std::string s = "keep";
  Time t = Time::FromUnix(1);
  Reader r(v);
  r.Get("n", n).Get("s", s).Get("t", t).Get("missing", n);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(n, 5);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(t, Time::FromUnix(1));
  // Null reads like an object without members; an array or a text cannot be read as a record at
  // all.
  EXPECT_TRUE(Reader(Json(nullptr)).ok());
  EXPECT_FALSE(Reader(Json::array()).ok());
  EXPECT_FALSE(Reader(Json("text")).ok());
}

TEST(JsonReaderTest, WrongTypesAndFractionsMakeItUnreadable) {
  struct Case {
    const char* json;
    const char* why;
  } cases[] = {
      {R"({"i": 1.5})", "fraction"},
      {R"({"i": 1.0})", "fraction written out"},
      {R"({"i": 1e2})", "exponent"},
      {R"({"i": "1"})", "text for an integer"},
      {R"({"i": true})", "boolean for an integer"},
      {R"({"i": 2147483648})", "above int32"},
      {R"({"i": -2147483649})", "below int32"},
      {R"({"u": -1})", "negative unsigned"},
      {R"({"l": 18446744073709551615})", "above int64"},
      {R"({"s": 1})", "number for text"},
      {R"({"s": ["a"]})", "array for text"},
      {R"({"b": 0})", "number for a boolean"},
      {R"({"b": "true"})", "text for a boolean"},
      {R"({"t": 0})", "number for a time"},
      {R"({"t": "2024-01-02"})", "not RFC 3339"},
  };
  // Each case holds a single member and absent ones do no harm, so only the Get for that member
  // can make ok() false.
  for (const auto& c : cases) {
    Json v = *Parse(c.json);
    int i = 0;
    uint32_t u = 0;
    int64_t l = 0;
    std::string s;
    bool b = false;
    Time t;
    Reader r(v);
    r.Get("i", i).Get("u", u).Get("l", l).Get("s", s).Get("b", b).Get("t", t);
    EXPECT_FALSE(r.ok()) << c.why;
  }
}

TEST(JsonReaderTest, ReadsIntegerLimits) {
  Json v = *Parse(R"({"a": 2147483647, "b": -2147483648, "c": 9223372036854775807, "d": -0})");
  // d starts at 1 so that reading -0 visibly changes it to 0.
  int a = 0, b = 0, d = 1;
  int64_t c = 0;
  Reader r(v);
  r.Get("a", a).Get("b", b).Get("c", c).Get("d", d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(a, 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, and the minus sign is applied
  // only after the literal has its type.
  EXPECT_EQ(b, -2147483647 - 1);
  EXPECT_EQ(c, INT64_MAX);
  EXPECT_EQ(d, 0);
}

}  // namespace
}  // namespace tl::json
