#include "sys/default_typer.h"

#include "sys/typer.h"

namespace tl::sys {

std::shared_ptr<format::Typer> DefaultTyper(std::function<bool()> asKeys) {
  return std::make_shared<sys::PlatformTyper>(std::move(asKeys));
}

}  // namespace tl::sys
