#include "server/local/state.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/product.h"
#include "base/words.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "format/plan.h"
#include "server/local/qr.h"
#include "server/name.h"
#include "server/pairing.h"
#include "server/scan.h"
#include "server/scanlog.h"

#if !defined(TALLOWIN_SITE) || !defined(TALLOWIN_IOS_URL) || !defined(TALLOWIN_PLAY_URL)
#error "the product addresses must be set by the build"
#endif

namespace tl::server {

namespace {

void ok(http::Response& res) { writeJSON(res, 200, json::Json{{"ok", true}}); }

void fail(http::Response& res, int status, const std::string& message) {
  writeJSON(res, status, json::Json{{"error", message}});
}

// The body's first JSON value, as the page's actions send it; none when it does not parse.
std::optional<json::Json> readAction(const http::Request& req) {
  auto v = json::ParseFirst(req.body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

json::Ordered phoneJSON(const config::Phone& p) {
  json::Ordered o = json::Ordered::object();
  o["id"] = p.ID;
  o["name"] = p.Name;
  o["pairedAt"] = p.PairedAt.RFC3339();
  o["lastSeen"] = p.LastSeen.RFC3339();
  o["scans"] = p.Scans;
  // A key that does not decode never verifies: the page says the phone must pair again.
  o["keyOK"] = pair::DecodeSharedKey(p.Key).has_value();
  return o;
}

// {"known", "trusted"} as the system answers them.
json::Ordered access(const Context& ctx) {
  Access a = ctx.Sys().Accessibility();
  json::Ordered o = json::Ordered::object();
  o["known"] = a.known;
  o["trusted"] = a.trusted;
  return o;
}

// The update offer as the state answer gives it, in the record's field order.
json::Ordered manifestJSON(const update::Manifest& m) {
  json::Ordered o = json::Ordered::object();
  o["version"] = m.Version;
  o["url"] = m.URL;
  o["sha256"] = m.SHA256;
  if (!m.Notes.empty()) o["notes"] = m.Notes;
  return o;
}

}  // namespace

std::map<std::string, std::string> OpenLinks(std::string_view platform) {
  const bool mac = platform == "Mac";
  const std::string source = mac ? "tallowin-mac" : "tallowin-pc";
  const std::string site = TALLOWIN_SITE;
  auto campaign = [&](const std::string& key) {
    return "utm_source=" + source + "&utm_medium=app&utm_campaign=" + source +
           "&utm_content=" + key;
  };
  return {
      {"ios", TALLOWIN_IOS_URL},
      {"play", std::string(TALLOWIN_PLAY_URL) + "&referrer=" + QueryEscape(campaign("play"))},
      {"help", site + (mac ? "/mac/" : "/pc/") + "?" + campaign("help") + "#help"},
      {"tools", site + "/tools/?" + campaign("tools")},
      {"privacy", site + "/privacy/?" + campaign("privacy")},
      {"loginitems", "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"},
  };
}

void localState(const StateParts& s, http::Request&, http::Response& res) {
  const Context& ctx = s.ctx;
  Time now = ctx.now();
  config::File cfg = ctx.Cfg().Get();
  std::string addr = ip(ctx);
  Time codeExp;
  std::string link = CurrentPairLink(ctx, addr, cfg, now, &codeExp);

  json::Ordered phones = json::Ordered::array();
  for (const auto& p : cfg.Phones) phones.push_back(phoneJSON(p));

  std::vector<LogEntry> entries = s.log.Entries();
  std::string notice = s.pairing.TakeNotice();
  std::optional<update::Manifest> upd = s.offer.Get();

  json::Ordered pending = nullptr;
  auto waiting = ctx.In().Book->Pending(now);
  std::ranges::sort(
      waiting, [](const pair::Request& a, const pair::Request& b) { return a.At.Before(b.At); });
  for (const auto& r : waiting) {
    if (pending.is_null()) pending = json::Ordered::array();
    json::Ordered j = pair::ToJson(r);
    auto notes = NotesFor(r, waiting, cfg.Phones, now);
    j["stopped"] = notes.stopped;
    j["replaces"] = notes.replaces;
    j["warnings"] = notes.warnings;
    pending.push_back(std::move(j));
  }
  json::Ordered log = nullptr;
  if (!entries.empty()) {
    log = json::Ordered::array();
    size_t from = entries.size() > kStateLogEntries ? entries.size() - kStateLogEntries : 0;
    for (size_t i = from; i < entries.size(); ++i) log.push_back(ToJson(entries[i]));
  }

  // Written in alphabetical key order, like every object of the service; the records
  // inside keep their field order.
  json::Ordered o = json::Ordered::object();
  o["access"] = access(ctx);
  o["channel"] = ctx.In().Channel;
  o["codeExpires"] = codeExp.RFC3339();
  // What a blank name setting stands for, shown by the page as the name field's placeholder.
  o["computerName"] = DisplayName({}, ctx.In().ComputerName);
  o["device"] = kPlatformLabel;
  o["ip"] = addr;
  o["lanError"] = ctx.Prog().LANError();
  o["log"] = std::move(log);
  o["name"] = DisplayName(cfg.settings.PCName, ctx.In().ComputerName);
  o["network"] = Context::network(addr);
  // This build reads no network profiles, so it knows no network's name.
  o["networkName"] = "";
  o["notice"] = notice;
  o["onboarded"] = cfg.Onboarded;
  o["os"] = kOSLabel;
  o["pairLink"] = link;
  o["pending"] = std::move(pending);
  // The list is full, so a phone that asks now is turned away: requests may be waiting that
  // the user knows nothing of.
  o["pendingFull"] = waiting.size() >= pair::kMaxPending;
  o["phones"] = std::move(phones);
  o["port"] = cfg.settings.Port;
  o["settings"] = config::SettingsJSON(cfg.settings);
  o["today"] = todayCount(cfg.usage, now);
  o["total"] = cfg.usage.Total;
  o["turnedAway"] = ctx.In().Book->TurnedAway(now);
  o["update"] = upd ? manifestJSON(*upd) : json::Ordered(nullptr);
  o["version"] = ctx.In().Version;
  writeJSON(res, 200, o);
}

void localDecide(Pairing& pairing, http::Request& req, http::Response& res) {
  auto v = readAction(req);
  std::string id;
  bool allow = false;
  if (!v) return fail(res, 400, "bad request");
  json::Reader r(*v);
  r.Get("id", id).Get("allow", allow);
  if (!r.ok()) return fail(res, 400, "bad request");
  if (auto decided = pairing.Decide(id, allow); !decided) {
    return fail(res, 409, decided.error().message);
  }
  ok(res);
}

void localDenyAll(Pairing& pairing, http::Request&, http::Response& res) {
  size_t denied = pairing.DenyAll();
  writeJSON(res, 200, json::Json{{"denied", denied}, {"ok", true}});
}

void localSettings(const Context& ctx, http::Request& req, http::Response& res) {
  auto v = readAction(req);
  if (!v) return fail(res, 400, "bad request");
  auto change = config::ReadSettingsChange(*v);
  if (!change) return fail(res, 400, change.error().message);
  // Typed in place of a control character, so it must hold none itself; short, as a marker.
  if (auto sep = change->Sent(&config::Settings::GroupSeparator)) {
    change->Replace(&config::Settings::GroupSeparator,
                    format::CutUTF8(format::stripControl(*sep), kMaxGroupSeparatorBytes));
  }
  // A blank name means the computer's own, as before the setting was set; cleanName would
  // make it a generic one.
  if (auto name = change->Sent(&config::Settings::PCName)) {
    std::string clean = format::CleanLabel(*name);
    bool blank = clean.find_first_not_of(" \t") == std::string::npos;
    change->Replace(&config::Settings::PCName, blank ? std::string() : cleanName(clean));
  }

  auto startAtLogin = change->Sent(&config::Settings::StartAtLogin);
  if (startAtLogin) {
    if (auto set = ctx.Sys().SetAutoRun(*startAtLogin); !set) {
      return fail(res, 500, set.error().message);
    }
  }
  if (auto saved = ctx.Cfg().Update([&](config::File& f) { config::Apply(*change, f.settings); });
      !saved) {
    // The change holds for this run; the page must still learn it will not survive a restart.
    ctx.WriteLog("saving the configuration failed: %s", saved.error().message.c_str());
    return fail(res, 500, "saving the settings failed: " + saved.error().message);
  }
  ok(res);
}

void localUnpair(Pairing& pairing, http::Request& req, http::Response& res) {
  std::string id;
  if (auto v = readAction(req)) {
    json::Reader r(*v);
    r.Get("id", id);
    if (!r.ok()) id.clear();
  }
  pairing.RemovePhone(id);
  ok(res);
}

void localOnboarded(const Context& ctx, http::Request&, http::Response& res) {
  auto saved = ctx.Cfg().Update([](config::File& f) { f.Onboarded = true; });
  if (!saved) ctx.WriteLog("saving the configuration failed: %s", saved.error().message.c_str());
  ok(res);
}

void localOpen(const Context& ctx, http::Request& req, http::Response& res) {
  std::string what;
  if (auto v = readAction(req)) {
    json::Reader r(*v);
    r.Get("what", what);
    if (!r.ok()) what.clear();
  }
  auto links = OpenLinks(kPlatformLabel);
  auto it = links.find(what);
  if (it == links.end() || !ctx.HasSystem()) return fail(res, 400, "unknown link");
  if (auto opened = ctx.Sys().OpenURL(it->second); !opened) {
    ctx.WriteLog("opening %s failed: %s", it->second.c_str(), opened.error().message.c_str());
    return fail(res, 500, opened.error().message);
  }
  ok(res);
}

void localOpenAccess(const Context& ctx, http::Request&, http::Response& res) {
  if (!ctx.HasSystem()) return fail(res, 400, "not needed on this computer");
  if (auto opened = ctx.Sys().OpenAccessibility(); !opened) {
    return fail(res, 500, opened.error().message);
  }
  ok(res);
}

void localTestScan(ScanService& scans, http::Request& req, http::Response& res) {
  auto v = readAction(req);
  if (!v) return fail(res, 400, "bad request");
  std::string code;
  json::Reader r(*v);
  r.Get("code", code);
  if (!r.ok()) return fail(res, 400, "bad request");
  if (code.size() > kMaxTestScanBytes) return fail(res, 400, "the test text is too long");
  auto result = scans.TestScan(std::move(code));
  if (!result) return fail(res, 409, result.error().message);
  writeJSON(res, 200, ToJson(*result));
}

void localMakePrivate(const Context& ctx, http::Request&, http::Response& res) {
  std::string addr = ip(ctx);
  in_addr parsed{};
  if (addr.empty() || inet_pton(AF_INET, addr.c_str(), &parsed) != 1) {
    return fail(res, 400, "no network to change");
  }
  // Every network this build is on counts as private already.
  ok(res);
}

void localClearLog(ScanService& scans, http::Request&, http::Response& res) {
  scans.ClearLog();
  ok(res);
}

std::string CSVName(std::string_view date) {
  return "tallowin-" + std::string(kWords.Help) + "-log-" + std::string(date) + ".csv";
}

void localCSV(const ScanLog& log, const Context& ctx, http::Request&, http::Response& res) {
  auto entries = log.Entries();
  res.status = 200;
  res.Set("Content-Type", "text/csv; charset=utf-8");
  res.Set("Content-Disposition",
          "attachment; filename=\"" + CSVName(ctx.now().Local().Date()) + "\"");
  res.body = LogCSV(entries);
}

}  // namespace tl::server
