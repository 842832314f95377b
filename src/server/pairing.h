#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "pair/book.h"
#include "server/context.h"
#include "server/http.h"

namespace tl::server {

class Server;

// At most this many phones are paired at a time.
inline constexpr size_t kMaxPhones = 10;
// The most bytes of a pairing request body that are read; the rest is ignored.
inline constexpr size_t kPairBodyLimit = 8192;
// The longest display name, in code points.
inline constexpr size_t kMaxNameChars = 40;

// A display name from free text: C0 and C1 control characters, DEL, U+FFFD, bytes that are
// not valid UTF-8, the bidirectional controls and the line and paragraph separators dropped
// (format::CleanLabel), white space trimmed at both ends, then the first 40 code points
// (white space left at the cut stays); "Phone" when nothing remains.
[[nodiscard]] std::string cleanName(std::string_view text);

// What the dialog and the page say about a pending request besides its name, address and
// number: look-alikes are visible only if someone says so.
struct RequestNotes {
  // "This replaces the paired phone ..." when its phone ID is already paired, else empty.
  std::string replaces;
  // One sentence per look-alike: another pending request with the same number or the same
  // name, or a paired phone (of another ID) with its name.
  std::vector<std::string> warnings;
  // Its phone stopped asking (pair::StoppedWaiting): it can only be denied.
  bool stopped = false;
};
[[nodiscard]] RequestNotes NotesFor(const pair::Request& r,
                                    const std::vector<pair::Request>& pending,
                                    const std::vector<config::Phone>& phones, const Time& now);
// A stored time as the user reads it: "YYYY-MM-DD HH:MM" in the local zone, "never" for the
// zero time.
[[nodiscard]] std::string shortTime(const Time& t);

// Pairing: the phone routes that pair and unpair, the decisions on pending requests in the
// book, the paired phones in the configuration, and the one-shot notice the page shows.
// The book and the store lock themselves; noticeMu_ guards the notice alone and is never
// held while anything else is locked.
class Pairing {
 public:
  explicit Pairing(const Context& ctx) : ctx_(ctx) {}
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // Approves (`allow`) or denies pairing request `id` and, when approved, stores the phone.
  // Errors: "no such request", "request is <status>", or addPhone's limit error (the
  // request then stays approved in the book).
  [[nodiscard]] Result<void> Decide(const std::string& id, bool allow);
  // Denies every pending request (each is logged); gives how many.
  size_t DenyAll();
  // Logs each paired phone whose stored key does not decode: it can never sign a request and
  // must pair again.
  void LogBrokenKeys();
  // Removes every record of phone `phoneID` (saved); an absent phone is no error, a failed
  // save is logged.
  void RemovePhone(const std::string& phoneID);

  // Stores `text` as the one-shot notice, replacing one not yet shown.
  void setNotice(std::string text);
  // The notice, emptied in the same step, so one notice reaches exactly one page.
  [[nodiscard]] std::string TakeNotice();

 private:
  // The phone routes are the Server's to register.
  friend class Server;

  // GET /api/hello: who this computer is.
  void hello(http::Request& req, http::Response& res) const;
  // POST /api/pair: files a pairing request (approved at once with a valid pairing code).
  void pairRequest(http::Request& req, http::Response& res);
  // GET /api/pair/{id}: the request's status.
  void pairStatus(http::Request& req, http::Response& res) const;
  // POST /api/unpair (signed): forgets the asking phone.
  void unpair(http::Request& req, http::Response& res, const config::Phone& phone,
              const std::string& body);

  // Stores the phone of approved request `r` in one configuration update, replacing any
  // record with its phone ID; logs it, sets the notice and sends the "paired" count when
  // it is the first phone. Error: the 10-phone limit. A failed save is logged: the phone
  // is paired for this run all the same.
  [[nodiscard]] Result<void> addPhone(const pair::Request& r);

  const Context& ctx_;
  Mutex noticeMu_;
  std::string notice_ GUARDED_BY(noticeMu_);
};

}  // namespace tl::server
