#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tl::config {

// The files the program keeps in its data folder.
inline constexpr std::array<std::string_view, 8> kDataFiles = {
    "config.json",  "config.json.broken", "scanlog.json",  "scanids.json",
    "tallowin.log", "instance.json",      "scans.journal", "scans.journal.broken"};

// Makes sure the data folder `folder` and the files of kDataFiles in it are this user's own
// before anything there is read or written: an existing folder gets mode 0700 and those of
// the files that are regular files with no other name (hard link) 0600. A folder that does
// not exist yet passes. Error, with a text that names the path and says what to do, when the
// folder, one of the files or a link in a file's place belongs to another user, when a folder
// or link on the way to it belongs to a user other than this one or the system (root), or
// when `folder` is empty (no home folder was found for the default one); an error naming the
// failed call when the folder or a file cannot be examined or its mode set.
[[nodiscard]] Result<void> SecureFolder(const std::string& folder);

}  // namespace tl::config
