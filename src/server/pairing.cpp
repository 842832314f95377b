#include "server/pairing.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/product.h"
#include "base/words.h"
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

// The phone ID shortened for people: enough to tell two phones of one name apart.
std::string idStart(const std::string& id) { return id.substr(0, 8); }

std::string limitMessage() {
  return std::to_string(kMaxPhones) + " phones are already paired: remove one on the " +
         std::string(kWords.Computer) + " first";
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

std::string shortTime(const Time& t) {
  if (t.IsZero()) return "never";
  std::string text = t.Local().RFC3339();  // YYYY-MM-DDTHH:MM:SS...
  return text.substr(0, 10) + " " + text.substr(11, 5);
}

RequestNotes NotesFor(const pair::Request& r, const std::vector<pair::Request>& pending,
                      const std::vector<config::Phone>& phones, const Time& now) {
  RequestNotes n;
  n.stopped = pair::StoppedWaiting(r, now);
  bool sameCheck = false, sameName = false;
  for (const auto& o : pending) {
    if (o.ID == r.ID) continue;
    sameCheck = sameCheck || o.Check == r.Check;
    sameName = sameName || o.Name == r.Name;
  }
  const std::string advice = " Deny both and pair with the QR code instead.";
  if (sameCheck) {
    n.warnings.push_back("Two requests show the same number: one of them is not your phone." +
                         advice);
  }
  if (sameName) {
    n.warnings.push_back("Two requests use the name \"" + r.Name +
                         "\": one of them is not your phone." + advice);
  }
  for (const auto& p : phones) {
    if (p.ID == r.PhoneID) {
      n.replaces = "This replaces the paired phone \"" + p.Name + "\" (paired " +
                   shortTime(p.PairedAt) + ", last seen " + shortTime(p.LastSeen) +
                   "). If that phone still works, deny this: allowing it stops that phone.";
    } else if (p.Name == r.Name) {
      n.warnings.push_back(
          "A paired phone already has the name \"" + r.Name +
          "\": this request may only copy it. Unless you are pairing a second phone of that "
          "name, deny it and pair with the QR code instead.");
    }
  }
  return n;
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
    // A code asks nobody, so it must not silently take over a paired phone's ID (which
    // travels in every signed request). Checked before the code is spent: it stays valid.
    auto cfg = ctx_.Cfg().Get();
    auto paired = std::ranges::find(cfg.Phones, r.PhoneID, &config::Phone::ID);
    if (paired != cfg.Phones.end()) {
      ctx_.WriteLog(
          "pairing code refused for \"%s\" (%s): its phone ID is already paired as \"%s\"",
          r.Name.c_str(), addr.c_str(), paired->Name.c_str());
      return writeJSON(res, 409,
                       json::Json{{"cause", "paired"},
                                  {"error", "this phone is already paired: remove it on the " +
                                                std::string(kWords.Computer) +
                                                " first, then scan the code again"}});
    }
    if (!ctx_.In().Book->UseCode(body->Code, at)) {
      // Not filed; a wrong code leaves the current one valid.
      return writeJSON(
          res, 403,
          json::Json{{"cause", "code"},
                     {"error", "this pairing code has expired: scan the new code on the " +
                                   std::string(kWords.Computer)}});
    }
    r.status = pair::Status::Approved;
    // An approved request needs no place on the list: only its status is kept.
    if (auto filed = ctx_.In().Book->Add(r); !filed) {
      return writeJSON(res, 503, json::Json{{"error", filed.error().message}});
    }
    if (auto added = addPhone(r); !added) {
      return writeJSON(res, 409, json::Json{{"error", added.error().message}});
    }
    return writeJSON(
        res, 200,
        json::Json{{"name", ctx_.pcName()}, {"pc", pcID}, {"req", r.ID}, {"status", "approved"}});
  }

  // A full list turns the newcomer away and never pushes out a request that waits: a LAN
  // host can keep the list full, but can no longer replace what is on it.
  if (auto filed = ctx_.In().Book->Add(r); !filed) {
    return writeJSON(res, 429, json::Json{{"cause", "full"}, {"error", filed.error().message}});
  }
  // Only a wake-up for the one prompt worker: no thread per request.
  ctx_.Prog().Prompt(r);
  writeJSON(res, 202,
            json::Json{{"check", r.Check},
                       {"name", ctx_.pcName()},
                       {"pc", pcID},
                       {"req", r.ID},
                       {"status", "pending"}});
}

void Pairing::pairStatus(http::Request& req, http::Response& res) const {
  std::string id = http::Router::PathValue("/api/pair/{id}", req.path, "id");
  // The phone asking is what keeps its request open for approval.
  auto r = ctx_.In().Book->Poll(id, ctx_.now());
  if (!r) return writeJSON(res, 404, json::Json{{"status", "expired"}});
  writeJSON(res, 200,
            json::Json{{"name", ctx_.pcName()},
                       {"pc", ctx_.PCID()},
                       {"status", std::string(pair::StatusText(r->status))}});
}

Result<void> Pairing::Decide(const std::string& id, bool allow) {
  const pair::Request r = TL_TRY(ctx_.In().Book->Decide(id, allow, ctx_.now()));
  if (!allow) {
    // A trace for the user who wonders later who tried to pair.
    ctx_.WriteLog("pairing request from \"%s\" (%s, check %s) denied", r.Name.c_str(),
                  r.RemoteIP.c_str(), r.Check.c_str());
    return {};
  }
  return addPhone(r);
}

size_t Pairing::DenyAll() {
  auto denied = ctx_.In().Book->DenyAll(ctx_.now());
  for (const auto& r : denied) {
    ctx_.WriteLog("pairing request from \"%s\" (%s, check %s) denied", r.Name.c_str(),
                  r.RemoteIP.c_str(), r.Check.c_str());
  }
  return denied.size();
}

void Pairing::LogBrokenKeys() {
  for (const auto& p : ctx_.Cfg().Get().Phones) {
    if (pair::DecodeSharedKey(p.Key)) continue;
    ctx_.WriteLog("phone \"%s\" (%s...) has a stored key that does not decode: it must pair again",
                  p.Name.c_str(), idStart(p.ID).c_str());
  }
}

Result<void> Pairing::addPhone(const pair::Request& r) {
  Time at = ctx_.now();
  bool wasEmpty = false, full = false;
  std::optional<config::Phone> replaced;
  auto saved = ctx_.Cfg().Update([&](config::File& f) {
    wasEmpty = f.Phones.empty();
    replaced.reset();
    std::vector<config::Phone> others;
    for (const auto& p : f.Phones) {
      if (p.ID != r.PhoneID) others.push_back(p);
      else replaced = p;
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
  if (full) return Fail(limitMessage());
  // The phone is paired in memory either way; the failed save goes to the log.
  if (!saved) ctx_.WriteLog("saving the configuration failed: %s", saved.error().message.c_str());
  if (replaced) {
    ctx_.WriteLog("paired %s (%s), replaced the paired phone \"%s\" (paired %s, last seen %s)",
                  r.Name.c_str(), r.RemoteIP.c_str(), replaced->Name.c_str(),
                  shortTime(replaced->PairedAt).c_str(), shortTime(replaced->LastSeen).c_str());
  } else {
    ctx_.WriteLog("paired %s (%s)", r.Name.c_str(), r.RemoteIP.c_str());
  }
  setNotice(r.Name + " is paired. Scan a barcode on the phone and it types here.");
  if (wasEmpty) ctx_.ping("paired");
  return {};
}

void Pairing::RemovePhone(const std::string& phoneID) {
  auto saved = ctx_.Cfg().Update([&](config::File& f) {
    std::erase_if(f.Phones, [&](const config::Phone& p) { return p.ID == phoneID; });
  });
  if (!saved) ctx_.WriteLog("saving the configuration failed: %s", saved.error().message.c_str());
}

void Pairing::unpair(http::Request&, http::Response& res, const config::Phone& phone,
                     const std::string&) {
  RemovePhone(phone.ID);
  writeJSON(res, 200, json::Json{{"ok", true}});
}

}  // namespace tl::server
