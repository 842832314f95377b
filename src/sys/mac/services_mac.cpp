// The macOS services over the system's tools: osascript, scutil and open.
#include "sys/services.h"

#include <atomic>

#include "sys/native.h"

namespace tl::sys {

using namespace std::chrono_literals;

namespace {

constexpr const char* kOsascript = "/usr/bin/osascript";
constexpr const char* kOpen = "/usr/bin/open";

// "activate" first brings the dialog in front of other windows.
RunResult osascript(std::chrono::milliseconds limit, const std::string& script,
                    const Cancel& cancel = {}) {
  return run(limit, kOsascript, {"-e", "activate", "-e", script}, cancel);
}

}  // namespace

DialogAnswer AskAllow(const std::string& title, const std::string& message, const Cancel& cancel) {
  // The script holds the phone's name and number: osascript reads it from standard input
  // (no -e, no file), so it never shows in the process list other users can read.
  RunResult r =
      run(120s, kOsascript, {}, cancel, "activate\n" + askAllowScript(title, message) + "\n");
  if (r.cancelled) return {};
  return ParseDialog(r.out, r.err);
}

void ShowMessage(const std::string& title, const std::string& message) {
  (void)osascript(600s, alertScript(title, message));
}

void ShowError(const std::string& title, const std::string& message) {
  (void)osascript(600s, errorScript(title, message));
}

bool AccessibilityPrompt() {
  RunResult r = osascript(1800s, accessibilityScript());
  return !r.err && r.out.find("Open System Settings") != std::string::npos;
}

MaybeError OpenAccessibilitySettings() {
  // The system's own prompt lists Tallowin in the Accessibility pane and has its own button
  // to open it; asking for it and opening the pane as well put two windows up at once. The
  // first request of a run shows that prompt alone; a later one, once it was dismissed,
  // opens the pane.
  static std::atomic<bool> prompted{false};
  if (!prompted.exchange(true)) {
    (void)tl_ax_trusted(1);
    return std::nullopt;
  }
  return startDetached(
      kOpen, {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
}

std::string PCName() {
  // A lambda, not `run` itself: its second form (with a cancel) makes the name ambiguous.
  auto runner = [](std::chrono::milliseconds limit, const std::string& program,
                   const std::vector<std::string>& args) { return run(limit, program, args); };
  return pcNameFrom(runner, systemHostName());
}

MaybeError OpenBrowser(const std::string& address) { return startDetached(kOpen, {address}); }

MaybeError OpenPage(const std::string& launchURL, const std::string&) {
  return startDetached(kOpen, {launchURL});
}

// `open` hands a file to the browser whenever there is one; a Mac has no window of this kind.
MaybeError ShowAddress(const std::string&, const std::string&) { return Error("not available"); }

}  // namespace tl::sys
