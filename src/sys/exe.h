#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace tl::sys {

// Notes how the program was started (argv[0]) and the working directory at that moment;
// called first thing by the entry.
void NoteStart(const char* argv0);

// The absolute path of the running executable: what the system reports for the process
// when it can, else the start path noted by NoteStart (a relative one joined to the start's
// working directory after dropping a leading "./"; a bare name looked up on PATH), with its
// links resolved when it exists. Error "cannot find executable path".
[[nodiscard]] Result<std::string> ExecutablePath();

// What the system reports as the running executable, links resolved; none when it cannot
// tell. One definition per platform: mac/exe_mac.cpp, linux/exe_linux.cpp.
[[nodiscard]] std::optional<std::string> SystemExecutablePath();

}  // namespace tl::sys
