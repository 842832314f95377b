#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "pair/crypto.h"
#include "server/server.h"
#include "support/raw_client.h"
#include "support/server_fixture.h"

namespace tl::server {
namespace {

const std::string kPhoneID = "0123456789abcdef0123456789abcdef";
constexpr int64_t kNowMs = 1766000000123;

class LanTest : public tl::testing::ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(loadServer());
    shared = RandomBytes(32);
    ASSERT_NO_FATAL_FAILURE(pairPhones({{kPhoneID, "Till 1"}}, shared, Time::FromUnix(1765000000)));
    srv.Now = [this] { return Time::FromUnixMilli(nowMs); };
    handler = srv.LAN();
  }

  http::Request request(std::string method, std::string path, std::string from = "192.168.1.20:5000") {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.remoteAddr = std::move(from);
    r.localAddr = "192.168.1.2:8790";
    return r;
  }

  http::Request signedRequest(const std::string& path, int64_t t, const std::string& body = "{}") {
    auto r = request("POST", path);
    r.body = body;
    r.headers = {{"X-TL-Phone", kPhoneID},
                 {"x-tl-time", std::to_string(t)},
                 {"X-TL-Sig", pair::Sign(shared, "POST", path, t, body)}};
    return r;
  }

  http::Response serve(http::Request r) {
    http::Response res;
    handler(r, res);
    return res;
  }

  std::string shared;
  http::Handler handler;
  int64_t nowMs = kNowMs;
};

TEST_F(LanTest, OnlyLocalNetworkPeersReachTheRouter) {
  struct Case {
    std::string from;
    bool admitted;
  };
  std::vector<Case> cases = {
      {"203.0.113.5:1", false},  {"192.168.1.20:1", true}, {"10.1.2.3:1", true},
      {"172.31.0.1:1", true},    {"169.254.3.4:1", true},  {"127.0.0.1:1", true},
      {"100.100.1.1:1", true},   {"172.32.0.1:1", false},  {"100.128.0.1:1", false},
      {"[::1]:1", true},         {"[fd00::1]:1", true},    {"[fe80::1]:1", true},
      {"[2001:db8::1]:1", false}, {"nonsense", false},     {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto res = serve(request("GET", "/api/hello", c.from));
    if (c.admitted) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.Get("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "local network only\n");
      EXPECT_EQ(res.Get("Cache-Control"), "");
    }
  }
}

TEST_F(LanTest, HelloDescribesThisComputer) {
  auto res = serve(request("GET", "/api/hello"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Get("Content-Type"), "application/json");
  std::string key = pair::Base64URLEncode(pair::PublicKeyBytes(srv.PCKey));
  std::string want = R"({"app":"tallowin-pc","channel":"web","key":")" + key +
                     R"(","name":"Mac","network":"unknown","os":"macos","pc":")" +
                     pair::PCIDOf(srv.PCKey) + R"(","proto":1,"v":"1.0.2"})" + "\n";
  EXPECT_EQ(res.body, want);
  EXPECT_EQ(key.size(), 87u);

  srv.IsPublic = [](const std::string& addr) { return addr == "192.168.1.2"; };
  auto again = json::Parse(serve(request("GET", "/api/hello")).body);
  EXPECT_EQ((*again)["network"], "public");
}

TEST_F(LanTest, AcceptedSignedRequestIsRecordedAndReplayRefused) {
  int64_t t = kNowMs - 5;
  auto res = serve(signedRequest("/api/status", t));
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = json::Parse(res.body);
  EXPECT_EQ((*body)["name"], "Mac");
  EXPECT_EQ((*body)["paused"], false);
  EXPECT_EQ((*body)["pc"], srv.PCID());
  EXPECT_EQ((*body)["v"], "1.0.2");

  auto phone = store->Get().Phones.at(0);
  EXPECT_EQ(phone.LastTime, t);
  EXPECT_TRUE(phone.LastSeen.SameInstant(Time::FromUnixMilli(kNowMs)));
  // And on disk.
  auto onDisk = config::Decode(*ReadFile(store->Path()));
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->Phones.at(0).LastTime, t);

  auto replay = serve(signedRequest("/api/status", t));
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.body,
            R"({"cause":"auth","error":"replayed or out-of-order request"})" "\n");
  EXPECT_EQ(store->Get().Phones.at(0).LastTime, t);
}

TEST_F(LanTest, SignedRefusals) {
  auto noPhone = signedRequest("/api/status", kNowMs);
  noPhone.headers.erase(noPhone.headers.begin());
  auto wrongSig = signedRequest("/api/status", kNowMs);
  wrongSig.body = "{ }";
  auto badTime = signedRequest("/api/status", kNowMs);
  badTime.headers[1].second = " 12";
  auto farClock = signedRequest("/api/status", kNowMs + 900001);
  auto tooLong = signedRequest("/api/status", kNowMs, std::string(65537, 'x'));
  struct Case {
    const char* name;
    http::Request req;
    std::string body;
  };
  std::vector<Case> cases = {
      {"no phone header", noPhone,
       R"({"cause":"unpaired","error":"this phone isn't paired with this Mac"})"},
      {"body changed", wrongSig, R"({"cause":"auth","error":"bad signature"})"},
      {"bad time", badTime, R"({"cause":"auth","error":"missing or malformed auth headers"})"},
      {"clock", farClock, R"({"cause":"clock","error":"phone clock too far from the PC clock"})"},
      // Cut at 64 KiB, so the signature over the whole body no longer matches.
      {"body over 64 KiB", tooLong, R"({"cause":"auth","error":"bad signature"})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = serve(c.req);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, c.body + "\n");
  }
  EXPECT_EQ(store->Get().Phones.at(0).LastTime, 0);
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
      if (serve(signedRequest("/api/status", t)).status != 200) return;
      std::lock_guard lk(mu);
      highest = std::max(highest, t);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(highest, 0);
  // Had a lower time been recorded after a higher one, the stored time would be below it.
  EXPECT_EQ(store->Get().Phones.at(0).LastTime, highest);
}

TEST_F(LanTest, RouteTable) {
  EXPECT_EQ(serve(request("POST", "/api/hello")).status, 405);
  EXPECT_EQ(serve(request("GET", "/api/scan")).status, 405);
  EXPECT_EQ(serve(request("GET", "/api/pair/")).status, 404);
  EXPECT_EQ(serve(request("HEAD", "/api/hello")).status, 200);
}

}  // namespace
}  // namespace tl::server
