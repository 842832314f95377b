#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.h"
#include "pair/book.h"

namespace tl::app {

// What the tests reach inside App: the service object it wired, its store and log, and the
// operations the background tasks and the menu run, so each is tried on its own.
struct AppTestAccess {
  static server::Server& Srv(App& a) { return *a.srv_; }
  static config::Store& Cfg(App& a) { return *a.cfg_; }
  static Logger& Log(App& a) { return *a.log_; }
  static bool Fresh(const App& a) { return a.fresh_; }
  // The port the phone service listens on; 0 while it is not listening.
  static uint16_t LANPort(App& a) { return a.phones_->Port(); }

  [[nodiscard]] static Result<void> SetAutoRun(App& a, bool on) { return a.setAutoRun(on); }
  static void Prompt(App& a, const pair::Request& r) { a.prompts_->Prompt(r); }
  static void AccessibilityCheck(App& a) { a.background_->AccessibilityCheck(); }
  static void CheckUpdate(App& a) { a.background_->CheckUpdate(); }
  static std::optional<update::Manifest> UpdateOffer(App& a) { return a.updateOffer(); }
  static void SetUpdateOffer(App& a, std::optional<update::Manifest> m) {
    a.setUpdateOffer(std::move(m));
  }
  static void Ping(App& a, const std::string& event) { a.background_->Ping(event); }

  static void RefreshMenu(App& a) { a.menu_->Refresh(); }
  static bool HandleClick(App& a, sys::Tray::Item item) { return a.menu_->HandleClick(item); }
  // The click loop waits for a click now (and, with a long tick, until one comes).
  static bool ClickWaiting(App& a) {
    MenuController& m = *a.menu_;
    MutexLock lk(m.mu_);
    return m.waiting_;
  }
};

}  // namespace tl::app
