#include "server/local/qr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "server/local/local.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "sys/interfaces.h"
#include "support/request.h"

namespace tl::server {
namespace {

using namespace std::chrono_literals;

// The text zbarimg reads from a PNG, or none when the tool is missing or reads nothing.
std::optional<std::string> decodeQR(const tl::testing::TempDir& dir, const std::string& png) {
  std::string path = dir.file("qr.png");
  if (!WriteFileAtomic(path, png)) return std::nullopt;
  std::string cmd = "zbarimg --raw -q '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool haveZbar() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

uint32_t be32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

TEST(PairLink, EscapesEachComponentInKeyOrder) {
  std::string link =
      PairLink("192.168.1.20:8790", "Ab-_09xyzAb-_09x", "FfFf-_0123456789", "Anna's Mac");
  EXPECT_EQ(link,
            std::string(PairPage()) +
                "#c=Ab-_09xyzAb-_09x&f=FfFf-_0123456789&h=192.168.1.20%3A8790&n=Anna%27s+Mac");
  EXPECT_TRUE(link.ends_with("h=192.168.1.20%3A8790&n=Anna%27s+Mac"));
  EXPECT_TRUE(std::string(PairPage()).ends_with("/pc/pair/"));

  // No LAN address: h is the colon and the port.
  EXPECT_TRUE(PairLink(":8790", "c", "f", "Mac").ends_with("&h=%3A8790&n=Mac"));
}

TEST(PairLink, QueryEscapeTable) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"azAZ09-_.~", "azAZ09-_.~"},
      {"a b", "a+b"},
      {"Café", "Caf%C3%A9"},
      {"Zoë's Mac+1", "Zo%C3%AB%27s+Mac%2B1"},
      {"a&b=c#d/e?f%", "a%26b%3Dc%23d%2Fe%3Ff%25"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.want);
  }
}

TEST(Addresses, TheLinkTakesTheFirstLocalIPElseThePrimary) {
  std::string primary = sys::PrimaryIP();
  auto linkIP = [](std::function<std::vector<std::string>()> localIPs) {
    testing::FakePeers fake;
    fake.localIPs = std::move(localIPs);
    return ip(Server(fake.peers(), Inputs()).Ctx());
  };
  EXPECT_EQ(linkIP(nullptr), primary);
  EXPECT_EQ(linkIP([] { return std::vector<std::string>{}; }), primary);
  EXPECT_EQ(linkIP([] { return std::vector<std::string>{"10.1.2.3", "10.4.5.6"}; }), "10.1.2.3");
}

TEST(QRImage, Is320SquarePNGThatDecodesToTheText) {
  std::string text = std::string(PairPage()) +
                     "#c=Ab-_09xyzAb-_09x&f=FfFf-_0123456789&h=192.168.100.200%3A65535&n=" +
                     QueryEscape(std::string(40, 'N'));
  auto png = QRPNG(text, 320);
  ASSERT_TRUE(png.has_value()) << png.error().message;
  ASSERT_GE(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(be32(*png, 16), 320u);
  EXPECT_EQ(be32(*png, 20), 320u);

  if (!haveZbar()) GTEST_SKIP() << "zbarimg not installed";
  tl::testing::TempDir dir;
  EXPECT_EQ(decodeQR(dir, *png), text);
}

TEST(QRImage, TooLongForAQRCode) {
  auto png = QRPNG(std::string(4000, 'x'), 320);
  ASSERT_FALSE(png.has_value());
  EXPECT_EQ(png.error().message, "qr code: the link is too long for a qr code");
  // Fits a QR code but not 320 pixels: refused rather than drawn unreadably.
  auto small = QRPNG(std::string(1000, 'x'), 50);
  EXPECT_FALSE(small.has_value());
}

class QRRouteTest : public tl::testing::ServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(loadServer());
    inputs.Book = std::make_shared<pair::Book>();
    inputs.LocalKey = std::string(48, 'a');
    fake.localIPs = [] { return std::vector<std::string>{"192.168.1.20"}; };
    fake.now = [this] { return start.Add(offset); };
    handler = Local(srv(), 8791);
  }
  // GET `path`, with the access key in its header unless `withKey` is false.
  http::Response get(const std::string& path, const std::string& query = "", bool withKey = true) {
    http::Request r = testing::MakeRequest("GET", path, {}, {{"Host", "127.0.0.1:8791"}});
    r.query = query;
    if (withKey) r.headers.emplace_back("X-TL-Local", inputs.LocalKey);
    return testing::Serve(handler, std::move(r));
  }

  http::Handler handler;
  Time start = tl::Now();
  std::chrono::nanoseconds offset{0};
};

TEST_F(QRRouteTest, ServesTheStatesPairLink) {
  auto res = get("/local/qr.png", "t=1766000000000");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Get("Content-Type"), "image/png");
  EXPECT_EQ(res.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.Get("X-Frame-Options"), "DENY");
  auto state = json::Parse(get("/local/state").body);
  ASSERT_TRUE(state.has_value());
  std::string link = (*state)["pairLink"];
  EXPECT_TRUE(link.find("&f=" + pair::Fingerprint(pair::PublicKeyBytes(inputs.PCKey)) + "&") !=
              std::string::npos);
  EXPECT_TRUE(link.ends_with("&h=192.168.1.20%3A8790&n=Mac"));

  // The key guard applies, and a key in the address counts for nothing.
  EXPECT_EQ(get("/local/qr.png", "t=1", false).status, 401);
  EXPECT_EQ(get("/local/qr.png", "k=" + inputs.LocalKey + "&t=1", false).status, 401);

  if (!haveZbar()) GTEST_SKIP() << "zbarimg not installed";
  EXPECT_EQ(decodeQR(dir, res.body), link);
}

TEST_F(QRRouteTest, CodeChangesOnlyAfterItRanOut) {
  auto first = json::Parse(get("/local/state").body);
  offset += 5min;
  (void)get("/local/qr.png");
  auto second = json::Parse(get("/local/state").body);
  EXPECT_EQ((*first)["pairLink"], (*second)["pairLink"]);
  EXPECT_EQ((*first)["codeExpires"], (*second)["codeExpires"]);

  offset += 5min + 1s;
  auto png = get("/local/qr.png");
  auto third = json::Parse(get("/local/state").body);
  EXPECT_NE((*third)["pairLink"], (*first)["pairLink"]);
  auto exp = Time::ParseRFC3339((*third)["codeExpires"].get<std::string>());
  ASSERT_TRUE(exp.has_value());
  EXPECT_EQ(exp->Unix() - srv().Ctx().now().Unix(), 600);
  if (!haveZbar()) GTEST_SKIP() << "zbarimg not installed";
  EXPECT_EQ(decodeQR(dir, png.body), (*third)["pairLink"].get<std::string>());
}

}  // namespace
}  // namespace tl::server
