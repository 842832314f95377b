#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "app/log.h"
#include "base/error.h"
#include "base/mutex.h"
#include "server/http.h"

namespace tl::app {

// The phone service on all IPv4 addresses, with its retry: when the port is taken at the
// start, a thread of its own tries again every `retry` until it listens or Stop. One lock
// (mu_) guards the service, the port and the error; nothing is called out under it but the
// listener's own Listen and Stop, and the program log's line (a leaf lock). A `retry` under a
// millisecond counts as one, so the retry thread always lets go of the lock between tries.
class PhoneListener {
 public:
  PhoneListener(http::Handler handler, Logger& log, std::chrono::milliseconds retry)
      : handler_(std::move(handler)),
        log_(log),
        retry_(std::max(retry, std::chrono::milliseconds(1))) {}
  // Stop.
  ~PhoneListener();
  PhoneListener(const PhoneListener&) = delete;
  PhoneListener& operator=(const PhoneListener&) = delete;

  // Opens the service at `port` (0: a free one) with `limits`, once. A failure is logged
  // ("LAN listener on <port>: <cause>"), kept for Error and tried again. Returns the port
  // listened on, or `port` after a failure.
  int Start(int port, const http::Limits& limits);
  // Ends the tries and the service (no handler of it runs after this returns) and joins the
  // retry thread. Again: nothing.
  void Stop();

  // One try of the retry thread's, now, on the calling thread: after a failed Start, opens
  // the service at Start's port (a failure replaces Listening's error, unlogged). True when
  // the service listens after it; false before Start and after Stop, which no try outlives.
  // Safe on any thread.
  bool TryAgain();

  // Success while the service listens, else why it does not now. Safe on any thread.
  [[nodiscard]] Result<void> Listening() const;
  // The port listened on; 0 while not listening.
  [[nodiscard]] uint16_t Port() const;

 private:
  void retryLoop();
  // TryAgain's work.
  bool tryLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const http::Handler handler_;
  Logger& log_;
  const std::chrono::milliseconds retry_;

  mutable Mutex mu_;
  CondVar wake_;  // Stop
  std::unique_ptr<http::Server> lan_ GUARDED_BY(mu_);
  int at_ GUARDED_BY(mu_) = 0;
  http::Limits kept_ GUARDED_BY(mu_);
  Result<void> listening_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread retrier_;  // made by Start before any other thread sees it; joined by Stop
};

}  // namespace tl::app
