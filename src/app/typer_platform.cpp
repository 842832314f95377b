#include "app/typer.h"

#include "sys/typer.h"

namespace tl::app {

std::shared_ptr<format::Typer> DefaultTyper() { return std::make_shared<sys::MacTyper>(); }

}  // namespace tl::app
