#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/json.h"
#include "base/time.h"

namespace tl::server {

// The most entries the scan log keeps; older ones are dropped.
inline constexpr size_t kMaxLogEntries = 1000;
// Longest code and typed text an entry keeps, in bytes; longer ones are cut (BoundText).
inline constexpr size_t kMaxLogCodeBytes = 4096;
// Longest phone name, window name and error an entry keeps, in bytes.
inline constexpr size_t kMaxLogTextBytes = 512;
// Largest scanlog.json that is read, in bytes. Entries within the bounds above stay below it,
// every character written as an escape included.
inline constexpr size_t kMaxLogFileBytes = 64 << 20;

// `text` cut to at most `maxBytes` bytes at a character boundary, ending in "…" when cut.
[[nodiscard]] std::string BoundText(std::string text, size_t maxBytes);

// A data file that could not be used and was set aside, for the program log and the page.
struct Unusable {
  std::string Path;    // the file
  std::string Aside;   // where it is kept now (SetAside)
  std::string Reason;  // why it could not be used
};

// What became of a logged scan. The file and the page name them "typed", "paused", "error"
// and "cut off".
enum class LogStatus {
  kTyped,    // typed to its end
  kPaused,   // not typed: typing is paused
  kError,    // not typed: refused or the typer failed; Error says why
  kCutOff,   // typing stopped before its end (window changed, Pause, Quit, a window of ours);
             // Error holds the phone's message
  kUnknown,  // a word this program does not write, or none, as a stored file has it
};

// The word of `s` in the file and on the page; "" for kUnknown.
[[nodiscard]] std::string_view ToString(LogStatus s);
// The status `word` names (exact, lower case); kUnknown for any other text.
[[nodiscard]] LogStatus LogStatusFrom(std::string_view word);

// One scan as the log keeps it. Texts are UTF-8.
struct LogEntry {
  Time At;             // when the scan was processed, local time (no monotonic reading)
  std::string Code;    // the scanned code after Clean
  std::string Typed;   // Preview of the plan; empty for a paused scan
  std::string Format;  // barcode symbology as the phone sent it; may be empty
  std::string Phone;   // name of the phone that sent the scan
  std::string Window;  // frontmost application when typing began; may be empty
  LogStatus Status = LogStatus::kUnknown;  // what became of the scan
  std::string StoredStatus{};  // for kUnknown: the word as the file had it, shown as it is
  std::string Error;           // for kError and kCutOff, the message
  std::string Scan;            // the scan's repeat key "<phone ID>/<scan ID>"; in the file only

  bool operator==(const LogEntry&) const = default;
};

// The status word of `e` as the file, the page and the download write it: ToString(Status),
// or StoredStatus for kUnknown.
[[nodiscard]] std::string_view StatusWord(const LogEntry& e);

// The JSON form of an entry, as the page gets it: the members in the order of the fields,
// named as the fields in lower case, "at" in RFC 3339 form, with Format, Window and Error left
// out when empty. The repeat key is not part of it: the file adds it last (EncodeLog).
[[nodiscard]] json::Ordered ToJson(const LogEntry& e);
// Reads one entry (member names matched without regard to case, unknown ones ignored).
// Error "bad log entry" when it is not an object or a member has the wrong type. A "scan"
// key longer than 256 bytes is dropped.
[[nodiscard]] Result<LogEntry> ReadLogEntry(const json::Json& v);

// The log file's bytes: a compact JSON array of the entries, oldest first, or the literal
// null for an empty log. Each entry is ToJson's form with "scan" last when it has a key.
[[nodiscard]] std::string EncodeLog(const std::vector<LogEntry>& entries);
// One entry in the file's form (ToJson's with "scan" last when it has a key).
[[nodiscard]] json::Ordered FileJson(const LogEntry& e);
// Reads a log file's bytes: a JSON array of entries or null. Text that is not JSON, or JSON
// of another kind, gives an empty log; an element that is not a readable entry is skipped.
// Only the newest (last) kMaxLogEntries are kept.
[[nodiscard]] std::vector<LogEntry> DecodeLog(std::string_view text);
// As DecodeLog, but error "bad scan log: <cause>" for text that is not JSON within the log's
// limits (depth, members per entry, values) or not an array or null.
[[nodiscard]] Result<std::vector<LogEntry>> DecodeLogStrict(std::string_view text);

// The entries in the log file at `path`; empty when it cannot be read or decoded.
[[nodiscard]] std::vector<LogEntry> loadLog(const std::string& path);
// Replaces the log file at `path` (mode 0600) by `entries` through "<path>.tmp" and a
// rename, so a reader sees the old log or the new one. Callers must not overlap saves of one
// path: they share the ".tmp" file.
[[nodiscard]] Result<void> saveLog(const std::string& path, const std::vector<LogEntry>& entries);

// `text` with an apostrophe put before it when a spreadsheet would read it as a formula: it
// starts with = + - @ TAB or CR and is not, as a whole, a decimal number (an optional sign,
// digits with an optional point and exponent, or inf, infinity or nan in any case; not too
// large for a double). So "-12.50" and "+1e10" stay as they are, "=SUM(A1)" becomes
// "'=SUM(A1)", and "-0x1p-2" or "-1_000" get the apostrophe too.
[[nodiscard]] std::string csvSafe(std::string_view text);

// A small CSV writer: comma-separated fields, records ended by a line feed alone. A field
// is quoted when it holds a comma, a double quote, CR or LF, starts with white space, or is
// exactly "\."; inside quotes a double quote is doubled and line breaks stay as they are.
class CSVWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit CSVWriter(std::string& out) : out_(out) {}
  // Appends one record.
  void Write(const std::vector<std::string_view>& fields);

 private:
  std::string& out_;
};

// The download's bytes: the UTF-8 byte order mark, the header record "Time", "Code", "Typed",
// "Format", "Phone", "Window", "Status", and one record per entry, oldest first, with the
// time in local time as "YYYY-MM-DD hh:mm:ss" and code, typed, format, phone and window
// through csvSafe (the format is the phone's text too, so it is guarded like the others).
// The entries' errors are not exported.
[[nodiscard]] std::string LogCSV(const std::vector<LogEntry>& entries);

// The scan log: the newest kMaxLogEntries entries in memory, mirrored to a file after every
// change. Safe to use from any thread. Saves are serialised and each writes the log as it is
// when it begins, so the last save to finish holds the newest log; no file is read or
// written while mu_ is held, so Entries() never waits for the disk.
class ScanLog {
 public:
  // `logLine` gets one line of the program log per failed save; may be empty.
  explicit ScanLog(std::function<void(const std::string&)> logLine = {});
  ScanLog(const ScanLog&) = delete;
  ScanLog& operator=(const ScanLog&) = delete;

  // Remembers `path` as the file (empty: not written) and replaces the entries by what it
  // holds. A missing file is an empty log. A file that cannot be used (larger than
  // kMaxLogFileBytes, not a regular file, DecodeLogStrict refuses it) is set aside, logged,
  // and an empty log written in its place; it is returned. Error, the path named and nothing
  // replaced or remembered, when the file cannot be read now (CannotRead) or set aside.
  Result<std::optional<Unusable>> SetLogPath(const std::string& path);
  // Appends `e` (its texts cut to the bounds above), drops the oldest beyond kMaxLogEntries,
  // then saves; a failed save is logged.
  void Add(LogEntry e);
  // Appends `e` like Add but leaves it to the next save: for an entry another durable
  // record (the scan journal) carries until then.
  void AddUnsaved(LogEntry e);
  // Writes the log unless the newest is on disk already; the error of that save (logged).
  [[nodiscard]] Result<void> Save();
  // A copy of the entries, oldest first.
  [[nodiscard]] std::vector<LogEntry> Entries() const;
  // Empties the log and saves the empty log (null).
  void Clear();

 private:
  // Writes the newest log to path_ unless that is already on disk. Takes saveMu_, then mu_.
  Result<void> saveNewest();
  // Appends `e` in memory, dropping the oldest beyond kMaxLogEntries. Takes mu_.
  void append(LogEntry e);

  // Lock order: saveMu_ before mu_, never the other way round; no callback under either.
  Mutex saveMu_;
  uint64_t savedGen_ GUARDED_BY(saveMu_) = 0;  // gen_ last written to path_
  mutable Mutex mu_ ACQUIRED_AFTER(saveMu_);
  std::vector<LogEntry> entries_ GUARDED_BY(mu_);     // oldest first, at most kMaxLogEntries
  std::vector<std::string> encoded_ GUARDED_BY(mu_);  // each of entries_ as the file encodes it
  std::string path_ GUARDED_BY(mu_);                  // empty: nothing is written
  uint64_t gen_ GUARDED_BY(mu_) = 0;                  // bumped by every change of entries_
  const std::function<void(const std::string&)> logLine_;
};

}  // namespace tl::server
