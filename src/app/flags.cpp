#include "app/flags.h"

#include <optional>

namespace tl::app {
namespace {

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return std::nullopt;
}

std::string usage() {
  return "Usage of tallowin:\n"
         "  -background\n"
         "    \tstart in the tray without opening the page (Start with Windows)\n"
         "  -data string\n"
         "    \tdata folder (default %APPDATA%\\TallowinPC, Mac: ~/Library/Application "
         "Support/Tallowin)\n"
         "  -no-tray\n"
         "    \trun without the tray icon (tests)\n"
         "  -version\n"
         "    \tprint the version and exit\n";
}

}  // namespace

Parsed ParseFlags(const std::vector<std::string>& args, std::string& err) {
  Parsed out;
  auto fail = [&](const std::string& why) {
    err += why + "\n" + usage();
    out.exitStatus = 2;
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      err += usage();
      out.exitStatus = 0;
      return out;
    }
    if (name == "data") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -data");
        value = args[++i];
      }
      out.flags.data = *value;
      continue;
    }
    bool* target = name == "background" ? &out.flags.background
                   : name == "no-tray"  ? &out.flags.noTray
                   : name == "version"  ? &out.flags.version
                                        : nullptr;
    if (target == nullptr) return fail("flag provided but not defined: -" + name);
    if (value) {
      auto b = parseBool(*value);
      if (!b) return fail("invalid boolean value \"" + *value + "\" for -" + name);
      *target = *b;
    } else {
      *target = true;
    }
  }
  return out;
}

}  // namespace tl::app
