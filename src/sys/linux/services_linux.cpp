// Linux stand-ins for the macOS services: zenity dialogs, xdg-open, the host name.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "sys/linux/x11.h"
#include "sys/services.h"

namespace tl::sys {

using namespace std::chrono_literals;

namespace {

// The first executable `name` on PATH, or "".
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir;
      candidate += "/";
      candidate += name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// zenity when it is installed and the display answers, else "".
std::string zenity() {
  std::string z = findProgram("zenity");
  return !z.empty() && x11DisplayReachable() ? z : "";
}

}  // namespace

DialogAnswer AskAllow(const std::string& title, const std::string& message, const Cancel& cancel) {
  std::string z = zenity();
  if (z.empty()) return {};
  // The message (a phone's name, its address and number) goes in on standard input, not on
  // the command line, which every local user can read in the process list; only the text
  // dialog reads its text from there. Its OK button is the default one, so it is Deny: Return
  // (a scan's Enter, a habit) can only deny. Allow is the extra button, reached on purpose;
  // the cancel button, Escape and the close box leave the question open for the page.
  RunResult r =
      run(120s, z,
          {"--text-info", "--title=" + title, "--width=480", "--height=320", "--ok-label=Deny",
           "--cancel-label=Later", "--extra-button=Allow", "--timeout=115"},
          cancel, message);
  return parseZenity(r, true);
}

void ShowMessage(const std::string& title, const std::string& message) {
  std::string z = zenity();
  if (z.empty()) return;
  (void)run(600s, z, {"--info", "--no-markup", "--title=" + title, "--text=" + message});
}

void ShowError(const std::string& title, const std::string& message) {
  std::string z = zenity();
  if (z.empty()) return;
  (void)run(600s, z, {"--error", "--no-markup", "--title=" + title, "--text=" + message});
}

bool AccessibilityPrompt() {
  // X11 has no permission to grant: there are no settings to lead the user to.
  return false;
}

Result<void> OpenAccessibilitySettings() {
  RequestAccessibility();
  return Fail("no accessibility settings on this system");
}

std::string PCName() { return hostNamePart(systemHostName()); }

namespace {

Result<void> xdgOpen(const std::string& what) {
  std::string opener = findProgram("xdg-open");
  if (opener.empty()) return Fail("xdg-open: not found");
  return startDetached(opener, {what});
}

// Someone at a terminal can open the address by hand when no browser comes up. Only to a
// terminal: the page's address holds its access key and must not reach a log file.
void tellTerminal(const std::string& address) {
  if (::isatty(STDERR_FILENO)) std::fprintf(stderr, "Tallowin: %s\n", address.c_str());
}

}  // namespace

Result<void> OpenBrowser(const std::string& address) {
  tellTerminal(address);
  return xdgOpen(address);
}

Result<void> OpenPage(const std::string& launchURL, const std::string& address) {
  tellTerminal(address);
  return xdgOpen(launchURL);
}

// A text window: the address can be selected and copied, and it never reaches a command line.
Result<void> ShowAddress(const std::string& title, const std::string& path) {
  std::string z = zenity();
  if (z.empty()) return Fail("zenity: not found or no display");
  return startDetached(z, {"--text-info", "--title=" + title, "--filename=" + path, "--width=640",
                           "--height=240", "--timeout=600"});
}

std::string_view DefaultFolderHelp() {
  return "$XDG_CONFIG_HOME/Tallowin, else ~/.config/Tallowin";
}

}  // namespace tl::sys
