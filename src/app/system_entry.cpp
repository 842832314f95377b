// The program's real system: this platform, the update check, the usage counts, SIGINT.
#include <signal.h>

#include <cstdio>

#include "app/entry.h"
#include "app/options.h"
#include "base/product.h"
#include "sys/platform.h"

namespace tl::app {

Outside SystemOutside() {
  Outside o;
  o.CheckUpdate = [](std::chrono::steady_clock::time_point deadline) {
    return update::Check(deadline, kVersion);
  };
  o.SendPing = [](const ping::Message& m) { return ping::Send(m); };
  o.Env = ping::SystemEnv();
  return o;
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
  std::shared_ptr<sys::Platform> platform = sys::SystemPlatform();
  e.platform = platform;
  e.NewApp = [platform](const std::string& folder) {
    Options opts;
    opts.platform = platform;
    opts.outside = SystemOutside();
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
