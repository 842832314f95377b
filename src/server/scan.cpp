#include "server/scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "base/product.h"
#include "base/strformat.h"
#include "base/words.h"
#include "base/wordtable.h"
#include "server/server.h"
#include "server/journal.h"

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

namespace {

// One table for both ways, so the words on the wire and in scanids.json cannot drift apart.
constexpr std::pair<Refusal, std::string_view> kRefusalWords[] = {
    {Refusal::kNone, ""},
    {Refusal::kPaused, "paused"},
    {Refusal::kEmpty, "empty"},
    {Refusal::kBlocked, "blocked"},
};

}  // namespace

std::string_view ToString(Refusal r) { return WordOf(kRefusalWords, r, "blocked"); }

std::optional<Refusal> RefusalFrom(std::string_view word) { return ValueOf(kRefusalWords, word); }

json::Ordered ToJson(const ScanResult& r) {
  json::Ordered j;
  j["ok"] = r.OK;
  if (r.Reason != Refusal::kNone) j["reason"] = std::string(ToString(r.Reason));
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
  return {.OK = false,
          .Reason = Refusal::kBlocked,
          .Message = std::string(kStoppedMessage),
          .Typed = {}};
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
  // Flat records in one list, of which only the newest kMaxSeen keys count (room is left for
  // a key written more than once).
  static const json::Limits kLimits{
      .maxDepth = 8, .maxMembers = 64, .maxElements = 4 * kMaxSeen, .maxValues = 100000};
  auto parsed = json::ParseBounded(text, kLimits);
  if (!parsed) return bad();
  const json::Json* v = &parsed->value;
  std::vector<ScanMemo> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return bad();
  for (const json::Json& e : *v) {
    if (!e.is_object()) return bad();
    ScanMemo m;
    std::string reason;
    json::Reader r(e);
    r.Get("key", m.Key)
        .Get("started", m.Started)
        .Get("at", m.At)
        .Get("ok", m.Answer.OK)
        .Get("reason", reason)
        .Get("message", m.Answer.Message)
        .Get("typed", m.Answer.Typed);
    if (!r.ok() || m.Key.empty() || m.Key.size() > kMaxScanKeyBytes) return bad();
    // Only the words this program writes: an answer it cannot give again is no answer.
    auto refusal = RefusalFrom(reason);
    if (!refusal) return bad();
    m.Answer.Reason = *refusal;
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
  entry.Status = LogStatus::kError;
  entry.Error = message;
  log_.Add(std::move(entry));
  return {.OK = false, .Reason = Refusal::kBlocked, .Message = message, .Typed = {}};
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
    entry.Status = LogStatus::kPaused;
    log_.Add(std::move(entry));
    return {.OK = false, .Reason = Refusal::kPaused, .Message = pausedMessage(), .Typed = {}};
  }

  // Refused before anything is typed or marked started: logged, so the user sees why.
  auto refuse = [&](std::string message) -> ScanResult {
    entry.Status = LogStatus::kError;
    entry.Error = message;
    log_.Add(std::move(entry));
    return {.OK = false, .Reason = Refusal::kBlocked, .Message = std::move(message), .Typed = {}};
  };
  // The limits hold for what is typed: a separator's text can make a code 16 times longer.
  Result<format::Steps> planned = format::PlanScan(sc.Code, sc.Steps, cfg.settings.GroupSeparator);
  if (!planned) return refuse(std::string(kTooLongMessage));
  format::Steps plan = std::move(*planned);
  if (plan.empty())
    return {.OK = false, .Reason = Refusal::kEmpty, .Message = "The scan was empty.", .Typed = {}};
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
  entry.Window = ctx_.Sys().Foreground();

  // On disk before the first key: should the program stop before the log entry below is
  // saved, a resend after the restart is refused instead of typed a second time. A failed
  // save is logged and the scan typed all the same; a full disk must not stop the scanning.
  if (!key.empty()) {
    MutexLock lock(mu_);
    typingKey_ = key;
    typingAt_ = entry.At.RFC3339();
    ++idsGen_;
  }
  // The journal's record holds the request time too, so that a replay after a crash is
  // refused although config.json may not have it yet.
  bool started =
      (key.empty() && phone.ID.empty()) || journalStarted(phone, key, entry.At.RFC3339());
  if (!started && !key.empty()) (void)saveNewestIDs();  // logged there

  const auto& typer = ctx_.In().Typer;
  Result<format::Progress> typed =
      typer ? typer->TypeUntil(plan, cfg.settings.KeyDelayMs, [&] { return stopReason(began); })
            : Result<format::Progress>(Fail("no keyboard output on this computer"));
  // Bounded here, so the log entry, the answer and its memory in scanids.json agree.
  entry.Typed = BoundText(format::Preview(plan), kMaxLogCodeBytes);

  if (!typed) {
    std::string message = BoundText(typed.error().message, kMaxAnswerMessageBytes);
    entry.Status = LogStatus::kError;
    entry.Error = message;
    log_.Add(std::move(entry));
    return {.OK = false, .Reason = Refusal::kBlocked, .Message = message, .Typed = {}};
  }
  // Part of it went out: a failure every phone shows, never "typed". The entry shows what was
  // typed, and the window the rest would have gone to next to the first one.
  if (!typed->Whole) {
    std::string message = BoundText(format::StoppedMessage(*typed), kMaxAnswerMessageBytes);
    entry.Typed = BoundText(format::Preview(format::Head(plan, typed->Count)), kMaxLogCodeBytes);
    if (!typed->Window.empty()) {
      entry.Window = (entry.Window.empty() ? std::string("?") : entry.Window) + " \u2192 " +
                     format::CutUTF8(format::CleanLabel(typed->Window), 256);
    }
    entry.Status = LogStatus::kCutOff;
    entry.Error = message;
    ctx_.WriteLog("a scan from %s stopped after %zu of %zu keystrokes: %s", phone.Name.c_str(),
                  typed->Count, format::Keystrokes(plan), typed->Why.c_str());
    log_.Add(std::move(entry));
    return {.OK = false, .Reason = Refusal::kBlocked, .Message = message, .Typed = {}};
  }

  std::string today = at.Date();
  Result<void> saved;
  config::Usage usage;
  int64_t phoneScans = 0;
  auto countIn = [&](config::File& f) {
    if (f.usage.Day != today) {
      f.usage.Day = today;
      f.usage.Scans = 0;
    }
    ++f.usage.Scans;
    ++f.usage.Total;
    auto it = std::ranges::find(f.Phones, phone.ID, &config::Phone::ID);
    if (it != f.Phones.end()) phoneScans = ++it->Scans;
    usage = f.usage;
  };
  ScanResult result{.OK = true, .Reason = {}, .Message = {}, .Typed = entry.Typed};
  entry.Status = LogStatus::kTyped;
  if (journalOpen()) {
    // The "done" record carries the entry and the counts; the files get them with their
    // next saves, so the answer waits for one flush.
    config::Store::Ticket counted = ctx_.Cfg().Change(countIn);
    log_.AddUnsaved(entry);
    if (!journalDone(phone, entry, usage, phoneScans)) {
      (void)log_.Save();  // logged there
      saved = ctx_.Cfg().Wait(counted);
    }
    if (!saved) ctx_.WriteLog("saving the configuration failed: %s", saved.error().message.c_str());
    return result;
  }
  auto count = [&] { saved = ctx_.Cfg().Update(countIn); };
  // The counts and the log entry go to two files: flushed side by side, the answer waits for
  // one flush instead of two in a row. Without a thread to spare they go one after the other.
  std::thread counter;
  try {
    counter = std::thread(count);
  } catch (const std::system_error&) {
    count();
  }

  log_.Add(std::move(entry));
  if (counter.joinable()) counter.join();
  if (!saved) ctx_.WriteLog("saving the configuration failed: %s", saved.error().message.c_str());
  return result;
}

void ScanService::scan(http::Request&, http::Response& res, const config::Phone& phone,
                       const std::string& body) {
  auto refuse = [&](const std::string& msg) { writeJSON(res, 400, json::Json{{"error", msg}}); };
  auto sc = readScanBody(body);
  if (!sc) return refuse(sc.error().message);
  if (sc->ID.size() > kMaxScanIDBytes) return refuse("bad request");
  if (auto valid = format::Validate(sc->Code, sc->Steps); !valid) {
    return refuse(valid.error().message);
  }

  std::string key = phone.ID + "/" + sc->ID;
  bool remember = !sc->ID.empty();
  // Answers from the memory when the key is there. The first resend of a scan that was being
  // typed when the program stopped is also logged, so the user sees which line to check.
  auto answeredAgain = [&]() -> bool {
    ScanResult again;
    bool first = false;
    {
      MutexLock lock(mu_);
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
      entry.Status = LogStatus::kError;
      entry.Error = again.Message;
      entry.Scan = key;
      log_.Add(std::move(entry));
      // The file then knows the answer too, so a later restart neither asks nor logs again.
      (void)saveNewestIDs();  // logged there
    }
    writeJSON(res, 200, ToJson(again));
    return true;
  };
  if (remember && answeredAgain()) return;

  ScanResult result;
  {
    MutexLock typing(typeMu_);
    // A resend that arrived while the first copy was still waiting or typing is answered
    // here: the answer is recorded before typeMu is released, so it is never typed twice.
    if (remember && answeredAgain()) return;
    // Not remembered, so the phone may send the same scan again once the window is answered.
    if (DialogsOpen()) return writeJSON(res, 200, ToJson(refuseForWindow(phone, *sc)));
    result = typeScan(phone, *sc, remember ? key : std::string());
    if (remember) rememberScan(key, result);
  }
  writeJSON(res, 200, ToJson(result));
}

void ScanService::rememberScan(const std::string& key, const ScanResult& result) {
  MutexLock lock(mu_);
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
bool ScanService::saveNewestIDs() {
  Result<void> saved;
  {
    MutexLock save(idsSaveMu_);
    std::vector<ScanMemo> memos;
    std::string path;
    uint64_t gen;
    {
      MutexLock lock(mu_);
      if (idsPath_.empty() || idsGen_ == idsSavedGen_) return true;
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
    saved = WriteFileAtomic(path, EncodeScanIDs(memos), 0600);
    if (saved) idsSavedGen_ = gen;
  }
  // Told with no lock held: the program log is a callback.
  if (!saved) ctx_.WriteLog("saving the scan memory failed: %s", saved.error().message.c_str());
  return saved.has_value();
}

namespace {

// The answer a log entry records for its scan, as scan() gave it.
ScanResult loggedAnswer(const LogEntry& e) {
  if (e.Status == LogStatus::kTyped)
    return {.OK = true, .Reason = {}, .Message = {}, .Typed = e.Typed};
  if (e.Status == LogStatus::kPaused)
    return {.OK = false, .Reason = Refusal::kPaused, .Message = pausedMessage(), .Typed = {}};
  return {.OK = false, .Reason = Refusal::kBlocked, .Message = e.Error, .Typed = {}};
}

// The memory as the log's entries give it: the newest kMaxSeen keys, oldest first, each
// with its newest entry's outcome.
std::vector<ScanMemo> memosFromLog(const std::vector<LogEntry>& entries) {
  std::vector<ScanMemo> out;
  std::unordered_set<std::string_view> keys;
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < kMaxSeen; ++it) {
    if (it->Scan.empty() || !keys.insert(it->Scan).second) continue;
    out.push_back({.Key = it->Scan, .Started = false, .At = {}, .Answer = loggedAnswer(*it)});
  }
  std::ranges::reverse(out);
  return out;
}

}  // namespace

Result<std::optional<Unusable>> ScanService::LoadScanIDs(const std::string& path) {
  std::vector<ScanMemo> memos;
  std::optional<Unusable> unusable;
  bool fromLog = false;
  DataFile file = TL_TRY(ReadDataFile(path, kMaxScanIDsFileBytes));
  std::string reason = std::move(file.Unusable);
  if (file.Text) {
    auto read = DecodeScanIDs(*file.Text);
    if (read) {
      memos = std::move(*read);
    } else {
      reason = read.error().message;
    }
  } else if (reason.empty()) {
    fromLog = true;  // absent
  }
  if (!reason.empty()) {
    std::string aside = TL_TRY(SetAsideUnusable(path, reason));
    unusable = Unusable{.Path = path, .Aside = aside, .Reason = reason};
    fromLog = true;
  }
  // Without the file the log still knows which scans were answered: a resend of one must
  // not be typed a second time.
  if (fromLog) memos = memosFromLog(log_.Entries());
  if (unusable) {
    ctx_.WriteLog(
        "the scan memory %s could not be used (%s): kept as %s; rebuilt from the scan log "
        "(%zu scans)",
        path.c_str(), reason.c_str(), unusable->Aside.c_str(), memos.size());
  }

  size_t stopped = 0;
  std::vector<LogEntry> entries = log_.Entries();
  {
    MutexLock lock(mu_);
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
        if (e && e->Status == LogStatus::kTyped) {
          answer = {.OK = true, .Reason = {}, .Message = {}, .Typed = e->Typed};
        } else if (e && (e->Status == LogStatus::kError || e->Status == LogStatus::kCutOff) &&
                   e->Error != kStoppedMessage) {
          answer = {.OK = false, .Reason = Refusal::kBlocked, .Message = e->Error, .Typed = {}};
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
  // A memory rebuilt from the log goes to disk at once, in place of the one set aside.
  if (fromLog && !memos.empty()) saveNewestIDs();
  return unusable;
}

Result<ScanResult> ScanService::TestScan(std::string code) {
  config::Phone phone;
  phone.Name = "Test from this " + std::string(kWords.Computer);
  ScanBody sc;
  sc.Code = std::move(code);
  MutexLock typing(typeMu_);
  // As for a phone's scan: keystrokes would land in our own window.
  if (DialogsOpen()) return Fail("a Tallowin window is open: close it, then try again");
  return typeScan(phone, sc);
}

void ScanService::ClearLog() {
  {
    // The journal's entries would come back at the next start otherwise.
    MutexLock j(journalMu_);
    if (journal_.IsOpen()) compactLocked();
  }
  flushJournalLines();
  (void)saveNewestIDs();  // logged there
  log_.Clear();
}

std::string ScanService::stopReason(std::chrono::steady_clock::time_point began) const {
  if (cancelled_.load()) return std::string(kQuitStop);
  if (ctx_.Prog().Stopping()) return std::string(kQuitStop);
  if (holds_.load() > 0) return windowStop();
  if (ctx_.Cfg().GetSettings().Paused) return pausedStop();
  // The schedule allows kMaxTypingTime; a system far slower than that is not waited for.
  if (std::chrono::steady_clock::now() - began > 2 * format::kMaxTypingTime)
    return std::string(kSlowStop);
  return {};
}

// The hold outlives the call that made it, which the analysis cannot follow.
ScanService::TypingHold::TypingHold(ScanService& s) NO_THREAD_SAFETY_ANALYSIS : s_(s) {
  ++s_.holds_;
  s_.typeMu_.lock();
  --s_.holds_;
}

ScanService::TypingHold::~TypingHold() NO_THREAD_SAFETY_ANALYSIS { s_.typeMu_.unlock(); }

ScanService::WindowMark::WindowMark(ScanService& s) : s_(s) {
  // Under the typing lock: every scan after this sees the window open.
  auto typing = s_.HoldTyping();
  ++s_.windows_;
}

// ---- the scan journal ----

namespace {

void putTime(json::Ordered& j, const config::Phone& phone) {
  j["phone"] = phone.ID;
  j["lastTime"] = phone.LastTime;
  j["lastSeen"] = phone.LastSeen.RFC3339();
}

}  // namespace

bool ScanService::journalOpen() {
  MutexLock j(journalMu_);
  return journal_.IsOpen();
}

bool ScanService::journalStarted(const config::Phone& phone, const std::string& key,
                                 const std::string& at) {
  json::Ordered rec = json::Ordered::object();
  if (!key.empty()) {
    rec["started"] = key;
    rec["at"] = at;
  }
  if (!phone.ID.empty()) putTime(rec, phone);
  bool appended;
  {
    MutexLock j(journalMu_);
    appended = appendLocked(rec, phone);
  }
  flushJournalLines();
  return appended;
}

bool ScanService::journalDone(const config::Phone& phone, const LogEntry& entry,
                              const config::Usage& usage, int64_t phoneScans) {
  json::Ordered rec = json::Ordered::object();
  rec["entry"] = FileJson(entry);
  // The counts as they are after this scan, not an increment: folding a record twice (a
  // crash after a compaction's saves, before the journal was emptied) counts it once.
  rec["usage"] = {{"day", usage.Day}, {"scans", usage.Scans}, {"total", usage.Total}};
  if (!phone.ID.empty()) {
    putTime(rec, phone);
    rec["phoneScans"] = phoneScans;
  }
  bool appended;
  {
    MutexLock j(journalMu_);
    appended = appendLocked(rec, phone);
    if (appended && journal_.Records() % kJournalCompactEvery == 0) compactLocked();
  }
  flushJournalLines();
  return appended;
}

void ScanService::flushJournalLines() {
  std::vector<std::string> lines;
  {
    MutexLock j(journalMu_);
    lines.swap(journalLines_);
  }
  for (const std::string& line : lines) ctx_.WriteLog("%s", line.c_str());
}

bool ScanService::appendLocked(const json::Ordered& rec, const config::Phone& phone) {
  if (!journal_.IsOpen()) return false;
  if (auto appended = journal_.Append(rec); !appended) {
    journalLines_.push_back("writing the scan journal failed: " + appended.error().message);
    return false;
  }
  noteRecorded(phone);
  return true;
}

void ScanService::noteRecorded(const config::Phone& phone) {
  if (phone.ID.empty()) return;
  MutexLock lock(mu_);
  int64_t& t = recorded_[phone.ID];
  t = std::max(t, phone.LastTime);
}

bool ScanService::TimeRecorded(const std::string& phoneID, int64_t time) {
  MutexLock lock(mu_);
  auto it = recorded_.find(phoneID);
  return it != recorded_.end() && it->second >= time;
}

// Every record appended so far is in memory already (the counts, the log entry, the key being
// typed), so the newest saves of the three files hold them all.
void ScanService::compactLocked() {
  Result<void> cfgSaved = ctx_.Cfg().Wait(ctx_.Cfg().Change([](config::File&) {}));
  if (!cfgSaved) {
    journalLines_.push_back("saving the configuration failed: " + cfgSaved.error().message);
  }
  bool ids = saveNewestIDs();             // logged there
  bool log = log_.Save().has_value();     // logged there
  if (!cfgSaved || !ids || !log) return;  // the journal keeps them; the next compaction tries again
  if (auto cleared = journal_.Clear(); !cleared)
    journalLines_.push_back("emptying the scan journal failed: " + cleared.error().message);
}

bool ScanService::foldJournal(const std::vector<json::Json>& records, const std::string& idsPath) {
  if (records.empty()) return true;
  std::vector<LogEntry> logged = log_.Entries();
  std::vector<ScanMemo> started;
  Result<void> cfgSaved = ctx_.Cfg().Update([&](config::File& f) {
    for (const json::Json& rec : records) {
      json::Reader r(rec);
      std::string id, lastSeen;
      int64_t lastTime = 0, phoneScans = 0;
      r.Get("phone", id).Get("lastTime", lastTime).Get("lastSeen", lastSeen);
      r.Get("phoneScans", phoneScans);
      if (!r.ok()) continue;
      auto phone = std::ranges::find(f.Phones, id, &config::Phone::ID);
      if (!id.empty() && phone != f.Phones.end()) {
        // Only ever later: a record older than the file's own save changes nothing.
        if (lastTime > phone->LastTime) {
          phone->LastTime = lastTime;
          if (auto seen = Time::ParseRFC3339(lastSeen)) phone->LastSeen = *seen;
        }
        phone->Scans = std::max(phone->Scans, phoneScans);
      }
      if (const json::Json* u = r.Find("usage")) {
        config::Usage usage;
        json::Reader ur(*u);
        ur.Get("day", usage.Day).Get("scans", usage.Scans).Get("total", usage.Total);
        if (ur.ok() && usage.Total > f.usage.Total) f.usage = usage;
      }
    }
  });
  if (!cfgSaved) {
    journalLines_.push_back("saving the configuration failed: " + cfgSaved.error().message);
  }

  for (const json::Json& rec : records) {
    json::Reader r(rec);
    std::string key, at;
    r.Get("started", key).Get("at", at);
    if (r.ok() && !key.empty() && key.size() <= kMaxScanKeyBytes && at.size() <= 64)
      started.push_back({.Key = key, .Started = true, .At = at, .Answer = {}});
    const json::Json* e = r.Find("entry");
    if (e == nullptr) continue;
    auto entry = ReadLogEntry(*e);
    // Already there when a compaction saved the log but was stopped before emptying the
    // journal.
    if (entry && std::ranges::find(logged, *entry) == logged.end()) {
      log_.AddUnsaved(*entry);
      logged.push_back(std::move(*entry));
    }
  }
  bool logSaved = log_.Save().has_value();  // logged there

  bool idsSaved = true;
  if (!started.empty()) {
    // Added after the file's records, so LoadScanIDs reads each key's newest state and
    // answers it from the log when its entry is there.
    std::vector<ScanMemo> memos;
    if (auto text = ReadFile(idsPath, kMaxScanIDsFileBytes)) {
      auto read = DecodeScanIDs(*text);
      if (read) {
        memos = std::move(*read);
      } else {
        idsSaved = false;  // LoadScanIDs keeps the broken file aside
      }
    } else if (!IsAbsent(text.error())) {
      idsSaved = false;  // there but unreadable now: never replaced by the records alone
    }
    if (idsSaved) {
      memos.insert(memos.end(), started.begin(), started.end());
      if (auto written = WriteFileAtomic(idsPath, EncodeScanIDs(memos), 0600); !written) {
        journalLines_.push_back("saving the scan memory failed: " + written.error().message);
        idsSaved = false;
      }
    }
  }
  return cfgSaved && logSaved && idsSaved;
}

Result<std::optional<Unusable>> ScanService::OpenJournal(const std::string& journalPath,
                                                         const std::string& idsPath) {
  Result<std::optional<Unusable>> opened;
  {
    MutexLock j(journalMu_);
    opened = openJournalLocked(journalPath, idsPath);
  }
  flushJournalLines();
  return opened;
}

Result<std::optional<Unusable>> ScanService::openJournalLocked(const std::string& journalPath,
                                                               const std::string& idsPath) {
  std::optional<Unusable> unusable;
  // An error may read later: the file is neither kept nor replaced.
  DataFile file = TL_TRY(ReadDataFile(journalPath, kMaxJournalBytes));
  std::vector<json::Json> records =
      file.Text ? Journal::Decode(*file.Text) : std::vector<json::Json>{};
  if (!file.Unusable.empty()) {
    std::string aside = TL_TRY(SetAsideUnusable(journalPath, file.Unusable));
    journalLines_.push_back(StrFormat("the scan journal %s cannot be used (%s): kept as %s",
                                      journalPath.c_str(), file.Unusable.c_str(), aside.c_str()));
    unusable = Unusable{.Path = journalPath, .Aside = aside, .Reason = file.Unusable};
  }
  bool folded = foldJournal(records, idsPath);
  if (auto journalOpened = journal_.Open(journalPath); !journalOpened) {
    journalLines_.push_back("the scan journal cannot be opened: " + journalOpened.error().message +
                            "; scans save their files instead");
    return unusable;
  }
  // Kept when a file could not be saved: the next compaction writes them.
  if (folded) {
    if (auto cleared = journal_.Clear(); !cleared)
      journalLines_.push_back("emptying the scan journal failed: " + cleared.error().message);
  }
  return unusable;
}

}  // namespace tl::server
