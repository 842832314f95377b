#pragma once

namespace tl::sys {

// Whether the X display named by DISPLAY can be opened now.
[[nodiscard]] bool x11DisplayReachable();

}  // namespace tl::sys
