#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "server/context.h"

namespace tl::testing {

// The computer and the program as a test sets them: an answer a test leaves unset is the
// do-nothing one of server::NoSystem and server::NoProgram. Each is read when asked, so a
// test may change one between two requests, but not while a server thread may ask it. It
// must outlive the servers built from peers().
class FakePeers final : public server::System, public server::Program {
 public:
  [[nodiscard]] server::Peers peers() {
    return {.Now = [this] { return now ? now() : Now(); }, .Sys = this, .Prog = this};
  }

  Clock now;  // unset: the system clock
  std::function<std::string()> foreground;
  std::function<server::Access()> accessibility;
  std::function<Result<void>()> openAccessibility;
  std::function<Result<void>(const std::string& url)> openURL;
  std::function<Result<void>(bool on)> setAutoRun;
  std::function<std::vector<std::string>()> localIPs;
  std::function<void(const pair::Request&)> prompt;
  std::function<bool()> stopping;
  std::function<void(const std::string& event)> ping;
  std::function<std::string()> lanError;
  std::function<void(const std::string& line)> logLine;

  std::string Foreground() override { return foreground ? foreground() : none_.Foreground(); }
  server::Access Accessibility() override {
    return accessibility ? accessibility() : none_.Accessibility();
  }
  Result<void> OpenAccessibility() override {
    return openAccessibility ? openAccessibility() : none_.OpenAccessibility();
  }
  Result<void> OpenURL(const std::string& url) override {
    return openURL ? openURL(url) : none_.OpenURL(url);
  }
  Result<void> SetAutoRun(bool on) override {
    return setAutoRun ? setAutoRun(on) : none_.SetAutoRun(on);
  }
  std::vector<std::string> LocalIPs() override { return localIPs ? localIPs() : none_.LocalIPs(); }

  void Prompt(const pair::Request& r) override {
    if (prompt) prompt(r);
  }
  bool Stopping() override { return stopping && stopping(); }
  void Ping(const std::string& event) override {
    if (ping) ping(event);
  }
  std::string LANError() override { return lanError ? lanError() : std::string(); }
  void LogLine(const std::string& line) override {
    if (logLine) logLine(line);
  }

 private:
  server::NoSystem none_;
};

}  // namespace tl::testing
