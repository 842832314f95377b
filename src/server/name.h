#pragma once

#include <string>
#include <string_view>

#include "base/product.h"

namespace tl::server {

// The computer's display name, the one answer of hello, the status answer, the pairing link
// and the page: the pcName setting unless it is blank (empty or only spaces), else the
// computer's own name as the system gives it, else the platform word ("Mac"), the default
// name phones know.
[[nodiscard]] inline std::string DisplayName(std::string_view setting,
                                             std::string_view computerName) {
  if (setting.find_first_not_of(' ') != std::string_view::npos) return std::string(setting);
  return std::string(computerName.empty() ? kPlatformLabel : computerName);
}

}  // namespace tl::server
