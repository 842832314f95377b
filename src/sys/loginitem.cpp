#include "sys/loginitem.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "config/dir.h"

namespace tl::sys {

// The files are laid out as they will read, one of their lines per line here.
// clang-format off
std::string LaunchAgentPlist(std::string_view executable) {
  std::string path;
  for (char c : executable) {
    if (c == '&') path += "&amp;";
    else if (c == '<') path += "&lt;";
    else if (c == '>') path += "&gt;";
    else path += c;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>" + std::string(LaunchAgentLabel) + "</string>\n"
         // Login Items (macOS 13 and later) shows the agent under the app's name and icon.
         "\t<key>AssociatedBundleIdentifiers</key>\n"
         "\t<string>" + std::string(LaunchAgentLabel) + "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" + path + "</string>\n"
         "\t\t<string>--background</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>LimitLoadToSessionType</key>\n"
         "\t<string>Aqua</string>\n"
         "\t<key>ProcessType</key>\n"
         "\t<string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}
// clang-format on

std::string desktopExecArg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a lone % would start a field code
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// clang-format off
std::string DesktopEntry(std::string_view executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tallowin\n"
         "Comment=Types the barcodes your paired phones scan\n"
         "Exec=" + desktopExecArg(executable) + " --background\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}
// clang-format on

std::string launchAgentPath() {
  std::optional<std::string> home = config::HomeDir();
  if (!home) return "";
  return joinPath(*home, "Library/LaunchAgents/" + std::string(LaunchAgentLabel) + ".plist");
}

std::string joinPath(std::string_view base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  std::string out(base);
  if (out.back() != '/') out += '/';
  return out + std::string(rest);
}

Result<void> setAutoStartFile(bool on, const std::string& path, const std::string& content) {
  // No home folder gives no path; a relative one would land in the working folder.
  if (path.empty() || path[0] != '/') {
    if (on) return Fail("login item: no home folder");
    return {};
  }
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(SysError("remove"));
    return {};
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    TL_TRY(MakeDirs(dir, 0755));
  }
  // An identical file stays untouched, so turning the item on again changes nothing.
  if (auto old = ReadFile(path); old && *old == content) return {};
  return WriteFileAtomic(path, content, 0644);
}

Result<void> SetAutoStart(bool on, std::string_view executable) {
  std::string path = autoStartPath();
  Result<bool> service = setLoginService(on);
  if (!on) {
    // The file goes even when the service refuses, and that refusal is still told.
    Result<void> removed = setAutoStartFile(false, path, "");
    if (!removed) return removed;
    if (!service) return std::unexpected(service.error());
    return {};
  }
  // The service replaces the file; two items would start the program twice.
  if (service && *service) return setAutoStartFile(false, path, "");
  return setAutoStartFile(true, path, autoStartContent(executable));
}

bool AutoStartEnabled() {
  if (loginServiceEnabled()) return true;
  std::string path = autoStartPath();
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && autoStartAllowed(path);
}

}  // namespace tl::sys
