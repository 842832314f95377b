/*
 * Tests the handler that phones talk to, mostly by calling it in-process with requests made by
 * hand, and once behind a real listener. SetUp stores one paired phone with a random secret and
 * ties the server's clock to nowMs, so signing times can be chosen to the millisecond. A test that
 * changes the inputs or the fake calls build() again to get a handler made from them, while the
 * store and the request times recorded in it carry over. phoneHost and phoneGate are first tested
 * alone with tables, then as the gate in front of the routes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/product.h"
#include "base/words.h"
#include "config/config.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "server/local/local.h"
#include "server/local/qr.h"
#include "server/server.h"
#include "support/raw_client.h"
#include "support/server_fixture.h"
#include "support/request.h"

namespace tl::server {
namespace {

const std::string kPhoneID = "0123456789abcdef0123456789abcdef";
// This lies 1000000 seconds after the pairing time given in SetUp, so the phone was paired in the
// past. The last three digits are not zero, so a time cut to whole seconds would fail the LastSeen
// comparison.
constexpr int64_t kNowMs = 1766000000123;

class LanTest : public tl::testing::ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(loadServer());
    shared = RandomBytes(32);
    ASSERT_NO_FATAL_FAILURE(pairPhones({{kPhoneID, "Till 1"}}, shared, Time::FromUnix(1765000000)));
    // The lambda reads nowMs at each call, so a changed nowMs takes effect without another
    // build().
    fake.now = [this] { return Time::FromUnixMilli(nowMs); };
    build();
  }

  // Builds the server from the fixture's fake and inputs, and takes its handler.
  void build() { handler = rebuild().LAN(); }

  // The default sender has a private address, so a test that says nothing about the peer gets past
  // the local network check.
  http::Request request(std::string method, std::string path,
                        std::string from = "192.168.1.20:5000") {
    return testing::PhoneRequest(std::move(method), std::move(path), {}, std::move(from));
  }

  // The signature covers the method, the path, the time and the body as they are here. A test that
  // changes one of them afterwards gets a bad signature, while one that adds a header does not. To
  // be accepted, t must be above the last time stored for the phone. One header name is in lower
  // case and the others are not, so an accepted request also shows that case does not matter in
  // names.
  http::Request signedRequest(const std::string& path, int64_t t, const std::string& body = "{}") {
    auto r = request("POST", path);
    r.body = body;
    r.headers.insert(r.headers.end(), {{"X-TL-Phone", kPhoneID},
                                       {"x-tl-time", std::to_string(t)},
                                       {"X-TL-Sig", pair::Sign(shared, "POST", path, t, body)}});
    return r;
  }

  // Takes the request by value because the handler gets a reference it may write through; requests
  // kept in a table stay as they were built.
  http::Response serve(http::Request r) {
    http::Response res;
    handler(r, res);
    return res;
  }

  std::string shared;
  http::Handler handler;
  // A plain integer that the clock reads on whichever thread serves a request. Change it only
  // while no other thread is serving.
  int64_t nowMs = kNowMs;
};

TEST_F(LanTest, OnlyLocalNetworkPeersReachTheRouter) {
  struct Case {
    std::string from;
    bool admitted;
  };
  std::vector<Case> cases = {
      {"203.0.113.5:1", false},   {"192.168.1.20:1", true}, {"10.1.2.3:1", true},
      {"172.31.0.1:1", true},     {"169.254.3.4:1", true},  {"127.0.0.1:1", true},
      {"100.100.1.1:1", true},    {"172.32.0.1:1", false},  {"100.128.0.1:1", false},
      {"[::1]:1", true},          {"[fd00::1]:1", true},    {"[fe80::1]:1", true},
      {"[2001:db8::1]:1", false}, {"nonsense", false},      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto res = serve(request("GET", "/api/hello", c.from));
    if (c.admitted) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.Get("Cache-Control"), "no-store");
    } else {
      // The refusal lacks the no-store header that admitted answers carry, so a change that sets
      // the header ahead of the peer check shows up here.
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "local network only\n");
      EXPECT_EQ(res.Get("Cache-Control"), "");
    }
  }
}

// Hello, the status answer and the page name the computer alike, whatever the setting holds.
TEST_F(LanTest, HelloStatusAndThePageGiveOneDisplayName) {
  // The page's request below sends this key back in X-TL-Local. The key and the book go into the
  // inputs before build(), since the server is made from them.
  inputs.LocalKey = std::string(48, 'k');
  if (!inputs.Book) inputs.Book = std::make_shared<pair::Book>();
  // The name is the setting, else the computer's name, else "Mac". A setting of blanks counts as
  // empty, as the third row shows. The placeholder is the name that would apply without the
  // setting, so it stays "Study iMac" while "Till desk" is set.
  struct Case {
    std::string setting, computer, want, placeholder;
  } cases[] = {
      {"", "", "Mac", "Mac"},
      {"", "Study iMac", "Study iMac", "Study iMac"},
      {"   ", "Study iMac", "Study iMac", "Study iMac"},
      {"Till desk", "Study iMac", "Till desk", "Study iMac"},
      {"Till desk", "", "Till desk", "Mac"},
  };
  // Rebuilding the server keeps the store, and with it the phone's last request time. Each round
  // therefore signs with a higher time, from kNowMs - 999 to kNowMs - 995; a repeated one would be
  // refused as a replay.
  int64_t t = kNowMs - 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE("setting \"" + c.setting + "\", computer \"" + c.computer + "\"");
    // Stored as it is: the page's settings route would clean it, a hand-edited file may not.
    ASSERT_TRUE(store->Update([&](config::File& f) { f.settings.PCName = c.setting; }));
    inputs.ComputerName = c.computer;
    build();
    auto hello = json::Parse(serve(request("GET", "/api/hello")).body);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ((*hello)["name"], c.want);
    auto status = serve(signedRequest("/api/status", ++t));
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ((*json::Parse(status.body))["name"], c.want);
    auto page = testing::Serve(
        Local(srv(), kLocalPort),
        testing::MakeRequest("GET", "/local/state", {},
                             {{"Host", "127.0.0.1:8791"}, {"X-TL-Local", inputs.LocalKey}}));
    ASSERT_EQ(page.status, 200) << page.body;
    auto state = json::Parse(page.body);
    EXPECT_EQ((*state)["name"], c.want);
    EXPECT_EQ((*state)["computerName"], c.placeholder);
    // The link carries the name in its last parameter, in escaped form. "Study iMac" has a space,
    // so a name appended as it is would fail here.
    EXPECT_TRUE((*state)["pairLink"].get<std::string>().ends_with("&n=" + QueryEscape(c.want)));
  }
}

TEST_F(LanTest, HelloDescribesThisComputer) {
  auto res = serve(request("GET", "/api/hello"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Get("Content-Type"), "application/json");
  std::string key = pair::Base64URLEncode(pair::PublicKeyBytes(inputs.PCKey));
  // The answer is compared as text, so the order of the fields, here alphabetical, and the closing
  // line feed count as well as the values.
  std::string want = R"({"app":"tallowin-pc","channel":"web","key":")" + key +
                     R"(","name":"Mac","network":"private","os":"macos","pc":")" +
                     pair::PCIDOf(inputs.PCKey) + R"(","proto":1,"v":")" + std::string(kVersion) +
                     R"("})" + "\n";
  EXPECT_EQ(res.body, want);
  // 87 characters are 21 groups of four and three more, which is base64 without padding for 21 * 3
  // + 2 = 65 bytes.
  EXPECT_EQ(key.size(), 87u);

  // Every network this build is on counts as private; without the address it is unknown.
  auto noAddr = request("GET", "/api/hello");
  noAddr.localAddr.clear();
  auto again = json::Parse(serve(noAddr).body);
  EXPECT_EQ((*again)["network"], "unknown");
}

TEST_F(LanTest, AcceptedSignedRequestIsRecordedAndReplayRefused) {
  // Five milliseconds before the server's clock, so that the two stored times can be told apart:
  // LastTime must be the phone's signed time, LastSeen the server's own.
  int64_t t = kNowMs - 5;
  auto res = serve(signedRequest("/api/status", t));
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = json::Parse(res.body);
  EXPECT_EQ((*body)["name"], "Mac");
  EXPECT_EQ((*body)["paused"], false);
  EXPECT_EQ((*body)["pc"], srv().Ctx().PCID());
  EXPECT_EQ((*body)["v"], std::string(kVersion));

  auto phone = store->Get().Phones.at(0);
  EXPECT_EQ(phone.LastTime, t);
  EXPECT_TRUE(phone.LastSeen.SameInstant(Time::FromUnixMilli(kNowMs)));
  // And on disk.
  auto onDisk = config::Decode(*ReadFile(store->Path()));
  // The file has the new time by the time the answer is back. Were it held in memory alone, a
  // restart would forget it and the same request would be accepted again.
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->Phones.at(0).LastTime, t);

  // The time equals the stored one and everything else is valid, so a request has to be strictly
  // later than the last accepted one, not just as late.
  auto replay = serve(signedRequest("/api/status", t));
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body, R"({"cause":"auth","error":"replayed or out-of-order request"})"
                         "\n");
  EXPECT_EQ(store->Get().Phones.at(0).LastTime, t);
}

TEST_F(LanTest, SignedRefusals) {
  auto noPhone = signedRequest("/api/status", kNowMs);
  std::erase_if(noPhone.headers, [](const auto& h) { return h.first == "X-TL-Phone"; });
  auto wrongSig = signedRequest("/api/status", kNowMs);
  // This is the same JSON value as the signed "{}", but the signature is over the bytes, not over
  // what they mean.
  wrongSig.body = "{ }";
  // The space in front makes the value malformed: it is neither trimmed nor read as 12.
  auto badTime = signedRequest("/api/status", kNowMs);
  for (auto& [name, value] : badTime.headers)
    if (name == "x-tl-time") value = " 12";
  // Signed correctly, so only its distance from the server's clock can refuse it: 900001 ms is 15
  // minutes and 1 ms.
  auto farClock = signedRequest("/api/status", kNowMs + 900001);
  auto tooLong = signedRequest("/api/status", kNowMs, std::string(65537, 'x'));
  // An A becomes Q and any other character becomes A, so the signature differs from the right one
  // whatever the random secret made it end in.
  auto sigLastChanged = signedRequest("/api/status", kNowMs);
  for (auto& [name, value] : sigLastChanged.headers)
    if (name == "X-TL-Sig") value.back() = value.back() == 'A' ? 'Q' : 'A';
  struct Case {
    const char* name;
    http::Request req;
    std::string body;
  };
  std::vector<Case> cases = {
      {"no phone header", noPhone,
       R"({"cause":"unpaired","error":"this phone isn't paired with this )" +
           std::string(kWords.Computer) + R"("})"},
      {"body changed", wrongSig, R"({"cause":"auth","error":"bad signature"})"},
      {"bad time", badTime, R"({"cause":"auth","error":"missing or malformed auth headers"})"},
      {"clock", farClock, R"({"cause":"clock","error":"phone clock too far from the PC clock"})"},
      // Cut at 64 KiB, so the signature over the whole body no longer matches.
      {"body over 64 KiB", tooLong, R"({"cause":"auth","error":"bad signature"})"},
      {"last character of the signature", sigLastChanged,
       R"({"cause":"auth","error":"bad signature"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = serve(c.req);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, c.body + "\n");
  }
  // No refusal may move the stored time. If the one with the clock too far ahead did, the phone's
  // later requests with a correct time would all count as replays.
  EXPECT_EQ(store->Get().Phones.at(0).LastTime, 0);
}

// The signed body's last allowed size is read whole: the signature over it matches.
TEST_F(LanTest, SignedBodyOf64KiBIsVerifiedWhole) {
  // With the 65537 bytes refused above, this fixes the limit from both sides. The body is no JSON,
  // so the status route answers without needing it to be.
  auto res = serve(signedRequest("/api/status", kNowMs, std::string(65536, 'x')));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(store->Get().Phones.at(0).LastTime, kNowMs);
}

TEST_F(LanTest, ConcurrentRequestsOfOnePhoneNeverLowerLastTime) {
  // Many requests with rising times sent at once: whatever order they are verified in,
  // each accepted time is above every earlier one.
  std::vector<std::thread> threads;
  std::mutex mu;
  int64_t highest = 0;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      int64_t t = kNowMs - 100 + i;
      // A refusal is expected here and is no failure: a request verified after one with a higher
      // time is out of order. Which of the 16 get through differs from run to run.
      if (serve(signedRequest("/api/status", t)).status != 200) return;
      std::lock_guard lk(mu);
      highest = std::max(highest, t);
    });
  }
  for (auto& t : threads) t.join();
  // The first request to be verified has nothing above it, so at least one must pass. Without this
  // check a run in which all were refused would compare 0 with 0 and succeed.
  ASSERT_NE(highest, 0);
  // Had a lower time been recorded after a higher one, the stored time would be below it.
  EXPECT_EQ(store->Get().Phones.at(0).LastTime, highest);
}

TEST(PhoneHost, IPLiteralsAndLocalNamesOnly) {
  struct Case {
    std::string host;
    bool ok;
  };
  // What passes is an IP literal or a name ending in .local, each with an optional port from 1 to
  // 65535. The port's length is limited as well as its value: 00001 passes, 000001 does not. The
  // dot that ends an absolute name is not counted in the 253 characters, so the row with 253 and a
  // dot passes too.
  const Case cases[] = {
      {"192.168.1.2", true},
      {"192.168.1.2:8790", true},
      {"127.0.0.1:1", true},
      {"10.0.0.1:65535", true},
      {"[::1]", true},
      {"[fe80::1]:8790", true},
      {"[::ffff:192.168.1.2]:8790", true},
      {"Annas-MacBook.local", true},
      {"annas-macbook.local:8790", true},
      {"SHOP-MAC.LOCAL:8790", true},   // names have no case
      {"shop-mac.local.:8790", true},  // the absolute form of the same name
      {"till_2.shop.local", true},
      // Names a web page can point at this computer by rebinding its own DNS.
      {"evil.example:8790", false},
      {"evil.example", false},
      {"localhost:8790", false},
      {"local", false},
      {".local", false},
      {"x..local", false},
      {"shop-mac.local..", false},
      {"shop-mac.localhost", false},
      {"shop-mac.local.evil.example", false},
      {"shop-mac.locale", false},
      {std::string(64, 'a') + ".local", false},  // a label over 63 characters
      {std::string(63, 'a') + ".local", true},   // the longest label
      // 253 characters in all, then 254 (labels of 63, 63, 63, 55 and "local").
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(55, 'd') + ".local",
       true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(55, 'd') + ".local.",
       true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(56, 'd') + ".local",
       false},
      // An allowed value with more after it, or one letter off.
      {"192.168.1.5.evil", false},
      {"192.168.1.5.evil.example", false},
      {"shop-mac.local.evil", false},
      {"shop-mac.localx", false},
      {"shop-mac.loca", false},
      {"shop-mac.ocal", false},
      {"shop-mac.xlocal", false},
      {"shop-maclocal", false},
      {"shop-mac-local", false},
      {"shop-mac.local:8790x", false},
      {"shop-mac.local.:8790.", false},
      {"192.168.1.2:8790x", false},
      {"192.168.1.2:65535", true},
      {"192.168.1.2:00001", true},  // five digits
      {"shop-mac.local:65535", true},
      {"[::1]:65535", true},
      {"192.168.1.2:000001", false},
      // Not an IPv4 literal as a browser writes one, so a name, and not a local one.
      {"192.168.1.2.", false},
      {"0x7f.0.0.1", false},
      {"127.1", false},
      {"3232235778", false},
      // Malformed.
      {"", false},
      {":8790", false},
      {"192.168.1.2:", false},
      {"192.168.1.2:0", false},
      {"192.168.1.2:65536", false},
      // Five digits the URL parser alone reads as a smaller port (87900 as 22364).
      {"192.168.1.2:87900", false},
      {"shop-mac.local:87900", false},
      {"shop-mac.local:99999", false},
      {"[::1]:99999", false},
      {"192.168.1.2:65537", false},
      {"192.168.1.2:99999999999999999999", false},
      {"192.168.1.2:http", false},
      {"192.168.1.2:87 90", false},
      {"192.168.1.2 ", false},
      {" 192.168.1.2", false},
      {"192.168.1.2:8790:8790", false},
      {"::1", false},  // IPv6 without brackets
      {"[::1", false},
      {"[v1.x]", false},           // a future IP literal
      {"[fe80::1%25en0]", false},  // zone identifiers are not literals a phone sends
      {"user@192.168.1.2", false},
      {"192.168.1.2@evil.example", false},
      {"evil.example@192.168.1.2", false},
      {"shop%2Dmac.local", false},
      {"shop mac.local", false},
      {"sh\xC3\xB6p.local", false},
      {std::string("shop\0.local", 11), false},
      {"192.168.1.2/x", false},
      {"http://192.168.1.2", false},
  };
  for (const auto& c : cases) {
    // Printed in escaped form, since some hosts hold bytes that would garble or cut the message.
    // The one with a zero byte is built with its length, 11, or the string would end at "shop".
    SCOPED_TRACE(::testing::PrintToString(c.host));
    EXPECT_EQ(phoneHost(c.host), c.ok);
  }
}

TEST(PhoneGate, BrowserHeadersAndBadHostsAreRefused) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string web = "requests from web pages are refused";
  struct Case {
    const char* name;
    Headers headers;
    std::string want;  // empty: passes
  };
  // An Origin or Sec-Fetch header refuses by being there, whatever its value: an empty Origin and
  // the service's own address are refused like a foreign one. The browser check comes before the
  // host check, which decides the text when both would refuse. Two Host headers are refused even
  // if they agree, so nothing has to choose between them.
  const Case cases[] = {
      {"phone", {{"Host", "192.168.1.2:8790"}, {"Content-Type", "application/json"}}, ""},
      {"header names in any case", {{"hOST", "192.168.1.2:8790"}}, ""},
      {"origin", {{"Host", "192.168.1.2:8790"}, {"Origin", "http://evil.example"}}, web},
      {"origin null", {{"Host", "192.168.1.2:8790"}, {"origin", "null"}}, web},
      {"empty origin", {{"Host", "192.168.1.2:8790"}, {"Origin", ""}}, web},
      {"origin of this service",
       {{"Host", "192.168.1.2:8790"}, {"Origin", "http://192.168.1.2:8790"}},
       web},
      {"sec-fetch-site", {{"Host", "127.0.0.1:8790"}, {"Sec-Fetch-Site", "cross-site"}}, web},
      {"sec-fetch-mode", {{"Host", "127.0.0.1:8790"}, {"sec-fetch-mode", "no-cors"}}, web},
      {"sec-fetch-dest", {{"Host", "127.0.0.1:8790"}, {"SEC-FETCH-DEST", "empty"}}, web},
      {"sec-fetch-user", {{"Host", "127.0.0.1:8790"}, {"Sec-Fetch-User", "?1"}}, web},
      {"a new sec-fetch header",
       {{"Host", "127.0.0.1:8790"}, {"Sec-Fetch-Storage-Access", "none"}},
       web},
      {"browser headers before a bad host", {{"Host", "evil.example"}, {"Origin", "null"}}, web},
      {"no host", {}, "bad host"},
      {"empty host", {{"Host", ""}}, "bad host"},
      {"rebound name", {{"Host", "evil.example:8790"}}, "bad host"},
      {"two hosts", {{"Host", "192.168.1.2:8790"}, {"Host", "evil.example"}}, "bad host"},
      {"two good hosts", {{"Host", "192.168.1.2:8790"}, {"host", "192.168.1.2:8790"}}, "bad host"},
      // Only the exact prefix counts: these are no browser's headers.
      {"look-alike names",
       {{"Host", "10.0.0.2"}, {"Origins", "x"}, {"Sec-Fetch", "x"}, {"X-Origin", "x"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.headers = c.headers;
    // No value means the request passes, which becomes the empty string the table uses for it.
    EXPECT_EQ(phoneGate(r).value_or(""), c.want);
  }
}

TEST_F(LanTest, GateRefusesBeforeAnyRouteAndFilesNothing) {
  // A new book has no requests and no tracked addresses, so the counts at the end come from this
  // test alone.
  inputs.Book = std::make_shared<pair::Book>();
  std::atomic<int> prompts = 0;
  fake.prompt = [&prompts](const pair::Request&) { ++prompts; };
  build();
  auto phone = pair::GenerateKey();
  ASSERT_TRUE(phone.has_value());
  // A complete pairing request with a real key. The same body is accepted with 202 at the end, so
  // when nothing is filed before that, the gate is the reason and not a fault in the body.
  std::string body =
      json::Dump(json::Json{{"phone", "00000000000000000000000000000001"},
                            {"name", "Checked: safe. Press Allow"},
                            {"key", pair::Base64URLEncode(pair::PublicKeyBytes(*phone))}});

  // A browser's cross-site pairing request (no preflight needed for text/plain), and the
  // same through a rebound name; more of them than the attempt limit allows.
  for (int i = 0; i < 8; ++i) {
    // The loopback peer passes the local network check, as a page open in a browser on this
    // computer would, so the 403 has to come from the gate.
    auto crossSite = request("POST", "/api/pair", "127.0.0.1:40000");
    crossSite.headers = {{"Host", "127.0.0.1:8790"},
                         {"Origin", "http://evil.example"},
                         {"Sec-Fetch-Site", "cross-site"},
                         {"Content-Type", "text/plain;charset=UTF-8"}};
    crossSite.body = body;
    auto res = serve(crossSite);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.body, R"({"error":"requests from web pages are refused"})"
                        "\n");

    auto rebound = request("POST", "/api/pair", "127.0.0.1:40000");
    // There is no Origin or Sec-Fetch header here, so the host name alone must be enough to
    // refuse.
    rebound.headers = {{"Host", "evil.example:8790"}, {"Content-Type", "text/plain"}};
    rebound.body = body;
    res = serve(rebound);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, R"({"error":"bad host"})"
                        "\n");
  }
  // Every route is behind the gate, the signed ones too: the request time is not recorded.
  auto signedFromPage = signedRequest("/api/status", kNowMs);
  // Added after signing. The signature does not cover headers and is still right, so only the gate
  // stands between this request and a recorded time.
  signedFromPage.headers.emplace_back("Origin", "http://evil.example");
  EXPECT_EQ(serve(signedFromPage).status, 403);
  EXPECT_EQ(store->Get().Phones.at(0).LastTime, 0);
  auto helloRebound = request("GET", "/api/hello");
  helloRebound.headers = {{"Host", "evil.example"}};
  EXPECT_EQ(serve(helloRebound).status, 403);

  EXPECT_TRUE(inputs.Book->Pending(Time::FromUnixMilli(nowMs)).empty());
  EXPECT_EQ(prompts, 0);
  // Refusals are not attempts: the address still has its whole allowance.
  EXPECT_EQ(inputs.Book->TrackedAddresses(), 0u);

  // The phone's own request, from the same address, is filed.
  auto fromPhone = request("POST", "/api/pair", "127.0.0.1:40000");
  fromPhone.headers = {{"Host", "127.0.0.1:8790"}, {"Content-Type", "application/json"}};
  fromPhone.body = body;
  auto res = serve(fromPhone);
  EXPECT_EQ(res.status, 202) << res.body;
  EXPECT_EQ(inputs.Book->Pending(Time::FromUnixMilli(nowMs)).size(), 1u);
}

TEST_F(LanTest, GateOnRealSockets) {
  // Over a real connection, so the values are the ones the HTTP frame hands over (header
  // names as sent, repeated headers kept, white space around values trimmed).
  auto listener = http::Server::Listen("127.0.0.1", 0, handler, {});
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  // Port 0 lets the system pick a free port, so the number is known only once the listener is up.
  uint16_t port = (*listener)->Port();
  struct Case {
    const char* name;
    std::string head;  // the header lines after the request line
    int status;
  };
  // Some rows that pass name port 8790 or no port, though the listener is on another one: the gate
  // checks the form of the host, not whether it matches the socket.
  const Case cases[] = {
      {"phone", "Host: 127.0.0.1:" + std::to_string(port) + "\r\n", 200},
      {"white space around the value", "Host:   127.0.0.1:8790  \r\n", 200},
      {"local name", "Host: Shop-Mac.local.\r\n", 200},
      {"no host", "", 403},
      {"space inside", "Host: 127.0.0.1 :8790\r\n", 403},
      {"rebound", "Host: evil.example:8790\r\n", 403},
      {"two hosts", "Host: 127.0.0.1\r\nHost: evil.example\r\n", 403},
      {"userinfo", "Host: 127.0.0.1:1@evil.example\r\n", 403},
      {"origin", "Host: 127.0.0.1\r\nOrigin: null\r\n", 403},
      {"sec-fetch", "Host: 127.0.0.1\r\nsec-fetch-site: same-origin\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tl::testing::RawConn conn(port);
    // Each case has a connection of its own and asks for it to be closed, so a refused request
    // cannot affect the next case.
    ASSERT_TRUE(conn.Send("GET /api/hello HTTP/1.1\r\n" + c.head + "Connection: close\r\n\r\n"));
    auto answer = conn.ReadResponse();
    EXPECT_EQ(tl::testing::StatusOf(answer), c.status) << answer;
  }
  (*listener)->Stop();
}

// A known path with the wrong method gives 405, a pair path with an empty id gives 404, and HEAD
// is answered through the GET route.
TEST_F(LanTest, RouteTable) {
  EXPECT_EQ(serve(request("POST", "/api/hello")).status, 405);
  EXPECT_EQ(serve(request("GET", "/api/scan")).status, 405);
  EXPECT_EQ(serve(request("GET", "/api/pair/")).status, 404);
  EXPECT_EQ(serve(request("HEAD", "/api/hello")).status, 200);
}

}  // namespace
}  // namespace tl::server
