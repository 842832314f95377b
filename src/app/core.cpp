// The application object's own operations: wiring, the page, the pairing dialog, the status
// line and the login item.
#include "app/app.h"
#include "app/launch.h"
#include "base/sprintf.h"
#include "pair/book.h"

namespace tl::app {

void App::wire() {
  auto& s = Srv;
  s.IsPublic = [this](const std::string& addr) { return isPublic(addr); };
  s.NetName = [this](const std::string& addr) { return netName(addr); };
  s.MakePrivate = [this](const std::string& addr) { return makePrivate(addr); };
  s.Foreground = opts.sys.ForegroundTitle;
  s.OpenURL = opts.sys.OpenBrowser;
  s.Ping = [this, c = calls](const std::string& event) {
    if (!c->enter()) return;
    ping(event);
    c->leave();
  };
  s.SetAutoRun = [this](bool on) { return setAutoRun(on); };
  s.Accessibility = opts.sys.Accessibility;
  s.OpenAccessibility = opts.sys.OpenAccessibilitySettings;
  s.Prompt = [this, c = calls](const pair::Request& r) {
    if (!c->enter()) return;
    prompt(r);
    c->leave();
  };
}

void App::spawn(void (App::*task)()) {
  tasks.emplace_back([this, task] { (this->*task)(); });
}

void App::OpenPage(const std::string& tab) {
  if (!opts.sys.OpenPage) return;
  if (auto err = OpenPageAt(folder, URL(tab), opts.sys)) Log->Line("open browser: " + err->message);
}

void App::Stop() {
  stop.Close();
  // The click loop waits on its own signal; wake it so it sees the stop.
  {
    std::lock_guard lk(clickMu);
    clickEnded = true;
  }
  clickCv.notify_all();
}

std::string App::Status() {
  if (lanErr) return "Tallowin: phones can't connect (port in use)";
  if (needsAccessibility()) return "Tallowin: allow typing in System Settings > Accessibility";
  auto cfg = Cfg->Get();
  if (cfg.settings.Paused) return "Tallowin: typing paused";
  if (cfg.Phones.empty()) return "Tallowin: pair your phone";
  return "Tallowin: ready";
}

bool App::needsAccessibility() { return !opts.sys.AXTrusted || !opts.sys.AXTrusted(); }

MaybeError App::setAutoRun(bool on) {
  auto exe = opts.sys.Executable ? opts.sys.Executable() : Fail("cannot find executable path");
  if (!exe) return exe.error();
  bool installed = opts.sys.InstalledLocation && opts.sys.InstalledLocation(*exe);
  // A login item never points at a disk image or a translocated copy; turning it off always
  // works.
  if (on && !installed) return std::nullopt;
  if (!opts.sys.SetAutoStart) return Error("login item not available");
  return opts.sys.SetAutoStart(on, *exe);
}

void App::prompt(const pair::Request& r) { promptFor(r.ID, r.Name, r.Check); }

void App::promptFor(const std::string& id, const std::string& name, const std::string& check) {
  std::string title = "Tallowin for " + std::string(kPlatformLabel);
  std::string message = Sprintf(
      "Allow \"%s\" to type barcodes on this %s?\n\nCheck that your phone shows the number "
      "%s.\n\nOnly click %s if you just tapped Connect in the Tallowin app.",
      name.c_str(), kPlatformLabel.data(), check.c_str(), "Allow");
  std::pair<bool, bool> answer{false, false};
  if (opts.sys.AskAllow) answer = opts.sys.AskAllow(title, message);
  auto [answered, allowed] = answer;
  if (!answered) {
    // The request stays pending; the page's banner can still decide it.
    OpenPage("pair");
    return;
  }
  if (auto err = decide(id, allowed)) Log->Line("pair decide: " + err->message);
}

MaybeError App::decide(const std::string& id, bool allowed) { return Srv.Decide(id, allowed); }

}  // namespace tl::app
