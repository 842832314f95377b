// Binds the application's services to this platform's real ones.
#include <signal.h>

#include <cstdio>

#include "app/entry.h"
#include "app/exe.h"
#include "app/services.h"
#include "app/tray.h"
#include "base/product.h"
#include "config/config.h"

namespace tl::app {

Services SystemServices() {
  Services s;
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
  e.DefaultDir = [] { return config::Dir(); };
  e.NewApp = [](const std::string& folder) { return App::New(folder); };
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
