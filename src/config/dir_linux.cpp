#include <cstdlib>

#include "config/dir.h"

namespace tl::config {

std::optional<std::string> UserConfigDir() {
  // The XDG base-directory rules say a relative $XDG_CONFIG_HOME is invalid and to be ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  std::optional<std::string> home = HomeDir();
  if (!home) return std::nullopt;
  return *home + "/.config";
}

}  // namespace tl::config
