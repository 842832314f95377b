// The menu controller on its own: a strict platform, a real store and a recording menu-bar
// facility; the test hands each click over when the click loop waits for one, so no click
// is dropped by chance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/menu.h"
#include "app/waits.h"
#include "base/file.h"
#include "base/words.h"
#include "config/config.h"
#include "support/mock_platform.h"
#include "support/temp_dir.h"

namespace tl::embedded {
extern const std::string_view tray_png;
extern const std::string_view tray_paused_png;
}  // namespace tl::embedded

namespace tl::app {

// The click loop's hand-over, as the tray's click receiver sees it.
struct MenuControllerTestAccess {
  // Waits until the click loop waits for a click and holds none: the last click it took has
  // been handled, and the next one is taken. False when that did not come within a minute.
  static bool WaitIdle(MenuController& m) {
    auto limit = std::chrono::steady_clock::now() + testing::Tally::kLimit;
    MutexLock lk(m.mu_);
    while (!m.waiting_ || m.clicked_) {
      if (!m.cv_.WaitUntil(lk, limit)) return m.waiting_ && !m.clicked_;
    }
    return true;
  }
};

namespace {

using namespace std::chrono_literals;
using ::testing::ByMove;
using ::testing::HasSubstr;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StartsWith;
using testing::Tally;
using Access = MenuControllerTestAccess;

// A menu-bar facility that records what it is asked and hands clicks to the receiver.
class RecordingTray final : public sys::Tray {
 public:
  struct Entry {
    std::string title;
    bool checked = false, shown = true;
  };

  void Run(std::function<void()> ready, std::function<void()> exit) override {
    std::thread starter([&] {
      ready();
      readyDone.Add();
    });
    bool system = false;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return quit_ || systemExit_; });
      system = !quit_;
    }
    if (system) exit();
    starter.join();
  }
  void SetTemplateIcon(std::string_view png) override {
    std::lock_guard lk(mu_);
    icon_ = png;
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lk(mu_);
    tooltip_ = text;
  }
  Item AddItem(const std::string& title, const std::string&) override {
    std::lock_guard lk(mu_);
    entries_.push_back({title});
    return static_cast<Item>(entries_.size() - 1);
  }
  Item AddCheckItem(const std::string& title, const std::string&, bool checked) override {
    std::lock_guard lk(mu_);
    entries_.push_back({title, checked});
    return static_cast<Item>(entries_.size() - 1);
  }
  void AddSeparator() override {
    std::lock_guard lk(mu_);
    entries_.push_back({"-"});
  }
  void Hide(Item i) override {
    change(i, [](Entry& e) { e.shown = false; });
  }
  void Show(Item i) override {
    change(i, [](Entry& e) { e.shown = true; });
  }
  void SetChecked(Item i, bool on) override {
    change(i, [on](Entry& e) { e.checked = on; });
  }
  void SetTitle(Item i, const std::string& title) override {
    change(i, [&title](Entry& e) { e.title = title; });
  }
  void SetAttention(bool on) override {
    std::lock_guard lk(mu_);
    attention_ = on;
  }
  void OnClick(std::function<void(Item)> receiver) override {
    std::lock_guard lk(mu_);
    receiver_ = std::move(receiver);
  }
  void Quit() override {
    {
      std::lock_guard lk(mu_);
      ++quits_;
      quit_ = true;
    }
    cv_.notify_all();
  }

  // Test side: a click on the item whose title starts with `title`, handed over as the
  // facility does; false when there is no such item.
  bool Click(const std::string& title) {
    Item item = find(title);
    std::function<void(Item)> receiver;
    {
      std::lock_guard lk(mu_);
      receiver = receiver_;
    }
    if (!receiver || item < 0) return false;
    receiver(item);
    return true;
  }
  // The system ends the program (a logout).
  void SystemExit() {
    {
      std::lock_guard lk(mu_);
      systemExit_ = true;
    }
    cv_.notify_all();
  }

  // The item whose title starts with `title`, or -1.
  Item find(const std::string& title) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].title.starts_with(title)) return static_cast<Item>(i);
    return -1;
  }
  Entry get(const std::string& title) {
    std::lock_guard lk(mu_);
    for (const auto& e : entries_)
      if (e.title.starts_with(title)) return e;
    ADD_FAILURE() << "no item " << title;
    return {};
  }
  std::string icon() {
    std::lock_guard lk(mu_);
    return icon_;
  }
  std::string tooltip() {
    std::lock_guard lk(mu_);
    return tooltip_;
  }
  bool attention() {
    std::lock_guard lk(mu_);
    return attention_;
  }
  int quits() {
    std::lock_guard lk(mu_);
    return quits_;
  }

  Tally readyDone;  // ready has returned: the items are there

 private:
  template <class F>
  void change(Item i, F f) {
    std::lock_guard lk(mu_);
    f(entries_.at(static_cast<size_t>(i)));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::string icon_, tooltip_;
  bool attention_ = false, quit_ = false, systemExit_ = false;
  int quits_ = 0;
  std::function<void(Item)> receiver_;
};

const update::Manifest kNewer{"1.0.3", "https://brindlework.com/dl/Tallowin-1.0.3.dmg",
                              std::string(64, 'a'), ""};

class MenuControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = config::Store::Load(dir.path());
    ASSERT_TRUE(loaded);
    store = std::move(loaded->store);
    auto owned = std::make_unique<RecordingTray>();
    tray = owned.get();
    EXPECT_CALL(*platform, NewTray())
        .WillOnce(Return(ByMove(std::unique_ptr<sys::Tray>(std::move(owned)))));
    EXPECT_CALL(*platform, AutoStartEnabled()).WillRepeatedly(Invoke([this] {
      return loginOn.load();
    }));
    EXPECT_CALL(*platform, Accessibility()).WillRepeatedly(Invoke([this] {
      return sys::AccessState{true, trusted.load()};
    }));
  }
  void TearDown() override {
    if (main.joinable()) {
      tray->Quit();
      main.join();
    }
    menu.reset();
  }

  MenuController::Deps deps() {
    MenuController::Deps d;
    d.platform = platform;
    d.store = store.get();
    d.log = &log;
    d.openPage = [this](const std::string& tab) {
      {
        std::lock_guard lk(mu);
        tabs.push_back(tab);
        clickThreads.push_back(std::this_thread::get_id());
      }
      opened.Add();
      if (holdNextOpen.exchange(false)) {
        EXPECT_TRUE(openMayReturn.WaitFor());
        openReturned.Add();
      }
    };
    d.status = [] { return std::string("the status line"); };
    d.lanDown = [this] { return lanDown.load(); };
    d.setAutoRun = [this](bool on) -> Result<void> {
      std::lock_guard lk(mu);
      autoRuns.push_back(on);
      clickThreads.push_back(std::this_thread::get_id());
      if (!loginFails.empty()) return Fail(loginFails);
      loginOn = on;
      return {};
    };
    d.updateOffer = [this] {
      std::lock_guard lk(mu);
      return offer;
    };
    d.asOurWindow = [this](const std::function<void()>& show) {
      ++windows;
      show();
      --windows;
    };
    d.quit = [this] { quitAsked.Add(); };
    d.stop = &stop;
    d.tick = 1h;
    return d;
  }
  // Builds the controller and runs its menu on a thread standing in for the main thread.
  void start() {
    menu = std::make_unique<MenuController>(deps());
    main = std::thread([this] {
      mainThread = std::this_thread::get_id();
      menu->Run();
    });
    ASSERT_TRUE(tray->readyDone.WaitFor());
  }
  // Clicks `title` once the loop takes clicks, and waits until the click has been handled.
  void click(const std::string& title) {
    ASSERT_TRUE(Access::WaitIdle(*menu));
    ASSERT_TRUE(tray->Click(title));
    ASSERT_TRUE(Access::WaitIdle(*menu));
  }
  // Every save of the store fails: a folder stands where config.json is renamed to.
  void savesFail(bool fail) {
    namespace fs = std::filesystem;
    fs::remove_all(dir.file("config.json"));
    if (fail) fs::create_directories(dir.file("config.json") + "/kept");
  }
  std::string logText() {
    auto r = ReadFile(dir.file("tallowin.log"));
    return r ? *r : std::string();
  }
  std::vector<std::string> tabsOpened() {
    std::lock_guard lk(mu);
    return tabs;
  }

  tl::testing::TempDir dir;
  Logger log{dir.file("tallowin.log")};
  std::unique_ptr<config::Store> store;
  std::shared_ptr<sys::testing::StrictPlatform> platform =
      std::make_shared<sys::testing::StrictPlatform>();
  RecordingTray* tray = nullptr;  // owned by the controller from Run on
  StopSignal stop;
  std::unique_ptr<MenuController> menu;
  std::thread main;
  std::atomic<std::thread::id> mainThread;

  std::atomic<bool> loginOn{false}, trusted{true}, lanDown{false}, holdNextOpen{false};
  std::atomic<int> windows{0};
  Tally opened, openMayReturn, openReturned, quitAsked;
  std::mutex mu;
  std::vector<std::string> tabs;
  std::vector<bool> autoRuns;
  std::vector<std::thread::id> clickThreads;  // where the clicks' effects ran
  std::string loginFails;                     // the login item's error; "": it works
  std::optional<update::Manifest> offer;
};

// Each item does what it says, on the click thread: not the facility's (main) thread, nor
// the one that clicked. What fails is logged; "Download update" without an offer does nothing.
TEST_F(MenuControllerTest, EachClickDoesWhatItsItemSaysOnTheClickThread) {
  std::vector<std::thread::id> platformThreads;
  EXPECT_CALL(*platform, OpenAccessibilitySettings()).WillOnce(Invoke([&]() -> Result<void> {
    platformThreads.push_back(std::this_thread::get_id());
    return Fail("open: not found");
  }));
  EXPECT_CALL(*platform, OpenBrowser(kNewer.URL))
      .WillOnce(::testing::InvokeWithoutArgs([&]() -> Result<void> {
        platformThreads.push_back(std::this_thread::get_id());
        return Fail("xdg-open: not found");
      }));
  ASSERT_NO_FATAL_FAILURE(start());
  click("Open Tallowin");
  click("Pair a phone");
  EXPECT_THAT(tabsOpened(), ::testing::ElementsAre("", "pair"));

  click(std::string(kWords.AllowItem));
  EXPECT_THAT(logText(), HasSubstr(std::string(kWords.AccessOpen) + ": open: not found"));

  click("Download update");  // no offer: the strict platform sees no OpenBrowser
  {
    std::lock_guard lk(mu);
    offer = kNewer;
  }
  click("Download update");
  EXPECT_THAT(logText(), HasSubstr("open browser: xdg-open: not found"));

  std::lock_guard lk(mu);
  platformThreads.insert(platformThreads.end(), clickThreads.begin(), clickThreads.end());
  ASSERT_EQ(platformThreads.size(), 4u);
  for (auto id : platformThreads) {
    EXPECT_EQ(id, platformThreads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_NE(id, mainThread.load());
  }
}

// "Open at login" sets the login item by its real state, not by the check mark, saves what
// the user asked even when the login item failed, and shows every failure in one alert. The
// alert is shown on the alerts' own thread as our window, while the click thread goes on.
TEST_F(MenuControllerTest, OpenAtLoginSavesTheChoiceAndShowsFailuresOnTheAlertsThread) {
  struct Case {
    const char* name;
    bool loginOn;     // the login item's state before the click
    bool loginFails;  // setting it fails with "mkdir: permission denied"
    bool saveFails;
    std::vector<std::string> alert;  // the alert's paragraphs, each a prefix; none: no alert
  };
  const std::string add = "Tallowin couldn't add its login item: mkdir: permission denied",
                    remove = "Tallowin couldn't remove its login item: mkdir: permission denied",
                    save = "Tallowin couldn't save \"Open at login\": ";
  const Case cases[] = {
      {"off", true, false, false, {}},          {"on", false, false, false, {}},
      {"on fails", false, true, false, {add}},  {"off fails", true, true, false, {remove}},
      {"not saved", true, false, true, {save}}, {"neither", true, true, true, {remove, save}},
  };
  // Counted over the cases (an alert's thread may still hold them as a case ends).
  Tally shown, mayClose;
  std::string message;
  std::thread::id alertThread;
  int windowsOpen = -1, alerts = 0;
  ASSERT_NO_FATAL_FAILURE(start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loginOn = c.loginOn;
    {
      std::lock_guard lk(mu);
      loginFails = c.loginFails ? "mkdir: permission denied" : "";
      autoRuns.clear();
      clickThreads.clear();
    }
    // The setting stands opposite to the user's choice, so the save shows.
    savesFail(false);
    ASSERT_TRUE(store->Update([&](config::File& f) { f.settings.StartAtLogin = c.loginOn; }));
    savesFail(c.saveFails);
    if (!c.alert.empty()) {
      int n = ++alerts;
      EXPECT_CALL(*platform, ShowError(std::string(kWords.Product), ::testing::_))
          .WillOnce(Invoke([&, n](const std::string&, const std::string& text) {
            message = text;
            alertThread = std::this_thread::get_id();
            windowsOpen = windows.load();
            shown.Add();
            EXPECT_TRUE(mayClose.WaitFor(n));
          }));
    }
    click("Open at login");
    EXPECT_EQ(store->Get().settings.StartAtLogin, !c.loginOn);
    EXPECT_EQ(tray->get("Open at login").checked, loginOn.load());
    EXPECT_EQ(loginOn.load(), c.loginFails ? c.loginOn : !c.loginOn);
    if (c.alert.empty()) continue;
    ASSERT_TRUE(shown.WaitFor(alerts));
    // The alert is open: the menu still answers.
    int before = opened.Count();
    click("Open Tallowin");
    EXPECT_EQ(opened.Count(), before + 1);
    mayClose.Add();
    std::lock_guard lk(mu);
    ASSERT_FALSE(clickThreads.empty());
    EXPECT_NE(alertThread, clickThreads[0]);
    EXPECT_NE(alertThread, std::this_thread::get_id());
    EXPECT_EQ(windowsOpen, 1);
    size_t at = 0;
    for (size_t i = 0; i < c.alert.size(); ++i) {
      if (i > 0) {
        at = message.find("\n\n", at);
        ASSERT_NE(at, std::string::npos) << message;
        at += 2;
      }
      EXPECT_THAT(message.substr(at), StartsWith(c.alert[i]));
    }
  }
  savesFail(false);
  menu->Close();  // the last alert has returned: nothing of this test is used after
}

// The click loop handles one click at a time: a click that comes while it is busy is
// dropped, not queued behind it, and the next click after is taken.
TEST_F(MenuControllerTest, AClickWhileTheLoopIsBusyIsDropped) {
  ASSERT_NO_FATAL_FAILURE(start());
  holdNextOpen = true;
  ASSERT_TRUE(Access::WaitIdle(*menu));
  ASSERT_TRUE(tray->Click("Open Tallowin"));
  ASSERT_TRUE(opened.WaitFor());
  ASSERT_TRUE(tray->Click("Pair a phone"));  // while "Open Tallowin" is handled
  openMayReturn.Add();
  ASSERT_TRUE(Access::WaitIdle(*menu));
  EXPECT_THAT(tabsOpened(), ::testing::ElementsAre(""));
  click("Pair a phone");
  EXPECT_THAT(tabsOpened(), ::testing::ElementsAre("", "pair"));
}

// "Quit Tallowin" ends the facility once and Run returns; later clicks find no loop.
TEST_F(MenuControllerTest, QuitEndsTheFacilityOnceAndRunReturns) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(Access::WaitIdle(*menu));
  ASSERT_TRUE(tray->Click("Quit Tallowin"));
  main.join();  // Run returned, the click thread joined
  ASSERT_TRUE(tray->Click("Quit Tallowin"));
  ASSERT_TRUE(tray->Click("Open Tallowin"));
  EXPECT_EQ(tray->quits(), 1);
  EXPECT_EQ(quitAsked.Count(), 0);  // the user's quit is the facility's end, not the program's
  EXPECT_TRUE(tabsOpened().empty());
}

// The system ends the facility (a logout): the program is told to quit and Run returns.
TEST_F(MenuControllerTest, ASystemExitQuitsTheProgramAndRunReturns) {
  ASSERT_NO_FATAL_FAILURE(start());
  tray->SystemExit();
  main.join();
  EXPECT_EQ(quitAsked.Count(), 1);
  EXPECT_EQ(tray->quits(), 0);
}

// Close waits for the click being handled and the alert being shown, then returns with the
// click loop joined while the facility still runs: a click then does nothing, and an alert
// can no longer be shown, which is logged.
TEST_F(MenuControllerTest, CloseWaitsForTheClickAndTheAlertThenJoins) {
  Tally alertShown, alertMayClose, alertClosed;
  EXPECT_CALL(*platform, ShowError).WillOnce(Invoke([&](const std::string&, const std::string&) {
    alertShown.Add();
    EXPECT_TRUE(alertMayClose.WaitFor());
    alertClosed.Add();
  }));
  {
    std::lock_guard lk(mu);
    loginFails = "mkdir: permission denied";
  }
  ASSERT_NO_FATAL_FAILURE(start());
  click("Open at login");
  ASSERT_TRUE(alertShown.WaitFor());
  holdNextOpen = true;
  ASSERT_TRUE(Access::WaitIdle(*menu));
  ASSERT_TRUE(tray->Click("Open Tallowin"));
  ASSERT_TRUE(opened.WaitFor());

  int clickDone = -1, alertDone = -1;
  std::thread closer([&] {
    menu->Close();
    clickDone = openReturned.Count();
    alertDone = alertClosed.Count();
  });
  openMayReturn.Add();
  alertMayClose.Add();
  closer.join();
  EXPECT_EQ(clickDone, 1);
  EXPECT_EQ(alertDone, 1);

  ASSERT_TRUE(tray->Click("Pair a phone"));
  EXPECT_THAT(tabsOpened(), ::testing::ElementsAre(""));
  // A click handled now (the loop is gone) that fails cannot be shown: the log says so.
  EXPECT_TRUE(menu->HandleClick(tray->find("Open at login")));
  EXPECT_THAT(logText(), HasSubstr("menu alert not shown: no thread"));
  menu->Close();  // again: nothing
}

// The refresh brings the menu in line with what needs the user: the item asks for
// attention while phones cannot connect or typing is not allowed, "Allow typing" shows only
// for the latter, the icon and mark follow "Pause typing", and an offer shows its version.
TEST_F(MenuControllerTest, TheRefreshShowsWhatNeedsTheUser) {
  struct Case {
    const char* name;
    bool lanDown, trusted, paused, offered;
    bool attention, allowShown;
  };
  const Case cases[] = {
      {"all well", false, true, false, false, false, false},
      {"phones can't connect", true, true, false, false, true, false},
      {"typing not allowed", false, false, false, false, true, true},
      {"paused, with an offer", false, true, true, true, false, false},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(Access::WaitIdle(*menu));  // the click loop waits an hour: no refresh of its own
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lanDown = c.lanDown;
    trusted = c.trusted;
    ASSERT_TRUE(store->Update([&](config::File& f) { f.settings.Paused = c.paused; }));
    {
      std::lock_guard lk(mu);
      offer = c.offered ? std::optional(kNewer) : std::nullopt;
    }
    menu->Refresh();
    EXPECT_EQ(tray->attention(), c.attention);
    EXPECT_EQ(tray->get(std::string(kWords.AllowItem)).shown, c.allowShown);
    EXPECT_EQ(tray->icon(), c.paused ? embedded::tray_paused_png : embedded::tray_png);
    EXPECT_EQ(tray->get("Pause typing").checked, c.paused);
    EXPECT_EQ(tray->get("Download update").shown, c.offered);
    if (c.offered) {
      EXPECT_EQ(tray->get("Download update").title, "Download update 1.0.3");
    }
    EXPECT_EQ(tray->tooltip(), "the status line");
  }
}

}  // namespace
}  // namespace tl::app
