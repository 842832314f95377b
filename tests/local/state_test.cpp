#include "server/local/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/strformat.h"
#include "config/config.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "server/local/local.h"
#include "support/fake_typer.h"
#include "server/local/qr.h"
#include "support/server_fixture.h"
#include "support/request.h"

namespace tl::server {
namespace {

using namespace std::chrono_literals;

class StateTest : public tl::testing::ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(loadServer());
    inputs.Book = std::make_shared<pair::Book>();
    inputs.LocalKey = std::string(48, 'b');
    fake.localIPs = [this] { return ips; };
    fake.now = [this] { return start.Add(offset); };
    build();
  }
  // Builds the server from the fixture's fake and inputs, and takes its handler.
  void build() { handler = Local(rebuild(), 8791); }

  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    return testing::Serve(handler, testing::MakeRequest(method, path, body,
                                                        {{"Host", "127.0.0.1:8791"},
                                                         {"X-TL-Local", inputs.LocalKey},
                                                         {"Origin", "http://127.0.0.1:8791"}}));
  }
  json::Json state() {
    auto res = call("GET", "/local/state");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Get("Content-Type"), "application/json");
    auto v = json::Parse(res.body);
    EXPECT_TRUE(v.has_value()) << res.body;
    return v ? *v : json::Json();
  }
  void expectAnswer(const http::Response& res, int status, const std::string& body) {
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, body + "\n");
  }
  pair::Request pendingRequest(const std::string& id, int n) {
    pair::Request r;
    r.ID = id;
    r.PhoneID = StrFormat("%032x", n);
    r.Name = "Phone " + id;
    r.Key = std::string(32, 'k');
    r.PubKey = "PUBLICKEYTEXT";
    r.Check = "0042";
    r.At = srv().Ctx().now();
    r.RemoteIP = "192.168.1.30";
    return r;
  }

  http::Handler handler;
  std::vector<std::string> ips{"192.168.1.20"};
  Time start = tl::Now();
  std::chrono::nanoseconds offset{0};
};

const std::string kOK = R"({"ok":true})";

config::Phone phone(char id, const std::string& name) {
  config::Phone p;
  p.ID = std::string(32, id);
  p.Name = name;
  p.Key = "secretkey";
  return p;
}

TEST_F(StateTest, EmptyStateHasEveryKeyInOrder) {
  auto res = call("GET", "/local/state");
  ASSERT_EQ(res.status, 200);
  auto s = *json::Parse(res.body);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "access",      "channel",     "codeExpires", "computerName", "device",
                      "ip",          "lanError",    "log",         "name",         "network",
                      "networkName", "notice",      "onboarded",   "os",           "pairLink",
                      "pending",     "pendingFull", "phones",      "port",         "settings",
                      "today",       "total",       "turnedAway",  "update",       "version"}));
  // The answer's own bytes come in the same order (json::Json would sort anyway).
  EXPECT_EQ(res.body.find("{\"access\":{\"known\":false,\"trusted\":false},\"channel\":\"web\""),
            0u);
  EXPECT_TRUE(s["phones"].is_array());
  EXPECT_TRUE(s["phones"].empty());
  EXPECT_TRUE(s["pending"].is_null());
  EXPECT_TRUE(s["log"].is_null());
  EXPECT_TRUE(s["update"].is_null());
  EXPECT_EQ(s["name"], "Mac");
  EXPECT_EQ(s["device"], "Mac");
  EXPECT_EQ(s["os"], "macos");
  EXPECT_EQ(s["version"], "1.0.2");
  EXPECT_EQ(s["channel"], "web");
  EXPECT_EQ(s["ip"], "192.168.1.20");
  EXPECT_EQ(s["port"], 8790);
  EXPECT_EQ(s["network"], "private");  // every network this build is on
  EXPECT_EQ(s["networkName"], "");
  EXPECT_EQ(s["lanError"], "");         // the do-nothing program listens
  EXPECT_EQ(s["computerName"], "Mac");  // the system gave no name
  EXPECT_EQ(s["notice"], "");
  EXPECT_EQ(s["onboarded"], false);
  EXPECT_EQ(s["today"], 0);
  EXPECT_EQ(s["total"], 0);
  EXPECT_EQ(s["pendingFull"], false);
  EXPECT_EQ(s["turnedAway"], 0);

  auto code = inputs.Book->Code(srv().Ctx().now());
  EXPECT_EQ(s["pairLink"], PairLink("192.168.1.20:8790", code.first,
                                    pair::Fingerprint(pair::PublicKeyBytes(inputs.PCKey)), "Mac"));
  auto exp = Time::ParseRFC3339(s["codeExpires"].get<std::string>());
  ASSERT_TRUE(exp.has_value());
  EXPECT_TRUE(exp->SameInstant(code.second));

  auto settings = s["settings"];
  EXPECT_EQ(settings, (json::Json{{"startWithWindows", true},
                                  {"keyDelayMs", 0},
                                  {"typeAsKeys", true},
                                  {"paused", false},
                                  {"usageCounts", true},
                                  {"sound", false},
                                  {"showToast", true},
                                  {"port", 8790}}));
  EXPECT_NE(
      res.body.find(
          R"("settings":{"startWithWindows":true,"keyDelayMs":0,"typeAsKeys":true,"paused":false,)"
          R"("usageCounts":true,"sound":false,"showToast":true,"port":8790})"),
      std::string::npos);
}

// A blank name (cleared, spaces, only controls) is the computer's own name again, for the page
// and for phones; the page shows that name as the field's placeholder.
TEST_F(StateTest, BlankNameIsTheComputersOwnName) {
  inputs.ComputerName = "Studio iMac";
  build();
  for (std::string blank : {"", "   ", "\\u0007 \\u200e", "\\t"}) {
    SCOPED_TRACE(blank);
    ASSERT_EQ(call("POST", "/local/settings", R"({"pcName":"Till 2"})").status, 200);
    ASSERT_EQ(call("POST", "/local/settings", R"({"pcName":")" + blank + R"("})").status, 200);
    auto s = *json::Parse(call("GET", "/local/state").body);
    EXPECT_EQ(s["name"], "Studio iMac");
    EXPECT_EQ(s["computerName"], "Studio iMac");
    EXPECT_FALSE(s["settings"].contains("pcName"));
    EXPECT_EQ(srv().Ctx().pcName(), "Studio iMac");
  }
  // An older file holding spaces reads the same.
  ASSERT_TRUE(store->Update([](config::File& f) { f.settings.PCName = "  "; }));
  EXPECT_EQ(srv().Ctx().pcName(), "Studio iMac");
}

// A test scan takes a phone's road: typed by the typer, logged as "Test from this Mac" (this computer) and
// counted; refused while paused (logged too), while a dialog is open, or when too long.
TEST_F(StateTest, TestScanTypesThroughThePhonesRoad) {
  auto typer = std::make_shared<format::FakeTyper>();
  inputs.Typer = typer;
  build();
  auto res = call("POST", "/local/test-scan", R"({"code":"Hello 123"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true,"typed":"Hello 123"})"
                      "\n");
  ASSERT_EQ(typer->Calls().size(), 1u);
  auto log = srv().Log().Entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Phone, "Test from this " + std::string(kWords.Computer));
  EXPECT_EQ(log[0].Code, "Hello 123");
  EXPECT_EQ(log[0].Status, LogStatus::kTyped);
  EXPECT_EQ(store->Get().usage.Total, 1);

  typer->FailWith("Tallowin isn't allowed to type");
  auto blocked = *json::Parse(call("POST", "/local/test-scan", R"({"code":"x"})").body);
  EXPECT_EQ(blocked["ok"], false);
  EXPECT_EQ(blocked["message"], "Tallowin isn't allowed to type");
  typer->Succeed();

  ASSERT_TRUE(store->Update([](config::File& f) { f.settings.Paused = true; }));
  auto paused = *json::Parse(call("POST", "/local/test-scan", R"({"code":"y"})").body);
  EXPECT_EQ(paused["reason"], "paused");
  EXPECT_EQ(srv().Log().Entries().back().Status, LogStatus::kPaused);
  ASSERT_TRUE(store->Update([](config::File& f) { f.settings.Paused = false; }));

  // The group separator setting applies on this road too: stored without controls, cut to
  // its limit, and typed in place of each separator.
  ASSERT_EQ(call("POST", "/local/settings", R"({"groupSeparator":"<G\u0007S>"})").status, 200);
  EXPECT_EQ(store->Get().settings.GroupSeparator, "<GS>");
  auto gs = *json::Parse(call("POST", "/local/test-scan", R"({"code":"0101\u001d10AB"})").body);
  EXPECT_EQ(gs["typed"], "0101<GS>10AB");
  ASSERT_EQ(call("POST", "/local/settings",
                 json::Dump(json::Json{{"groupSeparator", std::string(20, 'g')}}))
                .status,
            200);
  EXPECT_EQ(store->Get().settings.GroupSeparator, std::string(kMaxGroupSeparatorBytes, 'g'));
  ASSERT_EQ(call("POST", "/local/settings", R"({"groupSeparator":""})").status, 200);
  EXPECT_EQ((*json::Parse(
                call("POST", "/local/test-scan", R"({"code":"0101\u001d10AB"})").body))["typed"],
            "010110AB");

  {
    auto window = srv().Scans().DialogOpened();
    EXPECT_EQ(call("POST", "/local/test-scan", R"({"code":"z"})").status, 409);
  }

  for (std::string bad :
       {std::string(R"({"code":5})"), std::string("nope"),
        json::Dump(json::Json{{"code", std::string(kMaxTestScanBytes + 1, 'a')}})}) {
    EXPECT_EQ(call("POST", "/local/test-scan", bad).status, 400) << bad.substr(0, 20);
  }
  EXPECT_EQ(typer->Calls().size(), 4u);  // typed, blocked and the two group separator ones
  // Behind the key like every action.
  http::Request r;
  r.method = "POST";
  r.path = "/local/test-scan";
  r.headers = {{"Host", "127.0.0.1:8791"}};
  r.body = R"({"code":"k"})";
  http::Response out;
  handler(r, out);
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(typer->Calls().size(), 4u);
}

TEST_F(StateTest, LANErrorFollowsTheCallbackOnEveryRead) {
  std::string why = "listen tcp 0.0.0.0:8790: bind: address already in use";
  fake.lanError = [&why] { return why; };
  build();
  EXPECT_EQ((*json::Parse(call("GET", "/local/state").body))["lanError"], why);
  why.clear();
  EXPECT_EQ((*json::Parse(call("GET", "/local/state").body))["lanError"], "");
}

TEST_F(StateTest, NetworkAndAddressFollowTheComputer) {
  fake.accessibility = [] { return Access{.known = true, .trusted = true}; };
  build();
  auto s = state();
  // Every network this build is on counts as private and has no name.
  EXPECT_EQ(s["network"], "private");
  EXPECT_EQ(s["networkName"], "");
  EXPECT_EQ(s["access"], (json::Json{{"known", true}, {"trusted", true}}));
  fake.accessibility = [] { return Access{.known = true, .trusted = false}; };
  EXPECT_EQ(state()["access"], (json::Json{{"known", true}, {"trusted", false}}));
  ASSERT_TRUE(store->Update([](config::File& f) {
    f.settings.PCName = "Front desk & till";
    f.settings.Port = 9000;
  }));
  s = state();
  EXPECT_EQ(s["name"], "Front desk & till");
  EXPECT_TRUE(
      s["pairLink"].get<std::string>().ends_with("&h=192.168.1.20%3A9000&n=Front+desk+%26+till"));
  EXPECT_EQ(s["settings"]["pcName"], "Front desk & till");
}

TEST_F(StateTest, PhonesPendingUpdateAndCounts) {
  Time paired = Time::FromUnix(1766000000, 250000000);
  ASSERT_TRUE(store->Update([&](config::File& f) {
    f.Phones = {phone('a', "Till 1"), phone('b', "Till 2")};
    for (auto& p : f.Phones) p.PairedAt = paired;
    f.Phones[1].LastSeen = paired.Add(1h);
    f.Phones[1].LastTime = 5;
    f.Phones[1].Scans = 7;
    f.usage = {.Day = srv().Ctx().now().Date(), .Scans = 3, .Total = 40};
    f.Onboarded = true;
  }));
  ASSERT_TRUE(inputs.Book->Add(pendingRequest("req1", 1)));
  auto approved = pendingRequest("req2", 2);
  approved.status = pair::Status::Approved;
  ASSERT_TRUE(inputs.Book->Add(approved));
  update::Manifest m{.Version = "1.0.3",
                     .URL = "https://brindlework.com/dl/1.0.3",
                     .SHA256 = std::string(64, 'c'),
                     .Notes = "Faster."};
  srv().Offer().Set(m);

  auto res = call("GET", "/local/state");
  auto s = *json::Parse(res.body);
  ASSERT_EQ(s["phones"].size(), 2u);
  EXPECT_EQ(s["phones"][0], (json::Json{{"id", std::string(32, 'a')},
                                        {"name", "Till 1"},
                                        {"pairedAt", "2025-12-17T19:33:20.25Z"},
                                        {"lastSeen", "0001-01-01T00:00:00Z"},
                                        {"scans", 0},
                                        {"keyOK", false}}));
  EXPECT_EQ(s["phones"][1]["scans"], 7);
  EXPECT_EQ(s["phones"][1]["lastSeen"], "2025-12-17T20:33:20.25Z");
  EXPECT_EQ(res.body.find("secretkey"), std::string::npos);
  EXPECT_NE(res.body.find(R"({"id":")" + std::string(32, 'a') + R"(","name":"Till 1","pairedAt")"),
            std::string::npos);

  ASSERT_EQ(s["pending"].size(), 1u);  // the approved request is not listed
  auto p = s["pending"][0];
  EXPECT_EQ(p["id"], "req1");
  EXPECT_EQ(p["phone"], StrFormat("%032x", 1));
  EXPECT_EQ(p["check"], "0042");
  EXPECT_EQ(p["status"], "pending");
  EXPECT_EQ(p["ip"], "192.168.1.30");
  EXPECT_EQ(p["stopped"], false);
  EXPECT_EQ(p["replaces"], "");
  EXPECT_EQ(p["warnings"], json::Json::array());
  EXPECT_EQ(p.size(), 10u);
  EXPECT_EQ(res.body.find("PUBLICKEYTEXT"), std::string::npos);
  EXPECT_EQ(res.body.find("kkkk"), std::string::npos);

  EXPECT_EQ(s["update"], (json::Json{{"version", "1.0.3"},
                                     {"url", "https://brindlework.com/dl/1.0.3"},
                                     {"sha256", std::string(64, 'c')},
                                     {"notes", "Faster."}}));
  EXPECT_NE(res.body.find(R"("update":{"version":"1.0.3","url":)"), std::string::npos);
  EXPECT_EQ(s["today"], 3);
  EXPECT_EQ(s["total"], 40);
  EXPECT_EQ(s["onboarded"], true);

  // Another day's count is not today's.
  ASSERT_TRUE(store->Update([](config::File& f) { f.usage.Day = "2001-01-01"; }));
  EXPECT_EQ(state()["today"], 0);
  // Pending requests age like the book says.
  offset += 121s;
  EXPECT_TRUE(state()["pending"].is_null());
}

TEST_F(StateTest, LookAlikesStoppedPhonesAFullListAndDenyAll) {
  ASSERT_TRUE(store->Update([&](config::File& f) {
    f.Phones = {phone('a', "Phone r1"), phone('b', "Till")};
    f.Phones[1].Key = pair::Base64URLEncode(std::string(32, 'k'));
  }));
  ASSERT_TRUE(inputs.Book->Add(pendingRequest("r1", 1)));
  offset += 1s;
  auto twin = pendingRequest("r2", 2);  // same number as r1
  ASSERT_TRUE(inputs.Book->Add(twin));
  offset += 1s;
  auto takeover = pendingRequest("r3", 3);
  takeover.PhoneID = std::string(32, 'b');
  takeover.Check = "7777";
  takeover.Name = "Till";
  ASSERT_TRUE(inputs.Book->Add(takeover));

  auto s = state();
  EXPECT_EQ(s["pendingFull"], true);
  EXPECT_EQ(s["phones"][0]["keyOK"], false);
  EXPECT_EQ(s["phones"][1]["keyOK"], true);
  ASSERT_EQ(s["pending"].size(), 3u);
  // Oldest first, each with what it looks like.
  EXPECT_EQ(s["pending"][0]["id"], "r1");
  EXPECT_EQ(s["pending"][1]["id"], "r2");
  EXPECT_EQ(s["pending"][0]["warnings"][0],
            "Two requests show the same number: one of them is not your phone. Deny both and "
            "pair with the QR code instead.");
  EXPECT_EQ(s["pending"][1]["warnings"], json::Json::array({s["pending"][0]["warnings"][0]}));
  // r1 is named like the paired phone 'a' of another ID.
  EXPECT_EQ(s["pending"][0]["warnings"].size(), 2u);
  EXPECT_TRUE(s["pending"][2]["replaces"].get<std::string>().starts_with(
      "This replaces the paired phone \"Till\" (paired "));

  auto full = inputs.Book->Add(pendingRequest("r4", 4));
  ASSERT_FALSE(full);
  EXPECT_EQ(state()["turnedAway"], 1);

  // 16 s without a status question: stopped, and only a denial is taken.
  offset += 16s;
  s = state();
  EXPECT_EQ(s["pending"][0]["stopped"], true);
  expectAnswer(call("POST", "/local/decide", R"({"id":"r1","allow":true})"), 409,
               R"({"error":"the phone stopped waiting: deny this request and pair again"})");

  expectAnswer(call("POST", "/local/deny-all", "{}"), 200, R"({"denied":3,"ok":true})");
  EXPECT_TRUE(state()["pending"].is_null());
  EXPECT_EQ(state()["pendingFull"], false);
  EXPECT_EQ(store->Get().Phones.size(), 2u);
  expectAnswer(call("POST", "/local/deny-all", "{}"), 200, R"({"denied":0,"ok":true})");
}

TEST_F(StateTest, NoticeIsShownOnce) {
  srv().Pairs().setNotice("Anna's phone is paired. Scan a barcode on the phone and it types here.");
  EXPECT_EQ(state()["notice"],
            "Anna's phone is paired. Scan a barcode on the phone and it types here.");
  EXPECT_EQ(state()["notice"], "");
}

TEST_F(StateTest, LogCarriesTheNewest200OldestFirst) {
  for (int i = 1; i <= 250; ++i) {
    LogEntry e;
    e.At = Time::FromUnix(1766000000 + i);
    e.Code = e.Typed = std::to_string(i);
    e.Phone = "Till";
    e.Status = LogStatus::kTyped;
    srv().Log().Add(e);
  }
  auto res = call("GET", "/local/state");
  auto log = (*json::Parse(res.body))["log"];
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front()["code"], "51");
  EXPECT_EQ(log.back()["code"], "250");
  EXPECT_NE(res.body.find(R"("log":[{"at":)"), std::string::npos);

  expectAnswer(call("POST", "/local/clear-log"), 200, kOK);
  EXPECT_TRUE(state()["log"].is_null());
}

TEST_F(StateTest, Decide) {
  expectAnswer(call("POST", "/local/decide", ""), 400, R"({"error":"bad request"})");
  expectAnswer(call("POST", "/local/decide", R"({"id":1,"allow":true})"), 400,
               R"({"error":"bad request"})");
  expectAnswer(call("POST", "/local/decide", R"({"id":"x","allow":"yes"})"), 400,
               R"({"error":"bad request"})");
  expectAnswer(call("POST", "/local/decide", R"({"id":"nope","allow":true})"), 409,
               R"({"error":"no such request"})");

  ASSERT_TRUE(inputs.Book->Add(pendingRequest("r1", 1)));
  // Keys match without regard to case; what follows the first value is ignored.
  expectAnswer(call("POST", "/local/decide", R"({"ID":"r1","Allow":true} trailing)"), 200, kOK);
  auto phones = store->Get().Phones;
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].Name, "Phone r1");
  EXPECT_EQ(state()["notice"],
            "Phone r1 is paired. Scan a barcode on the phone and it types here.");
  expectAnswer(call("POST", "/local/decide", R"({"id":"r1","allow":false})"), 409,
               R"({"error":"request is approved"})");

  std::vector<std::string> lines;
  fake.logLine = [&lines](const std::string& line) { lines.push_back(line); };
  build();
  ASSERT_TRUE(inputs.Book->Add(pendingRequest("r2", 2)));
  expectAnswer(call("POST", "/local/decide", R"({"id":"r2","allow":false})"), 200, kOK);
  expectAnswer(call("POST", "/local/decide", R"({"id":"r2","allow":true})"), 409,
               R"({"error":"request is denied"})");
  EXPECT_EQ(store->Get().Phones.size(), 1u);
  // A denial leaves its trace in the program log.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "pairing request from \"Phone r2\" (192.168.1.30, check 0042) denied"}));
}

TEST_F(StateTest, ASettingThatCannotBeSavedIsAnsweredAsAFailure) {
  std::vector<std::string> lines;
  fake.logLine = [&lines](const std::string& line) { lines.push_back(line); };
  build();
  // A folder where config.json was: every save's final rename fails.
  std::filesystem::remove(dir.file("config.json"));
  std::filesystem::create_directories(dir.file("config.json") + "/kept");
  auto res = call("POST", "/local/settings", R"({"paused":true})");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(res.body.starts_with(R"({"error":"saving the settings failed: )")) << res.body;
  EXPECT_TRUE(store->Get().settings.Paused);  // holds for this run
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("saving the configuration failed: ")) << lines[0];
}

TEST_F(StateTest, SettingsRules) {
  std::vector<bool> autoRun;
  fake.setAutoRun = [&](bool on) -> Result<void> {
    autoRun.push_back(on);
    return {};
  };
  build();
  auto settings = [&] { return store->Get().settings; };
  ASSERT_TRUE(store->Update([](config::File& f) { f.settings.KeyDelayMs = 20; }));

  struct Case {
    const char* body;
    int status;
    int delay;  // expected afterwards
  };
  std::vector<Case> cases = {
      // Out of range is refused, not dropped and answered ok.
      {R"({"keyDelayMs":101})", 400, 20},
      {R"({"keyDelayMs":-1})", 400, 20},
      {R"({"keyDelayMs":101,"paused":true})", 400, 20},
      {R"({"keyDelayMs":15.5})", 400, 20},
      {R"({"keyDelayMs":null})", 200, 20},
      {R"({"keyDelayMs":"5"})", 400, 20},
      {R"({"keyDelayMs":1e40})", 400, 20},
      {R"({})", 200, 20},
      {"not json", 400, 20},
      {R"({"keyDelayMs":100})", 200, 100},
      {R"({"KEYDELAYMS":0})", 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto before = store->Get();
    auto res = call("POST", "/local/settings", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.status == 200 ? kOK + "\n"
                                        : std::string(R"({"error":"bad request"})"
                                                      "\n"));
    EXPECT_EQ(settings().KeyDelayMs, c.delay);
    auto after = store->Get();
    after.settings.KeyDelayMs = before.settings.KeyDelayMs;
    EXPECT_EQ(after, before);  // nothing else changed
  }
  EXPECT_TRUE(autoRun.empty());

  // A bad value anywhere in the body changes nothing, not even the good keys.
  EXPECT_EQ(call("POST", "/local/settings", R"({"paused":true,"usageCounts":"no"})").status, 400);
  EXPECT_FALSE(settings().Paused);

  EXPECT_EQ(call("POST", "/local/settings",
                 R"({"paused":true,"usageCounts":false,"startWithWindows":false})")
                .status,
            200);
  EXPECT_TRUE(settings().Paused);
  EXPECT_FALSE(settings().UsageCounts);
  EXPECT_FALSE(settings().StartAtLogin);
  EXPECT_EQ(autoRun, (std::vector<bool>{false}));
  auto onDisk = config::Decode(*ReadFile(dir.file("config.json")));
  EXPECT_TRUE(onDisk->settings.Paused);

  // Type as key presses: a boolean, off and on again, on disk and in the state answer.
  EXPECT_EQ(call("POST", "/local/settings", R"({"typeAsKeys":"off"})").status, 400);
  EXPECT_EQ(call("POST", "/local/settings", R"({"typeAsKeys":0})").status, 400);
  EXPECT_TRUE(settings().TypeAsKeys);
  EXPECT_EQ(call("POST", "/local/settings", R"({"typeAsKeys":false})").status, 200);
  EXPECT_FALSE(settings().TypeAsKeys);
  EXPECT_FALSE(config::Decode(*ReadFile(dir.file("config.json")))->settings.TypeAsKeys);
  EXPECT_EQ(state()["settings"]["typeAsKeys"], false);
  EXPECT_EQ(call("POST", "/local/settings", R"({"typeAsKeys":null})").status, 200);
  EXPECT_FALSE(settings().TypeAsKeys);
  EXPECT_EQ(call("POST", "/local/settings", R"({"typeAsKeys":true})").status, 200);
  EXPECT_TRUE(settings().TypeAsKeys);

  EXPECT_EQ(call("POST", "/local/settings", R"({"pcName":"   "})").status, 200);
  EXPECT_EQ(settings().PCName, "");
  EXPECT_EQ(call("POST", "/local/settings",
                 json::Dump(json::Json{{"pcName", "  " + std::string(39, 'x') + " yyyyy"}}))
                .status,
            200);
  EXPECT_EQ(settings().PCName, std::string(39, 'x') + " ");
  EXPECT_EQ(
      call("POST", "/local/settings", json::Dump(json::Json{{"pcName", std::string(45, 'n')}}))
          .status,
      200);
  EXPECT_EQ(settings().PCName, std::string(40, 'n'));
  EXPECT_EQ(call("POST", "/local/settings", R"({"pcName":"Till\u0007 2"})").status, 200);
  EXPECT_EQ(settings().PCName, "Till 2");
  EXPECT_EQ(state()["name"], "Till 2");
}

TEST_F(StateTest, SettingsStopWhenStartAtLoginFails) {
  fake.setAutoRun = [](bool) -> Result<void> { return Fail("login item: permission denied"); };
  build();
  expectAnswer(call("POST", "/local/settings", R"({"startWithWindows":true,"paused":true})"), 500,
               R"({"error":"login item: permission denied"})");
  EXPECT_FALSE(store->Get().settings.Paused);
  // Without the key the callback is not asked.
  EXPECT_EQ(call("POST", "/local/settings", R"({"paused":true})").status, 200);
  EXPECT_TRUE(store->Get().settings.Paused);
  // With the do-nothing login item the setting is only stored.
  fake.setAutoRun = nullptr;
  build();
  EXPECT_EQ(call("POST", "/local/settings", R"({"startWithWindows":false})").status, 200);
  EXPECT_FALSE(store->Get().settings.StartAtLogin);
}

TEST_F(StateTest, UnpairAndOnboarded) {
  ASSERT_TRUE(store->Update([](config::File& f) {
    f.Phones = {phone('a', "A"), phone('b', "B"), phone('c', "C")};
  }));
  expectAnswer(call("POST", "/local/unpair", "{malformed"), 200, kOK);
  expectAnswer(call("POST", "/local/unpair", R"({"id":5})"), 200, kOK);
  EXPECT_EQ(store->Get().Phones.size(), 3u);
  expectAnswer(call("POST", "/local/unpair", json::Dump(json::Json{{"id", std::string(32, 'b')}})),
               200, kOK);
  auto phones = store->Get().Phones;
  ASSERT_EQ(phones.size(), 2u);
  EXPECT_EQ(phones[0].Name, "A");
  EXPECT_EQ(phones[1].Name, "C");
  expectAnswer(call("POST", "/local/unpair", json::Dump(json::Json{{"id", "absent"}})), 200, kOK);

  expectAnswer(call("POST", "/local/onboarded"), 200, kOK);
  EXPECT_TRUE(store->Get().Onboarded);
  EXPECT_TRUE(config::Decode(*ReadFile(dir.file("config.json")))->Onboarded);
  EXPECT_EQ(state()["onboarded"], true);
}

TEST_F(StateTest, OpenLinks) {
  std::vector<std::string> opened, logged;
  Result<void> openAnswer;
  fake.openURL = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return openAnswer;
  };
  fake.logLine = [&](const std::string& line) { logged.push_back(line); };
  build();
  const std::string campaign =
      "utm_source=tallowin-mac&utm_medium=app&utm_campaign=tallowin-mac&utm_content=";
  expectAnswer(call("POST", "/local/open", R"({"what":"help"})"), 200, kOK);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://brindlework.com/mac/?" + campaign + "help#help");
  EXPECT_TRUE(logged.empty());

  // A link that could not be opened is a failure the page shows, and the log keeps it.
  openAnswer = Fail("no browser");
  expectAnswer(call("POST", "/local/open", R"({"what":"privacy"})"), 500,
               R"({"error":"no browser"})");
  ASSERT_EQ(opened.size(), 2u);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "opening " + opened[1] + " failed: no browser");
  opened.pop_back();

  expectAnswer(call("POST", "/local/open", R"({"what":"nope"})"), 400,
               R"({"error":"unknown link"})");
  // No other system's settings or store page is ever opened.
  for (const char* other : {R"({"what":"startup"})", R"({"what":"review"})"})
    expectAnswer(call("POST", "/local/open", other), 400, R"({"error":"unknown link"})");
  expectAnswer(call("POST", "/local/open", ""), 400, R"({"error":"unknown link"})");
  expectAnswer(call("POST", "/local/open", R"({"what":7})"), 400, R"({"error":"unknown link"})");
  EXPECT_EQ(opened.size(), 1u);
  // The do-nothing system opens nothing and does not fail.
  fake.openURL = nullptr;
  expectAnswer(call("POST", "/local/open", R"({"what":"help"})"), 200, kOK);
  EXPECT_EQ(opened.size(), 1u);

  auto mac = OpenLinks("Mac");
  EXPECT_EQ(mac.size(), 6u);
  EXPECT_EQ(mac["ios"], "https://apps.apple.com/app/id6447710000");
  EXPECT_EQ(mac["play"],
            "https://play.google.com/store/apps/details?id=com.brindlework.tallowin&referrer="
            "utm_source%3Dtallowin-mac%26utm_medium%3Dapp%26utm_campaign%3Dtallowin-mac%26utm_"
            "content%3Dplay");
  EXPECT_EQ(mac["tools"], "https://brindlework.com/tools/?" + campaign + "tools");
  EXPECT_EQ(mac["privacy"], "https://brindlework.com/privacy/?" + campaign + "privacy");
  EXPECT_EQ(mac["loginitems"], "x-apple.systempreferences:com.apple.LoginItems-Settings.extension");
  // Nothing of another system's settings or store.
  for (const auto& [key, url] : mac) EXPECT_FALSE(url.starts_with("ms-")) << key;
  auto pc = OpenLinks("PC");
  EXPECT_EQ(
      pc["help"],
      "https://brindlework.com/pc/"
      "?utm_source=tallowin-pc&utm_medium=app&utm_campaign=tallowin-pc&utm_content=help#help");
}

TEST_F(StateTest, OpenAccessAndMakePrivate) {
  // The do-nothing system has nothing to open and does not fail.
  expectAnswer(call("POST", "/local/open-access"), 200, kOK);
  Result<void> accessAnswer = Fail("could not open the settings");
  int opened = 0;
  fake.openAccessibility = [&] {
    ++opened;
    return accessAnswer;
  };
  expectAnswer(call("POST", "/local/open-access"), 500,
               R"({"error":"could not open the settings"})");
  accessAnswer = {};
  expectAnswer(call("POST", "/local/open-access"), 200, kOK);
  EXPECT_EQ(opened, 2);

  // Every network this build is on counts as private already: an IPv4 address is done.
  expectAnswer(call("POST", "/local/make-private"), 200, kOK);
  // An address that is not IPv4, or none, is no network to change.
  for (const char* addr : {"fe80::1", "", "192.168.1"}) {
    SCOPED_TRACE(addr);
    ips = {addr};
    expectAnswer(call("POST", "/local/make-private"), 400, R"({"error":"no network to change"})");
  }
}

}  // namespace
}  // namespace tl::server
