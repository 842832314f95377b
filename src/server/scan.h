#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "format/plan.h"

namespace tl::server {

// Longest scan ID a phone may send, in bytes.
inline constexpr size_t kMaxScanIDBytes = 64;
// Longest barcode format that is kept, in bytes.
inline constexpr size_t kMaxFormatBytes = 64;
// How many recent answers are remembered for repeats, over all phones together.
inline constexpr size_t kMaxSeen = 256;

// The body of POST /api/scan.
struct ScanBody {
  std::string ID;       // the phone's identifier of this scan; empty: repeats not recognised
  std::string Code;     // the scanned text
  std::string Format;   // barcode symbology as the phone names it, cleaned; logged, never typed
  format::Steps Steps;  // the formatting list; empty when absent
};

// Reads a scan body: a JSON object (or null) whose members "id", "code", "format" and
// "steps" are matched without regard to case; unknown members are ignored. Error
// "bad request" for anything that is not JSON of that shape. The ID's length is not checked.
// The format is cleaned as a label (format::CleanLabel: no control, bidirectional or
// invalid characters) and cut to kMaxFormatBytes at a character boundary.
[[nodiscard]] Result<ScanBody> readScanBody(std::string_view body);

// The answer to a scan.
struct ScanResult {
  bool OK = false;      // true when the scan was typed
  std::string Reason;   // why nothing was typed: "paused", "empty" or "blocked"
  std::string Message;  // a sentence for the phone to show
  std::string Typed;    // on success, the Preview of what was typed

  bool operator==(const ScanResult&) const = default;
};

// The JSON answer: "ok" always, then "reason", "message" and "typed" when not empty.
[[nodiscard]] json::Ordered ToJson(const ScanResult& r);

// What a resend gets when the first copy's typing had begun but not finished when the
// program stopped: it may or may not have been typed, so it is not typed again.
inline constexpr std::string_view kStoppedMessage =
    "Tallowin stopped while typing this scan: check the last line before scanning again";
// That answer: not ok, reason "blocked" (a failure every phone shows), kStoppedMessage.
[[nodiscard]] ScanResult stoppedResult();

// One scan of the repeat memory as scanids.json keeps it.
struct ScanMemo {
  std::string Key;       // "<phone ID>/<scan ID>"
  bool Started = false;  // typing had begun and no answer was recorded here
  std::string At;        // when Started: the time of the scan's log entry, RFC 3339
  ScanResult Answer;     // the answer, when not Started

  bool operator==(const ScanMemo&) const = default;
};

// Largest scanids.json that is read, in bytes; a bigger one counts as broken.
inline constexpr size_t kMaxScanIDsFileBytes = 16 << 20;
// Longest repeat key kept in the file, in bytes.
inline constexpr size_t kMaxScanKeyBytes = 256;

// The file's bytes: a compact JSON array, oldest first, of {"key", "started": true, "at"} or
// {"key", "ok", "reason", "message", "typed"} with empty texts left out.
[[nodiscard]] std::string EncodeScanIDs(const std::vector<ScanMemo>& memos);
// Reads the file's bytes; the newest kMaxSeen are kept (a key seen twice keeps its newest
// record). Error "bad scan memory" for anything but an array of such records with keys of
// 1..kMaxScanKeyBytes bytes; the literal null is an empty memory.
[[nodiscard]] Result<std::vector<ScanMemo>> DecodeScanIDs(std::string_view text);

// The phone's answer while typing is paused: "Typing is paused on the Mac (menu-bar icon >
// Pause typing).".
[[nodiscard]] std::string pausedMessage();

// The number of scans typed on the calendar day of `now` (in `now`'s own zone, local for
// the system clock): usage.Scans when usage.Day is that date, else 0.
[[nodiscard]] int64_t todayCount(const config::Usage& usage, const Time& now);

}  // namespace tl::server
