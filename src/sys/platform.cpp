// The platform over this build's back end: every method forwards to the sys:: function of
// the same facility, which each back end (mac/, linux/) defines.
#include "config/config.h"
#include "sys/default_typer.h"
#include "sys/exe.h"
#include "sys/loginitem.h"
#include "sys/platform.h"

namespace tl::sys {

namespace {

// Adapts the free functions of sys:: to the Platform interface, so callers hold an object that a
// mock can replace. It has no fields: what lasts between calls, such as the held instance lock,
// lives behind those functions. The sys:: prefix on same-named calls is required, since a bare
// name would find the method itself and recurse.
class OSPlatform final : public Platform {
 public:
  DialogAnswer AskAllow(const std::string& title, const std::string& message,
                        const std::function<bool()>& settled) override {
    // `settled` already has the type of Cancel, so it passes through unwrapped.
    return sys::AskAllow(title, message, settled);
  }
  void ShowMessage(const std::string& title, const std::string& message) override {
    sys::ShowMessage(title, message);
  }
  void ShowError(const std::string& title, const std::string& message) override {
    sys::ShowError(title, message);
  }
  Result<void> ShowAddress(const std::string& title, const std::string& file) override {
    return sys::ShowAddress(title, file);
  }
  bool AccessibilityPrompt() override { return sys::AccessibilityPrompt(); }
  AccessState Accessibility() override { return sys::Accessibility(); }
  Result<void> OpenAccessibilitySettings() override { return sys::OpenAccessibilitySettings(); }
  Result<void> OpenBrowser(const std::string& url) override { return sys::OpenBrowser(url); }
  Result<void> OpenPage(const std::string& launchURL, const std::string& address) override {
    return sys::OpenPage(launchURL, address);
  }
  Result<void> SetAutoStart(bool on, const std::string& exe) override {
    return sys::SetAutoStart(on, exe);
  }
  bool AutoStartEnabled() override { return sys::AutoStartEnabled(); }
  Result<std::string> LoginTarget(const std::string& exe) override { return sys::LoginTarget(exe); }
  // "/Volumes/Disk/app" gives false, "/Applications/app" true.
  bool InstalledLocation(const std::string& exe) override { return sys::InstalledLocation(exe); }
  std::unique_ptr<Tray> NewTray() override { return sys::NewTray(); }
  std::shared_ptr<format::Typer> NewTyper(std::function<bool()> asKeys) override {
    // Taken by value and moved on, so the callable is not copied again here.
    return DefaultTyper(std::move(asKeys));
  }
  Result<std::string> Executable() override { return ExecutablePath(); }
  std::string DataFolder() override { return config::Dir(); }
  std::string PCName() override { return sys::PCName(); }
  std::string ForegroundTitle() override { return sys::ForegroundTitle(); }
  // Each call opens the lock file anew, so a second call while the lock is held gets first = false
  // even within this process. Dropping the result does not unlock; only `release` or the process's
  // end does.
  InstanceLock SingleInstance() override { return sys::SingleInstance(); }
};

}  // namespace

std::unique_ptr<Platform> SystemPlatform() { return std::make_unique<OSPlatform>(); }

}  // namespace tl::sys
