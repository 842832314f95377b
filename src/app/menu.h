#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/log.h"
#include "app/stop.h"
#include "base/error.h"
#include "base/mutex.h"
#include "sys/platform.h"
#include "sys/tray.h"
#include "sys/worker.h"
#include "update/update.h"

namespace tl::config {
class Store;
}

namespace tl::app {

// The menu-bar status item and its menu: the icon, the items, the refresh that keeps them in
// line with the configuration and the permission state, and the clicks, handled one at a
// time on the click thread (so the facility's thread never waits for a browser or a save).
// Alerts about a failed click are shown on an alerts thread of its own. One lock (mu_)
// guards the click hand-over and the click thread's handle; nothing is called out under it.
class MenuController {
 public:
  // What the menu reads and does through; each outlives the controller.
  struct Deps {
    std::shared_ptr<sys::Platform> platform;
    config::Store* store = nullptr;
    Logger* log = nullptr;
    std::function<void(const std::string& tab)> openPage;  // the local page ("": its first tab)
    std::function<std::string()> status;                   // the tooltip's line
    std::function<bool()> lanDown;                         // the phone service is not listening
    std::function<Result<void>(bool on)> setAutoRun;       // the login item
    std::function<std::optional<update::Manifest>()> updateOffer;
    // Runs `show` while one of our windows counts as open (no scan is typed meanwhile).
    std::function<void(const std::function<void()>& show)> asOurWindow;
    std::function<void()> quit;  // the facility ends (the user logs out)
    const StopSignal* stop = nullptr;
    std::chrono::milliseconds tick{std::chrono::seconds(3)};  // between two refreshes
  };

  explicit MenuController(Deps deps) : d_(std::move(deps)) {}
  // Close.
  ~MenuController();
  MenuController(const MenuController&) = delete;
  MenuController& operator=(const MenuController&) = delete;

  // The status item and its menu, on the calling (main) thread, until the user quits or the
  // system ends the program; the click thread is joined before it returns.
  void Run();
  // The click loop ends (now if waiting, else after the click it handles). Safe on any thread.
  void End();
  // End, joins the click thread, then waits for the alert being shown. Again: nothing.
  void Close();

  // Brings the icon, the check marks, the shown items and the tooltip in line.
  void Refresh();
  // Handles one click on `item`; false after "Quit Tallowin" (the loop ends).
  bool HandleClick(sys::Tray::Item item);

 private:
  friend struct AppTestAccess;             // tests/app/app_access.h
  friend struct MenuControllerTestAccess;  // tests/app/menu_controller_test.cpp

  void setIcon(bool paused);
  // Adds the items once the facility is ready, then starts the click thread.
  void ready();
  void clickLoop();
  // Shows what went wrong with a click in an alert on the alerts' thread (one at a time), so
  // the menu keeps working and a logout is not held up by it; the alert counts as our window.
  void alertLater(const std::string& message);
  [[nodiscard]] bool needsAccessibility();

  Deps d_;
  // Made by Run on the main thread; the items are added by ready before the click thread
  // starts, and only read after.
  std::unique_ptr<sys::Tray> tray_;
  struct Items {
    sys::Tray::Item open = -1, pair = -1, allow = -1, pause = -1, login = -1, update = -1,
                    quit = -1;
  } items_;
  std::once_flag quitOnce_;
  sys::Worker alerts_;

  Mutex mu_;
  CondVar cv_;
  std::thread clicker_ GUARDED_BY(mu_);
  bool waiting_ GUARDED_BY(mu_) =
      false;                            // the click loop waits: a click now is taken, else dropped
  bool ended_ GUARDED_BY(mu_) = false;  // the click loop must end (stop or the facility ended)
  std::optional<sys::Tray::Item> clicked_ GUARDED_BY(mu_);
};

}  // namespace tl::app
