#include "server/scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "base/product.h"
#include "base/words.h"
#include "server/server.h"

namespace tl::server {

Result<ScanBody> readScanBody(std::string_view body) {
  auto bad = [] { return Fail("bad request"); };
  auto v = json::Parse(body);
  if (!v) return bad();
  ScanBody sc;
  json::Reader r(*v);
  r.Get("id", sc.ID).Get("code", sc.Code).Get("format", sc.Format);
  if (!r.ok()) return bad();
  // The format is only shown (page, CSV), so it is made safe to show before anything keeps it.
  sc.Format = format::CutUTF8(format::CleanLabel(sc.Format), kMaxFormatBytes);
  if (const json::Json* steps = r.Find("steps")) {
    auto read = format::ReadSteps(*steps);
    if (!read) return bad();
    sc.Steps = std::move(*read);
  }
  return sc;
}

json::Ordered ToJson(const ScanResult& r) {
  json::Ordered j;
  j["ok"] = r.OK;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  if (!r.Message.empty()) j["message"] = r.Message;
  if (!r.Typed.empty()) j["typed"] = r.Typed;
  return j;
}

std::string pausedMessage() {
  return "Typing is paused on the " + std::string(kWords.Computer) + " (" +
         std::string(kWords.PauseWay) + ").";
}

std::string pausedStop() { return "typing was paused on the " + std::string(kWords.Computer); }

std::string windowStop() {
  return "a Tallowin window opened on the " + std::string(kWords.Computer);
}

std::string tooSlowMessage(std::chrono::milliseconds takes, int keyDelayMs) {
  auto seconds = (takes.count() + 999) / 1000;
  std::string out = "This scan would take " + std::to_string(seconds) +
                    " s to type; one scan types for at most " +
                    std::to_string(format::kMaxTypingTime.count() / 1000) + " s.";
  if (keyDelayMs > 0) out += " Turn off Type slower or scan a shorter code.";
  return out;
}

int64_t todayCount(const config::Usage& usage, const Time& now) {
  return usage.Day == now.Date() ? usage.Scans : 0;
}

ScanResult stoppedResult() {
  return {.OK = false, .Reason = "blocked", .Message = std::string(kStoppedMessage), .Typed = {}};
}

std::string EncodeScanIDs(const std::vector<ScanMemo>& memos) {
  if (memos.empty()) return "null";
  std::string out = "[";
  for (const ScanMemo& m : memos) {
    json::Ordered j;
    j["key"] = m.Key;
    if (m.Started) {
      j["started"] = true;
      j["at"] = m.At;
    } else {
      json::Ordered answer = ToJson(m.Answer);
      for (auto& [k, v] : answer.items()) j[k] = v;
    }
    if (out.size() > 1) out.push_back(',');
    out += json::Dump(j);
  }
  out.push_back(']');
  return out;
}

Result<std::vector<ScanMemo>> DecodeScanIDs(std::string_view text) {
  auto bad = [] { return Fail("bad scan memory"); };
  auto v = json::Parse(text);
  if (!v) return bad();
  std::vector<ScanMemo> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return bad();
  for (const json::Json& e : *v) {
    if (!e.is_object()) return bad();
    ScanMemo m;
    json::Reader r(e);
    r.Get("key", m.Key)
        .Get("started", m.Started)
        .Get("at", m.At)
        .Get("ok", m.Answer.OK)
        .Get("reason", m.Answer.Reason)
        .Get("message", m.Answer.Message)
        .Get("typed", m.Answer.Typed);
    if (!r.ok() || m.Key.empty() || m.Key.size() > kMaxScanKeyBytes) return bad();
    if (m.At.size() > 64) return bad();
    if (m.Started) {
      m.Answer = {};
    } else {
      m.At.clear();
    }
    out.push_back(std::move(m));
  }
  // Newest first, so that a key written twice keeps its newest record.
  std::vector<ScanMemo> kept;
  std::unordered_set<std::string> keys;
  for (auto it = out.rbegin(); it != out.rend() && kept.size() < kMaxSeen; ++it) {
    if (keys.insert(it->Key).second) kept.push_back(std::move(*it));
  }
  std::ranges::reverse(kept);
  return kept;
}

// Typed, its keys would go to that window (Return could answer a pairing question), so it
// is refused and logged instead.
ScanResult ScanService::refuseForWindow(const config::Phone& phone, const ScanBody& sc) {
  std::string message = "A Tallowin window is open on the " + std::string(kWords.Computer) +
                        ": answer it, then scan again.";
  LogEntry entry;
  entry.At = ctx_.now().WallOnly();
  entry.Code = format::Clean(sc.Code);
  entry.Format = sc.Format;
  entry.Phone = phone.Name;
  entry.Status = "error";
  entry.Error = message;
  log_.Add(std::move(entry));
  return {.OK = false, .Reason = "blocked", .Message = message, .Typed = {}};
}

ScanResult ScanService::typeScan(const config::Phone& phone, const ScanBody& sc,
                                 const std::string& key) {
  Time at = ctx_.now().WallOnly();
  config::File cfg = ctx_.Cfg().Get();

  LogEntry entry;
  entry.At = at;
  entry.Code = format::Clean(sc.Code);
  entry.Format = sc.Format;
  entry.Phone = phone.Name;
  entry.Scan = key;

  // The pause is tested before the plan is made, so an empty scan while paused is logged.
  if (cfg.settings.Paused) {
    entry.Status = "paused";
    log_.Add(std::move(entry));
    return {.OK = false, .Reason = "paused", .Message = pausedMessage(), .Typed = {}};
  }

  // Refused before anything is typed or marked started: logged, so the user sees why.
  auto refuse = [&](std::string message) -> ScanResult {
    entry.Status = "error";
    entry.Error = message;
    log_.Add(std::move(entry));
    return {.OK = false, .Reason = "blocked", .Message = std::move(message), .Typed = {}};
  };
  // The limits hold for what is typed: a separator's text can make a code 16 times longer.
  Result<format::Steps> planned = format::PlanScan(sc.Code, sc.Steps, cfg.settings.GroupSeparator);
  if (!planned) return refuse(std::string(kTooLongMessage));
  format::Steps plan = std::move(*planned);
  if (plan.empty())
    return {.OK = false, .Reason = "empty", .Message = "The scan was empty.", .Typed = {}};
  // Bounded time under typeMu_: the phone waits for the answer, and so does every other scan.
  if (auto takes = format::ScheduledTime(plan, cfg.settings.KeyDelayMs);
      takes > format::kMaxTypingTime) {
    entry.Typed = format::Preview(plan);
    return refuse(tooSlowMessage(takes, cfg.settings.KeyDelayMs));
  }
  auto began = std::chrono::steady_clock::now();
  if (std::string why = stopReason(began); !why.empty())
    return refuse("Nothing was typed: " + why + ".");

  // Asked before typing, so it names the application that receives the keystrokes.
  if (ctx_.Calls().Foreground) entry.Window = ctx_.Calls().Foreground();

  // On disk before the first key: should the program stop before the log entry below is
  // saved, a resend after the restart is refused instead of typed a second time. A failed
  // save is logged and the scan typed all the same; a full disk must not stop the scanning.
  if (!key.empty()) {
    {
      std::lock_guard lock(mu_);
      typingKey_ = key;
      typingAt_ = entry.At.RFC3339();
      ++idsGen_;
    }
    saveNewestIDs();
  }

  const auto& typer = ctx_.In().Typer;
  Result<format::Progress> typed =
      typer ? typer->TypeUntil(plan, cfg.settings.KeyDelayMs, [&] { return stopReason(began); })
            : Result<format::Progress>(Fail("no keyboard output on this computer"));
  entry.Typed = format::Preview(plan);

  if (!typed) {
    entry.Status = "error";
    entry.Error = typed.error().message;
    log_.Add(std::move(entry));
    return {.OK = false, .Reason = "blocked", .Message = typed.error().message, .Typed = {}};
  }
  // Part of it went out: a failure every phone shows, never "typed". The entry shows what was
  // typed, and the window the rest would have gone to next to the first one.
  if (!typed->Whole) {
    std::string message = format::StoppedMessage(*typed);
    entry.Typed = format::Preview(format::Head(plan, typed->Count));
    if (!typed->Window.empty()) {
      entry.Window = (entry.Window.empty() ? std::string("?") : entry.Window) + " \u2192 " +
                     format::CutUTF8(format::CleanLabel(typed->Window), 256);
    }
    entry.Status = std::string(kCutOffStatus);
    entry.Error = message;
    ctx_.WriteLog("a scan from %s stopped after %zu of %zu keystrokes: %s", phone.Name.c_str(),
                  typed->Count, format::Keystrokes(plan), typed->Why.c_str());
    log_.Add(std::move(entry));
    return {.OK = false, .Reason = "blocked", .Message = message, .Typed = {}};
  }

  std::string today = at.Date();
  MaybeError saveErr;
  auto count = [&] {
    saveErr = ctx_.Cfg().Update([&](config::File& f) {
      if (f.usage.Day != today) {
        f.usage.Day = today;
        f.usage.Scans = 0;
      }
      ++f.usage.Scans;
      ++f.usage.Total;
      auto it = std::ranges::find(f.Phones, phone.ID, &config::Phone::ID);
      if (it != f.Phones.end()) ++it->Scans;
    });
  };
  // The counts and the log entry go to two files: flushed side by side, the answer waits for
  // one flush instead of two in a row. Without a thread to spare they go one after the other.
  std::thread counter;
  try {
    counter = std::thread(count);
  } catch (const std::system_error&) {
    count();
  }

  ScanResult result{.OK = true, .Reason = {}, .Message = {}, .Typed = entry.Typed};
  entry.Status = "typed";
  log_.Add(std::move(entry));
  if (counter.joinable()) counter.join();
  if (saveErr) ctx_.WriteLog("saving the configuration failed: %s", saveErr->message.c_str());
  return result;
}

void ScanService::scan(http::Request&, http::Response& res, const config::Phone& phone,
                       const std::string& body) {
  auto refuse = [&](const std::string& msg) { writeJSON(res, 400, json::Json{{"error", msg}}); };
  auto sc = readScanBody(body);
  if (!sc) return refuse(sc.error().message);
  if (sc->ID.size() > kMaxScanIDBytes) return refuse("bad request");
  if (auto err = format::Validate(sc->Code, sc->Steps)) return refuse(err->message);

  std::string key = phone.ID + "/" + sc->ID;
  bool remember = !sc->ID.empty();
  // Answers from the memory when the key is there. The first resend of a scan that was being
  // typed when the program stopped is also logged, so the user sees which line to check.
  auto answeredAgain = [&]() -> bool {
    ScanResult again;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      auto it = seen_.find(key);
      if (it == seen_.end()) return false;
      again = it->second;
      first = stoppedKeys_.erase(key) > 0;
    }
    if (first) {
      ctx_.WriteLog("a resend of a scan from %s was not typed: Tallowin stopped while typing it",
                    phone.Name.c_str());
      LogEntry entry;
      entry.At = ctx_.now().WallOnly();
      entry.Code = format::Clean(sc->Code);
      entry.Format = sc->Format;
      entry.Phone = phone.Name;
      entry.Status = "error";
      entry.Error = again.Message;
      entry.Scan = key;
      log_.Add(std::move(entry));
      // The file then knows the answer too, so a later restart neither asks nor logs again.
      saveNewestIDs();
    }
    writeJSON(res, 200, ToJson(again));
    return true;
  };
  if (remember && answeredAgain()) return;

  ScanResult result;
  {
    std::lock_guard typing(typeMu_);
    // A resend that arrived while the first copy was still waiting or typing is answered
    // here: the answer is recorded before typeMu is released, so it is never typed twice.
    if (remember && answeredAgain()) return;
    // Not remembered, so the phone may send the same scan again once the window is answered.
    if (const auto& open = ctx_.Calls().DialogOpen; open && open()) {
      return writeJSON(res, 200, ToJson(refuseForWindow(phone, *sc)));
    }
    result = typeScan(phone, *sc, remember ? key : std::string());
    if (remember) rememberScan(key, result);
  }
  writeJSON(res, 200, ToJson(result));
}

void ScanService::rememberScan(const std::string& key, const ScanResult& result) {
  std::lock_guard lock(mu_);
  if (seen_.insert_or_assign(key, result).second) seenQ_.push_back(key);
  while (seenQ_.size() > kMaxSeen) {
    seen_.erase(seenQ_.front());
    stoppedKeys_.erase(seenQ_.front());
    seenQ_.pop_front();
  }
  // The file still lists the key as being typed; its log entry, saved already, holds the
  // answer until the next save of the file writes it there too.
  if (typingKey_ == key) {
    typingKey_.clear();
    typingAt_.clear();
  }
  ++idsGen_;
}

// Same scheme as the log's saves: serialised, each writing the memory as it is when it
// begins, and none when the newest memory is on disk already.
void ScanService::saveNewestIDs() {
  std::lock_guard save(idsSaveMu_);
  std::vector<ScanMemo> memos;
  std::string path;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (idsPath_.empty() || idsGen_ == idsSavedGen_) return;
    memos.reserve(seenQ_.size() + 1);
    for (const std::string& k : seenQ_) {
      if (k != typingKey_)
        memos.push_back({.Key = k, .Started = false, .At = {}, .Answer = seen_.at(k)});
    }
    if (!typingKey_.empty())
      memos.push_back({.Key = typingKey_, .Started = true, .At = typingAt_, .Answer = {}});
    path = idsPath_;
    gen = idsGen_;
  }
  if (auto err = WriteFileAtomic(path, EncodeScanIDs(memos), 0600)) {
    ctx_.WriteLog("saving the scan memory failed: %s", err->message.c_str());
    return;
  }
  idsSavedGen_ = gen;
}

void ScanService::LoadScanIDs(const std::string& path) {
  std::vector<ScanMemo> memos;
  bool broken = false;
  if (auto text = ReadFile(path, kMaxScanIDsFileBytes)) {
    auto read = DecodeScanIDs(*text);
    if (read) {
      memos = std::move(*read);
    } else {
      broken = true;
    }
  } else if (std::error_code ec;
             std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    broken = true;  // too large, not a regular file, a link, or unreadable
  }
  if (broken) {
    std::string aside = path + ".broken";
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
      ctx_.WriteLog("the scan memory %s is broken and could not be kept aside: %s", path.c_str(),
                    std::strerror(errno));
    } else {
      ctx_.WriteLog("the scan memory %s is broken: kept as %s; starting with an empty memory",
                    path.c_str(), aside.c_str());
    }
  }

  size_t stopped = 0;
  std::vector<LogEntry> entries = log_.Entries();
  {
    std::lock_guard lock(mu_);
    // The newest log entry of each key answers a scan that finished after the file's last save.
    std::unordered_map<std::string_view, const LogEntry*> logged;
    for (const LogEntry& e : entries)
      if (!e.Scan.empty()) logged[e.Scan] = &e;
    idsPath_ = path;
    seen_.clear();
    seenQ_.clear();
    stoppedKeys_.clear();
    typingKey_.clear();
    typingAt_.clear();
    for (ScanMemo& m : memos) {
      ScanResult answer = std::move(m.Answer);
      if (m.Started) {
        // Only the entry of this very scan: a phone may use an ID again once it is forgotten.
        auto it = logged.find(m.Key);
        const LogEntry* e =
            it == logged.end() || it->second->At.RFC3339() != m.At ? nullptr : it->second;
        if (e && e->Status == "typed") {
          answer = {.OK = true, .Reason = {}, .Message = {}, .Typed = e->Typed};
        } else if (e && (e->Status == "error" || e->Status == kCutOffStatus) &&
                   e->Error != kStoppedMessage) {
          answer = {.OK = false, .Reason = "blocked", .Message = e->Error, .Typed = {}};
        } else {
          answer = stoppedResult();
          stoppedKeys_.insert(m.Key);
          ++stopped;
        }
      }
      seen_[m.Key] = std::move(answer);
      seenQ_.push_back(m.Key);
    }
    // Written again at the next scan, with the answers found in the log.
    ++idsGen_;
  }
  if (stopped > 0) {
    ctx_.WriteLog(
        "%zu scans were being typed when Tallowin stopped; a resend of one is not typed again",
        stopped);
  }
}

Result<ScanResult> ScanService::TestScan(std::string code) {
  config::Phone phone;
  phone.Name = "Test from this " + std::string(kWords.Computer);
  ScanBody sc;
  sc.Code = std::move(code);
  std::lock_guard typing(typeMu_);
  // As for a phone's scan: keystrokes would land in our own window.
  if (const auto& open = ctx_.Calls().DialogOpen; open && open())
    return Fail("a Tallowin window is open: close it, then try again");
  return typeScan(phone, sc);
}

void ScanService::ClearLog() {
  saveNewestIDs();
  log_.Clear();
}

std::string ScanService::stopReason(std::chrono::steady_clock::time_point began) const {
  if (const auto& stopping = ctx_.Calls().Stopping; stopping && stopping())
    return std::string(kQuitStop);
  if (holds_.load() > 0) return windowStop();
  if (ctx_.Cfg().Get().settings.Paused) return pausedStop();
  // The schedule allows kMaxTypingTime; a system far slower than that is not waited for.
  if (std::chrono::steady_clock::now() - began > 2 * format::kMaxTypingTime)
    return std::string(kSlowStop);
  return {};
}

std::unique_lock<std::mutex> ScanService::HoldTyping() {
  ++holds_;
  std::unique_lock lock(typeMu_);
  --holds_;
  return lock;
}

}  // namespace tl::server
