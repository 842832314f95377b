#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "ping/ping.h"
#include "sys/platform.h"
#include "update/update.h"

namespace tl::app {

// What the application asks outside the platform, each a narrow dependency of its own.
struct Outside {
  // One update check ending by `deadline`: the newer version's manifest, or none.
  std::function<Result<std::optional<update::Manifest>>(
      std::chrono::steady_clock::time_point deadline)>
      CheckUpdate;
  ping::Sender SendPing;  // sends one usage count
  ping::Env Env;          // the process environment
};

// The real ones.
[[nodiscard]] Outside SystemOutside();

// How often the background work runs; tests shorten them.
struct Timings {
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
  // None by default, never the real one by accident: the program passes sys::SystemPlatform().
  // App::New refuses to build without one.
  std::shared_ptr<sys::Platform> platform;
  Outside outside;  // unset members do nothing (no check, no count, no environment)
  Timings timing;
  int localPort = 8791;        // the page's port; 0 takes a free one (tests)
  std::optional<int> lanPort;  // the phone port; unset: the port setting; 0: a free one (tests)
  Clock clock;                 // the services' clock; unset: the system clock (tests set one)
};

}  // namespace tl::app
