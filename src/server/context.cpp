#include "server/context.h"

#include <cstdarg>

#include "base/strformat.h"
#include "config/config.h"

namespace tl::server {

Time Context::now() const { return calls_.Now ? calls_.Now() : tl::Now(); }

std::string Context::PCID() const { return pair::PCIDOf(in_.PCKey); }

std::string Context::pcName() const {
  std::string name = in_.Cfg ? in_.Cfg->Get().settings.PCName : std::string();
  if (name.find_first_not_of(' ') != std::string::npos) return name;
  return in_.ComputerName.empty() ? std::string(kPlatformLabel) : in_.ComputerName;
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
