// The macOS services over the system's tools: osascript, scutil and open.
#include "sys/services.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "sys/mac/system_mac.h"
#include "sys/macwording.h"
#include "sys/native.h"

namespace tl::sys {

using namespace std::chrono_literals;

namespace {

constexpr const char* kOsascript = "/usr/bin/osascript";
constexpr const char* kOpen = "/usr/bin/open";

// TALLOWIN_NO_DIALOGS=1 (the page tests on a Mac runner): every dialog answers as one that
// could not be shown, as on a Linux machine with no display.
bool dialogsOff() {
  const char* off = std::getenv("TALLOWIN_NO_DIALOGS");
  return off != nullptr && std::string_view(off) == "1";
}

// "activate" first brings the dialog in front of other windows.
RunResult osascript(std::chrono::milliseconds limit, const std::string& script,
                    const Cancel& cancel = {}) {
  if (dialogsOff()) return RunResult{.outcome = Fail("dialogs are off (TALLOWIN_NO_DIALOGS)")};
  return run(limit, kOsascript, {"-e", "activate", "-e", script}, cancel);
}

}  // namespace

DialogAnswer AskAllow(const std::string& title, const std::string& message, const Cancel& cancel) {
  // The script holds the phone's name and number: osascript reads it from standard input
  // (no -e, no file), so it never shows in the process list other users can read.
  RunResult r =
      run(120s, kOsascript, {}, cancel, "activate\n" + askAllowScript(title, message) + "\n");
  if (r.cancelled) return {};
  return ParseDialog(r.out, r.outcome);
}

void ShowMessage(const std::string& title, const std::string& message) {
  (void)osascript(600s, alertScript(title, message));
}

void ShowError(const std::string& title, const std::string& message) {
  (void)osascript(600s, errorScript(title, message));
}

bool AccessibilityPrompt() {
  // Worded for this macOS: its settings were "System Preferences" before macOS 13.
  RunResult r = osascript(1800s, ForThisMac(accessibilityScript()));
  return r.outcome && r.out.find(ForThisMac("Open System Settings")) != std::string::npos;
}

Result<void> OpenAccessibilitySettings() {
  // The system's own prompt lists Tallowin in the Accessibility pane and has its own button
  // to open it; asking for it and opening the pane as well put two windows up at once. But
  // it shows only while the user has not decided (AXIsProcessTrustedWithOptions), so it is
  // asked for once for this user, ever; every later request, in this run or another, opens
  // the pane.
  static std::atomic<bool> prompted{false};
  if (!prompted.exchange(true) && !accessibilityPromptAsked()) {
    noteAccessibilityPromptAsked();
    (void)tl_ax_trusted(1);
    return {};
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

Result<void> OpenBrowser(const std::string& address) { return startDetached(kOpen, {address}); }

Result<void> OpenPage(const std::string& launchURL, const std::string&) {
  // The launch page is a file: `open` alone would give it to the handler of .html files,
  // which may be an editor. It goes to the default browser, the http handler, by path.
  std::string browser = defaultBrowserApp();
  if (browser.empty()) return startDetached(kOpen, {launchURL});
  return startDetached(kOpen, {"-a", browser, launchURL});
}

// `open` hands a file to the browser whenever there is one; a Mac has no window of this kind.
Result<void> ShowAddress(const std::string&, const std::string&) { return Fail("not available"); }

std::string_view DefaultFolderHelp() { return "~/Library/Application Support/Tallowin"; }

}  // namespace tl::sys
