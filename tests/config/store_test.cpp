/*
 * Exercises the config store against real files, with a temporary folder for each test. Most tests
 * put a chosen config.json in place or let Load make one, then compare three views of the same
 * state: the copy from Get, the bytes on disk, and those bytes read back with Decode. Load either
 * keeps an installation or starts a fresh one, in which case an existing file it could not use is
 * first kept under a .broken name. Saves go through config.json.tmp, so a folder of that name is
 * used to make them fail. Update changes the state in memory and then saves it, and the later
 * tests check what holds when that save fails or when several threads call it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "config/config.h"
#include "support/config_text.h"
#include "support/temp_dir.h"

namespace tl::config {
namespace {

namespace fs = std::filesystem;
using tl::testing::TempDir;

// A read failure comes back as text in angle brackets, so a comparison against expected content
// fails and shows the reason instead of dereferencing an empty result.
std::string readAll(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : "<unreadable: " + text.error().message + ">";
}

// Binary mode keeps the bytes exactly as given, which the byte-for-byte comparisons need. The
// stream is a temporary, so it is flushed and closed before the function returns and the next Load
// sees the whole text.
void writeAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits, so a folder can be compared with 0700 just as a file is with 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Upper-case digits do not pass: generated ids and secrets must be lower-case hex of exactly n
// characters.
bool isHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Takes the store out of a Load that must succeed. A failed Load returns null, so callers assert
// on the pointer before using it; a wrong fresh flag is reported but still returns the store.
std::unique_ptr<Store> loadOk(const std::string& folder, bool wantFresh) {
  auto l = Store::Load(folder);
  EXPECT_TRUE(l) << (l ? "" : l.error().message);
  if (!l) return nullptr;
  EXPECT_EQ(l->fresh, wantFresh);
  return std::move(l->store);
}

// A file this program could have written, with one phone.
const std::string kStored = R"({
  "version": 1,
  "installId": "0123456789abcdef0123456789abcdef",
  "secret": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
  "pcKey": "c2VjcmV0",
  "createdAt": "2024-01-02T03:04:05.25Z",
  "settings": {
    "startWithWindows": true,
    "keyDelayMs": 0,
    "typeAsKeys": true,
    "paused": false,
    "usageCounts": true,
    "sound": false,
    "showToast": true,
    "port": 8790
  },
  "phones": [
    {
      "id": "00112233445566778899aabbccddeeff",
      "name": "Pixel",
      "key": "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA",
      "pairedAt": "2024-01-02T03:04:05.5Z",
      "lastSeen": "0001-01-01T00:00:00Z",
      "lastTime": 1704164645123
    }
  ],
  "usage": {
    "day": "",
    "scans": 0,
    "total": 0
  },
  "onboarded": false,
  "lastUpdateCheck": "0001-01-01T00:00:00Z"
})";

TEST(LoadTest, FirstStartMakesFolderAndNewFile) {
  TempDir t;
  // Neither a nor a/b exists yet, so Load has to make the whole chain, not just the last folder.
  std::string folder = t.file("a/b/Tallowin");
  auto store = loadOk(folder, true);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Path(), folder + "/config.json");
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(store->Path()), 0600u);
  EXPECT_FALSE(fs::exists(store->Path() + ".tmp"));

  File f = store->Get();
  EXPECT_TRUE(isHex(f.InstallID, 32)) << f.InstallID;
  EXPECT_TRUE(isHex(f.Secret, 64)) << f.Secret;
  // A new installation is stamped in UTC. A zero offset is what makes the written time end in Z,
  // which is checked on the text below.
  EXPECT_EQ(f.CreatedAt.Offset(), 0);
  auto age = Now().Sub(f.CreatedAt);
  EXPECT_GE(age.count(), 0);
  EXPECT_LT(age, std::chrono::minutes(1));
  // The id, the secret and the time differ on every run, so they are taken from the store itself;
  // the rest of the file has to match the expected layout exactly.
  EXPECT_EQ(readAll(store->Path()),
            tl::testing::DefaultConfigText(f.InstallID, f.Secret, "", f.CreatedAt.RFC3339(), 8790));
  EXPECT_TRUE(f.CreatedAt.RFC3339().ends_with("Z"));

  // The next start finds the same installation, byte for byte.
  std::string first = readAll(store->Path());
  // The first store is destroyed before the second Load, so what the second one knows can come
  // only from the file.
  store.reset();
  auto again = loadOk(folder, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get(), f);
  EXPECT_EQ(readAll(again->Path()), first);
}

TEST(LoadTest, StoredFileIsKeptAndRewrittenInCurrentLayout) {
  TempDir t;
  // Same content as kStored, written loosely: other name case, an unknown member, a time in
  // another zone with trailing zeros, a zero port.
  writeAll(t.file("config.json"), R"({"Version":1,"INSTALLID":"0123456789abcdef0123456789abcdef",
    "secret":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","pcKey":"c2VjcmV0",
    "createdAt":"2024-01-02T05:04:05.250+02:00","legacy":{"x":1},
    "settings":{"startWithWindows":true,"usageCounts":true,"showToast":true,"port":0},
    "phones":[{"id":"00112233445566778899aabbccddeeff","name":"Pixel",
      "key":"q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA","pairedAt":"2024-01-02T03:04:05.500000000Z",
      "lastSeen":null,"lastTime":1704164645123,"scans":0}],
    "pinged":[],"onboarded":false})");
  // The text has an installId, so this is not a fresh start. Members it lacks, such as keyDelayMs,
  // typeAsKeys, usage and lastUpdateCheck, get their defaults, the null lastSeen becomes the zero
  // time and port 0 becomes 8790. The unknown legacy member, the empty pinged list and the zero
  // scans are not written back.
  auto store = loadOk(t.path(), false);
  ASSERT_TRUE(store);
  std::string want = kStored;
  // The zone of a stored time is the one it was read with.
  want.replace(want.find("2024-01-02T03:04:05.25Z"), 23, "2024-01-02T05:04:05.25+02:00");
  EXPECT_EQ(readAll(store->Path()), want);
  EXPECT_FALSE(fs::exists(t.file("config.json.broken")));

  // Converting to UTC turns 05:04:05.25+02:00 into 03:04:05.25Z, the one remaining difference, so
  // the file must now equal kStored to the byte.
  ASSERT_TRUE(store->Update([](File& f) { f.CreatedAt = f.CreatedAt.UTC(); }));
  EXPECT_EQ(readAll(store->Path()), kStored);
}

TEST(LoadTest, BrokenJsonIsKeptAsBrokenAndReplaced) {
  TempDir t;
  // The text ends inside the phones array. Its installId could still be read by eye, but the new
  // installation must not take it over.
  const std::string broken = R"({"installId": "0123456789abcdef0123456789abcdef", "phones": [)";
  writeAll(t.file("config.json"), broken);
  writeAll(t.file("config.json.broken"), "an older broken file");
  auto store = loadOk(t.path(), true);
  ASSERT_TRUE(store);
  // An earlier copy is never replaced: the new one takes the next number.
  EXPECT_EQ(readAll(t.file("config.json.broken")), "an older broken file");
  EXPECT_EQ(readAll(t.file("config.json.broken.1")), broken);
  File f = store->Get();
  EXPECT_NE(f.InstallID, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(isHex(f.InstallID, 32));
  auto onDisk = Decode(readAll(store->Path()));
  ASSERT_TRUE(onDisk);
  // What was saved has to decode to exactly what the store holds, so no field is lost or altered
  // on the way to disk.
  EXPECT_EQ(*onDisk, f);
}

// Only a file kept as .broken is reported, once, by Load: a note for the log and the flag the
// application turns into the page's notice.
TEST(LoadTest, OnlyAFileKeptAsBrokenIsReported) {
  struct Case {
    std::string text;
    bool broken;
  } cases[] = {
      {R"({"installId": "0123456789abcdef0123456789abcdef", "phones": [)", true},
      {R"({"installId": "0123456789abcdef0123456789abcdef", "onboarded": "no"})", true},
      // Without installId nothing in it is used, so it is kept like any other.
      {"{}", true},
      {kStored, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    writeAll(t.file("config.json"), c.text);
    auto l = Store::Load(t.path());
    ASSERT_TRUE(l) << c.text;
    EXPECT_EQ(l->brokenFile, c.broken) << c.text;
    EXPECT_EQ(fs::exists(t.file("config.json.broken")), c.broken) << c.text;
    bool noted = false;
    // The note is recognised by its start and its end, because the reason between the parentheses
    // depends on what was wrong. For a broken file each note has to carry the ending, so no second
    // kind of note may appear beside it.
    for (const auto& n : l->notes) {
      noted = noted || n.starts_with(t.file("config.json") + " could not be used (");
      if (c.broken) {
        EXPECT_TRUE(n.ends_with("); kept as " + t.file("config.json.broken") +
                                ", started fresh: phones must pair again"))
            << n;
        EXPECT_EQ(l->brokenPath, t.file("config.json.broken"));
      }
    }
    EXPECT_EQ(noted, c.broken) << c.text;
    // The next start reads the fresh file and reports nothing.
    l->store.reset();
    // This second Load runs for the kept file too, so a usable file gives no notes on a repeated
    // start either.
    auto again = Store::Load(t.path());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->brokenFile);
    EXPECT_TRUE(again->notes.empty());
  }
}

TEST(LoadTest, AFileFromBeforeTypeAsKeysKeepsItsContentAndTypesAsKeys) {
  TempDir t;
  std::string old = kStored;
  const std::string member = "    \"typeAsKeys\": true,\n";
  // The whole line goes, with its comma and newline, so the text stays valid JSON and differs from
  // kStored by this one member.
  old.erase(old.find(member), member.size());
  writeAll(t.file("config.json"), old);
  auto store = loadOk(t.path(), false);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Get().settings.TypeAsKeys);
  // Load saves what it filled in: the missing member is back on disk, with the value true, without
  // any Update.
  EXPECT_EQ(readAll(store->Path()), kStored);
  EXPECT_FALSE(fs::exists(t.file("config.json.broken")));
}

// Each row damages one place in kStored. A single wrong value rejects the whole file rather than
// falling back to a default for that member, and even 8790.0 is refused although its value is
// whole.
TEST(LoadTest, WrongTypeOrFractionAnywhereMakesTheFileBroken) {
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {R"("keyDelayMs": 0)", R"("keyDelayMs": 0.5)"},
      {R"("port": 8790)", R"("port": 8790.0)"},
      {R"("paused": false)", R"("paused": "false")"},
      {R"("typeAsKeys": true)", R"("typeAsKeys": 1)"},
      {R"("lastTime": 1704164645123)", R"("lastTime": 1704164645123.5)"},
      {R"("lastSeen": "0001-01-01T00:00:00Z")", R"("lastSeen": 0)"},
      {R"("day": "")", R"("day": 20240102)"},
      {R"("onboarded": false)", R"("onboarded": null, "pinged": {"install": true})"},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::string text = kStored;
    // The from text must occur in kStored: for a missing one find returns npos and replace throws
    // std::out_of_range. Whoever changes the layout of kStored has to change these rows with it.
    text.replace(text.find(c.from), std::string(c.from).size(), c.to);
    writeAll(t.file("config.json"), text);
    auto store = loadOk(t.path(), true);
    ASSERT_TRUE(store) << c.to;
    EXPECT_EQ(readAll(t.file("config.json.broken")), text) << c.to;
    EXPECT_NE(store->Get().InstallID, "0123456789abcdef0123456789abcdef") << c.to;
    EXPECT_TRUE(store->Get().Phones.empty()) << c.to;
  }
}

// Its phones may still be worth having: the file is kept before the fresh one is made.
TEST(LoadTest, FileWithoutInstallIdIsKeptAsBrokenAndReplaced) {
  // All four texts are valid JSON, including a bare null, so it is the missing, null or empty
  // installId that makes them unusable and not a parse error.
  for (const char* text :
       {"{}", "null", R"({"installId": ""})",
        R"({"installId": null, "phones": [{"id": "00112233445566778899aabbccddeeff"}]})"}) {
    TempDir t;
    writeAll(t.file("config.json"), text);
    auto store = loadOk(t.path(), true);
    ASSERT_TRUE(store) << text;
    EXPECT_EQ(readAll(t.file("config.json.broken")), text) << text;
    File f = store->Get();
    EXPECT_TRUE(isHex(f.InstallID, 32)) << text;
    EXPECT_TRUE(f.Phones.empty()) << text;
    EXPECT_EQ(f.settings, Settings{}) << text;
    EXPECT_EQ(f.Version, 1);
  }
}

TEST(LoadTest, MissingPortAndSecretAreFilledKeepingTheInstallation) {
  TempDir t;
  std::string text = kStored;
  // The 18 characters run from the comma after the previous member to the end of 8790. Taking that
  // comma along keeps the object valid with showToast as its last member.
  text.replace(text.find(",\n    \"port\": 8790"), 18, "");
  // The phone's id starts with the same 32 digits as the secret. Taking 64 characters from the
  // first match selects the secret, which leaves an empty string in its place while port is gone
  // altogether.
  text.replace(text.find(kStored.substr(kStored.find("0011223344556677"), 64)), 64, "");
  ASSERT_EQ(text.find("\"port\""), std::string::npos);
  writeAll(t.file("config.json"), text);

  auto store = loadOk(t.path(), false);
  ASSERT_TRUE(store);
  File f = store->Get();
  // Filling gaps must not count as a new installation: a new id or a lost phone here would force
  // the user to pair again.
  EXPECT_EQ(f.InstallID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(f.settings.Port, 8790);
  EXPECT_TRUE(isHex(f.Secret, 64));
  ASSERT_EQ(f.Phones.size(), 1u);
  EXPECT_EQ(f.Phones[0].LastTime, 1704164645123);
  std::string disk = readAll(store->Path());
  EXPECT_NE(disk.find("\"port\": 8790"), std::string::npos);
  EXPECT_NE(disk.find("\"secret\": \"" + f.Secret + "\""), std::string::npos);
}

TEST(LoadTest, FolderThatCannotBeMadeFails) {
  TempDir t;
  writeAll(t.file("file"), "x");
  // The parent is a regular file, so no folder can be made below it, whatever rights the test runs
  // with.
  auto l = Store::Load(t.file("file/data"));
  EXPECT_FALSE(l);
}

TEST(LoadTest, FailedSaveFailsTheLoad) {
  TempDir t;
  // A folder where the temporary file must go: the write fails even for root.
  fs::create_directory(t.file("config.json.tmp"));
  auto l = Store::Load(t.path());
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message.find("config.json"), std::string::npos) << l.error().message;
  // A failed first save must not leave a partial config.json that the next start would read.
  EXPECT_FALSE(fs::exists(t.file("config.json")));
}

TEST(UpdateTest, SavesTheChange) {
  TempDir t;
  auto store = loadOk(t.path(), true);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Update([](File& f) {
    f.settings.PCName = "Desk";
    // The phone has just an id, so comparing the decoded file with the store also covers a phone
    // whose other fields are at their defaults.
    Phone p;
    p.ID = "p";
    f.Phones.push_back(p);
  }));
  auto disk = Decode(readAll(store->Path()));
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, store->Get());
  EXPECT_EQ(disk->settings.PCName, "Desk");
  EXPECT_EQ(modeOf(store->Path()), 0600u);
}

TEST(UpdateTest, FailedSaveKeepsTheChangeForTheNextSave) {
  TempDir t;
  auto store = loadOk(t.path(), true);
  ASSERT_TRUE(store);
  std::string before = readAll(store->Path());

  fs::create_directory(t.file("config.json.tmp"));
  // Update reports the failed save but does not undo the change: Onboarded is true in memory while
  // the file still has its old bytes.
  Result<void> err = store->Update([](File& f) { f.Onboarded = true; });
  ASSERT_FALSE(err);
  EXPECT_TRUE(store->Get().Onboarded);
  EXPECT_EQ(readAll(store->Path()), before);

  fs::remove(t.file("config.json.tmp"));
  // This change touches usage alone. Finding Onboarded on disk afterwards shows that a save writes
  // the whole state, including what the failed one left behind.
  ASSERT_TRUE(store->Update([](File& f) { f.usage.Total = 1; }));
  auto disk = Decode(readAll(store->Path()));
  ASSERT_TRUE(disk);
  EXPECT_TRUE(disk->Onboarded);
  EXPECT_EQ(disk->usage.Total, 1);
}

TEST(UpdateTest, LeftoverTmpFileIsOverwritten) {
  TempDir t;
  auto store = loadOk(t.path(), true);
  ASSERT_TRUE(store);
  // At 100000 bytes the leftover is far longer than the config, so writing over it without
  // truncating would leave a tail of x that breaks the JSON. Its mode is opened to 0644 to show
  // that the saved file does not inherit it.
  writeAll(t.file("config.json.tmp"), std::string(100000, 'x'));
  ::chmod((t.file("config.json.tmp")).c_str(), 0644);
  ASSERT_TRUE(store->Update([](File& f) { f.Onboarded = true; }));
  EXPECT_FALSE(fs::exists(t.file("config.json.tmp")));
  EXPECT_EQ(modeOf(store->Path()), 0600u);
  EXPECT_TRUE(Decode(readAll(store->Path()))->Onboarded);
}

TEST(UpdateTest, ConcurrentUpdatesAllLand) {
  TempDir t;
  auto store = loadOk(t.path(), true);
  ASSERT_TRUE(store);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, because the loop goes on changing i while the thread runs.
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        // The counter and the list change in one Update. A Get that could run between the two, or
        // a lost update, would show as a count that differs from the list's size.
        EXPECT_TRUE(store->Update([&](File& f) {
          ++f.usage.Total;
          f.Pinged.push_back(std::to_string(i) + "-" + std::to_string(k));
        }));
        File copy = store->Get();
        EXPECT_EQ(copy.Pinged.size(), static_cast<size_t>(copy.usage.Total));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto disk = Decode(readAll(store->Path()));
  ASSERT_TRUE(disk);
  // 4 threads with 25 updates each must give 100; the file must also hold the last state, so a
  // slower save may not overwrite a newer one.
  EXPECT_EQ(disk->usage.Total, kThreads * kEach);
  EXPECT_EQ(disk->Pinged.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*disk, store->Get());
}

TEST(GetTest, CopyIsIndependentOfTheStore) {
  TempDir t;
  writeAll(t.file("config.json"), kStored);
  auto store = loadOk(t.path(), false);
  ASSERT_TRUE(store);
  File copy = store->Get();
  ASSERT_EQ(copy.Phones.size(), 1u);
  copy.Phones[0].Name = "changed";
  // Changes to an existing element, to the length of the list and to a second list are tried,
  // because a copy sharing any of them would alter the store.
  copy.Phones.emplace_back().ID = "x";
  copy.Pinged.push_back("install");
  File now = store->Get();
  EXPECT_EQ(now.Phones.size(), 1u);
  EXPECT_EQ(now.Phones[0].Name, "Pixel");
  EXPECT_TRUE(now.Pinged.empty());

  // The other direction: a copy taken before an Update keeps its old values, here 0 scans while
  // the store has 5.
  File older = store->Get();
  ASSERT_TRUE(store->Update([](File& f) { f.Phones[0].Scans = 5; }));
  EXPECT_EQ(older.Phones[0].Scans, 0);
  EXPECT_EQ(store->Get().Phones[0].Scans, 5);
}

}  // namespace
}  // namespace tl::config
