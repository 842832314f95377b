/*
 * Describes the macOS default data folder as text, "~" included.
 */
#include "app/flags.h"

namespace tl::app {

std::string_view DefaultFolderHelp() { return "~/Library/Application Support/Tallowin"; }

}  // namespace tl::app
