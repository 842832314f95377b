#include "server/local/local.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/gcc_restrict.h"
#include "base/words.h"
#include "support/request.h"

namespace tl::server {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef";

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override { build(kKey); }
  // A server with no store: every request these tests send is refused before one is read.
  void build(const std::string& key) {
    Inputs in;
    in.LocalKey = key;
    srv = std::make_unique<Server>(Peers{}, std::move(in));
    handler = Local(*srv, 8791);
  }
  http::Response serve(std::string method, std::string path,
                       std::vector<std::pair<std::string, std::string>> headers,
                       std::string query = "") {
    http::Request r =
        testing::MakeRequest(std::move(method), std::move(path), {}, std::move(headers));
    r.query = std::move(query);
    return testing::Serve(handler, std::move(r));
  }

  std::unique_ptr<Server> srv;
  http::Handler handler;
};

TEST_F(LocalTest, HostCheck) {
  struct Case {
    std::string host;
    bool passes;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:8791", true},
      {"localhost:8791", true},
      {"127.0.0.1", false},
      {"[::1]:8791", false},
      {"LOCALHOST:8791", false},
      {"127.0.0.1:8790", false},
      {"", false},
      {"evil.example:8791", false},
      // An allowed value with more after it, or one character off at either end.
      {"127.0.0.1:87910", false},
      {"127.0.0.1:8791.evil.example", false},
      {"127.0.0.1:8791 ", false},
      {"127.0.0.1:8791:8791", false},
      {"127.0.0.1:8791@evil.example", false},
      {"127.0.0.1:8791/", false},
      {std::string("127.0.0.1:8791\0", 15), false},
      {"localhost:8791x", false},
      {"localhost:87910", false},
      {"localhost:8791.evil.example", false},
      {"127.0.0.1:8792", false},
      {"127.0.0.1:879", false},
      {"localhost:879", false},
      {"227.0.0.1:8791", false},
      {" 127.0.0.1:8791", false},
      {"evil.127.0.0.1:8791", false},
      {"xlocalhost:8791", false},
      {"localhost.:8791", false},
      {"127.0.0.1:08791", false},
  };
  // The header check (before any body) and the handler judge the same way.
  http::HeaderCheck check = LocalHeaders(*srv, 8791);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.host));
    auto early = check(testing::MakeRequest("GET", "/", {}, {{"Host", c.host}}));
    EXPECT_EQ(early.has_value(), !c.passes);
    if (early) {
      EXPECT_EQ(early->status, 403);
      EXPECT_EQ(early->body, "bad host\n");
    }
    auto res = serve("GET", "/", {{"Host", c.host}});
    if (c.passes) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.Get("Cache-Control"), "no-store");
      EXPECT_EQ(res.Get("X-Frame-Options"), "DENY");
    } else {
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "bad host\n");
      EXPECT_EQ(res.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(res.Get("Cache-Control"), "");
      EXPECT_EQ(res.Get("X-Frame-Options"), "");
    }
  }
}

TEST_F(LocalTest, KeyGuardThenOrigin) {
  const std::string host = "127.0.0.1:8791";
  const std::string unauthorized = R"({"error":"open Tallowin from the tray icon"})"
                                   "\n";
  const std::string badOrigin = R"({"error":"bad origin"})"
                                "\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    int status;  // 400: reached the handler (open-access without the callback)
    std::string body;
  };
  // g++ 12 -O3 warns falsely of an overlapping copy in this table (base/gcc_restrict.h).
  TL_GCC_FALSE_RESTRICT_BEGIN
  std::vector<Case> cases = {
      {"no key", {}, "", 401, unauthorized},
      {"header key", {{"x-tl-local", kKey}}, "", 400, ""},
      // The key counts in the header only: an address never carries it.
      {"query key", {}, "k=" + kKey, 401, unauthorized},
      {"wrong header, right query", {{"X-TL-Local", "wrong"}}, "k=" + kKey, 401, unauthorized},
      {"empty header, right query", {{"X-TL-Local", ""}}, "k=" + kKey, 401, unauthorized},
      {"right header, other query", {{"X-TL-Local", kKey}}, "k=wrong&t=1", 400, ""},
      {"last character wrong", {{"X-TL-Local", kKey.substr(0, 47) + "0"}}, "", 401, unauthorized},
      {"one character longer", {{"X-TL-Local", kKey + "0"}}, "", 401, unauthorized},
      {"first character wrong", {{"X-TL-Local", "1" + kKey.substr(1)}}, "", 401, unauthorized},
      {"one character shorter", {{"X-TL-Local", kKey.substr(0, 47)}}, "", 401, unauthorized},
      {"key twice", {{"X-TL-Local", kKey + kKey}}, "", 401, unauthorized},
      {"origin null", {{"X-TL-Local", kKey}, {"Origin", "null"}}, "", 403, badOrigin},
      {"origin https loopback",
       {{"X-TL-Local", kKey}, {"Origin", "https://127.0.0.1:8791"}},
       "",
       403,
       badOrigin},
      {"origin other site",
       {{"X-TL-Local", kKey}, {"Origin", "http://evil.example"}},
       "",
       403,
       badOrigin},
      {"origin localhost other port",
       {{"X-TL-Local", kKey}, {"Origin", "http://localhost:3000"}},
       "",
       400,
       ""},
      {"neither key nor loopback origin",
       {{"Origin", "http://evil.example"}},
       "",
       401,
       unauthorized},
  };
  TL_GCC_FALSE_RESTRICT_END
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.headers.emplace_back("Host", host);
    auto res = serve("POST", "/local/open-access", c.headers, c.query);
    EXPECT_EQ(res.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.Get("Cache-Control"), "no-store");
  }
}

TEST(LoopbackOrigin, ParsedNotPrefixMatched) {
  struct Case {
    std::string origin;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8791", true},
      {"http://localhost:8791", true},
      {"http://localhost:3000", true},
      {"http://127.0.0.1:1", true},
      {"http://127.0.0.1:65535", true},
      {"http://localhost:65535", true},
      {"http://127.0.0.1:08791", true},  // five digits
      {"http://127.0.0.1", true},        // port 80 is written without one
      {"http://localhost", true},
      // A loopback prefix followed by something else.
      {"http://127.0.0.1:1@evil.com", false},
      {"http://127.0.0.1:8791@evil.com:8791", false},
      {"http://localhost:8791.evil.com", false},
      {"http://localhost:8791:8791", false},
      {"http://127.0.0.1:8791/", false},
      {"http://127.0.0.1:8791/x", false},
      {"http://127.0.0.1:8791?x", false},
      {"http://127.0.0.1:8791#x", false},
      {"http://127.0.0.1.evil.com:8791", false},
      {"http://localhost.evil.com", false},
      {"http://localhost.:8791", false},
      {"http://user@localhost:8791", false},
      {"http://:@127.0.0.1:8791", false},
      // Other hosts, schemes and ports.
      {"http://127.0.0.2:8791", false},
      {"http://127.1:8791", false},
      {"http://0x7f.0.0.1:8791", false},
      {"http://[::1]:8791", false},
      {"http://evil.example", false},
      {"https://127.0.0.1:8791", false},
      {"ws://127.0.0.1:8791", false},
      {"file://", false},
      {"null", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      // Five digits the URL parser alone reads as a smaller port (87900 as 22364).
      {"http://127.0.0.1:87900", false},
      {"http://localhost:87900", false},
      {"http://localhost:99999", false},
      {"http://127.0.0.1:99999", false},
      {"http://127.0.0.1:000008791", false},
      {"http://127.0.0.1:port", false},
      {"http:127.0.0.1:8791", false},
      {"http:/127.0.0.1:8791", false},
      {"//127.0.0.1:8791", false},
      {"127.0.0.1:8791", false},
      {" http://127.0.0.1:8791", false},
      {"http://127.0.0.1:8791 ", false},
      {"http://127.0.0.1:8791, http://evil.example", false},
      {"http://LOCALHOST:8791", false},  // browsers write hosts in lower case
      {"http://127.0.0.10:8791", false},
      {"http://127.0.0.1x:8791", false},
      {"http://localhostx:8791", false},
      {"http://localhost:8791x", false},
      {"http://127.0.0.1:8791.evil.example", false},
      {"http://127.0.0.1:123456", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(loopbackOrigin(c.origin), c.ok);
  }
}

TEST_F(LocalTest, OriginThatOnlyBeginsLikeLoopbackIsRefused) {
  auto res = serve("POST", "/local/open-access",
                   {{"Host", "127.0.0.1:8791"},
                    {"X-TL-Local", kKey},
                    {"Origin", "http://127.0.0.1:1@evil.com"}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"error":"bad origin"})"
                      "\n");
  // The page's own origin, and a request without one, still reach the handler.
  EXPECT_EQ(
      serve("POST", "/local/open-access",
            {{"Host", "127.0.0.1:8791"}, {"X-TL-Local", kKey}, {"Origin", "http://127.0.0.1:8791"}})
          .status,
      400);
  EXPECT_EQ(serve("POST", "/local/open-access", {{"Host", "127.0.0.1:8791"}, {"X-TL-Local", kKey}})
                .status,
            400);
}

TEST_F(LocalTest, EmptyLocalKeyRefusesEverything) {
  build("");
  auto res = serve("GET", "/local/state", {{"Host", "127.0.0.1:8791"}, {"X-TL-Local", ""}}, "k=");
  EXPECT_EQ(res.status, 401);
}

TEST_F(LocalTest, DownloadsTakeTheKeyFromTheHeaderOnly) {
  const std::string host = "127.0.0.1:8791";
  auto byQuery = serve("GET", "/local/log.csv", {{"Host", host}}, "k=" + kKey);
  EXPECT_EQ(byQuery.status, 401);
  EXPECT_EQ(byQuery.Get("Content-Type"), "application/json");
  auto byHeader = serve("GET", "/local/log.csv", {{"Host", host}, {"X-TL-Local", kKey}});
  EXPECT_EQ(byHeader.status, 200);
  EXPECT_EQ(byHeader.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(serve("HEAD", "/local/log.csv", {{"Host", host}}, "k=" + kKey).status, 401);
}

// The page comes in this build's wording before any script runs: the platform word and the
// build's words sit on the root element, and the title a browser shows at once is the build's.
TEST(PageFor, SetsThePlatformWordAndTheBuildsWords) {
  std::string mine = PageFor("Mac"), pc = PageFor("PC");
  std::string root = "<html lang=\"en\" data-platform=\"Mac\" data-product=\"" +
                     std::string(kWords.Product) + "\" data-computer=\"" +
                     std::string(kWords.Computer) + "\"";
  EXPECT_NE(mine.find(root), std::string::npos);
  EXPECT_NE(mine.find(" data-help=\"" + std::string(kWords.Help) + "\">"), std::string::npos);
  EXPECT_NE(pc.find("<html lang=\"en\" data-platform=\"PC\""), std::string::npos);
  EXPECT_EQ(pc.find("data-platform=\"Mac\""), std::string::npos);
  EXPECT_NE(mine.find("<title>" + std::string(kWords.Product) + "</title>"), std::string::npos);
  EXPECT_NE(pc.find("<title>Tallowin for Mac</title>"), std::string::npos);  // its script sets it

  // Words are text in an attribute: quotes and markup stay text.
  Words odd = kWords;
  odd.Computer = "\"><script>x</script>&";
  odd.Product = "A <b> & \"B\"";
  std::string page = PageFor("Mac", odd);
  EXPECT_NE(page.find(" data-computer=\"&quot;>&lt;script>x&lt;/script>&amp;\""),
            std::string::npos);
  EXPECT_NE(page.find("<title>A &lt;b> &amp; &quot;B&quot;</title>"), std::string::npos);
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
}

TEST_F(LocalTest, ServesThePage) {
  auto res = serve("GET", "/", {{"Host", "127.0.0.1:8791"}}, "x=1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.Get("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; "
            "script-src 'unsafe-inline'; frame-ancestors 'none'");
  EXPECT_EQ(res.body, PageFor("Mac"));
  EXPECT_NE(res.body.find("<html"), std::string::npos);
  EXPECT_EQ(serve("GET", "/index.html", {{"Host", "127.0.0.1:8791"}}).status, 404);
  EXPECT_EQ(serve("POST", "/", {{"Host", "127.0.0.1:8791"}}).status, 405);
}

}  // namespace
}  // namespace tl::server
