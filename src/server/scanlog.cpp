#include "server/scanlog.h"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <array>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/file.h"
#include "base/strformat.h"
#include "base/utf8.h"
#include "base/wordtable.h"
#include "format/plan.h"
#include "server/scan.h"

namespace tl::server {

namespace {

// A double from the whole of `text`, read in the C locale whatever the user's is: ±HUGE_VAL
// when it is too large for one. Apple's C++ library has no floating-point from_chars.
double readDouble(const std::string& text) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c == static_cast<locale_t>(0)) return HUGE_VAL;  // no locale: not taken as a number
  return strtod_l(text.c_str(), nullptr, c);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

bool equalsFolded(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (ch != lower[i]) return false;
  }
  return true;
}

// Whether `text` reads in full as a decimal number: an optional sign, digits with an optional
// point and exponent, or inf, infinity or nan in any case. A value too large for a double is
// not a number a spreadsheet keeps; one too small is (it reads as 0).
bool isFloat(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // No NaN "(chars)" payload: it would let letters and brackets past the formula guard.
  if (equalsFolded(s, "inf") || equalsFolded(s, "infinity") || equalsFolded(s, "nan")) return true;
  size_t i = 0, digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  if (i != s.size()) return false;
  return !std::isinf(readDouble(std::string(s)));
}

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // A reader may trim leading white space; a byte that is not valid UTF-8 is none.
  utf8::Char first = utf8::Decode(f, 0);
  return first.Valid && utf8::IsSpace(first.Cp);
}

// "YYYY-MM-DD hh:mm:ss" of `t` in the system's local zone.
std::string csvTime(const Time& t) {
  std::string s = t.Local().RFC3339();  // YYYY-MM-DDThh:mm:ss[.f](Z|±hh:mm)
  if (s.size() < 19) return s;
  s.resize(19);
  s[10] = ' ';
  return s;
}

// Where a member of an entry is written.
enum class Presence {
  kAlways,       // in every form
  kUnlessEmpty,  // left out when empty
  kFileOnly,     // in the file only, and there left out when empty
};

struct LogField {
  std::string_view name;
  std::variant<Time LogEntry::*, std::string LogEntry::*, LogStatus LogEntry::*> member;
  Presence presence;
};

// The status words, both ways; the only place they are written.
constexpr std::pair<LogStatus, std::string_view> kStatusWords[] = {
    {LogStatus::kTyped, "typed"},
    {LogStatus::kPaused, "paused"},
    {LogStatus::kError, "error"},
    {LogStatus::kCutOff, "cut off"},
};

// The members of an entry in their JSON order; the only place their names are written.
constexpr std::array<LogField, 9> kLogFields{{
    {"at", &LogEntry::At, Presence::kAlways},
    {"code", &LogEntry::Code, Presence::kAlways},
    {"typed", &LogEntry::Typed, Presence::kAlways},
    {"format", &LogEntry::Format, Presence::kUnlessEmpty},
    {"phone", &LogEntry::Phone, Presence::kAlways},
    {"window", &LogEntry::Window, Presence::kUnlessEmpty},
    {"status", &LogEntry::Status, Presence::kAlways},
    {"error", &LogEntry::Error, Presence::kUnlessEmpty},
    // The key lets a restart tell which scans finished (see LoadScanIDs); the page never sees it.
    {"scan", &LogEntry::Scan, Presence::kFileOnly},
}};

json::Ordered encodeFields(const LogEntry& e, bool forFile) {
  json::Ordered j = json::Ordered::object();
  for (const LogField& f : kLogFields) {
    if (f.presence == Presence::kFileOnly && !forFile) continue;
    std::string key(f.name);
    if (const auto* at = std::get_if<Time LogEntry::*>(&f.member)) {
      j[key] = (e.**at).RFC3339();
      continue;
    }
    if (std::holds_alternative<LogStatus LogEntry::*>(f.member)) {
      j[key] = std::string(StatusWord(e));
      continue;
    }
    const std::string& text = e.*std::get<std::string LogEntry::*>(f.member);
    if (f.presence != Presence::kAlways && text.empty()) continue;
    j[key] = text;
  }
  return j;
}

std::string encodeEntry(const LogEntry& e) { return json::Dump(encodeFields(e, true)); }

}  // namespace

std::string_view ToString(LogStatus s) { return WordOf(kStatusWords, s); }

LogStatus LogStatusFrom(std::string_view word) {
  return ValueOf(kStatusWords, word).value_or(LogStatus::kUnknown);
}

std::string_view StatusWord(const LogEntry& e) {
  return e.Status == LogStatus::kUnknown ? std::string_view(e.StoredStatus) : ToString(e.Status);
}

json::Ordered FileJson(const LogEntry& e) { return encodeFields(e, true); }

json::Ordered ToJson(const LogEntry& e) { return encodeFields(e, false); }

Result<LogEntry> ReadLogEntry(const json::Json& v) {
  if (!v.is_object()) return Fail("bad log entry");
  LogEntry e;
  std::string status;
  json::Reader r(v);
  for (const LogField& f : kLogFields) {
    std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<decltype(member), LogStatus LogEntry::*>) {
            r.Get(f.name, status);
          } else {
            r.Get(f.name, e.*member);
          }
        },
        f.member);
  }
  if (!r.ok()) return Fail("bad log entry");
  // A word this program does not write is kept and shown as it is.
  e.Status = LogStatusFrom(status);
  if (e.Status == LogStatus::kUnknown) e.StoredStatus = std::move(status);
  if (e.Scan.size() > kMaxScanKeyBytes) e.Scan.clear();
  return e;
}

namespace {

std::string joinLog(const std::vector<std::string>& encoded) {
  if (encoded.empty()) return "null";
  size_t n = 2;
  for (const auto& e : encoded) n += e.size() + 1;
  std::string out;
  out.reserve(n);
  out.push_back('[');
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(encoded[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string EncodeLog(const std::vector<LogEntry>& entries) {
  std::vector<std::string> encoded;
  encoded.reserve(entries.size());
  for (const LogEntry& e : entries) encoded.push_back(encodeEntry(e));
  return joinLog(encoded);
}

namespace {

// Entries are flat records; the list keeps its newest entries while it is read.
const json::Limits kLogLimits{
    .maxDepth = 8, .maxMembers = 64, .maxElements = kMaxLogEntries, .maxValues = 200000};

void boundEntry(LogEntry& e) {
  e.Code = BoundText(std::move(e.Code), kMaxLogCodeBytes);
  e.Typed = BoundText(std::move(e.Typed), kMaxLogCodeBytes);
  e.Phone = BoundText(std::move(e.Phone), kMaxLogTextBytes);
  e.Window = BoundText(std::move(e.Window), kMaxLogTextBytes);
  e.Error = BoundText(std::move(e.Error), kMaxLogTextBytes);
  e.Format = BoundText(std::move(e.Format), kMaxFormatBytes);
  e.StoredStatus = BoundText(std::move(e.StoredStatus), kMaxLogTextBytes);
}

}  // namespace

std::string BoundText(std::string text, size_t maxBytes) {
  static constexpr std::string_view kEllipsis = "\u2026";
  if (text.size() <= maxBytes) return text;
  std::string out = format::CutUTF8(text, maxBytes - kEllipsis.size());
  out += "…";
  return out;
}

Result<std::vector<LogEntry>> DecodeLogStrict(std::string_view text) {
  auto v = json::ParseBounded(text, kLogLimits);
  if (!v) return std::unexpected(v.error().WithPrefix("bad scan log"));
  std::vector<LogEntry> out;
  if (v->value.is_null()) return out;
  if (!v->value.is_array()) return Fail("bad scan log: not a list");
  out.reserve(v->value.size());
  for (const json::Json& j : v->value) {
    if (auto e = ReadLogEntry(j)) {
      boundEntry(*e);
      out.push_back(std::move(*e));
    }
  }
  return out;
}

std::vector<LogEntry> DecodeLog(std::string_view text) {
  return DecodeLogStrict(text).value_or(std::vector<LogEntry>());
}

std::vector<LogEntry> loadLog(const std::string& path) {
  auto text = ReadFile(path, kMaxLogFileBytes);
  if (!text) return {};
  return DecodeLog(*text);
}

Result<void> saveLog(const std::string& path, const std::vector<LogEntry>& entries) {
  return WriteFileAtomic(path, EncodeLog(entries), 0600);
}

std::string csvSafe(std::string_view text) {
  if (text.empty()) return std::string();
  char c = text[0];
  bool risky = c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
  if (!risky || isFloat(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 1);
  out.push_back('\'');
  out.append(text);
  return out;
}

void CSVWriter::Write(const std::vector<std::string_view>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out_.push_back(',');
    std::string_view f = fields[i];
    if (!needsQuotes(f)) {
      out_.append(f);
      continue;
    }
    out_.push_back('"');
    for (char ch : f) {
      if (ch == '"') out_.push_back('"');
      out_.push_back(ch);
    }
    out_.push_back('"');
  }
  out_.push_back('\n');
}

std::string LogCSV(const std::vector<LogEntry>& entries) {
  std::string out = "\xEF\xBB\xBF";
  out.reserve(64 + entries.size() * 96);
  CSVWriter w(out);
  w.Write({"Time", "Code", "Typed", "Format", "Phone", "Window", "Status"});
  for (const LogEntry& e : entries) {
    std::string at = csvTime(e.At), code = csvSafe(e.Code), typed = csvSafe(e.Typed),
                format = csvSafe(e.Format), phone = csvSafe(e.Phone), window = csvSafe(e.Window);
    w.Write({at, code, typed, format, phone, window, StatusWord(e)});
  }
  return out;
}

ScanLog::ScanLog(std::function<void(const std::string&)> logLine) : logLine_(std::move(logLine)) {}

Result<std::optional<Unusable>> ScanLog::SetLogPath(const std::string& path) {
  std::vector<LogEntry> entries;
  std::optional<Unusable> unusable;
  if (!path.empty()) {
    DataFile file = TL_TRY(ReadDataFile(path, kMaxLogFileBytes));
    std::string reason = std::move(file.Unusable);
    if (file.Text) {
      auto read = DecodeLogStrict(*file.Text);
      if (read) {
        entries = std::move(*read);
      } else {
        reason = read.error().message;
      }
    }
    if (!reason.empty()) {
      std::string aside = TL_TRY(SetAsideUnusable(path, reason));
      unusable = Unusable{.Path = path, .Aside = aside, .Reason = reason};
      if (logLine_) {
        logLine_(StrFormat("the scan log %s could not be used (%s); kept as %s, started a new one",
                           path.c_str(), reason.c_str(), aside.c_str()));
      }
    }
  }
  std::vector<std::string> encoded;
  encoded.reserve(entries.size());
  for (const LogEntry& e : entries) encoded.push_back(encodeEntry(e));
  {
    MutexLock save(saveMu_);
    MutexLock lock(mu_);
    path_ = path;
    entries_ = std::move(entries);
    encoded_ = std::move(encoded);
    ++gen_;
    savedGen_ = gen_;                    // the file already holds what was just read from it
    if (unusable) savedGen_ = gen_ - 1;  // a new, empty log takes the place of the one set aside
  }
  if (unusable) saveNewest();
  return unusable;
}

void ScanLog::Add(LogEntry e) {
  append(std::move(e));
  (void)saveNewest();  // logged there
}

void ScanLog::AddUnsaved(LogEntry e) { append(std::move(e)); }

Result<void> ScanLog::Save() { return saveNewest(); }

void ScanLog::append(LogEntry e) {
  boundEntry(e);
  // Encoded once here, outside the lock, so a save only joins the encoded entries.
  std::string encoded = encodeEntry(e);
  {
    MutexLock lock(mu_);
    entries_.push_back(std::move(e));
    encoded_.push_back(std::move(encoded));
    if (entries_.size() > kMaxLogEntries) {
      auto drop = static_cast<ptrdiff_t>(entries_.size() - kMaxLogEntries);
      entries_.erase(entries_.begin(), entries_.begin() + drop);
      encoded_.erase(encoded_.begin(), encoded_.begin() + drop);
    }
    ++gen_;
  }
}

std::vector<LogEntry> ScanLog::Entries() const {
  MutexLock lock(mu_);
  return entries_;
}

void ScanLog::Clear() {
  {
    MutexLock lock(mu_);
    entries_.clear();
    encoded_.clear();
    ++gen_;
  }
  (void)saveNewest();  // logged there
}

// Holding saveMu_ for the whole save means two saves never share the ".tmp" file and an older
// snapshot is never renamed over a newer one. A save that finds the newest log already
// written does nothing.
Result<void> ScanLog::saveNewest() {
  Result<void> saved;
  {
    MutexLock save(saveMu_);
    std::string text, path;
    uint64_t gen;
    {
      MutexLock lock(mu_);
      if (path_.empty() || gen_ == savedGen_) return {};
      text = joinLog(encoded_);
      path = path_;
      gen = gen_;
    }
    saved = WriteFileAtomic(path, text, 0600);
    if (saved) savedGen_ = gen;
  }
  // Told with no lock held: the program log is a callback.
  if (!saved && logLine_) {
    logLine_(StrFormat("saving the scan log failed: %s", saved.error().message.c_str()));
  }
  return saved;
}

}  // namespace tl::server
