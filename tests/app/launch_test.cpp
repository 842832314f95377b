// The launch file that opens the page: which addresses it takes, what it holds, where and how
// it is written, and the file URL the browser gets.
#include "app/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/fakes.h"
#include "base/file.h"
#include "support/temp_dir.h"

namespace tl::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kKey = std::string(40, 'a') + "0123cdef";
const std::string kAddress = "http://127.0.0.1:8791/#k=" + kKey;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LaunchAddress, OnlyThePagesOwnAddressesPass) {
  struct Case {
    std::string address;
    bool ok;
  };
  const std::vector<Case> cases = {
      {kAddress, true},
      {kAddress + "&tab=pair", true},
      {"http://127.0.0.1:40000/#k=" + kKey, true},
      {"http://127.0.0.1:8791/#k=" + kKey.substr(1), false},        // 47 digits
      {"http://127.0.0.1:8791/#k=" + kKey + "0", false},            // 49 digits
      {"http://127.0.0.1:8791/#k=" + std::string(48, 'A'), false},  // upper case
      {"http://127.0.0.1/#k=" + kKey, false},                       // no port
      {"http://127.0.0.1:123456/#k=" + kKey, false},
      {"http://localhost:8791/#k=" + kKey, false},
      {"https://127.0.0.1:8791/#k=" + kKey, false},
      {"http://127.0.0.1:8791@evil.example/#k=" + kKey, false},
      {"http://127.0.0.1:8791/x#k=" + kKey, false},
      {kAddress + "&tab=", false},
      {kAddress + "&tab=pair\");alert(1);//", false},
      {kAddress + "&tab=</script>", false},
      {kAddress + "&x=1", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPageAddress(c.address), c.ok) << c.address;
}

TEST(LaunchAddress, FileURLEscapesAllButThePathCharacters) {
  EXPECT_EQ(FileURL("/home/ann/.config/Tallowin/open.html"),
            "file:///home/ann/.config/Tallowin/open.html");
  EXPECT_EQ(FileURL("/Users/ann/Library/Application Support/Tallowin/open.html"),
            "file:///Users/ann/Library/Application%20Support/Tallowin/open.html");
  EXPECT_EQ(FileURL("/a#b?c%d\"e'f/\xc3\xa9"), "file:///a%23b%3Fc%25d%22e%27f/%C3%A9");
}

class LaunchFile : public ::testing::Test {
 protected:
  std::string page() {
    auto text = ReadFile(dir.file("open.html"));
    return text ? *text : "";
  }
  tl::testing::TempDir dir;
};

TEST_F(LaunchFile, ForwardsToTheAddressAndOnlyThisUserCanReadIt) {
  mode_t umask = ::umask(0);  // a careless umask widens nothing
  auto path = WriteLaunchFile(dir.path(), kAddress + "&tab=pair");
  ::umask(umask);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, dir.file("open.html"));
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(testing::Recorder::forwardsTo(page()), kAddress + "&tab=pair");
  EXPECT_THAT(page(), HasSubstr("<meta name=\"referrer\" content=\"no-referrer\">"));
  EXPECT_THAT(names(dir.path()), ::testing::ElementsAre("open.html")) << "no temporary file left";

  // The next open replaces it whole.
  ASSERT_TRUE(WriteLaunchFile(dir.path(), kAddress));
  EXPECT_EQ(testing::Recorder::forwardsTo(page()), kAddress);
  EXPECT_THAT(names(dir.path()), ::testing::ElementsAre("open.html"));
}

TEST_F(LaunchFile, APlantedLinkIsReplacedNotFollowed) {
  tl::testing::TempDir elsewhere;
  std::string target = elsewhere.file("victim");
  { std::ofstream(target) << "keep me"; }
  fs::create_symlink(target, dir.file("open.html"));
  ASSERT_TRUE(WriteLaunchFile(dir.path(), kAddress));
  EXPECT_EQ(*ReadFile(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir.file("open.html")));
  EXPECT_EQ(modeOf(dir.file("open.html")), 0600u);
}

TEST_F(LaunchFile, RefusesOtherAddressesAndFoldersOthersMayWriteIn) {
  EXPECT_EQ(WriteLaunchFile(dir.path(), "https://evil.example/").error().message,
            "not a page address");
  EXPECT_FALSE(fs::exists(dir.file("open.html")));

  for (mode_t mode : {0777, 0770, 0702}) {
    ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
    auto r = WriteLaunchFile(dir.path(), kAddress);
    ASSERT_FALSE(r) << std::oct << mode;
    EXPECT_EQ(r.error().message, dir.path() + ": not a private folder");
    EXPECT_FALSE(fs::exists(dir.file("open.html")));
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);
  EXPECT_TRUE(WriteLaunchFile(dir.path(), kAddress));

  EXPECT_FALSE(WriteLaunchFile(dir.file("missing"), kAddress));
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  tl::testing::TempDir foreign;
  ASSERT_EQ(::chown(foreign.path().c_str(), 4321, 4321), 0);
  ASSERT_EQ(::chmod(foreign.path().c_str(), 0700), 0);
  auto r = WriteLaunchFile(foreign.path(), kAddress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, foreign.path() + ": not a private folder");
}

TEST_F(LaunchFile, OpenPageAtGivesTheOpenerOnlyTheFileURL) {
  testing::Recorder rec;
  auto sys = rec.platform();
  ASSERT_TRUE(OpenPageAt(dir.path(), kAddress + "&tab=pair", *sys));
  auto l = rec.launchesCopy();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].url, FileURL(dir.file("open.html")));
  EXPECT_EQ(l[0].address, kAddress + "&tab=pair");
  EXPECT_THAT(rec.openedCopy(), ::testing::ElementsAre(kAddress + "&tab=pair"));

  EXPECT_EQ(OpenPageAt(dir.path(), "http://evil.example/", *sys).error().message,
            "not a page address");
  EXPECT_EQ(rec.launchesCopy().size(), 1u);
}

}  // namespace
}  // namespace tl::app
