#pragma once

// What the macOS back end asks of AppKit and Foundation (mac/system_mac.mm): the user's
// defaults, the default browser and the system's version. macOS only.

#include <string>

namespace tl::sys {

// Whether the system's Accessibility prompt was asked for in this or an earlier run: the
// system shows it only while the user has not decided, so after that a request opens the pane.
[[nodiscard]] bool accessibilityPromptAsked();
void noteAccessibilityPromptAsked();

// The application that opens http addresses (the default browser) as a path, or "" when
// none is known.
[[nodiscard]] std::string defaultBrowserApp();

}  // namespace tl::sys
