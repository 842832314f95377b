#include "server/scanlog.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <utility>
#include <variant>

#include "base/file.h"
#include "base/strformat.h"
#include "base/utf8.h"
#include "format/plan.h"
#include "server/scan.h"

namespace tl::server {

namespace {

// Whether a decimal literal that from_chars found out of range is too large rather than too
// small: its leading significant digit stands for a positive power of ten.
bool tooLarge(std::string_view s) {
  size_t expAt = s.find_first_of("eE");
  std::string_view digits = s.substr(0, expAt);
  long long exp = 0;
  if (expAt != std::string_view::npos) {
    std::string_view e = s.substr(expAt + 1);
    bool negative = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
    if (std::from_chars(e.data(), e.data() + e.size(), exp).ec != std::errc()) {
      exp = 1LL << 40;  // beyond long long: far beyond any double either way
    }
    if (negative) exp = -exp;
  }
  size_t point = std::min(digits.find('.'), digits.size());
  size_t lead = digits.find_first_not_of("0.");
  if (lead == std::string_view::npos) return false;  // zero
  auto power = lead < point ? static_cast<long long>(point - lead - 1)
                            : -static_cast<long long>(lead - point);
  return power + exp > 0;
}

// Whether `text` reads in full as a decimal number: an optional sign, digits with an optional
// point and exponent, or inf, infinity or nan in any case. A value too large for a double is
// not a number a spreadsheet keeps; one too small is (it reads as 0).
bool isFloat(std::string_view text) {
  std::string_view s = text;
  // from_chars takes a minus but no plus: one sign of either kind is taken here, so a second
  // one is refused.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  // A NaN's "(chars)" payload would let letters and brackets past the formula guard.
  if (s.find('(') != std::string_view::npos) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return false;
  return ec == std::errc() || (ec == std::errc::result_out_of_range && !tooLarge(s));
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
  std::variant<Time LogEntry::*, std::string LogEntry::*> member;
  Presence presence;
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
    const std::string& text = e.*std::get<std::string LogEntry::*>(f.member);
    if (f.presence != Presence::kAlways && text.empty()) continue;
    j[key] = text;
  }
  return j;
}

std::string encodeEntry(const LogEntry& e) { return json::Dump(encodeFields(e, true)); }

}  // namespace

json::Ordered FileJson(const LogEntry& e) { return encodeFields(e, true); }

json::Ordered ToJson(const LogEntry& e) { return encodeFields(e, false); }

Result<LogEntry> ReadLogEntry(const json::Json& v) {
  if (!v.is_object()) return Fail("bad log entry");
  LogEntry e;
  json::Reader r(v);
  for (const LogField& f : kLogFields)
    std::visit([&](auto member) { r.Get(f.name, e.*member); }, f.member);
  if (!r.ok()) return Fail("bad log entry");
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
  e.Status = BoundText(std::move(e.Status), kMaxLogTextBytes);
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

MaybeError saveLog(const std::string& path, const std::vector<LogEntry>& entries) {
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
    w.Write({at, code, typed, format, phone, window, e.Status});
  }
  return out;
}

ScanLog::ScanLog(std::function<void(const std::string&)> logLine) : logLine_(std::move(logLine)) {}

Result<std::optional<Unusable>> ScanLog::SetLogPath(const std::string& path) {
  std::vector<LogEntry> entries;
  std::optional<Unusable> unusable;
  if (!path.empty()) {
    std::string reason;
    if (auto text = ReadFile(path, kMaxLogFileBytes)) {
      auto read = DecodeLogStrict(*text);
      if (read) {
        entries = std::move(*read);
      } else {
        reason = read.error().message;
      }
    } else if (CannotRead(text.error())) {
      return std::unexpected(text.error().WithPrefix(path));
    } else if (!IsAbsent(text.error())) {
      reason = text.error().message;
    }
    if (!reason.empty()) {
      auto aside = SetAside(path);
      if (!aside) {
        return std::unexpected(
            aside.error().WithPrefix(path + " cannot be used (" + reason + ") nor kept"));
      }
      unusable = Unusable{.Path = path, .Aside = *aside, .Reason = reason};
      if (logLine_) {
        logLine_(StrFormat("the scan log %s could not be used (%s); kept as %s, started a new one",
                           path.c_str(), reason.c_str(), aside->c_str()));
      }
    }
  }
  std::vector<std::string> encoded;
  encoded.reserve(entries.size());
  for (const LogEntry& e : entries) encoded.push_back(encodeEntry(e));
  {
    std::lock_guard save(saveMu_);
    std::lock_guard lock(mu_);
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

MaybeError ScanLog::Save() { return saveNewest(); }

void ScanLog::append(LogEntry e) {
  boundEntry(e);
  // Encoded once here, outside the lock, so a save only joins the encoded entries.
  std::string encoded = encodeEntry(e);
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  return entries_;
}

void ScanLog::Clear() {
  {
    std::lock_guard lock(mu_);
    entries_.clear();
    encoded_.clear();
    ++gen_;
  }
  (void)saveNewest();  // logged there
}

// Holding saveMu_ for the whole save means two saves never share the ".tmp" file and an older
// snapshot is never renamed over a newer one. A save that finds the newest log already
// written does nothing.
MaybeError ScanLog::saveNewest() {
  std::lock_guard save(saveMu_);
  std::string text, path;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (path_.empty() || gen_ == savedGen_) return std::nullopt;
    text = joinLog(encoded_);
    path = path_;
    gen = gen_;
  }
  if (auto err = WriteFileAtomic(path, text, 0600)) {
    if (logLine_) logLine_(StrFormat("saving the scan log failed: %s", err->message.c_str()));
    return err;
  }
  savedGen_ = gen;
  return std::nullopt;
}

}  // namespace tl::server
