#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace tl::config {
class Store;
}

namespace tl::ping {

// The two usage counts; any other event name is ignored.
inline constexpr std::string_view kInstall = "install";
inline constexpr std::string_view kPaired = "paired";
// Whether `event` is one of the two usage counts.
[[nodiscard]] bool IsEvent(std::string_view event);

// The usage-count address of this build (https, path "/api/ping").
[[nodiscard]] const std::string& URL();

// Overall time limit of one Send.
inline constexpr std::chrono::seconds kSendLimit{8};

// The anonymous identifier of an installation: the first 32 lower-case hex digits of
// HMAC-SHA256 keyed with the characters of `secret` over "TallowinPC/ping/v1".
[[nodiscard]] std::string ID(std::string_view secret);

// The five values of one usage count, and nothing else.
struct Message {
  std::string ID;       // "id": the anonymous identifier
  std::string Event;    // "e": "install" or "paired"
  std::string Version;  // "v": the program version
  std::string Channel;  // "ch": the distribution channel
  std::string OS;       // "os": the operating-system word
};

// The message as compact JSON with its keys sorted: {"ch":..,"e":..,"id":..,"os":..,"v":..}.
[[nodiscard]] std::string Encode(const Message& m);

// POSTs Encode(m) as application/json to `address`, within kSendLimit; the answer's body
// is not read. Success is a status from 200 to 299. Errors: the transport's own text, or
// "ping <event>: HTTP <code>".
[[nodiscard]] Result<void> Send(const Message& m, const std::string& address = URL());

// Keeps one event from being sent twice at the same time, and from being sent at all once
// it is noted. Thread-safe.
class Once {
 public:
  // Runs `send` for `event` unless another call is sending the same event right now or
  // `sentAlready` says it was sent; after a successful send runs `note` (its failure is the
  // caller's to report). The three run without this guard's lock, while the event is marked
  // busy, so they may take locks of their own. Fails with the send's error; succeeds
  // also when nothing was sent.
  [[nodiscard]] Result<void> Do(const std::string& event, const std::function<bool()>& sentAlready,
                                const std::function<Result<void>()>& send,
                                const std::function<void()>& note);

 private:
  Mutex mu_;                                    // a leaf: held only to read and change busy_
  std::set<std::string> busy_ GUARDED_BY(mu_);  // events being checked, sent and noted now
};

// What the program says about itself in every count.
struct Product {
  std::string Version;  // "1.0.2"
  std::string Channel;  // "web"
  std::string OS;       // "macos"
};

// Sends one message; Send bound to an address in the program, a fake in tests.
using Sender = std::function<Result<void>(const Message&)>;
// Writes one line to the program's log.
using Logger = std::function<void(std::string)>;
// The value of an environment variable, or none when it is unset.
using Env = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
[[nodiscard]] Env SystemEnv();

// Records `event`: sends its count at most once in the life of the configuration. Does
// nothing for an unknown event, when TALLOWIN_NO_PING is set to a non-empty value in
// `env`, or when the setting usageCounts is off. Otherwise sends, through `once`, the
// count with ID(secret) and `product`'s values, and appends the event to `pinged` in
// `store` after a successful send. A failed send is logged as
// "usage count <event> not sent: <error>" and not noted, so it is tried again next time.
// Blocks for the send; callers run it on a background thread.
void Record(std::string_view event, Once& once, config::Store& store, const Product& product,
            const Sender& send, const Logger& log, const Env& env = SystemEnv());

}  // namespace tl::ping
