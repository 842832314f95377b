#include "sys/loginitem.h"

namespace tl::sys {

std::string autoStartPath() { return launchAgentPath(); }

std::string autoStartContent(std::string_view executable) { return LaunchAgentPlist(executable); }

// The bundle decides where it runs from; the entry has already sent a copy on a disk image
// to Applications.
Result<std::string> LoginTarget(const std::string& executable) { return executable; }

}  // namespace tl::sys
