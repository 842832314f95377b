#pragma once

#include <string_view>

#include "format/plan.h"

namespace tl::server {

// What the typer answers while the process may not post keyboard events.
inline constexpr std::string_view kAccessibilityMessage =
    "macOS needs Accessibility permission before Tallowin can type: on the Mac, open System "
    "Settings > Privacy & Security > Accessibility and turn on Tallowin";

// A typer as the program has it while it may not post keyboard events: it types nothing
// and answers every plan, even an empty one, with kAccessibilityMessage, so a scan is
// answered "blocked" and logged as an error.
class StandInTyper : public format::Typer {
 public:
  Result<void> Type(const format::Steps&, int) override {
    return Fail(std::string(kAccessibilityMessage));
  }
};

}  // namespace tl::server
