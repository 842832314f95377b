#include "server/local/state.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/product.h"
#include "pair/book.h"
#include "format/plan.h"
#include "server/local/qr.h"
#include "server/pairing.h"
#include "server/scan.h"
#include "server/scanlog.h"

#if !defined(TALLOWIN_SITE) || !defined(TALLOWIN_IOS_URL) || !defined(TALLOWIN_PLAY_URL) || \
    !defined(TALLOWIN_STARTUP_URI) || !defined(TALLOWIN_STORE_PRODUCT_ID)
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
      {"play", std::string(TALLOWIN_PLAY_URL) + "&referrer=" + queryEscape(campaign("play"))},
      {"help", site + (mac ? "/mac/" : "/pc/") + "?" + campaign("help") + "#help"},
      {"tools", site + "/tools/?" + campaign("tools")},
      {"privacy", site + "/privacy/?" + campaign("privacy")},
      {"startup", TALLOWIN_STARTUP_URI},
      {"loginitems", "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"},
      {"review", std::string("ms-windows-store://review/?ProductId=") + TALLOWIN_STORE_PRODUCT_ID},
  };
}

json::Ordered access(const Server& s) {
  auto [known, trusted] = s.Accessibility ? s.Accessibility() : std::pair{false, false};
  json::Ordered o = json::Ordered::object();
  o["known"] = known;
  o["trusted"] = trusted;
  return o;
}

json::Ordered manifestJSON(const update::Manifest& m) {
  json::Ordered o = json::Ordered::object();
  o["version"] = m.Version;
  o["url"] = m.URL;
  o["sha256"] = m.SHA256;
  if (!m.Notes.empty()) o["notes"] = m.Notes;
  return o;
}

void localState(Server& s, http::Request&, http::Response& res) {
  Time now = s.now();
  config::File cfg = s.Cfg->Get();
  std::string addr = ip(s);
  Time codeExp;
  std::string link = currentPairLink(s, addr, cfg, now, &codeExp);

  json::Ordered phones = json::Ordered::array();
  for (const auto& p : cfg.Phones) phones.push_back(phoneJSON(p));

  std::vector<LogEntry> entries = s.Log();

  std::string notice;
  std::optional<update::Manifest> upd;
  {
    // One locked step, so one notice reaches exactly one state answer.
    std::lock_guard lock(s.mu);
    notice = std::exchange(s.notice, std::string());
    upd = s.upd;
  }
  std::string netName = s.NetName ? s.NetName(addr) : std::string();

  json::Ordered pending = nullptr;
  for (const auto& r : s.Book->Pending(now)) {
    if (pending.is_null()) pending = json::Ordered::array();
    pending.push_back(pair::ToJson(r));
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
  o["access"] = access(s);
  o["channel"] = s.Channel;
  o["codeExpires"] = codeExp.RFC3339();
  o["computerName"] = s.ComputerName.empty() ? std::string(kPlatformLabel) : s.ComputerName;
  o["device"] = kPlatformLabel;
  o["ip"] = addr;
  o["lanError"] = s.LANError ? s.LANError() : std::string();
  o["log"] = std::move(log);
  o["name"] = s.pcName();
  o["network"] = s.network(addr);
  o["networkName"] = netName;
  o["notice"] = notice;
  o["onboarded"] = cfg.Onboarded;
  o["os"] = kOSLabel;
  o["pairLink"] = link;
  o["pending"] = std::move(pending);
  o["phones"] = std::move(phones);
  o["port"] = cfg.settings.Port;
  o["settings"] = config::SettingsJSON(cfg.settings);
  o["today"] = todayCount(cfg.usage, now);
  o["total"] = cfg.usage.Total;
  o["update"] = upd ? manifestJSON(*upd) : json::Ordered(nullptr);
  o["version"] = s.Version;
  writeJSON(res, 200, o);
}

void localDecide(Server& s, http::Request& req, http::Response& res) {
  auto v = readAction(req);
  std::string id;
  bool allow = false;
  if (!v) return fail(res, 400, "bad request");
  json::Reader r(*v);
  r.Get("id", id).Get("allow", allow);
  if (!r.ok()) return fail(res, 400, "bad request");
  if (auto err = s.Decide(id, allow)) return fail(res, 409, err->message);
  ok(res);
}

void localSettings(Server& s, http::Request& req, http::Response& res) {
  auto v = readAction(req);
  if (!v) return fail(res, 400, "bad request");
  json::Reader r(*v);
  std::optional<bool> startWithWindows, paused, usageCounts, typeAsKeys;
  std::optional<int64_t> keyDelayMs;
  std::optional<std::string> pcName, groupSeparator;
  auto read = [&r](std::string_view key, auto& field) {
    if (r.Find(key) == nullptr) return;
    typename std::remove_reference_t<decltype(field)>::value_type value{};
    r.Get(key, value);
    field = std::move(value);
  };
  read("startWithWindows", startWithWindows);
  read("keyDelayMs", keyDelayMs);
  read("typeAsKeys", typeAsKeys);
  read("paused", paused);
  read("usageCounts", usageCounts);
  read("pcName", pcName);
  read("groupSeparator", groupSeparator);
  if (!r.ok()) return fail(res, 400, "bad request");

  if (startWithWindows && s.SetAutoRun) {
    if (auto err = s.SetAutoRun(*startWithWindows)) return fail(res, 500, err->message);
  }
  auto saveErr = s.Cfg->Update([&](config::File& f) {
    auto& st = f.settings;
    if (startWithWindows) st.StartWithWindows = *startWithWindows;
    if (keyDelayMs && *keyDelayMs >= 0 && *keyDelayMs <= 100) st.KeyDelayMs = static_cast<int>(*keyDelayMs);
    if (typeAsKeys) st.TypeAsKeys = *typeAsKeys;
    if (paused) st.Paused = *paused;
    if (usageCounts) st.UsageCounts = *usageCounts;
    // Typed in place of a control character, so it must hold none itself; short, as a marker.
    if (groupSeparator) st.GroupSeparator = format::CutUTF8(format::stripControl(*groupSeparator), kMaxGroupSeparatorBytes);
    // A blank name means the computer's own, as before the setting was set; cleanName would
    // make it a generic one.
    if (pcName) {
      std::string clean = format::CleanLabel(*pcName);
      bool blank = clean.find_first_not_of(" \t") == std::string::npos;
      st.PCName = blank ? std::string() : cleanName(clean);
    }
  });
  if (saveErr) s.logf("saving the configuration failed: %s", saveErr->message.c_str());
  ok(res);
}

void localUnpair(Server& s, http::Request& req, http::Response& res) {
  std::string id;
  if (auto v = readAction(req)) {
    json::Reader r(*v);
    r.Get("id", id);
    if (!r.ok()) id.clear();
  }
  s.RemovePhone(id);
  ok(res);
}

void localOnboarded(Server& s, http::Request&, http::Response& res) {
  auto saveErr = s.Cfg->Update([](config::File& f) { f.Onboarded = true; });
  if (saveErr) s.logf("saving the configuration failed: %s", saveErr->message.c_str());
  ok(res);
}

void localOpen(Server& s, http::Request& req, http::Response& res) {
  std::string what;
  if (auto v = readAction(req)) {
    json::Reader r(*v);
    r.Get("what", what);
    if (!r.ok()) what.clear();
  }
  auto links = OpenLinks(kPlatformLabel);
  auto it = links.find(what);
  if (it == links.end() || !s.OpenURL) return fail(res, 400, "unknown link");
  (void)s.OpenURL(it->second);
  ok(res);
}

void localOpenAccess(Server& s, http::Request&, http::Response& res) {
  if (!s.OpenAccessibility) return fail(res, 400, "not needed on this computer");
  if (auto err = s.OpenAccessibility()) return fail(res, 500, err->message);
  ok(res);
}

void localTestScan(Server& s, http::Request& req, http::Response& res) {
  auto v = readAction(req);
  if (!v) return fail(res, 400, "bad request");
  std::string code;
  json::Reader r(*v);
  r.Get("code", code);
  if (!r.ok()) return fail(res, 400, "bad request");
  if (code.size() > kMaxTestScanBytes) return fail(res, 400, "the test text is too long");
  config::Phone phone;
  phone.Name = "Test from this " + std::string(kPlatformLabel);
  ScanBody sc;
  sc.Code = std::move(code);
  ScanResult result;
  {
    std::lock_guard typing(s.typeMu);
    // As for a phone's scan: keystrokes would land in our own window.
    if (s.DialogOpen && s.DialogOpen()) {
      return fail(res, 409, "a Tallowin window is open: close it, then try again");
    }
    result = s.typeScan(phone, sc);
  }
  writeJSON(res, 200, ToJson(result));
}

void localMakePrivate(Server& s, http::Request&, http::Response& res) {
  std::string addr = ip(s);
  in_addr parsed{};
  if (addr.empty() || inet_pton(AF_INET, addr.c_str(), &parsed) != 1 || !s.MakePrivate) {
    return fail(res, 400, "no network to change");
  }
  if (auto err = s.MakePrivate(addr)) return fail(res, 500, err->message);
  ok(res);
}

}  // namespace tl::server
