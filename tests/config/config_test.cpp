#include "config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/gcc_restrict.h"
#include "config/dir.h"
#include "support/config_text.h"
#include "support/other_user.h"
#include "support/env_var.h"

namespace tl::config {
namespace {

using tl::testing::EnvVar;

constexpr int64_t k2024 = 1704164645;  // 2024-01-02T03:04:05Z
const std::string kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kKey = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA";

File fullFile() {
  File f;
  f.Version = 1;
  f.InstallID = "0123456789abcdef0123456789abcdef";
  f.Secret = kSecret;
  f.PCKey = "c2VjcmV0LXNjYWxhci1ub3QtcmVhbA";
  f.CreatedAt = Time::FromUnix(k2024, 123456789);
  f.settings = Settings{.StartAtLogin = false,
                        .KeyDelayMs = 25,
                        .TypeAsKeys = false,
                        .Paused = true,
                        .UsageCounts = false,
                        .Sound = true,
                        .ShowToast = false,
                        .Port = 9000,
                        .PCName = "Ann's <Mac> & co",
                        .GroupSeparator = {}};
  f.Phones.push_back(Phone{.ID = "00112233445566778899aabbccddeeff",
                           .Name = "Pixel \"7\"",
                           .Key = kKey,
                           .PairedAt = Time::FromUnix(k2024, 500000000),
                           .LastSeen = Time::FromUnix(k2024, 10, 3600),
                           .LastTime = 1704164645123,
                           .Scans = 42});
  f.Phones.push_back(Phone{.ID = "ffeeddccbbaa99887766554433221100",
                           .Name = "Tablet",
                           .Key = kKey,
                           .PairedAt = Time::FromUnix(1704240000),
                           .LastSeen = Time(),
                           .LastTime = 0,
                           .Scans = 0});
  f.usage = Usage{.Day = "2024-01-02", .Scans = 3, .Total = 99};
  f.Pinged = {"install", "active"};
  f.Onboarded = true;
  return f;
}

const std::string kFullJson = R"({
  "version": 1,
  "installId": "0123456789abcdef0123456789abcdef",
  "secret": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
  "pcKey": "c2VjcmV0LXNjYWxhci1ub3QtcmVhbA",
  "createdAt": "2024-01-02T03:04:05.123456789Z",
  "settings": {
    "startWithWindows": false,
    "keyDelayMs": 25,
    "typeAsKeys": false,
    "paused": true,
    "usageCounts": false,
    "sound": true,
    "showToast": false,
    "port": 9000,
    "pcName": "Ann's \u003cMac\u003e \u0026 co"
  },
  "phones": [
    {
      "id": "00112233445566778899aabbccddeeff",
      "name": "Pixel \"7\"",
      "key": "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA",
      "pairedAt": "2024-01-02T03:04:05.5Z",
      "lastSeen": "2024-01-02T04:04:05.00000001+01:00",
      "lastTime": 1704164645123,
      "scans": 42
    },
    {
      "id": "ffeeddccbbaa99887766554433221100",
      "name": "Tablet",
      "key": "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA",
      "pairedAt": "2024-01-03T00:00:00Z",
      "lastSeen": "0001-01-01T00:00:00Z"
    }
  ],
  "usage": {
    "day": "2024-01-02",
    "scans": 3,
    "total": 99
  },
  "pinged": [
    "install",
    "active"
  ],
  "onboarded": true,
  "lastUpdateCheck": "0001-01-01T00:00:00Z"
})";

TEST(EncodeTest, FullFileByteForByte) {
  EXPECT_EQ(Encode(fullFile()), kFullJson);
  auto back = Decode(kFullJson);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, fullFile());
  EXPECT_EQ(Encode(*back), kFullJson);
}

// The members this build does not act on are written back as read: dropping one from File
// would lose the user's value on the next save.
TEST(EncodeTest, MembersNotActedOnKeepTheirValues) {
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {R"("sound": true)", R"("sound": false)"},
      {R"("showToast": false)", R"("showToast": true)"},
      {R"("lastUpdateCheck": "0001-01-01T00:00:00Z")",
       R"("lastUpdateCheck": "2025-06-01T10:00:00.5+02:00")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string text = kFullJson;
    auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string_view(c.from).size(), c.to);
    auto f = Decode(text);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(Encode(*f), text);
  }
}

TEST(EncodeTest, EmptyMembersAreLeftOutOrNull) {
  File f;
  f.InstallID = "id";
  f.settings.Port = 0;
  EXPECT_EQ(Encode(f), tl::testing::DefaultConfigText("id", "", "", "0001-01-01T00:00:00Z", 0));
  f.settings.Port = 8790;
  EXPECT_EQ(Encode(f), tl::testing::DefaultConfigText("id", "", "", "0001-01-01T00:00:00Z", 8790));
}

TEST(EncodeTest, BadBytesInNamesBecomeReplacementCharacters) {
  File f = fullFile();
  f.Phones[0].Name = "Ann\xFF";
  std::string text = Encode(f);
  EXPECT_NE(text.find("\"name\": \"Ann\xEF\xBF\xBD\""), std::string::npos);
  ASSERT_TRUE(Decode(text));
  EXPECT_EQ(Decode(text)->Phones[0].Name, "Ann\xEF\xBF\xBD");
}

TEST(DecodeTest, NamesWithoutCaseUnknownIgnoredNullAbsent) {
  auto f = Decode(R"({
    "VERSION": 1, "InstallID": "abc", "secret": null, "Unknown": {"deep": [1.5, "x"]},
    "Settings": {"PORT": 8000, "PcName": "Desk", "paused": null, "Extra": true},
    "PHONES": [{"ID": "p1", "PairedAt": "2024-01-02T05:04:05.500+02:00", "SCANS": 7}, null],
    "usage": null, "pinged": ["install", null], "LastUpdateCheck": null
  })");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->Version, 1);
  EXPECT_EQ(f->InstallID, "abc");
  EXPECT_EQ(f->Secret, "");
  EXPECT_EQ(f->settings.Port, 8000);
  EXPECT_EQ(f->settings.PCName, "Desk");
  ASSERT_EQ(f->Phones.size(), 2u);
  EXPECT_EQ(f->Phones[0].ID, "p1");
  EXPECT_EQ(f->Phones[0].Scans, 7);
  // The zone a time was written in is kept, so it is written back the same way.
  EXPECT_EQ(f->Phones[0].PairedAt, Time::FromUnix(k2024, 500000000, 7200));
  EXPECT_EQ(f->Phones[1], Phone{});
  EXPECT_EQ(f->usage, Usage{});
  EXPECT_EQ(f->Pinged, (std::vector<std::string>{"install", ""}));
  EXPECT_TRUE(f->LastUpdate.IsZero());
}

TEST(DecodeTest, AbsentMembersReadAsEmptyNotAsDefaults) {
  auto f = Decode(R"({"installId": "abc", "settings": {}})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Version, 0);
  EXPECT_FALSE(f->settings.StartAtLogin);
  EXPECT_FALSE(f->settings.UsageCounts);
  EXPECT_FALSE(f->settings.ShowToast);
  EXPECT_EQ(f->settings.Port, 0);
  EXPECT_TRUE(f->CreatedAt.IsZero());
  EXPECT_TRUE(f->Phones.empty());
}

// Older files have no group separator member and read as "remove"; an empty one is left out
// when written, so older readers see the file they know.
TEST(DecodeTest, GroupSeparatorIsRemovedUnlessTheFileSaysOtherwise) {
  for (auto [settings, want] : {std::pair{"{}", ""}, std::pair{R"({"groupSeparator": null})", ""},
                                std::pair{R"({"groupSeparator": "<GS>"})", "<GS>"}}) {
    auto f = Decode(std::string(R"({"installId": "abc", "settings": )") + settings + "}");
    ASSERT_TRUE(f) << settings;
    EXPECT_EQ(f->settings.GroupSeparator, want) << settings;
  }
  EXPECT_FALSE(Decode(R"({"installId": "abc", "settings": {"groupSeparator": 29}})"));
  Settings s;
  EXPECT_FALSE(SettingsJSON(s).contains("groupSeparator"));
  s.GroupSeparator = "|";
  EXPECT_EQ(SettingsJSON(s)["groupSeparator"], "|");
  File f;
  f.InstallID = "abc";
  f.settings.GroupSeparator = "|";
  auto back = Decode(Encode(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->settings.GroupSeparator, "|");
}

TEST(DecodeTest, TypeAsKeysIsOnUnlessTheFileSaysOff) {
  // Files written before the setting existed, or holding null, read it as on.
  struct Case {
    const char* settings;
    bool want;
  } cases[] = {{"{}", true},
               {R"({"typeAsKeys": null})", true},
               {R"({"typeAsKeys": true})", true},
               {R"({"typeAsKeys": false})", false},
               {R"({"TYPEASKEYS": false})", false}};
  for (const Case& c : cases) {
    auto f = Decode(std::string(R"({"installId": "abc", "settings": )") + c.settings + "}");
    ASSERT_TRUE(f) << c.settings;
    EXPECT_EQ(f->settings.TypeAsKeys, c.want) << c.settings;
  }
  auto noSettings = Decode(R"({"installId": "abc"})");
  ASSERT_TRUE(noSettings);
  EXPECT_TRUE(noSettings->settings.TypeAsKeys);
  EXPECT_FALSE(Decode(R"({"installId": "abc", "settings": {"typeAsKeys": "off"}})"));
  EXPECT_FALSE(Decode(R"({"installId": "abc", "settings": {"typeAsKeys": 0}})"));
}

TEST(DecodeTest, FractionsWrongTypesAndBadJsonAreUnreadable) {
  const char* bad[] = {
      R"({"installId": "a", "settings": {"keyDelayMs": 1.5}})",
      R"({"installId": "a", "settings": {"port": 8790.0}})",
      R"({"installId": "a", "settings": {"paused": "yes"}})",
      R"({"installId": "a", "settings": {"port": 99999999999}})",
      R"({"installId": "a", "settings": []})",
      R"({"installId": "a", "settings": "x"})",
      R"({"installId": 12})",
      R"({"installId": "a", "version": "1"})",
      R"({"installId": "a", "createdAt": "yesterday"})",
      R"({"installId": "a", "createdAt": "2024-01-02T03:04:05.1234567891Z"})",
      R"({"installId": "a", "createdAt": 0})",
      R"({"installId": "a", "phones": {}})",
      R"({"installId": "a", "phones": [{"id": 5}]})",
      R"({"installId": "a", "phones": [{"lastTime": 1.25}]})",
      R"({"installId": "a", "phones": ["p"]})",
      R"({"installId": "a", "usage": {"total": -1.5}})",
      R"({"installId": "a", "pinged": [1]})",
      R"({"installId": "a", "pinged": "install"})",
      R"({"installId": "a", "onboarded": 1})",
      R"([])",
      R"("text")",
      R"({"installId": "a",)",
      R"({"installId": "a"} {})",
      "",
  };
  for (const char* text : bad) {
    auto f = Decode(text);
    ASSERT_FALSE(f) << text;
    EXPECT_TRUE(f.error().message.starts_with("bad config: ")) << f.error().message;
  }
}

TEST(RandHexTest, LowerCaseHexOfNBytes) {
  for (size_t n : {0u, 1u, 16u, 32u}) {
    std::string h = randHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  EXPECT_NE(randHex(16), randHex(16));
}

TEST(DirTest, DataVariableWinsUnchanged) {
  EnvVar data("TALLOWIN_DATA", "/some/where/../data/");
  EXPECT_EQ(Dir(), "/some/where/../data/");
}

TEST(DirTest, UserConfigFolderJoinedWithName) {
  EnvVar data("TALLOWIN_DATA", "");
  EnvVar home("HOME", "/home/ann");
  EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_TRUE(UserConfigDir());
  EXPECT_EQ(Dir(), *UserConfigDir() + "/Tallowin");
}

TEST(DirTest, WithoutHomeNeverATemporaryFolder) {
  EnvVar data("TALLOWIN_DATA", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
  EnvVar tmp("TMPDIR", "/var/tmp/");
  // The user database names this user's home folder.
  ASSERT_TRUE(HomeDir());
  EXPECT_EQ(Dir(), *UserConfigDir() + "/Tallowin");
  EXPECT_FALSE(Dir().starts_with("/var/tmp")) << Dir();
  // A user without a home folder gets none, to be refused at start, rather than one that
  // another user could have prepared.
  if (!tl::testing::CanActAsOthers()) GTEST_SKIP() << "needs root to become another user";
  // g++ 12 -O3 warns falsely of an overlapping copy here (base/gcc_restrict.h).
  TL_GCC_FALSE_RESTRICT_BEGIN
  EXPECT_EQ(tl::testing::RunAsOtherUser([] { return "[" + Dir() + "]"; }), "[]");
  TL_GCC_FALSE_RESTRICT_END
}

}  // namespace
}  // namespace tl::config
