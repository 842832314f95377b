#include "server/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "server/router.h"
#include "support/raw_client.h"

namespace tl::http {
namespace {

using namespace std::chrono_literals;
using tl::testing::BodyOf;
using tl::testing::RawConn;
using tl::testing::StatusOf;

class HttpServerTest : public ::testing::Test {
 protected:
  void start(Handler h, Limits limits = {}) {
    auto s = Server::Listen("127.0.0.1", 0, std::move(h), limits);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    srv = std::move(*s);
  }
  uint16_t port() const { return srv->Port(); }
  // One request on a fresh connection.
  std::string roundtrip(const std::string& raw) {
    RawConn c(port());
    EXPECT_TRUE(c.Send(raw));
    return c.ReadResponse();
  }

  std::unique_ptr<Server> srv;
};

Handler echo() {
  return [](Request& req, Response& res) {
    res.Set("Content-Type", "text/plain");
    res.body = req.method + " " + req.path + " " + std::to_string(req.body.size());
  };
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start(echo());
  RawConn c(port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("POST /a%20b?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
    auto r = c.ReadResponse();
    EXPECT_EQ(StatusOf(r), 200);
    EXPECT_EQ(BodyOf(r), "POST /a b 3");  // the path comes decoded, without the query
  }
}

TEST_F(HttpServerTest, BadInputGetsAnAnswerAndTheServiceGoesOn) {
  start(echo());
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  std::string hugeHeader =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  std::string bigBody = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" +
                        std::string(2 * 1024 * 1024, 'b');
  std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 40; ++i) chunked += "8000\r\n" + std::string(0x8000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  std::vector<Case> cases = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      {"header over 64 KiB", hugeHeader, 431},
      {"declared body of 2 MiB", bigBody, 413},
      {"chunked body beyond 1 MiB", chunked, 413},
      {"invalid UTF-8 in the target", "GET /\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = roundtrip(c.raw);
    EXPECT_EQ(StatusOf(r), c.status) << r.substr(0, 200);
    // The next request is still answered.
    EXPECT_EQ(StatusOf(roundtrip("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
  }
}

// The default body limit at its last allowed size and one byte beyond, for a chunked body
// (whose size no header declares). The header limit has no such exact edge: the parser
// counts only the part of the header it has not taken yet.
TEST_F(HttpServerTest, DefaultChunkedBodyLimitIsExact) {
  start(echo());
  auto chunkedOf = [](size_t n) {
    std::string raw = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t left = n; left > 0;) {
      size_t part = std::min<size_t>(left, 0x8000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", part);
      raw += size + std::string(part, 'c') + "\r\n";
      left -= part;
    }
    return raw + "0\r\n\r\n";
  };
  EXPECT_EQ(BodyOf(roundtrip(chunkedOf(1024 * 1024))), "POST / 1048576");
  EXPECT_EQ(StatusOf(roundtrip(chunkedOf(1024 * 1024 + 1))), 413);
}

TEST_F(HttpServerTest, HeadAnswersWithoutBody) {
  start(echo());
  RawConn c(port());
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\nGET /y HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.ReadResponse();
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_NE(head.find("Content-Length: 9"), std::string::npos);  // "HEAD /x 0"
  // The second answer follows directly, so the first carried no body bytes.
  EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /y 0");
}

TEST_F(HttpServerTest, HandlerExceptionBecomesPlain500) {
  start([](Request&, Response&) { throw std::runtime_error("secret detail"); });
  auto r = roundtrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 500);
  EXPECT_EQ(r.find("secret detail"), std::string::npos);
}

TEST_F(HttpServerTest, SlowHandlerDoesNotHoldUpOthers) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  start([gate](Request& req, Response& res) {
    if (req.path == "/slow") gate.wait();
    res.body = "done";
  });
  RawConn slow(port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(StatusOf(roundtrip("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
  release.set_value();
  EXPECT_EQ(StatusOf(slow.ReadResponse()), 200);
}

TEST_F(HttpServerTest, SlowHeadersAndIdleConnectionsAreClosed) {
  Limits l;
  l.header = 300ms;
  l.read = 600ms;
  start(echo(), l);
  RawConn partial(port());
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(partial.Closed(3s));
  RawConn idle(port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(StatusOf(idle.ReadResponse()), 200);
  EXPECT_TRUE(idle.Closed(3s));
}

TEST_F(HttpServerTest, LateAnswerIsDroppedAfterTheWriteLimit) {
  Limits l;
  l.write = 200ms;
  start(
      [](Request&, Response& res) {
        std::this_thread::sleep_for(500ms);
        res.body = "late";
      },
      l);
  RawConn c(port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadResponse(3s).empty());
}

TEST_F(HttpServerTest, ConnectionsFromOneAddressAreBounded) {
  Limits l;
  l.maxPerAddress = 4;
  start(echo(), l);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<RawConn>(port()));
    ASSERT_TRUE(conns.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(StatusOf(conns.back()->ReadResponse()), 200);
  }
  RawConn extra(port());
  EXPECT_TRUE(extra.Closed(3s));
  conns.pop_back();
  // A freed place is usable again (the close reaches the server asynchronously).
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    std::this_thread::sleep_for(20ms);
    status = StatusOf(roundtrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  EXPECT_EQ(status, 200);
}

// After an answer the worker that gave it reads the connection's next request itself;
// every rule of the I/O path holds there too, whether the request comes at once, in
// pieces slower than the worker waits, pipelined, refused, or with a large answer.
TEST_F(HttpServerTest, NextRequestOnAKeptAliveConnectionKeepsEveryRule) {
  Limits l;
  l.header = 400ms;
  l.idle = 10s;  // reading the large answer below takes the client a while
  l.maxBodyBytes = 1000;
  start(
      [](Request& req, Response& res) {
        res.Set("Content-Type", "text/plain");
        res.body = req.path == "/big" ? std::string(8 << 20, 'x')
                                      : req.method + " " + req.path + " " + req.body;
      },
      l);
  const std::string get = "GET /first HTTP/1.1\r\nHost: x\r\n\r\n";
  auto opened = [&](RawConn& c) {
    ASSERT_TRUE(c.Send(get));
    ASSERT_EQ(BodyOf(c.ReadResponse()), "GET /first ");
  };
  {
    SCOPED_TRACE("in pieces, slower than the worker waits");
    RawConn c(port());
    opened(c);
    ASSERT_TRUE(c.Send("POST /p HTTP/1.1\r\nHo"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.Send("st: x\r\nContent-Length: 5\r\n\r\nab"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.Send("cde"));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "POST /p abcde");
    ASSERT_TRUE(c.Send(get));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /first ");
  }
  {
    SCOPED_TRACE("pipelined");
    RawConn c(port());
    opened(c);
    ASSERT_TRUE(
        c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\n"
               "Content-Length: 2\r\n\r\nhiGET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /a ");
    EXPECT_EQ(BodyOf(c.ReadResponse()), "POST /b hi");
    EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /c ");
  }
  {
    SCOPED_TRACE("body over the limit");
    RawConn c(port());
    opened(c);
    ASSERT_TRUE(c.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n"));
    EXPECT_EQ(StatusOf(c.ReadResponse()), 413);
    EXPECT_TRUE(c.Closed(3s));
  }
  {
    SCOPED_TRACE("malformed");
    RawConn c(port());
    opened(c);
    ASSERT_TRUE(c.Send("NOT HTTP AT ALL\r\n\r\n"));
    EXPECT_EQ(StatusOf(c.ReadResponse()), 400);
  }
  {
    SCOPED_TRACE("expect 100-continue");
    RawConn c(port());
    opened(c);
    ASSERT_TRUE(
        c.Send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
               "Expect: 100-continue\r\n\r\n"));
    EXPECT_EQ(StatusOf(c.ReadResponse()), 100);
    ASSERT_TRUE(c.Send("ok"));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "POST /e ok");
  }
  {
    SCOPED_TRACE("headers never completed");
    RawConn c(port());
    opened(c);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost:"));
    EXPECT_TRUE(c.Closed(3s));
  }
  {
    SCOPED_TRACE("an answer larger than the socket takes at once");
    RawConn c(port());
    opened(c);
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(100ms);  // the send buffer fills; the I/O thread writes on
    EXPECT_EQ(BodyOf(c.ReadResponse()).size(), size_t{8} << 20);
    ASSERT_TRUE(c.Send(get));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "GET /first ");
  }
}

// A gate a handler waits on until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST_F(HttpServerTest, WhenEveryConnectionIsInAHandlerANewOneIsServedOnceOneFrees) {
  Limits l;
  l.maxConnections = 2;
  auto gate = std::make_shared<Gate>();
  start(
      [gate](Request& req, Response& res) {
        if (req.path == "/hold") gate->opened.wait();
        res.body = "done";
      },
      l);
  RawConn a(port()), b(port());
  ASSERT_TRUE(a.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // both reach their handler
  RawConn late(port());                // waits in the listen queue: the listener is paused
  ASSERT_TRUE(late.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(late.ReadResponse(300ms).empty());
  gate->open.set_value();
  EXPECT_EQ(StatusOf(a.ReadResponse()), 200);
  EXPECT_EQ(StatusOf(b.ReadResponse()), 200);
  EXPECT_EQ(StatusOf(late.ReadResponse()), 200);
  // And the service goes on: the idlest kept-alive connection makes room each time.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(StatusOf(roundtrip("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
}

TEST_F(HttpServerTest, WhenFullTheConnectionIdleLongestMakesRoom) {
  Limits l;
  l.maxConnections = 3;
  start(echo(), l);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConn a(port()), b(port()), c(port());
  for (auto* conn : {&a, &b, &c}) {
    ASSERT_TRUE(conn->Send(get));
    ASSERT_EQ(StatusOf(conn->ReadResponse()), 200);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(a.Send(get));  // a is busy again: now b has waited longest
  ASSERT_EQ(StatusOf(a.ReadResponse()), 200);
  RawConn d(port());
  ASSERT_TRUE(d.Send(get));
  EXPECT_EQ(StatusOf(d.ReadResponse()), 200);
  EXPECT_TRUE(b.Closed(3s));
  for (auto* conn : {&a, &c}) {
    ASSERT_TRUE(conn->Send(get));
    EXPECT_EQ(StatusOf(conn->ReadResponse()), 200);
  }
}

TEST_F(HttpServerTest, ConnectionsThatSendNothingOrOnlyPartOfTheirHeadersAreIdleToo) {
  Limits l;
  l.maxConnections = 2;
  start(echo(), l);
  RawConn silent(port());
  std::this_thread::sleep_for(20ms);
  RawConn slow(port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(20ms);
  RawConn first(port());
  ASSERT_TRUE(first.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(StatusOf(first.ReadResponse()), 200);
  EXPECT_TRUE(silent.Closed(3s));
  // Now the half-sent headers have waited longer than the kept-alive connection.
  RawConn second(port());
  ASSERT_TRUE(second.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(StatusOf(second.ReadResponse()), 200);
  EXPECT_TRUE(slow.Closed(3s));
}

TEST_F(HttpServerTest, WhenFullABodyComingTooSlowlyMakesRoom) {
  Limits l;
  l.maxConnections = 1;
  start(echo(), l);
  RawConn slow(port());
  ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  std::this_thread::sleep_for(100ms);  // its headers are in: it is busy now, not idle
  RawConn fresh(port());               // waits: the body has been coming for less than 2 s
  ASSERT_TRUE(fresh.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(fresh.ReadResponse(500ms).empty());
  EXPECT_EQ(StatusOf(fresh.ReadResponse(5s)), 200);
  EXPECT_TRUE(slow.Closed(3s));
}

TEST_F(HttpServerTest, BodyOverTheLimitIsRefusedBeforeItIsSent) {
  Limits l;
  l.maxBodyBytes = 64 * 1024;
  std::atomic<int> calls{0};
  start(
      [&calls](Request& req, Response& res) {
        ++calls;
        res.body = std::to_string(req.body.size());
      },
      l);
  {
    RawConn c(port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n"));
    auto r = c.ReadResponse();  // no byte of the body was sent
    EXPECT_EQ(StatusOf(r), 413);
    EXPECT_TRUE(c.Closed(3s));
  }
  {
    RawConn c(port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" +
                       std::string(65536, 'a')));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "65536");
  }
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpServerTest, LargeBodiesUnderWayShareABudgetAndSmallOnesAlwaysGoOn) {
  Limits l;
  l.maxLargeBodyBytes = 20000;
  start(echo(), l);
  auto post = [](size_t n) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  RawConn a(port()), b(port());
  ASSERT_TRUE(a.Send(post(12000) + "abc"));  // under way: holds 12000 of the budget
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(b.Send(post(12000)));
  EXPECT_EQ(StatusOf(b.ReadResponse()), 503);
  EXPECT_EQ(BodyOf(roundtrip(post(100) + std::string(100, 'x'))), "POST / 100");
  ASSERT_TRUE(a.Send(std::string(12000 - 3, 'x')));
  EXPECT_EQ(BodyOf(a.ReadResponse()), "POST / 12000");
  // Its share came back with its end.
  EXPECT_EQ(BodyOf(roundtrip(post(12000) + std::string(12000, 'x'))), "POST / 12000");
}

TEST_F(HttpServerTest, HeaderCheckRefusesBeforeTheBodyAndTheBodyHasADeadline) {
  Limits l;
  l.body = 300ms;
  l.headerCheck = [](const Request& head) -> std::optional<Response> {
    if (head.Header("X-Key") == "right") return std::nullopt;
    Response res;
    PlainError(res, 401, "no key");
    return res;
  };
  std::atomic<int> calls{0};
  start(
      [&calls](Request& req, Response& res) {
        ++calls;
        res.body = req.body;
      },
      l);
  {
    SCOPED_TRACE("refused with the body still to come");
    RawConn c(port());
    ASSERT_TRUE(
        c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
               "Expect: 100-continue\r\n\r\n"));
    auto r = c.ReadResponse();
    EXPECT_EQ(StatusOf(r), 401);
    EXPECT_EQ(BodyOf(r), "no key\n");
    EXPECT_TRUE(c.Closed(3s));
  }
  {
    SCOPED_TRACE("a kept-alive connection's next request is checked too");
    RawConn c(port());
    ASSERT_TRUE(
        c.Send("POST / HTTP/1.1\r\nHost: x\r\nX-Key: right\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_EQ(BodyOf(c.ReadResponse()), "ok");
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n"));
    EXPECT_EQ(StatusOf(c.ReadResponse()), 401);
    EXPECT_TRUE(c.Closed(3s));
  }
  {
    SCOPED_TRACE("allowed, but the body comes too slowly");
    RawConn c(port());
    ASSERT_TRUE(
        c.Send("POST / HTTP/1.1\r\nHost: x\r\nX-Key: right\r\nContent-Length: 10\r\n\r\nab"));
    EXPECT_TRUE(c.Closed(3s));
  }
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpServerTest, FailedThreadStartIsAnswered503AndTheServiceGoesOn) {
  auto fail = std::make_shared<std::atomic<bool>>(true);
  Limits l;
  l.startThread = [fail](std::function<void()> run) {
    if (*fail)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(run));
  };
  start(echo(), l);
  auto r = roundtrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(r), 503);
  *fail = false;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(StatusOf(roundtrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n")), 200);
  srv->Stop();  // the failed start left no thread counted, so this returns
}

TEST_F(HttpServerTest, HandlerExceptionIsLoggedWithItsRoute) {
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  Limits l;
  l.log = [lines, mu](const std::string& line) {
    std::lock_guard lk(*mu);
    lines->push_back(line);
  };
  start([](Request&, Response&) { throw std::runtime_error("secret detail"); }, l);
  EXPECT_EQ(StatusOf(roundtrip("POST /api/x%0Ay HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")),
            500);
  srv->Stop();
  std::lock_guard lk(*mu);
  ASSERT_EQ(lines->size(), 1u);
  // The decoded line feed of the path cannot start a line of its own.
  EXPECT_EQ((*lines)[0], "http: handler for POST /api/x?y failed: secret detail");
}

// Stop while every kind of work is under way: a kept-alive idle connection, headers and
// a body half sent, handlers running, pipelined requests and a client still connecting.
// Under the sanitizers this shows any thread that reaches the service after Stop.
TEST_F(HttpServerTest, StopWhileReadsHandlersAndKeptAliveConnectionsAreInFlight) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Limits l;
    std::atomic<int> running{0};
    start(
        [&running, round](Request& req, Response& res) {
          ++running;
          std::this_thread::sleep_for(
              std::chrono::milliseconds(req.path == "/slow" ? 5 + round % 7 : 0));
          res.body = std::string(req.path == "/big" ? 1 << 20 : 10, 'x');
          --running;
        },
        l);
    auto p = port();
    RawConn idle(p), header(p), body(p), slow1(p), slow2(p), piped(p), big(p);
    ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(StatusOf(idle.ReadResponse()), 200);
    ASSERT_TRUE(header.Send("GET / HTTP/1.1\r\nHo"));
    ASSERT_TRUE(body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
    ASSERT_TRUE(slow1.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(
        slow2.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string many;
    for (int i = 0; i < 20; ++i) many += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(piped.Send(many));
    ASSERT_TRUE(big.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));  // never read: the write waits
    std::atomic<bool> done{false};
    std::thread client([p, &done] {
      while (!done) {
        RawConn c(p);
        if (!c.ok() || !c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        (void)c.ReadResponse(50ms);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    auto stopped = std::async(std::launch::async, [this] { srv->Stop(); });
    // A hang, not a speed: every handler here ends within milliseconds.
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    done = true;
    client.join();
    EXPECT_EQ(running, 0);
    for (auto* c : {&idle, &header, &body, &slow1, &piped}) EXPECT_TRUE(c->Closed(3s));
    srv.reset();
  }
}

// Stop waits for a handler that is still running, however long it takes, and refuses what
// comes after it: what the handlers use may go as soon as it returns. The handler here
// waits for the cancel hook, as a scan being typed waits for the next keystroke.
TEST_F(HttpServerTest, StopReturnsOnlyAfterTheRunningHandlerReturned) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<std::promise<void>>();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  Limits l;
  l.onStop = [gate] { gate->open.set_value(); };
  start(
      [gate, entered, returned, calls](Request&, Response& res) {
        if (++*calls > 1) return;
        entered->set_value();
        gate->opened.wait();
        // Still at work after it was let go: a Stop that did not wait would be back by now.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        res.body = "late";  // dropped with the connection
        *returned = true;
      },
      l);
  RawConn c(port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered->get_future().wait();
  srv->Stop();
  EXPECT_TRUE(returned->load());
  EXPECT_TRUE(c.Closed(3s));
  RawConn after(port());
  if (after.ok()) {
    // Connected before the listener closed its queue, at most: never answered.
    (void)after.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(after.Closed(3s));
  }
  EXPECT_EQ(calls->load(), 1);
  srv.reset();
}

// A handler blocked when Stop begins keeps it waiting until it is let go, never less.
TEST_F(HttpServerTest, StopWaitsForAHandlerLetGoOnlyAfterStopBegan) {
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<std::promise<void>>();
  auto stopping = std::make_shared<std::promise<void>>();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  Limits l;
  l.onStop = [stopping] { stopping->set_value(); };
  start(
      [gate, entered, returned](Request&, Response&) {
        entered->set_value();
        gate->opened.wait();
        *returned = true;
      },
      l);
  RawConn c(port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered->get_future().wait();
  std::atomic<bool> stopReturned{false};
  bool handlerDoneAtStop = false;
  std::thread stopper([&] {
    srv->Stop();
    handlerDoneAtStop = returned->load();
    stopReturned = true;
  });
  stopping->get_future().wait();
  EXPECT_FALSE(stopReturned.load());  // the handler is still blocked, so Stop is too
  gate->open.set_value();
  stopper.join();
  EXPECT_TRUE(handlerDoneAtStop);
}

TEST_F(HttpServerTest, TakenPortIsAnError) {
  start(echo());
  auto again = Server::Listen("127.0.0.1", port(), echo(), {});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message.find("address already in use"), std::string::npos)
      << again.error().message;
}

TEST(RouterTest, RoutesAsAStockRouter) {
  Router r;
  auto named = [](std::string name) {
    return [name](Request&, Response& res) { res.body = name; };
  };
  r.Handle("GET", "/api/hello", named("hello"));
  r.Handle("POST", "/api/pair", named("pair"));
  r.Handle("GET", "/api/pair/{id}", named("status"));
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  };
  std::vector<Case> cases = {
      {"GET", "/api/hello", 200, "hello", ""},
      {"HEAD", "/api/hello", 200, "hello", ""},
      {"POST", "/api/hello", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/api/pair", 405, "Method Not Allowed\n", "POST"},
      {"GET", "/api/pair/abc", 200, "status", ""},
      {"GET", "/api/pair/", 404, "404 page not found\n", ""},
      {"GET", "/api/pair/a/b", 404, "404 page not found\n", ""},
      {"GET", "/api/hello/", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Get("Allow"), c.allow);
  }
  EXPECT_EQ(Router::PathValue("/api/pair/{id}", "/api/pair/xyz", "id"), "xyz");
}

}  // namespace
}  // namespace tl::http
