#include "config/dir.h"
#include "sys/loginitem.h"

namespace tl::sys {

std::string autoStartPath() {
  return joinPath(config::userConfigDir().value_or(""), "autostart/tallowin.desktop");
}

std::string autoStartContent(std::string_view executable) { return DesktopEntry(executable); }

}  // namespace tl::sys
// XDG autostart has no switch besides the file itself.
bool autoStartAllowed(const std::string&) { return true; }

