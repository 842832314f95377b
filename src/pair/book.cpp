/*
 * Keeps pairing state in memory: one single-use code, a map of requests by ID, and recent attempt
 * times per address, all behind one mutex. Operations on requests first age the map at the
 * caller's time, so an overdue request is never returned or decided as pending. They collect
 * copies of what expired under the lock and report them through the callbacks after releasing it,
 * because those may call back into the book. The code and the attempt limiter share the lock but
 * do not age requests.
 */
#include "pair/book.h"

#include <algorithm>

#include "base/file.h"
#include "pair/crypto.h"

namespace tl::pair {

std::string_view StatusText(Status s) {
  switch (s) {
    case Status::Pending: return "pending";
    case Status::Approved: return "approved";
    case Status::Denied: return "denied";
    case Status::Expired: return "expired";
  }
  // Reached only by a value outside the four enumerators, since each case returns.
  return "expired";
}

bool StoppedWaiting(const Request& r, const Time& now) {
  // A request that has not been through Add may have no Asked time, so its arrival counts instead.
  // The limit is strict: last asked at 100 s, it still waits at 115 s and has stopped just after.
  return r.status == Status::Pending && now.Sub(r.Asked.IsZero() ? r.At : r.Asked) > kStopWaiting;
}

json::Ordered ToJson(const Request& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.ID;
  o["phone"] = r.PhoneID;
  o["name"] = r.Name;
  o["check"] = r.Check;
  o["status"] = StatusText(r.status);
  o["at"] = r.At.Local().RFC3339();
  o["ip"] = r.RemoteIP;
  return o;
}

std::pair<std::string, Time> Book::Code(const Time& now) {
  MutexLock lock(mu_);
  // A code still valid is handed out again with its old expiry, so asking repeatedly does not
  // prolong it.
  if (code_.empty() || now.Sub(codeExp_).count() > 0) {
    code_ = Base64URLEncode(RandomBytes(12));
    codeExp_ = now.Add(kCodeLifetime);
  }
  return {code_, codeExp_};
}

bool Book::UseCode(std::string_view code, const Time& now) {
  MutexLock lock(mu_);
  if (code.empty() || code_.empty() || now.Sub(codeExp_).count() > 0) return false;
  if (!ConstantTimeEqual(code, code_)) return false;
  // Comparing and clearing under one lock lets only one of two simultaneous callers spend the
  // code; the empty code_ makes the next Code call create a fresh one.
  code_.clear();
  return true;
}

bool Book::Allow(const std::string& addr, const Time& now) {
  MutexLock lock(mu_);
  auto& times = perIP_[addr];
  std::erase_if(times, [&](const Time& t) { return now.Sub(t) >= kAttemptWindow; });
  // Refusals leave no entry, so hammering does not extend the wait. After attempts at 0, 10, 20,
  // 30 and 40 s, one at 50 s is refused, but at 60 s the first has aged out and one is allowed.
  if (times.size() >= kAttemptsPerWindow) return false;
  times.push_back(now);
  // An address is otherwise only shortened by its own next attempt; sweeping whenever the
  // map has doubled keeps the memory bounded by the addresses of the last minute, at an
  // amortised constant cost per attempt.
  if (perIP_.size() >= sweepAt_) {
    sweepLocked(now);
    // With 100 addresses left the next sweep comes at 200; with 10 left it comes at 64.
    sweepAt_ = std::max(kMinSweep, 2 * perIP_.size());
  }
  return true;
}

void Book::sweepLocked(const Time& now) {
  std::erase_if(perIP_, [&](const auto& entry) {
    return std::ranges::none_of(entry.second,
                                [&](const Time& t) { return now.Sub(t) < kAttemptWindow; });
  });
}

size_t Book::TrackedAddresses() const {
  MutexLock lock(mu_);
  return perIP_.size();
}

std::vector<Request> Book::expireLocked(const Time& now) {
  std::vector<Request> expired;
  for (auto it = reqs_.begin(); it != reqs_.end();) {
    Request& r = it->second;
    auto age = now.Sub(r.At);
    if (r.status == Status::Pending && age > kPendingLifetime) {
      r.status = Status::Expired;
      // The copy must be taken before the erase below: a pending request first looked at when 400
      // s old is expired and removed in the same pass, yet still reported.
      expired.push_back(r);
    }
    it = age > kRequestLifetime ? reqs_.erase(it) : std::next(it);
  }
  return expired;
}

void Book::tellExpired(const std::vector<Request>& expired) const {
  if (!callbacks_.OnExpired) return;
  for (const Request& r : expired) callbacks_.OnExpired(r);
}

Result<void> Book::Add(const Request& r) {
  std::vector<Request> expired;
  // Starts out as success; only the full-list branch turns it into an error.
  Result<void> refused;
  {
    MutexLock lock(mu_);
    expired = expireLocked(r.At);
    size_t pending = 0;
    if (r.status == Status::Pending) {
      pending = std::ranges::count_if(
          reqs_, [](const auto& entry) { return entry.second.status == Status::Pending; });
    }
    // For a request that is not pending the count stayed 0, so this limit cannot refuse it.
    if (pending >= kMaxPending) {
      ++turnedAway_;
      lastTurnedAway_ = r.At;
      refused = std::unexpected(ErrListFull);
    } else {
      if (r.status == Status::Pending) turnedAway_ = 0;
      Request& filed = reqs_[r.ID];
      filed = r;
      // Starts the phone's 15 s allowance at arrival, before its first poll.
      if (filed.Asked.IsZero()) filed.Asked = r.At;
    }
  }
  // Ageing took effect even if the request was refused, so expiries are reported before the early
  // return.
  tellExpired(expired);
  if (!refused) return refused;
  if (callbacks_.OnChange) callbacks_.OnChange();
  return {};
}

size_t Book::TurnedAway(const Time& now) const {
  MutexLock lock(mu_);
  if (turnedAway_ == 0 || now.Sub(lastTurnedAway_) > kPendingLifetime) return 0;
  return turnedAway_;
}

std::optional<Request> Book::Get(const std::string& id, const Time& now) {
  std::vector<Request> expired;
  std::optional<Request> out;
  {
    MutexLock lock(mu_);
    expired = expireLocked(now);
    if (auto it = reqs_.find(id); it != reqs_.end()) out = it->second;
  }
  tellExpired(expired);
  return out;
}

std::optional<Request> Book::Poll(const std::string& id, const Time& now) {
  std::vector<Request> expired;
  std::optional<Request> out;
  {
    MutexLock lock(mu_);
    expired = expireLocked(now);
    if (auto it = reqs_.find(id); it != reqs_.end()) {
      // A phone that gave up stays given up: the user may already be reading "stopped
      // waiting".
      if (!StoppedWaiting(it->second, now)) it->second.Asked = now;
      out = it->second;
    }
  }
  tellExpired(expired);
  return out;
}

Result<Request> Book::Decide(const std::string& id, bool allow, const Time& now) {
  std::vector<Request> expired;
  Result<Request> out = decideUnderLock(id, allow, now, expired);
  tellExpired(expired);
  if (out && callbacks_.OnChange) callbacks_.OnChange();
  return out;
}

Result<Request> Book::decideUnderLock(const std::string& id, bool allow, const Time& now,
                                      std::vector<Request>& expired) {
  MutexLock lock(mu_);
  expired = expireLocked(now);
  auto it = reqs_.find(id);
  if (it == reqs_.end()) return std::unexpected(ErrNoSuchRequest);
  // Ageing has just run, so a request 130 s old with no decision fails here as expired, while one
  // past 360 s was already not found above.
  if (it->second.status != Status::Pending) {
    return Fail("request is " + std::string(StatusText(it->second.status)), ErrorCode::kNotPending);
  }
  // Nobody waits for this answer any more; allowing it would pair whoever holds the key.
  if (allow && StoppedWaiting(it->second, now)) return std::unexpected(ErrStopped);
  it->second.status = allow ? Status::Approved : Status::Denied;
  return it->second;
}

std::vector<Request> Book::DenyAll(const Time& now) {
  std::vector<Request> expired;
  std::vector<Request> out;
  {
    MutexLock lock(mu_);
    expired = expireLocked(now);
    for (auto& [id, r] : reqs_) {
      if (r.status != Status::Pending) continue;
      r.status = Status::Denied;
      out.push_back(r);
    }
  }
  tellExpired(expired);
  // One notification covers the whole batch, and none is sent when nothing was pending.
  if (!out.empty() && callbacks_.OnChange) callbacks_.OnChange();
  return out;
}

std::vector<Request> Book::Pending(const Time& now) {
  std::vector<Request> expired;
  std::vector<Request> out;
  {
    MutexLock lock(mu_);
    expired = expireLocked(now);
    for (const auto& [id, r] : reqs_) {
      // Requests whose phone stopped waiting are still listed until they expire, so the user can
      // deny them.
      if (r.status == Status::Pending) out.push_back(r);
    }
  }
  tellExpired(expired);
  return out;
}

}  // namespace tl::pair
