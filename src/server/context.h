#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/product.h"
#include "base/time.h"
#include "pair/crypto.h"

namespace tl::config {
class Store;
}  // namespace tl::config
namespace tl::pair {
class Book;
struct Request;
}  // namespace tl::pair
namespace tl::format {
class Typer;
}  // namespace tl::format

namespace tl::server {

// What the services ask of the rest of the program. An unset callback is skipped (or, where
// an answer is needed, answered as the comment says).
struct Callbacks {
  Clock Now;                                                    // clock; unset: system clock
  std::function<bool(const std::string& addr)> IsPublic;        // network of addr is public
  std::function<std::string(const std::string& addr)> NetName;  // display name of that network
  std::function<Result<void>(const std::string& addr)> MakePrivate;
  std::function<std::vector<std::string>()> LocalIPs;  // preferred addresses for the link
  // A pending request was filed: wakes whoever asks the user. Called on the request's own
  // thread, so it must return at once.
  std::function<void(const pair::Request&)> Prompt;
  // Whether the program is quitting: the scan being typed stops between two keystrokes.
  std::function<bool()> Stopping;
  // Queues a one-time usage count for the sender's own thread; returns at once.
  std::function<void(const std::string& event)> Ping;
  std::function<std::string()> Foreground;               // name of the frontmost application
  std::function<Result<void>(bool on)> SetAutoRun;       // start at login on or off
  std::function<std::pair<bool, bool>()> Accessibility;  // {known, granted}
  std::function<Result<void>()> OpenAccessibility;
  std::function<Result<void>(const std::string& url)> OpenURL;
  std::function<void(const std::string& line)> LogLine;  // one line of the program log
  // Why the phone service is not listening now, or empty while it listens. Called from the
  // control service's threads, so it must be safe to call at any time.
  std::function<std::string()> LANError;
};

// What the services are built on and never change.
struct Inputs {
  config::Store* Cfg = nullptr;          // settings and paired phones; must be set
  std::shared_ptr<pair::Book> Book;      // pairing codes, pending requests, attempts
  pair::PrivateKey PCKey;                // the computer's key pair
  std::shared_ptr<format::Typer> Typer;  // types scans; none: every scan fails
  std::string LocalKey;                  // the local page's access key
  std::string ComputerName;  // the computer's own name, as the system gives it; may be empty
  std::string Version{kVersion};
  std::string Channel{kChannel};
};

// The callbacks and inputs every part of the service reads, fixed at construction; being
// immutable it needs no lock, and every part holds a reference to the one Server owns.
class Context {
 public:
  Context(Callbacks calls, Inputs in) : calls_(std::move(calls)), in_(std::move(in)) {}

  [[nodiscard]] const Callbacks& Calls() const { return calls_; }
  [[nodiscard]] const Inputs& In() const { return in_; }
  [[nodiscard]] config::Store& Cfg() const { return *in_.Cfg; }

  // The current time: the Now callback if set, else the system clock.
  [[nodiscard]] Time now() const;
  // The PC ID of the computer's key: 16 lower-case hex digits.
  [[nodiscard]] std::string PCID() const;
  // The computer's display name (DisplayName of server/name.h): the pcName setting, else
  // (empty or only spaces) ComputerName, else "Mac".
  [[nodiscard]] std::string pcName() const;
  // "public", "private" or "unknown" for the network of local address `addr`.
  [[nodiscard]] std::string network(const std::string& addr) const;
  // Queues usage count `event` (the Ping callback); never blocks.
  void ping(const std::string& event) const;
  // Writes one line to the program log when LogLine is set.
  void WriteLog(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  const Callbacks calls_;
  const Inputs in_;
};

}  // namespace tl::server
