// The pairing dialog of the Linux stand-in for real: zenity on a private Xvfb display, keys
// sent with xdotool as a keyboard (or a scan typed by mistake) would send them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "sys/run.h"
#include "sys/services.h"
#include "xvfb.h"

// Last: Xlib's macros (None, Status, True) would break the headers above.
#include <X11/Xlib.h>

namespace tl::sys {

// Readable failures: "answered, allowed" instead of two bytes.
void PrintTo(const DialogAnswer& a, std::ostream* os) {
  *os << (a.answered ? "answered" : "not answered") << ", "
      << (a.allowed ? "allowed" : "not allowed");
}

namespace {

using namespace std::chrono_literals;
using tl::testing::onPath;

class ZenityDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tl::testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    if (onPath("zenity").empty()) GTEST_SKIP() << "zenity is not installed";
    xdotool = onPath("xdotool");
    if (xdotool.empty()) GTEST_SKIP() << "xdotool is not installed";
    xvfb = std::make_unique<tl::testing::Xvfb>();
    ASSERT_FALSE(xvfb->Display().empty()) << "Xvfb did not start";
    const char* old = std::getenv("DISPLAY");
    hadDisplay = old != nullptr;
    if (old) savedDisplay = old;
    ::setenv("DISPLAY", xvfb->Display().c_str(), 1);
  }
  void TearDown() override {
    if (!xvfb) return;
    if (hadDisplay) ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    else ::unsetenv("DISPLAY");
  }

  // Asks on a thread of its own, as the prompt worker does.
  std::future<DialogAnswer> ask(const std::string& title, Cancel cancel = {}) {
    return std::async(std::launch::async, [title, cancel] {
      return AskAllow(title, "Check that your phone shows the number 1234.", cancel);
    });
  }
  RunResult tool(const std::vector<std::string>& args) { return run(20s, xdotool, args); }
  // The dialog's window, once it is shown.
  std::string window(const std::string& title) {
    RunResult r = tool({"search", "--sync", "--name", "^" + title + "$"});
    std::string id = r.out.substr(0, r.out.find('\n'));
    // Mapped is not yet drawn and listening: GTK takes keys once the window has the focus.
    if (!id.empty()) (void)tool({"windowfocus", "--sync", id});
    return id;
  }
  bool windowGone(const std::string& title) {
    return tool({"search", "--name", "^" + title + "$"}).out.empty();
  }
  // What a window manager sends when the close box is clicked.
  void closeBox(const std::string& id) {
    Display* d = XOpenDisplay(xvfb->Display().c_str());
    ASSERT_NE(d, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = std::stoul(id);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
  }

  std::unique_ptr<tl::testing::Xvfb> xvfb;
  std::string xdotool, savedDisplay;
  bool hadDisplay = false;
};

TEST_F(ZenityDialog, ReturnDeniesEscapeAndTheCloseBoxLeaveItOpenOnlyAChosenAllowAllows) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // empty: the close box
    DialogAnswer want;
  } cases[] = {
      {"Return", {"Return"}, {true, false}},
      {"keypad Enter", {"KP_Enter"}, {true, false}},
      {"Tab then Return", {"Tab", "Return"}, {true, false}},
      {"space then Return", {"space", "Return"}, {true, false}},
      // Later, Escape and the close box decide nothing: the page still can.
      {"Escape", {"Escape"}, {}},
      {"close box", {}, {}},
      // Allow still works when the user moves to it on purpose (it is the last button).
      {"Shift+Tab then Return", {"shift+Tab", "Return"}, {true, true}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string title = "Pairing test " + std::to_string(n++);
    auto answer = ask(title);
    std::string id = window(title);
    ASSERT_FALSE(id.empty());
    if (c.keys.empty()) {
      closeBox(id);
    } else {
      std::vector<std::string> args = {"key", "--delay", "50"};
      args.insert(args.end(), c.keys.begin(), c.keys.end());
      EXPECT_TRUE(tool(args).outcome);
    }
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.want);
  }
}

// Other users can read every process's command line; the request's words must not be there.
TEST_F(ZenityDialog, TheMessageIsShownButNotOnTheCommandLine) {
  auto answer = ask("Pairing private");
  std::string id = window("Pairing private");
  ASSERT_FALSE(id.empty());
  RunResult pid = tool({"getwindowpid", id});
  std::string cmdline;
  if (pid.outcome) {
    RunResult c =
        run(5s, "/bin/cat", {"/proc/" + pid.out.substr(0, pid.out.find('\n')) + "/cmdline"});
    cmdline = c.out;
  } else {
    // No _NET_WM_PID without a window manager: look for the zenity child of this process.
    RunResult c = run(5s, "/bin/sh",
                      {"-c", "for p in $(pgrep -P " + std::to_string(::getpid()) +
                                 " zenity); do cat /proc/$p/cmdline; done"});
    cmdline = c.out;
  }
  EXPECT_NE(cmdline.find("--text-info"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("1234"), std::string::npos) << cmdline;
  EXPECT_TRUE(tool({"key", "Return"}).outcome);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), (DialogAnswer{true, false}));
}

TEST_F(ZenityDialog, ACancelClosesTheOpenWindowUnanswered) {
  std::atomic<bool> settled = false;
  auto answer = ask("Pairing cancel", [&] { return settled.load(); });
  std::string id = window("Pairing cancel");
  ASSERT_FALSE(id.empty());
  settled = true;
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), DialogAnswer{});
  EXPECT_TRUE(windowGone("Pairing cancel"));

  // Settled before it could open: no window at all.
  auto never = ask("Pairing never", [] { return true; });
  EXPECT_EQ(never.get(), DialogAnswer{});
  EXPECT_TRUE(windowGone("Pairing never"));
}

}  // namespace
}  // namespace tl::sys
