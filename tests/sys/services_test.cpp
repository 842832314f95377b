/*
 * Checks the desktop-facing helpers: the dialog texts handed to the system's script tool, the
 * reading of the user's answer from its output, the choice of computer name, the single-instance
 * lock and the process runner beneath them. The text and parsing tests are tables of inputs and
 * wanted answers and start no process. The runner tests launch small real programs and look at
 * output, status, timing and leftover processes. The lock tests work inside a temporary home and
 * fork children, since the lock is meant to hold between processes. In these tests a run's failure
 * comes back as a value in its outcome, next to whatever output was read.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

#include "base/file.h"
#include "config/dir.h"
#include "sys/run.h"
#include "sys/services.h"
#include "support/other_user.h"
#include "temp_home.h"

namespace tl::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppleScriptString, EscapesBackslashesAndQuotes) {
  EXPECT_EQ(AppleScriptString("a\\b\"c"), "\"a\\\\b\\\"c\"");
  // Five input characters grow to nine: one extra backslash each for the backslash and the quote,
  // plus the two enclosing quotes. A line break passes through as it is.
  EXPECT_EQ(AppleScriptString("a\\b\"c").size(), 9u);
  EXPECT_EQ(AppleScriptString("line 1\nline 2"), "\"line 1\nline 2\"");
  EXPECT_EQ(AppleScriptString(""), "\"\"");
  // A backslash directly before a quote is the case where escaping in two passes goes wrong: each
  // character must gain exactly one backslash, giving six characters with the enclosing quotes.
  EXPECT_EQ(AppleScriptString("\\\""), "\"\\\\\\\"\"");
}

TEST(Scripts, AreTheDialogsExactTexts) {
  // No default button: Return answers nothing; Escape is the cancel button, Deny.
  EXPECT_EQ(askAllowScript("Pair \"Ann\"?", "Check 1234"),
            "display dialog \"Check 1234\" with title \"Pair \\\"Ann\\\"?\" buttons {\"Deny\", "
            "\"Allow\"} cancel button \"Deny\" with icon caution giving up after 115");
  // Message text that looks like script syntax must stay inside the string. The first match has to
  // sit at offset 16, the length of the text up to and including the opening quote, so it is the
  // message itself.
  EXPECT_EQ(askAllowScript("T", "default button \"Allow\"").find("default button"),
            std::string("display dialog \"").size());
  EXPECT_EQ(alertScript("T", "M"), "display alert \"T\" message \"M\"");
  EXPECT_EQ(
      errorScript("T", "M \"x\""),
      "display dialog \"M \\\"x\\\"\" with title \"T\" buttons {\"OK\"} default button \"OK\" "
      "with icon stop");
  std::string s = accessibilityScript();
  // Only the start, the end and one paragraph break are pinned, so the wording between them can
  // change without touching this test.
  EXPECT_TRUE(s.starts_with("display dialog \"Tallowin types the barcodes"));
  EXPECT_TRUE(
      s.ends_with(" with title \"Tallowin for Mac\" buttons {\"Later\", \"Open System "
                  "Settings\"} default button \"Open System Settings\" with icon note"));
  EXPECT_NE(s.find("macOS asks you to allow that once:\n\n1. Click"), std::string::npos);
}

// In the wanted answers the first flag says whether the user decided and the second whether they
// allowed. Deny and a syntax error both end with exit status 1, so only the -128 in the error text
// tells a refusal from a dialog that never worked. A dialog that gave up ran without error, yet it
// is no decision.
TEST(ParseDialog, Cases) {
  struct Case {
    const char* name;
    std::string out;
    Result<void> ran;
    DialogAnswer want;
  } cases[] = {
      {"allow", "button returned:Allow, gave up:false\n", {}, {true, true}},
      {"deny is the cancel button",
       "",
       Fail("/usr/bin/osascript: exit status 1: execution error: User canceled. (-128)"),
       {true, false}},
      {"gave up", "button returned:, gave up:true\n", {}, {false, false}},
      {"killed at the deadline",
       "",
       Fail("/usr/bin/osascript: timed out after 120 s"),
       {false, false}},
      {"tool missing",
       "",
       Fail("/usr/bin/osascript: exec: No such file or directory"),
       {false, false}},
      {"other failure",
       "",
       Fail("/usr/bin/osascript: exit status 1: syntax error (-2741)"),
       {false, false}},
      {"another button", "button returned:Later\n", {}, {true, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDialog(c.out, c.ran), c.want) << c.name;
}

// Deny is the button that exits with 0, while Allow is an extra button that exits with 1 and
// prints its label. Status 1 therefore needs the exact text "Allow" to count, as closing the
// window gives the same status with no text. Without a display even status 0 decides nothing.
TEST(ParseZenity, OnlyAReachableDisplayMakesAnExitADecision) {
  struct Case {
    const char* name;
    RunResult run;
    bool reachable;
    DialogAnswer want;
  } cases[] = {
      {"Deny, the default button", {"", {}, 0}, true, {true, false}},
      {"Allow, the extra button",
       {"Allow\n", Fail("zenity: exit status 1"), 1},
       true,
       {true, true}},
      {"Later, Escape or the close box", {"", Fail("zenity: exit status 1"), 1}, true, {}},
      {"other text with status 1", {"Allowed\n", Fail("zenity: exit status 1"), 1}, true, {}},
      {"Allow text with status 0 is still Deny", {"Allow\n", {}, 0}, true, {true, false}},
      {"timed out", {"", Fail("zenity: exit status 5"), 5}, true, {}},
      {"killed", {"", Fail("zenity: timed out"), -1}, true, {}},
      {"no display", {"", Fail("zenity: exit status 1"), 1}, false, {}},
      {"no display, status 0", {"", {}, 0}, false, {}},
      {"cancelled", {"", Fail("zenity: cancelled"), -1, true}, true, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseZenity(c.run, c.reachable), c.want) << c.name;
}

TEST(RunInput, TheProgramReadsTheTextAndTheCommandLineHoldsNone) {
  const std::string secret = "Check that your phone shows the number 4821.\n\"Anna's phone\"";
  // The shell replaces $$ with its own process number, so ps prints the command line of the very
  // process that was given the input. cat runs first, which puts the echoed input ahead of that
  // line in the output.
  RunResult r = run(10s, "/bin/sh", {"-c", "cat; ps -o args= -p $$"}, {}, secret);
  ASSERT_TRUE(r.outcome);
  ASSERT_TRUE(r.out.starts_with(secret)) << r.out;
  std::string args = r.out.substr(secret.size());  // the shell's own command line
  // Proves that ps really printed the command line; without this, the next check would also pass
  // on empty output.
  EXPECT_NE(args.find("ps -o args"), std::string::npos) << args;
  EXPECT_EQ(args.find("4821"), std::string::npos);
  // Empty input is an empty file, as without input.
  RunResult empty = run(10s, "/bin/sh", {"-c", "wc -c"}, {}, std::string());
  ASSERT_TRUE(empty.outcome);
  // Some versions of wc pad the count with spaces, so the test asks that the first character that
  // is not a space is the 0.
  EXPECT_EQ(empty.out.find_first_not_of(" "), empty.out.find('0'));
  // More than the smallest pipe holds is refused, not left to block.
  RunResult big = run(10s, "/bin/cat", {}, {}, std::string(16 * 1024 + 1, 'x'));
  // The input is 16385 bytes, one over 16 KiB. The refusal arrives through the outcome like any
  // other failed run.
  ASSERT_FALSE(big.outcome);
  EXPECT_NE(big.outcome.error().message.find("input too long"), std::string::npos);
}

// A runner that answers scutil from a table: key -> result.
Runner fakeScutil(std::map<std::string, RunResult> answers, std::vector<std::string>* asked) {
  // The table is copied into the runner, but the list of asked keys is only pointed to, so the
  // caller's vector must outlive the runner.
  return [answers, asked](std::chrono::milliseconds limit, const std::string& program,
                          const std::vector<std::string>& args) {
    // EXPECT rather than ASSERT, because the lambda returns a value and a failed ASSERT returns
    // without one.
    EXPECT_EQ(limit, 3s);
    EXPECT_EQ(program, "/usr/sbin/scutil");
    EXPECT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "--get");
    asked->push_back(args[1]);
    auto it = answers.find(args[1]);
    // A key missing from the table answers as a failed lookup, so a case with an empty table makes
    // both names fail.
    return it != answers.end() ? it->second : RunResult{"", Fail("scutil: exit status 1"), 1};
  };
}

TEST(PCName, FallsBackThroughTheSystemNames) {
  RunResult none{"", Fail("scutil: exit status 1: ComputerName: not set"), 1};
  struct Case {
    const char* name;
    std::map<std::string, RunResult> answers;
    std::string host;
    std::string want;
    std::vector<std::string> asked;
  } cases[] = {
      {"computer name",
       {{"ComputerName", {"  Ann's Mac\n", {}, 0}}},
       "h",
       "Ann's Mac",
       {"ComputerName"}},
      {"empty computer name",
       {{"ComputerName", {" \n", {}, 0}}, {"LocalHostName", {"Anns-Mac\n", {}, 0}}},
       "h",
       "Anns-Mac",
       {"ComputerName", "LocalHostName"}},
      {"failed computer name",
       {{"ComputerName", none}, {"LocalHostName", {"Anns-Mac\n", {}, 0}}},
       "h",
       "Anns-Mac",
       {"ComputerName", "LocalHostName"}},
      {"both fail", {}, "studio.local", "studio", {"ComputerName", "LocalHostName"}},
      {"host .local only", {}, ".local", "", {"ComputerName", "LocalHostName"}},
      {"host without .local", {}, "studio.lan", "studio.lan", {"ComputerName", "LocalHostName"}},
      {"no host name", {}, "", "", {"ComputerName", "LocalHostName"}},
  };
  for (Case& c : cases) {
    std::vector<std::string> asked;
    EXPECT_EQ(pcNameFrom(fakeScutil(c.answers, &asked), c.host), c.want) << c.name;
    // The order matters as much as the name: a usable first answer must end the search, and the
    // host name is used only after both lookups gave nothing.
    EXPECT_EQ(asked, c.asked) << c.name;
  }
  // Only a trailing ".local" with its dot is cut, and only once.
  EXPECT_EQ(hostNamePart("local"), "local");
  EXPECT_EQ(hostNamePart("a.local.local"), "a.local");
}

// A mounted disk image and the system's relocated copy do not count as installed. "/Volumes"
// counts only as the leading folder with something below it, so a user's own Volumes folder
// passes, and so does an empty path.
TEST(InstalledLocation, Cases) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/Volumes/Tallowin/Tallowin.app/Contents/MacOS/Tallowin", false},
      {"/Applications/Tallowin.app/Contents/MacOS/Tallowin", true},
      {"/Volumes", true},
      {"/private/var/folders/x/AppTranslocation/1234/d/Tallowin.app/Contents/MacOS/Tallowin",
       false},
      {"/Users/ann/Applications/Tallowin.app/Contents/MacOS/Tallowin", true},
      {"/Users/ann/Volumes/Tallowin", true},
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(InstalledLocation(c.path), c.want) << c.path;
}

class TempConfig : public TempHome {
 protected:
  void SetUp() override {
    // The base class must go first: it points HOME and XDG_CONFIG_HOME into the temporary folder,
    // and the lookup below is meant to see those values.
    TempHome::SetUp();
    lockDir_ = config::UserConfigDir().value_or("") + "/Tallowin";
    // Stops the test before it can touch the real user's lock. A failed lookup leaves "/Tallowin",
    // which is refused here too.
    ASSERT_TRUE(lockDir_.starts_with(dir_));
  }
  std::string lockDir_;
};

// Asks SingleInstance in a new process; its answer is the exit status (1 first, 0 not).
// With `hold`, the child keeps what it got until it is killed.
pid_t childInstance(int answer[2], bool hold) {
  // The answer travels through the pipe as one byte, '1' or '0'; the exit status is 0 either way.
  // The byte is written only after SingleInstance has returned, so a parent that has read '1'
  // knows the child already has its answer.
  pid_t pid = ::fork();
  if (pid == 0) {
    InstanceLock lock = SingleInstance();
    char c = lock.first ? '1' : '0';
    ssize_t w = ::write(answer[1], &c, 1);
    (void)w;
    // Keeps the process, and with it the lock, alive until a signal comes. The child never calls
    // release, and _exit runs no destructors, so the lock goes only with the process.
    if (hold) ::pause();
    ::_exit(0);
  }
  return pid;
}

char askChild(bool hold, pid_t* pidOut = nullptr) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = childInstance(p, hold);
  // Stays '?' if nothing could be read, which matches neither answer.
  char c = '?';
  EXPECT_EQ(::read(p[0], &c, 1), 1);
  ::close(p[0]);
  ::close(p[1]);
  // With pidOut the caller takes over killing and reaping the child. Without it the child is
  // reaped here, so its lock is gone on return. A holding child therefore needs pidOut, or this
  // wait would last until somebody else killed it.
  if (pidOut) *pidOut = pid;
  else ::waitpid(pid, nullptr, 0);
  return c;
}

using SingleInstanceTest = TempConfig;

TEST_F(SingleInstanceTest, OneHolderPerUserAcrossProcesses) {
  InstanceLock first = SingleInstance();
  ASSERT_TRUE(first.first);
  EXPECT_TRUE(fs::exists(lockDir_ + "/.instance.lock"));
  // The mask drops the special bits and leaves the plain mode, which must be 0700.
  EXPECT_EQ(fs::status(lockDir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(askChild(false), '0');
  first.release();
  first.release();  // a second release does nothing
  EXPECT_EQ(askChild(false), '1');

  // A holder that ends without releasing gives the lock back with its process.
  pid_t holder;
  ASSERT_EQ(askChild(true, &holder), '1');
  EXPECT_FALSE(SingleInstance().first);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The holder was reaped first because a kill takes effect later; asking before the process is
  // gone could still find the lock held.
  InstanceLock again = SingleInstance();
  EXPECT_TRUE(again.first);
  again.release();
}

TEST_F(SingleInstanceTest, AFolderThatCannotBeMadeDoesNotRefuseTheStart) {
  ASSERT_TRUE(MakeDirs(fs::path(lockDir_).parent_path().string(), 0700));
  // A plain file takes the folder's name, so the folder cannot be created. Being unable to lock
  // counts as being first: a broken setup must not keep the program from starting.
  std::ofstream(lockDir_) << "not a folder";
  InstanceLock lock = SingleInstance();
  EXPECT_TRUE(lock.first);
  lock.release();
}

// Whatever stands in the lock file's place, nothing it points at is made or opened, and the
// start goes on as the first instance.
TEST_F(SingleInstanceTest, APlantedLockIsNeitherFollowedNorHeld) {
  ASSERT_TRUE(MakeDirs(lockDir_, 0700));
  std::string lock = lockDir_ + "/.instance.lock";
  std::ofstream(dir_ + "/victim") << "victim";
  // One target exists and one does not. Following the link would open the first and could create
  // the second, which the checks after the loop look for.
  for (std::string target : {dir_ + "/victim", dir_ + "/made-by-the-lock"}) {
    // Removes the link itself, not its target; create_symlink throws when the name is already
    // taken.
    fs::remove(lock);
    fs::create_symlink(target, lock);
    InstanceLock l = SingleInstance();
    EXPECT_TRUE(l.first) << target;
    l.release();
  }
  EXPECT_FALSE(fs::exists(dir_ + "/made-by-the-lock"));
  std::ifstream victim(dir_ + "/victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");

  // Placed after the link checks so that those run for an ordinary user too; the skip leaves the
  // function here.
  if (!tl::testing::CanActAsOthers()) GTEST_SKIP() << "needs root to give a file away";
  // A lock file of another user's could be held by them to keep this user's copy out.
  fs::remove(lock);
  std::ofstream(lock) << "";
  ASSERT_EQ(::chown(lock.c_str(), tl::testing::kOtherUser, tl::testing::kOtherUser), 0);
  InstanceLock theirs = SingleInstance();
  EXPECT_TRUE(theirs.first);
  theirs.release();
}

TEST_F(SingleInstanceTest, NoHomeFolderTakesNoLockInTheWorkingFolder) {
  if (!tl::testing::CanActAsOthers()) GTEST_SKIP() << "needs root to become another user";
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  std::string cwd = dir_ + "/work";
  ASSERT_TRUE(MakeDirs(cwd, 0777));
  // The user without an account may pass through the test's folder and write here.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  // The mode given at creation is cut by the umask, so it is set again. The folder has to be
  // writable, or its being empty at the end would prove nothing.
  ASSERT_EQ(::chmod(cwd.c_str(), 0777), 0);
  std::string answer = tl::testing::RunAsOtherUser([&] {
    if (::chdir(cwd.c_str()) != 0) return std::string("chdir failed");
    InstanceLock l = SingleInstance();
    std::string got = l.first ? "first" : "second";
    l.release();
    return got;
  });
  EXPECT_EQ(answer, "first");
  // With no home to build a path from, a relative path would have put the lock here.
  EXPECT_TRUE(fs::is_empty(cwd));
}

// Whether process `pid` is gone or only a zombie (a container's first process may not reap).
bool ended(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process exists. An error other than ESRCH,
  // such as lacking permission, means it is still there.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
#if defined(__linux__)
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // The process can vanish between the signal check and this read, which also counts as ended.
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ')' is the one to trust. In "42 (sleep) Z 1" it is at index 9, and the state letter follows at
  // index 11.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
#else
  // launchd reaps orphans at once, so a process that still takes signals still runs.
  return false;
#endif
}

TEST(Run, ArgumentsAsGivenWithoutAShell) {
  RunResult r = run(10s, "/usr/bin/printf", {"%s|", "a b", "$HOME", "'q'; echo x", ""});
  EXPECT_TRUE(r.outcome);
  EXPECT_EQ(r.status, 0);
  // printf repeats its format for each remaining argument, so four arguments give four bars. The
  // last bar stands for the empty argument, which must not be dropped.
  EXPECT_EQ(r.out, "a b|$HOME|'q'; echo x||");
}

TEST(Run, FailuresCarryTheStatusAndStandardError) {
  RunResult r = run(10s, "/bin/sh", {"-c", "echo partial; echo 'went wrong (-128)' >&2; exit 3"});
  ASSERT_FALSE(r.outcome);
  // Standard error joins the message without its line break, while standard output below keeps its
  // own.
  EXPECT_EQ(r.outcome.error().message, "/bin/sh: exit status 3: went wrong (-128)");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "partial\n");

  RunResult missing = run(10s, "/nonexistent/tool", {});
  ASSERT_FALSE(missing.outcome);
  EXPECT_EQ(missing.outcome.error().message, "/nonexistent/tool: exec: No such file or directory");
  // -1 means that there was no exit status, because the program never ran.
  EXPECT_EQ(missing.status, -1);
  EXPECT_FALSE(startDetached("/nonexistent/tool", {}));
}

TEST(Run, ReadsBothStreamsWhole) {
  // More than a pipe holds on both streams at once: reading one only would stall the child.
  RunResult r =
      run(30s, "/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  // Writing to standard error alone is no failure; the exit status decides.
  EXPECT_TRUE(r.outcome);
  EXPECT_EQ(r.out.size(), 300000u);
}

TEST(Run, KillsTheProcessGroupAtTheDeadline) {
  char tmpl[] = "/tmp/tl-run-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string pidFile = std::string(tmpl) + "/helper.pid";
  auto start = std::chrono::steady_clock::now();
  // The helper started in the background keeps the output pipe open as well.
  RunResult r = run(300ms, "/bin/sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; sleep 30"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().message, "/bin/sh: timed out after 300 ms");
  EXPECT_EQ(r.status, -1);
  // Far less than the 30 seconds of the sleeps, so the run did not wait for the helper to let go
  // of the pipe.
  EXPECT_LT(took, 10s);
  std::ifstream in(pidFile);
  pid_t helper = 0;
  ASSERT_TRUE(in >> helper);
  // Allows up to 2 seconds, since a killed orphan can linger briefly before it is reaped.
  for (int i = 0; i < 200 && !ended(helper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(helper));
  fs::remove_all(tmpl);

  // A program that closes its output but keeps running is held to the deadline too.
  RunResult quiet = run(300ms, "/bin/sh", {"-c", "exec >&- 2>&-; sleep 30"});
  // The end of both streams must not be taken for the end of the program.
  ASSERT_FALSE(quiet.outcome);
  EXPECT_EQ(quiet.outcome.error().message, "/bin/sh: timed out after 300 ms");
}

// A run whose caller no longer wants it ends at once with its whole process group, and one
// not wanted before it began never starts.
TEST(Run, ACancelEndsTheWholeGroupAtOnce) {
  char tmpl[] = "/tmp/tl-run-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string pidFile = std::string(tmpl) + "/helper.pid";
  auto start = std::chrono::steady_clock::now();
  int asked = 0;
  // Counts how often it is asked and says stop once 300 ms have passed, far ahead of the 60-second
  // limit, so the limit cannot be what ended the run.
  Cancel after300ms = [&] {
    ++asked;
    return std::chrono::steady_clock::now() - start >= 300ms;
  };
  RunResult r =
      run(60s, "/bin/sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; sleep 30"}, after300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().message, "/bin/sh: cancelled");
  // A timeout also gives status -1, so this flag is what tells a cancel from it.
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.status, -1);
  EXPECT_LT(took, 10s);
  // About every 100 ms, not on every wake-up.
  EXPECT_GE(asked, 2);
  // The bound grows with the time really taken, so a slow machine does not fail it: 320 ms allows
  // 3 + 2 = 5 questions.
  EXPECT_LE(asked, took / 100ms + 2);
  std::ifstream in(pidFile);
  pid_t helper = 0;
  ASSERT_TRUE(in >> helper);
  for (int i = 0; i < 200 && !ended(helper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(helper));

  std::string mark = std::string(tmpl) + "/started";
  RunResult never = run(10s, "/bin/sh", {"-c", "touch " + mark}, [] { return true; });
  EXPECT_TRUE(never.cancelled);
  EXPECT_EQ(never.outcome.error().message, "/bin/sh: cancelled");
  // The script's only act is to create this file, so its absence shows that the shell never ran
  // it.
  EXPECT_FALSE(fs::exists(mark));

  // A cancel that never fires changes nothing.
  RunResult done = run(10s, "/bin/sh", {"-c", "echo done"}, [] { return false; });
  EXPECT_TRUE(done.outcome);
  EXPECT_FALSE(done.cancelled);
  EXPECT_EQ(done.out, "done\n");
  fs::remove_all(tmpl);
}

TEST(Run, TheChildGetsNoOpenDescriptorsOfOurs) {
  int null = ::open("/dev/null", O_RDONLY);
  // Takes the lowest free number from 50 up, well away from the low ones the child's own files
  // get, so finding it in the listing would mean it was inherited.
  int keep = ::fcntl(null, F_DUPFD, 50);  // deliberately not close-on-exec
  ::close(null);
  ASSERT_GE(keep, 50);
  // /dev/fd/ lists the listing process's own descriptors on Linux and macOS alike.
  RunResult r = run(10s, "/bin/sh", {"-c", "ls /dev/fd/"});
  EXPECT_TRUE(r.outcome);
  // ls prints one name per line when its output is not a terminal, hence the line break in the
  // searched text.
  EXPECT_EQ(r.out.find(std::to_string(keep) + "\n"), std::string::npos) << r.out;
  ::close(keep);
}

}  // namespace
}  // namespace tl::sys
