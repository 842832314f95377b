#include "config/dir.h"

namespace tl::config {

std::optional<std::string> userConfigDir() {
  std::optional<std::string> home = homeDir();
  if (!home) return std::nullopt;
  return *home + "/Library/Application Support";
}

}  // namespace tl::config
