#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace tl::app {

// The application log: one line per event, "YYYY/MM/DD HH:MM:SS message", appended to
// tallowin.log, or written to standard error when the file cannot be opened.
class Logger {
 public:
  // Opens (creating with mode 0600) `path` for appending; a file larger than 2 MiB is
  // emptied first. A link, a file that is not a regular one, one of another user's or one
  // with a second name (hard link) is not used. With an empty path, or when the open fails,
  // lines go to standard error (which says why first).
  explicit Logger(const std::string& path);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line; a line break is added when the message has none.
  void Line(std::string_view message);

 private:
  Mutex mu_;
  FILE* out_ GUARDED_BY(mu_) = nullptr;  // set by the constructor, written to under mu_
  bool own_ = false;                     // set by the constructor; out_ is closed at the end
};

}  // namespace tl::app
