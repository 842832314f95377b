// The application object's own operations: wiring, the page, the pairing dialog, the status
// line and the login item.
#include "app/app.h"

#include <algorithm>

#include "app/launch.h"
#include "base/strformat.h"
#include "base/words.h"
#include "pair/book.h"
#include "server/pairing.h"

namespace tl::app {

server::Callbacks App::wire() {
  server::Callbacks s;
  s.Now = opts_.clock;
  s.LogLine = [log = log_.get()](const std::string& line) { log->Line(line); };
  // This build reads no network profiles: every address counts as private and unnamed, and
  // asking to make one private succeeds at once.
  s.IsPublic = [](const std::string&) { return false; };
  s.NetName = [](const std::string&) { return std::string(); };
  s.MakePrivate = [](const std::string&) -> MaybeError { return std::nullopt; };
  s.Foreground = [p = sys_] { return p->ForegroundTitle(); };
  s.OpenURL = [p = sys_](const std::string& url) { return p->OpenBrowser(url); };
  s.Ping = [this](const std::string& event) { countLater(event); };
  s.SetAutoRun = [this](bool on) -> MaybeError {
    if (Result<void> done = setAutoRun(on); !done) return done.error();
    return std::nullopt;
  };
  s.Accessibility = [p = sys_] {
    sys::AccessState a = p->Accessibility();
    return std::pair<bool, bool>{a.known, a.trusted};
  };
  s.LANError = [this] {
    auto err = LANError();
    return err ? err->message : std::string();
  };
  s.OpenAccessibility = [p = sys_] { return p->OpenAccessibilitySettings(); };
  // Only a wake-up: the one prompt worker finds the request in the book, so a flood of
  // requests costs no thread, process or window of its own.
  s.Prompt = [this, c = calls_](const pair::Request&) {
    if (!c->Enter()) return;
    {
      std::lock_guard lk(promptMu_);
      promptWake_ = true;
    }
    promptCv_.notify_all();
    c->Leave();
  };
  s.Stopping = [this] { return stop_.Closed(); };
  return s;
}

// A scan being typed stops at its next keystroke (logged "cut off") before the window opens,
// and every scan after this sees it open.
App::DialogMark::DialogMark(App& app) : mark_(app.srv_->Scans().DialogOpened()) {}

bool App::Calls::Enter() {
  std::lock_guard lk(mu_);
  if (open_) running_++;
  return open_;
}

void App::Calls::Leave() {
  std::lock_guard lk(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void App::Calls::Close() {
  std::unique_lock lk(mu_);
  open_ = false;
  idle_.wait(lk, [&] { return running_ == 0; });
}

void App::spawn(void (App::*task)()) {
  tasks_.emplace_back([this, task] { (this->*task)(); });
}

void App::OpenPage(const std::string& tab) {
  Result<void> opened = OpenPageAt(folder_, URL(tab), *sys_);
  if (opened) return;
  // The address must not be lost: the user gets it in a window to copy from, and the log
  // (which never holds the key) says where it is.
  std::string line = "open browser: " + opened.error().message;
  auto file = WriteAddressFile(folder_, URL(tab));
  if (!file) {
    log_->Line(line + "; the page's address is in instance.json (address.txt: " +
               file.error().message + ")");
    return;
  }
  MaybeError shown = sys_->ShowAddress(std::string(kWords.Product), *file);
  if (shown) {
    log_->Line(line + "; the page's address is in " + *file + " (no window: " + shown->message +
               ")");
  } else {
    log_->Line(line + "; the page's address is shown in a window and in " + *file);
  }
}

void App::Stop() {
  stop_.Close();
  // The scan being typed stops at its next keystroke; its entry is logged before the
  // process may end.
  if (srv_) {
    auto typing = srv_->Scans().HoldTyping();
  }
  {
    std::lock_guard lk(promptMu_);
    promptEnd_ = true;
  }
  promptCv_.notify_all();
  // The click loop waits on its own signal; wake it so it sees the stop.
  {
    std::lock_guard lk(clickMu_);
    clickEnded_ = true;
  }
  clickCv_.notify_all();
}

void App::Quit() {
  Stop();
  // The stop settles every request, so the dialog's run kills it within its next check.
  std::unique_lock lk(promptMu_);
  promptCv_.wait(lk, [&] { return !asking_; });
}

MaybeError App::LANError() const { return phones_ ? phones_->Error() : std::nullopt; }

bool App::HasPhones() const { return !cfg_->Get().Phones.empty(); }

void App::LogLine(std::string_view line) { log_->Line(line); }

std::string App::Status() {
  if (LANError()) return "Tallowin: phones can't connect (port in use)";
  if (needsAccessibility()) return std::string(kWords.NoTypingLine);
  auto cfg = cfg_->Get();
  if (cfg.settings.Paused) return "Tallowin: typing paused";
  if (cfg.Phones.empty()) return "Tallowin: pair your phone";
  return "Tallowin: ready";
}

bool App::needsAccessibility() { return !sys_->Accessibility().trusted; }

Result<void> App::setAutoRun(bool on) {
  std::string exe = TL_TRY(sys_->Executable());
  bool installed = sys_->InstalledLocation(exe);
  // A login item never points at a disk image or a translocated copy; turning it off always
  // works.
  if (on && !installed) return {};
  // Never a build folder's program: the item names the installed one, or is not made.
  Result<std::string> target = sys_->LoginTarget(exe);
  if (!target && on) return std::unexpected(target.error());
  if (MaybeError err = sys_->SetAutoStart(on, target ? *target : exe)) return std::unexpected(*err);
  return {};
}

void App::prompt(const pair::Request& r) {
  const auto& ctx = srv_->Ctx();
  Time now = ctx.now();
  auto notes = server::NotesFor(r, ctx.In().Book->Pending(now), cfg_->Get().Phones, now);
  // The number comes first: it is what the user must compare, and the name (the phone's own
  // words) cannot push it out of sight.
  std::string message = StrFormat("Check that your phone shows the number %s.\n\nAllow \"%s\"",
                                  r.Check.c_str(), r.Name.c_str());
  // The address tells two look-alike requests apart, and a stranger's from the user's phone.
  if (!r.RemoteIP.empty()) message += " (at " + r.RemoteIP + ")";
  message += StrFormat(" to type barcodes on this %s?\n\n", std::string(kWords.Computer).c_str());
  if (!notes.replaces.empty()) message += notes.replaces + "\n\n";
  for (const auto& w : notes.warnings) message += w + "\n\n";
  message += "Only click Allow if you just tapped Connect in the Tallowin app.";
  promptFor(r.ID, message);
}

void App::promptFor(const std::string& id, const std::string& message) {
  std::string title(kWords.Product);
  auto isSettled = [this, &id] { return settled(id); };
  {
    // Quit waits for this dialog; once the stop was given, none opens.
    std::lock_guard lk(promptMu_);
    if (promptEnd_) return;
    asking_ = true;
  }
  sys::DialogAnswer answer;
  {
    // Our window counts as open while it is, so no scan is typed into it.
    DialogMark open(*this);
    answer = sys_->AskAllow(title, message, isSettled);
  }
  {
    std::lock_guard lk(promptMu_);
    asking_ = false;
  }
  promptCv_.notify_all();
  if (!answer.answered) {
    // Closed because the page or the clock decided it, or the program ends: nothing to ask.
    if (settled(id)) return;
    // The request stays pending; the page's banner can still decide it.
    openPairPage();
    return;
  }
  if (Result<void> done = decide(id, answer.allowed); !done)
    log_->Line("pair decide: " + done.error().message);
}

bool App::settled(const std::string& id) {
  if (stop_.Closed()) return true;
  Time now = srv_->Ctx().now();
  auto r = srv_->Ctx().In().Book->Get(id, now);
  // A phone that stopped waiting can only be denied, and that is the page's to do.
  return !r || r->status != pair::Status::Pending || pair::StoppedWaiting(*r, now);
}

void App::openPairPage() {
  Time now = srv_->Ctx().now();
  {
    std::lock_guard lk(promptMu_);
    // A flood of requests that no dialog can show must not open a tab each.
    if (!pairPageAt_.IsZero() && now.Sub(pairPageAt_) < kPairPageEvery) return;
    pairPageAt_ = now;
  }
  OpenPage("pair");
}

void App::promptLoop() {
  // Requests that had their dialog; only ones still pending are kept, so at most the book's
  // pending limit.
  std::vector<std::string> asked;
  for (;;) {
    {
      std::unique_lock lk(promptMu_);
      promptCv_.wait(lk, [&] { return promptWake_ || promptEnd_; });
      if (promptEnd_) return;
      promptWake_ = false;
    }
    // One dialog at a time, oldest request first; requests that arrive meanwhile wait on
    // the page's banner and get their turn here if still pending.
    while (!stop_.Closed()) {
      auto pending = srv_->Ctx().In().Book->Pending(srv_->Ctx().now());
      std::erase_if(asked, [&](const std::string& id) {
        return std::ranges::find(pending, id, &pair::Request::ID) == pending.end();
      });
      const pair::Request* next = nullptr;
      Time now = srv_->Ctx().now();
      for (const auto& r : pending) {
        if (std::ranges::find(asked, r.ID) != asked.end()) continue;
        if (pair::StoppedWaiting(r, now)) continue;
        if (!next || r.At.Before(next->At)) next = &r;
      }
      if (!next) break;
      asked.push_back(next->ID);
      prompt(*next);
      if (stop_.WaitFor(opts_.timing.dialogGap)) return;
    }
  }
}

Result<void> App::decide(const std::string& id, bool allowed) {
  if (MaybeError err = srv_->Pairs().Decide(id, allowed)) return std::unexpected(*err);
  return {};
}

}  // namespace tl::app
