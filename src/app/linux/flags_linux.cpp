/*
 * Describes the Linux default data folder as text, with nothing expanded.
 */
#include "app/flags.h"

namespace tl::app {

std::string_view DefaultFolderHelp() {
  return "$XDG_CONFIG_HOME/Tallowin, else ~/.config/Tallowin";
}

}  // namespace tl::app
