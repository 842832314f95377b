// The running executable on Linux: the kernel's link names the file itself, links resolved.
#include <filesystem>
#include <system_error>

#include "sys/exe.h"

namespace tl::sys {

std::optional<std::string> SystemExecutablePath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute()) return std::nullopt;
  return self.string();
}

}  // namespace tl::sys
