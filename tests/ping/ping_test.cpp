/*
 * Checks the usage-count message, its HTTP delivery and the rule that an event is delivered once.
 * Record ignores unknown events and those switched off by setting or environment, sends the others
 * through a callback and, after a success, notes the event in the configuration's Pinged list.
 * Once keeps the busy state in memory while the store keeps the note on disk, so a failed send can
 * be repeated and a delivered event stays delivered after a restart. The tests talk to a local
 * HTTP server, and the RecordTest fixture adds a real store in a temporary folder.
 */
#include "ping/ping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "config/config.h"
#include "update/test_http_server.h"

namespace tl::ping {
namespace {

using ::testing::ElementsAre;
using testing::HttpReply;
using testing::HttpRequest;
using ::testing::IsEmpty;
using testing::Reply;
using testing::TestHttpServer;

// These values reach the wire as v, ch and os, in that order; SendsOnceAndNotesIt compares them.
const Product kProduct{"1.0.2", "web", "macos"};

TEST(Ping, BuildSettingsAndEvents) {
  EXPECT_EQ(URL(), "https://brindlework.com/api/ping");
  EXPECT_TRUE(IsEvent("install"));
  EXPECT_TRUE(IsEvent("paired"));
  // The match is exact: other case, a trailing space or a mere prefix of a known event does not
  // count.
  for (const char* e : {"", "Install", "paired ", "pair", "scan"}) EXPECT_FALSE(IsEvent(e)) << e;
}

TEST(Ping, IDOfAKnownSecret) {
  // Computed independently: openssl dgst -sha256 -hmac <secret> over "TallowinPC/ping/v1".
  const std::string secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // 32 hex digits are 16 bytes, half of a SHA-256 result.
  EXPECT_EQ(ID(secret), "cf612268a07d8c9668d94011b287632e");
  EXPECT_EQ(ID(secret), ID(secret));
  EXPECT_NE(ID(secret), ID("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100"));
}

TEST(Ping, MessageBytesOnTheWire) {
  HttpReply reply = Reply(204);
  TestHttpServer server([&](const HttpRequest&) { return reply; });
  // The fields are filled in the order id, event, version, channel, system, while the encoded keys
  // stand in alphabetical order. The expected text therefore fixes both the mapping and the exact
  // bytes.
  Message m{"cf612268a07d8c9668d94011b287632e", "install", "1.0.2", "web", "macos"};
  const std::string want =
      R"({"ch":"web","e":"install","id":"cfb4120da35825226c9740c3c0802f27","os":"macos","v":"1.0.2"})";
  EXPECT_EQ(Encode(m), want);

  EXPECT_TRUE(Send(m, server.URL("/api/ping")));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/ping");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, want);
}

TEST(Ping, SendStatuses) {
  // The handler reads this by reference, so assigning a new reply between sends changes the next
  // answer. Send has returned by then, so no request is still using the old one.
  HttpReply reply;
  TestHttpServer server([&](const HttpRequest&) { return reply; });
  Message m{"0123456789abcdef0123456789abcdef", "paired", "1.0.2", "web", "macos"};
  // Statuses from 200 to 299 succeed. A 302 is a failure like 404 and 500, and the message carries
  // the event and the status.
  struct Case {
    int status;
    std::string want;  // empty: success
  } cases[] = {
      {200, ""},
      {204, ""},
      {299, ""},
      {302, "ping paired: HTTP 302"},
      {404, "ping paired: HTTP 404"},
      {500, "ping paired: HTTP 500"},
  };
  for (const auto& c : cases) {
    reply = Reply(c.status, "{}");
    auto err = Send(m, server.URL("/api/ping"));
    // Despite its name, err is true on success; error() may be read only in the other case.
    EXPECT_EQ(err ? std::string() : err.error().message, c.want) << c.status;
  }
  // The answer's body is not read, however long it is.
  reply = Reply(200, std::string(4 << 20, 'x'));
  EXPECT_TRUE(Send(m, server.URL("/api/ping")));
}

TEST(Ping, SendTransportFailure) {
  uint16_t port;
  {
    // The inner scope destroys the server before Send runs, which leaves a port number where
    // nothing is expected to listen.
    TestHttpServer gone([](const HttpRequest&) { return Reply(204); });
    port = gone.Port();
  }
  auto err = Send(Message{"id", "install", "1.0.2", "web", "macos"},
                  "http://127.0.0.1:" + std::to_string(port) + "/api/ping");
  ASSERT_FALSE(err);
  // The first letter is left out so that both Connect and connect match.
  EXPECT_THAT(err.error().message, ::testing::HasSubstr("onnect"));
}

TEST(Once, SendsUntilNotedAndRetriesAfterAFailure) {
  Once once;
  bool noted = false;
  int sends = 0;
  Result<void> result = std::unexpected(Error("down"));
  // Do takes the event, a check whether it is already noted, the send and the note. The first run
  // sends and fails, the second sends and notes, the third finds the note and succeeds without
  // sending, so sends ends at 2.
  auto run = [&] {
    return once.Do(
        "paired", [&] { return noted; },
        [&]() -> Result<void> {
          ++sends;
          return result;
        },
        [&] { noted = true; });
  };
  auto sent = run();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "down");
  EXPECT_FALSE(noted);
  result = {};
  EXPECT_TRUE(run());  // a failed send left the event free to try again
  EXPECT_TRUE(noted);
  EXPECT_TRUE(run());
  EXPECT_EQ(sends, 2);
}

TEST(Once, ItsCallbacksMayUseTheGuardAgain) {
  // The check, the send and the note run without the guard's lock: each may start another
  // event through the same guard, or take a lock of its own, without waiting for itself.
  Once once;
  std::vector<std::string> calls;
  // Its check returns false each time, so install runs afresh on all three calls. That works only
  // if Do clears the busy mark when it ends.
  auto inner = [&](const std::string& from) {
    auto sent = once.Do(
        "install",
        [&] {
          calls.push_back(from + ": check install");
          return false;
        },
        [&]() -> Result<void> { return {}; }, [] {});
    EXPECT_TRUE(sent);
  };
  auto sent = once.Do(
      "paired",
      [&] {
        inner("check");
        // The event being done is marked busy meanwhile: a second call leaves it alone.
        EXPECT_TRUE(once.Do(
            "paired",
            [&] {
              calls.push_back("checked twice");
              return false;
            },
            []() -> Result<void> { return std::unexpected(Error("sent twice")); }, [] {}));
        return false;
      },
      [&]() -> Result<void> {
        inner("send");
        return {};
      },
      [&] { inner("note"); });
  EXPECT_TRUE(sent);
  // The text "checked twice" is absent: a second Do for a busy event returns success before
  // calling its check.
  EXPECT_EQ(calls, (std::vector<std::string>{"check: check install", "send: check install",
                                             "note: check install"}));
}

// A real configuration in a temporary folder and a real usage-count server on 127.0.0.1.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tl-ping-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto loaded = config::Store::Load(dir);
    ASSERT_TRUE(loaded) << loaded.error().message;
    store = std::move(loaded->store);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Supplies Record's callbacks from the fixture. They lock mu because some tests call this from
  // several threads at once.
  void record(std::string_view event) {
    Record(
        event, once, *store, kProduct,
        [this](const Message& m) { return Send(m, server.URL("/api/ping")); },
        [this](std::string line) {
          std::lock_guard lock(mu);
          logs.push_back(std::move(line));
        },
        [this](const std::string& name) -> std::optional<std::string> {
          std::lock_guard lock(mu);
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
  }
  // `pinged` as it is on disk.
  std::vector<std::string> pingedOnDisk() {
    // Reads the file again instead of asking the store, so a note held only in memory is noticed.
    // The word returned for a file that does not decode matches none of the expected lists.
    auto text = ReadFile(store->Path());
    EXPECT_TRUE(text);
    auto f = config::Decode(*text);
    EXPECT_TRUE(f);
    return f ? f->Pinged : std::vector<std::string>{"unreadable"};
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }

  std::string dir;
  std::unique_ptr<config::Store> store;
  Once once;
  std::mutex mu;
  std::vector<std::string> logs;
  std::map<std::string, std::string> env;
  // Looked up on each request, so a test can replace it while the server runs. Members are
  // destroyed in reverse order: the server, declared last, goes first, while the handler still
  // exists.
  std::function<HttpReply(const HttpRequest&)> handler = [](const HttpRequest&) {
    return Reply(204);
  };
  TestHttpServer server{[this](const HttpRequest& r) { return handler(r); }};
};

TEST_F(RecordTest, SendsOnceAndNotesIt) {
  record("install");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            Encode(Message{ID(store->Get().Secret), "install", "1.0.2", "web", "macos"}));
  EXPECT_THAT(store->Get().Pinged, ElementsAre("install"));
  EXPECT_THAT(pingedOnDisk(), ElementsAre("install"));

  record("install");
  record("paired");
  record("paired");
  EXPECT_EQ(server.Count(), 2u);
  EXPECT_THAT(pingedOnDisk(), ElementsAre("install", "paired"));
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(RecordTest, NoteSurvivesARestart) {
  record("paired");
  auto again = config::Store::Load(dir);
  ASSERT_TRUE(again);
  // A new Once and a second store share no memory with the first recording, so the note on disk is
  // what holds back another request.
  Once fresh;
  Record(
      "paired", fresh, *again->store, kProduct,
      [this](const Message& m) { return Send(m, server.URL("/api/ping")); },
      [this](std::string line) { logs.push_back(std::move(line)); },
      [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(server.Count(), 1u);
}

TEST_F(RecordTest, FailedSendIsLoggedAndNotNoted) {
  handler = [](const HttpRequest&) { return Reply(500); };
  record("paired");
  EXPECT_EQ(server.Count(), 1u);
  EXPECT_THAT(logLines(), ElementsAre("usage count paired not sent: ping paired: HTTP 500"));
  EXPECT_THAT(store->Get().Pinged, IsEmpty());
  EXPECT_THAT(pingedOnDisk(), IsEmpty());

  // Not noted, so the next recording tries again.
  handler = [](const HttpRequest&) { return Reply(204); };
  record("paired");
  EXPECT_EQ(server.Count(), 2u);
  EXPECT_THAT(pingedOnDisk(), ElementsAre("paired"));
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(RecordTest, TransportFailureIsLogged) {
  uint16_t port;
  {
    TestHttpServer gone([](const HttpRequest&) { return Reply(204); });
    port = gone.Port();
  }
  Record(
      "install", once, *store, kProduct,
      [&](const Message& m) {
        return Send(m, "http://127.0.0.1:" + std::to_string(port) + "/api/ping");
      },
      [this](std::string line) { logs.push_back(std::move(line)); },
      [](const std::string&) { return std::nullopt; });
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("usage count install not sent: "));
  // The rest of the line is the transport's own wording, so the test asks only that something
  // follows the prefix.
  EXPECT_GT(lines[0].size(), std::string("usage count install not sent: ").size());
  EXPECT_THAT(store->Get().Pinged, IsEmpty());
}

TEST_F(RecordTest, TwoRecordingsAtOnceSendOneMessage) {
  // arrived tells the test that the first request is inside the handler, and release lets it
  // finish. Without that wait, the second recording could start first and be the one that sends.
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls = 0;
  handler = [&](const HttpRequest&) {
    // Only the first request sets the promise, since set_value throws when called twice. A second
    // request would be answered at once and show as a count of 2 instead of blocking the test.
    if (calls++ == 0) {
      arrived.set_value();
      released.wait();  // hold the first send open while the second recording runs
    }
    return Reply(204);
  };
  std::thread first([&] { record("paired"); });
  arrived.get_future().wait();
  record("paired");  // returns at once: the same event is being sent
  EXPECT_EQ(server.Count(), 1u);
  // The note is written after a successful answer, so it must be absent while the first request is
  // still open.
  EXPECT_THAT(store->Get().Pinged, IsEmpty());
  release.set_value();
  first.join();

  record("paired");
  EXPECT_EQ(server.Count(), 1u);
  EXPECT_THAT(pingedOnDisk(), ElementsAre("paired"));
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(RecordTest, ManyRecordingsAtOnceSendOnePerEvent) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] { record(i % 2 ? "install" : "paired"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.Count(), 2u);
  // Four threads record each event; the late ones find it busy or already noted and send nothing.
  // Which event is noted first varies, hence the sort.
  auto pinged = store->Get().Pinged;
  std::sort(pinged.begin(), pinged.end());
  EXPECT_THAT(pinged, ElementsAre("install", "paired"));
}

TEST_F(RecordTest, UsageCountsOffSendsNothing) {
  ASSERT_TRUE(store->Update([](config::File& f) { f.settings.UsageCounts = false; }));
  record("install");
  record("paired");
  EXPECT_EQ(server.Count(), 0u);
  // Nothing is noted either, so switched-off events are not mistaken for delivered ones.
  EXPECT_THAT(pingedOnDisk(), IsEmpty());
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(RecordTest, NoPingVariable) {
  env["TALLOWIN_NO_PING"] = "1";
  record("install");
  env["TALLOWIN_NO_PING"] = "no";  // any non-empty value
  record("paired");
  EXPECT_EQ(server.Count(), 0u);
  EXPECT_THAT(pingedOnDisk(), IsEmpty());

  env["TALLOWIN_NO_PING"] = "";  // empty counts as unset
  record("install");
  // The install held back above was not noted, so it is still due and goes out now.
  EXPECT_EQ(server.Count(), 1u);
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(RecordTest, NoPingFromTheProcessEnvironment) {
  ASSERT_EQ(setenv("TALLOWIN_NO_PING", "1", 1), 0);
  // Leaves out the lookup argument, so Record uses its default, which must see the process
  // environment.
  Record(
      "install", once, *store, kProduct,
      [this](const Message& m) { return Send(m, server.URL("/api/ping")); },
      [this](std::string line) { logs.push_back(std::move(line)); });
  // Removed before the check so that later tests in this process do not inherit it.
  unsetenv("TALLOWIN_NO_PING");
  EXPECT_EQ(server.Count(), 0u);
}

TEST_F(RecordTest, UnknownEventIgnoredWithoutALogLine) {
  // With a failing server, an unknown event that was sent would also leave a log line, so two
  // checks would notice it.
  handler = [](const HttpRequest&) { return Reply(500); };
  for (const char* e : {"pair", "Install", "", "uninstall"}) record(e);
  EXPECT_EQ(server.Count(), 0u);
  EXPECT_THAT(logLines(), IsEmpty());
  EXPECT_THAT(pingedOnDisk(), IsEmpty());
}

}  // namespace
}  // namespace tl::ping
