// The background tasks: the start-up Accessibility check, the update check and the usage
// counts. Every loop ends when the stop signal closes.
#include "app/background.h"

#include "base/product.h"
#include "base/strformat.h"
#include "base/words.h"
#include "config/config.h"

namespace tl::app {

using steady = std::chrono::steady_clock;

Background::~Background() { Close(); }

void Background::Start() {
  update_ = std::thread([this] { updateLoop(); });
  access_ = std::thread([this] { AccessibilityCheck(); });
}

void Background::Close() {
  if (update_.joinable()) update_.join();
  if (access_.joinable()) access_.join();
  counts_.Close();
}

void Background::AccessibilityCheck() {
  if (d_.platform->Accessibility().trusted) return;
  d_.log->Line(std::string(kWords.AccessOff));
  bool open = false;
  d_.asOurWindow([&] { open = d_.platform->AccessibilityPrompt(); });
  if (!open) return;
  if (Result<void> opened = d_.platform->OpenAccessibilitySettings(); !opened)
    d_.log->Line(std::string(kWords.AccessOpen) + ": " + opened.error().message);
}

void Background::updateLoop() {
  if (d_.stop->WaitFor(d_.timing.updateFirst)) return;
  auto next = steady::now();
  for (;;) {
    CheckUpdate();
    next += d_.timing.updateEvery;
    if (next < steady::now()) next = steady::now() + d_.timing.updateEvery;
    if (d_.stop->WaitUntil(next)) return;
  }
}

void Background::CheckUpdate() {
  if (!d_.outside.CheckUpdate) return;
  auto found = d_.outside.CheckUpdate(steady::now() + d_.timing.updateDeadline);
  // A failed check keeps an earlier offer; only a successful one replaces it.
  if (found) d_.setOffer(*found);
}

void Background::CountLater(const std::string& event) {
  // Once stopped, a count is not sent; without a thread it is not either (only a count).
  if (!counts_.Post([this, event] { Ping(event); }) && !d_.stop->Closed())
    d_.log->Line("usage count " + event + " not sent: no thread");
}

void Background::Ping(const std::string& event) {
  if (!d_.outside.SendPing) return;
  // Services without an environment read none, never the process's own by accident.
  const ping::Env noEnv = [](const std::string&) { return std::optional<std::string>(); };
  ping::Product product{std::string(kVersion), std::string(kChannel), std::string(kOSLabel)};
  ping::Record(
      event, pings_, *d_.store, product, d_.outside.SendPing,
      [this](const std::string& line) { d_.log->Line(line); },
      d_.outside.Env ? d_.outside.Env : noEnv);
}

}  // namespace tl::app
