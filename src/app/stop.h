#pragma once

#include <chrono>

#include "base/mutex.h"

namespace tl::app {

// A signal that is closed once and stays closed; waiting ends early when it closes.
class StopSignal {
 public:
  // Closes the signal and wakes every waiter. Closing again does nothing.
  void Close() {
    {
      MutexLock lk(mu_);
      closed_ = true;
    }
    cv_.NotifyAll();
  }

  [[nodiscard]] bool Closed() const {
    MutexLock lk(mu_);
    return closed_;
  }

  // Waits up to `d`; true when the signal is closed (at once if it already is).
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(std::chrono::steady_clock::now() +
                     std::chrono::ceil<std::chrono::steady_clock::duration>(d));
  }

  // Waits until `t` on the steady clock; true when the signal is closed.
  bool WaitUntil(std::chrono::steady_clock::time_point t) const {
    MutexLock lk(mu_);
    while (!closed_) {
      if (!cv_.WaitUntil(lk, t)) return closed_;
    }
    return true;
  }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tl::app
