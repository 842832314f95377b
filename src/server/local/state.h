#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "config/config.h"
#include "server/http.h"
#include "server/context.h"
#include "server/offer.h"
#include "server/pairing.h"
#include "server/scan.h"
#include "server/scanlog.h"
#include "server/server.h"
#include "update/update.h"

namespace tl::server {

// The most scan-log entries the state answer carries (the newest ones).
inline constexpr size_t kStateLogEntries = 200;

// The links the page may ask the browser to open, by key (ios, play, help, tools, privacy,
// loginitems), for the platform word `platform` ("Mac" or "PC"): the store pages, the web
// site's pages with the campaign query of the key, and the system's login items pane. No
// other system's settings or store links: this build never opens them.
[[nodiscard]] std::map<std::string, std::string> OpenLinks(std::string_view platform);

// The page's handlers are given the parts of the service they use, never the whole of it.

// What the state answer reads.
struct StateParts {
  const Context& ctx;
  const ScanLog& log;
  Pairing& pairing;  // for the one-shot notice
  const UpdateOffer& offer;
};

// GET /local/state: the whole state the page shows; takes the one-shot notice.
void localState(const StateParts& s, http::Request& req, http::Response& res);
// POST /local/decide {"id", "allow"}: 400 "bad request", 409 with the decision's error.
void localDecide(Pairing& pairing, http::Request& req, http::Response& res);
// POST /local/deny-all: denies every pending pairing request; {"denied": n, "ok": true}.
void localDenyAll(Pairing& pairing, http::Request& req, http::Response& res);
// POST /local/settings: applies the keys present (config::ReadSettingsChange); 400 "bad
// request" (nothing changed) for a body of the wrong types or a keyDelayMs outside 0-100, 500
// when turning start at login on or off fails or the settings cannot be saved (logged too).
void localSettings(const Context& ctx, http::Request& req, http::Response& res);
// POST /local/unpair {"id"}: removes that phone; always {"ok": true}.
void localUnpair(Pairing& pairing, http::Request& req, http::Response& res);
// POST /local/onboarded: records that the first-run banner was acknowledged.
void localOnboarded(const Context& ctx, http::Request& req, http::Response& res);
// POST /local/open {"what"}: opens one link of OpenLinks; 400 "unknown link", 500 with the
// error (also logged) when opening it fails.
void localOpen(const Context& ctx, http::Request& req, http::Response& res);
// POST /local/open-access: opens the accessibility settings; 500 when it fails.
void localOpenAccess(const Context& ctx, http::Request& req, http::Response& res);
// The longest text typed for a group separator, in bytes.
inline constexpr size_t kMaxGroupSeparatorBytes = 16;
// The longest text a test scan may have, in bytes.
inline constexpr size_t kMaxTestScanBytes = 4096;
// POST /local/test-scan {"code"}: types `code` as a scan from the phone "Test from this Mac",
// through the same road as a phone's (pause, typer, log, counts), and answers as the scan
// endpoint does; 400 "bad request" for another body, "the test text is too long" beyond
// kMaxTestScanBytes; 409 while one of the program's windows is open.
void localTestScan(ScanService& scans, http::Request& req, http::Response& res);
// POST /local/make-private: 400 "no network to change" without an IPv4 address, else
// {"ok": true}: every network this build is on counts as private already.
void localMakePrivate(const Context& ctx, http::Request& req, http::Response& res);
// POST /local/clear-log: empties the scan log (the scan service saves its memory first).
void localClearLog(ScanService& scans, http::Request& req, http::Response& res);
// The CSV download's file name for local date `date` (YYYY-MM-DD): "tallowin-", this build's
// platform word ("mac", "linux"), "-log-", the date, ".csv".
[[nodiscard]] std::string CSVName(std::string_view date);
// GET /local/log.csv: the log as a CSV download named CSVName(<local date>).
void localCSV(const ScanLog& log, const Context& ctx, http::Request& req, http::Response& res);

}  // namespace tl::server
