#pragma once

#include <string_view>

namespace tl {

// Fixed for the build.
inline constexpr std::string_view kVersion = "1.0.2";  // program version
inline constexpr std::string_view kChannel = "web";    // distribution channel
inline constexpr std::string_view kPlatformLabel = "Mac";  // "Tallowin for Mac"; default name
inline constexpr std::string_view kOSLabel = "macos";      // operating-system word

}  // namespace tl
