#include "config/dir.h"
#include "sys/loginitem.h"

namespace tl::sys {

std::string autoStartPath() {
  std::optional<std::string> base = config::UserConfigDir();
  return base ? joinPath(*base, "autostart/tallowin.desktop") : "";
}

std::string autoStartContent(std::string_view executable) { return DesktopEntry(executable); }

// XDG autostart has no switch besides the file itself.
bool autoStartAllowed(const std::string&) { return true; }

// Linux has no login service; the autostart entry is the login item.
Result<bool> setLoginService(bool) { return false; }
bool loginServiceEnabled() { return false; }

}  // namespace tl::sys
