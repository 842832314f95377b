#include "server/pairing.h"

#include <algorithm>
#include <mutex>

#include "base/product.h"
#include "format/plan.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "server/router.h"
#include "server/server.h"

namespace tl::server {

namespace {

// The body of POST /api/pair.
struct PairBody {
  std::string Phone;  // phone ID
  std::string Name;   // free text
  std::string Key;    // the phone's public key, base64url
  std::string Code;   // pairing code of the link; empty without one
};

std::optional<PairBody> readPairBody(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::nullopt;
  PairBody b;
  json::Reader r(*v);
  r.Get("phone", b.Phone).Get("name", b.Name).Get("key", b.Key).Get("code", b.Code);
  if (!r.ok()) return std::nullopt;
  return b;
}

std::string limitMessage() {
  return std::to_string(kMaxPhones) + " phones are already paired: remove one on the " +
         std::string(kPlatformLabel) + " first";
}

}  // namespace

std::string cleanName(std::string_view text) {
  // CleanLabel's result is valid UTF-8, so code points can be counted by lead bytes.
  std::string name = format::CleanLabel(text);
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxNameChars) {
      name.resize(i);
      break;
    }
    ++chars;
  }
  return name.empty() ? "Phone" : name;
}

void Pairing::hello(http::Request& req, http::Response& res) const {
  const Inputs& in = ctx_.In();
  json::Json v = {
      {"app", "tallowin-pc"},
      {"channel", in.Channel},
      {"key", pair::Base64URLEncode(pair::PublicKeyBytes(in.PCKey))},
      {"name", ctx_.pcName()},
      {"network", ctx_.network(localAddr(req))},
      {"os", kOSLabel},
      {"pc", ctx_.PCID()},
      {"proto", 1},
      {"v", in.Version},
  };
  writeJSON(res, 200, v);
}

void Pairing::pairRequest(http::Request& req, http::Response& res) {
  std::string addr = hostPart(req.remoteAddr);
  Time at = ctx_.now();
  // Counted before the body is looked at, so a flood of junk is limited like real attempts.
  if (!ctx_.In().Book->Allow(addr, at)) {
    return writeJSON(res, 429, json::Json{{"error", "too many requests, wait a minute"}});
  }
  auto body = readPairBody(readBody(req, kPairBodyLimit));
  if (!body || !pair::MatchPhoneID(body->Phone)) {
    return writeJSON(res, 400, json::Json{{"error", "bad request"}});
  }
  std::string pcID = ctx_.PCID();
  auto key = pair::Derive(ctx_.In().PCKey, body->Key, body->Phone, pcID);
  if (!key) return writeJSON(res, 400, json::Json{{"error", key.error().message}});

  pair::Request r;
  r.ID = pair::NewID();
  r.PhoneID = body->Phone;
  r.Name = cleanName(body->Name);
  r.PubKey = body->Key;
  r.Key = *key;
  r.Check = pair::CheckNumber(*key);
  r.status = pair::Status::Pending;
  r.At = at;
  r.RemoteIP = addr;

  if (!body->Code.empty()) {
    if (!ctx_.In().Book->UseCode(body->Code, at)) {
      // Not filed; a wrong code leaves the current one valid.
      return writeJSON(
          res, 403,
          json::Json{{"cause", "code"},
                     {"error", "this pairing code has expired: scan the new code on the " +
                                   std::string(kPlatformLabel)}});
    }
    r.status = pair::Status::Approved;
    ctx_.In().Book->Add(r);
    if (auto err = addPhone(r)) return writeJSON(res, 409, json::Json{{"error", err->message}});
    return writeJSON(
        res, 200,
        json::Json{{"name", ctx_.pcName()}, {"pc", pcID}, {"req", r.ID}, {"status", "approved"}});
  }

  ctx_.In().Book->Add(r);
  // Only a wake-up for the one prompt worker: no thread per request.
  if (ctx_.Calls().Prompt) ctx_.Calls().Prompt(r);
  writeJSON(res, 202,
            json::Json{{"check", r.Check},
                       {"name", ctx_.pcName()},
                       {"pc", pcID},
                       {"req", r.ID},
                       {"status", "pending"}});
}

void Pairing::pairStatus(http::Request& req, http::Response& res) const {
  std::string id = http::Router::PathValue("/api/pair/{id}", req.path, "id");
  auto r = ctx_.In().Book->Get(id, ctx_.now());
  if (!r) return writeJSON(res, 404, json::Json{{"status", "expired"}});
  writeJSON(res, 200,
            json::Json{{"name", ctx_.pcName()},
                       {"pc", ctx_.PCID()},
                       {"status", std::string(pair::StatusText(r->status))}});
}

MaybeError Pairing::Decide(const std::string& id, bool allow) {
  auto decided = ctx_.In().Book->Decide(id, allow, ctx_.now());
  if (!decided) return decided.error();
  const pair::Request& r = *decided;
  if (!allow) {
    // A trace for the user who wonders later who tried to pair.
    ctx_.WriteLog("pairing request from \"%s\" (%s, check %s) denied", r.Name.c_str(),
                  r.RemoteIP.c_str(), r.Check.c_str());
    return std::nullopt;
  }
  return addPhone(r);
}

MaybeError Pairing::addPhone(const pair::Request& r) {
  Time at = ctx_.now();
  bool wasEmpty = false, full = false;
  auto saveErr = ctx_.Cfg().Update([&](config::File& f) {
    wasEmpty = f.Phones.empty();
    std::vector<config::Phone> others;
    for (const auto& p : f.Phones) {
      if (p.ID != r.PhoneID) others.push_back(p);
    }
    if (others.size() >= kMaxPhones) {
      full = true;
      return;
    }
    config::Phone p;
    p.ID = r.PhoneID;
    p.Name = r.Name;
    p.Key = pair::Base64URLEncode(r.Key);
    p.PairedAt = at.UTC().WallOnly();
    others.push_back(std::move(p));
    f.Phones = std::move(others);
  });
  if (full) return Error(limitMessage());
  // The phone is paired in memory either way; the failed save goes to the log.
  if (saveErr) ctx_.WriteLog("saving the configuration failed: %s", saveErr->message.c_str());
  ctx_.WriteLog("paired %s (%s)", r.Name.c_str(), r.RemoteIP.c_str());
  setNotice(r.Name + " is paired. Scan a barcode on the phone and it types here.");
  if (wasEmpty) ctx_.ping("paired");
  return std::nullopt;
}

void Pairing::RemovePhone(const std::string& phoneID) {
  auto saveErr = ctx_.Cfg().Update([&](config::File& f) {
    std::erase_if(f.Phones, [&](const config::Phone& p) { return p.ID == phoneID; });
  });
  if (saveErr) ctx_.WriteLog("saving the configuration failed: %s", saveErr->message.c_str());
}

void Pairing::unpair(http::Request&, http::Response& res, const config::Phone& phone,
                     const std::string&) {
  RemovePhone(phone.ID);
  writeJSON(res, 200, json::Json{{"ok", true}});
}

}  // namespace tl::server
