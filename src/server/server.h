#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "config/config.h"
#include "server/context.h"
#include "server/http.h"
#include "server/offer.h"
#include "server/pairing.h"
#include "server/scan.h"
#include "server/scanlog.h"

namespace tl::server {

// The service object shared by the phone-facing service, the local control service and the
// application core: it owns the parts, each with one job and its own lock, and puts the
// phone routes and the signed wrapper on top. What it is built on is given at construction
// and never changes; the handlers it gives out refer to it, so it stays where it was built.
//
// Lock order across the parts: the scan service's typing lock, then its memory-save lock,
// then any one of the other locks (scan memory, scan log, notice, offer, store, book); none
// of those is held while another part is called.
class Server {
 public:
  Server(Peers peers, Inputs in);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] const Context& Ctx() const { return ctx_; }
  [[nodiscard]] ScanLog& Log() { return log_; }
  [[nodiscard]] ScanService& Scans() { return scans_; }
  [[nodiscard]] Pairing& Pairs() { return pairing_; }
  [[nodiscard]] UpdateOffer& Offer() { return offer_; }

  // A signed handler gets the phone's record as updated by the accepted request, and the
  // body bytes (at most 65536).
  using SignedHandler = std::function<void(http::Request&, http::Response&,
                                           const config::Phone& phone, const std::string& body)>;

  // The phone-facing handler: the route table behind the local-network filter.
  [[nodiscard]] http::Handler LAN();

  // Whether a durable record other than config.json holds a phone's request time.
  using TimeRecorded = std::function<bool(const std::string& phoneID, int64_t time)>;

  // Authenticates a request of a paired phone, records its request time, then runs `h`. With
  // `recorded`, the time is saved to config.json after `h` instead of before, and only when
  // `recorded` says no record of `h` has it on disk already; the answer waits either way.
  // The handler refers to the context alone.
  [[nodiscard]] http::Handler Signed(SignedHandler h, TimeRecorded recorded = {}) const;

 private:
  const Context ctx_;
  ScanLog log_;
  ScanService scans_;
  Pairing pairing_;
  UpdateOffer offer_;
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

// Whether `host`, the value of a Host header, names this computer as a phone does: an IP
// literal (IPv4, or IPv6 in brackets) or a host name ending in ".local" (any case, one final
// dot allowed), each with or without a port of 1-65535. Other names, userinfo, spaces,
// percent escapes and ports that are not numbers are refused.
[[nodiscard]] bool phoneHost(std::string_view host);
// Whether `port`, the text after a host's colon, is 1 to 5 digits with a value of 1-65535.
// Read by hand: the URL parser wraps some 5-digit values above 65535 to smaller ports.
[[nodiscard]] bool validPort(std::string_view port);
// Why the phone service refuses a request before routing, or none: a request with an Origin
// or any Sec-Fetch-* header (names in any case) gets "requests from web pages are refused";
// one without exactly one Host header that phoneHost accepts gets "bad host".
[[nodiscard]] std::optional<std::string> phoneGate(const http::Request& req);
// Admits requests from local-network peers only (ip::IsLocalNetwork; 403 "local network
// only" otherwise), and of those only the ones phoneGate passes (403 with its reason as a
// JSON error otherwise).
[[nodiscard]] http::Handler lanOnly(http::Handler next);

}  // namespace tl::server
