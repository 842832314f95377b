#include "sys/worker.h"

#include <system_error>
#include <utility>

namespace tl::sys {

bool Worker::Post(std::function<void()> task) {
  MutexLock lk(mu_);
  if (closed_) return false;
  if (!started_) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
  }
  tasks_.push_back(std::move(task));
  wake_.NotifyAll();
  return true;
}

void Worker::Close() {
  {
    MutexLock lk(mu_);
    closed_ = true;
    tasks_.clear();
    wake_.NotifyAll();
  }
  // Only Post sets thread_, and never after closed_; so it is read here without the lock.
  if (thread_.joinable()) thread_.join();
}

void Worker::loop() {
  MutexLock lk(mu_);
  for (;;) {
    while (!closed_ && tasks_.empty()) wake_.Wait(lk);
    if (closed_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // A task runs without the lock, so it may post more.
    lk.Unlock();
    task();
    task = nullptr;
    lk.Lock();
  }
}

}  // namespace tl::sys
