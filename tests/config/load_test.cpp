// Load and the files it cannot use: kept aside and replaced, or, when the file may read again
// later, left alone with an error, so no paired phone or computer key is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/gcc_restrict.h"
#include "config/config.h"
#include "support/temp_dir.h"
#include "support/without_override.h"

namespace tl::config {
namespace {

namespace fs = std::filesystem;
using tl::testing::TempDir;

const std::string kInstall = "0123456789abcdef0123456789abcdef";

std::string phoneJSON(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i);
  return std::string(R"({"id":")") + id + R"(","name":"Till )" + std::to_string(i) +
         R"(","key":"q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA",)" +
         R"("pairedAt":"2024-01-02T03:04:05Z","lastSeen":"0001-01-01T00:00:00Z"})";
}

std::string configWith(int phones, const std::string& extra = "") {
  std::string text = R"({"version":1,"installId":")" + kInstall + R"(","secret":")" +
                     std::string(64, 'a') + R"(","pcKey":"c2VjcmV0",)" +
                     R"("settings":{"keyDelayMs":7,"port":8790},"phones":[)";
  // g++ 12 -O3 warns falsely of an overlapping copy here (base/gcc_restrict.h).
  TL_GCC_FALSE_RESTRICT_BEGIN
  for (int i = 0; i < phones; ++i) text += (i ? "," : "") + phoneJSON(i);
  TL_GCC_FALSE_RESTRICT_END
  return text + "]" + extra + "}";
}

void put(const std::string& path, const std::string& text) {
  ASSERT_TRUE(WriteFileAtomic(path, text)) << path;
}

// Every way a file can be there and yet be of no use: kept, byte for byte, before a fresh one
// takes its place, with a note naming the file, the reason and the copy.
TEST(LoadUnusableTest, KeptAsideThenReplaced) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"not JSON", [](const std::string& p) { put(p, configWith(1).substr(0, 90)); },
       "bad config: invalid json"},
      {"no installId", [](const std::string& p) { put(p, R"({"phones":[)" + phoneJSON(1) + "]}"); },
       "no installId"},
      {"a member of the wrong type",
       [](const std::string& p) { put(p, configWith(1, R"(,"onboarded":"yes")")); },
       "bad config: wrong type or number"},
      {"too large",
       [](const std::string& p) {
         put(p, configWith(1));
         ASSERT_EQ(::truncate(p.c_str(), kMaxConfigBytes + 1), 0);
       },
       "read: file too large"},
      {"a folder", [](const std::string& p) { fs::create_directory(p); },
       "read: not a regular file"},
      {"nested a million deep",
       [](const std::string& p) {
         put(p, "{\"installId\":\"" + kInstall + "\",\"x\":" + std::string(1000000, '[') +
                    std::string(1000000, ']') + "}");
       },
       "bad config: nested too deep"},
      {"a record of 100,000 members",
       [](const std::string& p) {
         std::string members;
         for (int i = 0; i < 100000; ++i) members += ",\"m" + std::to_string(i) + "\":0";
         put(p, configWith(1, R"(,"settings":{"port":8790)" + members + "}"));
       },
       "bad config: an object with too many members"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string path = t.file("config.json");
    c.make(path);
    std::string before = fs::is_regular_file(path) ? *ReadFile(path, 1 << 30) : "";
    auto l = Store::Load(t.path());
    ASSERT_TRUE(l) << l.error().message;
    EXPECT_TRUE(l->fresh);
    EXPECT_TRUE(l->brokenFile);
    EXPECT_EQ(l->brokenPath, path + ".broken");
    if (!before.empty()) {
      EXPECT_EQ(*ReadFile(path + ".broken", 1 << 30), before);
    }
    ASSERT_EQ(l->notes.size(), 1u);
    EXPECT_EQ(l->notes[0], path + " could not be used (" + c.reason + "); kept as " + path +
                               ".broken, started fresh: phones must pair again");
    EXPECT_NE(l->store->Get().InstallID, kInstall);
    EXPECT_TRUE(Decode(*ReadFile(path)));
  }
}

// What the caller refuses (the computer's key that does not decode) is kept aside the same way.
TEST(LoadUnusableTest, WhatTheCheckRefusesIsKeptAside) {
  TempDir t;
  put(t.file("config.json"), configWith(2));
  auto l = Store::Load(t.path(), [](const File& f) -> Result<void> {
    if (f.PCKey == "c2VjcmV0") return Fail("pairing key: bad key length");
    return {};
  });
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->fresh);
  EXPECT_EQ(*ReadFile(t.file("config.json.broken")), configWith(2));
  ASSERT_EQ(l->notes.size(), 1u);
  EXPECT_NE(l->notes[0].find("(pairing key: bad key length)"), std::string::npos);
  // A file the check accepts is used.
  TempDir u;
  put(u.file("config.json"), configWith(2));
  auto ok = Store::Load(u.path(), [](const File&) -> Result<void> { return {}; });
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->fresh);
  EXPECT_EQ(ok->store->Get().Phones.size(), 2u);
}

// More phones than can be paired: the newest are kept with the key and the settings, and the
// whole file is kept aside.
TEST(LoadUnusableTest, TooManyPhonesKeepTheNewestAndEverythingElse) {
  TempDir t;
  const int n = 20001;
  put(t.file("config.json"), configWith(n));
  auto l = Store::Load(t.path());
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_FALSE(l->fresh);
  File f = l->store->Get();
  EXPECT_EQ(f.InstallID, kInstall);
  EXPECT_EQ(f.PCKey, "c2VjcmV0");
  EXPECT_EQ(f.settings.KeyDelayMs, 7);
  ASSERT_EQ(f.Phones.size(), kMaxStoredPhones);
  EXPECT_EQ(f.Phones.back().Name, "Till " + std::to_string(n - 1));
  EXPECT_EQ(f.Phones.front().Name, "Till " + std::to_string(n - kMaxStoredPhones));
  EXPECT_EQ(*ReadFile(t.file("config.json.broken")), configWith(n));
  ASSERT_EQ(l->notes.size(), 1u);
  EXPECT_EQ(l->notes[0],
            t.file("config.json") + " could not be used (more than 100 phones); kept as " +
                t.file("config.json.broken") + ", its newest 100 phones and everything else kept");
  // The next start finds a file it can use as it is.
  l->store.reset();
  auto again = Store::Load(t.path());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->brokenFile);
  EXPECT_EQ(again->store->Get(), f);
}

// A file that cannot be read now may read again later: nothing is replaced and the error
// names the file and the cause. Root reads everything, so that power is dropped for the test.
TEST(LoadUnreadableTest, NothingIsReplaced) {
  TempDir t;
  const std::string path = t.file("config.json");
  put(path, configWith(1));
  // A second name keeps SecureFolder from closing the mode to 0600 (it leaves linked files).
  fs::create_hard_link(path, t.file("keep"));
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  {
    tl::testing::WithoutFileOverride noOverride;
    auto l = Store::Load(t.path());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message, path + ": open: Permission denied");
    EXPECT_EQ(l.error().code, std::errc::permission_denied);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(*ReadFile(path), configWith(1));
  EXPECT_FALSE(fs::exists(path + ".broken"));
}

// When every copy's name is taken the file is not replaced either.
TEST(LoadUnreadableTest, NoNameLeftToKeepItStopsTheLoad) {
  TempDir t;
  const std::string path = t.file("config.json");
  put(path + ".broken", "old");
  for (int i = 1; i <= kMaxAsideCopies; ++i) put(path + ".broken." + std::to_string(i), "old");
  put(path, "{");
  auto l = Store::Load(t.path());
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message.starts_with(path + " cannot be used (bad config: invalid json) "
                                                   "nor kept: too many broken copies"))
      << l.error().message;
  EXPECT_EQ(*ReadFile(path), "{");
}

}  // namespace
}  // namespace tl::config
