#pragma once

#include <memory>

#include "format/plan.h"

namespace tl::app {

// The typer the program uses unless its services name another: the platform typer, or,
// in a build with TALLOWIN_INSTANT_TYPER=ON (for load measurements only), a typer that
// answers every plan with success at once and types nothing.
[[nodiscard]] std::shared_ptr<format::Typer> DefaultTyper();

}  // namespace tl::app
