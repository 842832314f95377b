// The menu-bar status item: its icon, its nine menu items, the click loop and the refresh
// that keeps them in line with the configuration and the permission state.
#include "app/menu.h"

#include <utility>

#include "base/product.h"
#include "base/words.h"
#include "config/config.h"

namespace tl::embedded {
extern const std::string_view tray_png;
extern const std::string_view tray_paused_png;
}  // namespace tl::embedded

namespace tl::app {

using steady = std::chrono::steady_clock;

MenuController::~MenuController() { Close(); }

// Only marks the end and wakes the click loop, without waiting for it to finish. ended_ stays set,
// so a ready() that comes later starts no loop.
void MenuController::End() {
  {
    MutexLock lk(mu_);
    ended_ = true;
  }
  cv_.NotifyAll();
}

void MenuController::Close() {
  std::thread loop;
  {
    MutexLock lk(mu_);
    ended_ = true;
    // Moved out under the lock, so Close and Run can't both join the same thread; the one that
    // comes second finds nothing to join. The join itself runs unlocked, because the loop needs
    // mu_ to see ended_.
    loop = std::move(clicker_);
  }
  cv_.NotifyAll();
  if (loop.joinable()) loop.join();
  // Waits for the alert shown now.
  alerts_.Close();
}

void MenuController::Run() {
  if (!tray_) tray_ = d_.platform->NewTray();
  if (!tray_) return;
  tray_->OnClick([this](sys::Tray::Item item) {
    MutexLock lk(mu_);
    // A click that comes while the loop is busy (or before it started) is dropped.
    if (waiting_ && !clicked_) {
      clicked_ = item;
      cv_.NotifyAll();
    }
  });
  tray_->OnNote([log = d_.log](const std::string& line) { log->Line(line); });
  tray_->Run([this] { ready(); }, [this] { d_.quit(); });

  std::thread loop;
  {
    MutexLock lk(mu_);
    ended_ = true;
    loop = std::move(clicker_);
  }
  cv_.NotifyAll();
  if (loop.joinable()) loop.join();
}

void MenuController::setIcon(bool paused) {
  tray_->SetTemplateIcon(paused ? embedded::tray_paused_png : embedded::tray_png);
}

// Builds the menu before it starts the click loop, so the ids in items_ are set before that loop
// compares a click against them.
void MenuController::ready() {
  setIcon(false);
  tray_->SetTooltip(d_.status());

  auto cfg = d_.store->Get();
  bool login = d_.platform->AutoStartEnabled();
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

  MutexLock lk(mu_);
  // Tested under the same lock that sets ended_: either the end came first and no thread starts,
  // or clicker_ is there for Run or Close to join.
  if (!ended_) clicker_ = std::thread([this] { clickLoop(); });
}

void MenuController::clickLoop() {
  auto next = steady::now() + d_.tick;
  for (;;) {
    std::optional<sys::Tray::Item> item;
    {
      MutexLock lk(mu_);
      waiting_ = true;
      // Wakes whoever waits for the loop to take clicks (the controller's tests).
      cv_.NotifyAll();
      // A wake-up that brings neither a click nor the end waits again for the same deadline, so it
      // doesn't put off the refresh.
      while (!clicked_ && !ended_) {
        if (!cv_.WaitUntil(lk, next)) break;
      }
      waiting_ = false;
      // The end wins over a click that is still pending.
      if (ended_) return;
      item = std::exchange(clicked_, std::nullopt);
    }
    if (item) {
      if (!HandleClick(*item)) return;
      // next stays as it was, so a run of clicks doesn't push the periodic refresh back.
      continue;
    }
    Refresh();
    next += d_.tick;
    // A late refresh isn't made up for: with a 5 s tick and a refresh due at 10 s that ends at 17
    // s, next would be 15 s, already past, so it becomes 22 s.
    if (next < steady::now()) next = steady::now() + d_.tick;
  }
}

// Returns false for Quit alone, which ends the click loop; an item that matches none of the ids is
// ignored.
bool MenuController::HandleClick(sys::Tray::Item item) {
  if (item == items_.open) {
    d_.openPage("");
  } else if (item == items_.pair) {
    d_.openPage("pair");
  } else if (item == items_.allow) {
    if (Result<void> opened = d_.platform->OpenAccessibilitySettings(); !opened)
      d_.log->Line(std::string(kWords.AccessOpen) + ": " + opened.error().message);
  } else if (item == items_.pause) {
    // Flips the stored value inside the update, whatever the check mark says; the Refresh below
    // then shows what the store holds, also after a failed save.
    if (auto saved =
            d_.store->Update([](config::File& f) { f.settings.Paused = !f.settings.Paused; });
        !saved) {
      d_.log->Line("pause typing: " + saved.error().message);
      alertLater("Tallowin couldn't save \"Pause typing\": " + saved.error().message);
    }
    Refresh();
  } else if (item == items_.login) {
    // The login item's real state, not the check mark, decides the new one.
    bool on = !d_.platform->AutoStartEnabled();
    std::string failed;
    if (Result<void> set = d_.setAutoRun(on); !set) {
      d_.log->Line("login item: " + set.error().message);
      failed = std::string(on ? "Tallowin couldn't add its login item: "
                              : "Tallowin couldn't remove its login item: ") +
               set.error().message;
    }
    // Saved even when the login item failed: the setting says what the user asked for, and
    // the next start tries again.
    if (auto saved = d_.store->Update([on](config::File& f) { f.settings.StartAtLogin = on; });
        !saved) {
      d_.log->Line("open at login: " + saved.error().message);
      if (!failed.empty()) failed += "\n\n";
      failed += "Tallowin couldn't save \"Open at login\": " + saved.error().message;
    }
    if (!failed.empty()) alertLater(failed);
    Refresh();
  } else if (item == items_.update) {
    // Asked again at the click, since the offer may have changed after the last refresh set the
    // item's title.
    if (auto m = d_.updateOffer()) {
      if (auto opened = d_.platform->OpenBrowser(m->URL); !opened)
        d_.log->Line("open browser: " + opened.error().message);
    }
  } else if (item == items_.quit) {
    std::call_once(quitOnce_, [this] { tray_->Quit(); });
    return false;
  }
  return true;
}

void MenuController::alertLater(const std::string& message) {
  // Posted, so the click loop goes on while the alert is open; the message is captured by value
  // because it must outlive this call.
  bool queued = alerts_.Post([this, message] {
    d_.asOurWindow([&] { d_.platform->ShowError(std::string(kWords.Product), message); });
  });
  // A refusal once stop is closed is part of the shutdown and isn't logged.
  if (!queued && !d_.stop->Closed()) d_.log->Line("menu alert not shown: no thread");
}

void MenuController::Refresh() {
  auto cfg = d_.store->Get();
  setIcon(cfg.settings.Paused);
  tray_->SetChecked(items_.pause, cfg.settings.Paused);
  // Phones can't type: the item asks for the user where the facility can.
  tray_->SetAttention(d_.lanDown() || needsAccessibility());
  if (needsAccessibility()) {
    tray_->Show(items_.allow);
  } else {
    tray_->Hide(items_.allow);
  }
  tray_->SetChecked(items_.login, d_.platform->AutoStartEnabled());
  if (auto m = d_.updateOffer()) {
    tray_->SetTitle(items_.update, "Download update " + m->Version);
    tray_->Show(items_.update);
  }
  tray_->SetTooltip(d_.status());
}

bool MenuController::needsAccessibility() { return !d_.platform->Accessibility().trusted; }

}  // namespace tl::app
