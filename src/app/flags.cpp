/*
 * Turns the argument list into a Parsed value in one pass from left to right. A flag is checked
 * for its shape, split into a name and an optional value, and then matched by name. Help or the
 * first error ends the pass at once with a status and a text; otherwise exitStatus keeps its -1
 * and the collected flags are returned.
 */
#include "app/flags.h"

#include "sys/platform.h"

#include <optional>

#include "base/words.h"

namespace tl::app {
namespace {

// Only these exact spellings count: "tRUE", "yes" and the empty value of "--version=" give
// nullopt, which ParseFlags reports as an error.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return std::nullopt;
}

std::string usage() {
  return "Usage: tallowin [--background] [--no-tray] [--data DIR] [--version]\n"
         "  --background  start " +
         std::string(kWords.InItem) +
         " without opening the page (as the login item "
         "does)\n"
         "  --no-tray     run without the " +
         std::string(kWords.Item) +
         " until Ctrl-C (tests, terminals)\n"
         "  --data DIR    data folder (default " +
         std::string(sys::DefaultFolderHelp()) +
         ")\n"
         "  --version     print the version and exit\n";
}

// What older macOS passes to an app opened from the Finder: "-psn_0_12345".
bool processSerialNumber(const std::string& a) { return a.starts_with("-psn_"); }

}  // namespace

Parsed ParseFlags(const std::vector<std::string>& args) {
  Parsed out;
  auto fail = [&](const std::string& why) {
    out.text = why + "\n" + usage();
    out.exitStatus = 2;
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (processSerialNumber(a)) continue;
    // A stray word would otherwise hide the flags after it ("tallowin foo --version" would
    // start everything), so every argument must be a flag.
    if (a.size() < 2 || a[0] != '-') return fail("tallowin: not a flag: " + a);
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags; nothing may follow
      if (i + 1 < args.size()) return fail("tallowin: not a flag: " + args[i + 1]);
      break;
    }
    std::string name = a.substr(dashes);
    // Refuses "---data" and "-=x", whose name would start with a dash or be empty once split.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("tallowin: not a flag: " + a);
    std::optional<std::string> value;
    // Split at the first "=" alone, so "--data=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.text = usage();
      out.exitStatus = 0;
      return out;
    }
    if (name == "data") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("tallowin: --data needs a folder");
        // The next argument is taken as it stands and skipped by the loop, so "--data --version"
        // sets the folder to "--version" and leaves the version flag off.
        value = args[++i];
      }
      out.flags.data = *value;
      continue;
    }
    bool* target = name == "background" ? &out.flags.background
                   : name == "no-tray"  ? &out.flags.noTray
                   : name == "version"  ? &out.flags.version
                                        : nullptr;
    if (target == nullptr) return fail("tallowin: unknown flag: " + a);
    if (value) {
      auto b = parseBool(*value);
      if (!b) return fail("tallowin: --" + name + " takes true or false, not \"" + *value + "\"");
      *target = *b;
    } else {
      *target = true;
    }
  }
  return out;
}

}  // namespace tl::app
