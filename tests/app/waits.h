#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tl::app::testing {

// A count that threads raise and a test waits on: the tests of the application's parts
// synchronise with it, never with sleeps. A wait gives up only after a minute, so a fault
// shows as a failed wait instead of a test that hangs.
class Tally {
 public:
  static constexpr std::chrono::seconds kLimit{60};

  // Adds one and wakes every waiter. The wake-up is sent under the lock, so a waiter that
  // returns (and may destroy this object) finds Add done with it.
  void Add() {
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  // Waits until the count is at least `n`; false when it did not get there within kLimit.
  [[nodiscard]] bool WaitFor(int n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return n_ >= n; });
  }
  [[nodiscard]] int Count() {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace tl::app::testing
