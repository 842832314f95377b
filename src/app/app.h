#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/background.h"
#include "app/log.h"
#include "app/menu.h"
#include "app/options.h"
#include "app/phones.h"
#include "app/prompts.h"
#include "app/stop.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "ping/ping.h"
#include "server/http.h"
#include "server/server.h"
#include "sys/platform.h"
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
  // addresses at the port setting (a failure is kept in LANListening and logged, and its listener
  // tries again every lanRetry until it listens), then starts the background tasks.
  // Port 0 takes a free port; URL() then names the one taken. Once only.
  [[nodiscard]] Result<void> Start();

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
  // Success while the phone service listens, else why it does not now. Safe on any thread.
  [[nodiscard]] Result<void> LANListening() const;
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

  // Whether typing is not allowed yet (no Accessibility permission).
  [[nodiscard]] bool needsAccessibility();
  // Turns the login item on or off; turning on from a temporary location (a disk image, a
  // translocated copy) does nothing. Error "cannot find executable path" or the login item's.
  [[nodiscard]] Result<void> setAutoRun(bool on);

  // The service object's update offer (Update, SetUpdate).
  [[nodiscard]] std::optional<update::Manifest> updateOffer();
  void setUpdateOffer(std::optional<update::Manifest> m);

  // What the service object asks of the computer and of this object: the platform's
  // answers, the log, the prompt worker, the usage counts, the stop signal, the phone
  // listener. Lives as long as the App; built before the service object and destroyed after.
  class ServerPeers final : public server::System, public server::Program {
   public:
    explicit ServerPeers(App& app) : app_(app) {}

    std::string Foreground() override;
    server::Access Accessibility() override;
    Result<void> OpenAccessibility() override;
    Result<void> OpenURL(const std::string& url) override;
    Result<void> SetAutoRun(bool on) override;
    std::vector<std::string> LocalIPs() override;

    void Prompt(const pair::Request& r) override;
    bool Stopping() override;
    void Ping(const std::string& event) override;
    std::string LANError() override;
    void LogLine(const std::string& line) override;

   private:
    App& app_;
  };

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
    Mutex mu_;
    CondVar idle_;
    bool open_ GUARDED_BY(mu_) = true;
    int running_ GUARDED_BY(mu_) = 0;
  };

  // First, so it is destroyed last: the service object and the tasks hold it.
  std::unique_ptr<Logger> log_;
  std::unique_ptr<config::Store> cfg_;
  // Before srv_, which refers to them until it is gone.
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  ServerPeers peers_{*this};
  std::unique_ptr<server::Server> srv_;  // built by New once the key and the store are there
  bool fresh_ = false;                   // the configuration was made by this start

  Options opts_;
  std::shared_ptr<sys::Platform> sys_;  // opts_.platform, never null
  std::string folder_;
  StopSignal stop_;
  std::unique_ptr<http::Server> local_;
  int localPort_ = 8791;  // as asked until Start, then the port the control service holds
  // The phone service with its retry; made by New, so never replaced while others read it.
  std::unique_ptr<PhoneListener> phones_;
  // The pairing dialogs; made by New, started by Start, closed by the destructor.
  std::unique_ptr<PromptWorker> prompts_;

  // The update checks, the Accessibility check and the usage counts; made by New, started
  // by Start, closed by the destructor.
  std::unique_ptr<Background> background_;
  // The menu-bar menu; made by New, run by RunTray, closed by the destructor.
  std::unique_ptr<MenuController> menu_;
};

}  // namespace tl::app
