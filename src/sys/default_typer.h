#pragma once

#include <functional>
#include <memory>

#include "format/plan.h"

namespace tl::sys {

// The typer of this platform's NewTyper: the platform typer, or,
// in a build with TALLOWIN_INSTANT_TYPER=ON (for load measurements only), a typer that
// answers every plan with success at once and types nothing. The platform typer asks
// `asKeys` once per plan whether to type characters as the layout's keys (the setting).
[[nodiscard]] std::shared_ptr<format::Typer> DefaultTyper(std::function<bool()> asKeys);

}  // namespace tl::sys
