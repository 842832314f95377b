#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tl::app {

// A signal that is closed once and stays closed; waiting ends early when it closes.
class StopSignal {
 public:
  // Closes the signal and wakes every waiter. Closing again does nothing.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  [[nodiscard]] bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Waits up to `d`; true when the signal is closed (at once if it already is).
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }

  // Waits until `t` on the steady clock; true when the signal is closed.
  bool WaitUntil(std::chrono::steady_clock::time_point t) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, t, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace tl::app
