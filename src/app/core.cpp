// The application object's own operations: wiring, the page, the pairing dialog, the status
// line and the login item.
#include "app/app.h"

#include <algorithm>

#include "app/launch.h"
#include "base/strformat.h"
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
  s.LANError = [this] {
    auto err = LANError();
    return err ? err->message : std::string();
  };
  s.OpenAccessibility = opts.sys.OpenAccessibilitySettings;
  // Only a wake-up: the one prompt worker finds the request in the book, so a flood of
  // requests costs no thread, process or window of its own.
  s.Prompt = [this, c = calls](const pair::Request&) {
    if (!c->enter()) return;
    {
      std::lock_guard lk(promptMu);
      promptWake = true;
    }
    promptCv.notify_all();
    c->leave();
  };
  // Every window of ours counts as open while it is, so no scan is typed into it.
  if (auto ask = opts.sys.AskAllow) {
    opts.sys.AskAllow = [this, ask](const std::string& title, const std::string& message,
                                    const std::function<bool()>& settled) {
      DialogMark open(*this);
      return ask(title, message, settled);
    };
  }
  if (auto explain = opts.sys.AccessibilityPrompt) {
    opts.sys.AccessibilityPrompt = [this, explain] {
      DialogMark open(*this);
      return explain();
    };
  }
  s.DialogOpen = [this] { return dialogs.load() > 0; };
}

App::DialogMark::DialogMark(App& a) : app(a) {
  // Under the typing lock: a scan being typed ends before the window opens, and every scan
  // after this sees it open.
  std::lock_guard typing(app.Srv.typeMu);
  app.dialogs++;
}

App::DialogMark::~DialogMark() { app.dialogs--; }

void App::spawn(void (App::*task)()) {
  tasks.emplace_back([this, task] { (this->*task)(); });
}

void App::OpenPage(const std::string& tab) {
  if (!opts.sys.OpenPage) return;
  if (auto err = OpenPageAt(folder, URL(tab), opts.sys)) Log->Line("open browser: " + err->message);
}

void App::Stop() {
  stop.Close();
  {
    std::lock_guard lk(promptMu);
    promptEnd = true;
  }
  promptCv.notify_all();
  // The click loop waits on its own signal; wake it so it sees the stop.
  {
    std::lock_guard lk(clickMu);
    clickEnded = true;
  }
  clickCv.notify_all();
}

MaybeError App::LANError() const {
  std::lock_guard lk(lanMu);
  return lanErr;
}

std::string App::Status() {
  if (LANError()) return "Tallowin: phones can't connect (port in use)";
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
  // The number comes first: it is what the user must compare, and the name (the phone's own
  // words) cannot push it out of sight.
  std::string message = StrFormat(
      "Check that your phone shows the number %s.\n\nAllow \"%s\" to type barcodes on this "
      "%s?\n\nOnly click %s if you just tapped Connect in the Tallowin app.",
      check.c_str(), name.c_str(), kPlatformLabel.data(), "Allow");
  std::pair<bool, bool> answer{false, false};
  auto isSettled = [this, &id] { return settled(id); };
  if (opts.sys.AskAllow) answer = opts.sys.AskAllow(title, message, isSettled);
  auto [answered, allowed] = answer;
  if (!answered) {
    // Closed because the page or the clock decided it, or the program ends: nothing to ask.
    if (settled(id)) return;
    // The request stays pending; the page's banner can still decide it.
    openPairPage();
    return;
  }
  if (auto err = decide(id, allowed)) Log->Line("pair decide: " + err->message);
}

bool App::settled(const std::string& id) {
  if (stop.Closed()) return true;
  auto r = Srv.Book->Get(id, Srv.now());
  return !r || r->status != pair::Status::Pending;
}

void App::openPairPage() {
  Time now = Srv.now();
  {
    std::lock_guard lk(promptMu);
    // A flood of requests that no dialog can show must not open a tab each.
    if (!pairPageAt.IsZero() && now.Sub(pairPageAt) < kPairPageEvery) return;
    pairPageAt = now;
  }
  OpenPage("pair");
}

void App::promptLoop() {
  // Requests that had their dialog; only ones still pending are kept, so at most the book's
  // pending limit.
  std::vector<std::string> asked;
  for (;;) {
    {
      std::unique_lock lk(promptMu);
      promptCv.wait(lk, [&] { return promptWake || promptEnd; });
      if (promptEnd) return;
      promptWake = false;
    }
    // One dialog at a time, oldest request first; requests that arrive meanwhile wait on
    // the page's banner and get their turn here if still pending.
    while (!stop.Closed()) {
      auto pending = Srv.Book->Pending(Srv.now());
      std::erase_if(asked, [&](const std::string& id) {
        return std::ranges::find(pending, id, &pair::Request::ID) == pending.end();
      });
      const pair::Request* next = nullptr;
      for (const auto& r : pending) {
        if (std::ranges::find(asked, r.ID) != asked.end()) continue;
        if (!next || r.At.Before(next->At)) next = &r;
      }
      if (!next) break;
      asked.push_back(next->ID);
      prompt(*next);
      if (stop.WaitFor(opts.timing.dialogGap)) return;
    }
  }
}

MaybeError App::decide(const std::string& id, bool allowed) { return Srv.Decide(id, allowed); }

}  // namespace tl::app
