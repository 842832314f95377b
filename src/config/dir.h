#pragma once

#include <optional>
#include <string>

namespace tl::config {

// This user's home folder: $HOME when it is an absolute path, else the home folder the user
// database gives for this process's user; none when neither has one. Never a shared or
// relative folder.
[[nodiscard]] std::optional<std::string> HomeDir();

// This process's user name from the user database, or its numeric user id when it has none.
[[nodiscard]] std::string UserName();

// The user's configuration folder on this platform (an absolute path), or none when it
// cannot be found (no home folder). One definition per platform: dir_linux.cpp, dir_mac.cpp.
[[nodiscard]] std::optional<std::string> UserConfigDir();

}  // namespace tl::config
