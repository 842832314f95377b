#include "sys/macwording.h"

#include <array>
#include <utility>

namespace tl::sys {

std::string MacSettingsWording(std::string_view text, int major) {
  std::string out(text);
  if (major <= 0 || major >= 13) return out;
  // Longest first: the pane's full path, then the two names on their own.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOlder{{
      {"System Settings > Privacy & Security", "System Preferences > Security & Privacy"},
      // The short form names the pane; there it sits under Security & Privacy.
      {"System Settings > Accessibility",
       "System Preferences > Security & Privacy > Accessibility"},
      {"Privacy & Security", "Security & Privacy"},
      {"System Settings", "System Preferences"},
  }};
  for (const auto& [now, then] : kOlder) {
    for (size_t at = out.find(now); at != std::string::npos; at = out.find(now, at + then.size()))
      out.replace(at, now.size(), then);
  }
  return out;
}

}  // namespace tl::sys
