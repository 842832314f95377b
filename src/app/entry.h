#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/options.h"
#include "sys/platform.h"

namespace tl::app {

// What the program entry uses of the system; SystemEntry() gives the real ones.
struct Entry {
  // Browser, alerts, install location, the per-user lock and the default data folder; none:
  // no alert, no lock and no default folder.
  std::shared_ptr<sys::Platform> platform;
  // Builds the application object for a data folder.
  std::function<Result<std::unique_ptr<App>>(const std::string& folder)> NewApp;
  std::function<void()> BlockInterrupt;         // before any thread starts: SIGINT is waited for
  std::function<void()> WaitInterrupt;          // blocks until SIGINT
  std::function<void(const std::string&)> Out;  // standard output
  std::function<void(const std::string&)> Err;  // standard error

  // The running instance's application object once Main has returned; the caller ends the
  // process without taking it down.
  std::unique_ptr<App> app;
};

// The real system.
[[nodiscard]] Entry SystemEntry();

// The program from its arguments (after the program name) to its exit status: 0 for every
// normal end, 1 when the application cannot be built or started, 2 for a command-line
// error. Runs the menu-bar loop on the calling thread unless --no-tray is given.
[[nodiscard]] int Main(const std::vector<std::string>& args, Entry& e);

// The hand-over record: {"URL": url} in compact JSON.
[[nodiscard]] std::string InstanceRecord(const std::string& url);
// The "URL" of a hand-over record (member name in any case), or empty when unreadable.
[[nodiscard]] std::string InstanceURL(const std::string& text);

}  // namespace tl::app
