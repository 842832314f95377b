#include "sys/loginitem.h"

namespace tl::sys {

std::string autoStartPath() { return launchAgentPath(); }

std::string autoStartContent(std::string_view executable) { return LaunchAgentPlist(executable); }

}  // namespace tl::sys
