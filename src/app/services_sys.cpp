// Binds the application's services to this platform's real ones.
#include "app/exe.h"
#include "app/services.h"
#include "app/tray.h"
#include "base/product.h"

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

}  // namespace tl::app
