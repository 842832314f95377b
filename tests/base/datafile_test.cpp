// Reading data files as hostile: bounded JSON, the kinds of read failure, and setting a file
// that cannot be used aside without ever replacing an earlier copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/gcc_restrict.h"
#include "base/json.h"
#include "support/temp_dir.h"
#include "support/without_override.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using tl::testing::TempDir;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParseBoundedTest, HostileShapesAreRefusedAndGoodOnesRead) {
  const json::Limits limits{.maxDepth = 4, .maxMembers = 3, .maxElements = 5, .maxValues = 50};
  // g++ 12 -O3 warns falsely of an overlapping copy in this table (base/gcc_restrict.h).
  TL_GCC_FALSE_RESTRICT_BEGIN
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"deep", repeat("[", 5) + repeat("]", 5), "nested too deep"},
      {"deep objects", repeat("{\"a\":", 5) + "1" + repeat("}", 5), "nested too deep"},
      {"as deep as allowed", repeat("[", 4) + repeat("]", 4), ""},
      {"many members", R"({"a":1,"b":2,"c":3,"d":4})", "an object with too many members"},
      {"a member named again", R"({"a":1,"b":2,"c":3,"a":4})", ""},
      {"many values", "[" + repeat("[0,0,0,0],", 12) + "[0]]", "too many values"},
      {"not JSON", "[1,", "invalid json"},
      {"trailing bytes", "[1] x", "invalid json"},
      {"empty", "", "invalid json"},
  };
  TL_GCC_FALSE_RESTRICT_END
  for (const Case& c : cases) {
    auto r = json::ParseBounded(c.text, limits);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.name;
  }
  auto again = json::ParseBounded(R"({"a":1,"b":2,"c":3,"a":[4]})", limits);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value, json::Json::parse(R"({"a":[4],"b":2,"c":3})"));
}

// A long list keeps its newest (last) elements and says how many were dropped; what was
// dropped does not count against the values held.
TEST(ParseBoundedTest, ALongListKeepsItsNewestElements) {
  const json::Limits limits{.maxDepth = 4, .maxMembers = 8, .maxElements = 3, .maxValues = 20};
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) text += (i ? ",[" : "[") + std::to_string(i) + ",0]";
  text += "]";
  auto r = json::ParseBounded(text, limits);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->value, json::Json::parse("[[997,0],[998,0],[999,0]]"));
  EXPECT_EQ(r->dropped, 997u);
  auto inner = json::ParseBounded(R"({"list":[1,2,3,4],"x":[5]})", limits);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->value, json::Json::parse(R"({"list":[2,3,4],"x":[5]})"));
  EXPECT_EQ(inner->dropped, 1u);
}

TEST(ParseBoundedTest, BadBytesInStringsAreReplacedAsByParse) {
  std::string text =
      "[\"a\xff"
      "b\"]";
  auto r = json::ParseBounded(text, json::Limits{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, *json::Parse(text));
  EXPECT_EQ(r->value[0],
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ErrorTest, FromErrnoKeepsTheCode) {
  Error e = Error::from_errno("open", EACCES);
  EXPECT_EQ(e.message, std::string("open: ") + std::strerror(EACCES));
  EXPECT_EQ(e.code, std::errc::permission_denied);
  EXPECT_EQ(e.WithPrefix("/x").code, std::errc::permission_denied);
}

// Absent, cannot be read now (never replaced), or never usable (set aside).
TEST(ReadFailureTest, KindsAreToldApartByTheirCode) {
  TempDir t;
  fs::create_directory(t.file("folder"));
  fs::create_symlink(t.file("folder"), t.file("link"));
  {
    std::FILE* f = std::fopen(t.file("closed").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ASSERT_EQ(::chmod(t.file("closed").c_str(), 0), 0);
  ASSERT_EQ(::truncate(t.file("closed").c_str(), 10), 0);
  {
    std::FILE* f = std::fopen(t.file("big").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ASSERT_EQ(::truncate(t.file("big").c_str(), 11), 0);
  struct Case {
    const char* name;
    bool absent, cannotRead;
  } cases[] = {
      {"missing", true, false}, {"closed", false, true}, {"folder", false, false},
      {"link", false, false},   {"big", false, false},
  };
  tl::testing::WithoutFileOverride noOverride;
  for (const Case& c : cases) {
    auto r = ReadFile(t.file(c.name), 10);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(IsAbsent(r.error()), c.absent) << c.name << ": " << r.error().message;
    EXPECT_EQ(CannotRead(r.error()), c.cannotRead) << c.name << ": " << r.error().message;
  }
}

TEST(SetAsideTest, EarlierCopiesAreNeverReplaced) {
  TempDir t;
  const std::string path = t.file("scanlog.json");
  auto put = [](const std::string& p, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(p, text));
  };
  put(path + ".broken.1", "planted first");
  for (int i = 0; i <= kMaxAsideCopies - 1; ++i) {
    put(path, "copy " + std::to_string(i));
    auto aside = SetAside(path);
    ASSERT_TRUE(aside) << i;
    // .broken, then .broken.2 (.1 is taken), .broken.3, ...
    // g++ 12 -O3 warns falsely of an overlapping copy here (base/gcc_restrict.h).
    TL_GCC_FALSE_RESTRICT_BEGIN
    std::string want = path + ".broken" + (i == 0 ? "" : "." + std::to_string(i + 1));
    TL_GCC_FALSE_RESTRICT_END
    EXPECT_EQ(*aside, want);
    EXPECT_EQ(*ReadFile(want), "copy " + std::to_string(i));
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(*ReadFile(path + ".broken.1"), "planted first");
  // Every name taken: the file stays where it is.
  put(path, "one too many");
  auto full = SetAside(path);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "too many broken copies: remove " + path + ".broken and " + path +
                                      ".broken.1 to .broken.9");
  EXPECT_EQ(*ReadFile(path), "one too many");
  // A link in a copy's place counts as taken, and is not followed.
  TempDir u;
  fs::create_symlink(u.file("elsewhere"), u.file("config.json.broken"));
  put(u.file("config.json"), "x");
  EXPECT_EQ(SetAside(u.file("config.json")).value_or(""), u.file("config.json.broken.1"));
  EXPECT_FALSE(fs::exists(u.file("elsewhere")));
}

}  // namespace
}  // namespace tl
