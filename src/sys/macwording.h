#pragma once

#include <string>
#include <string_view>

namespace tl::sys {

// The program's texts name the macOS settings as macOS 13 and later do: "System Settings",
// "Privacy & Security". macOS 11 and 12 call them "System Preferences" and "Security &
// Privacy". The text as macOS `major` words it; unchanged for 13 and later, and for 0
// (not known).
[[nodiscard]] std::string MacSettingsWording(std::string_view text, int major);

// That for the macOS this program runs on (mac/system_mac.mm; macOS only).
[[nodiscard]] std::string ForThisMac(std::string_view text);

}  // namespace tl::sys
