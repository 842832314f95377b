// The macOS services over the system's tools: osascript, scutil and open.
#include "sys/services.h"

namespace tl::sys {

using namespace std::chrono_literals;

namespace {

constexpr const char* kOsascript = "/usr/bin/osascript";
constexpr const char* kOpen = "/usr/bin/open";

// "activate" first brings the dialog in front of other windows.
RunResult osascript(std::chrono::milliseconds limit, const std::string& script) {
  return run(limit, kOsascript, {"-e", "activate", "-e", script});
}

}  // namespace

DialogAnswer AskAllow(const std::string& title, const std::string& message) {
  RunResult r = osascript(120s, askAllowScript(title, message));
  return ParseDialog(r.out, r.err);
}

void ShowMessage(const std::string& title, const std::string& message) {
  (void)osascript(600s, alertScript(title, message));
}

bool AccessibilityPrompt() {
  RunResult r = osascript(1800s, accessibilityScript());
  return !r.err && r.out.find("Open System Settings") != std::string::npos;
}

MaybeError OpenAccessibilitySettings() {
  RequestAccessibility();
  return startDetached(kOpen,
                       {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
}

std::string PCName() { return pcNameFrom(run, systemHostName()); }

MaybeError OpenBrowser(const std::string& address) { return startDetached(kOpen, {address}); }

MaybeError OpenPage(const std::string& launchURL, const std::string&) {
  return startDetached(kOpen, {launchURL});
}

}  // namespace tl::sys
