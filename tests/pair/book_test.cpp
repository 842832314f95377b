#include "pair/book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strformat.h"

namespace tl::pair {
namespace {

using namespace std::chrono_literals;

// A system time moved along its monotonic reading, so the book's ages follow the
// monotonic clock as in the program.
class Clockwork {
 public:
  Time at(std::chrono::nanoseconds d) const { return start_.Add(d); }

 private:
  Time start_ = tl::Now();
};

Request req(const std::string& id, const Time& at, Status s = Status::Pending) {
  Request r;
  r.ID = id;
  r.PhoneID = std::string(32, 'a');
  r.Name = "Phone " + id;
  r.Key = std::string(32, 'k');
  r.Check = "0042";
  r.status = s;
  r.At = at;
  r.RemoteIP = "192.168.1.20";
  return r;
}

TEST(BookCode, LivesTenMinutesAndRenewsAfter) {
  Book b;
  Clockwork c;
  auto [code, exp] = b.Code(c.at(0s));
  EXPECT_EQ(code.size(), 16u);
  EXPECT_EQ(
      code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(exp.Sub(c.at(0s)), 600s);

  auto later = b.Code(c.at(5min));
  EXPECT_EQ(later.first, code);
  EXPECT_TRUE(later.second.SameInstant(exp));

  // At the instant of expiry the code is still current and still accepted.
  EXPECT_EQ(b.Code(c.at(600s)).first, code);

  auto renewed = b.Code(c.at(600s + 1ns));
  EXPECT_NE(renewed.first, code);
  EXPECT_EQ(renewed.second.Sub(c.at(600s + 1ns)), 600s);
  EXPECT_FALSE(b.UseCode(code, c.at(601s)));
  EXPECT_TRUE(b.UseCode(renewed.first, c.at(601s)));
}

TEST(BookCode, SingleUse) {
  Book b;
  Clockwork c;
  auto code = b.Code(c.at(0s)).first;
  EXPECT_TRUE(b.UseCode(code, c.at(1s)));
  EXPECT_FALSE(b.UseCode(code, c.at(2s)));
  auto next = b.Code(c.at(3s)).first;
  EXPECT_NE(next, code);
  EXPECT_TRUE(b.UseCode(next, c.at(4s)));
}

TEST(BookCode, EmptyWrongAndExpiredCodesAreRefused) {
  Book b;
  Clockwork c;
  EXPECT_FALSE(b.UseCode("", c.at(0s)));  // no code exists yet
  EXPECT_FALSE(b.UseCode("AAAAAAAAAAAAAAAA", c.at(0s)));
  auto code = b.Code(c.at(0s)).first;
  EXPECT_FALSE(b.UseCode("", c.at(0s)));
  std::string wrong = code;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(b.UseCode(wrong, c.at(1s)));
  EXPECT_FALSE(b.UseCode(code + "A", c.at(1s)));
  EXPECT_FALSE(b.UseCode(code.substr(0, 15), c.at(1s)));
  EXPECT_TRUE(b.UseCode(code, c.at(2s)));  // the wrong ones left it in place

  auto other = b.Code(c.at(10s)).first;
  EXPECT_FALSE(b.UseCode(other, c.at(10s + 600s + 1ms)));
}

// Right except at one end, or right with more after it: each is refused and leaves the code
// in place, which still works at the instant it expires and not a moment after.
TEST(BookCode, AlmostRightCodesAndTheLastInstant) {
  Book b;
  Clockwork c;
  auto code = b.Code(c.at(0s)).first;
  std::string first = code, last = code;
  first.front() = first.front() == 'A' ? 'B' : 'A';
  last.back() = last.back() == 'A' ? 'B' : 'A';
  for (const std::string& bad :
       {first, last, code + code, code + std::string(1, '\0'), " " + code, code.substr(1)}) {
    EXPECT_FALSE(b.UseCode(bad, c.at(1s))) << bad;
  }
  EXPECT_TRUE(b.UseCode(code, c.at(600s)));

  Book late;
  auto gone = late.Code(c.at(0s)).first;
  EXPECT_FALSE(late.UseCode(gone, c.at(600s + 1ns)));
}

TEST(BookAllow, FivePerMinuteThenRecovers) {
  Book b;
  Clockwork c;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b.Allow("192.168.1.20", c.at(i * 1s))) << i;
  EXPECT_FALSE(b.Allow("192.168.1.20", c.at(5s)));
  EXPECT_TRUE(b.Allow("192.168.1.21", c.at(5s)));  // another address is not affected
  // Refusals are not recorded, so they do not prolong the wait.
  EXPECT_FALSE(b.Allow("192.168.1.20", c.at(59s)));
  EXPECT_FALSE(b.Allow("192.168.1.20", c.at(60s - 1ns)));
  EXPECT_TRUE(b.Allow("192.168.1.20", c.at(60s)));  // the oldest is now 60 s old
  EXPECT_FALSE(b.Allow("192.168.1.20", c.at(60s)));
  EXPECT_TRUE(b.Allow("192.168.1.20", c.at(61s)));
}

TEST(BookAllow, FutureAttemptsCountAsRecent) {
  Book b;
  Clockwork c;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b.Allow("10.0.0.1", c.at(10min)));
  EXPECT_FALSE(b.Allow("10.0.0.1", c.at(0s)));
}

TEST(BookAllow, MemoryStaysBoundedOverThousandsOfAddresses) {
  Book b;
  Clockwork c;
  // 20000 addresses, one attempt each, 30 ms apart: at any moment only the 2000 of the
  // last minute are recent.
  size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string addr = StrFormat("10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
    ASSERT_TRUE(b.Allow(addr, c.at(i * 30ms)));
    most = std::max(most, b.TrackedAddresses());
  }
  EXPECT_LE(most, 2u * 2001u + 64u);
  // Long after, one attempt is enough to let everything old go.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(b.Allow(StrFormat("192.168.0.%d", i), c.at(1h + i * 1ms)));
  }
  EXPECT_LE(b.TrackedAddresses(), 64u);
  // Forgetting an address never forgets a recent attempt of it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b.Allow("172.16.0.1", c.at(2h)));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(b.Allow(StrFormat("172.17.0.%d", i), c.at(2h + 1s)));
  EXPECT_FALSE(b.Allow("172.16.0.1", c.at(2h + 2s)));
}

TEST(BookRequests, AFullListRefusesAndNeverPushesOut) {
  Book b;
  Clockwork c;
  ASSERT_TRUE(b.Add(req("a", c.at(0s))));
  ASSERT_TRUE(b.Add(req("b", c.at(1s))));
  ASSERT_TRUE(b.Add(req("c", c.at(2s))));
  EXPECT_EQ(b.TurnedAway(c.at(2s)), 0u);
  for (const char* id : {"d", "e", "f"}) {
    auto refused = b.Add(req(id, c.at(3s)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Tallowin already has 3 pairing requests waiting: ask the computer's user");
    EXPECT_TRUE(refused.error().code == ErrorCode::kListFull);
    EXPECT_FALSE(b.Get(id, c.at(3s)).has_value());
  }
  std::set<std::string> ids;
  for (const auto& r : b.Pending(c.at(3s))) ids.insert(r.ID);
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(b.Get("a", c.at(3s))->status, Status::Pending);
  EXPECT_EQ(b.TurnedAway(c.at(3s)), 3u);
  EXPECT_EQ(b.TurnedAway(c.at(124s)), 0u);  // the last refusal is over 120 s old

  // A decision makes room; the next request is filed and the count starts again.
  ASSERT_TRUE(b.Decide("a", false, c.at(4s)));
  EXPECT_TRUE(b.Add(req("g", c.at(5s))));
  EXPECT_EQ(b.TurnedAway(c.at(5s)), 0u);

  // Approved requests (a pairing code's) need no place and do not count against the limit.
  Book b2;
  ASSERT_TRUE(b2.Add(req("x", c.at(0s), Status::Approved)));
  ASSERT_TRUE(b2.Add(req("y", c.at(1s))));
  ASSERT_TRUE(b2.Add(req("z", c.at(2s))));
  ASSERT_TRUE(b2.Add(req("w", c.at(3s))));
  EXPECT_FALSE(b2.Add(req("v", c.at(3s))));
  EXPECT_TRUE(b2.Add(req("u", c.at(3s), Status::Approved)));
  EXPECT_EQ(b2.Pending(c.at(3s)).size(), 3u);
  EXPECT_EQ(b2.Get("x", c.at(3s))->status, Status::Approved);
}

TEST(BookRequests, EachExpiryIsReportedOnce) {
  std::vector<std::string> expired;
  Book b({.OnExpired = [&](const Request& r) { expired.push_back(r.ID); }});
  Clockwork c;
  ASSERT_TRUE(b.Add(req("a", c.at(0s))));
  ASSERT_TRUE(b.Add(req("b", c.at(1s))));
  ASSERT_TRUE(b.Add(req("c", c.at(2s))));
  EXPECT_FALSE(b.Add(req("d", c.at(3s))));  // refused: nothing expires for it
  EXPECT_TRUE(expired.empty());
  ASSERT_TRUE(b.Decide("b", false, c.at(4s)));  // decided: never expires
  (void)b.Pending(c.at(200s));
  (void)b.Pending(c.at(201s));
  std::sort(expired.begin(), expired.end());
  EXPECT_EQ(expired, (std::vector<std::string>{"a", "c"}));
}

TEST(BookRequests, TheExpiryReportMayAskTheBookAgain) {
  // The owner's logger may read the book (or take a lock the book's callers hold): the
  // report comes after the book let go of its lock, from every call that ages the book.
  Clockwork c;
  std::vector<std::pair<std::string, Status>> seen;
  Book* book = nullptr;
  Book b({.OnExpired = [&](const Request& r) {
    auto now = book->Get(r.ID, c.at(200s));
    seen.emplace_back(r.ID, now ? now->status : Status::Pending);
    (void)book->Pending(c.at(200s));
  }});
  book = &b;
  struct Step {
    const char* name;
    std::function<void()> age;
  } steps[] = {
      {"Get", [&] { (void)b.Get("x", c.at(200s)); }},
      {"Poll", [&] { (void)b.Poll("x", c.at(200s)); }},
      {"Pending", [&] { (void)b.Pending(c.at(200s)); }},
      {"Decide", [&] { (void)b.Decide("x", false, c.at(200s)); }},
      {"DenyAll", [&] { (void)b.DenyAll(c.at(200s)); }},
      {"Add", [&] { (void)b.Add(req("y", c.at(200s))); }},
  };
  int n = 0;
  for (const Step& k : steps) {
    SCOPED_TRACE(k.name);
    seen.clear();
    const std::string id = "r" + std::to_string(n++);
    ASSERT_TRUE(b.Add(req(id, c.at(0s))));
    k.age();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, id);
    EXPECT_EQ(seen[0].second, Status::Expired);
  }
}

TEST(BookRequests, APhoneThatStoppedAskingCanOnlyBeDenied) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> polls;  // when the phone asked
    std::chrono::seconds decideAt;
    bool allow;
    bool stopped;
    std::optional<ErrorCode> want;  // none: decided
  } cases[] = {
      {"asked just now", {1s, 10s, 20s}, 21s, true, false, std::nullopt},
      {"15 s after arrival, never asked", {}, 15s, true, false, std::nullopt},
      {"16 s after arrival, never asked", {}, 16s, true, true, ErrorCode::kStopped},
      {"16 s after the last ask", {1s, 2s}, 18s, true, true, ErrorCode::kStopped},
      {"denying still works", {}, 100s, false, true, std::nullopt},
      // Asking again once stopped does not bring it back: the page may show it as stopped.
      {"asked again after stopping", {20s, 21s}, 22s, true, true, ErrorCode::kStopped},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Book b;
    Clockwork c;
    ASSERT_TRUE(b.Add(req("a", c.at(0s))));
    for (auto t : k.polls) ASSERT_TRUE(b.Poll("a", c.at(t)).has_value());
    auto r = b.Get("a", c.at(k.decideAt));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(StoppedWaiting(*r, c.at(k.decideAt)), k.stopped);
    auto d = b.Decide("a", k.allow, c.at(k.decideAt));
    if (!k.want) {
      ASSERT_TRUE(d) << d.error().message;
      EXPECT_EQ(d->status, k.allow ? Status::Approved : Status::Denied);
    } else {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().code == *k.want);
      EXPECT_EQ(d.error().message, "the phone stopped waiting: deny this request and pair again");
      EXPECT_EQ(b.Get("a", c.at(k.decideAt))->status, Status::Pending);
    }
  }
}

TEST(BookRequests, DenyAllDeniesEveryPendingRequestOnly) {
  Clockwork c;
  int changes = 0;
  Book b({.OnChange = [&] { ++changes; }});
  ASSERT_TRUE(b.Add(req("a", c.at(0s))));
  ASSERT_TRUE(b.Add(req("b", c.at(1s))));
  ASSERT_TRUE(b.Add(req("ok", c.at(1s), Status::Approved)));
  ASSERT_TRUE(b.Add(req("c", c.at(2s))));
  changes = 0;
  auto denied = b.DenyAll(c.at(3s));
  std::set<std::string> ids;
  for (const auto& r : denied) ids.insert(r.ID);
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(b.Get(id, c.at(3s))->status, Status::Denied);
  EXPECT_EQ(b.Get("ok", c.at(3s))->status, Status::Approved);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(b.DenyAll(c.at(4s)).empty());
  EXPECT_EQ(changes, 1);
}

TEST(BookRequests, AgeingAt120And360Seconds) {
  Book b;
  Clockwork c;
  ASSERT_TRUE(b.Add(req("a", c.at(0s))));
  EXPECT_EQ(b.Get("a", c.at(120s))->status, Status::Pending);  // not more than 120 s old
  EXPECT_EQ(b.Get("a", c.at(121s))->status, Status::Expired);
  EXPECT_TRUE(b.Pending(c.at(121s)).empty());
  auto late = b.Decide("a", true, c.at(122s));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "request is expired");
  EXPECT_TRUE(late.error().code == ErrorCode::kNotPending);
  EXPECT_EQ(b.Get("a", c.at(122s))->status, Status::Expired);

  EXPECT_TRUE(b.Get("a", c.at(360s)).has_value());
  EXPECT_FALSE(b.Get("a", c.at(361s)).has_value());
  auto gone = b.Decide("a", true, c.at(362s));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().code == ErrNoSuchRequest.code);
  EXPECT_EQ(gone.error().message, "no such request");

  // Approved requests are removed at 360 s too.
  ASSERT_TRUE(b.Add(req("ok", c.at(400s), Status::Approved)));
  EXPECT_EQ(b.Get("ok", c.at(700s))->status, Status::Approved);
  EXPECT_FALSE(b.Get("ok", c.at(761s)).has_value());
}

TEST(BookRequests, AddAgesAtTheNewRequestsTime) {
  Book b;
  Clockwork c;
  ASSERT_TRUE(b.Add(req("a", c.at(0s))));
  ASSERT_TRUE(b.Add(req("b", c.at(0s))));
  ASSERT_TRUE(b.Add(req("c", c.at(0s))));
  // "a".."c" have expired by the time "d" arrives, so none of the new pending is touched.
  ASSERT_TRUE(b.Add(req("d", c.at(130s))));
  ASSERT_TRUE(b.Add(req("e", c.at(131s))));
  ASSERT_TRUE(b.Add(req("f", c.at(132s))));
  EXPECT_EQ(b.Pending(c.at(132s)).size(), 3u);
}

TEST(BookRequests, DecidingTwice) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    Book b;
    Clockwork c;
    ASSERT_TRUE(b.Add(req("a", c.at(0s))));
    auto first = b.Decide("a", allow, c.at(1s));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->status, allow ? Status::Approved : Status::Denied);
    EXPECT_EQ(first->Key, std::string(32, 'k'));
    auto second = b.Decide("a", !allow, c.at(2s));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, allow ? "request is approved" : "request is denied");
    EXPECT_TRUE(second.error().code == ErrorCode::kNotPending);
    // The refusal leaves the first decision standing.
    EXPECT_EQ(b.Get("a", c.at(2s))->status, first->status);
    EXPECT_TRUE(b.Pending(c.at(2s)).empty());
  }
}

TEST(BookRequests, CopiesNotRecordsAndReplacementByID) {
  Book b;
  Clockwork c;
  ASSERT_TRUE(b.Add(req("a", c.at(0s))));
  auto got = b.Get("a", c.at(0s));
  got->Name = "changed";
  EXPECT_EQ(b.Get("a", c.at(0s))->Name, "Phone a");
  auto again = req("a", c.at(1s));
  again.Name = "second";
  ASSERT_TRUE(b.Add(again));
  EXPECT_EQ(b.Get("a", c.at(1s))->Name, "second");
  EXPECT_EQ(b.Pending(c.at(1s)).size(), 1u);
  EXPECT_FALSE(b.Get("zzz", c.at(1s)).has_value());
}

TEST(BookRequests, OnChangeAfterAddAndSuccessfulDecideOnly) {
  Clockwork c;
  int calls = 0;
  // The notification runs outside the lock, so it may read the book.
  Book b({.OnChange = [&] {
    ++calls;
    (void)b.Pending(c.at(0s));
  }});
  ASSERT_TRUE(b.Add(req("a", c.at(0s))));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(b.Decide("a", true, c.at(0s)));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(b.Decide("a", true, c.at(0s)));
  EXPECT_FALSE(b.Decide("nope", true, c.at(0s)));
  EXPECT_EQ(calls, 2);
}

TEST(BookRequests, JSONFormHidesTheKeys) {
  auto r = req("abcdefghijklmnop", Time::FromUnix(1766000000, 500000000), Status::Approved);
  r.PubKey = "BPUBKEY";
  auto j = ToJson(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "phone", "name", "check", "status", "at", "ip"}));
  EXPECT_EQ(j["status"], "approved");
  auto at = Time::ParseRFC3339(j["at"].get<std::string>());
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(at->SameInstant(r.At));
  EXPECT_EQ(at->Offset(), r.At.Local().Offset());
  std::string text = json::Dump(j);
  EXPECT_EQ(text.find("kkkk"), std::string::npos);
  EXPECT_EQ(text.find("BPUBKEY"), std::string::npos);
}

TEST(BookConcurrency, ManyThreadsNeverExceedThreePending) {
  Book b;
  Clockwork c;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Time now = c.at(std::chrono::milliseconds(i));
        // Refused while three wait; never pushes one out.
        (void)b.Add(req(StrFormat("%d-%d", t, i), now));
        if (b.Allow("192.168.1.9", now)) ++allowed;
        (void)b.Code(now);
        // This one may have been refused, or decided by another thread.
        auto d = b.Decide(StrFormat("%d-%d", t, i - 1), i % 2 == 0, now);
        if (!d) {
          EXPECT_TRUE(d.error().code == ErrorCode::kNotPending ||
                      d.error().code == ErrorCode::kNoSuchRequest)
              << d.error().message;
        }
        EXPECT_LE(b.Pending(now).size(), 3u);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 5);
}

}  // namespace
}  // namespace tl::pair
