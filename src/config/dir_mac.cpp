#include <cstdlib>

#include "config/dir.h"

namespace tl::config {

std::optional<std::string> userConfigDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::string(home) + "/Library/Application Support";
}

}  // namespace tl::config
