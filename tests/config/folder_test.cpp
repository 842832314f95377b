// The data folder as another local user could have prepared it: loose modes, files or links
// of theirs, a FIFO or link in config.json's place, a planted ".tmp" link, and a port that is
// no TCP port.
#include "config/folder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"
#include "config/config.h"
#include "config/dir.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/without_override.h"

namespace tl::config {
namespace {

namespace fs = std::filesystem;
using tl::testing::kOtherUser;
using tl::testing::TempDir;

void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A set-up installation with one paired phone.
File installation(int port = 8790) {
  File f = NewFile();
  f.settings.Port = port;
  Phone p;
  p.ID = "00112233445566778899aabbccddeeff";
  p.Name = "Pixel";
  p.Key = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA";
  f.Phones.push_back(p);
  return f;
}

TEST(SecureFolderTest, OwnFolderAndFilesAreClosedToOthers) {
  TempDir t;
  std::string folder = t.file("Tallowin");
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  put(folder + "/config.json", Encode(installation()), 0666);
  for (const char* name : {"scanids.json", "tallowin.log", "instance.json"}) {
    put(folder + "/" + name, "x", 0644);
  }
  // A link of the user's own stays a link; what it leads to keeps its mode.
  put(t.file("elsewhere"), "[]", 0644);
  fs::create_symlink(t.file("elsewhere"), folder + "/scanlog.json");
  put(folder + "/notes.txt", "the user's own", 0644);
  // A second name for a file elsewhere: changing the mode would change that file.
  put(t.file("script"), "#!/bin/sh\n", 0755);
  fs::create_hard_link(t.file("script"), folder + "/config.json.broken");

  ASSERT_TRUE(SecureFolder(folder));
  EXPECT_EQ(modeOf(folder), 0700u);
  for (const char* name : {"config.json", "scanids.json", "tallowin.log", "instance.json"}) {
    EXPECT_EQ(modeOf(folder + "/" + name), 0600u) << name;
  }
  EXPECT_EQ(modeOf(t.file("script")), 0755u);
  EXPECT_TRUE(fs::is_symlink(folder + "/scanlog.json"));
  EXPECT_EQ(modeOf(t.file("elsewhere")), 0644u);
  EXPECT_EQ(modeOf(folder + "/notes.txt"), 0644u);

  // Load does the same before it reads anything.
  ::chmod(folder.c_str(), 0755);
  ::chmod((folder + "/tallowin.log").c_str(), 0644);
  auto l = Store::Load(folder);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->fresh);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/tallowin.log"), 0600u);
  // A folder that does not exist yet passes, and nothing is made for it.
  EXPECT_TRUE(SecureFolder(t.file("not/yet")));
  EXPECT_FALSE(fs::exists(t.file("not")));
}

TEST(SecureFolderTest, AnotherUsersFolderFileOrLinkIsRefused) {
  if (!tl::testing::CanActAsOthers()) GTEST_SKIP() << "needs root to give files to another user";
  const std::string me = UserName();
  struct Case {
    std::string given;  // the folder itself, or a name in it
    bool link;          // a link of theirs in that name's place
  };
  std::vector<Case> cases = {{"", false}};
  for (std::string_view name : kDataFiles) cases.push_back({std::string(name), false});
  cases.push_back({"instance.json", true});
  cases.push_back({"config.json", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given + (c.link ? " (link)" : ""));
    TempDir t;
    std::string folder = t.file("Tallowin");
    fs::create_directory(folder);
    std::string config = Encode(installation());
    put(folder + "/config.json", config, 0600);
    std::string path = c.given.empty() ? folder : folder + "/" + c.given;
    if (c.link) {
      fs::remove(path);
      put(t.file("theirs"), "theirs", 0644);
      fs::create_symlink(t.file("theirs"), path);
      ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
    } else {
      if (!fs::exists(path)) put(path, "{}", 0644);
      ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
    }
    if (c.given.empty()) {
      // A final slash names the same folder.
      Result<void> slash = SecureFolder(folder + "/");
      ASSERT_FALSE(slash);
      EXPECT_THAT(slash.error().message,
                  ::testing::HasSubstr(" belongs to another user: remove it"));
    }
    std::string want = (c.given.empty() ? "the data folder " + folder : path) +
                       " belongs to another user: remove it or make it yours (sudo chown " +
                       (c.given.empty() ? "-R " : "") + me + " \"" + path +
                       "\"), then start Tallowin again";
    Result<void> err = SecureFolder(folder);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, want);
    auto l = Store::Load(folder);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message, want);
    // Nothing was read, written or renamed.
    EXPECT_EQ(content(folder + "/config.json"),
              c.given == "config.json" && c.link ? "theirs" : config);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/config.json.tmp")));
    if (c.link) {
      EXPECT_EQ(content(t.file("theirs")), "theirs");
    }
  }
}

// A folder or link of another user's on the way lets them swap the data folder at any time
// after the checks, even when the folder itself is this user's.
TEST(SecureFolderTest, APathThroughAnotherUsersFolderOrLinkIsRefused) {
  if (!tl::testing::CanActAsOthers()) GTEST_SKIP() << "needs root to give files away";
  TempDir t;
  fs::create_directories(t.file("theirs/Tallowin"));
  ASSERT_EQ(::chown(t.file("theirs").c_str(), kOtherUser, kOtherUser), 0);
  fs::create_directory(t.file("mine"));
  fs::create_symlink(t.file("mine"), t.file("link"));
  ASSERT_EQ(::lchown(t.file("link").c_str(), kOtherUser, kOtherUser), 0);
  struct Case {
    std::string folder, through;
  } cases[] = {
      {t.file("theirs/Tallowin"), t.file("theirs")},
      {t.file("theirs/not/yet"), t.file("theirs")},
      {t.file("link"), t.file("link")},
      {t.file("link/Tallowin"), t.file("link")},
  };
  for (const Case& c : cases) {
    Result<void> err = SecureFolder(c.folder);
    ASSERT_FALSE(err) << c.folder;
    EXPECT_EQ(err.error().message,
              "the data folder " + c.folder + " is reached through " + c.through +
                  ", which belongs to another user: choose a folder of your own "
                  "with --data, then start Tallowin again");
    EXPECT_FALSE(Store::Load(c.folder)) << c.folder;
  }
  EXPECT_FALSE(fs::exists(t.file("theirs/not")));
  EXPECT_TRUE(fs::is_empty(t.file("mine")));
  // The user's own link, and folders of the system's on the way (the temporary folder's
  // parents), are fine.
  fs::create_symlink(t.file("mine"), t.file("own-link"));
  EXPECT_TRUE(SecureFolder(t.file("own-link")));
}

TEST(SecureFolderTest, NoFolderIsRefusedRatherThanGuessed) {
  Result<void> err = SecureFolder("");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message,
            "no home folder to keep the data in: set HOME, or start Tallowin with --data FOLDER");
  // Nothing lands in the working folder.
  TempDir t;
  std::string cwd = fs::current_path().string();
  fs::current_path(t.path());
  auto l = Store::Load("");
  fs::current_path(cwd);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, err.error().message);
  EXPECT_TRUE(fs::is_empty(t.path()));
}

// A folder that is not there yet is made later; one that cannot be looked at now (its parent
// closed) is an error that keeps errno, never taken for a missing one. Root looks through
// closed folders, so that power is dropped for the test.
TEST(SecureFolderTest, AMissingFolderIsFineAndAHiddenOneAnError) {
  TempDir t;
  EXPECT_TRUE(SecureFolder(t.file("new")));
  fs::create_directory(t.file("closed"));
  ASSERT_EQ(::chmod(t.file("closed").c_str(), 0), 0);
  {
    tl::testing::WithoutFileOverride noOverride;
    Result<void> err = SecureFolder(t.file("closed") + "/data");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().code, std::errc::permission_denied) << err.error().message;
    EXPECT_EQ(err.error().message,
              "data folder " + t.file("closed") + "/data: stat: Permission denied");
    EXPECT_FALSE(IsAbsent(err.error()));
  }
  ASSERT_EQ(::chmod(t.file("closed").c_str(), 0700), 0);
}

TEST(LoadTest, ConfigThatIsNotARegularFileIsUnreadableWithoutWaiting) {
  TempDir t;
  // A FIFO would make a plain open wait for a writer for ever.
  ASSERT_EQ(::mkfifo(t.file("config.json").c_str(), 0600), 0);
  auto l = Store::Load(t.path());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->fresh);
  struct stat st {};
  ASSERT_EQ(::lstat(t.file("config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A link is not followed: the installation it leads to is not taken over, nor touched.
  TempDir u;
  std::string theirs = Encode(installation());
  put(u.file("elsewhere.json"), theirs, 0644);
  fs::create_symlink(u.file("elsewhere.json"), u.file("config.json"));
  auto linked = Store::Load(u.path());
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->fresh);
  EXPECT_TRUE(linked->store->Get().Phones.empty());
  EXPECT_EQ(content(u.file("elsewhere.json")), theirs);
  EXPECT_FALSE(fs::is_symlink(u.file("config.json")));
}

TEST(LoadTest, PlantedTmpLinkLeavesItsTargetUntouched) {
  TempDir t;
  auto l = Store::Load(t.path());
  ASSERT_TRUE(l);
  Store& store = *l->store;
  put(t.file("target"), "victim", 0644);
  fs::create_symlink(t.file("target"), t.file("config.json.tmp"));
  File want = installation();
  ASSERT_TRUE(store.Update([&](File& f) { f.Phones = want.Phones; }));
  EXPECT_EQ(content(t.file("target")), "victim");
  EXPECT_EQ(modeOf(t.file("target")), 0644u);
  auto disk = Decode(*ReadFile(store.Path()));
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->Phones.size(), 1u);
  EXPECT_EQ(disk->Phones[0].Key, want.Phones[0].Key);
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.file("config.json.tmp"))));
}

TEST(LoadTest, PortOutsideTheTcpRangeIsRepairedWithANote) {
  struct Case {
    int stored, loaded;
    bool noted;
  } cases[] = {
      {70000, 8790, true},   {65536, 8790, true}, {-1, 8790, true},    {0, 8790, false},
      {65535, 65535, false}, {1, 1, false},       {4464, 4464, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir t;
    File f = installation();
    f.settings.Port = c.stored;
    put(t.file("config.json"), Encode(f), 0600);
    auto l = Store::Load(t.path());
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->fresh);
    EXPECT_EQ(l->store->Get().settings.Port, c.loaded);
    EXPECT_EQ(Decode(*ReadFile(t.file("config.json")))->settings.Port, c.loaded);
    if (c.noted) {
      ASSERT_EQ(l->notes.size(), 1u);
      EXPECT_EQ(l->notes[0], "config.json: port " + std::to_string(c.stored) +
                                 " is not a TCP port (1-65535); using 8790");
    } else {
      EXPECT_TRUE(l->notes.empty());
    }
    EXPECT_EQ(l->store->Get().Phones, f.Phones);
  }
}

}  // namespace
}  // namespace tl::config
