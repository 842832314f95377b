/*
 * Builds the path from HomeDir's result, so no home means none.
 */
#include "config/dir.h"

namespace tl::config {

std::optional<std::string> UserConfigDir() {
  std::optional<std::string> home = HomeDir();
  if (!home) return std::nullopt;
  return *home + "/Library/Application Support";
}

}  // namespace tl::config
