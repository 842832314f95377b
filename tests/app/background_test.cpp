// The background tasks on their own: a strict platform, a real store, and an update check
// and usage-count sender of the test's that block until it lets them go on.
#include "app/background.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/waits.h"
#include "base/file.h"
#include "base/words.h"
#include "config/config.h"
#include "support/mock_platform.h"
#include "support/temp_dir.h"

namespace tl::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Invoke;
using ::testing::Not;
using ::testing::Return;
using testing::Tally;
using Offer = std::optional<update::Manifest>;
using steady = std::chrono::steady_clock;

class BackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = config::Store::Load(dir.path());
    ASSERT_TRUE(loaded);
    store = std::move(loaded->store);
  }

  // No check and no count unless a test sets one; every loop waits an hour.
  Background::Deps deps() {
    Background::Deps d;
    d.platform = platform;
    d.store = store.get();
    d.outside.Env = [](const std::string&) { return std::optional<std::string>(); };
    d.timing.updateFirst = 1h;
    d.timing.updateEvery = 1h;
    d.setOffer = [this](Offer m) {
      std::lock_guard lk(mu);
      offers.push_back(std::move(m));
    };
    d.asOurWindow = [this](const std::function<void()>& show) {
      ++windows;
      show();
      --windows;
    };
    d.stop = &stop;
    d.log = &log;
    return d;
  }
  std::vector<Offer> offersSet() {
    std::lock_guard lk(mu);
    return offers;
  }
  std::string logText() {
    auto r = ReadFile(dir.file("tallowin.log"));
    return r ? *r : std::string();
  }

  tl::testing::TempDir dir;
  Logger log{dir.file("tallowin.log")};
  std::unique_ptr<config::Store> store;
  std::shared_ptr<sys::testing::StrictPlatform> platform =
      std::make_shared<sys::testing::StrictPlatform>();
  StopSignal stop;
  std::atomic<int> windows{0};
  std::mutex mu;
  std::vector<Offer> offers;
};

const update::Manifest kNewer{"1.0.3", "https://brindlework.com/dl/Tallowin-1.0.3.dmg",
                              std::string(64, 'a'), ""};

// One check: a newer version is offered, "up to date" takes the offer back, a failure (or
// no check at all) leaves it as it was; the check is given the deadline of the timings.
TEST_F(BackgroundTest, AnUpdateCheckReplacesTheOfferOnlyWhenItSucceeds) {
  struct Case {
    const char* name;
    std::function<Result<Offer>()> check;  // unset: this build makes none
    std::vector<Offer> offered;
  };
  const Case cases[] = {
      {"newer", [] { return Result<Offer>(kNewer); }, {kNewer}},
      {"up to date", [] { return Result<Offer>(std::nullopt); }, {std::nullopt}},
      {"failed", [] { return Result<Offer>(Fail("update check: HTTP 500")); }, {}},
      {"no check", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offers.clear();
    Background::Deps d = deps();
    d.timing.updateDeadline = 45s;
    steady::time_point given{};
    if (c.check) {
      d.outside.CheckUpdate = [&](steady::time_point deadline) {
        given = deadline;
        return c.check();
      };
    }
    Background bg(std::move(d));
    auto before = steady::now();
    bg.CheckUpdate();
    auto after = steady::now();
    EXPECT_EQ(offersSet(), c.offered);
    if (c.check) {
      EXPECT_GE(given, before + 45s);
      EXPECT_LE(given, after + 45s);
    }
  }
}

// The update loop checks on a thread of its own (Start does not wait for the check); a stop
// that comes while a check is blocked ends the loop once the check returns: Close waits for
// it, then returns without a second check, though the next is an hour away.
TEST_F(BackgroundTest, AStopDuringABlockedUpdateCheckEndsTheLoopAndCloseJoinsIt) {
  EXPECT_CALL(*platform, Accessibility()).WillOnce(Return(sys::AccessState{true, true}));
  Tally inCheck, mayReturn, returned;
  std::atomic<std::thread::id> checker;
  Background::Deps d = deps();
  d.timing.updateFirst = 0ms;
  d.outside.CheckUpdate = [&](steady::time_point) -> Result<Offer> {
    checker = std::this_thread::get_id();
    inCheck.Add();
    EXPECT_TRUE(mayReturn.WaitFor());
    returned.Add();
    return kNewer;
  };
  Background bg(std::move(d));
  bg.Start();
  ASSERT_TRUE(inCheck.WaitFor());
  EXPECT_NE(checker.load(), std::this_thread::get_id());
  stop.Close();
  int returnedAtClose = -1;
  std::thread closer([&] {
    bg.Close();
    returnedAtClose = returned.Count();
  });
  mayReturn.Add();
  closer.join();
  EXPECT_EQ(returnedAtClose, 1);
  EXPECT_EQ(inCheck.Count(), 1);
  EXPECT_EQ(offersSet(), std::vector<Offer>{kNewer});
}

// The start-up Accessibility check runs on its own thread too, so a prompt waiting for the
// user holds nothing up: when typing is not allowed it is logged and the prompt is shown as
// our window; the settings open only when the user asks, and a failure to open them is
// logged.
TEST_F(BackgroundTest, TheAccessibilityCheckAsksOnItsOwnThread) {
  struct Case {
    const char* name;
    bool trusted;
    bool open;            // the user chose to open the settings
    Result<void> opened;  // what opening them gave
  };
  const Case cases[] = {
      {"allowed", true, false, {}},
      {"later", false, false, {}},
      {"open the settings", false, true, {}},
      {"the settings do not open", false, true, Fail("open: not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tl::testing::TempDir own;
    Logger caseLog(own.file("tallowin.log"));
    auto mock = std::make_shared<sys::testing::StrictPlatform>();
    StopSignal caseStop;
    Tally started;
    std::thread::id asker;
    int windowsShown = -1;
    EXPECT_CALL(*mock, Accessibility()).WillOnce(Return(sys::AccessState{true, c.trusted}));
    if (!c.trusted) {
      EXPECT_CALL(*mock, AccessibilityPrompt()).WillOnce(Invoke([&] {
        EXPECT_TRUE(started.WaitFor());  // Start returned while the prompt is open
        asker = std::this_thread::get_id();
        windowsShown = windows.load();
        return c.open;
      }));
    }
    if (c.open) EXPECT_CALL(*mock, OpenAccessibilitySettings()).WillOnce(Return(c.opened));
    Background::Deps d = deps();
    d.platform = mock;
    d.stop = &caseStop;
    d.log = &caseLog;
    Background bg(std::move(d));
    bg.Start();
    started.Add();
    caseStop.Close();
    bg.Close();
    ::testing::Mock::VerifyAndClearExpectations(mock.get());
    auto text = ReadFile(own.file("tallowin.log"));
    ASSERT_TRUE(text);
    if (c.trusted) {
      EXPECT_EQ(*text, "");
      continue;
    }
    EXPECT_NE(asker, std::this_thread::get_id());
    EXPECT_EQ(windowsShown, 1);
    EXPECT_THAT(*text, HasSubstr(std::string(kWords.AccessOff)));
    if (!c.opened) {
      EXPECT_THAT(*text, HasSubstr(std::string(kWords.AccessOpen) + ": open: not found"));
    } else {
      EXPECT_THAT(*text, Not(HasSubstr(std::string(kWords.AccessOpen))));
    }
  }
}

// CountLater returns at once: the counts are sent one after the other, in the order queued,
// on the counts' own thread, and noted in the store once sent.
TEST_F(BackgroundTest, CountsAreQueuedAndSentOffTheCallersThread) {
  Tally sent, mayFinish;
  std::mutex sentMu;
  std::vector<std::string> events;
  std::vector<std::thread::id> senders;
  Background::Deps d = deps();
  d.outside.SendPing = [&](const ping::Message& m) -> Result<void> {
    {
      std::lock_guard lk(sentMu);
      events.push_back(m.Event);
      senders.push_back(std::this_thread::get_id());
    }
    sent.Add();
    // The first send lasts until both counts were queued.
    EXPECT_TRUE(mayFinish.WaitFor());
    return {};
  };
  Background bg(std::move(d));
  bg.CountLater("install");
  bg.CountLater("paired");
  mayFinish.Add();
  ASSERT_TRUE(sent.WaitFor(2));
  stop.Close();
  bg.Close();  // waits for the count being sent, so both are noted
  std::lock_guard lk(sentMu);
  EXPECT_THAT(events, ::testing::ElementsAre("install", "paired"));
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_NE(senders[0], std::this_thread::get_id());
  EXPECT_EQ(senders[0], senders[1]);
  EXPECT_THAT(store->Get().Pinged, ::testing::ElementsAre("install", "paired"));
}

// Close waits for the count being sent, and a count queued after it is not sent; only a
// count refused before the stop is logged (after it, not sending is what the user asked).
TEST_F(BackgroundTest, CloseWaitsForTheCountBeingSentAndLaterOnesAreDropped) {
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "after the stop" : "before the stop");
    tl::testing::TempDir own;
    auto loaded = config::Store::Load(own.path());
    ASSERT_TRUE(loaded);
    Logger caseLog(own.file("tallowin.log"));
    StopSignal caseStop;
    Tally sending, mayFinish, finished;
    Background::Deps d = deps();
    d.store = loaded->store.get();
    d.stop = &caseStop;
    d.log = &caseLog;
    d.outside.SendPing = [&](const ping::Message&) -> Result<void> {
      sending.Add();
      EXPECT_TRUE(mayFinish.WaitFor());
      finished.Add();
      return {};
    };
    Background bg(std::move(d));
    bg.CountLater("install");
    ASSERT_TRUE(sending.WaitFor());
    if (stopped) caseStop.Close();
    int finishedAtClose = -1;
    std::thread closer([&] {
      bg.Close();
      finishedAtClose = finished.Count();
    });
    mayFinish.Add();
    closer.join();
    EXPECT_EQ(finishedAtClose, 1);
    bg.CountLater("paired");
    EXPECT_EQ(sending.Count(), 1);
    EXPECT_THAT(loaded->store->Get().Pinged, ::testing::ElementsAre("install"));
    auto text = ReadFile(own.file("tallowin.log"));
    ASSERT_TRUE(text);
    if (stopped) {
      EXPECT_EQ(*text, "");
    } else {
      EXPECT_THAT(*text, HasSubstr("usage count paired not sent: no thread"));
    }
  }
}

}  // namespace
}  // namespace tl::app
