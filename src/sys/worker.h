#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace tl::sys {

// One thread of its own that runs posted tasks one after the other, in order. Its owner
// closes it (or destroys it) before anything the tasks use goes away: Close refuses later
// tasks, drops those not started, and joins the thread once the running one returns.
class Worker {
 public:
  Worker() = default;
  ~Worker() { Close(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `task`; false (and `task` dropped) once closed, or when no thread could be made.
  // The thread starts with the first task. Never blocks for a task to run.
  [[nodiscard]] bool Post(std::function<void()> task);

  // Drops the tasks not started and waits for the running one. Closing again does nothing.
  // Not from a task of this worker.
  void Close();

 private:
  void loop();

  Mutex mu_;
  CondVar wake_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // set once, under mu_, by the first Post; joined by Close
};

}  // namespace tl::sys
