// The prompt worker on its own: a strict platform, a real store, book and pairing service,
// and a clock moved by hand. Dialogs are fakes that stay open until the test lets them close.
#include "app/prompts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/waits.h"
#include "base/words.h"
#include "config/config.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "server/server.h"
#include "support/fake_peers.h"
#include "support/mock_platform.h"
#include "support/temp_dir.h"

namespace tl::app {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Invoke;
using testing::Tally;
using Settled = std::function<bool()>;

// Everything a worker is built from, made fresh for each test (or each case of a table).
struct Rig {
  Rig() {
    auto loaded = config::Store::Load(dir.path());
    auto key = pair::GenerateKey();
    if (!loaded || !key) {
      ADD_FAILURE() << "no store or no key";
      return;
    }
    store = std::move(loaded->store);
    peers.now = [this] { return now(); };
    peers.logLine = [this](const std::string& line) { log.Line(line); };
    server::Inputs in;
    in.Cfg = store.get();
    in.Book = book;
    in.PCKey = *key;
    srv = std::make_unique<server::Server>(peers.peers(), std::move(in));
  }

  // The worker's dependencies; the pairing tab and our windows are counted.
  PromptWorker::Deps deps() {
    PromptWorker::Deps d;
    d.platform = platform;
    d.book = book;
    d.pairing = &srv->Pairs();
    d.store = store.get();
    d.now = [this] { return now(); };
    d.openPairPage = [this] { pagesOpened.Add(); };
    d.asOurWindow = [this](const std::function<void()>& show) {
      ++windows;
      show();
      --windows;
    };
    d.stop = &stop;
    d.log = &log;
    d.dialogGap = 0ms;
    return d;
  }

  Time now() const { return t0.Add(std::chrono::milliseconds(ms.load())); }

  // Files a pending request as the pairing endpoint does, arriving now.
  pair::Request file(const std::string& id, const std::string& check) {
    pair::Request r;
    r.ID = id;
    r.PhoneID = std::string(32, 'c');
    r.Name = "Phone " + id;
    r.Check = check;
    r.Key = std::string(32, 'k');
    r.At = now();
    EXPECT_TRUE(book->Add(r).has_value()) << id;
    return r;
  }
  pair::Status status(const std::string& id) {
    auto r = book->Get(id, now());
    return r ? r->status : pair::Status::Expired;
  }

  tl::testing::TempDir dir;
  Logger log{dir.file("tallowin.log")};
  std::unique_ptr<config::Store> store;
  std::shared_ptr<pair::Book> book = std::make_shared<pair::Book>();
  tl::testing::FakePeers peers;  // outlives srv
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<sys::testing::StrictPlatform> platform =
      std::make_shared<sys::testing::StrictPlatform>();
  StopSignal stop;
  const Time t0 = Time::FromUnix(1'800'000'000);
  std::atomic<int64_t> ms{0};  // the clock: milliseconds after t0
  Tally pagesOpened;           // the pairing tab was opened
  std::atomic<int> windows{0};
};

// The text of the dialog about the request with check number `check`.
::testing::Matcher<const std::string&> about(const std::string& check) {
  return HasSubstr("shows the number " + check + ".");
}

// The worker asks about one request at a time, oldest first; requests filed while a dialog
// is open wait for it to close, then each gets a dialog of its own.
TEST(PromptWorkerTest, OneDialogAtATimeAndRequestsFiledMeanwhileAfterIt) {
  Rig rig;
  ASSERT_TRUE(rig.srv);
  std::atomic<int> open{0};
  Tally firstOpen, firstMayClose, gaps;
  // Each dialog checks that it is the only one and that it counts as our window.
  auto dialog = [&](sys::DialogAnswer answer, Tally* opened, Tally* mayClose) {
    return [&, answer, opened, mayClose](const std::string&, const std::string&, const Settled&) {
      EXPECT_EQ(++open, 1);
      EXPECT_EQ(rig.windows.load(), 1);
      if (opened) opened->Add();
      if (mayClose) {
        EXPECT_TRUE(mayClose->WaitFor());
      }
      --open;
      return answer;
    };
  };
  {
    ::testing::InSequence order;
    EXPECT_CALL(*rig.platform, AskAllow(std::string(kWords.Product), about("1111"), _))
        .WillOnce(Invoke(dialog({true, false}, &firstOpen, &firstMayClose)));
    EXPECT_CALL(*rig.platform, AskAllow(std::string(kWords.Product), about("2222"), _))
        .WillOnce(Invoke(dialog({true, false}, nullptr, nullptr)));
    EXPECT_CALL(*rig.platform, AskAllow(std::string(kWords.Product), about("3333"), _))
        .WillOnce(Invoke(dialog({true, true}, nullptr, nullptr)));
  }
  PromptWorker::Deps d = rig.deps();
  d.waitGap = [&](std::chrono::milliseconds) {
    gaps.Add();
    return false;
  };
  PromptWorker worker(std::move(d));
  rig.file("req-a", "1111");
  worker.Start();
  worker.Wake();
  ASSERT_TRUE(firstOpen.WaitFor());
  // Filed newest first while the first dialog is open: the older one is asked first.
  rig.ms = 2;
  rig.file("req-c", "3333");
  worker.Wake();
  rig.ms = 1;
  rig.file("req-b", "2222");
  worker.Wake();
  firstMayClose.Add();
  ASSERT_TRUE(gaps.WaitFor(3));
  worker.Close();
  // Each answer decided its own request.
  EXPECT_EQ(rig.status("req-a"), pair::Status::Denied);
  EXPECT_EQ(rig.status("req-b"), pair::Status::Denied);
  EXPECT_EQ(rig.status("req-c"), pair::Status::Approved);
  EXPECT_EQ(rig.store->Get().Phones.size(), 1u);
  EXPECT_EQ(rig.pagesOpened.Count(), 0);
}

// After a dialog the next one waits out the gap (so a click meant for the first never lands
// on the second): while the gap lasts no dialog is open.
TEST(PromptWorkerTest, TheGapAfterADialogHoldsTheNextOneBack) {
  Rig rig;
  ASSERT_TRUE(rig.srv);
  Tally asked, inGap, gapOver;
  auto answer = [&](const std::string&, const std::string&, const Settled&) {
    asked.Add();
    return sys::DialogAnswer{true, false};
  };
  EXPECT_CALL(*rig.platform, AskAllow(std::string(kWords.Product), about("1111"), _))
      .WillOnce(Invoke(answer));
  EXPECT_CALL(*rig.platform, AskAllow(std::string(kWords.Product), about("2222"), _))
      .WillOnce(Invoke(answer));
  PromptWorker::Deps d = rig.deps();
  d.dialogGap = 1234ms;
  d.waitGap = [&](std::chrono::milliseconds gap) {
    EXPECT_EQ(gap, 1234ms);
    bool first = inGap.Count() == 0;
    inGap.Add();
    if (first) {
      EXPECT_TRUE(gapOver.WaitFor());
    }
    return false;
  };
  rig.file("req-a", "1111");
  rig.ms = 1;
  rig.file("req-b", "2222");
  PromptWorker worker(std::move(d));
  worker.Start();
  worker.Wake();
  ASSERT_TRUE(inGap.WaitFor());
  EXPECT_EQ(asked.Count(), 1);  // the worker is in the gap: the second request waits
  gapOver.Add();
  ASSERT_TRUE(inGap.WaitFor(2));
  EXPECT_EQ(asked.Count(), 2);
  worker.Close();
}

// A stop during the gap ends the worker at once: with an hour's gap, Close returns, and the
// request still waiting gets no dialog.
TEST(PromptWorkerTest, AStopDuringTheGapOpensNoFurtherDialog) {
  Rig rig;
  ASSERT_TRUE(rig.srv);
  Tally answered;
  EXPECT_CALL(*rig.platform, AskAllow(std::string(kWords.Product), about("1111"), _))
      .WillOnce(Invoke([&](const std::string&, const std::string&, const Settled&) {
        answered.Add();
        return sys::DialogAnswer{true, false};
      }));
  PromptWorker::Deps d = rig.deps();
  d.dialogGap = 1h;
  rig.file("req-a", "1111");
  rig.ms = 1;
  rig.file("req-b", "2222");
  PromptWorker worker(std::move(d));
  worker.Start();
  worker.Wake();
  ASSERT_TRUE(answered.WaitFor());
  rig.stop.Close();
  worker.Close();
  EXPECT_EQ(rig.status("req-b"), pair::Status::Pending);
  EXPECT_EQ(rig.pagesOpened.Count(), 0);
}

// An open dialog asks `settled` whether to close unanswered: it must once the request no
// longer waits for the user, and then nothing follows (no pairing tab); while it still
// waits, an unanswered dialog opens the tab, where the banner can decide it.
TEST(PromptWorkerTest, ADialogClosesOnceItsRequestIsSettledElsewhere) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> meanwhile;  // while the dialog is open
    bool settles;
  };
  auto pollEvery10s = [](Rig& rig, int64_t untilMs) {
    for (int64_t t = 10'000; t <= untilMs; t += 10'000) {
      rig.ms = t;
      EXPECT_TRUE(rig.book->Poll("req-1", rig.now()));
    }
  };
  const Case cases[] = {
      {"denied on the page",
       [](Rig& rig) { EXPECT_TRUE(rig.book->Decide("req-1", false, rig.now())); }, true},
      {"approved on the page",
       [](Rig& rig) { EXPECT_TRUE(rig.book->Decide("req-1", true, rig.now())); }, true},
      {"expired while its phone asks",
       [&](Rig& rig) {
         pollEvery10s(rig, 110'000);
         rig.ms = 120'001;
       },
       true},
      {"its phone stopped asking", [](Rig& rig) { rig.ms = 15'001; }, true},
      {"the program stops", [](Rig& rig) { rig.stop.Close(); }, true},
      {"its phone still asks",
       [&](Rig& rig) {
         pollEvery10s(rig, 110'000);
         rig.ms = 119'999;
       },
       false},
      {"its phone asked 15 s ago", [](Rig& rig) { rig.ms = 15'000; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.srv);
    pair::Request r = rig.file("req-1", "1234");
    EXPECT_CALL(*rig.platform, AskAllow(std::string(kWords.Product), about("1234"), _))
        .WillOnce(Invoke([&](const std::string&, const std::string&, const Settled& settled) {
          EXPECT_FALSE(settled());
          c.meanwhile(rig);
          EXPECT_EQ(settled(), c.settles);
          return sys::DialogAnswer{};
        }));
    PromptWorker worker(rig.deps());
    worker.Prompt(r);
    EXPECT_EQ(rig.pagesOpened.Count(), c.settles ? 0 : 1);
    EXPECT_EQ(rig.windows.load(), 0);
  }
}

// Quit with a dialog open: the stop settles it, the worker's thread ends without asking
// about the request filed meanwhile, Close joins it, and no dialog opens after that.
TEST(PromptWorkerTest, StopWithADialogOpenClosesItAndCloseJoins) {
  Rig rig;
  ASSERT_TRUE(rig.srv);
  Tally opened, poked, closed;
  EXPECT_CALL(*rig.platform, AskAllow(std::string(kWords.Product), about("1111"), _))
      .WillOnce(Invoke([&](const std::string&, const std::string&, const Settled& settled) {
        opened.Add();
        // A real dialog asks about every 100 ms; this one when the test pokes it.
        EXPECT_TRUE(poked.WaitFor());
        EXPECT_TRUE(settled());
        closed.Add();
        return sys::DialogAnswer{};
      }));
  PromptWorker worker(rig.deps());
  rig.file("req-a", "1111");
  worker.Start();
  worker.Wake();
  ASSERT_TRUE(opened.WaitFor());
  rig.ms = 1;
  pair::Request b = rig.file("req-b", "2222");
  worker.Wake();
  rig.stop.Close();
  poked.Add();
  worker.WaitNoDialog();
  EXPECT_EQ(closed.Count(), 1);
  worker.Close();
  worker.Close();  // again: nothing
  // Ended: neither a wake-up nor a direct prompt opens a dialog (the strict platform would
  // fail on a second AskAllow).
  worker.Wake();
  worker.Prompt(b);
  EXPECT_EQ(rig.status("req-b"), pair::Status::Pending);
  EXPECT_EQ(rig.pagesOpened.Count(), 0);
}

// Unanswered dialogs open the pairing tab at most once a minute, counted from the last time
// it was opened (not from the last dialog), by the worker's clock.
TEST(PromptWorkerTest, ThePairingTabOpensAtMostOnceAMinute) {
  Rig rig;
  ASSERT_TRUE(rig.srv);
  EXPECT_CALL(*rig.platform, AskAllow).WillRepeatedly(::testing::Return(sys::DialogAnswer{}));
  PromptWorker worker(rig.deps());
  struct Step {
    int64_t ms;
    int pages;  // opened so far
  };
  int n = 0;
  for (const Step& s : {Step{0, 1}, Step{59'999, 1}, Step{60'000, 2}, Step{119'999, 2},
                        Step{120'000, 3}, Step{120'001, 3}}) {
    SCOPED_TRACE(s.ms);
    rig.ms = s.ms;
    const std::string id = "req-" + std::to_string(n++);
    worker.Prompt(rig.file(id, "1234"));
    EXPECT_EQ(rig.pagesOpened.Count(), s.pages);
    // Denied on the page, which leaves room for the next one.
    EXPECT_TRUE(rig.book->Decide(id, false, rig.now()));
  }
}

}  // namespace
}  // namespace tl::app
