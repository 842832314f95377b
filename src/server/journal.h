#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tl::server {

// Largest journal that is read at start, in bytes; a bigger one counts as broken.
inline constexpr size_t kMaxJournalBytes = 8 << 20;

// An append-only file of records, one compact JSON object a line, each flushed to the disk
// before Append returns: one flush per record where a durable replace of a whole file costs
// two and a rename. The records are folded into the data files (compacted) and the file is
// emptied, at start and every so many records. Not thread-safe: its owner serialises it.
class Journal {
 public:
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Opens (or makes, mode 0600) the file at `path` for appending; a link is not followed and
  // only a regular file is taken. A last record cut off by a crash is ended first, so the
  // next record starts on a line of its own.
  [[nodiscard]] Result<void> Open(const std::string& path);
  // Whether Open succeeded.
  [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }
  // Appends `record` (one line, no line feed in it) and flushes it to the disk.
  [[nodiscard]] Result<void> Append(const json::Ordered& record);
  // Records appended since the file was last emptied (by this process).
  [[nodiscard]] size_t Records() const { return records_; }
  // Empties the file, flushed: for once everything it held is in the data files.
  [[nodiscard]] Result<void> Clear();

  // The records of the file at `path`, oldest first: a line that is not a JSON object (a
  // record a crash cut off) is skipped. Empty for a missing file. Error when the file cannot
  // be read (too large, not a regular file, a link).
  [[nodiscard]] static Result<std::vector<json::Json>> Read(const std::string& path);
  // The records of a journal's text, as Read gives them.
  [[nodiscard]] static std::vector<json::Json> Decode(std::string_view text);

 private:
  int fd_ = -1;
  size_t records_ = 0;
  bool cut_ = false;  // the last write failed part way
};

}  // namespace tl::server
