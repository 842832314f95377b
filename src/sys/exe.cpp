#include "sys/exe.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/mutex.h"

namespace tl::sys {

namespace fs = std::filesystem;

namespace {

tl::Mutex startMu;
std::string startPath GUARDED_BY(startMu);  // argv[0] as given
std::string startDir GUARDED_BY(startMu);   // the working directory at start

}  // namespace

void NoteStart(const char* argv0) {
  tl::MutexLock lk(startMu);
  startPath = argv0 ? argv0 : "";
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  startDir = ec ? std::string() : cwd.string();
}

namespace {

// `p` with its links resolved, so the login item names the file itself; `p` as it is when
// it cannot be resolved.
std::string resolved(const std::string& p) {
  std::error_code ec;
  auto real = fs::canonical(p, ec);
  return ec ? p : real.string();
}

}  // namespace

Result<std::string> ExecutablePath() {
  if (auto self = SystemExecutablePath()) return *self;

  tl::MutexLock lk(startMu);
  std::string p = startPath;
  if (p.empty()) return Fail("cannot find executable path");
  if (p.front() == '/') return resolved(p);
  if (p.find('/') != std::string::npos) {
    if (startDir.empty()) return Fail("cannot find executable path");
    if (p.starts_with("./")) p.erase(0, 2);
    return resolved((fs::path(startDir) / p).string());
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t from = 0;
  while (from <= dirs.size()) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    std::string dir = dirs.substr(from, to - from);
    if (!dir.empty() && dir.front() == '/') {
      auto cand = fs::path(dir) / p;
      if (::access(cand.c_str(), X_OK) == 0) return resolved(cand.string());
    }
    from = to + 1;
  }
  return Fail("cannot find executable path");
}

}  // namespace tl::sys
