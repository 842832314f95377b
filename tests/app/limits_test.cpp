// The limits of both services as the started program sets them, seen over real sockets on
// 127.0.0.1: the frame's own tests choose their limits, so only these show the program's.
// Each limit is met at the last value allowed and the first one refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_access.h"
#include "app/fakes.h"
#include "base/strformat.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace tl::app {
namespace {

using namespace std::chrono_literals;
using Inside = AppTestAccess;
using tl::testing::RawConn;
using tl::testing::StatusOf;

// A request the phone service answers at once without a body (the router's 405 needs the
// body read first, which shows that it was allowed).
const std::string kHello = "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string postHead(size_t length, bool expectContinue = false) {
  return StrFormat("POST /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %zu\r\n%s\r\n",
                   length, expectContinue ? "Expect: 100-continue\r\n" : "");
}

class ServiceLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    rec.wire(o);
    o.localPort = 0;
    o.lanPort = 0;
    auto made = App::New(dir.path(), std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    app = std::move(*made);
    ASSERT_TRUE(app->Start());
    lan = Inside::LANPort(*app);
    ASSERT_NE(lan, 0);
    const std::string url = app->URL(), prefix = "http://127.0.0.1:";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    page = static_cast<uint16_t>(std::stoi(url.substr(prefix.size())));
  }

  // A connection from loopback address `from` to `port`; null where the system answers only
  // for 127.0.0.1 (macOS without aliases), and the test then skips.
  std::unique_ptr<RawConn> connect(uint16_t port, const std::string& from = "127.0.0.1") {
    auto c = std::make_unique<RawConn>(port, from.c_str());
    if (!c->ok()) return nullptr;
    return c;
  }

  tl::testing::TempDir dir;
  testing::Recorder rec;
  std::unique_ptr<App> app;
  uint16_t lan = 0, page = 0;
};

#define CONNECT_OR_SKIP(var, port, from) \
  auto var = connect(port, from);        \
  if (!var) GTEST_SKIP() << "cannot connect from " << (from) << " to 127.0.0.1"

// A phone needs one or two connections; the ninth from one address is closed unanswered,
// while another address still gets in.
TEST_F(ServiceLimitsTest, PhoneServiceTakesEightConnectionsFromOneAddress) {
  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i + 1);
    open.push_back(std::make_unique<RawConn>(lan));
    ASSERT_TRUE(open.back()->Send(kHello));
    ASSERT_EQ(StatusOf(open.back()->ReadResponse()), 200);
  }
  RawConn ninth(lan);
  (void)ninth.Send(kHello);  // may fail once the close is in
  EXPECT_EQ(StatusOf(ninth.ReadResponse(3s)), 0) << "the ninth connection was served";
  EXPECT_TRUE(ninth.Closed(3s));
  CONNECT_OR_SKIP(other, lan, "127.0.0.2");
  ASSERT_TRUE(other->Send(kHello));
  EXPECT_EQ(StatusOf(other->ReadResponse()), 200);
}

TEST_F(ServiceLimitsTest, PhoneServiceReadsBodiesUpTo64KiB) {
  RawConn over(lan);
  ASSERT_TRUE(over.Send(postHead(65537)));
  EXPECT_EQ(StatusOf(over.ReadResponse()), 413);
  RawConn most(lan);
  ASSERT_TRUE(most.Send(postHead(65536) + std::string(65536, 'x')));
  EXPECT_EQ(StatusOf(most.ReadResponse()), 405);  // read whole, then routed
}

// Bodies over 4 KiB hold their declared length of a 1 MiB budget until they are handled.
// "100 Continue" comes once a body's share is taken, so each step below starts after the
// one before has its share; a refusal comes instead of it.
TEST_F(ServiceLimitsTest, PhoneServiceHoldsAtMostOneMiBOfLargeBodies) {
  const char* from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};  // 8 a peer
  std::vector<std::unique_ptr<RawConn>> held;
  auto next = [&]() -> RawConn* {
    auto c = connect(lan, from[held.size() / 8]);
    if (!c) return nullptr;
    held.push_back(std::move(c));
    return held.back().get();
  };
  const size_t kBudget = 1024 * 1024;
  size_t taken = 0;
  // 15 of the largest, and one that leaves 4098 bytes.
  for (size_t length : std::vector<size_t>(15, 65536)) {
    RawConn* c = next();
    if (!c) GTEST_SKIP() << "cannot connect from 127.0.0.2 to 127.0.0.1";
    ASSERT_TRUE(c->Send(postHead(length, true)));
    ASSERT_EQ(StatusOf(c->ReadResponse()), 100) << "after " << taken << " bytes";
    taken += length;
  }
  RawConn* c = next();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(postHead(kBudget - 4098 - taken, true)));
  ASSERT_EQ(StatusOf(c->ReadResponse()), 100);
  {
    SCOPED_TRACE("one byte over the budget");
    RawConn* over = next();
    ASSERT_TRUE(over);
    ASSERT_TRUE(over->Send(postHead(4099, true)));
    EXPECT_EQ(StatusOf(over->ReadResponse()), 503);
  }
  {
    SCOPED_TRACE("the budget's last byte");
    RawConn* last = next();
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->Send(postHead(4098, true)));
    EXPECT_EQ(StatusOf(last->ReadResponse()), 100);
  }
  // A phone's small body always goes on.
  RawConn small(lan, "127.0.0.4");
  if (small.ok()) {
    ASSERT_TRUE(small.Send(postHead(4096) + std::string(4096, 'x')));
    EXPECT_EQ(StatusOf(small.ReadResponse()), 405);
  }
}

// 128 connections at once: all stay open; the 129th makes room by closing one of them, the
// one idle longest (after a second, inside the service), and the other 127 stay.
TEST_F(ServiceLimitsTest, PhoneServiceKeeps128ConnectionsOpen) {
  std::vector<std::unique_ptr<RawConn>> open;
  for (int peer = 1; peer <= 16; ++peer) {
    for (int i = 0; i < 8; ++i) {
      std::string from = StrFormat("127.0.0.%d", peer);
      CONNECT_OR_SKIP(c, lan, from);
      ASSERT_TRUE(c->Send(kHello));
      ASSERT_EQ(StatusOf(c->ReadResponse()), 200) << "connection " << open.size() + 1;
      open.push_back(std::move(c));
    }
  }
  // Each is still served: none was closed to make room for a later one.
  for (size_t i = 0; i < open.size(); ++i) {
    ASSERT_TRUE(open[i]->Send(kHello)) << "connection " << i + 1;
    ASSERT_EQ(StatusOf(open[i]->ReadResponse()), 200) << "connection " << i + 1 << " was closed";
  }
  CONNECT_OR_SKIP(extra, lan, "127.0.0.17");
  ASSERT_TRUE(extra->Send(kHello));
  EXPECT_EQ(StatusOf(extra->ReadResponse()), 200);
  // Its place was made before it was let in, so one earlier connection is closed now.
  size_t served = 0;
  for (auto& c : open) {
    if (c->Send(kHello) && StatusOf(c->ReadResponse()) == 200) ++served;
  }
  EXPECT_EQ(served, 127u) << "the 129th connection took no place";
}

// Every peer of the control service is this computer, so one address may hold more than
// the frame's default of 32; each request here is answered and the connection kept.
TEST_F(ServiceLimitsTest, ControlServiceHasNoLimitPerAddress) {
  const std::string get = StrFormat("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", page);
  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < 40; ++i) {
    open.push_back(std::make_unique<RawConn>(page));
    ASSERT_TRUE(open.back()->Send(get));
    ASSERT_EQ(StatusOf(open.back()->ReadResponse()), 404) << "connection " << i + 1;
  }
}

}  // namespace
}  // namespace tl::app
