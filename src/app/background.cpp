// The background tasks: the start-up Accessibility check, the network-profile table and the
// phone port's retries, the update check and the usage counts. Every loop ends when the stop
// signal closes.
#include <algorithm>

#include "app/app.h"
#include "base/product.h"
#include "base/strformat.h"

namespace tl::app {

using steady = std::chrono::steady_clock;

void App::accessibilityCheck() {
  if (!needsAccessibility()) return;
  Log->Line("Accessibility permission is off: asking");
  if (!opts.sys.AccessibilityPrompt || !opts.sys.AccessibilityPrompt()) return;
  MaybeError err = opts.sys.OpenAccessibilitySettings
                       ? opts.sys.OpenAccessibilitySettings()
                       : MaybeError(Error("not available"));
  if (err) Log->Line("open Accessibility settings: " + err->message);
}

void App::netLoop() {
  auto next = steady::now();
  for (;;) {
    refreshNet();
    next += opts.timing.netEvery;
    // A late tick is not made up for: the next one follows a full interval later.
    if (next < steady::now()) next = steady::now() + opts.timing.netEvery;
    // While the phone port is taken, the wait is cut into tries at it, so phones reach this
    // computer soon after the other program lets the port go.
    while (LANError()) {
      auto retry = std::min(next, steady::now() + opts.timing.lanRetry);
      if (stop.WaitUntil(retry)) return;
      if (retry == next) break;
      retryLAN();
    }
    if (stop.WaitUntil(next)) return;
  }
}

void App::retryLAN() {
  std::lock_guard lk(lanMu);
  // The destructor stops the service under this lock after closing the signal, so a
  // service opened here is always one it sees.
  if (!lanErr || stop.Closed()) return;
  auto lan = http::Server::Listen("0.0.0.0", static_cast<uint16_t>(lanAt), Srv.LAN(), lanKept);
  if (!lan) {
    // The first failure was logged; a log line every 10 s would bury everything else.
    lanErr = lan.error();
    return;
  }
  lan_ = std::move(*lan);
  lanErr.reset();
  Log->Line(StrFormat("LAN listener on %d: listening now", lanAt));
}

void App::refreshNet() {
  // This build reads no network profiles: every address counts as private and unnamed.
  std::map<std::string, bool> pub;
  std::map<std::string, std::string> names;
  std::lock_guard lk(netMu);
  netPub = std::move(pub);
  netNames = std::move(names);
  netKnown = true;
}

bool App::isPublic(const std::string& addr) {
  std::lock_guard lk(netMu);
  if (!netKnown) return false;
  auto it = netPub.find(addr);
  return it != netPub.end() && it->second;
}

std::string App::netName(const std::string& addr) {
  std::lock_guard lk(netMu);
  auto it = netNames.find(addr);
  return it == netNames.end() ? std::string() : it->second;
}

MaybeError App::makePrivate(const std::string& addr) {
  refreshNet();
  if (isPublic(addr)) return Error("Windows still lists this network as Public");
  return std::nullopt;
}

void App::updateLoop() {
  if (stop.WaitFor(opts.timing.updateFirst)) return;
  auto next = steady::now();
  for (;;) {
    checkUpdate();
    next += opts.timing.updateEvery;
    if (next < steady::now()) next = steady::now() + opts.timing.updateEvery;
    if (stop.WaitUntil(next)) return;
  }
}

void App::checkUpdate() {
  if (!opts.sys.CheckUpdate) return;
  auto found = opts.sys.CheckUpdate(steady::now() + opts.timing.updateDeadline);
  // A failed check keeps an earlier offer; only a successful one replaces it.
  if (found) setUpdateOffer(*found);
}

std::optional<update::Manifest> App::updateOffer() { return Srv.Update(); }

void App::setUpdateOffer(std::optional<update::Manifest> m) { Srv.SetUpdate(std::move(m)); }

void App::ping(const std::string& event) {
  if (!opts.sys.SendPing) return;
  ping::Product product{std::string(kVersion), std::string(kChannel), std::string(kOSLabel)};
  ping::Record(event, pings, *Cfg, product, opts.sys.SendPing,
               [this](std::string line) { Log->Line(line); },
               opts.sys.Env ? opts.sys.Env : ping::SystemEnv());
}

}  // namespace tl::app
