// Binds the application's services to this platform's real ones.
#include <signal.h>

#include <cstdio>

#include "app/entry.h"
#include "app/exe.h"
#include "app/services.h"
#include "app/tray.h"
#include "base/product.h"
#include "config/config.h"
#include "sys/loginitem.h"
#include "sys/native.h"
#include "sys/services.h"

namespace tl::app {

Services SystemServices() {
  Services s;
  s.AXTrusted = [] { return tl_ax_trusted(0) == 1; };
  s.Accessibility = [] {
    auto a = sys::Accessibility();
    return std::pair<bool, bool>{a.known, a.trusted};
  };
  s.AccessibilityPrompt = [] { return sys::AccessibilityPrompt(); };
  s.OpenAccessibilitySettings = [] { return sys::OpenAccessibilitySettings(); };
  s.OpenBrowser = [](const std::string& url) { return sys::OpenBrowser(url); };
  s.OpenPage = [](const std::string& launchURL, const std::string& address) {
    return sys::OpenPage(launchURL, address);
  };
  s.AskAllow = [](const std::string& title, const std::string& message,
                  const std::function<bool()>& settled) {
    auto a = sys::AskAllow(title, message, settled);
    return std::pair<bool, bool>{a.answered, a.allowed};
  };
  s.ShowMessage = [](const std::string& title, const std::string& message) {
    sys::ShowMessage(title, message);
  };
  s.ShowAddress = [](const std::string& title, const std::string& path) {
    return sys::ShowAddress(title, path);
  };
  s.ShowError = [](const std::string& title, const std::string& message) {
    sys::ShowError(title, message);
  };
  s.PCName = [] { return sys::PCName(); };
  s.ForegroundTitle = [] { return sys::ForegroundTitle(); };
  s.InstalledLocation = [](const std::string& exe) { return sys::InstalledLocation(exe); };
  s.SetAutoStart = [](bool on, const std::string& exe) { return sys::SetAutoStart(on, exe); };
  s.AutoStartEnabled = [] { return sys::AutoStartEnabled(); };
  s.LoginTarget = [](const std::string& exe) { return sys::LoginTarget(exe); };
  s.Executable = [] { return ExecutablePath(); };
  s.NewTray = [] { return NewTray(); };
  s.CheckUpdate = [](std::chrono::steady_clock::time_point deadline) {
    return update::Check(deadline, kVersion);
  };
  s.SendPing = [](const ping::Message& m) { return ping::Send(m); };
  s.Env = ping::SystemEnv();
  return s;
}

namespace {

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

Entry SystemEntry() {
  Entry e;
  e.sys = SystemServices();
  e.SingleInstance = [] { return sys::SingleInstance(); };
  e.DefaultDir = [] { return config::Dir(); };
  e.NewApp = [](const std::string& folder) {
    Options opts;
    opts.sys = SystemServices();
    return App::New(folder, std::move(opts));
  };
  // Blocked in the first thread, so every thread started later inherits the mask and
  // SIGINT waits for sigwait; no other signal is touched.
  e.BlockInterrupt = [] {
    sigset_t set = interruptSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  };
  e.WaitInterrupt = [] {
    sigset_t set = interruptSet();
    int sig = 0;
    while (sigwait(&set, &sig) == 0 && sig != SIGINT) {
    }
  };
  e.Out = [](const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
  };
  e.Err = [](const std::string& s) {
    std::fputs(s.c_str(), stderr);
    std::fflush(stderr);
  };
  return e;
}

}  // namespace tl::app
