#include "server/scan.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/product.h"
#include "server/server.h"

namespace tl::server {

Result<scanBody> readScanBody(std::string_view body) {
  auto bad = [] { return Fail("bad request"); };
  auto v = json::Parse(body);
  if (!v) return bad();
  scanBody sc;
  json::Reader r(*v);
  r.Get("id", sc.ID).Get("code", sc.Code).Get("format", sc.Format);
  if (!r.ok()) return bad();
  if (const json::Json* steps = r.Find("steps")) {
    auto read = format::ReadSteps(*steps);
    if (!read) return bad();
    sc.Steps = std::move(*read);
  }
  return sc;
}

json::Ordered ToJson(const scanResult& r) {
  json::Ordered j;
  j["ok"] = r.OK;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  if (!r.Message.empty()) j["message"] = r.Message;
  if (!r.Typed.empty()) j["typed"] = r.Typed;
  return j;
}

std::string pausedMessage() {
  std::string label(kPlatformLabel);
  std::string item = label == "Mac" ? "menu-bar icon" : "tray icon";
  return "Typing is paused on the " + label + " (" + item + " > Pause typing).";
}

int64_t todayCount(const config::Usage& usage, const Time& now) {
  return usage.Day == now.Date() ? usage.Scans : 0;
}

scanResult Server::typeScan(const config::Phone& phone, const scanBody& sc) {
  Time at = now().WallOnly();
  config::File cfg = Cfg->Get();

  LogEntry entry;
  entry.At = at;
  entry.Code = format::Clean(sc.Code);
  entry.Format = sc.Format;
  entry.Phone = phone.Name;

  // The pause is tested before the plan is made, so an empty scan while paused is logged.
  if (cfg.settings.Paused) {
    entry.Status = "paused";
    addLog(std::move(entry));
    return {.OK = false, .Reason = "paused", .Message = pausedMessage(), .Typed = {}};
  }

  format::Steps plan = format::Plan(sc.Code, sc.Steps);
  if (plan.empty()) return {.OK = false, .Reason = "empty", .Message = "The scan was empty.", .Typed = {}};

  // Asked before typing, so it names the application that receives the keystrokes.
  if (Foreground) entry.Window = Foreground();

  MaybeError err = Typer ? Typer->Type(plan, cfg.settings.KeyDelayMs)
                         : MaybeError(Error("no keyboard output on this computer"));
  entry.Typed = format::Preview(plan);

  if (err) {
    entry.Status = "error";
    entry.Error = err->message;
    addLog(std::move(entry));
    return {.OK = false, .Reason = "blocked", .Message = err->message, .Typed = {}};
  }

  std::string today = at.Date();
  auto saveErr = Cfg->Update([&](config::File& f) {
    if (f.usage.Day != today) {
      f.usage.Day = today;
      f.usage.Scans = 0;
    }
    ++f.usage.Scans;
    ++f.usage.Total;
    auto it = std::ranges::find(f.Phones, phone.ID, &config::Phone::ID);
    if (it != f.Phones.end()) ++it->Scans;
  });
  if (saveErr) logf("saving the configuration failed: %s", saveErr->message.c_str());

  scanResult result{.OK = true, .Reason = {}, .Message = {}, .Typed = entry.Typed};
  entry.Status = "typed";
  addLog(std::move(entry));
  return result;
}

void Server::scan(http::Request&, http::Response& res, const config::Phone& phone,
                  const std::string& body) {
  auto refuse = [&](const std::string& msg) { writeJSON(res, 400, json::Json{{"error", msg}}); };
  auto sc = readScanBody(body);
  if (!sc) return refuse(sc.error().message);
  if (sc->ID.size() > kMaxScanIDBytes) return refuse("bad request");
  if (auto err = format::Validate(sc->Code, sc->Steps)) return refuse(err->message);

  std::string key = phone.ID + "/" + sc->ID;
  bool remember = !sc->ID.empty();
  auto remembered = [&]() -> std::optional<scanResult> {
    std::lock_guard lock(mu);
    if (auto it = seen.find(key); it != seen.end()) return it->second;
    return std::nullopt;
  };
  if (remember) {
    if (auto again = remembered()) return writeJSON(res, 200, ToJson(*again));
  }

  scanResult result;
  {
    std::lock_guard typing(typeMu);
    // A resend that arrived while the first copy was still waiting or typing is answered
    // here: the answer is recorded before typeMu is released, so it is never typed twice.
    if (remember) {
      if (auto again = remembered()) return writeJSON(res, 200, ToJson(*again));
    }
    result = typeScan(phone, *sc);
    if (remember) {
      std::lock_guard lock(mu);
      seen[key] = result;
      seenQ.push_back(key);
      while (seenQ.size() > kMaxSeen) {
        seen.erase(seenQ.front());
        seenQ.pop_front();
      }
    }
  }
  writeJSON(res, 200, ToJson(result));
}

}  // namespace tl::server
