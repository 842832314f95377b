#include "app/phones.h"

#include <system_error>

#include "base/strformat.h"

namespace tl::app {

PhoneListener::~PhoneListener() { Stop(); }

int PhoneListener::Start(int port, const http::Limits& limits) {
  auto lan = http::Server::Listen("0.0.0.0", static_cast<uint16_t>(port), handler_, limits);
  MutexLock lk(mu_);
  at_ = port;
  kept_ = limits;
  if (lan) {
    lan_ = std::move(*lan);
    return lan_->Port();
  }
  listening_ = std::unexpected(lan.error());
  log_.Line(StrFormat("LAN listener on %d: %s", port, lan.error().message.c_str()));
  try {
    retrier_ = std::thread([this] { retryLoop(); });
  } catch (const std::system_error& e) {
    log_.Line(std::string("LAN listener: no retries: ") + e.what());
  }
  return port;
}

void PhoneListener::Stop() {
  std::unique_ptr<http::Server> lan;
  {
    MutexLock lk(mu_);
    stopped_ = true;
    wake_.NotifyAll();
    lan = std::move(lan_);
  }
  if (retrier_.joinable()) retrier_.join();
  // After the join no try can open another one.
  if (lan) lan->Stop();
}

Result<void> PhoneListener::Listening() const {
  MutexLock lk(mu_);
  return listening_;
}

uint16_t PhoneListener::Port() const {
  MutexLock lk(mu_);
  return lan_ ? lan_->Port() : 0;
}

bool PhoneListener::TryAgain() {
  MutexLock lk(mu_);
  return tryLocked();
}

bool PhoneListener::tryLocked() {
  // Listening already, stopped (lan_ is gone then) or not started: nothing to try.
  if (stopped_ || listening_) return lan_ != nullptr;
  // Under the lock, so Stop sees every service opened here.
  auto lan = http::Server::Listen("0.0.0.0", static_cast<uint16_t>(at_), handler_, kept_);
  if (!lan) {
    // The first failure was logged; a line every 10 s would bury everything else.
    listening_ = std::unexpected(lan.error());
    return false;
  }
  lan_ = std::move(*lan);
  listening_ = {};
  log_.Line(StrFormat("LAN listener on %d: listening now", at_));
  return true;
}

void PhoneListener::retryLoop() {
  MutexLock lk(mu_);
  while (!stopped_ && !listening_) {
    auto next = std::chrono::steady_clock::now() + retry_;
    while (!stopped_ && std::chrono::steady_clock::now() < next) (void)wake_.WaitUntil(lk, next);
    if (tryLocked() || stopped_) return;
  }
}

}  // namespace tl::app
