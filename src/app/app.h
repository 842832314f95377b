#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/options.h"
#include "app/phones.h"
#include "app/stop.h"
#include "base/error.h"
#include "config/config.h"
#include "ping/ping.h"
#include "server/http.h"
#include "server/server.h"
#include "sys/platform.h"
#include "sys/tray.h"
#include "sys/worker.h"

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
  // object to `opts.platform` (the program passes sys::SystemPlatform()). Errors: "no
  // platform", the configuration's, key generation's, or "pairing key: <cause>".
  [[nodiscard]] static Result<std::unique_ptr<App>> New(const std::string& folder, Options opts);
  // Closes the stop signal, stops both services and waits for the background tasks.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Brings the login item in line with the setting (a failure is logged), opens the control
  // service on 127.0.0.1 at the page's port (fatal when taken: "Tallowin can't open its
  // settings page (port 8791 is in use): <cause>") and the phone service on all IPv4
  // addresses at the port setting (a failure is kept in LANError and logged, and its listener
  // tries again every lanRetry until it listens), then starts the background tasks.
  // Port 0 takes a free port; URL() then names the one taken. Once only.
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
  // Stop, then waits until the pairing dialog the prompt worker has open (if any) is closed:
  // its tool killed and reaped, so no window of ours outlives the program, which ends
  // without destroying this object. Safe on any thread.
  void Quit();
  // Why the phone service is not listening now, or none. Safe on any thread.
  [[nodiscard]] MaybeError LANError() const;
  // Whether any phone is paired (the first page of a start is the pairing tab until one is).
  [[nodiscard]] bool HasPhones() const;
  // Writes one line to the program log. Safe on any thread.
  void LogLine(std::string_view line);

  // The menu-bar status item and its menu, on the calling (main) thread, until the user
  // quits or the system ends the program.
  void RunTray();

 private:
  friend struct AppTestAccess;  // tests/app/app_access.h

  App() = default;

  // Asks the user about pairing request `r` in a dialog and decides it; when nobody
  // answers, opens the page's pairing tab instead (at most once a minute). The dialog closes
  // unanswered as soon as the request is decided elsewhere or expires, or the program stops;
  // nothing else follows then. Blocks for the dialog (up to 120 s).
  void prompt(const pair::Request& r);
  // The same for request `id` with the dialog's text already written: its check number, then
  // its name and address, then what replaces or looks like what.
  void promptFor(const std::string& id, const std::string& message);
  // The prompt worker (a background task): one pairing dialog at a time, for the oldest
  // pending request that has not had one, woken by each new request; ends when stop closes.
  void promptLoop();
  // Whether typing is not allowed yet (no Accessibility permission).
  [[nodiscard]] bool needsAccessibility();
  // Turns the login item on or off; turning on from a temporary location (a disk image, a
  // translocated copy) does nothing. Error "cannot find executable path" or the login item's.
  [[nodiscard]] Result<void> setAutoRun(bool on);

  // Background tasks.
  void accessibilityCheck();
  void updateLoop();
  // One update check; a success replaces the offer (none when up to date).
  void checkUpdate();
  // Sends usage count `event` at most once per installation (blocks for the send).
  void ping(const std::string& event);
  // Queues ping(event) for the usage counts' thread; returns at once.
  void countLater(const std::string& event);

  // Menu: the icon, the refresh, and one click.
  void setTrayIcon(bool paused);
  void refreshMenu();
  void trayReady();
  // Handles one click on `item`; false after "Quit Tallowin" (the loop ends).
  bool handleClick(sys::Tray::Item item);
  void clickLoop();
  // Shows what went wrong with a menu click in an alert on the alerts' thread (one at a
  // time), so the menu keeps working and a logout is not held up by it; the alert counts
  // as our window.
  void alertLater(const std::string& message);

  // The service object's update offer (Update, SetUpdate).
  [[nodiscard]] std::optional<update::Manifest> updateOffer();
  void setUpdateOffer(std::optional<update::Manifest> m);

  // The service object's callbacks: the platform services and this object.
  [[nodiscard]] server::Callbacks wire();
  // Runs `task` on a background thread of its own, joined by the destructor.
  void spawn(void (App::*task)());
  // Records the user's answer to pairing request `id` (error when it is no longer pending).
  [[nodiscard]] Result<void> decide(const std::string& id, bool allowed);
  // Whether request `id` no longer waits for the user (decided, expired, gone) or the
  // program stops.
  [[nodiscard]] bool settled(const std::string& id);
  // Opens the pairing tab for a dialog nobody answered, unless it did so within the last
  // minute (by the service object's clock).
  void openPairPage();

  // One of our windows (a dialog) is open for the life of this object.
  class DialogMark {
   public:
    explicit DialogMark(App& app);
    DialogMark(const DialogMark&) = delete;
    DialogMark& operator=(const DialogMark&) = delete;

   private:
    server::ScanService::WindowMark mark_;
  };

  // Counts the calls running on the service object's handler threads (prompt wake-ups), so
  // the destructor waits for them and later ones do nothing.
  class Calls {
   public:
    // Whether the call may run; when true, Leave must follow.
    [[nodiscard]] bool Enter();
    void Leave();
    // Refuses every later call and waits for the running ones.
    void Close();

   private:
    std::mutex mu_;
    std::condition_variable idle_;
    bool open_ = true;
    int running_ = 0;
  };

  // First, so it is destroyed last: the service object and the tasks hold it.
  std::unique_ptr<Logger> log_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<server::Server> srv_;  // built by New once the key and the store are there
  bool fresh_ = false;                   // the configuration was made by this start

  // The prompt worker's wake-up: a new request (promptWake_) or the stop (promptEnd_).
  static constexpr std::chrono::seconds kPairPageEvery{60};
  std::mutex promptMu_;
  std::condition_variable promptCv_;
  bool promptWake_ = false, promptEnd_ = false;
  bool asking_ = false;  // the prompt worker has a pairing dialog open (or opening)
  Time pairPageAt_;      // when openPairPage last opened the tab; zero: never (promptMu_)

  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();

  Options opts_;
  std::shared_ptr<sys::Platform> sys_;  // opts_.platform, never null
  std::string folder_;
  StopSignal stop_;
  std::unique_ptr<http::Server> local_;
  int localPort_ = 8791;  // as asked until Start, then the port the control service holds
  // The phone service with its retry; made by New, so never replaced while others read it.
  std::unique_ptr<PhoneListener> phones_;
  std::vector<std::thread> tasks_;

  ping::Once pings_;
  // Usage counts and menu alerts each on a thread of their own, closed by the destructor.
  sys::Worker counts_;
  sys::Worker alerts_;

  // Menu state: the facility, the item handles, the click hand-over.
  std::unique_ptr<sys::Tray> tray_;
  struct Items {
    sys::Tray::Item open = -1, pair = -1, allow = -1, pause = -1, login = -1, update = -1,
                    quit = -1;
  } items_;
  std::thread clicker_;
  std::mutex clickMu_;
  std::condition_variable clickCv_;
  bool clickWaiting_ = false;  // the click loop waits: a click now is taken, else dropped
  bool clickEnded_ = false;    // the click loop must end (stop closed or the facility ended)
  std::optional<sys::Tray::Item> clicked_;
  std::once_flag quitOnce_;
};

}  // namespace tl::app
