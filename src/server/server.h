#pragma once

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/product.h"
#include "base/time.h"
#include "config/config.h"
#include "pair/crypto.h"
#include "server/http.h"
#include "server/scan.h"
#include "server/scanlog.h"
#include "update/update.h"

namespace tl::pair {
class Book;
struct Request;
}  // namespace tl::pair
namespace tl::format {
class Typer;
}  // namespace tl::format

namespace tl::server {

// The one service object shared by the phone-facing service, the local control service and
// the application core. The application fills in the fields and callbacks before either
// service starts and never changes them afterwards; an unset callback is skipped.
class Server {
 public:
  config::Store* Cfg = nullptr;            // settings and paired phones
  std::shared_ptr<pair::Book> Book;        // pairing codes, pending requests, attempts
  pair::PrivateKey PCKey;                  // the computer's key pair
  std::shared_ptr<format::Typer> Typer;    // types scans into the frontmost application
  std::string Version{kVersion};
  std::string Channel{kChannel};
  Clock Now;                                                   // clock; unset: system clock
  std::function<bool(const std::string& addr)> IsPublic;       // network of addr is public
  std::function<std::string(const std::string& addr)> NetName; // display name of that network
  std::function<MaybeError(const std::string& addr)> MakePrivate;
  std::function<std::vector<std::string>()> LocalIPs;  // preferred addresses for the link
  // A pending request was filed: wakes whoever asks the user. Called on the request's own
  // thread, so it must return at once.
  std::function<void(const pair::Request&)> Prompt;
  // Whether one of the program's own windows (a dialog) is open now: keystrokes would land
  // in it, so scans are refused meanwhile. Asked with typeMu held.
  std::function<bool()> DialogOpen;
  std::function<void(const std::string& event)> Ping;  // send a one-time usage count
  std::function<std::string()> Foreground;             // name of the frontmost application
  std::function<MaybeError(bool on)> SetAutoRun;       // start at login on or off
  std::function<std::pair<bool, bool>()> Accessibility;  // {known, granted}
  std::function<MaybeError()> OpenAccessibility;
  std::function<MaybeError(const std::string& url)> OpenURL;
  std::function<void(const std::string& line)> Logf;   // one line of the program log
  // Why the phone service is not listening now, or empty while it listens. Called from the
  // control service's threads, so it must be safe to call at any time.
  std::function<std::string()> LANError;
  std::string LocalKey;                                 // the local page's access key
  std::string ComputerName;  // the computer's own name, as the system gives it; may be empty

  // Guards the in-memory state of the services (scan log, recent answers, notice, offer).
  std::mutex mu;
  // Held by whoever is typing: one scan types at a time.
  std::mutex typeMu;

  // Scan log and repeat memory, guarded by mu.
  std::vector<LogEntry> log;                          // oldest first, at most 1000
  std::vector<std::string> logJSON;                   // each entry of log as encoded JSON
  std::string logPath;                                // empty: the log is not written to disk
  std::unordered_map<std::string, ScanResult> seen;   // answers by "phoneID/scanID"
  std::deque<std::string> seenQ;                      // keys of seen, oldest first
  uint64_t logGen = 0;                                // bumped by every change of log
  // Serialises saves of the log file; taken before mu, never while mu is held.
  std::mutex logSaveMu;
  uint64_t logSavedGen = 0;                           // logGen last written (logSaveMu)

  // The repeat memory on disk (scanids.json), so a restart still knows the recent scans.
  // Guarded by mu unless told.
  std::string idsPath;                         // empty: the memory is not written to disk
  std::string typingKey;                       // repeat key of the scan being typed, or empty
  std::string typingAt;                        // its log entry's time, RFC 3339
  std::unordered_set<std::string> stoppedKeys; // keys answered stoppedResult, not logged yet
  uint64_t idsGen = 0;                         // bumped by every change of seen or typingKey
  // Serialises saves of the memory file; taken before mu, never while mu is held.
  std::mutex idsSaveMu;
  uint64_t idsSavedGen = 0;                    // idsGen last written (idsSaveMu)

  // Remembers `path` as the log file and replaces the log by what it holds (loadLog).
  void SetLogPath(const std::string& path);
  // Appends `e`, drops the oldest entries beyond 1000, then rewrites the log file.
  void addLog(LogEntry e);
  // Remembers `path` as the memory file and rebuilds the repeat memory from it and the log
  // (call after SetLogPath): a scan listed as being typed gets its answer from its log entry,
  // or stoppedResult when it has none. A file that cannot be read as one is kept as
  // "<path>.broken" and the memory starts empty; both are logged.
  void LoadScanIDs(const std::string& path);
  // A copy of the log, oldest first.
  [[nodiscard]] std::vector<LogEntry> Log();
  // Empties the log and writes the empty log (null) to the file.
  void ClearLog();
  // GET /local/log.csv: the log as a CSV download named tallowin-pc-log-<local date>.csv.
  void localCSV(http::Request& req, http::Response& res);

  // POST /api/scan: validates the scan, answers a repeat from memory, else types it
  // (holding typeMu) and remembers the answer under its repeat key.
  void scan(http::Request& req, http::Response& res, const config::Phone& phone,
            const std::string& body);
  // Types one validated scan from `phone`, logs and counts it, and gives the answer.
  // With a repeat `key`, the memory file records the key as being typed before the typer
  // starts, and the log entry carries the key. The caller holds typeMu.
  [[nodiscard]] ScanResult typeScan(const config::Phone& phone, const ScanBody& sc,
                                    const std::string& key = {});

  // Page-facing state, guarded by mu: the notice the local page shows once, and the newer
  // version found by the last successful update check.
  std::string notice;
  std::optional<update::Manifest> upd;

  // Stores `text` as the one-shot notice, replacing one not yet shown.
  void setNotice(std::string text);
  // Stores the update offer (none: up to date).
  void SetUpdate(std::optional<update::Manifest> m);
  // The stored update offer, or none.
  [[nodiscard]] std::optional<update::Manifest> Update();

  // Approves (`allow`) or denies pairing request `id` and, when approved, stores the phone.
  // Errors: "no such request", "request is <status>", or addPhone's limit error (the
  // request then stays approved in the book).
  [[nodiscard]] MaybeError Decide(const std::string& id, bool allow);
  // Stores the phone of approved request `r` in one configuration update, replacing any
  // record with its phone ID; logs it, sets the notice and sends the "paired" count when
  // it is the first phone. Error: the 10-phone limit. A failed save is not reported.
  [[nodiscard]] MaybeError addPhone(const pair::Request& r);
  // Removes every record of phone `phoneID` (saved); an absent phone is no error.
  void RemovePhone(const std::string& phoneID);

  // A signed handler gets the phone's record as updated by the accepted request, and the
  // body bytes (at most 65536).
  using SignedHandler = std::function<void(http::Request&, http::Response&,
                                           const config::Phone& phone, const std::string& body)>;

  // The phone-facing handler: the route table behind the local-network filter.
  [[nodiscard]] http::Handler LAN();

  // Authenticates a request of a paired phone, records its request time, then runs `h`.
  [[nodiscard]] http::Handler signed_(SignedHandler h);

  // The current time: `Now` if set, else the system clock.
  [[nodiscard]] Time now() const;
  // The PC ID of `PCKey`: 16 lower-case hex digits.
  [[nodiscard]] std::string PCID() const;
  // The computer's display name: the pcName setting, else (empty or only spaces)
  // ComputerName, else "Mac".
  [[nodiscard]] std::string pcName() const;
  // "public", "private" or "unknown" for the network of local address `addr`.
  [[nodiscard]] std::string network(const std::string& addr) const;
  // Sends usage count `event` in the background; never blocks.
  void ping(const std::string& event) const;

  // Writes one line to the program log when a log is set.
  void logf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  void hello(http::Request& req, http::Response& res);
  // POST /api/pair and GET /api/pair/{id}.
  void pairRequest(http::Request& req, http::Response& res);
  void pairStatus(http::Request& req, http::Response& res);
  // POST /api/unpair (signed).
  void unpair(http::Request& req, http::Response& res, const config::Phone& phone,
              const std::string& body);
  void status(http::Request& req, http::Response& res, const config::Phone& phone,
              const std::string& body);
  // Writes the newest log to logPath unless that is already on disk.
  void saveNewestLog();
  // Writes the newest repeat memory to idsPath unless that is already on disk; a failure is
  // logged and returned.
  MaybeError saveNewestIDs();
  // Records `result` as the answer to `key`, dropping the oldest beyond kMaxSeen, and ends
  // the key's being typed. Takes mu.
  void rememberScan(const std::string& key, const ScanResult& result);
};

// Writes a JSON answer: Content-Type application/json, `status`, the value and a line feed.
// `Json` objects come out with sorted keys; `Ordered` ones in field order.
void writeJSON(http::Response& res, int status, const json::Json& v);
void writeJSON(http::Response& res, int status, const json::Ordered& v);

// The request body, cut at `limit` bytes (reaching the limit is not an error).
[[nodiscard]] std::string readBody(const http::Request& req, size_t limit);

// The host part of the address the request's connection was accepted on, or empty.
[[nodiscard]] std::string localAddr(const http::Request& req);
// The host part of "host:port" or "[v6]:port".
[[nodiscard]] std::string hostPart(const std::string& addr);

// Whether `host` (an IP address text) is on a local network: private, loopback,
// link-local or the shared address space 100.64.0.0/10.
[[nodiscard]] bool isLocalNetwork(const std::string& host);
// Whether `host`, the value of a Host header, names this computer as a phone does: an IP
// literal (IPv4, or IPv6 in brackets) or a host name ending in ".local" (any case, one final
// dot allowed), each with or without a port of 1-65535. Other names, userinfo, spaces,
// percent escapes and ports that are not numbers are refused.
[[nodiscard]] bool phoneHost(std::string_view host);
// Why the phone service refuses a request before routing, or none: a request with an Origin
// or any Sec-Fetch-* header (names in any case) gets "requests from web pages are refused";
// one without exactly one Host header that phoneHost accepts gets "bad host".
[[nodiscard]] std::optional<std::string> phoneGate(const http::Request& req);
// Admits requests from local-network peers only (403 "local network only" otherwise), and
// of those only the ones phoneGate passes (403 with its reason as a JSON error otherwise).
[[nodiscard]] http::Handler lanOnly(http::Handler next);

}  // namespace tl::server
