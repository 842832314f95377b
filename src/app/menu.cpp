// The menu-bar status item: its icon, its nine menu items, the click loop and the refresh
// that keeps them in line with the configuration and the permission state.
#include <system_error>
#include <thread>

#include "app/app.h"
#include "base/product.h"
#include "base/words.h"

namespace tl::embedded {
extern const std::string_view tray_png;
extern const std::string_view tray_paused_png;
}  // namespace tl::embedded

namespace tl::app {

using steady = std::chrono::steady_clock;

void App::RunTray() {
  if (!tray_) tray_ = sys_->NewTray();
  if (!tray_) return;
  tray_->OnClick([this](sys::Tray::Item item) {
    std::lock_guard lk(clickMu_);
    // A click that comes while the loop is busy (or before it started) is dropped.
    if (clickWaiting_ && !clicked_) {
      clicked_ = item;
      clickCv_.notify_all();
    }
  });
  tray_->OnNote([this](const std::string& line) { log_->Line(line); });
  tray_->Run([this] { trayReady(); }, [this] { Quit(); });

  std::thread loop;
  {
    std::lock_guard lk(clickMu_);
    clickEnded_ = true;
    loop = std::move(clicker_);
  }
  clickCv_.notify_all();
  if (loop.joinable()) loop.join();
}

void App::setTrayIcon(bool paused) {
  tray_->SetTemplateIcon(paused ? embedded::tray_paused_png : embedded::tray_png);
}

void App::trayReady() {
  setTrayIcon(false);
  tray_->SetTooltip(Status());

  auto cfg = cfg_->Get();
  bool login = sys_->AutoStartEnabled();
  items_.open = tray_->AddItem("Open Tallowin", "Scan log, phones and settings");
  items_.pair = tray_->AddItem("Pair a phone\u2026", "Show the QR code");
  tray_->AddSeparator();
  items_.allow = tray_->AddItem(std::string(kWords.AllowItem), std::string(kWords.AllowTip));
  tray_->Hide(items_.allow);
  items_.pause = tray_->AddCheckItem("Pause typing", "Scans from phones are not typed while paused",
                                     cfg.settings.Paused);
  items_.login = tray_->AddCheckItem("Open at login", "", login);
  items_.update = tray_->AddItem("Download update", "");
  tray_->Hide(items_.update);
  tray_->AddSeparator();
  items_.quit =
      tray_->AddItem("Quit Tallowin", "Phones can't type on this " + std::string(kWords.Computer) +
                                          " until Tallowin runs again");

  std::lock_guard lk(clickMu_);
  if (!clickEnded_) clicker_ = std::thread([this] { clickLoop(); });
}

void App::clickLoop() {
  auto next = steady::now() + opts_.timing.menuTick;
  for (;;) {
    std::optional<sys::Tray::Item> item;
    {
      std::unique_lock lk(clickMu_);
      clickWaiting_ = true;
      clickCv_.wait_until(lk, next, [&] { return clicked_.has_value() || clickEnded_; });
      clickWaiting_ = false;
      if (clickEnded_) return;
      item = std::exchange(clicked_, std::nullopt);
    }
    if (item) {
      if (!handleClick(*item)) return;
      continue;
    }
    refreshMenu();
    next += opts_.timing.menuTick;
    if (next < steady::now()) next = steady::now() + opts_.timing.menuTick;
  }
}

bool App::handleClick(sys::Tray::Item item) {
  if (item == items_.open) {
    OpenPage();
  } else if (item == items_.pair) {
    OpenPage("pair");
  } else if (item == items_.allow) {
    if (MaybeError err = sys_->OpenAccessibilitySettings())
      log_->Line(std::string(kWords.AccessOpen) + ": " + err->message);
  } else if (item == items_.pause) {
    if (auto err = cfg_->Update([](config::File& f) { f.settings.Paused = !f.settings.Paused; })) {
      log_->Line("pause typing: " + err->message);
      alertLater("Tallowin couldn't save \"Pause typing\": " + err->message);
    }
    refreshMenu();
  } else if (item == items_.login) {
    // The login item's real state, not the check mark, decides the new one.
    bool on = !sys_->AutoStartEnabled();
    std::string failed;
    if (Result<void> set = setAutoRun(on); !set) {
      log_->Line("login item: " + set.error().message);
      failed = std::string(on ? "Tallowin couldn't add its login item: "
                              : "Tallowin couldn't remove its login item: ") +
               set.error().message;
    }
    // Saved even when the login item failed: the setting says what the user asked for, and
    // the next start tries again.
    if (auto err = cfg_->Update([on](config::File& f) { f.settings.StartAtLogin = on; })) {
      log_->Line("open at login: " + err->message);
      if (!failed.empty()) failed += "\n\n";
      failed += "Tallowin couldn't save \"Open at login\": " + err->message;
    }
    if (!failed.empty()) alertLater(failed);
    refreshMenu();
  } else if (item == items_.update) {
    if (auto m = updateOffer()) {
      if (auto err = sys_->OpenBrowser(m->URL)) log_->Line("open browser: " + err->message);
    }
  } else if (item == items_.quit) {
    std::call_once(quitOnce_, [this] { tray_->Quit(); });
    return false;
  }
  return true;
}

void App::alertLater(const std::string& message) {
  bool queued = alerts_.Post([this, message] {
    DialogMark open(*this);
    sys_->ShowError(std::string(kWords.Product), message);
  });
  if (!queued && !stop_.Closed()) log_->Line("menu alert not shown: no thread");
}

void App::refreshMenu() {
  auto cfg = cfg_->Get();
  setTrayIcon(cfg.settings.Paused);
  tray_->SetChecked(items_.pause, cfg.settings.Paused);
  // Phones can't type: the item asks for the user where the facility can.
  tray_->SetAttention(LANError().has_value() || needsAccessibility());
  if (needsAccessibility()) {
    tray_->Show(items_.allow);
  } else {
    tray_->Hide(items_.allow);
  }
  tray_->SetChecked(items_.login, sys_->AutoStartEnabled());
  if (auto m = updateOffer()) {
    tray_->SetTitle(items_.update, "Download update " + m->Version);
    tray_->Show(items_.update);
  }
  tray_->SetTooltip(Status());
}

}  // namespace tl::app
