#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "pair/error_code.h"
#include "base/json.h"
#include "base/time.h"

namespace tl::pair {

// Where a pairing request stands. Approved, denied and expired are final.
enum class Status { Pending, Approved, Denied, Expired };

// "pending", "approved", "denied" or "expired".
[[nodiscard]] std::string_view StatusText(Status s);

// A pairing request, as filed by the pairing endpoint and shown on the local page.
struct Request {
  std::string ID;       // 16 base64url characters
  std::string PhoneID;  // 32 lower-case hex digits
  std::string Name;     // cleaned phone name, at most 40 characters
  std::string PubKey;   // the phone's key text as sent; never written out
  std::string Key;      // the 32-byte shared key; a secret, never written out
  std::string Check;    // four-digit check number
  Status status = Status::Pending;
  Time At;               // arrival, by the computer's clock (with its monotonic reading)
  std::string RemoteIP;  // the requester's address, without port
  Time Asked;            // when its phone last asked for the status; At until then

  bool operator==(const Request&) const = default;
};

// The request as the local page lists it: id, phone, name, check, status, at (RFC 3339 in
// the computer's local zone), ip, in that order. Neither key is ever included.
[[nodiscard]] json::Ordered ToJson(const Request& r);

// Lifetimes and limits of the book.
inline constexpr std::chrono::seconds kCodeLifetime{600};
inline constexpr std::chrono::seconds kPendingLifetime{120};  // then "expired"
inline constexpr std::chrono::seconds kRequestLifetime{360};  // then removed
inline constexpr size_t kMaxPending = 3;
// A pending request whose phone has not asked for its status for longer than this has been
// given up by the phone (it asks about every second while it waits): it can only be denied.
inline constexpr std::chrono::seconds kStopWaiting{15};
inline constexpr size_t kAttemptsPerWindow = 5;
inline constexpr std::chrono::seconds kAttemptWindow{60};

// The decision's refusal when no request has the ID (never filed, or already removed).
inline const Error ErrNoSuchRequest{"no such request", ErrorCode::kNoSuchRequest};
// Add's refusal while kMaxPending requests wait; the phone shows it as it is.
inline const Error ErrListFull{
    "Tallowin already has 3 pairing requests waiting: ask the computer's user",
    ErrorCode::kListFull};
// Decide's refusal to approve a request whose phone stopped waiting.
inline const Error ErrStopped{"the phone stopped waiting: deny this request and pair again",
                              ErrorCode::kStopped};

// Whether `r` is pending and its phone has not asked for it for more than kStopWaiting.
[[nodiscard]] bool StoppedWaiting(const Request& r, const Time& now);

// The in-memory state of pairing: the one-time pairing code, the requests waiting for the
// user, and recent pairing attempts per remote address. Nothing of it is saved. The book
// never reads the clock: every operation takes `now` from its caller, and ages use the
// monotonic reading when both times carry one. Thread-safe; callers only get copies.
class Book {
 public:
  // What the book tells its owner; either may be left empty.
  struct Callbacks {
    // Called after Add and after a successful Decide, outside the lock (so it may call back
    // into the book).
    std::function<void()> OnChange = nullptr;
    // Called once for each request that stops waiting without a decision (too old), after
    // the call that aged the book let go of its lock (so it, too, may call back into it).
    std::function<void(const Request&)> OnExpired = nullptr;
  };

  Book() = default;
  explicit Book(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // The current code (16 base64url characters from 12 random bytes) and the moment after
  // which it is refused; makes a fresh code, valid for 600 s, when there is none or the
  // current one has run out. At the exact instant of expiry the old code is still current.
  [[nodiscard]] std::pair<std::string, Time> Code(const Time& now);

  // Whether `code` is the current unexpired code (compared in constant time); a match
  // spends it. Empty, missing, expired or wrong codes give false and change nothing.
  [[nodiscard]] bool UseCode(std::string_view code, const Time& now);

  // Whether `addr` may make another pairing attempt now: fewer than 5 attempts within the
  // last 60 s (times later than now count as recent). An allowed attempt is recorded, a
  // refused one is not. Addresses with no recent attempt are forgotten, so memory stays
  // proportional to the addresses active within the last minute.
  [[nodiscard]] bool Allow(const std::string& addr, const Time& now);

  // Files `r` under its ID (replacing any record with that ID) after ageing the book at
  // r.At. A pending request is refused with ErrListFull while 3 are pending: nothing waiting
  // is ever pushed out, so a flood cannot replace a genuine request with a look-alike. An
  // approved one (a pairing code's) needs no place on the list and is always filed.
  [[nodiscard]] Result<void> Add(const Request& r);

  // A copy of request `id` after ageing the book at now, or none.
  [[nodiscard]] std::optional<Request> Get(const std::string& id, const Time& now);
  // The same for the request's own phone asking: records that it still waits.
  [[nodiscard]] std::optional<Request> Poll(const std::string& id, const Time& now);

  // Approves (`allow`) or denies pending request `id` after ageing the book at now, and
  // gives a copy of it as decided. Errors: ErrNoSuchRequest, or "request is <status>" with
  // code ErrorCode::kNotPending when it was already decided or has expired, or ErrStopped
  // for an approval of a request whose phone stopped waiting; a refusal changes nothing, so
  // Get still shows the request as it stands.
  [[nodiscard]] Result<Request> Decide(const std::string& id, bool allow, const Time& now);
  // Denies every pending request after ageing the book at now; gives copies of them.
  [[nodiscard]] std::vector<Request> DenyAll(const Time& now);

  // Copies of the pending requests after ageing the book at now, in no defined order.
  [[nodiscard]] std::vector<Request> Pending(const Time& now);
  // How many pending requests Add refused since the list last had room, while the latest
  // refusal is at most 120 s old (0 otherwise).
  [[nodiscard]] size_t TurnedAway(const Time& now) const;

  // How many addresses the attempt memory holds (for tests and benchmarks).
  [[nodiscard]] size_t TrackedAddresses() const;

 private:
  // Ages the requests: pending ones older than 120 s become expired (copies of those are
  // returned, for tellExpired once the lock is let go of), any older than 360 s is removed.
  [[nodiscard]] std::vector<Request> expireLocked(const Time& now) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Calls OnExpired for each of `expired`; never with mu_ held, since the owner's logger may
  // take its own locks or ask the book again.
  void tellExpired(const std::vector<Request>& expired) const LOCKS_EXCLUDED(mu_);
  // Decide's work under mu_; the requests aged on the way go to `expired`.
  [[nodiscard]] Result<Request> decideUnderLock(const std::string& id, bool allow, const Time& now,
                                                std::vector<Request>& expired) LOCKS_EXCLUDED(mu_);
  // Drops every address none of whose attempts is recent.
  void sweepLocked(const Time& now) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  static constexpr size_t kMinSweep = 64;

  const Callbacks callbacks_;
  // Guards all the state below. A leaf: nothing is called with it held, neither the
  // callbacks nor any other lock's owner.
  mutable Mutex mu_;
  std::string code_ GUARDED_BY(mu_);
  Time codeExp_ GUARDED_BY(mu_);
  std::map<std::string, Request> reqs_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::vector<Time>> perIP_ GUARDED_BY(mu_);
  size_t sweepAt_ GUARDED_BY(mu_) = kMinSweep;  // sweep when the map grows to this size
  size_t turnedAway_ GUARDED_BY(mu_) = 0;       // refusals of Add since a pending request was filed
  Time lastTurnedAway_ GUARDED_BY(mu_);
};

}  // namespace tl::pair
