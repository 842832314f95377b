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
      [this](const std::string& line) { log_->Line(line); },
      opts_.outside.Env ? opts_.outside.Env : noEnv);
}

}  // namespace tl::app
