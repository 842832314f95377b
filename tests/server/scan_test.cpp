#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/gcc_restrict.h"
#include "base/json.h"
#include "base/words.h"
#include "config/config.h"
#include "support/fake_typer.h"
#include "support/without_override.h"
#include "pair/crypto.h"
#include "server/scan.h"
#include "server/server.h"
#include "support/standin_typer.h"
#include "support/request.h"
#include "support/server_fixture.h"

namespace tl::server {
namespace {

const std::string kPhoneID = "0123456789abcdef0123456789abcdef";
const std::string kOtherID = "fedcba9876543210fedcba9876543210";
// 2025-03-14T09:26:53+01:00: the computer's local zone in these tests is UTC+1.
const Time kNow = Time::FromUnix(1741940813, 0, 3600);

// A message as the service sends it: its JSON writer escapes ">" and "&".
std::string asSent(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

class ScanTest : public tl::testing::ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(loadServer());
    shared = RandomBytes(32);
    ASSERT_NO_FATAL_FAILURE(pairPhones({{kPhoneID, "Till 1"}, {kOtherID, "Till 2"}}, shared,
                                       Time::FromUnix(1741000000)));
    inputs.Typer = typer;
    fake.now = [this] { return now; };
    fake.foreground = [] { return std::string("TextEdit"); };
    fake.logLine = [this](const std::string& line) {
      std::lock_guard lock(logMu);
      lines.push_back(line);
    };
    start();
  }

  // Builds the server from the fixture's fake and inputs on the test's files.
  void start() {
    rebuild().Log().SetLogPath(dir.file("scanlog.json"));
    if (journal) {
      ASSERT_TRUE(srv().Scans().OpenJournal(dir.file("scans.journal"), dir.file("scanids.json")));
    }
    srv().Scans().LoadScanIDs(dir.file("scanids.json"));
    handler = srv().LAN();
  }

  // A second program on the files of `folder` (default: the test's own), as after a restart:
  // same configuration, typer, clock and program log.
  std::unique_ptr<Server> restart(const std::string& folder = {}) {
    std::string at = folder.empty() ? dir.path() : folder;
    auto s = std::make_unique<Server>(fake.peers(), inputs);
    s->Log().SetLogPath(at + "/scanlog.json");
    if (journal) {
      EXPECT_TRUE(s->Scans().OpenJournal(at + "/scans.journal", at + "/scanids.json"));
    }
    s->Scans().LoadScanIDs(at + "/scanids.json");
    return s;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu);
    return lines;
  }

  // Posts `body` to /api/scan, signed by `phone` with a fresh request time.
  http::Response post(const std::string& body, const std::string& phone = kPhoneID,
                      Server* to = nullptr) {
    int64_t t = now.UnixMilli() - 1000 + reqTime++;
    http::Request r = testing::PhoneRequest("POST", "/api/scan", body);
    r.headers.insert(r.headers.end(),
                     {{"X-TL-Phone", phone},
                      {"X-TL-Time", std::to_string(t)},
                      {"X-TL-Sig", pair::Sign(shared, "POST", "/api/scan", t, body)}});
    return testing::Serve(to ? to->LAN() : handler, std::move(r));
  }
  // Calls the scan handler directly, as the signed wrapper would after accepting the request
  // (for threads whose request times would otherwise race the replay check).
  http::Response direct(const std::string& body) {
    http::Request r;
    http::Response res;
    srv().Scans().scan(r, res, store->Get().Phones.at(0), body);
    return res;
  }
  std::string scanJSON(const std::string& id, const std::string& code) {
    return json::Dump(json::Json{{"id", id}, {"code", code}});
  }
  void setPaused(bool on) {
    ASSERT_TRUE(store->Update([&](config::File& f) { f.settings.Paused = on; }));
  }

  std::string shared;
  std::shared_ptr<format::FakeTyper> typer = std::make_shared<format::FakeTyper>();
  http::Handler handler;
  Time now = kNow;
  std::atomic<int64_t> reqTime = 0;
  std::mutex logMu;
  std::vector<std::string> lines;
  bool journal = false;  // the scans' records go to scans.journal, as in the program
};

// As the program runs: with the scan journal.
class JournalScanTest : public ScanTest {
 protected:
  void SetUp() override {
    journal = true;
    ScanTest::SetUp();
  }
  // The journal's lines.
  std::vector<std::string> records(const std::string& folder = {}) {
    std::string text =
        ReadFile((folder.empty() ? dir.path() : folder) + "/scans.journal").value_or("");
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (end > at) out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // Copies the data files as a kill at this moment leaves them.
  void copyFiles(const std::string& to) {
    for (const char* name : {"scanids.json", "scanlog.json", "scans.journal"}) {
      if (std::filesystem::exists(dir.file(name)))
        std::filesystem::copy_file(dir.file(name), to + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
  }
};

const std::string kStoppedBody =
    R"({"ok":false,"reason":"blocked","message":"Tallowin stopped while typing this scan: )"
    R"(check the last line before scanning again"})"
    "\n";

TEST_F(ScanTest, TypedScanIsAnsweredLoggedAndCounted) {
  ASSERT_TRUE(store->Update([](config::File& f) { f.settings.KeyDelayMs = 7; }));
  auto res = post(R"({"id":"s1","code":" 4006381333931\u0007 ","format":"EAN_13",
                     "steps":[{"t":"text","v":"A"},{"t":"tab"},{"t":"text","v":"B"},{"t":"enter"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"ok\":true,\"typed\":\"A ⇥ B ⏎\"}\n");

  auto calls = typer->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].keyDelayMs, 7);
  EXPECT_EQ(calls[0].plan, (format::Steps{{format::StepKind::kText, "A"},
                                          {format::StepKind::kTab, ""},
                                          {format::StepKind::kText, "B"},
                                          {format::StepKind::kEnter, ""}}));

  LogEntry want{.At = kNow,
                .Code = "4006381333931",
                .Typed = "A ⇥ B ⏎",
                .Format = "EAN_13",
                .Phone = "Till 1",
                .Window = "TextEdit",
                .Status = LogStatus::kTyped,
                .Error = {},
                .Scan = kPhoneID + "/s1"};
  EXPECT_EQ(srv().Log().Entries(), std::vector{want});
  EXPECT_EQ(loadLog(dir.file("scanlog.json")), std::vector{want});

  for (const config::File& f : {store->Get(), *config::Decode(*ReadFile(store->Path()))}) {
    EXPECT_EQ(f.usage.Day, "2025-03-14");
    EXPECT_EQ(f.usage.Scans, 1);
    EXPECT_EQ(f.usage.Total, 1);
    EXPECT_EQ(f.Phones[0].Scans, 1);
    EXPECT_EQ(f.Phones[1].Scans, 0);
  }
}

TEST_F(ScanTest, BodiesOfTheWrongShapeAreRefused) {
  struct Case {
    const char* body;
    int status;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"", 400, "bad request"},
      {"{", 400, "bad request"},
      {"[]", 400, "bad request"},
      {"\"code\"", 400, "bad request"},
      {R"({"id":5,"code":"x"})", 400, "bad request"},
      {R"({"code":true})", 400, "bad request"},
      {R"({"code":"x","format":1})", 400, "bad request"},
      {R"({"code":"x","steps":{}})", 400, "bad request"},
      {R"({"code":"x","steps":[{"t":1}]})", 400, "bad request"},
      {R"({"code":"x","steps":[{"t":"beep"}]})", 400, "unknown step beep"},
      {R"({"code":"x","steps":[{"t":"text","v":"ok"}]})", 200, ""},
      {R"({"ID":"a","CODE":"y","Steps":null,"extra":{"any":[1]}})", 200, ""},
      {R"({"code":"z","steps":null,"format":null})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = post(c.body);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n");
    }
  }
  EXPECT_EQ(typer->Typed(), (std::vector<std::string>{"ok", "y", "z"}));
  EXPECT_EQ(srv().Log().Entries().size(), 3u);
}

TEST_F(ScanTest, LimitsAtExactlyNAndNPlusOneBytes) {
  struct Case {
    std::string body;
    std::string error;  // empty: typed
  };
  auto steps = [](size_t n) {
    json::Json a = json::Json::array();
    for (size_t i = 0; i < n; ++i) a.push_back({{"t", "tab"}});
    return a;
  };
  std::vector<Case> cases = {
      {scanJSON(std::string(64, 'i'), "a"), ""},
      {scanJSON(std::string(65, 'i'), "a"), "bad request"},
      {scanJSON("", std::string(4096, 'c')), ""},
      {scanJSON("", std::string(4097, 'c')), "code too long"},
      {json::Dump(json::Json{{"code", "x"}, {"steps", steps(32)}}), ""},
      {json::Dump(json::Json{{"code", "x"}, {"steps", steps(33)}}), "too many steps"},
      {json::Dump(
           json::Json{{"code", "x"}, {"steps", {{{"t", "text"}, {"v", std::string(8193, 'v')}}}}}),
       "text too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto res = post(c.body);
    if (c.error.empty()) {
      EXPECT_EQ(res.status, 200);
      EXPECT_TRUE(json::Parse(res.body)->at("ok").get<bool>()) << res.body;
    } else {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n");
    }
  }
  EXPECT_EQ(typer->Calls().size(), 3u);
  EXPECT_EQ(srv().Log().Entries().size(), 3u);
}

TEST_F(ScanTest, RepeatIsAnsweredFromMemoryWithoutTypingAgain) {
  auto first = post(scanJSON("r1", "123"));
  auto again = post(scanJSON("r1", "123"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(typer->Calls().size(), 1u);
  EXPECT_EQ(srv().Log().Entries().size(), 1u);
  EXPECT_EQ(store->Get().usage.Total, 1);

  // The same scan ID from another phone is another scan.
  post(scanJSON("r1", "123"), kOtherID);
  EXPECT_EQ(typer->Calls().size(), 2u);

  // A scan without an ID is typed every time.
  post(scanJSON("", "9"));
  post(scanJSON("", "9"));
  EXPECT_EQ(typer->Calls().size(), 4u);
}

TEST_F(ScanTest, ARepeatOfABlockedScanIsBlockedAgain) {
  typer->FailWith(std::string(kAccessibilityMessage));
  auto blocked = post(scanJSON("b1", "123"));
  // As sent: writeJSON escapes ">" and "&".
  std::string want = R"({"ok":false,"reason":"blocked","message":"macOS needs Accessibility )"
                     R"(permission before Tallowin can type: on the Mac, open System Settings )"
                     R"(\u003e Privacy \u0026 Security \u003e Accessibility and turn on Tallowin"})"
                     "\n";
  EXPECT_EQ(blocked.body, want);
  typer->Succeed();
  EXPECT_EQ(post(scanJSON("b1", "123")).body, want);
  EXPECT_EQ(typer->Calls().size(), 1u);

  auto log = srv().Log().Entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Status, LogStatus::kError);
  EXPECT_EQ(log[0].Error, kAccessibilityMessage);
  EXPECT_EQ(log[0].Typed, "123");
  EXPECT_EQ(log[0].Window, "TextEdit");
  EXPECT_EQ(store->Get().usage.Total, 0);
}

TEST_F(ScanTest, TheStandInTyperAnswersBlocked) {
  inputs.Typer = std::make_shared<StandInTyper>();
  start();
  auto res = json::Parse(post(scanJSON("x", "1")).body);
  EXPECT_EQ(res->at("reason"), "blocked");
  EXPECT_EQ(res->at("message"), kAccessibilityMessage);
  EXPECT_FALSE(StandInTyper().Type({}, 0));
}

TEST_F(ScanTest, The257thNewKeyPushesOutTheFirst) {
  // g++ 12 -O3 warns falsely of an overlapping copy here (base/gcc_restrict.h).
  TL_GCC_FALSE_RESTRICT_BEGIN
  for (int i = 0; i <= 256; ++i) post(scanJSON("k" + std::to_string(i), "c"));
  TL_GCC_FALSE_RESTRICT_END
  ASSERT_EQ(typer->Calls().size(), 257u);
  post(scanJSON("k1", "c"));  // still remembered
  EXPECT_EQ(typer->Calls().size(), 257u);
  post(scanJSON("k0", "c"));  // forgotten: typed again
  EXPECT_EQ(typer->Calls().size(), 258u);
  EXPECT_EQ(ScanServiceTestAccess::remembered(srv().Scans()),
            (std::pair<size_t, size_t>{256, 256}));
}

TEST_F(ScanTest, ARejectedScanIsNotRemembered) {
  auto bad = post(R"({"id":"fix","code":"x","steps":[{"t":"bell"}]})");
  EXPECT_EQ(bad.status, 400);
  auto fixed = post(R"({"id":"fix","code":"x","steps":[{"t":"enter"}]})");
  EXPECT_EQ(fixed.body, "{\"ok\":true,\"typed\":\"⏎\"}\n");
  EXPECT_EQ(typer->Calls().size(), 1u);
}

TEST_F(ScanTest, PauseIsTestedBeforeThePlan) {
  // An empty scan: nothing to type, no log entry.
  std::string empty = scanJSON("e1", "\x01\x02 \t");
  EXPECT_EQ(post(empty).body, R"({"ok":false,"reason":"empty","message":"The scan was empty."})"
                              "\n");
  EXPECT_TRUE(srv().Log().Entries().empty());

  setPaused(true);
  std::string paused =
      R"({"ok":false,"reason":"paused","message":")" + asSent(pausedMessage()) + R"("})" + "\n";
  EXPECT_EQ(post(scanJSON("e2", "\x01\x02 \t")).body, paused);
  EXPECT_EQ(post(scanJSON("p1", "555")).body, paused);
  EXPECT_EQ(pausedMessage(), "Typing is paused on the " + std::string(kWords.Computer) + " (" +
                                 std::string(kWords.PauseWay) + ").");
  auto log = srv().Log().Entries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Status, LogStatus::kPaused);
  EXPECT_EQ(log[0].Code, "");
  EXPECT_EQ(log[1].Code, "555");
  EXPECT_EQ(log[1].Typed, "");
  EXPECT_EQ(log[1].Window, "");
  EXPECT_TRUE(typer->Calls().empty());
  EXPECT_EQ(store->Get().usage.Total, 0);

  // Turning the pause off types nothing by itself, and the paused answer is remembered.
  setPaused(false);
  EXPECT_TRUE(typer->Calls().empty());
  EXPECT_EQ(post(scanJSON("p1", "555")).body, paused);
  EXPECT_EQ(post(scanJSON("p2", "555")).body, "{\"ok\":true,\"typed\":\"555\"}\n");
}

TEST_F(ScanTest, FirstScanAfterLocalMidnightStartsTheDayCount) {
  ASSERT_TRUE(store->Update(
      [](config::File& f) { f.usage = {.Day = "2025-03-13", .Scans = 41, .Total = 90}; }));
  // 23:59:59 on the 13th in UTC, but already the 14th in the local zone (UTC+1).
  now = Time::FromUnix(1741910399, 0, 3600);
  post(scanJSON("", "a"));
  auto u = store->Get().usage;
  EXPECT_EQ(u.Day, "2025-03-14");
  EXPECT_EQ(u.Scans, 1);
  EXPECT_EQ(u.Total, 91);
  post(scanJSON("", "b"));
  EXPECT_EQ(store->Get().usage.Scans, 2);

  EXPECT_EQ(todayCount(store->Get().usage, now), 2);
  EXPECT_EQ(todayCount(store->Get().usage, now.Add(std::chrono::hours(24))), 0);
  EXPECT_EQ(todayCount({}, now), 0);
}

TEST_F(ScanTest, AScanFromARemovedPhoneCountsOnlyTheTotals) {
  typer->SetHook([&](const format::Steps&) {
    (void)store->Update([](config::File& f) { f.Phones.erase(f.Phones.begin()); });
  });
  EXPECT_EQ(post(scanJSON("", "a")).status, 200);
  auto f = store->Get();
  EXPECT_EQ(f.usage.Total, 1);
  ASSERT_EQ(f.Phones.size(), 1u);
  EXPECT_EQ(f.Phones[0].Scans, 0);
}

// One scan types at a time, and the state lock is free while it types.
TEST_F(ScanTest, ScansTypeOneAtATimeWithTheStateLockFree) {
  std::atomic<int> typing = 0, most = 0;
  std::atomic<bool> muHeld = false;
  typer->SetHook([&](const format::Steps&) {
    int n = ++typing;
    most = std::max(most.load(), n);
    // Other scans take the memory lock for a moment while this one types; held by the typing
    // scan itself, it would stay held through every try.
    Mutex& mu = ScanServiceTestAccess::memoryLock(srv().Scans());
    bool taken = false;
    for (int i = 0; i < 1000 && !taken; ++i) {
      taken = mu.try_lock();
      if (taken) {
        mu.unlock();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    if (!taken) muHeld = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --typing;
  });
  std::vector<std::thread> threads;
  // g++ 12 -O3 warns falsely of an overlapping copy here (base/gcc_restrict.h).
  TL_GCC_FALSE_RESTRICT_BEGIN
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { direct(scanJSON("c" + std::to_string(i), "x")); });
  TL_GCC_FALSE_RESTRICT_END
  for (auto& t : threads) t.join();
  EXPECT_EQ(typer->Calls().size(), 8u);
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(muHeld);
  EXPECT_EQ(srv().Log().Entries().size(), 8u);
  EXPECT_EQ(store->Get().usage.Total, 8);
}

// A phone that resends while its first copy is still typing gets the first copy's answer
// and the code is typed once.
TEST_F(ScanTest, AResendDuringTypingIsNotTypedTwice) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  typer->SetHook([&](const format::Steps&) {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  http::Response first, second;
  std::thread a([&] { first = post(scanJSON("dup", "42")); });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return entered; });
  }
  std::thread b([&] { second = post(scanJSON("dup", "42")); });
  // Give the resend time to reach the typing lock before the first copy finishes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(typer->Calls().size(), 1u);
  EXPECT_EQ(first.body, "{\"ok\":true,\"typed\":\"42\"}\n");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(srv().Log().Entries().size(), 1u);
}

// While one of the program's own windows is open nothing is typed (its keys would land in
// that window): the phone is told why, the log shows it, nothing is counted or remembered,
// and the same scan is typed when the phone sends it again after the window closed.
TEST_F(ScanTest, AScanWhileAWindowIsOpenIsRefusedAndMayBeSentAgain) {
  start();
  std::string body =
      R"({"id":"w1","code":"4006381333931","format":"EAN_13","steps":[{"t":"text","v":"4006381333931"},{"t":"enter"}]})";
  {
    auto window = srv().Scans().DialogOpened();
    EXPECT_TRUE(srv().Scans().DialogsOpen());
    const std::string refused =
        R"({"ok":false,"reason":"blocked","message":"A Tallowin window is open on the )" +
        std::string(kWords.Computer) + R"(: answer it, then scan again."})" + "\n";
    for (const std::string& b : {body, body, scanJSON("", "no id")}) {
      auto res = post(b);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, refused);
    }
    EXPECT_TRUE(typer->Calls().empty());
    EXPECT_EQ(store->Get().usage.Total, 0);
    auto log = srv().Log().Entries();
    ASSERT_EQ(log.size(), 3u);
    LogEntry want{.At = kNow,
                  .Code = "4006381333931",
                  .Typed = {},
                  .Format = "EAN_13",
                  .Phone = "Till 1",
                  .Window = {},
                  .Status = LogStatus::kError,
                  .Error = "A Tallowin window is open on the " + std::string(kWords.Computer) +
                           ": answer it, then scan again.",
                  .Scan = {}};
    EXPECT_EQ(log[0], want);
    EXPECT_EQ(log[2].Code, "no id");
  }
  EXPECT_FALSE(srv().Scans().DialogsOpen());
  auto again = post(body);
  EXPECT_EQ(again.body, "{\"ok\":true,\"typed\":\"4006381333931 ⏎\"}\n");
  EXPECT_EQ(typer->Calls().size(), 1u);
  EXPECT_EQ(post(body).body, again.body);  // typed once, remembered from now on
  EXPECT_EQ(typer->Calls().size(), 1u);
  EXPECT_EQ(store->Get().usage.Total, 1);
}

// The repeat memory is on disk before the typer starts, and a restart rebuilds it: resends
// of typed and refused scans get their first answers and nothing is typed again.
TEST_F(ScanTest, TheRepeatMemoryOutlivesARestart) {
  std::string typed = post(scanJSON("t1", "111")).body;
  typer->FailWith(std::string(kAccessibilityMessage));
  std::string blocked = post(scanJSON("b1", "222")).body;
  typer->Succeed();
  std::string last = post(scanJSON("t2", "333")).body;
  ASSERT_EQ(typer->Calls().size(), 3u);

  // The file's mode, and the last scan still listed as being typed: its answer is in its
  // log entry until the next scan's save.
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("scanids.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto memos = DecodeScanIDs(*ReadFile(dir.file("scanids.json")));
  ASSERT_TRUE(memos.has_value());
  ASSERT_EQ(memos->size(), 3u);
  EXPECT_EQ(memos->back(), (ScanMemo{.Key = kPhoneID + "/t2",
                                     .Started = true,
                                     .At = kNow.WallOnly().RFC3339(),
                                     .Answer = {}}));

  auto after = restart();
  EXPECT_EQ(post(scanJSON("t1", "111"), kPhoneID, after.get()).body, typed);
  EXPECT_EQ(post(scanJSON("b1", "222"), kPhoneID, after.get()).body, blocked);
  EXPECT_EQ(post(scanJSON("t2", "333"), kPhoneID, after.get()).body, last);
  EXPECT_EQ(typer->Calls().size(), 3u);
  EXPECT_EQ(post(scanJSON("t3", "444"), kPhoneID, after.get()).body,
            "{\"ok\":true,\"typed\":\"444\"}\n");
  EXPECT_EQ(typer->Calls().size(), 4u);
  EXPECT_EQ(after->Log().Entries().size(), 4u);  // the resends added no entries

  // A second restart finds every answer in the file itself.
  auto again = restart();
  EXPECT_EQ(post(scanJSON("t2", "333"), kPhoneID, again.get()).body, last);
  EXPECT_EQ(typer->Calls().size(), 4u);
}

// What the disk holds while the typer runs is what a kill at that moment leaves: the resend
// after the restart is refused with a message, logged once, and never typed.
TEST_F(ScanTest, AScanCutOffWhileTypingIsRefusedLoggedOnceAndNotTypedAgain) {
  post(scanJSON("a1", "111"));
  tl::testing::TempDir crashed;
  typer->SetHook([&](const format::Steps&) {
    for (const char* name : {"scanids.json", "scanlog.json"})
      std::filesystem::copy_file(dir.file(name), crashed.file(name));
  });
  post(scanJSON("cut", " 4006381333931 "));
  typer->SetHook({});
  ASSERT_EQ(typer->Calls().size(), 2u);

  auto after = restart(crashed.path());
  auto logged = logLines();
  EXPECT_NE(std::ranges::find(logged,
                              "1 scans were being typed when Tallowin stopped; a resend "
                              "of one is not typed again"),
            logged.end());
  EXPECT_EQ(post(scanJSON("cut", " 4006381333931 "), kPhoneID, after.get()).body, kStoppedBody);
  EXPECT_EQ(post(scanJSON("cut", " 4006381333931 "), kPhoneID, after.get()).body, kStoppedBody);
  EXPECT_EQ(post(scanJSON("a1", "111"), kPhoneID, after.get()).body,
            "{\"ok\":true,\"typed\":\"111\"}\n");
  EXPECT_EQ(typer->Calls().size(), 2u);

  auto log = after->Log().Entries();
  ASSERT_EQ(log.size(), 2u);  // a1, then the one refusal
  EXPECT_EQ(log[1].Status, LogStatus::kError);
  EXPECT_EQ(log[1].Code, "4006381333931");
  EXPECT_EQ(log[1].Error, kStoppedMessage);
  EXPECT_EQ(log[1].Typed, "");
  EXPECT_EQ(log[1].Phone, "Till 1");

  // Known as refused from now on, also after the next restart, without a second log entry.
  auto later = restart(crashed.path());
  EXPECT_EQ(post(scanJSON("cut", "4006381333931"), kPhoneID, later.get()).body, kStoppedBody);
  EXPECT_EQ(later->Log().Entries().size(), 2u);
  EXPECT_EQ(typer->Calls().size(), 2u);
}

// A phone may use a scan ID again once the memory forgot it; the older scan's log entry is
// not taken for the answer of the newer one cut off while typing.
TEST_F(ScanTest, AReusedIDCutOffWhileTypingIsNotAnsweredFromTheOlderEntry) {
  post(scanJSON("again", "old"));
  // g++ 12 -O3 warns falsely of an overlapping copy here (base/gcc_restrict.h).
  TL_GCC_FALSE_RESTRICT_BEGIN
  for (int i = 0; i < 256; ++i) post(scanJSON("f" + std::to_string(i), "c"));
  TL_GCC_FALSE_RESTRICT_END
  now = now.Add(std::chrono::seconds(5));
  tl::testing::TempDir crashed;
  typer->SetHook([&](const format::Steps& plan) {
    if (plan.at(0).V != "new") return;
    for (const char* name : {"scanids.json", "scanlog.json"})
      std::filesystem::copy_file(dir.file(name), crashed.file(name));
  });
  EXPECT_EQ(post(scanJSON("again", "new")).body, "{\"ok\":true,\"typed\":\"new\"}\n");
  typer->SetHook({});
  auto after = restart(crashed.path());
  EXPECT_EQ(post(scanJSON("again", "new"), kPhoneID, after.get()).body, kStoppedBody);
}

// Clearing the log takes the last scan's answer with it, so the memory file gets it first.
TEST_F(ScanTest, ClearingTheLogKeepsTheLastAnswerForARestart) {
  std::string first = post(scanJSON("c1", "555")).body;
  srv().Scans().ClearLog();
  auto after = restart();
  EXPECT_EQ(post(scanJSON("c1", "555"), kPhoneID, after.get()).body, first);
  EXPECT_EQ(typer->Calls().size(), 1u);
}

TEST_F(ScanTest, TheRebuiltMemoryKeepsItsBound) {
  // g++ 12 -O3 warns falsely of an overlapping copy here (base/gcc_restrict.h).
  TL_GCC_FALSE_RESTRICT_BEGIN
  for (int i = 0; i <= 300; ++i) post(scanJSON("k" + std::to_string(i), "c"));
  TL_GCC_FALSE_RESTRICT_END
  auto after = restart();
  EXPECT_EQ(ScanServiceTestAccess::remembered(after->Scans()),
            (std::pair<size_t, size_t>{256, 256}));
  post(scanJSON("k45", "c"), kPhoneID, after.get());  // the oldest still remembered
  EXPECT_EQ(typer->Calls().size(), 301u);
  post(scanJSON("k44", "c"), kPhoneID, after.get());  // forgotten: typed again
  EXPECT_EQ(typer->Calls().size(), 302u);
}

// A memory file that cannot be trusted is kept aside, the memory is rebuilt from the log (here
// empty), the program says so, and the next scan writes a good file.
TEST_F(ScanTest, ABrokenMemoryFileIsKeptAsideAndTheMemoryStartsEmpty) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  auto write = [](std::string text) {
    return [text](const std::string& path) { ASSERT_TRUE(WriteFileAtomic(path, text)); };
  };
  std::vector<Case> cases = {
      {"not JSON", write("[{\"key\":")},
      {"an object", write(R"({"key":"a/b","ok":true})")},
      {"an empty key", write(R"([{"key":"","ok":true}])")},
      {"a key of the wrong type", write(R"([{"key":5,"ok":true}])")},
      {"an answer of the wrong type", write(R"([{"key":"a/b","ok":"yes"}])")},
      {"a key over 256 bytes", write("[{\"key\":\"" + std::string(257, 'k') + "\",\"ok\":true}]")},
      {"a record that is no object", write(R"([{"key":"a/b","ok":true},7])")},
      {"a time over 64 bytes",
       write("[{\"key\":\"a/b\",\"started\":true,\"at\":\"" + std::string(65, '1') + "\"}]")},
      {"a file over 16 MiB",
       [](const std::string& path) {
         ASSERT_TRUE(WriteFileAtomic(path, "[]"));
         ASSERT_EQ(::truncate(path.c_str(), (16 << 20) + 1), 0);
       }},
      {"a link",
       [this](const std::string& path) {
         ASSERT_TRUE(WriteFileAtomic(dir.file("elsewhere.json"), "null"));
         std::filesystem::create_symlink(dir.file("elsewhere.json"), path);
       }},
      {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tl::testing::TempDir folder;
    std::string path = folder.file("scanids.json");
    c.make(path);
    size_t linesBefore = logLines().size();
    auto after = restart(folder.path());
    EXPECT_EQ(ScanServiceTestAccess::remembered(after->Scans()).first, 0u);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path + ".broken")));
    auto logged = logLines();
    ASSERT_EQ(logged.size(), linesBefore + 1);
    EXPECT_TRUE(logged.back().starts_with("the scan memory " + path + " could not be used ("))
        << logged.back();
    EXPECT_TRUE(logged.back().ends_with("): kept as " + path +
                                        ".broken; rebuilt from the scan log (0 scans)"))
        << logged.back();
    EXPECT_EQ(post(scanJSON("n1", "1"), kPhoneID, after.get()).body,
              "{\"ok\":true,\"typed\":\"1\"}\n");
    auto memos = DecodeScanIDs(*ReadFile(path));
    ASSERT_TRUE(memos.has_value());
    EXPECT_EQ(memos->size(), 1u);
  }
  // The link's target was left alone.
  EXPECT_EQ(*ReadFile(dir.file("elsewhere.json")), "null");
}

// Without a usable memory file the scan log still knows which scans were answered: a resend
// of one gets its answer again, typed, blocked or paused, and is not typed a second time.
TEST_F(ScanTest, AMemoryFileLostOrUnusableIsRebuiltFromTheLog) {
  std::string typed = post(scanJSON("r1", "111")).body;
  typer->FailWith(std::string(kAccessibilityMessage));
  std::string blocked = post(scanJSON("r2", "222")).body;
  typer->Succeed();
  setPaused(true);
  std::string paused = post(scanJSON("r3", "333")).body;
  setPaused(false);
  ASSERT_EQ(typer->Calls().size(), 2u);
  const std::string path = dir.file("scanids.json");
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool kept;
  } cases[] = {
      {"removed", [&] { std::filesystem::remove(path); }, false},
      {"torn", [&] { ASSERT_TRUE(WriteFileAtomic(path, "[{\"key\":")); }, true},
      {"nested four million deep",
       [&] {
         ASSERT_TRUE(WriteFileAtomic(path, std::string(4000000, '[') + std::string(4000000, ']')));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().string().starts_with(path + ".broken")) std::filesystem::remove(e.path());
    size_t linesBefore = logLines().size();
    auto after = std::make_unique<Server>(fake.peers(), inputs);
    ASSERT_TRUE(after->Log().SetLogPath(dir.file("scanlog.json")));
    auto read = after->Scans().LoadScanIDs(path);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->has_value(), c.kept);
    EXPECT_EQ(std::filesystem::exists(path + ".broken"), c.kept);
    if (c.kept) {
      EXPECT_EQ((*read)->Aside, path + ".broken");
      auto logged = logLines();
      ASSERT_EQ(logged.size(), linesBefore + 1);
      EXPECT_TRUE(logged.back().ends_with("; rebuilt from the scan log (3 scans)"))
          << logged.back();
    }
    // Written again at once, so a crash before the next scan loses nothing either.
    auto memos = DecodeScanIDs(*ReadFile(path));
    ASSERT_TRUE(memos.has_value());
    EXPECT_EQ(memos->size(), 3u);
    EXPECT_EQ(post(scanJSON("r1", "111"), kPhoneID, after.get()).body, typed);
    EXPECT_EQ(post(scanJSON("r2", "222"), kPhoneID, after.get()).body, blocked);
    EXPECT_EQ(post(scanJSON("r3", "333"), kPhoneID, after.get()).body, paused);
    EXPECT_EQ(typer->Calls().size(), 2u);
    EXPECT_EQ(after->Log().Entries().size(), 3u);
  }
}

// A memory file that cannot be read now is left alone and refused with its path: rebuilding
// it from the log would drop answers the log no longer holds.
TEST_F(ScanTest, AMemoryFileThatCannotBeReadNowIsLeftAlone) {
  post(scanJSON("u1", "1"));
  post(scanJSON("u2", "2"));
  const std::string path = dir.file("scanids.json");
  std::string before = *ReadFile(path);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  {
    tl::testing::WithoutFileOverride noOverride;
    auto after = std::make_unique<Server>(fake.peers(), inputs);
    ASSERT_TRUE(after->Log().SetLogPath(dir.file("scanlog.json")));
    auto read = after->Scans().LoadScanIDs(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, path + ": open: Permission denied");
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(*ReadFile(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + ".broken"));
}

// What an answer and its log entry keep is bounded, so no run of scans the phones may send
// grows scanids.json past the size it is read at, and the answers survive a restart.
TEST_F(ScanTest, TheLargestAnswersStayWithinTheMemoryFilesBound) {
  // The longest preview a scan may make, every character written as an escape in the file.
  json::Json steps = json::Json::array();
  for (size_t i = 0; i < format::kMaxSteps - 1; ++i)
    steps.push_back({{"t", "text"}, {"v", std::string(format::kMaxTextBytes / 31, '<')}});
  steps.push_back({{"t", "tab"}});
  std::string first;
  for (size_t i = 0; i < kMaxSeen; ++i) {
    json::Json body{{"id", std::string(kMaxScanIDBytes - 4, 'x') + std::to_string(1000 + i)},
                    {"code", "c"},
                    {"steps", steps}};
    std::string answer = post(json::Dump(body)).body;
    ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    if (i == 0) first = answer;
  }
  auto typedText = json::Parse(first)->at("typed").get<std::string>();
  EXPECT_LE(typedText.size(), kMaxLogCodeBytes);
  EXPECT_TRUE(typedText.ends_with("…"));
  EXPECT_EQ(srv().Log().Entries().front().Typed, typedText);
  auto size = std::filesystem::file_size(dir.file("scanids.json"));
  EXPECT_LT(size, kMaxScanIDsFileBytes / 2) << size;
  auto after = restart();
  json::Json again{
      {"id", std::string(kMaxScanIDBytes - 4, 'x') + "1000"}, {"code", "c"}, {"steps", steps}};
  size_t calls = typer->Calls().size();
  EXPECT_EQ(post(json::Dump(again), kPhoneID, after.get()).body, first);
  EXPECT_EQ(typer->Calls().size(), calls);
}

// A memory that cannot be saved does not stop the scanning; the failure is logged.
TEST_F(ScanTest, AFailedSaveOfTheMemoryIsLoggedAndTheScanTyped) {
  std::filesystem::create_directory(dir.file("scanids.json"));
  EXPECT_EQ(post(scanJSON("f1", "9")).body, "{\"ok\":true,\"typed\":\"9\"}\n");
  EXPECT_EQ(post(scanJSON("f1", "9")).body, "{\"ok\":true,\"typed\":\"9\"}\n");
  EXPECT_EQ(typer->Calls().size(), 1u);
  auto logged = logLines();
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(logged.back().starts_with("saving the scan memory failed: rename: "))
      << logged.back();
}

TEST(ScanIDsFile, RoundTripNewestBoundAndNewestRecordOfAKey) {
  std::vector<ScanMemo> memos;
  for (int i = 0; i < 300; ++i) {
    memos.push_back(
        {.Key = "p/" + std::to_string(i),
         .Started = false,
         .At = {},
         .Answer = {.OK = true, .Reason = {}, .Message = {}, .Typed = "<&> " + std::to_string(i)}});
  }
  memos.push_back(
      {.Key = "p/blocked",
       .Started = false,
       .At = {},
       .Answer = {
           .OK = false, .Reason = Refusal::kBlocked, .Message = "no keyboard", .Typed = {}}});
  memos.push_back(
      {.Key = "p/299", .Started = true, .At = "2025-03-14T09:26:53+01:00", .Answer = {}});
  std::string text = EncodeScanIDs(memos);
  EXPECT_NE(
      text.find(R"({"key":"p/blocked","ok":false,"reason":"blocked","message":"no keyboard"})"),
      std::string::npos);
  EXPECT_NE(text.find(R"({"key":"p/299","started":true,"at":"2025-03-14T09:26:53+01:00"})"),
            std::string::npos);
  auto read = DecodeScanIDs(text);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 256u);
  // The newest 256 keys: 299 counts once, with its newest record, in its newest place.
  EXPECT_EQ(read->front().Key, "p/45");
  EXPECT_EQ(read->at(253).Key, "p/298");
  EXPECT_EQ(read->at(254), memos.at(300));
  EXPECT_EQ(read->at(255), memos.at(301));
  EXPECT_EQ(read->at(100), memos.at(145));

  EXPECT_EQ(EncodeScanIDs({}), "null");
  EXPECT_EQ(DecodeScanIDs("null")->size(), 0u);
  EXPECT_EQ(DecodeScanIDs("[]")->size(), 0u);
  // Unknown members are ignored; names match without regard to case, as elsewhere.
  auto odd = DecodeScanIDs(R"([{"KEY":"a/b","ok":true,"typed":"x","extra":[1]}])");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->at(0).Answer.Typed, "x");
}

TEST(ScanBody, FormatIsCleanedAndCutBeforeItIsKept) {
  auto formatOf = [](const std::string& format) {
    auto sc = readScanBody(json::Dump(json::Json{{"code", "1"}, {"format", format}}));
    EXPECT_TRUE(sc.has_value());
    return sc ? sc->Format : std::string("unread");
  };
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "EAN_13", "EAN_13"},
      {"C0 controls and DEL", "EAN\r\n_13\x7F\x1B[2J", "EAN_13[2J"},
      {"C1 controls",
       "EAN\xC2\x9B"
       "2J\xC2\x85_13\xC2\x80",
       "EAN2J_13"},
      {"bidirectional controls",
       "\xE2\x80\xAE"
       "31_NAE\xE2\x80\xAC\xE2\x81\xA6x\xE2\x81\xA9\xD8\x9C",
       "31_NAEx"},
      {"line separators",
       "QR\xE2\x80\xA8"
       "CODE\xE2\x80\xA9",
       "QRCODE"},
      {"white space trimmed", "  QR CODE\t ", "QR CODE"},
      {"exactly 64 bytes", std::string(64, 'f'), std::string(64, 'f')},
      {"65 bytes", std::string(65, 'f'), std::string(64, 'f')},
      {"a megabyte", std::string(1 << 20, 'f'), std::string(64, 'f')},
      {"cut at a character", std::string(63, 'f') + e, std::string(63, 'f')},
      {"two-byte letters",
       [&] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += e;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += e;
         return s;
       }()},
      {"cut after cleaning", std::string(100, '\x01') + "CODE_128", "CODE_128"},
      {"only controls", "\x01\xC2\x9F\xE2\x80\x8F", ""},
      {"absent", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatOf(c.in), c.want);
  }
  // A format of bytes that are not UTF-8 (which JSON text cannot carry escaped, but a body can).
  auto sc = readScanBody(
      "{\"code\":\"1\",\"format\":\"A\xFF\xFE"
      "B\"}");
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->Format, "AB");
}

TEST_F(ScanTest, ControlsOfEveryKindAreNeitherTypedNorLogged) {
  auto res =
      post(json::Dump(json::Json{{"id", "c1"},
                                 {"code",
                                  "\xC2\x9B"
                                  "4006381333931\xC2\x85"},
                                 {"format",
                                  "EAN_13\xC2\x9B"
                                  "31m" +
                                      std::string(200, '!')},
                                 {"steps", json::Json::array({json::Json{{"t", "text"},
                                                                         {"v",
                                                                          "\xC2\x9B"
                                                                          "1;31m"}},
                                                              json::Json{{"t", "text"},
                                                                         {"v",
                                                                          "A\xC2\x90"
                                                                          "B\x1B"}},
                                                              json::Json{{"t", "enter"}}})}}));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(typer->Typed(), std::vector<std::string>{"1;31mAB \u23CE"});
  auto log = srv().Log().Entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Code, "4006381333931");
  EXPECT_EQ(log[0].Format, "EAN_1331m" + std::string(55, '!'));
  EXPECT_EQ(loadLog(dir.file("scanlog.json")).at(0).Format, log[0].Format);
}

TEST(ScanBody, ReadsMembersWithoutRegardToCase) {
  auto sc =
      readScanBody(R"({"Id":"1","cOdE":"c","FORMAT":"f","steps":[{"T":"text","V":"v"}],"x":1})");
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->ID, "1");
  EXPECT_EQ(sc->Code, "c");
  EXPECT_EQ(sc->Format, "f");
  EXPECT_EQ(sc->Steps, (format::Steps{{format::StepKind::kText, "v"}}));
  EXPECT_EQ(json::Dump(ToJson(ScanResult{
                .OK = false, .Reason = Refusal::kBlocked, .Message = "m", .Typed = "t"})),
            R"({"ok":false,"reason":"blocked","message":"m","typed":"t"})");
  // One word each way, and no other word is taken.
  for (Refusal r : {Refusal::kNone, Refusal::kPaused, Refusal::kEmpty, Refusal::kBlocked})
    EXPECT_EQ(RefusalFrom(ToString(r)), r) << ToString(r);
  EXPECT_EQ(ToString(Refusal::kPaused), "paused");
  EXPECT_EQ(ToString(Refusal::kEmpty), "empty");
  EXPECT_EQ(RefusalFrom("Blocked"), std::nullopt);
  EXPECT_EQ(json::Dump(ToJson(ScanResult{})), R"({"ok":false})");
}

// The limits hold for what is typed: a group separator's text can make a code 16 times longer.
TEST_F(ScanTest, LimitsHoldForWhatIsTypedAfterGroupSeparatorsAreReplaced) {
  ASSERT_TRUE(
      store->Update([](config::File& f) { f.settings.GroupSeparator = "<GS-----------1>"; }));
  auto gs = [](size_t n) { return std::string(n, '\x1d'); };
  auto inText = [&](size_t n) {
    return json::Dump(json::Json{{"id", "t" + std::to_string(n)},
                                 {"code", "x"},
                                 {"steps", {{{"t", "text"}, {"v", gs(n)}}}}});
  };
  const std::string refused = json::Dump(ToJson(ScanResult{.OK = false,
                                                           .Reason = Refusal::kBlocked,
                                                           .Message = std::string(kTooLongMessage),
                                                           .Typed = {}})) +
                              "\n";
  struct Case {
    std::string id, body;
    bool typed;
  } cases[] = {
      {"c256", scanJSON("c256", gs(256)), true},      // 4096 bytes once replaced
      {"c257", scanJSON("c257", gs(257)), false},     // 4112
      {"c4096", scanJSON("c4096", gs(4096)), false},  // 65536: passed every check on arrival
      {"t512", inText(512), true},                    // 8192 bytes of text
      {"t513", inText(513), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    typer->Clear();
    auto res = post(c.body);
    ASSERT_EQ(res.status, 200);
    if (c.typed) {
      EXPECT_TRUE(json::Parse(res.body)->at("ok").get<bool>()) << res.body;
      EXPECT_EQ(typer->Calls().size(), 1u);
    } else {
      EXPECT_EQ(res.body, refused);
      EXPECT_TRUE(typer->Calls().empty());
      EXPECT_EQ(srv().Log().Entries().back().Status, LogStatus::kError);
      EXPECT_EQ(srv().Log().Entries().back().Error, kTooLongMessage);
      // Refused before typing: never listed as being typed.
      EXPECT_EQ(ReadFile(dir.file("scanids.json"))->find(kPhoneID + "/" + c.id), std::string::npos);
    }
  }
  // The page's test scan goes the same road.
  typer->Clear();
  auto test = srv().Scans().TestScan(gs(257));
  ASSERT_TRUE(test.has_value());
  EXPECT_EQ(test->Message, kTooLongMessage);
  EXPECT_TRUE(typer->Calls().empty());
  EXPECT_EQ(store->Get().usage.Total, 2);
}

// One scan types for at most 30 s on the schedule; a longer one is refused before typing.
TEST_F(ScanTest, AScanThatWouldTypeLongerThanThirtySecondsIsRefused) {
  auto stepsOf = [](size_t chars, size_t returns) {
    json::Json steps = json::Json::array({{{"t", "text"}, {"v", std::string(chars, 'a')}}});
    for (size_t i = 0; i < returns; ++i) steps.push_back({{"t", "enter"}});
    return json::Dump(steps);
  };
  struct Case {
    int delay;
    std::string code;
    std::string steps;    // JSON, or empty
    std::string message;  // empty: typed
  } cases[] = {
      {15, std::string(2000, '7'), "", ""},  // 30 s exactly
      {15, std::string(2001, '7'), "",
       "This scan would take 31 s to type; one scan types for at most 30 s. Turn off Type "
       "slower or scan a shorter code."},
      {100, std::string(301, '7'), "",
       "This scan would take 31 s to type; one scan types for at most 30 s. Turn off Type "
       "slower or scan a shorter code."},
      {0, std::string(4096, '7'), "", ""},
      // 24 Returns at 25 ms each and the text at 15 ms per character: 30 s, then 30.015 s.
      {15, "x", stepsOf(1960, 24), ""},
      {15, "y", stepsOf(1961, 24),
       "This scan would take 31 s to type; one scan types for at most 30 s. Turn off Type "
       "slower or scan a shorter code."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay) + " ms, " + std::to_string(c.code.size()));
    ASSERT_TRUE(store->Update([&](config::File& f) { f.settings.KeyDelayMs = c.delay; }));
    typer->Clear();
    std::string id =
        "d" + std::to_string(c.delay) + "-" + c.code.substr(0, 1) + std::to_string(c.code.size());
    json::Json body{{"id", id}, {"code", c.code}};
    if (!c.steps.empty()) body["steps"] = *json::Parse(c.steps);
    auto res = post(json::Dump(body));
    ASSERT_EQ(res.status, 200);
    auto answer = *json::Parse(res.body);
    if (c.message.empty()) {
      EXPECT_TRUE(answer.at("ok").get<bool>()) << res.body;
      EXPECT_EQ(typer->Calls().size(), 1u);
      continue;
    }
    EXPECT_EQ(answer.at("reason"), "blocked");
    EXPECT_EQ(answer.at("message"), c.message);
    EXPECT_TRUE(typer->Calls().empty());
    EXPECT_EQ(srv().Log().Entries().back().Error, c.message);
    EXPECT_EQ(ReadFile(dir.file("scanids.json"))->find(kPhoneID + "/" + id), std::string::npos);
  }
  ASSERT_TRUE(store->Update([&](config::File& f) { f.settings.KeyDelayMs = 15; }));
  auto test = srv().Scans().TestScan(std::string(2001, '7'));
  ASSERT_TRUE(test.has_value());
  EXPECT_FALSE(test->OK);
  EXPECT_EQ(test->Reason, Refusal::kBlocked);
  EXPECT_TRUE(test->Message.starts_with("This scan would take 31 s"));
}

// Pause, Quit and a window of ours stop the scan between two keystrokes: the phone is told
// how far it got, the log says "cut off", and nothing is counted or typed again.
TEST_F(ScanTest, PauseQuitAndOurWindowStopTypingBetweenKeystrokes) {
  std::atomic<bool> quitting = false;
  fake.stopping = [&] { return quitting.load(); };
  start();
  std::thread holder;
  struct Case {
    std::string name;
    std::function<void()> act;  // at the 4th keystroke
    std::string why;
  } cases[] = {
      {"pause", [&] { setPaused(true); },
       "typing was paused on the " + std::string(kWords.Computer)},
      {"quit", [&] { quitting = true; }, "Tallowin quit"},
      {"window",
       [&] {
         holder = std::thread([&] { auto hold = srv().Scans().HoldTyping(); });
         while (ScanServiceTestAccess::holdsWaiting(srv().Scans()) == 0) std::this_thread::yield();
       },
       "a Tallowin window opened on the " + std::string(kWords.Computer)},
      {"window mark",
       [&] {
         holder = std::thread([&] { auto window = srv().Scans().DialogOpened(); });
         while (ScanServiceTestAccess::holdsWaiting(srv().Scans()) == 0) std::this_thread::yield();
       },
       "a Tallowin window opened on the " + std::string(kWords.Computer)},
  };
  int64_t total = store->Get().usage.Total;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    typer->Clear();
    typer->SetKeyHook([&](size_t typed) {
      if (typed == 3) c.act();
    });
    std::string id = "cut-" + c.name;
    auto res = post(scanJSON(id, "4006381333931"));
    if (holder.joinable()) holder.join();
    typer->SetKeyHook({});
    const std::string message = "Typing stopped after 3 characters: " + c.why;
    EXPECT_EQ(res.body,
              json::Dump(ToJson(ScanResult{
                  .OK = false, .Reason = Refusal::kBlocked, .Message = message, .Typed = {}})) +
                  "\n");
    LogEntry want{.At = kNow,
                  .Code = "4006381333931",
                  .Typed = "400",
                  .Format = {},
                  .Phone = "Till 1",
                  .Window = "TextEdit",
                  .Status = LogStatus::kCutOff,
                  .Error = message,
                  .Scan = kPhoneID + "/" + id};
    EXPECT_EQ(srv().Log().Entries().back(), want);
    EXPECT_EQ(store->Get().usage.Total, total);
    setPaused(false);
    quitting = false;
    // A resend is answered the same, and not typed again.
    EXPECT_EQ(post(scanJSON(id, "4006381333931")).body, res.body);
    EXPECT_EQ(typer->Calls().size(), 1u);
  }
  // Quitting before the first keystroke types nothing.
  quitting = true;
  typer->Clear();
  auto res = post(scanJSON("late", "1"));
  EXPECT_EQ(*json::Parse(res.body)->at("message").get_ptr<const std::string*>(),
            "Nothing was typed: Tallowin quit.");
  EXPECT_TRUE(typer->Calls().empty());

  // Cancel, as the service's Stop calls it, stops the scan being typed as Quit does, and
  // every scan after it.
  quitting = false;
  typer->Clear();
  typer->SetKeyHook([&](size_t typed) {
    if (typed == 3) srv().Scans().Cancel();
  });
  auto cut = post(scanJSON("cancelled", "4006381333931"));
  typer->SetKeyHook({});
  EXPECT_EQ(*json::Parse(cut.body)->at("message").get_ptr<const std::string*>(),
            "Typing stopped after 3 characters: Tallowin quit");
  auto after = post(scanJSON("after-cancel", "1"));
  EXPECT_EQ(*json::Parse(after.body)->at("message").get_ptr<const std::string*>(),
            "Nothing was typed: Tallowin quit.");
  EXPECT_EQ(typer->Calls().size(), 1u);
}

// Another window in front stops the scan: both names in the log, the new one in the answer,
// and after a restart a resend gets that answer from the log entry.
TEST_F(ScanTest, AWindowChangeCutsTheScanAndSaysSo) {
  typer->ChangeWindowAt(5, "Mousepad");
  auto res = post(scanJSON("w1", "4006381333931"));
  const std::string message =
      R"(Typing stopped after 5 characters: the window changed to "Mousepad")";
  const std::string body =
      json::Dump(ToJson(
          ScanResult{.OK = false, .Reason = Refusal::kBlocked, .Message = message, .Typed = {}})) +
      "\n";
  EXPECT_EQ(res.body, body);
  LogEntry e = srv().Log().Entries().back();
  EXPECT_EQ(e.Status, LogStatus::kCutOff);
  EXPECT_EQ(e.Window, "TextEdit \u2192 Mousepad");
  EXPECT_EQ(e.Typed, "40063");
  EXPECT_EQ(e.Error, message);
  EXPECT_EQ(store->Get().usage.Total, 0);

  // The scan was typed from the log's point of view only in part; a restart before the
  // memory's next save answers the resend from the entry.
  auto again = restart();
  EXPECT_EQ(post(scanJSON("w1", "4006381333931"), kPhoneID, again.get()).body, body);
  EXPECT_EQ(typer->Calls().size(), 1u);
  EXPECT_EQ(again->Log().Entries().size(), 1u);

  // The test scan answers the same way, for the page to show.
  typer->ChangeWindowAt(1, "Mousepad");
  auto test = srv().Scans().TestScan("ab");
  ASSERT_TRUE(test.has_value());
  EXPECT_EQ(test->Message, R"(Typing stopped after 1 character: the window changed to "Mousepad")");
}

// A typed scan writes two records, "started" and "done", and none of the three files; a
// restart folds the records into them and empties the journal.
TEST_F(JournalScanTest, ATypedScanIsTwoRecordsThatARestartFoldsIntoTheFiles) {
  const std::string logBefore = ReadFile(dir.file("scanlog.json")).value_or("");
  const std::string cfgBefore = *ReadFile(store->Path());
  auto res = post(scanJSON("j1", "111"));
  ASSERT_EQ(res.body, "{\"ok\":true,\"typed\":\"111\"}\n");
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  auto started = json::Parse(recs[0]);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)["started"], kPhoneID + "/j1");
  EXPECT_EQ((*started)["phone"], kPhoneID);
  EXPECT_GT((*started)["lastTime"].get<int64_t>(), 0);
  auto done = json::Parse(recs[1]);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["entry"]["scan"], kPhoneID + "/j1");
  EXPECT_EQ((*done)["usage"]["total"], 1);
  EXPECT_EQ((*done)["phoneScans"], 1);
  // The files wait for their next saves; memory has it all.
  EXPECT_EQ(ReadFile(dir.file("scanlog.json")).value_or(""), logBefore);
  EXPECT_EQ(*ReadFile(store->Path()), cfgBefore);
  EXPECT_EQ(store->Get().usage.Total, 1);
  ASSERT_EQ(srv().Log().Entries().size(), 1u);

  tl::testing::TempDir crashed;
  copyFiles(crashed.path());
  auto after = restart(crashed.path());
  EXPECT_TRUE(records(crashed.path()).empty());
  EXPECT_EQ(loadLog(crashed.file("scanlog.json")), srv().Log().Entries());
  auto cfg = config::Decode(*ReadFile(store->Path()));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->usage.Total, 1);
  EXPECT_EQ(cfg->Phones[0].Scans, 1);
  EXPECT_EQ(cfg->Phones[0].LastTime, (*started)["lastTime"].get<int64_t>());
  EXPECT_EQ(post(scanJSON("j1", "111"), kPhoneID, after.get()).body, res.body);
  EXPECT_EQ(typer->Calls().size(), 1u);
}

// A kill while typing leaves the "started" record only: the resend after the restart is
// refused and not typed again.
TEST_F(JournalScanTest, AScanCutOffWhileTypingIsNotTypedAgain) {
  post(scanJSON("a1", "111"));
  tl::testing::TempDir crashed;
  typer->SetHook([&](const format::Steps&) { copyFiles(crashed.path()); });
  post(scanJSON("cut", "222"));
  typer->SetHook({});
  auto after = restart(crashed.path());
  EXPECT_EQ(post(scanJSON("cut", "222"), kPhoneID, after.get()).body, kStoppedBody);
  EXPECT_EQ(post(scanJSON("a1", "111"), kPhoneID, after.get()).body,
            "{\"ok\":true,\"typed\":\"111\"}\n");
  EXPECT_EQ(typer->Calls().size(), 2u);
}

// A kill after a compaction saved the files but before it emptied the journal: folding the
// same records again neither doubles a log entry nor counts a scan twice.
TEST_F(JournalScanTest, FoldingTheSameRecordsTwiceCountsThemOnce) {
  post(scanJSON("d1", "111"));
  post(scanJSON("d2", "222"));
  tl::testing::TempDir crashed;
  copyFiles(crashed.path());
  const std::string kept = *ReadFile(crashed.file("scans.journal"));
  auto first = restart(crashed.path());
  first.reset();
  ASSERT_TRUE(WriteFileAtomic(crashed.file("scans.journal"), kept));
  auto second = restart(crashed.path());
  EXPECT_EQ(second->Log().Entries().size(), 2u);
  EXPECT_EQ(loadLog(crashed.file("scanlog.json")).size(), 2u);
  auto cfg = config::Decode(*ReadFile(store->Path()));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->usage.Total, 2);
  EXPECT_EQ(cfg->Phones[0].Scans, 2);
}

// A record a crash cut off is skipped, and the next record starts on a line of its own.
TEST_F(JournalScanTest, ACutOffRecordIsSkippedAndTheNextOneStartsItsOwnLine) {
  post(scanJSON("t1", "111"));
  {
    std::string text = *ReadFile(dir.file("scans.journal"));
    ASSERT_TRUE(WriteFileAtomic(dir.file("scans.journal"), text + R"({"started":"x/y","at)"));
  }
  auto after = restart();
  EXPECT_EQ(after->Log().Entries().size(), 1u);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(post(scanJSON("t2", "222"), kPhoneID, after.get()).body,
            "{\"ok\":true,\"typed\":\"222\"}\n");
  ASSERT_EQ(records().size(), 2u);
  for (const std::string& line : records()) EXPECT_TRUE(json::Parse(line).has_value()) << line;
}

// Every so many records the journal is folded into the files while the program runs.
TEST_F(JournalScanTest, TheJournalIsCompactedEverySoManyRecords) {
  // g++ 12 -O3 warns falsely of an overlapping copy here (base/gcc_restrict.h).
  TL_GCC_FALSE_RESTRICT_BEGIN
  for (size_t i = 0; i < kJournalCompactEvery / 2; ++i)
    post(scanJSON("c" + std::to_string(i), "c"));
  TL_GCC_FALSE_RESTRICT_END
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(loadLog(dir.file("scanlog.json")).size(), kJournalCompactEvery / 2);
  auto cfg = config::Decode(*ReadFile(store->Path()));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->usage.Total, static_cast<int64_t>(kJournalCompactEvery / 2));
  post(scanJSON("more", "c"));
  EXPECT_EQ(records().size(), 2u);
}

// Cleared entries do not come back from the journal at the next start.
TEST_F(JournalScanTest, ClearingTheLogEmptiesTheJournalFirst) {
  std::string first = post(scanJSON("c1", "555")).body;
  srv().Scans().ClearLog();
  EXPECT_TRUE(records().empty());
  auto after = restart();
  EXPECT_TRUE(after->Log().Entries().empty());
  EXPECT_EQ(post(scanJSON("c1", "555"), kPhoneID, after.get()).body, first);
  EXPECT_EQ(typer->Calls().size(), 1u);
}

// A scan that is not typed writes no record, so its request time is saved to config.json
// before the answer, as every other signed request's.
TEST_F(JournalScanTest, AnUntypedScanSavesItsRequestTimeBeforeTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(setPaused(true));
  ASSERT_EQ(post(scanJSON("p1", "111")).status, 200);
  EXPECT_TRUE(records().empty());
  auto cfg = config::Decode(*ReadFile(store->Path()));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Phones[0].LastTime, store->Get().Phones[0].LastTime);
  EXPECT_GT(cfg->Phones[0].LastTime, 0);
}

}  // namespace
}  // namespace tl::server
