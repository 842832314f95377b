#pragma once

#include <optional>
#include <string>

namespace tl::config {

// The user's configuration folder on this platform, or none when it cannot be found
// (no home folder). One definition per platform: dir_linux.cpp, dir_mac.cpp.
[[nodiscard]] std::optional<std::string> userConfigDir();

}  // namespace tl::config
