#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/dir.h"
#include "sys/loginitem.h"

#ifndef TALLOWIN_INSTALLED_EXE
#error "TALLOWIN_INSTALLED_EXE comes from src/sys/CMakeLists.txt (the install prefix's program)"
#endif

namespace tl::sys {

namespace {

// An installed copy: "<prefix>/bin/tallowin" with the launcher that install puts beside it
// in "<prefix>/share/applications", a regular executable file.
bool installedCopy(const std::filesystem::path& exe) {
  std::error_code ec;
  auto bin = exe.parent_path();
  if (bin.filename() != "bin") return false;
  if (!std::filesystem::is_regular_file(bin.parent_path() / "share/applications/tallowin.desktop",
                                        ec))
    return false;
  struct stat st {};
  return ::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(exe.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> LoginTarget(const std::string& executable) {
  if (installedCopy(executable)) return executable;
  if (installedCopy(TALLOWIN_INSTALLED_EXE)) return std::string(TALLOWIN_INSTALLED_EXE);
  return Fail("Tallowin is not installed (it runs from " +
              std::filesystem::path(executable).parent_path().string() +
              "): install it with cmake --install or its package, then turn on Open at login");
}

std::string autoStartPath() {
  std::optional<std::string> base = config::UserConfigDir();
  return base ? joinPath(*base, "autostart/tallowin.desktop") : "";
}

std::string autoStartContent(std::string_view executable) { return DesktopEntry(executable); }

// XDG autostart has no switch besides the file itself.
bool autoStartAllowed(const std::string&) { return true; }

// Linux has no login service; the autostart entry is the login item.
Result<bool> setLoginService(bool) { return false; }
bool loginServiceEnabled() { return false; }

}  // namespace tl::sys
