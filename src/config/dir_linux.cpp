#include <cstdlib>

#include "config/dir.h"

namespace tl::config {

std::optional<std::string> userConfigDir() {
  // The XDG base-directory rules say a relative $XDG_CONFIG_HOME is invalid and to be ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::string(home) + "/.config";
}

}  // namespace tl::config
