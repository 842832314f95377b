#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/services.h"
#include "sys/tray.h"

namespace tl::format {
class Typer;
}

namespace tl::sys {

// Everything the application asks of the system it runs on. One implementation
// (platform.cpp, made by SystemPlatform()) over the sys:: functions each back end defines;
// tests use a strict mock (tests/support/mock_platform.h). Every method may be called from any thread.
class Platform {
 public:
  virtual ~Platform() = default;

  // Dialogs. AskAllow asks Allow or Deny; the dialog closes unanswered as soon as `settled`
  // (asked before it opens and about every 100 ms) gives true.
  [[nodiscard]] virtual DialogAnswer AskAllow(const std::string& title, const std::string& message,
                                              const std::function<bool()>& settled) = 0;
  virtual void ShowMessage(const std::string& title, const std::string& message) = 0;
  // ShowMessage with the error icon, for a start that cannot go on.
  virtual void ShowError(const std::string& title, const std::string& message) = 0;
  // Shows the text file `file` (the page's address, when no browser opened) in a window the
  // user can copy from, without waiting for it to close.
  [[nodiscard]] virtual Result<void> ShowAddress(const std::string& title,
                                                 const std::string& file) = 0;
  // Explains the Accessibility permission; true when the user chose to open its settings.
  [[nodiscard]] virtual bool AccessibilityPrompt() = 0;

  // Whether typing is allowed (and whether that can be known here); shows no prompt.
  [[nodiscard]] virtual AccessState Accessibility() = 0;
  [[nodiscard]] virtual Result<void> OpenAccessibilitySettings() = 0;

  // The browser: a link (never the page), and the program's page through its launch file
  // (the opener gets `launchURL` only, never `address`).
  [[nodiscard]] virtual Result<void> OpenBrowser(const std::string& url) = 0;
  [[nodiscard]] virtual Result<void> OpenPage(const std::string& launchURL,
                                              const std::string& address) = 0;

  // The login item for the running executable `exe`.
  [[nodiscard]] virtual Result<void> SetAutoStart(bool on, const std::string& exe) = 0;
  [[nodiscard]] virtual bool AutoStartEnabled() = 0;
  // The program the login item starts for `exe` (see LoginTarget in sys/loginitem.h).
  [[nodiscard]] virtual Result<std::string> LoginTarget(const std::string& exe) = 0;
  // False when `exe` runs from a temporary place (a disk image, a translocated copy).
  [[nodiscard]] virtual bool InstalledLocation(const std::string& exe) = 0;

  // The menu-bar facility, and the typer (which asks `asKeys` once per plan whether to type
  // characters as the layout's keys).
  [[nodiscard]] virtual std::unique_ptr<Tray> NewTray() = 0;
  [[nodiscard]] virtual std::shared_ptr<format::Typer> NewTyper(std::function<bool()> asKeys) = 0;

  // The running program's absolute path, and the default data folder.
  [[nodiscard]] virtual Result<std::string> Executable() = 0;
  [[nodiscard]] virtual std::string DataFolder() = 0;

  // The computer's display name; the frontmost application's name (or "").
  [[nodiscard]] virtual std::string PCName() = 0;
  [[nodiscard]] virtual std::string ForegroundTitle() = 0;
  // Takes the per-user instance lock.
  [[nodiscard]] virtual InstanceLock SingleInstance() = 0;
};

// The platform this program was built for.
[[nodiscard]] std::unique_ptr<Platform> SystemPlatform();

// The default data folder as the help names it (config::Dir's rule on this platform).
[[nodiscard]] std::string_view DefaultFolderHelp();

}  // namespace tl::sys
