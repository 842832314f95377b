#include "server/context.h"

#include <cstdarg>

#include "base/strformat.h"
#include "config/config.h"
#include "server/name.h"

namespace tl::server {

namespace {
NoProgram noProgram;
}  // namespace

NoSystem Context::noSystem_;

Context::Context(Peers peers, Inputs in)
    : now_(std::move(peers.Now)),
      sys_(peers.Sys ? peers.Sys : &noSystem_),
      prog_(peers.Prog ? peers.Prog : &noProgram),
      in_(std::move(in)) {}

Time Context::now() const { return now_ ? now_() : tl::Now(); }

std::string Context::PCID() const { return pair::PCIDOf(in_.PCKey); }

std::string Context::pcName() const {
  return DisplayName(in_.Cfg ? in_.Cfg->GetSettings().PCName : std::string(), in_.ComputerName);
}

std::string Context::network(const std::string& addr) {
  return addr.empty() ? "unknown" : "private";
}

void Context::ping(const std::string& event) const { prog_->Ping(event); }

void Context::WriteLog(const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  std::string line = VStrFormat(fmt, args);
  va_end(args);
  prog_->LogLine(line);
}

}  // namespace tl::server
