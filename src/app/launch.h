#pragma once

#include <string>
#include <string_view>

#include "sys/platform.h"
#include "base/error.h"

namespace tl::app {

// The browser is never handed the page's address itself: the access key in it would sit on
// the opener's command line, where every local user can read it. It gets the path of a
// launch file instead, a page that only this user can read and that forwards to the address.

// Whether `address` is a page address as App::URL makes it: "http://127.0.0.1:<port>/#k="
// with 48 lower-case hex digits, then optionally "&tab=" and a lower-case word.
[[nodiscard]] bool IsPageAddress(std::string_view address);

// The launch page for `address` (a page address): replaces itself with the address, so the
// launch file stays out of the tab's history.
[[nodiscard]] std::string LaunchPage(std::string_view address);

// Writes the launch page for `address` to "open.html" in `folder` and returns its path. The
// folder must be this user's and writable by no one else; the file is made new with mode
// 0600, never through a link, and swapped in whole, so the browser reads one page or the
// other. Errors: "not a page address", "<folder>: not a private folder", or the failing call.
[[nodiscard]] Result<std::string> WriteLaunchFile(const std::string& folder,
                                                  std::string_view address);

// Writes "address.txt" in `folder` the same way: `address` with a line on what to do with
// it, for a window the user copies it from when no browser opened. Returns its path.
[[nodiscard]] Result<std::string> WriteAddressFile(const std::string& folder,
                                                   std::string_view address);

// `path` (absolute) as a file URL: "file://" and the path with every byte but letters,
// digits, "-", ".", "_", "~" and "/" written as %XX.
[[nodiscard]] std::string FileURL(std::string_view path);

// Opens the page at `address` (a page address) through a launch file in `folder`, with
// `sys.OpenPage`. Errors: WriteLaunchFile's or the opener's.
[[nodiscard]] Result<void> OpenPageAt(const std::string& folder, std::string_view address,
                                      sys::Platform& sys);

}  // namespace tl::app
