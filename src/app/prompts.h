#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/log.h"
#include "app/stop.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "sys/platform.h"

namespace tl::config {
class Store;
}
namespace tl::pair {
class Book;
struct Request;
}  // namespace tl::pair
namespace tl::server {
class Pairing;
}

namespace tl::app {

// The prompt worker: one pairing dialog at a time, on a thread of its own, for the oldest
// pending request in the book that has not had one, woken by each new request. A dialog
// nobody answers opens the page's pairing tab instead (at most once a minute). One lock (mu_)
// guards the wake-up, the end, whether a dialog is open and the tab's last opening; nothing
// is called out under it.
class PromptWorker {
 public:
  // What the worker decides through and shows with; each outlives the worker.
  struct Deps {
    std::shared_ptr<sys::Platform> platform;
    std::shared_ptr<pair::Book> book;
    server::Pairing* pairing = nullptr;    // decides an answered request
    const config::Store* store = nullptr;  // the paired phones, for the dialog's warnings
    std::function<Time()> now;             // the service object's clock
    std::function<void()> openPairPage;    // opens the page's pairing tab
    // Runs `show` while one of our windows counts as open (no scan is typed meanwhile).
    std::function<void(const std::function<void()>& show)> asOurWindow;
    const StopSignal* stop = nullptr;
    Logger* log = nullptr;
    std::chrono::milliseconds dialogGap{std::chrono::seconds(1)};  // between two dialogs
    // Waits out `dialogGap` after a dialog; true when the program stops meanwhile. Unset: the
    // stop signal's own wait (a test holds the gap open with one of its own).
    std::function<bool(std::chrono::milliseconds gap)> waitGap = nullptr;
  };

  explicit PromptWorker(Deps deps) : d_(std::move(deps)) {}
  // Close.
  ~PromptWorker();
  PromptWorker(const PromptWorker&) = delete;
  PromptWorker& operator=(const PromptWorker&) = delete;

  // Starts the worker's thread. Once only.
  void Start();
  // A new request is in the book. Safe on any thread; returns at once.
  void Wake();
  // No dialog opens after this and the loop ends (the stop signal settles an open one).
  void End();
  // Waits until no dialog of the worker is open (or opening).
  void WaitNoDialog();
  // End, then joins the thread. Again: nothing.
  void Close();

  // Asks the user about pairing request `r` in a dialog and decides it; when nobody
  // answers, opens the pairing tab. The dialog closes unanswered as soon as the request is
  // decided elsewhere or expires, or the program stops; nothing else follows then. Blocks
  // for the dialog (up to 120 s).
  void Prompt(const pair::Request& r);

 private:
  static constexpr std::chrono::seconds kPairPageEvery{60};

  void loop();
  // The same as Prompt for request `id` with the dialog's text already written.
  void promptFor(const std::string& id, const std::string& message);
  // Whether request `id` no longer waits for the user (decided, expired, gone) or the
  // program stops.
  [[nodiscard]] bool settled(const std::string& id);
  // Opens the pairing tab unless it did so within the last minute (by the deps' clock).
  void openPairPage();

  Deps d_;
  std::thread thread_;

  Mutex mu_;
  CondVar cv_;
  bool wake_ GUARDED_BY(mu_) = false;    // a new request came since the loop last looked
  bool end_ GUARDED_BY(mu_) = false;     // no dialog opens any more; the loop ends
  bool asking_ GUARDED_BY(mu_) = false;  // a dialog is open (or opening)
  Time pairPageAt_ GUARDED_BY(mu_);      // when openPairPage last opened the tab; zero: never
};

}  // namespace tl::app
