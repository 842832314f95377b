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

// Whether this computer lets the program type: `known` is false when the system cannot say.
struct Access {
  bool known = false;
  bool trusted = false;
};

// What the computer answers for the services: the front application, the browser, the
// Accessibility permission and the login item. Called from the services' handler threads.
class System {
 public:
  virtual ~System() = default;
  // Name of the frontmost application; empty when none is known.
  [[nodiscard]] virtual std::string Foreground() = 0;
  [[nodiscard]] virtual Access Accessibility() = 0;
  // Opens the system's Accessibility settings.
  [[nodiscard]] virtual Result<void> OpenAccessibility() = 0;
  // Opens `url` in the browser.
  [[nodiscard]] virtual Result<void> OpenURL(const std::string& url) = 0;
  // Turns start at login on or off.
  [[nodiscard]] virtual Result<void> SetAutoRun(bool on) = 0;
  // The preferred addresses for the pairing link, best first; empty: the primary address.
  [[nodiscard]] virtual std::vector<std::string> LocalIPs() = 0;
};

// What the application around the services provides. Every method may be called on any
// handler thread and must return at once.
class Program {
 public:
  virtual ~Program() = default;
  // A pending request was filed: wakes whoever asks the user.
  virtual void Prompt(const pair::Request& r) = 0;
  // Whether the program is quitting: the scan being typed stops between two keystrokes.
  [[nodiscard]] virtual bool Stopping() = 0;
  // Queues a one-time usage count for the sender's own thread.
  virtual void Ping(const std::string& event) = 0;
  // Why the phone service is not listening now, or empty while it listens.
  [[nodiscard]] virtual std::string LANError() = 0;
  // One line of the program log.
  virtual void LogLine(const std::string& line) = 0;
};

// The answers of a computer that offers nothing: no front application, Accessibility unknown,
// nothing opened or changed (and no failure), the primary address.
class NoSystem : public System {
 public:
  std::string Foreground() override { return {}; }
  Access Accessibility() override { return {}; }
  Result<void> OpenAccessibility() override { return {}; }
  Result<void> OpenURL(const std::string&) override { return {}; }
  Result<void> SetAutoRun(bool) override { return {}; }
  std::vector<std::string> LocalIPs() override { return {}; }
};

// A program that asks nobody, never stops, counts nothing, listens and logs nothing.
class NoProgram : public Program {
 public:
  void Prompt(const pair::Request&) override {}
  bool Stopping() override { return false; }
  void Ping(const std::string&) override {}
  std::string LANError() override { return {}; }
  void LogLine(const std::string&) override {}
};

// Who the services ask. Each must outlive the service object; an unset one is the
// do-nothing default above (the clock: the system clock).
struct Peers {
  Clock Now{};
  System* Sys = nullptr;
  Program* Prog = nullptr;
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

// The peers and inputs every part of the service reads, fixed at construction; being
// immutable it needs no lock, and every part holds a reference to the one Server owns.
class Context {
 public:
  Context(Peers peers, Inputs in);

  [[nodiscard]] System& Sys() const { return *sys_; }
  [[nodiscard]] Program& Prog() const { return *prog_; }
  // Whether a computer was given: without one there is no browser or settings to open, and
  // the control page is told so rather than shown a success.
  [[nodiscard]] bool HasSystem() const { return sys_ != &noSystem_; }
  [[nodiscard]] const Inputs& In() const { return in_; }
  [[nodiscard]] config::Store& Cfg() const { return *in_.Cfg; }

  // The current time: the Now clock if set, else the system clock.
  [[nodiscard]] Time now() const;
  // The PC ID of the computer's key: 16 lower-case hex digits.
  [[nodiscard]] std::string PCID() const;
  // The computer's display name (DisplayName of server/name.h): the pcName setting, else
  // (empty or only spaces) ComputerName, else "Mac".
  [[nodiscard]] std::string pcName() const;
  // "unknown" without a local address `addr`, else "private": this build reads no network
  // profiles, so every network it is on counts as private.
  [[nodiscard]] static std::string network(const std::string& addr);
  // Queues usage count `event` (Program::Ping); never blocks.
  void ping(const std::string& event) const;
  // Writes one line to the program log.
  void WriteLog(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  const Clock now_;
  static NoSystem noSystem_;
  System* const sys_;
  Program* const prog_;
  const Inputs in_;
};

}  // namespace tl::server
