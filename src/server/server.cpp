#include "server/server.h"

#include <boost/url/authority_view.hpp>
#include <boost/url/grammar/parse.hpp>
#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "base/ip.h"
#include "base/words.h"
#include "server/name.h"
#include "server/router.h"

namespace tl::server {

namespace {

constexpr size_t kSignedBodyLimit = 65536;

// ASCII only, without the locale: header names are ASCII, and this runs on every request.
bool lowerIs(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

bool startsLower(std::string_view s, std::string_view lowerPrefix) {
  return s.size() >= lowerPrefix.size() && lowerIs(s.substr(0, lowerPrefix.size()), lowerPrefix);
}

// A host name of at least two labels, the last one "local" in any case: letters, digits,
// '-' and '_' only, labels of 1-63 characters, at most 253 in all after one final dot is
// taken off.
bool localName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t labels = 0;
  std::string_view last;
  for (std::string_view rest = name;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return labels >= 2 && lowerIs(last, "local");
}

json::Json authError(const Error& err) {
  if (err.code == pair::ErrorCode::kClock)
    return {{"cause", "clock"}, {"error", "phone clock too far from the PC clock"}};
  return {{"cause", "auth"}, {"error", err.message}};
}

}  // namespace

void writeJSON(http::Response& res, int status, const json::Json& v) {
  res.status = status;
  res.Set("Content-Type", "application/json");
  res.body = json::Dump(v) + "\n";
}

void writeJSON(http::Response& res, int status, const json::Ordered& v) {
  res.status = status;
  res.Set("Content-Type", "application/json");
  res.body = json::Dump(v) + "\n";
}

std::string readBody(const http::Request& req, size_t limit) {
  return req.body.substr(0, std::min(limit, req.body.size()));
}

std::string hostPart(const std::string& addr) {
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    return end == std::string::npos ? std::string() : addr.substr(1, end - 1);
  }
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

std::string localAddr(const http::Request& req) { return hostPart(req.localAddr); }

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool phoneHost(std::string_view host) {
  auto a = boost::urls::parse_authority(boost::core::string_view(host.data(), host.size()));
  if (!a || a->has_userinfo()) return false;
  // "host:" is a valid authority with an empty port, but no client writes one.
  if (a->has_port() && !validPort(std::string_view(a->port().data(), a->port().size())))
    return false;
  switch (a->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6: return true;
    case boost::urls::host_type::name: {
      auto name = a->encoded_host();
      return localName(std::string_view(name.data(), name.size()));
    }
    default: return false;
  }
}

std::optional<std::string> phoneGate(const http::Request& req) {
  size_t hosts = 0;
  const std::string* host = nullptr;
  for (const auto& [name, value] : req.headers) {
    // Browsers send these and phones do not; a simple cross-site POST needs no preflight,
    // so only refusing it here keeps a web page from filing pairing requests.
    if (lowerIs(name, "origin") || startsLower(name, "sec-fetch-"))
      return "requests from web pages are refused";
    if (lowerIs(name, "host")) {
      ++hosts;
      host = &value;
    }
  }
  // A page that rebinds its own name to this computer still sends that name as Host.
  if (hosts != 1 || !phoneHost(*host)) return "bad host";
  return std::nullopt;
}

http::Handler lanOnly(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    if (!ip::IsLocalNetwork(hostPart(req.remoteAddr))) {
      res.status = 403;
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = "local network only\n";
      return;
    }
    res.Set("Cache-Control", "no-store");
    if (auto refusal = phoneGate(req)) return writeJSON(res, 403, json::Json{{"error", *refusal}});
    next(req, res);
  };
}

Server::Server(Peers peers, Inputs in)
    : ctx_(std::move(peers), std::move(in)),
      log_([&prog = ctx_.Prog()](const std::string& line) { prog.LogLine(line); }),
      scans_(ctx_, log_),
      pairing_(ctx_) {}

http::Handler Server::Signed(SignedHandler h, TimeRecorded recorded) const {
  return [&ctx = ctx_, h = std::move(h), recorded = std::move(recorded)](http::Request& req,
                                                                         http::Response& res) {
    std::string body = readBody(req, kSignedBodyLimit);
    std::string id = req.Header("X-TL-Phone");
    // That phone's record alone: the request must not cost more with every phone stored.
    std::optional<config::Phone> phone = id.empty() ? std::nullopt : ctx.Cfg().FindPhone(id);
    auto unpaired = [&] {
      writeJSON(res, 401,
                json::Json{{"cause", "unpaired"},
                           {"error",
                            "this phone isn't paired with this " + std::string(kWords.Computer)}});
    };
    if (!phone) return unpaired();
    // A stored key that is not exactly 32 bytes verifies nothing: the phone must pair again.
    auto key = pair::DecodeSharedKey(phone->Key);
    if (!key) return unpaired();
    Time at = ctx.now();
    auto t = pair::Verify(*key, req.method, req.path, req.Header("X-TL-Time"),
                          req.Header("X-TL-Sig"), body, phone->LastTime, at);
    if (!t) return writeJSON(res, 401, authError(t.error()));

    // The replay test is repeated inside the update, so two requests of one phone that
    // passed verification together are recorded one after the other and lastTime only rises.
    bool replay = false, gone = false;
    config::Phone updated;
    auto ticket = ctx.Cfg().Change([&](config::File& f) {
      auto it = std::ranges::find(f.Phones, id, &config::Phone::ID);
      if (it == f.Phones.end()) {
        gone = true;
      } else if (it->LastTime >= *t) {
        replay = true;
      } else {
        for (auto& p : f.Phones) {
          if (p.ID != id) continue;
          p.LastTime = *t;
          p.LastSeen = at.UTC().WallOnly();
        }
        updated = *it;
      }
    });
    if (gone) return unpaired();
    if (replay) return writeJSON(res, 401, authError(pair::ErrReplay));
    auto waitSaved = [&] {
      if (auto saved = ctx.Cfg().Wait(ticket); !saved)
        ctx.WriteLog("saving the configuration failed: %s", saved.error().message.c_str());
    };
    if (!recorded) {
      waitSaved();
      return h(req, res, updated, body);
    }
    h(req, res, updated, body);
    if (!recorded(id, *t)) waitSaved();
  };
}

namespace {

// POST /api/status (signed).
void status(const Context& ctx, http::Response& res) {
  config::Settings settings = ctx.Cfg().GetSettings();
  writeJSON(res, 200,
            json::Json{{"name", DisplayName(settings.PCName, ctx.In().ComputerName)},
                       {"paused", settings.Paused},
                       {"pc", ctx.PCID()},
                       {"v", ctx.In().Version}});
}

}  // namespace

http::Handler Server::LAN() {
  // Each route refers to the part it uses, not to this object.
  using Req = http::Request;
  using Res = http::Response;
  Pairing& pairing = pairing_;
  ScanService& scans = scans_;
  const Context& ctx = ctx_;
  auto router = std::make_shared<http::Router>();
  router->Handle("GET", "/api/hello", [&pairing](Req& req, Res& res) { pairing.hello(req, res); });
  router->Handle("POST", "/api/pair",
                 [&pairing](Req& req, Res& res) { pairing.pairRequest(req, res); });
  router->Handle("GET", "/api/pair/{id}",
                 [&pairing](Req& req, Res& res) { pairing.pairStatus(req, res); });
  router->Handle("POST", "/api/scan",
                 Signed([&scans](Req& req, Res& res, const config::Phone& phone,
                                 const std::string& body) { scans.scan(req, res, phone, body); },
                        [&scans](const std::string& id, int64_t time) {
                          return scans.TimeRecorded(id, time);
                        }));
  router->Handle("POST", "/api/status",
                 Signed([&ctx](Req&, Res& res, const config::Phone&, const std::string&) {
                   status(ctx, res);
                 }));
  router->Handle(
      "POST", "/api/unpair",
      Signed([&pairing](Req& req, Res& res, const config::Phone& phone, const std::string& body) {
        pairing.unpair(req, res, phone, body);
      }));
  return lanOnly([router](Req& req, Res& res) { router->Serve(req, res); });
}

}  // namespace tl::server
