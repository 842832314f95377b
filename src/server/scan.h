#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "config/config.h"
#include "format/plan.h"
#include "server/context.h"
#include "server/http.h"
#include "server/journal.h"
#include "server/scanlog.h"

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

// Why a scan was not typed, as the phone's answer and scanids.json name it.
enum class Refusal {
  kNone,     // typed (no "reason")
  kPaused,   // "paused": typing is paused
  kEmpty,    // "empty": nothing to type
  kBlocked,  // "blocked": any other failure, the one every phone shows
};
// The wire word of `r`: "", "paused", "empty" or "blocked".
[[nodiscard]] std::string_view ToString(Refusal r);
// The refusal whose wire word is `word` ("" is kNone); none for any other text.
[[nodiscard]] std::optional<Refusal> RefusalFrom(std::string_view word);

// The answer to a scan.
struct ScanResult {
  bool OK = false;                  // true when the scan was typed
  Refusal Reason = Refusal::kNone;  // why nothing was typed
  std::string Message;              // a sentence for the phone to show
  std::string Typed;                // on success, the Preview of what was typed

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
// Longest message an answer keeps, in bytes (its typed text: kMaxLogCodeBytes). With both
// bounds kMaxSeen answers stay far below kMaxScanIDsFileBytes, whatever the phones send.
inline constexpr size_t kMaxAnswerMessageBytes = 512;
// Journal records after which the journal is folded into the data files and emptied.
inline constexpr size_t kJournalCompactEvery = 128;

// The file's bytes: a compact JSON array, oldest first, of {"key", "started": true, "at"} or
// {"key", "ok", "reason", "message", "typed"} with empty texts left out.
[[nodiscard]] std::string EncodeScanIDs(const std::vector<ScanMemo>& memos);
// Reads the file's bytes; the newest kMaxSeen are kept (a key seen twice keeps its newest
// record). Error "bad scan memory" for anything but an array of such records with keys of
// 1..kMaxScanKeyBytes bytes, or JSON beyond the file's limits (depth, members of a record,
// values); the literal null is an empty memory.
[[nodiscard]] Result<std::vector<ScanMemo>> DecodeScanIDs(std::string_view text);

// What stops a scan between two keystrokes (the end of "Typing stopped after N characters: ").
[[nodiscard]] std::string pausedStop();  // "typing was paused on the Mac"
[[nodiscard]] std::string windowStop();  // "a Tallowin window opened on the Mac"
inline constexpr std::string_view kQuitStop = "Tallowin quit";
inline constexpr std::string_view kSlowStop = "it took longer than one scan may take";

// The answer to a scan that would be beyond the limits once its group separators are
// replaced by the setting's text: not typed.
inline constexpr std::string_view kTooLongMessage =
    "This scan is too long to type once its group separators are replaced: at most 4096 bytes "
    "of code and 8192 bytes of text.";
// The answer to a scan that would take longer than format::kMaxTypingTime to type at the
// key delay `keyDelayMs`: "This scan would take 41 s to type; one scan types for at most
// 30 s." and, with a key delay, " Turn off Type slower or scan a shorter code."
[[nodiscard]] std::string tooSlowMessage(std::chrono::milliseconds takes, int keyDelayMs);

// The phone's answer while typing is paused: "Typing is paused on the Mac (menu-bar icon >
// Pause typing).".
[[nodiscard]] std::string pausedMessage();

// The number of scans typed on the calendar day of `now` (in `now`'s own zone, local for
// the system clock): usage.Scans when usage.Day is that date, else 0.
[[nodiscard]] int64_t todayCount(const config::Usage& usage, const Time& now);

// The scan service: types scans one at a time and remembers the recent answers, so a resend
// of a scan is answered again instead of typed twice, also across a restart (scanids.json).
//
// Locks, in the order they may be taken: typeMu_ (held by whoever types or opens a window of
// the program), journalMu_ (the
// journal), idsSaveMu_ (one save of the memory file at a time), mu_ (the memory in RAM; never held across file I/O,
// typing or a callback). The scan log locks itself and is called with none of them but
// typeMu_ held.
class ScanService {
 public:
  ScanService(const Context& ctx, ScanLog& log) : ctx_(ctx), log_(log) {}
  ScanService(const ScanService&) = delete;
  ScanService& operator=(const ScanService&) = delete;

  // POST /api/scan: validates the scan, answers a repeat from memory, else types it
  // (holding typeMu_) and remembers the answer under its repeat key.
  void scan(http::Request& req, http::Response& res, const config::Phone& phone,
            const std::string& body);

  // The test scan of the page: `code` typed as a scan from the phone "Test from this Mac",
  // through the same road as a phone's (pause, typer, log, counts), never remembered.
  // Error "a Tallowin window is open: close it, then try again" while one is open.
  [[nodiscard]] Result<ScanResult> TestScan(std::string code);

  // Remembers `path` as the memory file and rebuilds the repeat memory from it and the log
  // (call after the log's SetLogPath): a scan listed as being typed gets its answer from
  // its log entry, or stoppedResult when it has none. When the file is missing or cannot be
  // used (too large, not a regular file, not read by DecodeScanIDs) the memory is rebuilt
  // from the log's entries instead, their keys and outcomes, newest kMaxSeen; a file that
  // cannot be used is set aside first (SetAside), logged and returned. Error, the path named
  // and nothing remembered, when the file cannot be read now (CannotRead) or set aside.
  Result<std::optional<Unusable>> LoadScanIDs(const std::string& path);

  // Folds the scan journal at `journalPath` into config.json (request times, counts), the
  // scan log and the memory file at `idsPath`, empties it and opens it for the scans' records
  // (call after the log's SetLogPath, before LoadScanIDs). Each typed scan then costs two
  // flushed records: "started" (key, time, the request time) before the typer starts and
  // "done" (the log entry, the counts, the request time) before the answer; the data files
  // get them with their next saves and at each compaction. Failures are logged; without a
  // journal every record is a save of its file, as before. A journal that cannot be used is
  // set aside (SetAside), logged and returned; error when it cannot be read now (CannotRead)
  // or set aside.
  [[nodiscard]] Result<std::optional<Unusable>> OpenJournal(const std::string& journalPath,
                                                            const std::string& idsPath);

  // Whether a flushed journal record holds request time `time` (or a later one) of `phoneID`:
  // the request then needs no save of config.json of its own before its answer.
  [[nodiscard]] bool TimeRecorded(const std::string& phoneID, int64_t time);

  // Empties the scan log, first writing the memory file: it may still list a finished scan
  // as being typed, its answer being in the log only.
  void ClearLog();

  // Holds the typing lock for its life: no scan is typed meanwhile.
  class [[nodiscard]] TypingHold {
   public:
    ~TypingHold();
    TypingHold(const TypingHold&) = delete;
    TypingHold& operator=(const TypingHold&) = delete;

   private:
    friend class ScanService;
    explicit TypingHold(ScanService& s);
    ScanService& s_;
  };

  // Stops the scan being typed between two keystrokes (logged "cut off"), waits until it
  // has ended and keeps the next one from starting while the returned hold lives.
  [[nodiscard]] TypingHold HoldTyping() { return TypingHold(*this); }

  // One of the program's own windows is open for the life of this mark: keystrokes would
  // land in it, so scans are refused meanwhile. Made like a HoldTyping: a scan being typed
  // stops at its next keystroke, before the window opens.
  class [[nodiscard]] WindowMark {
   public:
    ~WindowMark() { --s_.windows_; }
    WindowMark(const WindowMark&) = delete;
    WindowMark& operator=(const WindowMark&) = delete;

   private:
    friend class ScanService;
    explicit WindowMark(ScanService& s);
    ScanService& s_;
  };
  [[nodiscard]] WindowMark DialogOpened() { return WindowMark(*this); }
  // Whether a WindowMark lives now.
  [[nodiscard]] bool DialogsOpen() const { return windows_.load() > 0; }

  // Stops the scan being typed between two keystrokes as Quit does ("Tallowin quit"), and
  // every later one before its first: what the owner's http::Limits::onStop calls, so that
  // Stop need not wait for a long scan.
  void Cancel() { cancelled_ = true; }

 private:
  friend struct ScanServiceTestAccess;

  // Types one validated scan from `phone`, logs and counts it, and gives the answer.
  // With a repeat `key`, the memory file records the key as being typed before the typer
  // starts, and the log entry carries the key. The caller holds typeMu_.
  [[nodiscard]] ScanResult typeScan(const config::Phone& phone, const ScanBody& sc,
                                    const std::string& key = {}) EXCLUSIVE_LOCKS_REQUIRED(typeMu_);
  // A scan that arrives while one of our windows is open: logged and refused.
  [[nodiscard]] ScanResult refuseForWindow(const config::Phone& phone, const ScanBody& sc)
      EXCLUSIVE_LOCKS_REQUIRED(typeMu_);
  // Why typing must stop now (Quit, a window of ours, Pause, too long), or empty.
  [[nodiscard]] std::string stopReason(std::chrono::steady_clock::time_point began) const;
  // Records `result` as the answer to `key`, dropping the oldest beyond kMaxSeen, and ends
  // the key's being typed. Takes mu_.
  void rememberScan(const std::string& key, const ScanResult& result);
  // Writes the newest repeat memory to idsPath_ unless that is already on disk. A failure is
  // logged and scanning goes on: a full disk must not stop the typing.
  bool saveNewestIDs();
  // Whether the journal is open. Takes journalMu_.
  bool journalOpen();
  // The "started" record: `key` (may be empty) and the phone's request time, flushed. False
  // when it could not be written (logged); the caller then saves the file itself.
  bool journalStarted(const config::Phone& phone, const std::string& key, const std::string& at);
  // The "done" record of a typed scan: its log entry, the counts after it, the request time.
  bool journalDone(const config::Phone& phone, const LogEntry& entry, const config::Usage& usage,
                   int64_t phoneScans);
  // Notes that `phone`'s request time is in a flushed record. Takes mu_.
  // Appends `rec` (journalMu_ held) and notes the phone's request time as recorded; false
  // when there is no journal or the append failed (logged), the files' saves then serving.
  bool appendLocked(const json::Ordered& rec, const config::Phone& phone)
      EXCLUSIVE_LOCKS_REQUIRED(journalMu_);
  void noteRecorded(const config::Phone& phone);
  // Writes what the journal holds into the data files and empties it. Holds journalMu_.
  void compactLocked() EXCLUSIVE_LOCKS_REQUIRED(journalMu_);
  // Writes the lines the journal's work left for the program log, with no lock held.
  void flushJournalLines() LOCKS_EXCLUDED(journalMu_);
  // The journal's records as saves of config.json, the scan log and the memory file; true
  // when all of them reached the disk.
  bool foldJournal(const std::vector<json::Json>& records, const std::string& idsPath)
      EXCLUSIVE_LOCKS_REQUIRED(journalMu_);
  // OpenJournal's work, journalMu_ held.
  Result<std::optional<Unusable>> openJournalLocked(const std::string& journalPath,
                                                    const std::string& idsPath)
      EXCLUSIVE_LOCKS_REQUIRED(journalMu_);

  const Context& ctx_;
  ScanLog& log_;

  Mutex typeMu_;
  std::atomic<int> holds_{0};  // HoldTyping calls waiting for typeMu_: the scan stops
  // Live WindowMarks; changed only with typeMu_ held, so a scan holding it sees no change.
  std::atomic<int> windows_{0};
  std::atomic<bool> cancelled_{false};  // Cancel was called

  // Before idsSaveMu_: the journal and its compaction, so that no record is appended
  // between the data files' saves and the emptying of the journal.
  Mutex journalMu_ ACQUIRED_AFTER(typeMu_);
  Journal journal_ GUARDED_BY(journalMu_);
  // Program-log lines of the journal's work, written once journalMu_ is let go.
  std::vector<std::string> journalLines_ GUARDED_BY(journalMu_);

  Mutex idsSaveMu_ ACQUIRED_AFTER(journalMu_);
  uint64_t idsSavedGen_ GUARDED_BY(idsSaveMu_) = 0;  // idsGen_ last written

  Mutex mu_ ACQUIRED_AFTER(idsSaveMu_);
  std::unordered_map<std::string, ScanResult> seen_ GUARDED_BY(mu_);  // answers by "phoneID/scanID"
  std::deque<std::string> seenQ_ GUARDED_BY(mu_);                     // keys of seen_, oldest first
  std::string idsPath_ GUARDED_BY(mu_);    // empty: the memory is not written to disk
  std::string typingKey_ GUARDED_BY(mu_);  // repeat key of the scan being typed, or empty
  std::string typingAt_ GUARDED_BY(mu_);   // its log entry's time, RFC 3339
  // Keys answered stoppedResult, not logged yet.
  std::unordered_set<std::string> stoppedKeys_ GUARDED_BY(mu_);
  uint64_t idsGen_ GUARDED_BY(mu_) = 0;  // bumped by every change of seen_ or typingKey_
  // Phone ID -> request time in the journal.
  std::unordered_map<std::string, int64_t> recorded_ GUARDED_BY(mu_);
};

}  // namespace tl::server
