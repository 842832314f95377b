#include "server/context.h"

#include <cstdarg>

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
  if (calls_.Ping) calls_.Ping(event);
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
