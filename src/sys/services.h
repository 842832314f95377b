#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "sys/run.h"

namespace tl::sys {

// The outcome of a question to the user.
struct DialogAnswer {
  bool answered = false;  // the user clicked a button in time
  bool allowed = false;   // that button was Allow
  bool operator==(const DialogAnswer&) const = default;
};

// Whether the Accessibility permission is known on this system and granted.
struct AccessState {
  bool known = false;
  bool trusted = false;
};

// The per-user instance lock, as SingleInstance found it.
struct InstanceLock {
  bool first = true;              // no other process of this user holds the lock
  std::function<void()> release;  // gives the lock back; does nothing when not held
};

// `text` as an AppleScript string literal: backslashes doubled, double quotes escaped, the
// whole in double quotes; line breaks kept as they are.
[[nodiscard]] std::string AppleScriptString(std::string_view text);

// Asks the user to allow or deny, for up to 115 s (the tool is killed at 120 s). The message
// never goes on a command line (other users can read those): osascript reads its script, and
// zenity its text, from standard input. No button is the default: Return never allows
// (zenity has no dialog without one, so there Return presses Deny). Escape denies on macOS;
// on Linux Escape, the close box and "Later" leave the question to the page. Any failure of
// the dialog (no tool, no display, timed out) is "not answered", never a denial; so is a
// dialog closed because `cancel` said the question is settled elsewhere (checked before it
// opens and every 100 ms).
[[nodiscard]] DialogAnswer AskAllow(const std::string& title, const std::string& message,
                                    const Cancel& cancel = {});

// Reads an osascript "display dialog" run: its standard output and error. An error naming
// -128 (the cancel button, Deny) is answered and denied; any other error or "gave up:true"
// is not answered; else answered, allowed when "button returned:Allow" is in the output.
[[nodiscard]] DialogAnswer ParseDialog(std::string_view output, const Result<void>& ran);

// Reads a zenity --text-info run with the buttons Later (cancel), Deny (OK, the default) and
// Allow (extra): exit status 0 is Deny (the button or Return); 1 with "Allow" on standard
// output is Allow; anything else (1 alone: Later, Escape or the close box; 5: timed out; a
// cancelled or killed run) is not answered, and so is every run when the display was not
// reachable before it.
[[nodiscard]] DialogAnswer parseZenity(const RunResult& r, bool displayReachable);

// Shows `message` under `title` until it is closed or 600 s pass. Failures pass quietly.
void ShowMessage(const std::string& title, const std::string& message);
// The same with the system's error icon, for what stopped the program.
void ShowError(const std::string& title, const std::string& message);
// Shows the text file `path` in a window its text can be copied from, and returns once the
// window was started (it closes by itself after 600 s).
[[nodiscard]] Result<void> ShowAddress(const std::string& title, const std::string& path);

// Explains the Accessibility permission and offers to open its settings, for up to 1800 s.
// True only when the user chose to open them.
[[nodiscard]] bool AccessibilityPrompt();

// Asks the system to show its own Accessibility prompt, at most once a minute however often
// it is called. Safe from any thread; returns once the request was made or skipped.
void RequestAccessibility();

// RequestAccessibility's throttle, for any clock and prompt: `prompt` runs on the first
// call and then only on a call 60 s or more after the last time it ran. `prompt` runs after
// the throttle's lock is let go (as `clock` is asked before it is taken), so a call during
// a prompt is skipped at once.
class AccessRequest {
 public:
  AccessRequest(Clock clock, std::function<void()> prompt)
      : clock_(std::move(clock)), prompt_(std::move(prompt)) {}
  void Request();

 private:
  Clock clock_;
  std::function<void()> prompt_;
  Mutex mu_;
  Time last_ GUARDED_BY(mu_);  // the zero time until the first request
};

// Requests the system prompt, then opens the Accessibility settings without waiting.
// Returns the error of starting the opener.
[[nodiscard]] Result<void> OpenAccessibilitySettings();

// Whether the permission is known here (always) and granted; shows no prompt.
[[nodiscard]] AccessState Accessibility();

// The computer's display name; never fails, in the worst case the host name or "".
[[nodiscard]] std::string PCName();

// The name from the system tool's "ComputerName", else its "LocalHostName" (each through
// `runner`, 3 s each, white space trimmed, empty counting as missing), else hostNamePart.
[[nodiscard]] std::string pcNameFrom(const Runner& runner, std::string_view hostName);

// `hostName` without a final ".local" (only when it is at least six characters long).
[[nodiscard]] std::string hostNamePart(std::string_view hostName);

// This system's host name, or "" when it cannot be read.
[[nodiscard]] std::string systemHostName();

// Opens `address` in the user's default browser without waiting. Returns the error of
// starting the opener, not what it does afterwards.
[[nodiscard]] Result<void> OpenBrowser(const std::string& address);

// Opens the program's own page in the default browser without waiting: the opener is given
// `launchURL` only (a file URL of a launch page that forwards to `address`), so the access key
// in `address` never shows in the process list. The Linux stand-in also prints `address` when
// standard error is a terminal. Returns the error of starting the opener.
[[nodiscard]] Result<void> OpenPage(const std::string& launchURL, const std::string& address);

// False when the executable at `path` runs from a mounted volume ("/Volumes/...") or from a
// translocated copy (".../AppTranslocation/..."); true otherwise.
[[nodiscard]] bool InstalledLocation(std::string_view path);

// Takes the per-user instance lock: ".instance.lock" in "Tallowin" inside the user's
// configuration folder, whatever data folder this start uses. A file-system failure gives
// first = true, so a start is never refused for it.
[[nodiscard]] InstanceLock SingleInstance();

// The name of the frontmost application (on Linux the focused X11 window's), or "".
[[nodiscard]] std::string ForegroundTitle();

// The osascript scripts of the dialogs (exact texts; the macOS back end runs them).
[[nodiscard]] std::string askAllowScript(std::string_view title, std::string_view message);
[[nodiscard]] std::string alertScript(std::string_view title, std::string_view message);
[[nodiscard]] std::string errorScript(std::string_view title, std::string_view message);
[[nodiscard]] std::string accessibilityScript();
// The explanation the Accessibility prompt shows.
[[nodiscard]] std::string_view accessibilityExplanation();

}  // namespace tl::sys
