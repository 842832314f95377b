#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/services.h"
#include "app/stop.h"
#include "app/tray.h"
#include "base/error.h"
#include "config/config.h"
#include "ping/ping.h"
#include "server/http.h"
#include "server/server.h"

namespace tl::pair {
struct Request;
}

namespace tl::app {

// The application object: owns the configuration, the log, the service object and the stop
// signal; runs both HTTP services, the background tasks and the menu-bar menu.
class App {
 public:
  // Loads the configuration in `folder`, opens the log, makes the computer's key pair on
  // the first start, names the computer, makes the local access key and wires the service
  // object. Errors: the configuration's, key generation's, or "pairing key: <cause>".
  [[nodiscard]] static Result<std::unique_ptr<App>> New(const std::string& folder);
  [[nodiscard]] static Result<std::unique_ptr<App>> New(const std::string& folder,
                                                        Options opts);
  // Closes the stop signal, stops both services and waits for the background tasks.
  ~App();

  // Brings the login item in line with the setting, opens the control service on
  // 127.0.0.1:8791 (fatal when taken: "Tallowin can't open its settings page (port 8791 is
  // in use): <cause>") and the phone service on all IPv4 addresses at the port setting (a
  // failure is kept in LANError and logged, and the network task tries again every
  // lanRetry until it listens), then starts the background tasks. Once only.
  [[nodiscard]] MaybeError Start();

  // The local page's address with the access key, and "&tab=<tab>" when `tab` is set.
  [[nodiscard]] std::string URL(const std::string& tab = "") const;
  // Opens URL(tab) in the browser through a launch file in the data folder (OpenPageAt); a
  // failure is logged.
  void OpenPage(const std::string& tab = "");
  // One line for the menu-bar tooltip: the first of port in use, typing not allowed,
  // paused, no phone paired, ready.
  [[nodiscard]] std::string Status();
  // Closes the stop signal, which ends every background loop. Closing again does nothing.
  void Stop();
  // Why the phone service is not listening now, or none. Safe on any thread.
  [[nodiscard]] MaybeError LANError() const;

  // The menu-bar status item and its menu, on the calling (main) thread, until the user
  // quits or the system ends the program.
  void RunTray();

  // Asks the user about pairing request `r` in a dialog and decides it; when nobody
  // answers, opens the page's pairing tab instead (at most once a minute). The dialog closes
  // unanswered as soon as the request is decided elsewhere or expires, or the program stops;
  // nothing else follows then. Blocks for the dialog (up to 120 s).
  void prompt(const pair::Request& r);
  // The same for a request given by its parts (the dialog shows `check`, then `name`).
  void promptFor(const std::string& id, const std::string& name, const std::string& check);
  // The prompt worker (a background task): one pairing dialog at a time, for the oldest
  // pending request that has not had one, woken by each new request; ends when stop closes.
  void promptLoop();
  // Whether typing is not allowed yet (no Accessibility permission).
  [[nodiscard]] bool needsAccessibility();
  // Turns the login item on or off; turning on from a temporary location (a disk image, a
  // translocated copy) does nothing. Error "cannot find executable path" or the login item's.
  [[nodiscard]] MaybeError setAutoRun(bool on);

  // Background tasks and the service object's network callbacks.
  void accessibilityCheck();
  void netLoop();
  // One more try at the phone service's port after a failure; logs the outcome.
  void retryLAN();
  void refreshNet();
  [[nodiscard]] bool isPublic(const std::string& addr);
  [[nodiscard]] std::string netName(const std::string& addr);
  [[nodiscard]] MaybeError makePrivate(const std::string& addr);
  void updateLoop();
  // One update check; a success replaces the offer (none when up to date).
  void checkUpdate();
  // Sends usage count `event` at most once per installation (blocks for the send).
  void ping(const std::string& event);

  // Menu: the icon, the refresh, and one click.
  void setTrayIcon(bool paused);
  void refreshMenu();
  void trayReady();
  // Handles one click on `item`; false after "Quit Tallowin" (the loop ends).
  bool handleClick(Tray::Item item);
  void clickLoop();

  // The service object's update offer (Update, SetUpdate).
  [[nodiscard]] std::optional<update::Manifest> updateOffer();
  void setUpdateOffer(std::optional<update::Manifest> m);

  std::unique_ptr<config::Store> Cfg;
  server::Server Srv;
  std::unique_ptr<Logger> Log;
  bool Fresh = false;

 private:
  App() = default;
  // Fills the service object's callbacks with the platform services and this object.
  void wire();
  // Runs `task` on a background thread of its own, joined by the destructor.
  void spawn(void (App::*task)());
  // Records the user's answer to pairing request `id` (error when it is no longer pending).
  [[nodiscard]] MaybeError decide(const std::string& id, bool allowed);
  // Whether request `id` no longer waits for the user (decided, expired, gone) or the
  // program stops.
  [[nodiscard]] bool settled(const std::string& id);
  // Opens the pairing tab for a dialog nobody answered, unless it did so within the last
  // minute (by the service object's clock).
  void openPairPage();

  // One of our windows (a dialog) is open for the life of this object.
  struct DialogMark {
    explicit DialogMark(App& a);
    ~DialogMark();
    DialogMark(const DialogMark&) = delete;
    DialogMark& operator=(const DialogMark&) = delete;
    App& app;
  };
  std::atomic<int> dialogs{0};  // our windows open now; scans are refused meanwhile

  // The prompt worker's wake-up: a new request (promptWake) or the stop (promptEnd).
  static constexpr std::chrono::seconds kPairPageEvery{60};
  std::mutex promptMu;
  std::condition_variable promptCv;
  bool promptWake = false, promptEnd = false;
  Time pairPageAt;  // when openPairPage last opened the tab; zero: never (promptMu)

  // Counts the calls running on threads the service object starts and detaches (prompts,
  // usage counts), so the destructor waits for them and later ones do nothing.
  struct Calls {
    std::mutex mu;
    std::condition_variable idle;
    bool open = true;
    int running = 0;
    bool enter() {
      std::lock_guard lk(mu);
      if (open) running++;
      return open;
    }
    void leave() {
      std::lock_guard lk(mu);
      if (--running == 0) idle.notify_all();
    }
    void close() {
      std::unique_lock lk(mu);
      open = false;
      idle.wait(lk, [&] { return running == 0; });
    }
  };
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();

  Options opts;
  std::string folder;
  StopSignal stop;
  std::unique_ptr<http::Server> local_;
  int localPort = 8791;
  // The phone service, its port and limits for a new try, and why it is not listening:
  // the network task writes them while the menu and the page read lanErr.
  mutable std::mutex lanMu;
  std::unique_ptr<http::Server> lan_;
  int lanAt = 0;
  http::Limits lanKept;
  MaybeError lanErr;
  std::vector<std::thread> tasks;

  std::mutex netMu;
  std::map<std::string, bool> netPub;
  std::map<std::string, std::string> netNames;
  bool netKnown = false;

  ping::Once pings;

  // Menu state: the facility, the item handles, the click hand-over.
  std::unique_ptr<Tray> tray;
  struct Items {
    Tray::Item open = -1, pair = -1, allow = -1, pause = -1, login = -1, update = -1,
               quit = -1;
  } items;
  std::thread clicker;
  std::mutex clickMu;
  std::condition_variable clickCv;
  bool clickWaiting = false;  // the click loop waits: a click now is taken, else dropped
  bool clickEnded = false;    // the click loop must end (stop closed or the facility ended)
  std::optional<Tray::Item> clicked;
  std::once_flag quitOnce;
};

}  // namespace tl::app
