#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "ping/ping.h"
#include "update/update.h"

namespace tl::format {
class Typer;
}

namespace tl::app {

class Tray;

// The platform services the application uses, as plain functions, so the application's
// logic is tested with recording fakes. SystemServices() binds them to the real ones.
struct Services {
  std::function<bool()> AXTrusted;  // typing is allowed (tl_ax_trusted(0) == 1)
  std::function<std::pair<bool, bool>()> Accessibility;  // {known, trusted}
  std::function<bool()> AccessibilityPrompt;             // the user chose to open the settings
  std::function<MaybeError()> OpenAccessibilitySettings;
  std::function<MaybeError(const std::string& url)> OpenBrowser;  // a link, never the page
  // Opens the program's page: the browser gets the launch file's URL only, never `address`.
  std::function<MaybeError(const std::string& launchURL, const std::string& address)> OpenPage;
  // {answered, allowed} of an Allow/Deny dialog; it closes unanswered as soon as `settled`
  // (asked before it opens and about every 100 ms) gives true.
  std::function<std::pair<bool, bool>(const std::string& title, const std::string& message,
                                      const std::function<bool()>& settled)>
      AskAllow;
  std::function<void(const std::string& title, const std::string& message)> ShowMessage;
  // Shows the text file `file` (the page's address, when no browser opened) in a window the
  // user can copy from, without waiting for it to close.
  std::function<MaybeError(const std::string& title, const std::string& file)> ShowAddress;
  // The same with the error icon, for a start that cannot go on.
  std::function<void(const std::string& title, const std::string& message)> ShowError;
  std::function<std::string()> PCName;           // the computer's display name
  std::function<std::string()> ForegroundTitle;  // name of the frontmost application
  std::function<bool(const std::string& exe)> InstalledLocation;
  std::function<MaybeError(bool on, const std::string& exe)> SetAutoStart;  // the login item
  // The program the login item starts for the running `exe` (sys::LoginTarget).
  std::function<Result<std::string>(const std::string& exe)> LoginTarget;
  std::function<bool()> AutoStartEnabled;
  std::function<Result<std::string>()> Executable;  // absolute path of the running program
  std::function<std::shared_ptr<format::Typer>()> NewTyper;
  std::function<std::unique_ptr<Tray>()> NewTray;
  // One update check ending by `deadline`: the newer version's manifest, or none.
  std::function<Result<std::optional<update::Manifest>>(
      std::chrono::steady_clock::time_point deadline)>
      CheckUpdate;
  ping::Sender SendPing;  // sends one usage count
  ping::Env Env;          // the process environment
};

// The real services of this platform.
[[nodiscard]] Services SystemServices();

// How often the background work runs; tests shorten them.
struct Timings {
  std::chrono::milliseconds netEvery{std::chrono::minutes(5)};         // network profiles
  std::chrono::milliseconds updateFirst{std::chrono::minutes(2)};      // first update check
  std::chrono::milliseconds updateEvery{std::chrono::hours(12)};       // later update checks
  std::chrono::milliseconds updateDeadline{std::chrono::seconds(60)};  // one check at most
  std::chrono::milliseconds menuTick{std::chrono::seconds(3)};         // menu refresh
  std::chrono::milliseconds lanRetry{std::chrono::seconds(10)};        // phone port, while taken
  // The pause between one pairing dialog and the next, so a click meant for one that just
  // closed (answered, or pushed out by a new request) never lands on the next one's Allow.
  std::chrono::milliseconds dialogGap{std::chrono::seconds(1)};
};

// Everything New takes besides the data folder.
struct Options {
  // Empty by default, never the real ones by accident: the program passes SystemServices().
  Services sys;
  Timings timing;
  int localPort = 8791;        // the page's port; 0 takes a free one (tests)
  std::optional<int> lanPort;  // the phone port; unset: the port setting; 0: a free one (tests)
  Clock clock;                 // the services' clock; unset: the system clock (tests set one)
};

}  // namespace tl::app
