#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tl::sys {

// The launch agent's label.
inline constexpr std::string_view LaunchAgentLabel = "com.brindlework.tallowin.mac";

// The macOS launch agent that runs `executable` with --background at each graphical login,
// tied to the app's bundle identifier for Login Items: twenty-one tab-indented lines, each
// ending in a line feed; the path XML-escaped (&, <, >).
[[nodiscard]] std::string LaunchAgentPlist(std::string_view executable);

// The launch agent's path: <home>/Library/LaunchAgents/com.brindlework.tallowin.mac.plist,
// or "" when there is no home folder.
[[nodiscard]] std::string launchAgentPath();

// The XDG autostart entry that runs `executable` with --background at login; the path is
// quoted on the Exec line as the desktop-entry rules require.
[[nodiscard]] std::string DesktopEntry(std::string_view executable);

// The Exec-line form of one argument: in double quotes with ", `, $ and \ escaped, % doubled,
// then escaped as a desktop-entry string value (\ doubled, line breaks and tabs as \n \r \t).
[[nodiscard]] std::string desktopExecArg(std::string_view arg);

// This platform's login item file: the launch agent on macOS, the autostart entry on Linux
// ($XDG_CONFIG_HOME/autostart/tallowin.desktop, ~/.config by default); "" when there is no
// home folder.
[[nodiscard]] std::string autoStartPath();
// The content of that file for `executable`.
[[nodiscard]] std::string autoStartContent(std::string_view executable);

// Turns starting at login on or off: writes the login item file for `executable` (folders
// 0755, file 0644; an identical file is left untouched) or removes it (none is no error), and
// removes a login service that an earlier build registered (see setLoginService). The file
// takes effect at the next login; neither way starts or ends the running copy. Returns
// folder, write, removal and unregistration errors.
[[nodiscard]] Result<void> SetAutoStart(bool on, std::string_view executable);
// The same for the file at `path` with `content`, for any absolute path; turning on with an
// empty or relative one is the error "login item: no home folder", turning off does nothing.
[[nodiscard]] Result<void> setAutoStartFile(bool on, const std::string& path,
                                            const std::string& content);

// Whether the login item is on: the system's login service is registered and allowed, or
// the login item file exists, whatever it holds, and the system lets it run.
[[nodiscard]] bool AutoStartEnabled();

// The launch agent that earlier builds carried inside the app bundle
// (Contents/Library/LaunchAgents/<this name>) and registered with the login service of macOS
// 13 and later. That registration started a second copy at once, ended the copy it had
// started when unregistered, and ran beside the file after an approval; this build carries
// no such agent and removes a registration left behind.
inline constexpr std::string_view LoginServicePlist = "com.brindlework.tallowin.mac.agent.plist";

// Removes that registration where one is left (macOS 13 and later), unless launchd started
// this very process through it, which unregistering would end. True when the service is now
// the login item (never, in this build: the file is); false otherwise; an error when the
// system refused to remove it. One definition per platform: mac/loginstatus_mac.mm,
// linux/loginitem_linux.cpp.
[[nodiscard]] Result<bool> setLoginService(bool on);
// Whether such a registration is still there and allowed to run.
[[nodiscard]] bool loginServiceEnabled();

// Whether the system lets the login item at `path` run: on macOS 13 and later the user can
// switch it off in Login Items while the file stays. True where there is no such switch.
// One definition per platform: mac/loginstatus_mac.mm, linux/loginitem_linux.cpp.
[[nodiscard]] bool autoStartAllowed(const std::string& path);

// `base` joined with `rest` by "/"; an empty base leaves `rest` relative.
[[nodiscard]] std::string joinPath(std::string_view base, std::string_view rest);

// The program a login item starts for the running `executable`: itself where it is installed;
// on Linux a run from a build folder names the installed copy, and fails with what to do
// when there is none (a login item must not point into a build folder).
[[nodiscard]] Result<std::string> LoginTarget(const std::string& executable);

}  // namespace tl::sys
