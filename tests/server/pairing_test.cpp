#include "server/pairing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/strformat.h"
#include "base/words.h"
#include "config/config.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "server/server.h"
#include "support/server_fixture.h"
#include "support/request.h"

namespace tl::server {
namespace {

using namespace std::chrono_literals;

// A phone as the phone app would be: its own key pair and ID, and the shared key it
// derives on its side from the computer's public key.
struct TestPhone {
  std::string id;
  pair::PrivateKey key;
  std::string keyText;

  static TestPhone Make(int n) {
    TestPhone p;
    p.id = StrFormat("%032x", n + 1);
    p.key = *pair::GenerateKey();
    p.keyText = pair::Base64URLEncode(pair::PublicKeyBytes(p.key));
    return p;
  }
  std::string shared(const pair::PrivateKey& pc) const {
    return *pair::Derive(key, pair::Base64URLEncode(pair::PublicKeyBytes(pc)), id,
                         pair::PCIDOf(pc));
  }
  std::string body(const std::string& name, const std::string& code = "") const {
    json::Json b = {{"phone", id}, {"name", name}, {"key", keyText}};
    if (!code.empty()) b["code"] = code;
    return json::Dump(b);
  }
};

class PairingTest : public tl::testing::ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(loadServer());
    inputs.Book = std::make_shared<pair::Book>();
    fake.now = [this] { return start.Add(offset); };
    fake.logLine = [this](const std::string& line) {
      std::lock_guard lock(mu);
      logLines.push_back(line);
    };
    // Counts are sent on detached threads, which may outlive the fixture.
    fake.ping = [sent = sent](const std::string& event) {
      std::lock_guard lock(sent->mu);
      sent->events.push_back(event);
      sent->cv.notify_all();
    };
    build();
  }

  // Builds the server from the fixture's fake and inputs, and takes its handler.
  void build() { handler = rebuild().LAN(); }

  http::Response serve(std::string method, std::string path, std::string body = "",
                       std::string from = "192.168.1.20:5000") {
    return testing::Serve(handler, testing::PhoneRequest(std::move(method), std::move(path),
                                                         std::move(body), std::move(from)));
  }
  http::Response pair(const TestPhone& p, const std::string& name, const std::string& code = "",
                      std::string from = "192.168.1.20:5000") {
    return serve("POST", "/api/pair", p.body(name, code), std::move(from));
  }
  http::Response signedPost(const TestPhone& p, const std::string& path) {
    http::Request r;
    r.method = "POST";
    r.path = path;
    r.body = "{}";
    r.remoteAddr = "192.168.1.20:5000";
    int64_t t = srv().Ctx().now().UnixMilli() + (++signedCount);
    r.headers = {{"Host", "192.168.1.2:8790"},
                 {"X-TL-Phone", p.id},
                 {"X-TL-Time", std::to_string(t)},
                 {"X-TL-Sig", pair::Sign(p.shared(inputs.PCKey), "POST", path, t, r.body)}};
    http::Response res;
    handler(r, res);
    return res;
  }
  std::string code() { return inputs.Book->Code(srv().Ctx().now()).first; }
  std::string pcID() { return pair::PCIDOf(inputs.PCKey); }
  std::string takeNotice() { return srv().Pairs().TakeNotice(); }
  // Waits until `n` usage counts were sent, then a little longer so that one sent by
  // mistake would show too.
  std::vector<std::string> pingsAfter(size_t n) {
    std::unique_lock lock(sent->mu);
    sent->cv.wait_for(lock, 5s, [&] { return sent->events.size() >= n; });
    sent->cv.wait_for(lock, 200ms, [&] { return sent->events.size() > n; });
    return sent->events;
  }
  // Pairs `count` phones by code, numbered from `first`.
  void pairMany(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      offset += 61s;  // keeps each attempt within the per-address limit
      ASSERT_EQ(pair(TestPhone::Make(i), StrFormat("Phone %d", i), code()).status, 200) << i;
    }
  }

  http::Handler handler;
  Time start = tl::Now();
  std::chrono::nanoseconds offset{0};
  int64_t signedCount = 0;
  std::mutex mu;
  std::vector<std::string> logLines;
  struct Sent {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
  };
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
};

// A phone approved while config.json cannot be written is paired for this run, and the log
// says the save failed, so the user who finds it gone after a restart learns why.
TEST_F(PairingTest, APairingWhoseSaveFailsIsLogged) {
  // A folder where config.json was: every save's final rename fails.
  std::filesystem::remove(dir.file("config.json"));
  std::filesystem::create_directories(dir.file("config.json") + "/kept");
  auto phone = TestPhone::Make(1);
  auto res = pair(phone, "Till 3", code());
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(store->Get().Phones.size(), 1u);
  std::lock_guard lock(mu);
  ASSERT_EQ(logLines.size(), 2u);
  EXPECT_TRUE(logLines[0].starts_with("saving the configuration failed: ")) << logLines[0];
  EXPECT_EQ(logLines[1], "paired Till 3 (192.168.1.20)");
}

TEST_F(PairingTest, CodePairingIsApprovedAtOnceAndTheCodeIsSpent) {
  auto phone = TestPhone::Make(1);
  std::string usedCode = code();
  auto res = pair(phone, "  Anna's\tphone \x7f", usedCode);
  ASSERT_EQ(res.status, 200) << res.body;
  auto answer = *json::Parse(res.body);
  EXPECT_EQ(res.body, R"({"name":"Mac","pc":")" + pcID() + R"(","req":")" +
                          answer["req"].get<std::string>() +
                          R"(","status":"approved"})"
                          "\n");
  EXPECT_EQ(answer["req"].get<std::string>().size(), 16u);

  auto f = store->Get();
  ASSERT_EQ(f.Phones.size(), 1u);
  const auto& p = f.Phones[0];
  EXPECT_EQ(p.ID, phone.id);
  EXPECT_EQ(p.Name, "Anna'sphone");
  EXPECT_EQ(p.Key, pair::Base64URLEncode(phone.shared(inputs.PCKey)));
  EXPECT_EQ(p.Key.size(), 43u);
  EXPECT_TRUE(p.PairedAt.SameInstant(srv().Ctx().now()));
  EXPECT_EQ(p.PairedAt.Offset(), 0);
  EXPECT_TRUE(p.LastSeen.IsZero());
  EXPECT_EQ(p.LastTime, 0);
  EXPECT_EQ(p.Scans, 0);
  // The stored file holds the same record.
  auto onDisk = config::Decode(*ReadFile(dir.file("config.json")));
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ(onDisk->Phones, f.Phones);

  EXPECT_EQ(takeNotice(), "Anna'sphone is paired. Scan a barcode on the phone and it types here.");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(logLines, (std::vector<std::string>{"paired Anna'sphone (192.168.1.20)"}));
  }
  EXPECT_EQ(pingsAfter(1), (std::vector<std::string>{"paired"}));

  // The book holds the request as approved, so the status route tells the phone.
  auto status = serve("GET", "/api/pair/" + answer["req"].get<std::string>());
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(json::Parse(status.body)->at("status"), "approved");

  // The same code from a second phone is spent: refused, and nothing is filed.
  auto reused = pair(TestPhone::Make(2), "Second", usedCode);
  EXPECT_EQ(reused.status, 403);
  EXPECT_EQ(reused.body,
            R"({"cause":"code","error":"this pairing code has expired: scan the new code on the )" +
                std::string(kWords.Computer) +
                R"("})"
                "\n");
  EXPECT_EQ(store->Get().Phones.size(), 1u);
}

TEST_F(PairingTest, ACodeWorksOnceAndWrongOrStaleCodesAreRefused) {
  std::string c = code();
  ASSERT_EQ(pair(TestPhone::Make(1), "One", c).status, 200);
  const std::string refused =
      R"({"cause":"code","error":"this pairing code has expired: scan the new code on the )" +
      std::string(kWords.Computer) +
      R"("})"
      "\n";
  auto again = pair(TestPhone::Make(2), "Two", c);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, refused);

  // A wrong code leaves the current one valid.
  std::string next = code();
  EXPECT_NE(next, c);
  auto wrong = pair(TestPhone::Make(3), "Three", "AAAAAAAAAAAAAAAA");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(pair(TestPhone::Make(4), "Four", next).status, 200);

  // A code that ran out is refused and nothing is filed.
  std::string stale = code();
  offset += 601s;
  auto late = pair(TestPhone::Make(5), "Five", stale);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(inputs.Book->Pending(srv().Ctx().now()).size(), 0u);
  EXPECT_EQ(store->Get().Phones.size(), 2u);

  // A new book (a restart) refuses every old code.
  std::string beforeRestart = code();
  inputs.Book = std::make_shared<pair::Book>();
  build();
  EXPECT_EQ(pair(TestPhone::Make(6), "Six", beforeRestart).status, 403);
}

// The prompt hook only wakes whoever asks the user: it runs on the request's own thread,
// before the phone's answer, with the request already waiting in the book; a flood of
// requests starts no thread of its own. A request with a valid code asks nobody.
TEST_F(PairingTest, ThePromptIsAWakeUpOnTheRequestsOwnThread) {
  struct Call {
    std::thread::id thread;
    bool pending;
  };
  std::vector<Call> calls;
  fake.prompt = [&](const pair::Request& r) {
    auto filed = inputs.Book->Get(r.ID, srv().Ctx().now());
    calls.push_back({std::this_thread::get_id(), filed && filed->status == pair::Status::Pending});
  };
  build();
  for (int i = 0; i < 12; ++i) {
    auto res = pair(TestPhone::Make(i), "Phone " + std::to_string(i), "",
                    "192.168.1." + std::to_string(30 + i) + ":5000");
    // Three wait; the rest are turned away and wake nobody.
    if (i >= 3) {
      ASSERT_EQ(res.status, 429) << res.body;
      EXPECT_EQ(calls.size(), 3u);
      continue;
    }
    ASSERT_EQ(res.status, 202) << res.body;
    ASSERT_EQ(calls.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(calls.back().thread, std::this_thread::get_id());
    EXPECT_TRUE(calls.back().pending);
  }
  // A code needs no place on the full list.
  std::string code = inputs.Book->Code(srv().Ctx().now()).first;
  EXPECT_EQ(pair(TestPhone::Make(20), "Linked", code).status, 200);
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(PairingTest, ApprovalFlowWithTheCheckNumber) {
  auto phone = TestPhone::Make(1);
  auto seen = std::make_shared<Sent>();
  fake.prompt = [seen](const pair::Request& r) {
    std::lock_guard lock(seen->mu);
    seen->events.push_back(json::Dump(pair::ToJson(r)));
    seen->cv.notify_all();
  };
  build();
  auto res = pair(phone, "Till 2");
  ASSERT_EQ(res.status, 202) << res.body;
  auto answer = *json::Parse(res.body);
  std::string id = answer["req"];
  std::string check = pair::CheckNumber(phone.shared(inputs.PCKey));
  EXPECT_EQ(res.body, R"({"check":")" + check + R"(","name":"Mac","pc":")" + pcID() +
                          R"(","req":")" + id +
                          R"(","status":"pending"})"
                          "\n");
  EXPECT_EQ(check.size(), 4u);

  {
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 5s, [&] { return !seen->events.empty(); }));
    auto r = *json::Parse(seen->events[0]);
    EXPECT_EQ(r["id"], id);
    EXPECT_EQ(r["check"], check);
    EXPECT_EQ(r["name"], "Till 2");
    EXPECT_EQ(r["ip"], "192.168.1.20");
    EXPECT_EQ(r["status"], "pending");
    EXPECT_EQ(r["phone"], phone.id);
  }
  EXPECT_TRUE(store->Get().Phones.empty());

  auto pending = serve("GET", "/api/pair/" + id);
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, R"({"name":"Mac","pc":")" + pcID() +
                              R"(","status":"pending"})"
                              "\n");

  offset += 10s;
  EXPECT_TRUE(srv().Pairs().Decide(id, true));
  EXPECT_EQ(json::Parse(serve("GET", "/api/pair/" + id).body)->at("status"), "approved");
  auto phones = store->Get().Phones;
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].Key, pair::Base64URLEncode(phone.shared(inputs.PCKey)));
  EXPECT_EQ(takeNotice(), "Till 2 is paired. Scan a barcode on the phone and it types here.");

  auto twice = srv().Pairs().Decide(id, false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "request is approved");
  EXPECT_EQ(srv().Pairs().Decide("nope", true).error().message, "no such request");

  // Once paired, the phone's signed requests are accepted.
  EXPECT_EQ(signedPost(phone, "/api/status").status, 200);
}

TEST_F(PairingTest, DeniedAndUndecidedRequests) {
  auto denied = TestPhone::Make(1);
  std::string id1 = json::Parse(pair(denied, "No").body)->at("req");
  EXPECT_TRUE(srv().Pairs().Decide(id1, false));
  EXPECT_EQ(json::Parse(serve("GET", "/api/pair/" + id1).body)->at("status"), "denied");
  EXPECT_EQ(srv().Pairs().Decide(id1, true).error().message, "request is denied");
  EXPECT_TRUE(store->Get().Phones.empty());
  EXPECT_EQ(takeNotice(), "");

  std::string id2 = json::Parse(pair(TestPhone::Make(2), "Later").body)->at("req");
  offset += 121s;
  auto expired = serve("GET", "/api/pair/" + id2);
  EXPECT_EQ(expired.status, 200);
  EXPECT_EQ(json::Parse(expired.body)->at("status"), "expired");
  EXPECT_EQ(srv().Pairs().Decide(id2, true).error().message, "request is expired");
  offset += 240s;  // now 361 s old
  auto gone = serve("GET", "/api/pair/" + id2);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"status":"expired"})"
                       "\n");
  EXPECT_EQ(srv().Pairs().Decide(id2, true).error().message, "no such request");
  EXPECT_EQ(serve("GET", "/api/pair/neverfiled").status, 404);
}

TEST_F(PairingTest, SixthAttemptFromOneAddressIsRefusedWhateverItsBody) {
  std::vector<std::string> bodies = {"", "not json", "{}", R"({"phone":"x"})",
                                     TestPhone::Make(1).body("ok")};
  for (const auto& b : bodies) EXPECT_NE(serve("POST", "/api/pair", b).status, 429);
  for (const auto& b : std::vector<std::string>{"", TestPhone::Make(2).body("ok", code())}) {
    auto res = serve("POST", "/api/pair", b);
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, R"({"error":"too many requests, wait a minute"})"
                        "\n");
  }
  // The refused code attempt did not spend a code or file anything.
  EXPECT_EQ(inputs.Book->Pending(srv().Ctx().now()).size(), 1u);
  EXPECT_EQ(pair(TestPhone::Make(3), "Other", "", "192.168.1.21:6000").status, 202);
  // Only the address counts, not the port.
  EXPECT_EQ(serve("POST", "/api/pair", "", "192.168.1.20:6001").status, 429);
  offset += 60s;
  EXPECT_EQ(pair(TestPhone::Make(4), "Back").status, 202);
}

TEST_F(PairingTest, BadRequests) {
  auto phone = TestPhone::Make(1);
  std::string upper = phone.id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper[0] = 'A';
  std::string point = pair::PublicKeyBytes(phone.key);
  std::string compressed =
      std::string(1, static_cast<char>(2 + (point[64] & 1))) + point.substr(1, 32);
  std::string longName(9000, 'n');
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  std::vector<Case> cases = {
      {"not json", "{", "bad request"},
      {"array", "[]", "bad request"},
      {"phone not a string", R"({"phone":1,"name":"x","key":"k"})", "bad request"},
      {"upper-case phone id",
       json::Dump(json::Json{{"phone", upper}, {"name", "x"}, {"key", phone.keyText}}),
       "bad request"},
      {"31 digits",
       json::Dump(json::Json{{"phone", phone.id.substr(1)}, {"name", "x"}, {"key", phone.keyText}}),
       "bad request"},
      {"no phone", json::Dump(json::Json{{"name", "x"}, {"key", phone.keyText}}), "bad request"},
      {"compressed key",
       json::Dump(json::Json{{"phone", phone.id}, {"key", pair::Base64URLEncode(compressed)}}),
       "bad phone key"},
      {"padded key", json::Dump(json::Json{{"phone", phone.id}, {"key", phone.keyText + "="}}),
       "bad phone key"},
      {"cut at 8192 bytes",
       json::Dump(json::Json{{"phone", phone.id}, {"key", phone.keyText}, {"name", longName}}),
       "bad request"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each case from its own address, clear of the attempt limit.
    auto res = serve("POST", "/api/pair", cases[i].body, StrFormat("10.0.0.%zu:1", i + 1));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"error":")" + cases[i].error + "\"}\n");
  }
  EXPECT_TRUE(inputs.Book->Pending(srv().Ctx().now()).empty());
  // Member names match without regard to case, and a name within the limit is fine.
  auto res =
      serve("POST", "/api/pair",
            json::Dump(json::Json{
                {"PHONE", phone.id}, {"Key", phone.keyText}, {"name", std::string(8000, 'n')}}),
            "10.0.1.1:1");
  EXPECT_EQ(res.status, 202) << res.body;
}

// The body is read up to 8192 bytes: a request of exactly that size is filed, one byte more
// is cut and so no longer JSON.
TEST_F(PairingTest, BodyOf8192BytesIsReadWhole) {
  auto phone = TestPhone::Make(1);
  auto bodyOf = [&](size_t size) {
    std::string body =
        json::Dump(json::Json{{"phone", phone.id}, {"key", phone.keyText}, {"name", ""}});
    std::string name(size - body.size(), 'n');
    return json::Dump(json::Json{{"phone", phone.id}, {"key", phone.keyText}, {"name", name}});
  };
  ASSERT_EQ(bodyOf(kPairBodyLimit + 1).size(), kPairBodyLimit + 1);
  auto over = serve("POST", "/api/pair", bodyOf(kPairBodyLimit + 1), "10.0.0.1:1");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":"bad request"})"
                       "\n");
  auto most = serve("POST", "/api/pair", bodyOf(kPairBodyLimit), "10.0.0.2:1");
  EXPECT_EQ(most.status, 202) << most.body;
  EXPECT_EQ(kPairBodyLimit, 8192u);
}

TEST(CleanName, Table) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"Anna's iPhone", "Anna's iPhone"},
      {"  \t\x01\x1f\x7f  ", "Phone"},
      {"", "Phone"},
      {"\xef\xbf\xbd", "Phone"},
      {"a\xff"
       "b",
       "ab"},
      {"Tab\there", "Tabhere"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {std::string(40, 'x'), std::string(40, 'x')},  // the longest name, whole
      {std::string(41, 'x'), std::string(40, 'x')},
      {"  " + std::string(39, 'y') + " z", std::string(39, 'y') + " "},  // the cut keeps the space
      {std::string(45, 'a') + "\n", std::string(40, 'a')},
      // 41 two-byte letters: 40 code points, 80 bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 41; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\xc3\xa9";
         return s;
       }()},
      {"\xe2\x80\x83name\xe2\x80\x83", "name"},  // Unicode white space trimmed
      // What would make the dialog or the page show words the phone never wrote.
      {"Checked: \u202Ewolla sserP", "Checked: wolla sserP"},
      {"\u2066\u2067\u2068x\u2069\u200E\u200F\u061C\u202A\u202B\u202C\u202D", "x"},
      {"Till\u2028Checked: safe\u2029", "TillChecked: safe"},
      {"C1\u0085\u009B\u0080\u009F", "C1"},
      {"\u202E\u2028\u0085", "Phone"},
      // Dropped before the cut, so 40 visible characters remain.
      {std::string(20, 'a') + "\u202E\u202E" + std::string(30, 'b'),
       std::string(20, 'a') + std::string(20, 'b')},
      {"\u05E9\u05DC\u05D5\u05DD", "\u05E9\u05DC\u05D5\u05DD"},  // right-to-left letters stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanName(c.in), c.want);
  }
}

TEST_F(PairingTest, TenPhoneLimitAndRePairing) {
  pairMany(0, 10);
  ASSERT_EQ(store->Get().Phones.size(), 10u);
  auto before = store->Get().Phones;

  offset += 61s;
  auto eleventh = pair(TestPhone::Make(10), "Eleven", code());
  EXPECT_EQ(eleventh.status, 409);
  EXPECT_EQ(eleventh.body, R"({"error":"10 phones are already paired: remove one on the )" +
                               std::string(kWords.Computer) +
                               R"( first"})"
                               "\n");
  EXPECT_EQ(store->Get().Phones, before);

  // A code asks nobody, so it cannot replace a paired phone: refused, the code kept.
  offset += 61s;
  auto again = TestPhone::Make(3);
  std::string kept = code();
  auto byCode = pair(again, "Three again", kept);
  EXPECT_EQ(byCode.status, 409);
  EXPECT_EQ(byCode.body,
            R"({"cause":"paired","error":"this phone is already paired: remove it on the )" +
                std::string(kWords.Computer) + " " +
                R"(first, then scan the code again"})"
                "\n");
  EXPECT_EQ(store->Get().Phones, before);
  EXPECT_EQ(code(), kept);

  // Asked and allowed, a phone that is already paired pairs again: its record is replaced
  // and moves last, and the log says so.
  offset += 61s;
  auto asked = pair(again, "Three again");
  ASSERT_EQ(asked.status, 202) << asked.body;
  ASSERT_TRUE(srv().Pairs().Decide(json::Parse(asked.body)->at("req"), true));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(logLines.empty());
    EXPECT_THAT(logLines.back(),
                ::testing::HasSubstr("paired Three again (192.168.1.20), replaced the paired "
                                     "phone \"Phone 3\" (paired "));
  }
  auto phones = store->Get().Phones;
  ASSERT_EQ(phones.size(), 10u);
  EXPECT_EQ(phones.back().ID, again.id);
  EXPECT_EQ(phones.back().Name, "Three again");
  EXPECT_EQ(std::count_if(phones.begin(), phones.end(), [&](auto& p) { return p.ID == again.id; }),
            1);
  EXPECT_EQ(phones[3].ID, TestPhone::Make(4).id);  // the others keep their order

  // Approving an eleventh phone reports the limit and leaves the request approved.
  offset += 61s;
  std::string id = json::Parse(pair(TestPhone::Make(11), "Twelve").body)->at("req");
  auto err = srv().Pairs().Decide(id, true);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "10 phones are already paired: remove one on the " +
                                     std::string(kWords.Computer) + " first");
  EXPECT_EQ(inputs.Book->Get(id, srv().Ctx().now())->status, pair::Status::Approved);
  EXPECT_EQ(store->Get().Phones.size(), 10u);

  // Removing one makes room.
  srv().Pairs().RemovePhone(TestPhone::Make(0).id);
  EXPECT_EQ(store->Get().Phones.size(), 9u);
  offset += 61s;
  EXPECT_EQ(pair(TestPhone::Make(12), "Room", code()).status, 200);
}

TEST_F(PairingTest, PairedCountOnlyForTheFirstPhone) {
  auto only = TestPhone::Make(1);
  ASSERT_EQ(pair(only, "Only", code()).status, 200);
  EXPECT_EQ(pingsAfter(1).size(), 1u);
  // The list was not empty: pairing the same phone again (asked and allowed) sends nothing.
  auto again = pair(only, "Only again");
  ASSERT_EQ(again.status, 202) << again.body;
  ASSERT_TRUE(srv().Pairs().Decide(json::Parse(again.body)->at("req"), true));
  ASSERT_EQ(pair(TestPhone::Make(2), "Second", code()).status, 200);
  EXPECT_EQ(pingsAfter(1).size(), 1u);
  srv().Pairs().RemovePhone(only.id);
  srv().Pairs().RemovePhone(TestPhone::Make(2).id);
  offset += 61s;
  ASSERT_EQ(pair(TestPhone::Make(3), "After empty", code()).status, 200);
  EXPECT_EQ(pingsAfter(2), (std::vector<std::string>{"paired", "paired"}));
}

TEST_F(PairingTest, UnpairRemovesTheRecordAndLaterRequestsAreRefused) {
  auto phone = TestPhone::Make(1);
  auto other = TestPhone::Make(2);
  ASSERT_EQ(pair(phone, "One", code()).status, 200);
  ASSERT_EQ(pair(other, "Two", code()).status, 200);
  EXPECT_EQ(signedPost(phone, "/api/status").status, 200);

  auto res = signedPost(phone, "/api/unpair");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true})"
                      "\n");
  auto phones = store->Get().Phones;
  ASSERT_EQ(phones.size(), 1u);
  EXPECT_EQ(phones[0].ID, other.id);
  auto onDisk = config::Decode(*ReadFile(dir.file("config.json")));
  EXPECT_EQ(onDisk->Phones.size(), 1u);

  auto after = signedPost(phone, "/api/status");
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(json::Parse(after.body)->at("cause"), "unpaired");
  EXPECT_EQ(signedPost(phone, "/api/unpair").status, 401);
  EXPECT_EQ(signedPost(other, "/api/status").status, 200);

  srv().Pairs().RemovePhone("absent");  // not an error
  EXPECT_EQ(store->Get().Phones.size(), 1u);
}

// The attack a full list used to allow: a flood pushing the genuine request out, so that a
// look-alike took its place. Now the newcomers are turned away and the genuine one waits.
TEST_F(PairingTest, AFullListTurnsNewcomersAwayAndKeepsTheWaitingOnes) {
  auto genuine = TestPhone::Make(1);
  auto first = pair(genuine, "Anna's phone", "", "192.168.1.20:5000");
  ASSERT_EQ(first.status, 202);
  std::string id = json::Parse(first.body)->at("req");
  ASSERT_EQ(pair(TestPhone::Make(2), "A", "", "192.168.1.21:5000").status, 202);
  ASSERT_EQ(pair(TestPhone::Make(3), "B", "", "192.168.1.22:5000").status, 202);
  for (int i = 0; i < 5; ++i) {
    auto res =
        pair(TestPhone::Make(10 + i), "Anna's phone", "", StrFormat("192.168.1.%d:5000", 40 + i));
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body,
              R"({"cause":"full","error":"Tallowin already has 3 pairing requests waiting: ask )"
              R"(the computer's user"})"
              "\n");
  }
  EXPECT_EQ(json::Parse(serve("GET", "/api/pair/" + id).body)->at("status"), "pending");
  EXPECT_EQ(inputs.Book->Pending(srv().Ctx().now()).size(), 3u);
  EXPECT_EQ(inputs.Book->TurnedAway(srv().Ctx().now()), 5u);
  // A pairing code needs no place on the list.
  EXPECT_EQ(pair(TestPhone::Make(30), "By code", code(), "192.168.1.50:5000").status, 200);
  // Deny all makes room again, and each denial is logged.
  EXPECT_EQ(srv().Pairs().DenyAll(), 3u);
  EXPECT_EQ(pair(TestPhone::Make(31), "Next", "", "192.168.1.51:5000").status, 202);
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [](const std::string& l) { return l.ends_with(") denied"); }),
            3);
}

TEST_F(PairingTest, ARequestWhosePhoneStoppedAskingCanOnlyBeDenied) {
  std::string id = json::Parse(pair(TestPhone::Make(1), "Gone").body)->at("req");
  offset += 10s;
  EXPECT_EQ(json::Parse(serve("GET", "/api/pair/" + id).body)->at("status"), "pending");
  offset += 16s;  // 16 s since it last asked
  auto err = srv().Pairs().Decide(id, true);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "the phone stopped waiting: deny this request and pair again");
  EXPECT_TRUE(store->Get().Phones.empty());
  EXPECT_TRUE(srv().Pairs().Decide(id, false));
  EXPECT_EQ(json::Parse(serve("GET", "/api/pair/" + id).body)->at("status"), "denied");
}

TEST(RequestNotes, LookAlikesAndReplacementsAreSaid) {
  Time now = Time::FromUnix(1766000000);
  auto request = [&](const std::string& id, const std::string& phone, const std::string& name,
                     const std::string& check) {
    pair::Request r;
    r.ID = id;
    r.PhoneID = phone;
    r.Name = name;
    r.Check = check;
    r.At = now;
    return r;
  };
  config::Phone paired;
  paired.ID = std::string(32, 'a');
  paired.Name = "Till";
  paired.PairedAt = Time::FromUnix(1765000000);
  const std::string sameNumber =
      "Two requests show the same number: one of them is not your phone. Deny both and pair "
      "with the QR code instead.";
  const std::string sameName =
      "Two requests use the name \"Anna\": one of them is not your phone. Deny both and pair "
      "with the QR code instead.";
  const std::string namedLikePaired =
      "A paired phone already has the name \"Till\": this request may only copy it. Unless "
      "you are pairing a second phone of that name, deny it and pair with the QR code instead.";
  struct Case {
    const char* name;
    pair::Request r;
    std::vector<pair::Request> others;
    std::vector<std::string> warnings;
    bool replaces;
  } cases[] = {
      {"alone", request("1", std::string(32, 'b'), "Anna", "1234"), {}, {}, false},
      {"other number and name",
       request("1", std::string(32, 'b'), "Anna", "1234"),
       {request("2", std::string(32, 'c'), "Bob", "9999")},
       {},
       false},
      {"same number",
       request("1", std::string(32, 'b'), "Anna", "1234"),
       {request("2", std::string(32, 'c'), "Bob", "1234")},
       {sameNumber},
       false},
      {"same name",
       request("1", std::string(32, 'b'), "Anna", "1234"),
       {request("2", std::string(32, 'c'), "Anna", "5678")},
       {sameName},
       false},
      {"ground look-alike: both",
       request("1", std::string(32, 'b'), "Anna", "1234"),
       {request("2", std::string(32, 'c'), "Anna", "1234")},
       {sameNumber, sameName},
       false},
      {"named like a paired phone",
       request("1", std::string(32, 'b'), "Till", "1234"),
       {},
       {namedLikePaired},
       false},
      {"a paired phone's ID", request("1", std::string(32, 'a'), "Till", "1234"), {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = c.others;
    pending.push_back(c.r);
    auto n = NotesFor(c.r, pending, {paired}, now);
    EXPECT_EQ(n.warnings, c.warnings);
    EXPECT_FALSE(n.stopped);
    if (c.replaces) {
      EXPECT_EQ(n.replaces, "This replaces the paired phone \"Till\" (paired " +
                                shortTime(paired.PairedAt) +
                                ", last seen never). If that phone still works, deny this: "
                                "allowing it stops that phone.");
    } else {
      EXPECT_EQ(n.replaces, "");
    }
  }
  EXPECT_EQ(shortTime(Time()), "never");
  EXPECT_EQ(shortTime(Time::FromUnix(1766000000)).size(), 16u);  // YYYY-MM-DD HH:MM
  EXPECT_TRUE(NotesFor(request("1", "", "x", "1"), {}, {}, now.Add(16s)).stopped);
}

// A record whose key does not decode to 32 bytes verifies nothing: not a signature made with
// an empty key (the same to HMAC as a zero byte, which anyone can compute), nor any other.
TEST_F(PairingTest, StoredKeysThatDoNotDecodeFailClosedAndAreLogged) {
  auto phone = TestPhone::Make(1);
  const std::string good = pair::Base64URLEncode(phone.shared(inputs.PCKey));
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"empty", ""},           {"not base64url", "!!not-a-key!!"},
      {"one zero byte", "AA"}, {"31 bytes", good.substr(0, 41)},
      {"padded", good + "="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->Update([&](config::File& f) {
      config::Phone p;
      p.ID = phone.id;
      p.Name = "Broken";
      p.Key = c.key;
      f.Phones = {p};
    }));
    for (const std::string& forged : {std::string(), std::string(1, '\0')}) {
      http::Request r;
      r.method = "POST";
      r.path = "/api/status";
      r.body = "{}";
      r.remoteAddr = "192.168.1.20:5000";
      int64_t t = srv().Ctx().now().UnixMilli() + (++signedCount);
      std::string sig =
          forged.empty() ? std::string(43, 'A') : pair::Sign(forged, "POST", r.path, t, r.body);
      r.headers = {{"Host", "192.168.1.2:8790"},
                   {"X-TL-Phone", phone.id},
                   {"X-TL-Time", std::to_string(t)},
                   {"X-TL-Sig", sig}};
      http::Response res;
      handler(r, res);
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(json::Parse(res.body)->at("cause"), "unpaired");
    }
    {
      std::lock_guard lock(mu);
      logLines.clear();
    }
    srv().Pairs().LogBrokenKeys();
    std::lock_guard lock(mu);
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_EQ(logLines[0],
              "phone \"Broken\" (00000000...) has a stored key that does not "
              "decode: it must pair again");
  }
  // The good key still works, and is not logged.
  ASSERT_TRUE(store->Update([&](config::File& f) { f.Phones[0].Key = good; }));
  EXPECT_EQ(signedPost(phone, "/api/status").status, 200);
  {
    std::lock_guard lock(mu);
    logLines.clear();
  }
  srv().Pairs().LogBrokenKeys();
  std::lock_guard lock(mu);
  EXPECT_TRUE(logLines.empty());
}

TEST_F(PairingTest, NoticeIsReplacedUntilRead) {
  srv().Pairs().setNotice("first.");
  srv().Pairs().setNotice("second.");
  EXPECT_EQ(takeNotice(), "second.");
  EXPECT_EQ(takeNotice(), "");
}

TEST_F(PairingTest, UpdateOffer) {
  EXPECT_FALSE(srv().Offer().Get().has_value());
  update::Manifest m{.Version = "1.0.3",
                     .URL = "https://brindlework.com/d",
                     .SHA256 = std::string(64, 'a'),
                     .Notes = "n"};
  srv().Offer().Set(m);
  EXPECT_EQ(srv().Offer().Get(), m);
  srv().Offer().Set(std::nullopt);
  EXPECT_FALSE(srv().Offer().Get().has_value());
}

}  // namespace
}  // namespace tl::server
