// The phone listener on its own, over real sockets: a port held by the test makes its start
// fail; the retry's tries are made by the test (its own thread waits an hour between them).
#include "app/phones.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/fakes.h"
#include "base/file.h"
#include "base/strformat.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace tl::app {
namespace {

using namespace std::chrono_literals;
using testing::PortHolder;

// Why `listener` does not listen, or "".
std::string errorText(const PhoneListener& listener) {
  auto listening = listener.Listening();
  return listening ? std::string() : listening.error().message;
}

class PhoneListenerTest : public ::testing::Test {
 protected:
  std::string lanError() { return errorText(phones); }
  // How often `line` is in the log.
  size_t logged(const std::string& line) {
    auto text = ReadFile(dir.file("tallowin.log"));
    if (!text) return 0;
    size_t n = 0;
    for (size_t at = text->find(line); at != std::string::npos; at = text->find(line, at + 1)) ++n;
    return n;
  }
  // The status of a request to the phone service at `port`.
  static int answer(int port) {
    tl::testing::RawConn conn(static_cast<uint16_t>(port));
    if (!conn.ok() || !conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return 0;
    return tl::testing::StatusOf(conn.ReadResponse());
  }

  tl::testing::TempDir dir;
  Logger log{dir.file("tallowin.log")};
  PhoneListener phones{[](http::Request&, http::Response& res) { res.status = 204; }, log, 1h};
};

// The port is taken at the start: the start goes on, the cause is kept for the status line
// and logged once, and a try while it is still taken changes nothing; once it is free the
// next try listens there, says so in the log, and phones reach the service.
TEST_F(PhoneListenerTest, AFailedListenIsKeptAndTheNextTryAfterThePortIsFreedListens) {
  auto taken = std::make_unique<PortHolder>("0.0.0.0", 0);
  ASSERT_TRUE(taken->ok());
  const int port = taken->port();
  const std::string cause = StrFormat("listen tcp 0.0.0.0:%d: bind: address already in use", port);

  EXPECT_EQ(phones.Start(port, http::Limits{}), port);
  EXPECT_EQ(lanError(), cause);
  EXPECT_EQ(phones.Port(), 0);
  EXPECT_EQ(logged(StrFormat("LAN listener on %d: ", port) + cause + "\n"), 1u);

  EXPECT_FALSE(phones.TryAgain());
  EXPECT_EQ(lanError(), cause);
  EXPECT_EQ(logged("LAN listener on"), 1u);  // a failed try is not logged again

  taken.reset();
  EXPECT_TRUE(phones.TryAgain());
  EXPECT_EQ(lanError(), "");
  EXPECT_EQ(phones.Port(), port);
  EXPECT_EQ(answer(port), 204);
  EXPECT_TRUE(phones.TryAgain());  // listening: nothing to try
  EXPECT_EQ(logged(StrFormat("LAN listener on %d: listening now", port)), 1u);
  PortHolder again("0.0.0.0", port);
  EXPECT_FALSE(again.ok());  // the port is the service's now
}

// Stop returns at once though the retry thread waits an hour for its next try; it ends the
// service (the port is free again) and every later try. Stopping again does nothing.
TEST_F(PhoneListenerTest, StopEndsTheTriesAndTheServiceAndJoinsTheRetryThread) {
  struct Case {
    const char* name;
    bool taken;  // the start fails, so the retry thread runs
  };
  for (const Case c : {Case{"listening", false}, Case{"trying again", true}}) {
    SCOPED_TRACE(c.name);
    tl::testing::TempDir own;
    Logger caseLog(own.file("tallowin.log"));
    PhoneListener listener([](http::Request&, http::Response& res) { res.status = 204; }, caseLog,
                           1h);
    EXPECT_FALSE(listener.TryAgain());  // not started: no try opens anything
    auto holder = std::make_unique<PortHolder>("0.0.0.0", 0);
    ASSERT_TRUE(holder->ok());
    int port = holder->port();
    if (!c.taken) holder.reset();
    EXPECT_EQ(listener.Start(port, http::Limits{}), port);
    EXPECT_EQ(listener.Port(), c.taken ? 0 : port);
    holder.reset();

    listener.Stop();
    EXPECT_EQ(listener.Port(), 0);
    EXPECT_EQ(errorText(listener).empty(), !c.taken);
    EXPECT_FALSE(listener.TryAgain());  // the port is free, but stopped means stopped
    EXPECT_EQ(listener.Port(), 0);
    PortHolder free("0.0.0.0", port);
    EXPECT_TRUE(free.ok());
    listener.Stop();
  }
}

}  // namespace
}  // namespace tl::app
