// The application object: start-up, the page address, the status line, the log, the login
// item, the pairing dialog and the background tasks.
#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/app_access.h"
#include "app/fakes.h"
#include "app/launch.h"
#include "base/file.h"
#include "base/product.h"
#include "base/strformat.h"
#include "base/words.h"
#include "config/config.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace tl::app {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Recorder;
using Inside = AppTestAccess;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Whether `s` is `n` lower-case hex digits.
bool isHex(std::string_view s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether `line` is "YYYY/MM/DD HH:MM:SS " followed by `message`.
bool isLogLine(std::string_view line, std::string_view message) {
  if (line.size() != 20 + message.size() || line.substr(20) != message) return false;
  std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < shape.size(); i++) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

std::string readAll(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : std::string();
}

class AppTest : public ::testing::Test {
 protected:
  std::unique_ptr<App> make(Timings t = fastTimings()) {
    Options o;
    rec.wire(o);
    o.timing = t;
    o.localPort = 0;
    if (!ownPort) o.lanPort = 0;
    o.clock = serverClock;
    auto a = App::New(dir.path(), std::move(o));
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message);
    return a ? std::move(*a) : nullptr;
  }
  static Timings fastTimings() {
    Timings t;
    t.updateFirst = 20ms;
    t.updateEvery = 20ms;
    t.menuTick = 20ms;
    t.dialogGap = 20ms;
    return t;
  }
  // Sets the phone port in config.json before the app loads it.
  void setPort(int port) {
    ownPort = true;
    auto loaded = config::Store::Load(dir.path());
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->store->Update([&](config::File& f) { f.settings.Port = port; }));
  }
  std::string log() { return readAll(dir.file("tallowin.log")); }

  tl::testing::TempDir dir;
  Recorder rec;
  bool ownPort = false;  // the test set the port setting itself
  Clock serverClock;     // the services' clock for the next make(); unset: the system clock
};

TEST_F(AppTest, FirstStartMakesKeyAndNameAndIsFresh) {
  auto a = make();
  ASSERT_TRUE(a);
  EXPECT_TRUE(Inside::Fresh(*a));
  auto onDisk = config::Decode(readAll(dir.file("config.json")));
  ASSERT_TRUE(onDisk);
  EXPECT_FALSE(onDisk->PCKey.empty());
  EXPECT_EQ(onDisk->settings.PCName, "studio");
  std::string firstKey = onDisk->PCKey, firstLocal = Inside::Srv(*a).Ctx().In().LocalKey;
  a.reset();

  // The next start keeps the computer's key (phones stay paired) but not the page's key.
  auto b = make();
  ASSERT_TRUE(b);
  EXPECT_FALSE(Inside::Fresh(*b));
  EXPECT_EQ(Inside::Cfg(*b).Get().PCKey, firstKey);
  EXPECT_NE(Inside::Srv(*b).Ctx().In().LocalKey, firstLocal);
}

// Quit takes effect between two keystrokes: the scan being typed stops there, and Stop
// returns once its entry is in the log.
TEST_F(AppTest, QuitStopsTheScanBeingTypedBetweenTwoKeystrokes) {
  auto a = make();
  ASSERT_TRUE(a);
  std::thread quit;
  rec.typer->beforeKey = [&](size_t typed) {
    if (typed != 2) return;
    quit = std::thread([&] { a->Stop(); });
    server::Program& prog = Inside::Srv(*a).Ctx().Prog();
    while (!prog.Stopping()) std::this_thread::yield();
  };
  auto r = Inside::Srv(*a).Scans().TestScan("abcdef");
  quit.join();
  rec.typer->beforeKey = nullptr;
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(tl::server::ToString(r->Reason), "blocked");
  EXPECT_EQ(r->Message, "Typing stopped after 2 characters: Tallowin quit");
  auto log = Inside::Srv(*a).Log().Entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Status, server::LogStatus::kCutOff);
  EXPECT_EQ(log[0].Typed, "ab");
  EXPECT_EQ(Inside::Cfg(*a).Get().usage.Total, 0);
}

// A stored computer key that does not decode makes config.json unusable: the file is kept
// aside and a fresh installation with a new key starts, instead of a start that fails
// every time.
TEST_F(AppTest, BrokenPairingKeyIsKeptAsBrokenAndReplaced) {
  int n = 0;
  for (std::string bad :
       {std::string("not base64 !!"), std::string("AAAA"), std::string(43, 'A')}) {
    {
      auto loaded = config::Store::Load(dir.path());
      ASSERT_TRUE(loaded);
      ASSERT_TRUE(loaded->store->Update([&](config::File& f) { f.PCKey = bad; }));
    }
    std::string before = *ReadFile(dir.file("config.json"));
    Options o;
    rec.wire(o);
    auto a = App::New(dir.path(), std::move(o));
    ASSERT_TRUE(a.has_value()) << bad << ": " << a.error().message;
    std::string kept =
        dir.file(n == 0 ? "config.json.broken" : "config.json.broken." + std::to_string(n));
    EXPECT_EQ(*ReadFile(kept), before) << bad;
    std::string made = AppTestAccess::Cfg(**a).Get().PCKey;
    EXPECT_NE(made, bad);
    EXPECT_TRUE(pair::DecodeKey(made)) << bad;
    EXPECT_EQ(AppTestAccess::Srv(**a).Pairs().TakeNotice(),
              "Tallowin couldn't read its settings file and started fresh; it is kept as " +
                  std::filesystem::path(kept).filename().string() + ". Pair your phones again.");
    ++n;
  }
}

TEST_F(AppTest, URLCarriesKeyAndTab) {
  Options o;
  rec.wire(o);
  auto a = App::New(dir.path(), std::move(o));
  ASSERT_TRUE(a);
  std::string url = (*a)->URL();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:8791/#k=")) << url;
  EXPECT_TRUE(isHex(url.substr(std::string("http://127.0.0.1:8791/#k=").size()), 48)) << url;
  EXPECT_EQ((*a)->URL("pair"), (*a)->URL() + "&tab=pair");
  EXPECT_EQ((*a)->URL(), "http://127.0.0.1:8791/#k=" + Inside::Srv(**a).Ctx().In().LocalKey);
  EXPECT_TRUE(IsPageAddress((*a)->URL("pair")));
}

TEST_F(AppTest, OpenPageHandsTheBrowserALaunchFileNotTheKey) {
  auto a = make();
  ASSERT_TRUE(a);
  a->OpenPage("pair");
  a->OpenPage();
  auto l = rec.launchesCopy();
  ASSERT_EQ(l.size(), 2u);
  for (const auto& x : l) {
    EXPECT_EQ(x.url, FileURL(dir.file("open.html")));
    EXPECT_EQ(x.url.find(Inside::Srv(*a).Ctx().In().LocalKey), std::string::npos);
  }
  EXPECT_EQ(l[0].address, a->URL("pair"));
  EXPECT_THAT(rec.openedCopy(), ::testing::ElementsAre(a->URL("pair"), a->URL()));
  EXPECT_EQ(fs::status(dir.file("open.html")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A data folder others may write in gets no launch file: the failure is logged.
  fs::permissions(dir.path(), fs::perms::all);
  a->OpenPage();
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(rec.launchesCopy().size(), 2u);
  EXPECT_THAT(log(), HasSubstr("open browser: " + dir.path() + ": not a private folder"));
}

TEST_F(AppTest, NoBrowserShowsTheAddressInAWindowAndTheLogSaysWhere) {
  rec.openPageErr = Error("xdg-open: not found");
  auto a = make();
  ASSERT_TRUE(a);
  a->OpenPage("pair");
  std::string key = Inside::Srv(*a).Ctx().In().LocalKey;
  auto shown = [&] {
    std::lock_guard lk(rec.mu);
    return rec.addressWindows;
  }();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_THAT(shown[0], HasSubstr("\n" + a->URL("pair") + "\n"));
  EXPECT_EQ(fs::status(dir.file("address.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(log(), HasSubstr("open browser: xdg-open: not found; the page's address is shown "
                               "in a window and in " +
                               dir.file("address.txt")));
  EXPECT_EQ(log().find(key), std::string::npos);  // the log never holds the key

  // No window either: the log still names the file.
  rec.showAddressErr = Error("zenity: not found or no display");
  a->OpenPage();
  EXPECT_THAT(log(), HasSubstr("the page's address is in " + dir.file("address.txt") +
                               " (no window: zenity: not found or no display)"));
  EXPECT_EQ(log().find(key), std::string::npos);
  // A browser that opens shows no window.
  rec.openPageErr.reset();
  a->OpenPage();
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.addressWindows.size(), 2u);
}

TEST_F(AppTest, StatusFirstRuleWins) {
  testing::PortHolder taken("0.0.0.0", 0);
  ASSERT_TRUE(taken.ok());
  int lanPort = taken.port();
  setPort(lanPort);
  auto a = make();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Start());
  ASSERT_FALSE(a->LANListening());
  // Port in use beats every other state.
  rec.trusted = false;
  ASSERT_TRUE(Inside::Cfg(*a).Update([](config::File& f) { f.settings.Paused = true; }));
  EXPECT_EQ(a->Status(), "Tallowin: phones can't connect (port in use)");
  EXPECT_THAT(log(), HasSubstr(tl::StrFormat("LAN listener on %d: ", lanPort)));
}

// The phone port freed later is taken on a retry: the error, the page's member and the status
// line all clear, and phones reach the service.
TEST_F(AppTest, TakenPhonePortIsTriedAgainUntilItListens) {
  auto taken = std::make_unique<testing::PortHolder>("0.0.0.0", 0);
  ASSERT_TRUE(taken->ok());
  int lanPort = taken->port();
  setPort(lanPort);
  Timings t = fastTimings();
  t.lanRetry = 30ms;
  auto a = make(t);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Start());
  ASSERT_FALSE(a->LANListening());
  EXPECT_THAT(Inside::Srv(*a).Ctx().Prog().LANError(), HasSubstr("in use"));
  std::this_thread::sleep_for(150ms);  // a few failed tries change nothing
  EXPECT_FALSE(a->LANListening());
  EXPECT_EQ(a->Status(), "Tallowin: phones can't connect (port in use)");

  taken.reset();
  EXPECT_TRUE(eventually([&] { return a->LANListening().has_value(); }));
  EXPECT_EQ(Inside::Srv(*a).Ctx().Prog().LANError(), "");
  EXPECT_NE(a->Status(), "Tallowin: phones can't connect (port in use)");
  EXPECT_THAT(log(), HasSubstr(tl::StrFormat("LAN listener on %d: listening now", lanPort)));
  // The port is the service's now: a second holder cannot bind it.
  testing::PortHolder again("0.0.0.0", lanPort);
  EXPECT_FALSE(again.ok());
}

TEST_F(AppTest, StatusOrderWithoutPortProblem) {
  auto a = make();
  ASSERT_TRUE(a);
  rec.trusted = false;
  ASSERT_TRUE(Inside::Cfg(*a).Update([](config::File& f) { f.settings.Paused = true; }));
  EXPECT_EQ(a->Status(), kWords.NoTypingLine);
  rec.trusted = true;
  EXPECT_EQ(a->Status(), "Tallowin: typing paused");
  ASSERT_TRUE(Inside::Cfg(*a).Update([](config::File& f) { f.settings.Paused = false; }));
  EXPECT_EQ(a->Status(), "Tallowin: pair your phone");
  ASSERT_TRUE(Inside::Cfg(*a).Update([](config::File& f) {
    config::Phone p;
    p.ID = std::string(32, 'a');
    p.Name = "Phone";
    f.Phones.push_back(p);
  }));
  EXPECT_EQ(a->Status(), "Tallowin: ready");
}

TEST_F(AppTest, LogIsEmptiedOnlyWhenOverTwoMebibytes) {
  constexpr size_t kLimit = 2097152;
  for (size_t size : {kLimit, kLimit + 1}) {
    {
      std::ofstream f(dir.file("tallowin.log"), std::ios::binary | std::ios::trunc);
      f << std::string(size, 'x');
    }
    auto a = make();
    ASSERT_TRUE(a);
    Inside::Log(*a).Line("first line of the run");
    a.reset();
    std::string text = log();
    if (size == kLimit) {
      EXPECT_EQ(text.substr(0, kLimit), std::string(kLimit, 'x'));
      EXPECT_GT(text.size(), kLimit);
    } else {
      EXPECT_EQ(text.find('x'), std::string::npos);
      EXPECT_THAT(text, HasSubstr("first line of the run"));
    }
  }
}

TEST_F(AppTest, LogLineFormat) {
  Logger l(dir.file("x.log"));
  l.Line("hello");
  l.Line("with break\n");
  std::string text = readAll(dir.file("x.log"));
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(isLogLine(text.substr(0, nl), "hello")) << text;
  EXPECT_TRUE(isLogLine(text.substr(nl + 1), "with break\n")) << text;
  EXPECT_EQ(fs::status(dir.file("x.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A link, hard link or FIFO planted as the log is not used: the file it leads to is neither
// emptied nor written, nothing waits for a reader, and the lines go to standard error, which
// says why.
TEST_F(AppTest, LogNeverFollowsALinkNorWaitsOnAFifo) {
  const std::string victim = dir.file("victim"), path = dir.file("planted.log");
  std::ofstream(victim, std::ios::binary) << std::string(2097153, 'v');  // over the limit
  for (std::string plant : {"link", "hard link", "fifo"}) {
    fs::remove(path);
    if (plant == "link") fs::create_symlink(victim, path);
    if (plant == "hard link") fs::create_hard_link(victim, path);
    if (plant == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    ::testing::internal::CaptureStderr();
    {
      Logger l(path);
      l.Line("a line");
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(path + ": ")) << plant;
    EXPECT_THAT(err, HasSubstr("a line")) << plant;
  }
  EXPECT_EQ(fs::file_size(victim), 2097153u);
  EXPECT_EQ(readAll(victim), std::string(2097153, 'v'));
}

TEST_F(AppTest, ARepairedPortIsLogged) {
  {
    auto loaded = config::Store::Load(dir.path());
    ASSERT_TRUE(loaded);
  }
  std::string text = readAll(dir.file("config.json"));
  text.replace(text.find("\"port\": 8790"), 12, "\"port\": 70000");
  std::ofstream(dir.file("config.json"), std::ios::binary | std::ios::trunc) << text;
  auto a = make();
  ASSERT_TRUE(a);
  EXPECT_EQ(Inside::Cfg(*a).Get().settings.Port, 8790);
  EXPECT_THAT(log(), HasSubstr("config.json: port 70000 is not a TCP port (1-65535); using 8790"));
}

TEST_F(AppTest, SetAutoRunNeverPointsAtADiskImage) {
  auto a = make();
  ASSERT_TRUE(a);
  rec.exe = "/Volumes/Tallowin/Tallowin.app/Contents/MacOS/tallowin";
  EXPECT_TRUE(Inside::SetAutoRun(*a, true));
  EXPECT_TRUE(rec.autoStarts.empty());
  EXPECT_TRUE(Inside::SetAutoRun(*a, false));
  ASSERT_EQ(rec.autoStarts.size(), 1u);
  EXPECT_EQ(rec.autoStarts[0], std::make_pair(false, rec.exe));

  rec.exe = "/Applications/Tallowin.app/Contents/MacOS/tallowin";
  EXPECT_TRUE(Inside::SetAutoRun(*a, true));
  ASSERT_EQ(rec.autoStarts.size(), 2u);
  EXPECT_EQ(rec.autoStarts[1], std::make_pair(true, rec.exe));

  rec.autoStartErr = Error("mkdir: Permission denied");
  auto failed = Inside::SetAutoRun(*a, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *rec.autoStartErr);

  rec.exe.clear();
  auto err = Inside::SetAutoRun(*a, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "cannot find executable path");
}

TEST_F(AppTest, StartAppliesLoginSettingAndLogsItsLine) {
  auto a = make();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Start());
  EXPECT_TRUE(a->LANListening());
  ASSERT_EQ(rec.autoStarts.size(), 1u);
  EXPECT_TRUE(rec.autoStarts[0].first);  // startWithWindows defaults to true
  EXPECT_THAT(log(),
              HasSubstr(std::string(kWords.Product) + " " + std::string(kVersion) + " (web) on :"));
}

// Port 0 takes a free port for each service: the page's address, its Host check and the
// start's log line all use the port taken, never 0 or the default.
TEST_F(AppTest, PortZeroIsThePortTakenEverywhere) {
  auto a = make();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Start());
  const std::string url = a->URL(), prefix = "http://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  int port = std::stoi(url.substr(prefix.size()));
  ASSERT_GT(port, 0);
  EXPECT_EQ(url,
            tl::StrFormat("http://127.0.0.1:%d/#k=", port) + Inside::Srv(*a).Ctx().In().LocalKey);
  struct Case {
    std::string host;
    int status;
  };
  for (const Case& c : {Case{tl::StrFormat("127.0.0.1:%d", port), 200},
                        Case{tl::StrFormat("localhost:%d", port), 200}, Case{"127.0.0.1:0", 403},
                        Case{"127.0.0.1:8791", 403},
                        // The port taken with more after it.
                        Case{tl::StrFormat("127.0.0.1:%d0", port), 403},
                        Case{tl::StrFormat("127.0.0.1:%d.evil.example", port), 403},
                        Case{tl::StrFormat("localhost:%dx", port), 403}}) {
    tl::testing::RawConn conn(static_cast<uint16_t>(port));
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"));
    EXPECT_EQ(tl::testing::StatusOf(conn.ReadResponse()), c.status) << c.host;
  }
  EXPECT_THAT(log(), HasSubstr(tl::StrFormat(", page 127.0.0.1:%d", port)));
  EXPECT_THAT(log(), ::testing::Not(HasSubstr(" on :0,")));
}

// The start goes on without the login item, and the log says why it is missing.
TEST_F(AppTest, StartLogsALoginItemItCannotSet) {
  rec.autoStartErr = Error("mkdir: Permission denied");
  auto a = make();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Start());
  EXPECT_EQ(rec.autoStarts.size(), 1u);
  EXPECT_THAT(log(), HasSubstr("login item: mkdir: Permission denied"));
}

// A platform call the test set no expectation for fails the test that reaches it, naming
// the call, rather than quietly counting as not available (or reaching the real system).
TEST_F(AppTest, APlatformCallWithoutAFakeFailsTheTest) {
  auto strict = std::make_shared<sys::testing::StrictPlatform>();
  EXPECT_CALL(*strict, PCName()).WillRepeatedly(::testing::Return(std::string("studio")));
  EXPECT_CALL(*strict, NewTyper(::testing::_)).WillRepeatedly(::testing::Return(rec.typer));
  Options o;
  o.platform = strict;
  auto a = App::New(dir.path(), std::move(o));
  ASSERT_TRUE(a);
  EXPECT_NONFATAL_FAILURE((*a)->OpenPage(), "OpenPage");
  // Options alone name no platform at all: nothing real is reached by default, and no
  // application is built without one.
  Options none;
  EXPECT_EQ(none.platform, nullptr);
  EXPECT_FALSE(none.outside.CheckUpdate);
  EXPECT_FALSE(none.outside.SendPing);
  EXPECT_FALSE(App::New(dir.path(), std::move(none)));
}

TEST_F(AppTest, TakenPagePortFailsStart) {
  testing::PortHolder taken("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok());
  Options o;
  rec.wire(o);
  o.localPort = taken.port();
  o.lanPort = 0;
  int port = o.localPort;
  auto a = App::New(dir.path(), std::move(o));
  ASSERT_TRUE(a);
  auto err = (*a)->Start();
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().message,
              ::testing::StartsWith(tl::StrFormat(
                  "Tallowin can't open its settings page (port %d is in use): ", port)));
}

TEST_F(AppTest, UnansweredDialogOpensPairingTab) {
  auto a = make();
  ASSERT_TRUE(a);
  pair::Request r;
  r.ID = "req-1";
  r.Name = "Ann's \"phone\"";
  r.Check = "0427";
  r.At = tl::Now();
  ASSERT_TRUE(Inside::Srv(*a).Ctx().In().Book->Add(r));
  rec.answer = {false, false};
  Inside::Prompt(*a, r);
  ASSERT_EQ(rec.asked.size(), 1u);
  EXPECT_EQ(rec.asked[0].first, kWords.Product);
  EXPECT_EQ(rec.asked[0].second,
            "Check that your phone shows the number 0427.\n\nAllow \"Ann's \"phone\"\" to type "
            "barcodes on this " +
                std::string(kWords.Computer) +
                "?\n\nOnly click Allow if you just tapped Connect in the "
                "Tallowin app.");
  EXPECT_THAT(rec.openedCopy(), ::testing::ElementsAre(a->URL("pair")));
  auto still = Inside::Srv(*a).Ctx().In().Book->Get("req-1", tl::Now());
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, pair::Status::Pending);
}

TEST_F(AppTest, AnsweredDialogDecides) {
  auto a = make();
  ASSERT_TRUE(a);
  struct Case {
    sys::DialogAnswer answer;
    pair::Status want;
  };
  int n = 0;
  for (auto c :
       {Case{{true, true}, pair::Status::Approved}, Case{{true, false}, pair::Status::Denied}}) {
    pair::Request r;
    r.ID = "req-" + std::to_string(n++);
    r.PhoneID = std::string(32, 'b');
    r.Name = "Phone";
    r.Check = "1234";
    r.Key = std::string(32, 'k');
    r.At = tl::Now();
    ASSERT_TRUE(Inside::Srv(*a).Ctx().In().Book->Add(r));
    rec.answer = c.answer;
    Inside::Prompt(*a, r);
    auto got = Inside::Srv(*a).Ctx().In().Book->Get(r.ID, tl::Now());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.want);
    // An approved phone is stored; a denied one is not.
    EXPECT_EQ(Inside::Cfg(*a).Get().Phones.size(), 1u);
    // Decided already (on the page): the dialog's answer is only logged.
    Inside::Prompt(*a, r);
  }
  EXPECT_TRUE(rec.openedCopy().empty());
  EXPECT_THAT(log(), HasSubstr("pair decide: request is "));
}

// A pairing request as the pairing endpoint files it, and the wake-up it sends.
void fileRequest(App& a, const std::string& id, const std::string& check, Time at) {
  pair::Request r;
  r.ID = id;
  r.PhoneID = std::string(32, 'c');
  r.Name = "Phone " + id;
  r.Check = check;
  r.Key = std::string(32, 'k');
  r.At = at;
  ASSERT_TRUE(Inside::Srv(a).Ctx().In().Book->Add(r));
  Inside::Srv(a).Ctx().Prog().Prompt(r);
}

// The same where the book may turn it away (a full list): the wake-up only for a filed one.
Result<void> tryFile(App& a, const std::string& id, const std::string& check, Time at) {
  pair::Request r;
  r.ID = id;
  r.PhoneID = std::string(32, 'c');
  r.Name = "Phone " + id;
  r.Check = check;
  r.Key = std::string(32, 'k');
  r.At = at;
  TL_TRY(Inside::Srv(a).Ctx().In().Book->Add(r));
  Inside::Srv(a).Ctx().Prog().Prompt(r);
  return {};
}

// Dialogs that stay open until their request is settled, counting how many are open at once
// and whether the program knew one was open.
struct OpenDialogs {
  std::atomic<int> open = 0, most = 0;
  std::atomic<bool> unmarked = false;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> opened, closed;
  std::function<sys::DialogAnswer(const std::function<bool()>&)> fake(App& a) {
    return [this, &a](const std::function<bool()>& settled) {
      {
        std::lock_guard lk(mu);
        opened.push_back(std::chrono::steady_clock::now());
      }
      int n = ++open;
      most = std::max(most.load(), n);
      if (!Inside::Srv(a).Scans().DialogsOpen()) unmarked = true;
      while (!settled()) std::this_thread::sleep_for(2ms);
      --open;
      std::lock_guard lk(mu);
      closed.push_back(std::chrono::steady_clock::now());
      return sys::DialogAnswer{};
    };
  }
};

TEST_F(AppTest, OneDialogAtATimeOldestFirstClosedWhenDecidedOnThePage) {
  Timings t = fastTimings();
  t.dialogGap = 200ms;
  auto a = make(t);
  ASSERT_TRUE(a);
  OpenDialogs d;
  rec.onAsk = d.fake(*a);
  auto asked = [&] {
    std::lock_guard lk(rec.mu);
    return rec.asked;
  };
  Time t0 = tl::Now();
  // Filed newest first, before the worker runs: the oldest still gets the first dialog.
  fileRequest(*a, "req-c", "3333", t0.Add(2ms));
  fileRequest(*a, "req-b", "2222", t0.Add(1ms));
  fileRequest(*a, "req-a", "1111", t0);
  ASSERT_TRUE(a->Start());
  for (auto [id, check] : {std::pair{"req-a", "1111"}, {"req-b", "2222"}, {"req-c", "3333"}}) {
    SCOPED_TRACE(id);
    // A variable of its own: Apple clang 15 cannot capture a structured binding.
    const std::string want = std::string("Check that your phone shows the number ") + check;
    ASSERT_TRUE(eventually([&] {
      auto q = asked();
      return !q.empty() && q.back().second.starts_with(want);
    }));
    EXPECT_TRUE(Inside::Srv(*a).Scans().DialogsOpen());
    // Decided on the page: the dialog closes and the next request gets its turn.
    EXPECT_TRUE(Inside::Srv(*a).Pairs().Decide(id, false));
  }
  EXPECT_TRUE(eventually([&] { return d.open == 0; }));
  EXPECT_EQ(asked().size(), 3u);
  EXPECT_EQ(d.most, 1);
  EXPECT_FALSE(d.unmarked);
  EXPECT_FALSE(Inside::Srv(*a).Scans().DialogsOpen());
  // Every dialog was closed by a decision elsewhere: no page was opened for them.
  EXPECT_TRUE(rec.openedCopy().empty());
  // A click meant for the dialog that just closed finds no next dialog under it.
  std::lock_guard lk(d.mu);
  ASSERT_EQ(d.opened.size(), 3u);
  for (size_t i = 1; i < d.opened.size(); ++i) EXPECT_GE(d.opened[i] - d.closed[i - 1], 200ms);
}

// The program ends without destroying the application object, so Quit itself must see the
// dialog closed: it returns only after the open one has, and no later one opens.
TEST_F(AppTest, QuitReturnsOnceTheOpenDialogIsClosed) {
  auto a = make();
  ASSERT_TRUE(a);
  OpenDialogs d;
  rec.onAsk = d.fake(*a);
  fileRequest(*a, "req-a", "1111", tl::Now());
  ASSERT_TRUE(a->Start());
  ASSERT_TRUE(eventually([&] { return d.open == 1; }));
  a->Quit();
  EXPECT_EQ(d.open, 0);
  fileRequest(*a, "req-b", "2222", tl::Now());
  a->Quit();  // again: returns at once
  a.reset();
  EXPECT_EQ(d.most, 1);
  std::lock_guard lk(d.mu);
  EXPECT_EQ(d.opened.size(), 1u);
  EXPECT_TRUE(rec.openedCopy().empty());
}

TEST_F(AppTest, AFloodOfRequestsShowsOneDialogAtATimeAndStopClosesIt) {
  auto a = make();
  ASSERT_TRUE(a);
  OpenDialogs d;
  rec.onAsk = d.fake(*a);
  ASSERT_TRUE(a->Start());
  Time t0 = tl::Now();
  // The book keeps the first 3 pending and turns the rest away; none of the waiting ones is
  // pushed out, so the oldest keeps its dialog.
  for (int i = 0; i < 12; ++i) {
    auto filed = tryFile(*a, StrFormat("req-%02d", i), StrFormat("%04d", i),
                         t0.Add(std::chrono::milliseconds(i)));
    EXPECT_EQ(filed.has_value(), i < 3) << i;
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(rec.mu);
    return !rec.asked.empty() && rec.asked.back().second.find("req-00") != std::string::npos;
  }));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.asked.size(), 1u);
  }
  EXPECT_EQ(d.most, 1);
  {
    std::lock_guard lk(rec.mu);
    std::set<std::string> distinct;
    for (const auto& q : rec.asked) distinct.insert(q.second);
    EXPECT_EQ(distinct.size(), rec.asked.size()) << "a request was asked about twice";
  }
  // The program ends with a dialog open: it closes, and the destructor does not wait for it.
  EXPECT_EQ(d.open, 1);
  a.reset();
  EXPECT_EQ(d.open, 0);
  EXPECT_TRUE(rec.openedCopy().empty());
}

TEST_F(AppTest, ADialogClosesWhenItsRequestExpires) {
  std::atomic<int64_t> offsetMs = 0;
  Time t0 = tl::Now();
  serverClock = [&] { return t0.Add(std::chrono::milliseconds(offsetMs.load())); };
  auto a = make();
  ASSERT_TRUE(a);
  OpenDialogs d;
  rec.onAsk = d.fake(*a);
  ASSERT_TRUE(a->Start());
  fileRequest(*a, "req-1", "1234", Inside::Srv(*a).Ctx().now());
  ASSERT_TRUE(eventually([&] { return d.open == 1; }));
  // The phone keeps asking for its status, so its request stays open for an answer.
  for (int64_t ms = 10'000; ms <= 119'000; ms += 10'000) {
    offsetMs = std::min<int64_t>(ms, 119'000);
    (void)Inside::Srv(*a).Ctx().In().Book->Poll("req-1", Inside::Srv(*a).Ctx().now());
  }
  offsetMs = 119'000;
  (void)Inside::Srv(*a).Ctx().In().Book->Poll("req-1", Inside::Srv(*a).Ctx().now());
  std::this_thread::sleep_for(300ms);  // still pending: still asked
  EXPECT_EQ(d.open, 1);
  offsetMs = 121'000;
  EXPECT_TRUE(eventually([&] { return d.open == 0; }));
  EXPECT_FALSE(Inside::Srv(*a).Scans().DialogsOpen());
  // Expired: nothing to decide, so no page is opened for it, but the log keeps a trace.
  EXPECT_TRUE(rec.openedCopy().empty());
  EXPECT_THAT(log(), HasSubstr("pairing request from \"Phone req-1\" (, check 1234) expired"));
}

// A phone that stops asking has given up: its dialog closes, and no page is opened for it.
TEST_F(AppTest, ADialogClosesWhenItsPhoneStopsWaiting) {
  std::atomic<int64_t> offsetMs = 0;
  Time t0 = tl::Now();
  serverClock = [&] { return t0.Add(std::chrono::milliseconds(offsetMs.load())); };
  auto a = make();
  ASSERT_TRUE(a);
  OpenDialogs d;
  rec.onAsk = d.fake(*a);
  ASSERT_TRUE(a->Start());
  fileRequest(*a, "req-1", "1234", Inside::Srv(*a).Ctx().now());
  ASSERT_TRUE(eventually([&] { return d.open == 1; }));
  offsetMs = 15'000;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.open, 1);
  offsetMs = 15'001;
  EXPECT_TRUE(eventually([&] { return d.open == 0; }));
  EXPECT_TRUE(rec.openedCopy().empty());
  auto r = Inside::Srv(*a).Ctx().In().Book->Get("req-1", Inside::Srv(*a).Ctx().now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, pair::Status::Pending);  // the page can still deny it
  EXPECT_FALSE(Inside::Srv(*a).Pairs().Decide("req-1", true));
}

TEST_F(AppTest, UnshownDialogsOpenThePageAtMostOnceAMinute) {
  std::atomic<int64_t> offsetMs = 0;
  Time t0 = tl::Now();
  serverClock = [&] { return t0.Add(std::chrono::milliseconds(offsetMs.load())); };
  auto a = make();
  ASSERT_TRUE(a);
  rec.answer = {false, false};  // no dialog could be shown
  ASSERT_TRUE(a->Start());
  auto asked = [&] {
    std::lock_guard lk(rec.mu);
    return rec.asked.size();
  };
  // Unanswered requests stay pending; the page denies them, so the list has room for more.
  auto makeRoom = [&] { (void)Inside::Srv(*a).Pairs().DenyAll(); };
  for (int i = 0; i < 5; ++i) {
    fileRequest(*a, StrFormat("req-%d", i), "1234", Inside::Srv(*a).Ctx().now());
    ASSERT_TRUE(eventually([&] { return asked() == static_cast<size_t>(i + 1); }));
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return rec.openedCopy().size() == 1u; }));
    }
    if (i >= 1) makeRoom();
  }
  EXPECT_THAT(rec.openedCopy(), ::testing::ElementsAre(a->URL("pair")));

  offsetMs = 59'000;
  fileRequest(*a, "req-5", "1234", Inside::Srv(*a).Ctx().now());
  ASSERT_TRUE(eventually([&] { return asked() == 6u; }));
  // The worker takes one request after the other: once the next one is asked, req-5 is done.
  fileRequest(*a, "req-5b", "1234", Inside::Srv(*a).Ctx().now());
  ASSERT_TRUE(eventually([&] { return asked() == 7u; }));
  EXPECT_EQ(rec.openedCopy().size(), 1u);

  offsetMs = 60'000;
  makeRoom();
  fileRequest(*a, "req-6", "1234", Inside::Srv(*a).Ctx().now());
  EXPECT_TRUE(eventually([&] { return rec.openedCopy().size() == 2u; }));
}

TEST_F(AppTest, LoopsEndPromptlyOnStop) {
  // Real intervals: every loop is waiting for minutes when stop closes.
  auto a = make(Timings{});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Start());
  auto t0 = std::chrono::steady_clock::now();
  a->Stop();
  a.reset();  // joins every task
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(rec.checks, 0);  // quit within the first 2 minutes: no update check
}

TEST_F(AppTest, UpdateLoopKeepsOfferOnFailureAndClearsWhenCurrent) {
  auto a = make();
  ASSERT_TRUE(a);
  update::Manifest m{"1.0.3", "https://brindlework.com/dl/Tallowin-1.0.3.dmg", std::string(64, 'a'),
                     ""};
  {
    std::lock_guard lk(rec.mu);
    rec.check = [m]() -> Result<std::optional<update::Manifest>> { return m; };
  }
  Inside::CheckUpdate(*a);
  EXPECT_EQ(Inside::UpdateOffer(*a), m);
  {
    std::lock_guard lk(rec.mu);
    rec.check = []() -> Result<std::optional<update::Manifest>> {
      return Fail("update check: HTTP 500");
    };
  }
  Inside::CheckUpdate(*a);
  EXPECT_EQ(Inside::UpdateOffer(*a), m);
  {
    std::lock_guard lk(rec.mu);
    rec.check = []() -> Result<std::optional<update::Manifest>> { return std::nullopt; };
  }
  Inside::CheckUpdate(*a);
  EXPECT_EQ(Inside::UpdateOffer(*a), std::nullopt);

  // The loop itself checks after its first wait and then at every tick.
  ASSERT_TRUE(a->Start());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(rec.mu);
    return rec.checks >= 6;
  }));
}

TEST_F(AppTest, NetworkTableOnThisBuild) {
  auto a = make();
  ASSERT_TRUE(a);
  // Every address is private, before and after the start; without one the network is unknown.
  EXPECT_EQ(Inside::Srv(*a).Ctx().network("192.168.1.5"), "private");
  ASSERT_TRUE(a->Start());
  EXPECT_EQ(Inside::Srv(*a).Ctx().network("10.0.0.2"), "private");
  EXPECT_EQ(Inside::Srv(*a).Ctx().network(""), "unknown");
}

TEST_F(AppTest, AccessibilityCheck) {
  auto a = make();
  ASSERT_TRUE(a);
  // Allowed already: nothing is logged, no dialog.
  Inside::AccessibilityCheck(*a);
  EXPECT_EQ(rec.prompts, 0);
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("Accessibility")));

  rec.trusted = false;
  rec.promptAnswer = false;  // "Later"
  // Our window is open while it is shown, so scans are not typed into it.
  bool openWhileShown = false;
  rec.duringPrompt = [&] { openWhileShown = Inside::Srv(*a).Scans().DialogsOpen(); };
  Inside::AccessibilityCheck(*a);
  EXPECT_TRUE(openWhileShown);
  EXPECT_FALSE(Inside::Srv(*a).Scans().DialogsOpen());
  EXPECT_EQ(rec.prompts, 1);
  EXPECT_EQ(rec.settingsOpened, 0);
  EXPECT_THAT(log(), HasSubstr(std::string(kWords.AccessOff)));

  rec.promptAnswer = true;
  rec.settingsErr = Error("open: not found");
  Inside::AccessibilityCheck(*a);
  EXPECT_EQ(rec.settingsOpened, 1);
  EXPECT_THAT(log(), HasSubstr(std::string(kWords.AccessOpen) + ": open: not found"));
}

TEST_F(AppTest, InstallCountOnFreshStartOnly) {
  {
    auto a = make();
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->Start());
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(rec.mu);
      return !rec.pinged.empty();
    }));
    a->Stop();
  }
  EXPECT_THAT(rec.pinged, ::testing::ElementsAre("install"));
  EXPECT_THAT(config::Decode(readAll(dir.file("config.json")))->Pinged,
              ::testing::ElementsAre("install"));
  {
    auto b = make();
    ASSERT_TRUE(b);
    EXPECT_FALSE(Inside::Fresh(*b));
    ASSERT_TRUE(b->Start());
    Inside::Ping(*b, "paired");
    Inside::Ping(*b, "instal");   // not a count: nothing sent, nothing logged
    Inside::Ping(*b, "install");  // sent already
  }
  EXPECT_THAT(rec.pinged, ::testing::ElementsAre("install", "paired"));
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("instal ")));
}

TEST_F(AppTest, NoPingEnvironmentAndSettingStopCounts) {
  rec.env["TALLOWIN_NO_PING"] = "1";
  {
    auto a = make();
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->Start());
    Inside::Ping(*a, "paired");
  }
  EXPECT_TRUE(rec.pinged.empty());
  rec.env.clear();
  {
    auto a = make();
    ASSERT_TRUE(a);
    ASSERT_TRUE(Inside::Cfg(*a).Update([](config::File& f) { f.settings.UsageCounts = false; }));
    Inside::Ping(*a, "paired");
  }
  EXPECT_TRUE(rec.pinged.empty());
  EXPECT_TRUE(config::Decode(readAll(dir.file("config.json")))->Pinged.empty());
}

TEST_F(AppTest, FailedCountIsLoggedAndNotNoted) {
  rec.pingErr = Error("ping paired: HTTP 503");
  auto a = make();
  ASSERT_TRUE(a);
  Inside::Ping(*a, "paired");
  EXPECT_THAT(log(), HasSubstr("usage count paired not sent: ping paired: HTTP 503"));
  EXPECT_TRUE(Inside::Cfg(*a).Get().Pinged.empty());
}

}  // namespace
}  // namespace tl::app

namespace tl::app {
namespace {

// The application destroyed while a page request's handler is still inside the platform:
// the handler finds the program stopping and returns, and only then do the objects it uses
// go away (under the sanitizers a use after that is a failure). The handler waits for the
// stop itself, so the order is the same however the threads are scheduled.
TEST_F(AppTest, DestroyedWhileAHandlerIsBlockedWaitsForIt) {
  auto a = make();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Start());
  const std::string url = a->URL(), prefix = "http://127.0.0.1:";
  int port = std::stoi(url.substr(prefix.size()));
  std::string key = Inside::Srv(*a).Ctx().In().LocalKey;
  server::Program& prog = Inside::Srv(*a).Ctx().Prog();
  ASSERT_FALSE(prog.Stopping());

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, left = false;
  EXPECT_CALL(rec.mock(), Accessibility()).WillRepeatedly(::testing::Invoke([&] {
    {
      std::lock_guard lk(mu);
      entered = true;
    }
    cv.notify_all();
    // Blocked until the application is being destroyed; reads its stop signal meanwhile.
    while (!prog.Stopping()) std::this_thread::sleep_for(1ms);
    {
      std::lock_guard lk(mu);
      left = true;
    }
    return sys::AccessState{true, true};
  }));

  std::string response;
  std::thread client([&] {
    tl::testing::RawConn conn(static_cast<uint16_t>(port));
    if (!conn.ok()) return;
    (void)conn.Send(
        tl::StrFormat("GET /local/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      "X-TL-Local: %s\r\n\r\n",
                      port, key.c_str()));
    response = conn.ReadResponse(60s);
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered; }));
  }
  a.reset();
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(left);  // the handler had returned before the application was gone
  }
  client.join();
  EXPECT_THAT(log(), HasSubstr("page 127.0.0.1:"));
}

}  // namespace
}  // namespace tl::app

namespace tl::app {
namespace {

// The phone listener on its own: a taken port is tried again until it is free, and Stop
// ends the tries (joining their thread) whether or not one succeeded.
TEST(PhoneListenerTest, TakenPortIsTriedAgainUntilFreeAndStopEndsTheTries) {
  tl::testing::TempDir dir;
  Logger log(dir.file("tallowin.log"));
  auto taken = std::make_unique<testing::PortHolder>("0.0.0.0", 0);
  ASSERT_TRUE(taken->ok());
  int port = taken->port();
  http::Handler handler = [](http::Request&, http::Response& res) { res.status = 204; };

  PhoneListener phones(handler, log, 10ms);
  EXPECT_EQ(phones.Start(port, http::Limits{}), port);
  ASSERT_FALSE(phones.Listening());
  EXPECT_EQ(phones.Port(), 0);
  taken.reset();
  ASSERT_TRUE(eventually([&] { return phones.Listening().has_value(); }));
  EXPECT_EQ(phones.Port(), port);
  phones.Stop();
  EXPECT_EQ(phones.Port(), 0);
  phones.Stop();  // again: nothing

  testing::PortHolder kept("0.0.0.0", 0);
  ASSERT_TRUE(kept.ok());
  PhoneListener never(handler, log, 10ms);
  (void)never.Start(kept.port(), http::Limits{});
  never.Stop();  // returns while the port is still taken
  EXPECT_FALSE(never.Listening());
  std::string text = readAll(dir.file("tallowin.log"));
  EXPECT_THAT(text, HasSubstr(tl::StrFormat("LAN listener on %d: listening now", port)));
  EXPECT_THAT(text, HasSubstr(tl::StrFormat("LAN listener on %d: ", kept.port())));
}

}  // namespace
}  // namespace tl::app
