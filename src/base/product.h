#pragma once

#include <string_view>

#ifndef TALLOWIN_VERSION
#error "TALLOWIN_VERSION comes from CMakeLists.txt (project's VERSION)"
#endif

namespace tl {

// Fixed for the build.
inline constexpr std::string_view kVersion = TALLOWIN_VERSION;  // project() in CMakeLists.txt
inline constexpr std::string_view kChannel = "web";             // distribution channel
inline constexpr std::string_view kPlatformLabel = "Mac";       // "Tallowin for Mac"; default name
inline constexpr std::string_view kOSLabel = "macos";           // operating-system word

}  // namespace tl
