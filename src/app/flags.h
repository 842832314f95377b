#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tl::app {

// The program's command-line flags.
struct Flags {
  bool background = false;  // started at login: no page
  bool noTray = false;      // no menu-bar icon (tests)
  std::string data;         // data folder; empty: the default
  bool version = false;     // print the version and exit
};

// Outcome of parsing: the flags, or an exit status with the text to print on standard error.
struct Parsed {
  Flags flags;
  int exitStatus = -1;  // -1: go on; 0: help was asked for; 2: a command-line error
  std::string text;     // for status 0 the usage; for 2 the error, then the usage
};

// Parses the arguments after the program name. Flags take one or two dashes; a boolean
// alone means true and takes "=true"/"=false"; "data" takes the next argument or "=value".
// An argument that is not a flag is an error (status 2), except the "-psn_..." argument
// the Finder adds on older systems, which is ignored; "--" ends the flags and must be last.
[[nodiscard]] Parsed ParseFlags(const std::vector<std::string>& args);

}  // namespace tl::app
