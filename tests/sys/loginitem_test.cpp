#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

#include "base/file.h"
#include "sys/loginitem.h"
#include "support/other_user.h"
#include "temp_home.h"

namespace tl::sys {
namespace {

namespace fs = std::filesystem;

TEST(LaunchAgentPlist, IsTheFileByteForByte) {
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>com.brindlework.tallowin.mac</string>\n"
      "\t<key>AssociatedBundleIdentifiers</key>\n"
      "\t<string>com.brindlework.tallowin.mac</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>/Applications/Scan &amp; Type/Tallowin.app/Contents/MacOS/\"Tallowin\" "
      "&lt;1&gt;</string>\n"
      "\t\t<string>--background</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>LimitLoadToSessionType</key>\n"
      "\t<string>Aqua</string>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(
      LaunchAgentPlist("/Applications/Scan & Type/Tallowin.app/Contents/MacOS/\"Tallowin\" <1>"),
      want);
  // One pass: an escape already in the path is escaped again, as the path holds it literally.
  EXPECT_NE(LaunchAgentPlist("/a&amp;b").find("<string>/a&amp;amp;b</string>"), std::string::npos);
}

TEST(DesktopEntry, IsTheFileByteForByte) {
  EXPECT_EQ(DesktopEntry("/opt/Scan & Type/tallowin"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tallowin\n"
            "Comment=Types the barcodes your paired phones scan\n"
            "Exec=\"/opt/Scan & Type/tallowin\" --background\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(DesktopEntry, ExecArgumentQuoting) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"/usr/bin/tallowin", "\"/usr/bin/tallowin\""},
      {"/a b/c", "\"/a b/c\""},
      // A backslash is escaped for the quoting, then again for the string value: four.
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/$HOME/`x`", "\"/\\\\$HOME/\\\\`x\\\\`\""},
      {"/100%/x", "\"/100%%/x\""},
      {"/a\nb", "\"/a\\nb\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopExecArg(c.arg), c.want) << c.arg;
}

TEST(LaunchAgentPath, IsInTheHomeFolder) {
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  EXPECT_EQ(launchAgentPath(),
            joinPath(home, "Library/LaunchAgents/com.brindlework.tallowin.mac.plist"));
  EXPECT_EQ(joinPath("", "Library/x"), "Library/x");
  EXPECT_EQ(joinPath("/h/", "x"), "/h/x");
}

class AutoStart : public TempHome {};

TEST_F(AutoStart, OnTwiceWritesOnce) {
  std::string path = autoStartPath();
  EXPECT_FALSE(AutoStartEnabled());
  ASSERT_TRUE(SetAutoStart(true, "/opt/tallowin"));
  EXPECT_TRUE(AutoStartEnabled());
  EXPECT_EQ(ReadFile(path).value_or(""), autoStartContent("/opt/tallowin"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  struct stat folder;
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);

  // Backdate the file: an unchanged second write would show as a new time and inode.
  struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(SetAutoStart(true, "/opt/tallowin"));
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, 1'000'000'000);  // not st_mtim, which macOS names st_mtimespec
  EXPECT_EQ(after.st_ino, st.st_ino);

  // A moved program rewrites the entry with its new path.
  ASSERT_TRUE(SetAutoStart(true, "/home/ann/bin/tallowin"));
  EXPECT_EQ(ReadFile(path).value_or(""), autoStartContent("/home/ann/bin/tallowin"));
}

TEST_F(AutoStart, OffRemovesAndNoFileIsNoError) {
  EXPECT_TRUE(SetAutoStart(false, "/opt/tallowin"));
  EXPECT_FALSE(AutoStartEnabled());
  ASSERT_TRUE(SetAutoStart(true, "/opt/tallowin"));
  EXPECT_TRUE(SetAutoStart(false, "/opt/tallowin"));
  EXPECT_FALSE(AutoStartEnabled());
  EXPECT_FALSE(fs::exists(autoStartPath()));
}

TEST_F(AutoStart, AnyFileCountsAsOn) {
  ASSERT_TRUE(MakeDirs(fs::path(autoStartPath()).parent_path().string(), 0755));
  std::ofstream(autoStartPath()) << "[Desktop Entry]\nExec=/other/copy --background\n";
  EXPECT_TRUE(AutoStartEnabled());
}

TEST_F(AutoStart, ErrorsAreReturned) {
  // The folder's place is taken by a file.
  std::ofstream(dir_ + "/config") << "x";
  std::ofstream(dir_ + "/home") << "x";
  EXPECT_FALSE(SetAutoStart(true, "/opt/tallowin"));
  // Removing a folder in the file's place fails with something other than "not there".
  ASSERT_TRUE(setAutoStartFile(false, dir_ + "/gone", ""));
  ASSERT_TRUE(MakeDirs(dir_ + "/busy/x", 0700));
  EXPECT_FALSE(setAutoStartFile(false, dir_ + "/busy", ""));
}

TEST_F(AutoStart, APlantedLinkIsReplacedNotWrittenThrough) {
  std::string path = autoStartPath();
  ASSERT_TRUE(MakeDirs(fs::path(path).parent_path().string(), 0755));
  std::ofstream(dir_ + "/victim") << "victim";
  for (const std::string& name : {path, path + ".tmp"}) {
    fs::remove(path);
    fs::create_symlink(dir_ + "/victim", name);
    ASSERT_TRUE(SetAutoStart(true, "/opt/tallowin")) << name;
    EXPECT_FALSE(fs::is_symlink(path)) << name;
    EXPECT_EQ(ReadFile(path).value_or(""), autoStartContent("/opt/tallowin")) << name;
    std::ifstream victim(dir_ + "/victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim") << name;
  }
}

TEST_F(AutoStart, NoHomeFolderWritesNothingInTheWorkingFolder) {
  if (!tl::testing::CanActAsOthers()) GTEST_SKIP() << "needs root to become another user";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  std::string cwd = dir_ + "/work";
  ASSERT_TRUE(MakeDirs(cwd, 0777));
  // The user without an account may pass through the test's folder and write here.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(cwd.c_str(), 0777), 0);
  std::string answer = tl::testing::RunAsOtherUser([&] {
    if (::chdir(cwd.c_str()) != 0) return std::string("chdir failed");
    Result<void> on = SetAutoStart(true, "/opt/tallowin");
    return "[" + autoStartPath() + "][" + launchAgentPath() + "][" +
           (on ? std::string("written") : on.error().message) + "][" +
           (AutoStartEnabled() ? "on" : "off") + "][" +
           (SetAutoStart(false, "/opt/tallowin") ? "off" : "error") + "]";
  });
  EXPECT_EQ(answer, "[][][login item: no home folder][off][off]");
  EXPECT_TRUE(fs::is_empty(cwd));
}

TEST(LaunchAgentFile, WrittenByTheSameRules) {
  char tmpl[] = "/tmp/tl-agent-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/Library/LaunchAgents/com.brindlework.tallowin.mac.plist";
  ASSERT_TRUE(setAutoStartFile(true, path, LaunchAgentPlist("/Applications/Tallowin.app")));
  EXPECT_EQ(ReadFile(path).value_or(""), LaunchAgentPlist("/Applications/Tallowin.app"));
  ASSERT_TRUE(setAutoStartFile(false, path, ""));
  EXPECT_FALSE(fs::exists(path));
  fs::remove_all(tmpl);
}

// The bundle carries no launch agent: a registration that an earlier build made of its agent
// cannot start this one, so the login item file is the only item, and the old agent's name
// (whose registration is removed) cannot clash with the file's label.
TEST(LoginServicePlist, NotInTheBundle) {
#ifndef TL_SOURCE_DIR
  GTEST_SKIP() << "no source folder";
#else
  const fs::path src = TL_SOURCE_DIR;
  ASSERT_TRUE(std::string(LoginServicePlist).ends_with(".plist"));
  std::string label(LoginServicePlist.substr(0, LoginServicePlist.size() - 6));
  EXPECT_NE(label, LaunchAgentLabel);
  EXPECT_FALSE(fs::exists(src / "packaging/mac" / std::string(LoginServicePlist)));
  auto cmake = ReadFile((src / "src/CMakeLists.txt").string());
  ASSERT_TRUE(cmake);
  EXPECT_NE(cmake->find("OUTPUT_NAME Tallowin\n"), std::string::npos);
  EXPECT_EQ(cmake->find(std::string(LoginServicePlist)), std::string::npos);
  EXPECT_EQ(cmake->find("MACOSX_PACKAGE_LOCATION Library/LaunchAgents"), std::string::npos);
  // The file keeps --background, so a login start opens no page.
  EXPECT_NE(LaunchAgentPlist("/Applications/Tallowin.app/Contents/MacOS/Tallowin")
                .find("\t\t<string>--background</string>\n"),
            std::string::npos);
#endif
}

}  // namespace
}  // namespace tl::sys
