// The menu-bar menu over a recording facility: its items, the refresh, the clicks and quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/app_access.h"
#include "app/fakes.h"
#include "base/file.h"
#include "base/words.h"
#include "support/temp_dir.h"

namespace tl::embedded {
extern const std::string_view tray_png;
extern const std::string_view tray_paused_png;
}  // namespace tl::embedded

namespace tl::app {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeTray;
using testing::Recorder;
using Inside = AppTestAccess;

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override { rec.loginFile = dir.file("login-item"); }
  void TearDown() override { quit(); }

  // Builds the app (with `paused` set beforehand if asked) and runs the menu on a thread
  // standing in for the main thread.
  void run(bool paused = false, std::chrono::milliseconds tick = 1h) {
    if (paused) {
      auto loaded = config::Store::Load(dir.path());
      ASSERT_TRUE(loaded);
      ASSERT_TRUE(loaded->store->Update([](config::File& f) { f.settings.Paused = true; }));
    }
    Options o;
    rec.wire(o);
    o.timing.menuTick = tick;
    o.localPort = 0;
    o.lanPort = 0;
    auto a = App::New(dir.path(), std::move(o));
    ASSERT_TRUE(a);
    app = std::move(*a);
    main = std::thread([this] {
      app->RunTray();
      returned = true;
    });
    ASSERT_TRUE(eventually([&] { return rec.tray && rec.tray->ready(); }));
    tray = rec.tray;
  }
  void quit() {
    if (main.joinable()) {
      tray->ClickUntil("Quit Tallowin", [&] { return returned.load(); });
      main.join();
    }
  }
  bool iconIs(std::string_view png) { return tray->icon() == png; }
  std::string log() {
    auto r = ReadFile(dir.file("tallowin.log"));
    return r ? *r : std::string();
  }

  tl::testing::TempDir dir;
  Recorder rec;
  std::unique_ptr<App> app;
  FakeTray* tray = nullptr;
  std::thread main;
  std::atomic<bool> returned{false};
};

TEST_F(MenuTest, ItemsAtCreation) {
  std::ofstream(rec.loginFile) << "x";  // the login item exists
  run(/*paused=*/true);
  auto e = tray->entries();
  ASSERT_EQ(e.size(), 9u);
  struct Want {
    const char* title;
    std::string tooltip;
    bool separator, checkable, checked, shown;
  };
  const Want want[] = {
      {"Open Tallowin", "Scan log, phones and settings", false, false, false, true},
      {"Pair a phone\u2026", "Show the QR code", false, false, false, true},
      {"", "", true, false, false, true},
      {kWords.AllowItem.data(), std::string(kWords.AllowTip), false, false, false, false},
      {"Pause typing", "Scans from phones are not typed while paused", false, true, true, true},
      {"Open at login", "", false, true, true, true},
      {"Download update", "", false, false, false, false},
      {"", "", true, false, false, true},
      {"Quit Tallowin",
       "Phones can't type on this " + std::string(kWords.Computer) + " until Tallowin runs again",
       false, false, false, true},
  };
  for (size_t i = 0; i < 9; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i].title, want[i].title);
    EXPECT_EQ(e[i].tooltip, want[i].tooltip);
    EXPECT_EQ(e[i].separator, want[i].separator);
    EXPECT_EQ(e[i].checkable, want[i].checkable);
    EXPECT_EQ(e[i].checked, want[i].checked);
    EXPECT_EQ(e[i].shown, want[i].shown);
  }
  // The normal icon at first, whatever the setting; the refresh shows the real state.
  EXPECT_TRUE(iconIs(embedded::tray_png));
  EXPECT_EQ(tray->tooltip(), "Tallowin: typing paused");
}

TEST_F(MenuTest, IconsAreTemplatePNGs) {
  for (auto png : {embedded::tray_png, embedded::tray_paused_png}) {
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](size_t at) {
      return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
             (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 44u);  // width
    EXPECT_EQ(be32(20), 44u);  // height
    EXPECT_EQ(png[24], 8);     // bit depth
    EXPECT_EQ(png[25], 6);     // RGBA
  }
  EXPECT_NE(embedded::tray_png, embedded::tray_paused_png);
}

TEST_F(MenuTest, TickerRefreshShowsStateWithoutClicks) {
  rec.trusted = false;
  run(/*paused=*/true, /*tick=*/20ms);
  EXPECT_TRUE(eventually([&] { return iconIs(embedded::tray_paused_png); }));
  EXPECT_TRUE(tray->entry("Pause typing").checked);
  EXPECT_TRUE(eventually([&] { return tray->entry("Allow typing").shown; }));
  EXPECT_EQ(tray->tooltip(), kWords.NoTypingLine);

  // Granting the permission hides the item again; the page turning pause off swaps the icon.
  rec.trusted = true;
  ASSERT_TRUE(Inside::Cfg(*app).Update([](config::File& f) { f.settings.Paused = false; }));
  EXPECT_TRUE(eventually([&] {
    return !tray->entry("Allow typing").shown && iconIs(embedded::tray_png) &&
           !tray->entry("Pause typing").checked && tray->tooltip() == "Tallowin: pair your phone";
  }));
}

TEST_F(MenuTest, PauseClickFlipsSettingIconAndMark) {
  run(/*paused=*/true);
  ASSERT_TRUE(
      tray->ClickUntil("Pause typing", [&] { return !Inside::Cfg(*app).Get().settings.Paused; }));
  EXPECT_TRUE(eventually([&] {
    return iconIs(embedded::tray_png) && !tray->entry("Pause typing").checked &&
           tray->tooltip() != "Tallowin: typing paused";
  }));
  ASSERT_TRUE(
      tray->ClickUntil("Pause typing", [&] { return Inside::Cfg(*app).Get().settings.Paused; }));
  EXPECT_TRUE(eventually([&] {
    return iconIs(embedded::tray_paused_png) && tray->entry("Pause typing").checked &&
           tray->tooltip() == "Tallowin: typing paused";
  }));
}

TEST_F(MenuTest, OpenAtLoginFlipsTheRealLoginItem) {
  run();
  ASSERT_FALSE(tray->entry("Open at login").checked);
  ASSERT_TRUE(
      tray->ClickUntil("Open at login", [&] { return std::filesystem::exists(rec.loginFile); }));
  EXPECT_TRUE(eventually([&] { return tray->entry("Open at login").checked; }));
  EXPECT_TRUE(Inside::Cfg(*app).Get().settings.StartAtLogin);

  // The file disappears behind the menu's back: the next click reads the real state.
  std::filesystem::remove(rec.loginFile);
  ASSERT_TRUE(
      tray->ClickUntil("Open at login", [&] { return std::filesystem::exists(rec.loginFile); }));

  // The login item cannot be written: the setting still flips, the mark shows the truth.
  std::filesystem::remove(rec.loginFile);
  {
    std::lock_guard lk(rec.mu);  // the click thread reads it under the same lock
    rec.autoStartErr = Error("mkdir: Permission denied");
  }
  ASSERT_TRUE(Inside::Cfg(*app).Update([](config::File& f) { f.settings.StartAtLogin = false; }));
  ASSERT_TRUE(tray->ClickUntil("Open at login",
                               [&] { return Inside::Cfg(*app).Get().settings.StartAtLogin; }));
  EXPECT_TRUE(eventually([&] { return !tray->entry("Open at login").checked; }));
  // The user clicked: the failure is shown with the error icon, and logged.
  ASSERT_TRUE(eventually([&] { return rec.errorsCopy().size() == 1; }));
  EXPECT_EQ(rec.errorsCopy()[0],
            std::make_pair(
                std::string(kWords.Product),
                std::string("Tallowin couldn't add its login item: mkdir: Permission denied")));
  EXPECT_THAT(log(), ::testing::HasSubstr("login item: mkdir: Permission denied"));
}

// A program run from a build folder makes no login item; the click says how to get one.
TEST_F(MenuTest, OpenAtLoginFromABuildFolderSaysToInstall) {
  rec.loginTargetErr = Error("Tallowin is not installed (it runs from /tmp/b/src): install it");
  run();
  ASSERT_TRUE(tray->ClickUntil("Open at login", [&] { return !rec.errorsCopy().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(rec.loginFile));
  EXPECT_FALSE(tray->entry("Open at login").checked);
  EXPECT_EQ(rec.errorsCopy()[0].second,
            "Tallowin couldn't add its login item: Tallowin is not installed (it runs from "
            "/tmp/b/src): install it");
}

// A menu setting that cannot be saved is shown and logged, never dropped.
TEST_F(MenuTest, AClickWhoseSettingCannotBeSavedIsShown) {
  run();
  // A folder where config.json was: every save's final rename fails.
  std::filesystem::remove(dir.file("config.json"));
  std::filesystem::create_directories(dir.file("config.json") + "/kept");
  ASSERT_TRUE(tray->ClickUntil("Pause typing", [&] { return !rec.errorsCopy().empty(); }));
  auto shown = rec.errorsCopy();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_THAT(shown[0].second, ::testing::StartsWith("Tallowin couldn't save \"Pause typing\": "));
  EXPECT_THAT(log(), ::testing::HasSubstr("pause typing: "));
  // It holds for this run, as the store keeps it, and the mark shows it.
  EXPECT_TRUE(Inside::Cfg(*app).Get().settings.Paused);
  EXPECT_TRUE(eventually([&] { return tray->entry("Pause typing").checked; }));

  // Open at login: the login item changes, the setting cannot be saved; one alert says so.
  ASSERT_TRUE(tray->ClickUntil("Open at login", [&] { return rec.errorsCopy().size() == 2; }));
  EXPECT_THAT(rec.errorsCopy()[1].second,
              ::testing::StartsWith("Tallowin couldn't save \"Open at login\": "));
  EXPECT_TRUE(std::filesystem::exists(rec.loginFile));
  EXPECT_THAT(log(), ::testing::HasSubstr("open at login: "));
}

TEST_F(MenuTest, OpenAndPairItemsOpenThePage) {
  run();
  ASSERT_TRUE(tray->ClickUntil("Open Tallowin", [&] { return rec.openedCopy().size() == 1; }));
  ASSERT_TRUE(tray->ClickUntil("Pair a phone", [&] { return rec.openedCopy().size() == 2; }));
  EXPECT_THAT(rec.openedCopy(), ::testing::ElementsAre(app->URL(), app->URL("pair")));
  ASSERT_TRUE(tray->ClickUntil("Allow typing", [&] {
    std::lock_guard lk(rec.mu);
    return rec.settingsOpened == 1;
  }));
}

TEST_F(MenuTest, UpdateItemShowsOfferAndOpensDownload) {
  run();
  // No offer: the refresh leaves the item hidden and a click does nothing.
  Inside::RefreshMenu(*app);
  EXPECT_FALSE(tray->entry("Download update").shown);
  EXPECT_TRUE(Inside::HandleClick(*app, 6));
  EXPECT_TRUE(rec.openedCopy().empty());

  update::Manifest m{"1.0.3", "https://brindlework.com/dl/Tallowin-1.0.3.dmg", std::string(64, 'a'),
                     ""};
  Inside::SetUpdateOffer(*app, m);
  Inside::RefreshMenu(*app);
  auto item = tray->entry("Download update");
  EXPECT_EQ(item.title, "Download update 1.0.3");
  EXPECT_TRUE(item.shown);
  ASSERT_TRUE(tray->ClickUntil("Download update", [&] { return !rec.openedCopy().empty(); }));
  EXPECT_THAT(rec.openedCopy(), ::testing::ElementsAre(m.URL));

  // The offer goes away: the item stays as it was.
  Inside::SetUpdateOffer(*app, std::nullopt);
  Inside::RefreshMenu(*app);
  EXPECT_EQ(tray->entry("Download update").title, "Download update 1.0.3");
  EXPECT_TRUE(tray->entry("Download update").shown);
}

TEST_F(MenuTest, QuitOnceAndRunTrayReturns) {
  run();
  tray->Click("Quit Tallowin");
  tray->Click("Quit Tallowin");
  ASSERT_TRUE(tray->ClickUntil("Quit Tallowin", [&] { return returned.load(); }));
  main.join();
  EXPECT_EQ(tray->quits(), 1);
}

TEST_F(MenuTest, SystemExitStopsTheApp) {
  run();
  ASSERT_TRUE(app->Start());
  tray->SystemExit();
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  main.join();
  auto t0 = std::chrono::steady_clock::now();
  app.reset();  // the background loops have ended: joining is immediate
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace tl::app
