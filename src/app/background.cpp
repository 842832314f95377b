// The background tasks: the start-up Accessibility check, the network-profile table and the
// phone port's retries, the update check and the usage counts. Every loop ends when the stop
// signal closes.
#include <algorithm>

#include "app/app.h"
#include "base/product.h"
#include "base/strformat.h"
#include "base/words.h"

namespace tl::app {

using steady = std::chrono::steady_clock;

void App::accessibilityCheck() {
  if (!needsAccessibility()) return;
  log_->Line(std::string(kWords.AccessOff));
  bool open = false;
  {
    DialogMark shown(*this);
    open = sys_->AccessibilityPrompt();
  }
  if (!open) return;
  if (MaybeError err = sys_->OpenAccessibilitySettings())
    log_->Line(std::string(kWords.AccessOpen) + ": " + err->message);
}

void App::netLoop() {
  auto next = steady::now();
  for (;;) {
    refreshNet();
    next += opts_.timing.netEvery;
    // A late tick is not made up for: the next one follows a full interval later.
    if (next < steady::now()) next = steady::now() + opts_.timing.netEvery;
    // While the phone port is taken, the wait is cut into tries at it, so phones reach this
    // computer soon after the other program lets the port go.
    while (LANError()) {
      auto retry = std::min(next, steady::now() + opts_.timing.lanRetry);
      if (stop_.WaitUntil(retry)) return;
      if (retry == next) break;
      retryLAN();
    }
    if (stop_.WaitUntil(next)) return;
  }
}

void App::retryLAN() {
  std::lock_guard lk(lanMu_);
  // The destructor stops the service under this lock after closing the signal, so a
  // service opened here is always one it sees.
  if (!lanErr_ || stop_.Closed()) return;
  auto lan = http::Server::Listen("0.0.0.0", static_cast<uint16_t>(lanAt_), srv_->LAN(), lanKept_);
  if (!lan) {
    // The first failure was logged; a log line every 10 s would bury everything else.
    lanErr_ = lan.error();
    return;
  }
  lan_ = std::move(*lan);
  lanErr_.reset();
  log_->Line(StrFormat("LAN listener on %d: listening now", lanAt_));
}

void App::refreshNet() {
  // This build reads no network profiles: every address counts as private and unnamed.
  std::map<std::string, bool> pub;
  std::map<std::string, std::string> names;
  std::lock_guard lk(netMu_);
  netPub_ = std::move(pub);
  netNames_ = std::move(names);
  netKnown_ = true;
}

bool App::isPublic(const std::string& addr) {
  std::lock_guard lk(netMu_);
  if (!netKnown_) return false;
  auto it = netPub_.find(addr);
  return it != netPub_.end() && it->second;
}

std::string App::netName(const std::string& addr) {
  std::lock_guard lk(netMu_);
  auto it = netNames_.find(addr);
  return it == netNames_.end() ? std::string() : it->second;
}

MaybeError App::makePrivate(const std::string& addr) {
  refreshNet();
  if (isPublic(addr)) return Error("macOS still lists this network as Public");
  return std::nullopt;
}

void App::updateLoop() {
  if (stop_.WaitFor(opts_.timing.updateFirst)) return;
  auto next = steady::now();
  for (;;) {
    checkUpdate();
    next += opts_.timing.updateEvery;
    if (next < steady::now()) next = steady::now() + opts_.timing.updateEvery;
    if (stop_.WaitUntil(next)) return;
  }
}

void App::checkUpdate() {
  if (!opts_.outside.CheckUpdate) return;
  auto found = opts_.outside.CheckUpdate(steady::now() + opts_.timing.updateDeadline);
  // A failed check keeps an earlier offer; only a successful one replaces it.
  if (found) setUpdateOffer(*found);
}

std::optional<update::Manifest> App::updateOffer() { return srv_->Offer().Get(); }

void App::setUpdateOffer(std::optional<update::Manifest> m) { srv_->Offer().Set(std::move(m)); }

void App::countLater(const std::string& event) {
  // Once stopped, a count is not sent; without a thread it is not either (only a count).
  if (!counts_.Post([this, event] { ping(event); }) && !stop_.Closed())
    log_->Line("usage count " + event + " not sent: no thread");
}

void App::ping(const std::string& event) {
  if (!opts_.outside.SendPing) return;
  // Services without an environment read none, never the process's own by accident.
  const ping::Env noEnv = [](const std::string&) { return std::optional<std::string>(); };
  ping::Product product{std::string(kVersion), std::string(kChannel), std::string(kOSLabel)};
  ping::Record(
      event, pings_, *cfg_, product, opts_.outside.SendPing,
      [this](std::string line) { log_->Line(line); },
      opts_.outside.Env ? opts_.outside.Env : noEnv);
}

}  // namespace tl::app
