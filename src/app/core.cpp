// The application object's own operations: wiring, the page, the status line and the login
// item.
#include "app/app.h"

#include <algorithm>

#include "app/launch.h"
#include "base/strformat.h"
#include "base/words.h"
#include "pair/book.h"
#include "server/pairing.h"

namespace tl::app {

std::string App::ServerPeers::Foreground() { return app_.sys_->ForegroundTitle(); }

server::Access App::ServerPeers::Accessibility() {
  sys::AccessState a = app_.sys_->Accessibility();
  return {.known = a.known, .trusted = a.trusted};
}

Result<void> App::ServerPeers::OpenAccessibility() {
  return app_.sys_->OpenAccessibilitySettings();
}

Result<void> App::ServerPeers::OpenURL(const std::string& url) {
  return app_.sys_->OpenBrowser(url);
}

Result<void> App::ServerPeers::SetAutoRun(bool on) { return app_.setAutoRun(on); }

// The service finds the primary address itself.
std::vector<std::string> App::ServerPeers::LocalIPs() { return {}; }

// Only a wake-up: the one prompt worker finds the request in the book, so a flood of
// requests costs no thread, process or window of its own.
void App::ServerPeers::Prompt(const pair::Request&) {
  Calls& c = *app_.calls_;
  if (!c.Enter()) return;
  app_.prompts_->Wake();
  c.Leave();
}

bool App::ServerPeers::Stopping() { return app_.stop_.Closed(); }

void App::ServerPeers::Ping(const std::string& event) { app_.background_->CountLater(event); }

std::string App::ServerPeers::LANError() {
  auto listening = app_.LANListening();
  return listening ? std::string() : listening.error().message;
}

void App::ServerPeers::LogLine(const std::string& line) { app_.log_->Line(line); }

// A scan being typed stops at its next keystroke (logged "cut off") before the window opens,
// and every scan after this sees it open.
App::DialogMark::DialogMark(App& app) : mark_(app.srv_->Scans().DialogOpened()) {}

bool App::Calls::Enter() {
  MutexLock lk(mu_);
  if (open_) running_++;
  return open_;
}

void App::Calls::Leave() {
  MutexLock lk(mu_);
  if (--running_ == 0) idle_.NotifyAll();
}

void App::Calls::Close() {
  MutexLock lk(mu_);
  open_ = false;
  while (running_ != 0) idle_.Wait(lk);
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
  Result<void> shown = sys_->ShowAddress(std::string(kWords.Product), *file);
  if (!shown) {
    log_->Line(line + "; the page's address is in " + *file +
               " (no window: " + shown.error().message + ")");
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
  if (prompts_) prompts_->End();
  // The click loop waits on its own signal; wake it so it sees the stop.
  if (menu_) menu_->End();
}

void App::Quit() {
  Stop();
  // The stop settles every request, so the dialog's run kills it within its next check.
  if (prompts_) prompts_->WaitNoDialog();
}

Result<void> App::LANListening() const { return phones_ ? phones_->Listening() : Result<void>{}; }

bool App::HasPhones() const { return !cfg_->Get().Phones.empty(); }

void App::LogLine(std::string_view line) { log_->Line(line); }

void App::RunTray() { menu_->Run(); }

std::optional<update::Manifest> App::updateOffer() { return srv_->Offer().Get(); }

void App::setUpdateOffer(std::optional<update::Manifest> m) { srv_->Offer().Set(std::move(m)); }

std::string App::Status() {
  if (!LANListening()) return "Tallowin: phones can't connect (port in use)";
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
  TL_TRY(sys_->SetAutoStart(on, target ? *target : exe));
  return {};
}

}  // namespace tl::app
