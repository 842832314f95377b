// Built in only with TALLOWIN_INSTANT_TYPER=ON: the load tool measures what the program
// itself spends on a scan, without the keyboard's time per key.
#include "app/typer.h"

namespace tl::app {

namespace {

class InstantTyper final : public format::Typer {
 public:
  MaybeError Type(const format::Steps&, int) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<format::Typer> DefaultTyper(std::function<bool()>) {
  return std::make_shared<InstantTyper>();
}

}  // namespace tl::app
