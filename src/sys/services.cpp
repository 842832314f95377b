#include "sys/services.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "config/dir.h"
#include "sys/native.h"

namespace tl::sys {

using namespace std::chrono_literals;

std::string AppleScriptString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  out += '"';
  return out;
}

DialogAnswer ParseDialog(std::string_view output, const Result<void>& ran) {
  if (!ran) {
    // Only a program that ran and exited names -128; a timeout or start failure never does.
    const std::string& why = ran.error().message;
    bool cancelled =
        why.find("exit status") != std::string::npos && why.find("-128") != std::string::npos;
    return {cancelled, false};
  }
  if (output.find("gave up:true") != std::string_view::npos) return {false, false};
  return {true, output.find("button returned:Allow") != std::string_view::npos};
}

DialogAnswer parseZenity(const RunResult& r, bool displayReachable) {
  if (!displayReachable || r.cancelled) return {};
  if (r.status == 0) return {true, false};  // the default button, Deny
  // The extra button ends the dialog with status 1 and its label on standard output.
  if (r.status == 1 && r.out == "Allow\n") return {true, true};
  return {};
}

std::string askAllowScript(std::string_view title, std::string_view message) {
  return "display dialog " + AppleScriptString(message) + " with title " +
         AppleScriptString(title) +
         // No default button: a scan's or a habitual Return must not answer a pairing
         // question. The cancel button takes Escape.
         " buttons {\"Deny\", \"Allow\"} cancel button \"Deny\" with icon caution giving up "
         "after 115";
}

std::string alertScript(std::string_view title, std::string_view message) {
  return "display alert " + AppleScriptString(title) + " message " + AppleScriptString(message);
}

std::string errorScript(std::string_view title, std::string_view message) {
  return "display dialog " + AppleScriptString(message) + " with title " +
         AppleScriptString(title) + " buttons {\"OK\"} default button \"OK\" with icon stop";
}

std::string_view accessibilityExplanation() {
  return "Tallowin types the barcodes you scan into the app in front, like a keyboard. macOS "
         "asks you to allow that once:\n\n1. Click Open System Settings.\n2. In Privacy & "
         "Security > Accessibility, turn on Tallowin (enter your Mac password if asked).\n3. "
         "Come back and scan: no restart needed.\n\nTallowin only types what your paired phones "
         "scan. It never reads your screen or keyboard.";
}

std::string accessibilityScript() {
  return "display dialog " + AppleScriptString(accessibilityExplanation()) +
         " with title \"Tallowin for Mac\" buttons {\"Later\", \"Open System Settings\"} "
         "default button \"Open System Settings\" with icon note";
}

void AccessRequest::Request() {
  Time now = clock_();
  {
    MutexLock lock(mu_);
    if (!last_.IsZero() && now.Sub(last_) < 60s) return;
    last_ = now;
  }
  if (prompt_) prompt_();
}

void RequestAccessibility() {
  static AccessRequest request(Now, [] { (void)tl_ax_trusted(1); });
  request.Request();
}

AccessState Accessibility() { return {true, tl_ax_trusted(0) == 1}; }

std::string hostNamePart(std::string_view hostName) {
  constexpr std::string_view suffix = ".local";
  if (hostName.size() >= suffix.size() && hostName.ends_with(suffix)) {
    hostName.remove_suffix(suffix.size());
  }
  return std::string(hostName);
}

std::string systemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

namespace {

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string pcNameFrom(const Runner& runner, std::string_view hostName) {
  for (const char* key : {"ComputerName", "LocalHostName"}) {
    RunResult r = runner(3s, "/usr/sbin/scutil", {"--get", key});
    if (!r.outcome) continue;
    std::string name = trimSpace(r.out);
    if (!name.empty()) return name;
  }
  return hostNamePart(hostName);
}

bool InstalledLocation(std::string_view path) {
  return !path.starts_with("/Volumes/") &&
         path.find("/AppTranslocation/") == std::string_view::npos;
}

InstanceLock SingleInstance() {
  InstanceLock none{true, [] {}};
  // Without a home folder there is no per-user place for the lock; the working folder or a
  // shared one would let another user hold it, or plant a link under its name.
  std::optional<std::string> base = config::UserConfigDir();
  if (!base) return none;
  std::string dir = *base + "/Tallowin";
  if (!MakeDirs(dir, 0700)) return none;
  int fd = ::open((dir + "/.instance.lock").c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return none;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return none;
  }
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    bool held = errno == EWOULDBLOCK;
    ::close(fd);
    // Only a lock held elsewhere makes this the second instance; a file system without
    // locks must not stop the program from starting.
    return held ? InstanceLock{false, [] {}} : none;
  }
  // Released once, however often the function is called.
  auto held = std::make_shared<int>(fd);
  return {true, [held] {
            if (*held < 0) return;
            ::flock(*held, LOCK_UN);
            ::close(*held);
            *held = -1;
          }};
}

std::string ForegroundTitle() {
  char* name = tl_front_app();
  if (name == nullptr) return "";
  std::string out(name);
  std::free(name);
  return out;
}

}  // namespace tl::sys
