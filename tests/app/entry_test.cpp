// The program entry over recorded system services: flags, version, install location, the
// instance lock and hand-over, start-up failures, the page and the two ways of running.
#include "app/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/fakes.h"
#include "app/flags.h"
#include "base/file.h"
#include "base/product.h"
#include "base/words.h"
#include "support/other_user.h"
#include "support/without_override.h"
#include "support/temp_dir.h"

namespace tl::app {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::AnyNumber;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Invoke;
using testing::Recorder;
using ::testing::Return;
namespace fs = std::filesystem;

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = (fs::path(dir.path()) / "data").string();
    e.platform = rec.platform();
    EXPECT_CALL(rec.mock(), DataFolder()).Times(AnyNumber()).WillRepeatedly(Invoke([this] {
      return data;
    }));
    EXPECT_CALL(rec.mock(), SingleInstance()).Times(AnyNumber()).WillRepeatedly(Invoke([this] {
      locks++;
      sys::InstanceLock l;
      l.first = first;
      if (first) l.release = [this] { releases++; };
      return l;
    }));
    e.NewApp = [this](const std::string& folder) {
      builds++;
      Options o;
      rec.wire(o);
      o.localPort = localPort;
      o.lanPort = 0;
      return App::New(folder, std::move(o));
    };
    e.BlockInterrupt = [this] { blocked++; };
    e.WaitInterrupt = [this] { waited++; };
    e.Out = [this](const std::string& s) { out += s; };
    e.Err = [this](const std::string& s) { err += s; };
    rec.loginFile = dir.file("login");
    EXPECT_CALL(rec.mock(), ShowMessage(_, _))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke(
            [this](const std::string& t, const std::string& m) { alerts.emplace_back(t, m); }));
    EXPECT_CALL(rec.mock(), ShowError(_, _))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](const std::string& t, const std::string& m) {
          alerts.emplace_back(t, m);
          errorIcons++;
        }));
  }
  int run(std::vector<std::string> args) { return Main(args, e); }
  std::string record() {
    auto r = ReadFile((fs::path(data) / "instance.json").string());
    return r ? *r : "";
  }

  tl::testing::TempDir dir;
  std::string data;
  Recorder rec;
  Entry e;
  bool first = true;
  int localPort = 0;  // a free one, unless a test holds one
  int locks = 0, builds = 0, blocked = 0, waited = 0;
  std::atomic<int> releases{0};  // released on the program's thread, polled by the test
  std::string out, err;
  std::vector<std::pair<std::string, std::string>> alerts;
  int errorIcons = 0;  // alerts shown with the error icon
};

TEST_F(EntryTest, VersionPrintsAndTouchesNothing) {
  rec.exe = "/Volumes/Tallowin/Tallowin.app/Contents/MacOS/tallowin";  // even from a disk image
  first = false;                                                       // even while one runs
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(out, std::string(kWords.Product) + " " + std::string(kVersion) + "\n");
  EXPECT_EQ(locks, 0);
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(alerts.empty());
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(EntryTest, FlagErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const auto& c : std::vector<Case>{{{"--nope"}, 2},
                                         {{"-version=maybe"}, 2},
                                         {{"--data"}, 2},
                                         {{"foo", "--version"}, 2},
                                         {{"--background", "stray"}, 2},
                                         {{"--", "stray"}, 2},
                                         {{"-h"}, 0},
                                         {{"--help"}, 0}}) {
    err.clear();
    EXPECT_EQ(run(c.args), c.status) << c.args[0];
    EXPECT_THAT(err, HasSubstr("print the version and exit")) << c.args[0];
  }
  // This build's words: its login item and its own default folder, nothing of another system.
  EXPECT_THAT(err, HasSubstr("as the login item does"));
  EXPECT_THAT(err, HasSubstr("--data DIR    data folder (default " +
                             std::string(sys::DefaultFolderHelp()) + ")\n"));
  EXPECT_THAT(err, HasSubstr("start " + std::string(kWords.InItem) + " without opening the page"));
  EXPECT_THAT(err, HasSubstr("run without the " + std::string(kWords.Item) + " until Ctrl-C"));
  std::vector<std::string> foreign = {"Windows", "APPDATA", "TallowinPC"};
  if (kWords.Help == "mac") foreign.insert(foreign.end(), {"the tray", "tray icon"});
  else foreign.insert(foreign.end(), {"menu bar", "menu-bar", "Mac"});
  for (const std::string& word : foreign) EXPECT_THAT(err, ::testing::Not(HasSubstr(word))) << word;
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(locks, 0);
}

TEST_F(EntryTest, ParseFlagsForms) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  };
  const std::vector<Case> cases = {
      {{"-background"}, {true, false, "", false}},
      {{"--background", "--no-tray"}, {true, true, "", false}},
      {{"--no-tray=true", "-background=false"}, {false, true, "", false}},
      {{"--data", "/x y"}, {false, false, "/x y", false}},
      {{"-data=/d", "-psn_0_4711", "--version"}, {false, false, "/d", true}},
      {{"--no-tray", "--"}, {false, true, "", false}},
      {{"--version"}, {false, false, "", true}},
  };
  for (const auto& c : cases) {
    auto p = ParseFlags(c.args);
    EXPECT_EQ(p.exitStatus, -1) << c.args[0];
    EXPECT_EQ(p.flags.background, c.want.background) << c.args[0];
    EXPECT_EQ(p.flags.noTray, c.want.noTray) << c.args[0];
    EXPECT_EQ(p.flags.data, c.want.data) << c.args[0];
    EXPECT_EQ(p.flags.version, c.want.version) << c.args[0];
  }
}

TEST_F(EntryTest, DiskImageCopyAsksToMoveBeforeTheLock) {
  for (std::string exe :
       {"/Volumes/Tallowin/Tallowin.app/Contents/MacOS/tallowin",
        "/private/var/folders/x/AppTranslocation/1/d/Tallowin.app/Contents/MacOS/tallowin"}) {
    alerts.clear();
    rec.exe = exe;
    EXPECT_EQ(run({"--no-tray"}), 0);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, "Move Tallowin to Applications");
    EXPECT_EQ(alerts[0].second,
              "Drag Tallowin into your Applications folder (from Downloads, where the zip you "
              "downloaded was opened), then open it from Applications.");
  }
  EXPECT_EQ(locks, 0);
  EXPECT_FALSE(fs::exists(data));
  // No executable path: the check is skipped.
  rec.exe.clear();
  first = false;
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(locks, 1);
}

TEST_F(EntryTest, SecondStartOpensTheFirstsPage) {
  first = false;
  ASSERT_TRUE(MakeDirs(data));
  const std::string url = "http://127.0.0.1:8791/#k=" + std::string(48, 'a');
  for (std::string text : {InstanceRecord(url), std::string(R"({"url":")" + url + R"(","x":1})")}) {
    ASSERT_TRUE(WriteFileAtomic((fs::path(data) / "instance.json").string(), text));
    EXPECT_EQ(run({"--background"}), 0);
  }
  EXPECT_THAT(rec.openedCopy(), ElementsAre(url, url));
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(alerts.empty());
  // The key reaches the browser through a file only this user can read, never as an argument.
  for (const auto& l : rec.launchesCopy()) {
    EXPECT_EQ(l.url, "file://" + (fs::path(data) / "open.html").string());
    EXPECT_EQ(fs::status(fs::path(data) / "open.html").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // A record that names anything but this program's page opens nothing: the browser is never
  // sent elsewhere, and nothing from the file reaches the launch page's script.
  for (std::string bad :
       {std::string("https://evil.example/"),
        std::string("http://127.0.0.1:8791/#k=") + std::string(48, 'a') + "&tab=\\\");alert(1);//",
        std::string("file:///etc/passwd")}) {
    ASSERT_TRUE(WriteFileAtomic((fs::path(data) / "instance.json").string(), InstanceRecord(bad)));
    err.clear();
    EXPECT_EQ(run({}), 0);
    EXPECT_THAT(err, HasSubstr("open browser: not a page address")) << bad;
  }
  EXPECT_EQ(rec.openedCopy().size(), 2u);

  // No record (another data folder), or a broken one: nothing opens, still status 0.
  for (std::string text : {std::string(), std::string("{not json"), std::string(R"({"URL":""})")}) {
    if (text.empty()) {
      fs::remove(fs::path(data) / "instance.json");
    } else {
      ASSERT_TRUE(WriteFileAtomic((fs::path(data) / "instance.json").string(), text));
    }
    EXPECT_EQ(run({}), 0);
  }
  EXPECT_EQ(rec.openedCopy().size(), 2u);
}

TEST_F(EntryTest, FirstStartOpensPairingTabAndWaitsForInterrupt) {
  EXPECT_EQ(run({"--no-tray"}), 0);
  ASSERT_TRUE(e.app);
  EXPECT_EQ(record(), R"({"URL":")" + e.app->URL() + R"("})");
  EXPECT_EQ(fs::status(fs::path(data) / "instance.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(rec.openedCopy(), ElementsAre(e.app->URL("pair")));
  EXPECT_EQ(blocked, 1);
  EXPECT_EQ(waited, 1);
  EXPECT_EQ(releases, 1);
}

// The hand-over record cannot be written: this copy runs on, and the log and standard error
// say that a second start will not find it.
TEST_F(EntryTest, AnUnwritableHandOverRecordIsToldAndTheStartGoesOn) {
  ASSERT_TRUE(MakeDirs((fs::path(data) / "instance.json" / "kept").string()));
  EXPECT_EQ(run({"--no-tray"}), 0);
  ASSERT_TRUE(e.app);
  EXPECT_THAT(err, HasSubstr("Tallowin: instance.json not written: "));
  EXPECT_THAT(err, HasSubstr("; a second start will not find this copy\n"));
  auto log = ReadFile((fs::path(data) / "tallowin.log").string());
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, HasSubstr("instance.json not written: "));
  EXPECT_THAT(rec.openedCopy(), ElementsAre(e.app->URL("pair")));
  EXPECT_EQ(waited, 1);
}

TEST_F(EntryTest, PairedPhoneOpensNoTabAndBackgroundOpensNothing) {
  {
    auto loaded = config::Store::Load(data);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->store->Update([](config::File& f) {
      config::Phone p;
      p.ID = std::string(32, 'c');
      p.Name = "Phone";
      f.Phones.push_back(p);
    }));
  }
  EXPECT_EQ(run({"--no-tray"}), 0);
  EXPECT_THAT(rec.openedCopy(), ElementsAre(e.app->URL()));
  e.app.reset();
  EXPECT_EQ(run({"--no-tray", "--background"}), 0);
  EXPECT_EQ(rec.openedCopy().size(), 1u);
}

// Another user's data folder, or a file of theirs in it, ends a first or a second start with
// status 1 before the lock is taken or anything in the folder is read, written or opened.
TEST_F(EntryTest, AnotherUsersDataFolderOrFileIsRefused) {
  if (!tl::testing::CanActAsOthers()) GTEST_SKIP() << "needs root to give files away";
  ASSERT_TRUE(MakeDirs(data));
  const std::string handOver = (fs::path(data) / "instance.json").string();
  ASSERT_TRUE(WriteFileAtomic(handOver,
                              InstanceRecord("http://127.0.0.1:8791/#k=" + std::string(48, 'a'))));
  for (const std::string& path : {data, handOver}) {
    for (bool second : {false, true}) {
      SCOPED_TRACE(path + (second ? " (second start)" : ""));
      ASSERT_EQ(::chown(path.c_str(), tl::testing::kOtherUser, tl::testing::kOtherUser), 0);
      alerts.clear();
      err.clear();
      first = !second;
      EXPECT_EQ(run({"--no-tray"}), 1);
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0].first, kWords.Product);
      EXPECT_THAT(alerts[0].second, ::testing::StartsWith("Tallowin couldn't start: "));
      EXPECT_THAT(alerts[0].second, HasSubstr(path + " belongs to another user"));
      EXPECT_THAT(alerts[0].second, HasSubstr("then start Tallowin again"));
      EXPECT_THAT(err, HasSubstr(path + " belongs to another user"));
      ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
    }
  }
  EXPECT_EQ(locks, 0);
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(rec.openedCopy().empty());
  EXPECT_FALSE(fs::exists(fs::path(data) / "config.json"));
}

TEST_F(EntryTest, NoDataFolderAtAllIsRefusedRatherThanGuessed) {
  EXPECT_CALL(rec.mock(), DataFolder()).WillRepeatedly(Return(std::string()));
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  int status = run({"--no-tray"});
  fs::current_path(cwd);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].second,
            "Tallowin couldn't start: no home folder to keep the data in: set HOME, or start "
            "Tallowin with --data FOLDER");
  EXPECT_EQ(locks, 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A data folder that cannot be used names its path and says what to do, with the error icon,
// before anything is locked or built.
TEST_F(EntryTest, UnusableDataFolderIsNamedWithWhatToDo) {
  const std::string file = dir.file("a-file");
  ASSERT_TRUE(WriteFileAtomic(file, "x"));
  const std::string locked = dir.file("locked");
  ASSERT_TRUE(MakeDirs(locked));
  ::chmod(locked.c_str(), 0500);
  struct Case {
    std::string data, says;
  };
  std::vector<Case> cases = {
      {file, "data folder " + file + ": not a folder. " + file +
                 " is a file: give --data a folder instead, or move that file away, then start "
                 "Tallowin again."},
      {file + "/sub", "data folder " + file + "/sub"},
  };
  // Permissions do not hold for root.
  if (::geteuid() != 0)
    cases.push_back({locked + "/data", "can't make the data folder " + locked + "/data: mkdir: "});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    alerts.clear();
    err.clear();
    errorIcons = 0;
    EXPECT_EQ(run({"--data", c.data, "--no-tray"}), 1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(errorIcons, 1);
    EXPECT_THAT(alerts[0].second, ::testing::StartsWith("Tallowin couldn't start: " + c.says));
    EXPECT_THAT(alerts[0].second, ::testing::EndsWith("then start Tallowin again."));
    EXPECT_THAT(err, HasSubstr(c.data));
  }
  ::chmod(locked.c_str(), 0700);
  EXPECT_EQ(locks, 0);
  EXPECT_EQ(builds, 0);
}

// A config.json that cannot be read now is never replaced: the start ends with status 1 and
// an alert naming the file and the error, and the file is as it was. Root reads any file, so
// the test drops that power for the start (the program is never run as root).
TEST_F(EntryTest, AnUnreadableConfigAlertsAndEndsWithOneLeavingItAlone) {
  {
    auto loaded = config::Store::Load(data);
    ASSERT_TRUE(loaded);
  }
  const std::string path = (fs::path(data) / "config.json").string();
  std::string before = *ReadFile(path);
  // A second name keeps the start from closing the mode to 0600 (SecureFolder).
  fs::create_hard_link(path, fs::path(data).parent_path() / "config.keep");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  int status = 0;
  {
    tl::testing::WithoutFileOverride noOverride;
    status = run({"--no-tray"});
  }
  EXPECT_EQ(status, 1);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, kWords.Product);
  EXPECT_EQ(alerts[0].second, "Tallowin couldn't start: " + path + ": open: Permission denied");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(*ReadFile(path), before);
  EXPECT_FALSE(fs::exists(path + ".broken"));
  EXPECT_EQ(record(), "");
  fs::remove(fs::path(data).parent_path() / "config.keep");
}

TEST_F(EntryTest, TakenPagePortAlertsAndKeepsTheRecord) {
  ASSERT_TRUE(MakeDirs(data));
  ASSERT_TRUE(WriteFileAtomic((fs::path(data) / "instance.json").string(), R"({"URL":"old"})"));
  testing::PortHolder taken("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok());
  localPort = taken.port();
  EXPECT_EQ(run({"--no-tray"}), 1);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, kWords.Product);
  EXPECT_THAT(alerts[0].second,
              ::testing::StartsWith("Tallowin can't open its settings page (port " +
                                    std::to_string(localPort) + " is in use): "));
  EXPECT_THAT(alerts[0].second,
              ::testing::EndsWith("is using that port. Quit it, then start Tallowin again."));
  EXPECT_EQ(errorIcons, 1);
  EXPECT_EQ(record(), R"({"URL":"old"})");
  EXPECT_TRUE(rec.openedCopy().empty());
}

TEST_F(EntryTest, TrayModeRunsUntilQuit) {
  int status = -1;
  std::thread main([&] { status = run({"--background"}); });
  ASSERT_TRUE(testing::eventually([&] { return rec.tray && rec.tray->ready(); }));
  ASSERT_TRUE(rec.tray->ClickUntil("Quit Tallowin", [&] { return releases == 1; }));
  main.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(blocked, 0);
  EXPECT_EQ(waited, 0);
  EXPECT_TRUE(rec.openedCopy().empty());
}

}  // namespace
}  // namespace tl::app
