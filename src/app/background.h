#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/log.h"
#include "app/options.h"
#include "app/stop.h"
#include "ping/ping.h"
#include "sys/platform.h"
#include "sys/worker.h"
#include "update/update.h"

namespace tl::config {
class Store;
}

namespace tl::app {

// The background tasks: the start-up Accessibility check and the update checks each on a
// thread of their own, the usage counts on a worker thread. Every loop ends when the stop
// signal closes; Close joins them all. It holds no lock of its own: its threads are started
// by Start and joined by Close, both on the thread that owns it, and what they share is
// locked where it lives (the offer, the store, ping::Once, the worker).
class Background {
 public:
  // What the tasks read and do through; each outlives this object.
  struct Deps {
    std::shared_ptr<sys::Platform> platform;
    config::Store* store = nullptr;  // where a usage count is marked as sent
    Outside outside;                 // the update check and the usage counts' sender
    Timings timing;
    // Replaces the update offer (none: up to date).
    std::function<void(std::optional<update::Manifest>)> setOffer;
    // Runs `show` while one of our windows counts as open (no scan is typed meanwhile).
    std::function<void(const std::function<void()>& show)> asOurWindow;
    const StopSignal* stop = nullptr;
    Logger* log = nullptr;
  };

  explicit Background(Deps deps) : d_(std::move(deps)) {}
  // Close.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Starts the update checks and the Accessibility check. Once only.
  void Start();
  // Joins the task threads (the stop signal must be closed), then waits for the usage count
  // being sent; later counts are not sent. Again: nothing.
  void Close();

  // Queues Ping(event) for the usage counts' thread; returns at once.
  void CountLater(const std::string& event);
  // Sends usage count `event` at most once per installation (blocks for the send).
  void Ping(const std::string& event);
  // One update check; a success replaces the offer (none when up to date).
  void CheckUpdate();
  // When typing is not allowed yet: logs it and asks the user to open the settings.
  void AccessibilityCheck();

 private:
  void updateLoop();

  Deps d_;
  std::thread update_, access_;
  ping::Once pings_;
  sys::Worker counts_;
};

}  // namespace tl::app
