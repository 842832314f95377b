#include "server/context.h"

#include <cstdarg>
#include <system_error>
#include <thread>

#include "base/strformat.h"
#include "config/config.h"
#include "server/name.h"

namespace tl::server {

Time Context::now() const { return calls_.Now ? calls_.Now() : tl::Now(); }

std::string Context::PCID() const { return pair::PCIDOf(in_.PCKey); }

std::string Context::pcName() const {
  return DisplayName(in_.Cfg ? in_.Cfg->GetSettings().PCName : std::string(), in_.ComputerName);
}

std::string Context::network(const std::string& addr) const {
  if (!calls_.IsPublic || addr.empty()) return "unknown";
  return calls_.IsPublic(addr) ? "public" : "private";
}

void Context::ping(const std::string& event) const {
  if (!calls_.Ping) return;
  try {
    std::thread([ping = calls_.Ping, event] { ping(event); }).detach();
  } catch (const std::system_error& e) {
    // Only a usage count: the request that prompted it goes on without it.
    WriteLog("usage count %s not sent: %s", event.c_str(), e.what());
  }
}

void Context::WriteLog(const char* fmt, ...) const {
  if (!calls_.LogLine) return;
  va_list args;
  va_start(args, fmt);
  std::string line = VStrFormat(fmt, args);
  va_end(args);
  calls_.LogLine(line);
}

}  // namespace tl::server
