#include "update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "update/test_http_server.h"

namespace tl::update {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::TestHttpServer;

const std::string kDigest(64, 'a');

std::string manifestJSON(
    const std::string& version,
    const std::string& url =
        "https://github.com/brindlework/tallowin/releases/download/v1/Tallowin.dmg",
    const std::string& notes = "") {
  nlohmann::json v = {{"version", version}, {"url", url}, {"sha256", kDigest}};
  if (!notes.empty()) v["notes"] = notes;
  return v.dump();
}

auto soon() { return std::chrono::steady_clock::now() + 10s; }

TEST(Versions, Parts) {
  struct Case {
    std::string text;
    std::array<int64_t, 3> want;
  } cases[] = {
      {"1.0.2", {1, 0, 2}},
      {"v2.1", {2, 1, 0}},
      {"1.2.3.4", {1, 2, 0}},  // the third piece "3.4" is not an integer
      {"1.0.2-beta", {1, 0, 0}},
      {"", {0, 0, 0}},
      {"latest", {0, 0, 0}},
      {"V1.0.0", {0, 0, 0}},  // only a lower-case v is dropped
      {" 1 . 2 . 3 ", {1, 2, 3}},
      {"+1.-2.3", {1, -2, 3}},
      {"1..3", {1, 0, 3}},
      {"99999999999999999999.1", {0, 1, 0}},  // out of range is no integer
  };
  for (const auto& c : cases) EXPECT_EQ(parts(c.text), c.want) << '"' << c.text << '"';
}

TEST(Versions, Newer) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"1.0.10", "1.0.9", true},  // numeric, not textual
      {"1.0.9", "1.0.10", false},     {"v1.1", "1.0.2", true},     {"1.0.2", "1.0.2", false},
      {"v1.0.2", "1.0.2", false},     {"1.2.3.4", "1.2.0", false}, {"1.2.3.4", "1.1.9", true},
      {"1.0.2-beta", "1.0.1", false},  // reads as 1.0.0
      {"1.0.2-beta", "0.9", true},    {"latest", "1.0.2", false},  {"1.0.2", "latest", true},
      {"2", "1.99.99", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(DecodeManifest, FirstValueWithMembersMatchedWithoutCase) {
  auto m = DecodeManifest(R"({"VERSION":"1.1","Url":"u","sha256":null,"x":1} and more)");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(*m, (Manifest{"1.1", "u", "", ""}));
  EXPECT_EQ(DecodeManifest("null"), Manifest{});
  EXPECT_EQ(DecodeManifest(R"({"notes":["x"]})").error().message, "bad manifest");
  EXPECT_EQ(DecodeManifest("").error().message, "invalid json");
}

TEST(Valid, BuildSettings) {
  EXPECT_EQ(ManifestURL(), "https://brindlework.com/mac/latest.json");
  EXPECT_THAT(AllowedHosts(), ::testing::ElementsAre("brindlework.com", "www.brindlework.com",
                                                     "github.com", "objects.githubusercontent.com",
                                                     "release-assets.githubusercontent.com"));
}

TEST(Valid, CasesInOrder) {
  struct Case {
    Manifest m;
    std::string want;  // empty: valid
  } cases[] = {
      {{"1.0.3", "https://brindlework.com/mac/Tallowin.dmg", kDigest, ""}, ""},
      {{"1.0.3", "HTTPS://github.com/x", kDigest, ""}, ""},  // scheme compared lower-cased
      {{"1.0.3", "https://www.brindlework.com:8443/x", kDigest, ""}, ""},  // port ignored
      {{"1.0.3", "https://release-assets.githubusercontent.com/a?b=c#d", kDigest, ""}, ""},
      {{"1.0.3", "http://github.com/x", kDigest, ""}, "update url must be https"},
      {{"1.0.3", "ftp://github.com/x", kDigest, ""}, "update url must be https"},
      {{"1.0.3", "github.com/x", kDigest, ""}, "update url must be https"},
      {{"1.0.3", "https://git hub.com/", kDigest, ""}, "update url must be https"},
      {{"1.0.3", "", kDigest, ""}, "update url must be https"},
      {{"1.0.3", "https://GitHub.com/x", kDigest, ""}, "update host not allowed: GitHub.com"},
      {{"1.0.3", "https://evil.example/x", kDigest, ""}, "update host not allowed: evil.example"},
      {{"1.0.3", "https://github.com.evil.example/", kDigest, ""},
       "update host not allowed: github.com.evil.example"},
      {{"1.0.3", "https://github.com@evil.example/", kDigest, ""},
       "update host not allowed: evil.example"},
      {{"1.0.3", "https://github%2ecom/", kDigest, ""}, "update host not allowed: github%2ecom"},
      {{"1.0.3", "https:///x", kDigest, ""}, "update host not allowed: "},
      {{"1.0.3", "https://github.com/x", std::string(64, 'F'), ""}, ""},
      {{"1.0.3", "https://github.com/x", "0123456789abcdefABCDEF" + std::string(42, '0'), ""}, ""},
      {{"1.0.3", "https://github.com/x", std::string(63, 'a'), ""}, "bad sha256"},
      {{"1.0.3", "https://github.com/x", std::string(65, 'a'), ""}, "bad sha256"},
      {{"1.0.3", "https://github.com/x", std::string(63, 'a') + "g", ""}, "bad sha256"},
      {{"1.0.3", "https://github.com/x", "", ""}, "bad sha256"},
      {{"0", "https://github.com/x", kDigest, ""}, "bad version"},
      {{"0.0.0", "https://github.com/x", kDigest, ""}, "bad version"},
      {{"latest", "https://github.com/x", kDigest, ""}, "bad version"},
      {{"", "https://github.com/x", kDigest, ""}, "bad version"},
      {{"v1", "https://github.com/x", kDigest, ""}, ""},
      // The first failure wins.
      {{"", "http://evil.example/", "", ""}, "update url must be https"},
      {{"", "https://evil.example/", "", ""}, "update host not allowed: evil.example"},
      {{"", "https://github.com/", "", ""}, "bad sha256"},
  };
  for (const auto& c : cases) {
    auto err = Valid(c.m);
    EXPECT_EQ(err ? std::string() : err.error().message, c.want)
        << c.m.URL << " " << c.m.SHA256 << " " << c.m.Version;
  }
}

TEST(Valid, OtherHostList) {
  Manifest m{"1.0.3", "https://127.0.0.1/x", kDigest, ""};
  EXPECT_TRUE(Valid(m, {"127.0.0.1"}));
  EXPECT_EQ(Valid(m).error().message, "update host not allowed: 127.0.0.1");
}

// A server that serves the manifest text of the test at /latest.json.
class CheckTest : public ::testing::Test {
 protected:
  HttpReply reply;
  TestHttpServer server{[this](const HttpRequest&) { return reply; }};
  std::string url = server.URL("/latest.json");
};

TEST_F(CheckTest, NewerVersionGivesTheManifest) {
  reply.body = manifestJSON("1.0.10", "https://github.com/x", "Faster <typing> & more");
  auto got = Check(soon(), "1.0.9", url);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (Manifest{"1.0.10", "https://github.com/x", kDigest, "Faster <typing> & more"}));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/latest.json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "TallowinPC/1.0.9");
}

TEST_F(CheckTest, VersionCases) {
  struct Case {
    std::string published, running;
    bool offered;
  } cases[] = {
      {"1.0.2", "1.0.2", false},   {"1.0.1", "1.0.2", false},
      {"1.0.10", "1.0.9", true},   {"v1.1", "1.0.2", true},
      {"1.0.2.4", "1.0.2", false}, {"1.0.3-beta", "1.0.2", false},  // reads as 1.0.0
  };
  for (const auto& c : cases) {
    reply.body = manifestJSON(c.published);
    auto got = Check(soon(), c.running, url);
    ASSERT_TRUE(got) << c.published << ": " << got.error().message;
    EXPECT_EQ(got->has_value(), c.offered) << c.published << " vs " << c.running;
  }
}

TEST_F(CheckTest, KeysMatchWithoutCaseAndExtraKeysAreIgnored) {
  reply.body = R"({"Version":"1.1","URL":"https://github.com/x","Sha256":")" + kDigest +
               R"(","notes":null,"size":123})";
  auto got = Check(soon(), "1.0.2", url);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Version, "1.1");
  EXPECT_EQ((*got)->Notes, "");
}

TEST_F(CheckTest, StatusOtherThan200) {
  for (int status : {404, 500, 204, 201}) {
    reply = testing::Reply(status, manifestJSON("9.0.0"));
    auto got = Check(soon(), "1.0.2", url);
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error().message, "update check: HTTP " + std::to_string(status));
  }
}

TEST_F(CheckTest, InvalidManifestGivesValidsError) {
  reply.body = manifestJSON("9.0.0", "http://github.com/x");
  auto got = Check(soon(), "1.0.2", url);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "update url must be https");

  // Validity is checked before the version comparison: an old bad manifest still fails.
  reply.body = manifestJSON("0.1", "https://evil.example/x");
  got = Check(soon(), "1.0.2", url);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "update host not allowed: evil.example");
}

TEST_F(CheckTest, BodyThatDoesNotDecode) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", "invalid json"},
      {"<html>not found</html>", "invalid json"},
      {R"({"version":"1.1")", "invalid json"},
      {R"({"version":1.1,"url":"https://github.com/x","sha256":")" + kDigest + R"("})",
       "bad manifest"},
      {R"(["1.1"])", "bad manifest"},
      {"null", "update url must be https"},  // null decodes to the empty manifest
  };
  for (const auto& c : cases) {
    reply.body = c.body;
    auto got = Check(soon(), "1.0.2", url);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message, c.want) << c.body;
  }
}

TEST_F(CheckTest, BodyCutOffAtTheLimitFails) {
  std::string head = manifestJSON("9.0.0", "https://github.com/x", "x");
  auto sized = [&](size_t total) {  // a valid manifest of exactly `total` bytes
    std::string body = head;
    body.insert(body.find(R"("x")") + 1, total - head.size(), 'n');
    EXPECT_EQ(body.size(), total);
    return body;
  };

  reply.body = sized(70000);
  auto got = Check(soon(), "1.0.2", url);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid json");

  reply.body = sized(kMaxManifestBytes + 1);
  EXPECT_FALSE(Check(soon(), "1.0.2", url));

  reply.body = sized(kMaxManifestBytes);
  got = Check(soon(), "1.0.2", url);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Notes.size(), kMaxManifestBytes - head.size() + 1);
}

TEST_F(CheckTest, RedirectsAreFollowed) {
  TestHttpServer other([](const HttpRequest& r) {
    if (r.target == "/moved") return testing::Reply(302, "", {{"Location", "/latest.json"}});
    return testing::Reply(200, manifestJSON("2.0"));
  });
  auto got = Check(soon(), "1.0.2", other.URL("/moved"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Version, "2.0");
  EXPECT_EQ(other.Count(), 2u);
}

TEST_F(CheckTest, ServerThatNeverAnswersEndsAtTheCallersDeadline) {
  reply.hang = true;
  auto start = std::chrono::steady_clock::now();
  auto got = Check(start + 300ms, "1.0.2", url);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, ::testing::HasSubstr("timed out"));
  EXPECT_EQ(server.Count(), 1u);
  // Ended by the caller's deadline, not by the 20-second limit of the check.
  EXPECT_LT(took, kCheckLimit / 2);
}

TEST(Check, DeadlineAlreadyPassed) {
  auto got =
      Check(std::chrono::steady_clock::now() - 1s, "1.0.2", "http://127.0.0.1:9/latest.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "deadline exceeded");
}

// Whether a library whose file name contains `name` is mapped into this process; nullopt
// where the system does not list the mappings.
std::optional<bool> mapped(const std::string& name) {
#if defined(__linux__)
  std::ifstream maps("/proc/self/maps");
  if (!maps) return std::nullopt;
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
#else
  (void)name;
  return std::nullopt;
#endif
}

TEST_F(CheckTest, TheHttpLibraryIsLoadedOnlyWhileARequestRuns) {
  auto before = mapped("libcurl");
  if (!before) GTEST_SKIP() << "this system does not list what is mapped";
  EXPECT_FALSE(*before);
  reply.body = manifestJSON("1.0.10", "https://github.com/x", "");
  ASSERT_TRUE(Check(soon(), "1.0.9", url));
  EXPECT_FALSE(*mapped("libcurl"));
}

TEST(Check, RefusedConnectionIsATransportError) {
  uint16_t port;
  {
    TestHttpServer gone([](const HttpRequest&) { return HttpReply{}; });
    port = gone.Port();
  }
  auto got = Check(soon(), "1.0.2", "http://127.0.0.1:" + std::to_string(port) + "/latest.json");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, ::testing::HasSubstr("onnect"));
}

TEST(Check, OnlyHttpAndHttpsAreSpoken) {
  auto got = Check(soon(), "1.0.2", "file:///etc/passwd");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, ::testing::Not(::testing::HasSubstr("HTTP")));
}

}  // namespace
}  // namespace tl::update
