#pragma once

// A mutex, its lock and a condition variable that clang's thread-safety analysis checks
// (-Wthread-safety, on in every clang build): a member marked GUARDED_BY(mu_) cannot be
// touched without mu_ held, a function marked EXCLUSIVE_LOCKS_REQUIRED(mu_) cannot be called
// without it, and ACQUIRED_AFTER states the lock order. std::mutex carries no annotations in
// libstdc++, so the rules would stay prose without these wrappers. Other compilers see plain
// std::mutex code.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TL_THREAD_ATTRIBUTE(x)
#endif

#define LOCKABLE TL_THREAD_ATTRIBUTE(capability("mutex"))
#define SCOPED_LOCKABLE TL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TL_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) TL_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TL_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TL_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) TL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) TL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define EXCLUSIVE_LOCK_FUNCTION(...) TL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) TL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUSIVE_TRYLOCK_FUNCTION(...) TL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ASSERT_EXCLUSIVE_LOCK(...) TL_THREAD_ATTRIBUTE(assert_capability(__VA_ARGS__))
#define LOCK_RETURNED(x) TL_THREAD_ATTRIBUTE(lock_returned(x))
// For the rare function the analysis cannot follow (say why beside it).
#define NO_THREAD_SAFETY_ANALYSIS TL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace tl {

class CondVar;

class LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void unlock() UNLOCK_FUNCTION() { mu_.unlock(); }
  [[nodiscard]] bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction; Unlock and Lock let go of it for a while (to
// call out of the object, which is never done with a lock held) and take it again.
class SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mu) EXCLUSIVE_LOCK_FUNCTION(mu) : lk_(mu.mu_) {}
  ~MutexLock() UNLOCK_FUNCTION() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() UNLOCK_FUNCTION() { lk_.unlock(); }
  void Lock() EXCLUSIVE_LOCK_FUNCTION() { lk_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lk_;
};

// A condition variable waited on with a MutexLock held. Waits take no predicate: the caller
// loops (`while (!ready_) cv_.Wait(lk);`), so the analysis sees every read of guarded state
// under the lock.
class CondVar {
 public:
  void Wait(MutexLock& lk) { cv_.wait(lk.lk_); }
  // False when `deadline` passed.
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lk, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lk.lk_, deadline) == std::cv_status::no_timeout;
  }
  // False when `d` passed.
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lk, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lk.lk_, d) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tl
