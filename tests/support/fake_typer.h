#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format/plan.h"

namespace tl::format {

// A typer for tests: records every Type call instead of touching the keyboard, and answers
// with a prepared failure when told to. Safe to use from several threads.
class FakeTyper : public Typer {
 public:
  // One recorded call.
  struct Call {
    Steps plan;
    int keyDelayMs = 0;
  };

  // Records the call, runs the hook (if any) and answers none or the prepared failure.
  // A failing call is recorded too: the caller did ask for it to be typed.
  Result<void> Type(const Steps& plan, int keyDelayMs) override {
    Progress done = TL_TRY(TypeUntil(plan, keyDelayMs, {}));
    if (!done.Whole) return Fail(StoppedMessage(done));
    return {};
  }

  // As Type, then "types" the plan one keystroke at a time: before each, runs the key hook
  // with the number typed so far, stops where the window was told to change (see
  // ChangeWindowAt), then asks `stop`.
  Result<Progress> TypeUntil(const Steps& plan, int keyDelayMs, const StopCheck& stop) override {
    std::function<void(const Steps&)> hook;
    std::function<void(size_t)> keyHook;
    std::optional<Error> failure;
    size_t changeAt;
    std::string window;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({plan, keyDelayMs});
      hook = hook_;
      keyHook = keyHook_;
      if (failure_) failure = Error(*failure_);
      changeAt = changeAt_;
      window = window_;
    }
    // Outside the lock, so a hook may block (to hold a scan mid-typing) without stopping
    // other threads from calling Type, which is how overlapping calls would show up.
    if (hook) hook(plan);
    if (failure) return std::unexpected(*failure);
    Progress p;
    size_t total = Keystrokes(plan);
    for (; p.Count < total; ++p.Count) {
      if (keyHook) keyHook(p.Count);
      if (p.Count == changeAt) {
        p.Whole = false;
        p.Why = "the window changed to \"" + window + "\"";
        p.Window = window;
        return p;
      }
      if (std::string why = stop ? stop() : std::string(); !why.empty()) {
        p.Whole = false;
        p.Why = why;
        return p;
      }
    }
    return p;
  }

  // Runs `hook` with the number of keystrokes typed so far before each one of later calls.
  void SetKeyHook(std::function<void(size_t)> hook) {
    std::lock_guard lock(mu_);
    keyHook_ = std::move(hook);
  }
  // Makes later calls stop after `count` keystrokes as if the application `window` came to
  // the front then.
  void ChangeWindowAt(size_t count, std::string window) {
    std::lock_guard lock(mu_);
    changeAt_ = count;
    window_ = std::move(window);
  }

  // Makes every later call fail with `message`.
  void FailWith(std::string message) {
    std::lock_guard lock(mu_);
    failure_ = std::move(message);
  }
  // Makes every later call succeed.
  void Succeed() {
    std::lock_guard lock(mu_);
    failure_.reset();
  }
  // Runs `hook` with the plan inside every later call, after it was recorded.
  void SetHook(std::function<void(const Steps&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  // The calls so far, oldest first.
  [[nodiscard]] std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The Preview of each call's plan so far, oldest first: a short way to assert what was typed.
  [[nodiscard]] std::vector<std::string> Typed() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(Preview(c.plan));
    return out;
  }
  // Forgets the recorded calls.
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::optional<std::string> failure_;
  std::function<void(const Steps&)> hook_;
  std::function<void(size_t)> keyHook_;
  size_t changeAt_ = static_cast<size_t>(-1);
  std::string window_;
};

}  // namespace tl::format
