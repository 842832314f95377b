// The menu-bar status item: its icon, its nine menu items, the click loop and the refresh
// that keeps them in line with the configuration and the permission state.
#include "app/app.h"
#include "base/product.h"

namespace tl::embedded {
extern const std::string_view tray_png;
extern const std::string_view tray_paused_png;
}  // namespace tl::embedded

namespace tl::app {

using steady = std::chrono::steady_clock;

void App::RunTray() {
  if (!tray && opts.sys.NewTray) tray = opts.sys.NewTray();
  if (!tray) return;
  tray->OnClick([this](Tray::Item item) {
    std::lock_guard lk(clickMu);
    // A click that comes while the loop is busy (or before it started) is dropped.
    if (clickWaiting && !clicked) {
      clicked = item;
      clickCv.notify_all();
    }
  });
  tray->Run([this] { trayReady(); }, [this] { Stop(); });

  std::thread loop;
  {
    std::lock_guard lk(clickMu);
    clickEnded = true;
    loop = std::move(clicker);
  }
  clickCv.notify_all();
  if (loop.joinable()) loop.join();
}

void App::setTrayIcon(bool paused) {
  tray->SetTemplateIcon(paused ? embedded::tray_paused_png : embedded::tray_png);
}

void App::trayReady() {
  setTrayIcon(false);
  tray->SetTooltip(Status());

  auto cfg = Cfg->Get();
  bool login = opts.sys.AutoStartEnabled && opts.sys.AutoStartEnabled();
  items.open = tray->AddItem("Open Tallowin", "Scan log, phones and settings");
  items.pair = tray->AddItem("Pair a phone\u2026", "Show the QR code");
  tray->AddSeparator();
  items.allow = tray->AddItem("Allow typing (Accessibility)\u2026",
                              "macOS needs Accessibility permission before Tallowin can type");
  tray->Hide(items.allow);
  items.pause = tray->AddCheckItem("Pause typing", "Scans from phones are not typed while paused",
                                   cfg.settings.Paused);
  items.login = tray->AddCheckItem("Open at login", "", login);
  items.update = tray->AddItem("Download update", "");
  tray->Hide(items.update);
  tray->AddSeparator();
  items.quit = tray->AddItem("Quit Tallowin", "Phones can't type on this " +
                                                  std::string(kPlatformLabel) +
                                                  " until Tallowin runs again");

  std::lock_guard lk(clickMu);
  if (!clickEnded) clicker = std::thread([this] { clickLoop(); });
}

void App::clickLoop() {
  auto next = steady::now() + opts.timing.menuTick;
  for (;;) {
    std::optional<Tray::Item> item;
    {
      std::unique_lock lk(clickMu);
      clickWaiting = true;
      clickCv.wait_until(lk, next, [&] { return clicked.has_value() || clickEnded; });
      clickWaiting = false;
      if (clickEnded) return;
      item = std::exchange(clicked, std::nullopt);
    }
    if (item) {
      if (!handleClick(*item)) return;
      continue;
    }
    refreshMenu();
    next += opts.timing.menuTick;
    if (next < steady::now()) next = steady::now() + opts.timing.menuTick;
  }
}

bool App::handleClick(Tray::Item item) {
  if (item == items.open) {
    OpenPage();
  } else if (item == items.pair) {
    OpenPage("pair");
  } else if (item == items.allow) {
    MaybeError err = opts.sys.OpenAccessibilitySettings
                         ? opts.sys.OpenAccessibilitySettings()
                         : MaybeError(Error("not available"));
    if (err) Log->Line("open Accessibility settings: " + err->message);
  } else if (item == items.pause) {
    (void)Cfg->Update([](config::File& f) { f.settings.Paused = !f.settings.Paused; });
    refreshMenu();
  } else if (item == items.login) {
    // The login item's real state, not the check mark, decides the new one.
    bool on = !(opts.sys.AutoStartEnabled && opts.sys.AutoStartEnabled());
    (void)setAutoRun(on);
    (void)Cfg->Update([on](config::File& f) { f.settings.StartWithWindows = on; });
    refreshMenu();
  } else if (item == items.update) {
    if (auto m = updateOffer(); m && opts.sys.OpenBrowser) {
      if (auto err = opts.sys.OpenBrowser(m->URL)) Log->Line("open browser: " + err->message);
    }
  } else if (item == items.quit) {
    std::call_once(quitOnce, [this] { tray->Quit(); });
    return false;
  }
  return true;
}

void App::refreshMenu() {
  auto cfg = Cfg->Get();
  setTrayIcon(cfg.settings.Paused);
  tray->SetChecked(items.pause, cfg.settings.Paused);
  if (needsAccessibility()) {
    tray->Show(items.allow);
  } else {
    tray->Hide(items.allow);
  }
  tray->SetChecked(items.login, opts.sys.AutoStartEnabled && opts.sys.AutoStartEnabled());
  if (auto m = updateOffer()) {
    tray->SetTitle(items.update, "Download update " + m->Version);
    tray->Show(items.update);
  }
  tray->SetTooltip(Status());
}

}  // namespace tl::app
