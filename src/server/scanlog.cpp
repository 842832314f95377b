#include "server/scanlog.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <variant>

#include "base/file.h"
#include "base/strformat.h"
#include "server/scan.h"

namespace tl::server {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Underscores may stand only between digits, or between a 0x prefix and a digit.
bool underscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'x' || lower(s[1]) == 'o' || lower(s[1]) == 'b')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && isHex(s[i]))) {
      saw = '0';
    } else if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Whether `s` (no underscores, no sign) is a decimal or hexadecimal float literal in full.
bool floatSyntax(std::string_view s) {
  size_t i = 0;
  bool hex = s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x';
  if (hex) i = 2;
  auto digit = hex ? isHex : isDigit;
  size_t digits = 0;
  for (; i < s.size() && digit(s[i]); ++i) ++digits;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && digit(s[i]); ++i) ++digits;
  }
  if (digits == 0) return false;
  char expMark = hex ? 'p' : 'e';
  if (i == s.size()) return !hex;  // a hexadecimal mantissa needs its exponent
  if (lower(s[i]) != expMark) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t expDigits = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) ++expDigits;
  return expDigits > 0 && i == s.size();
}

// The first character of `s` is Unicode white space (invalid UTF-8 is not).
bool startsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  char32_t cp;
  if (b(0) < 0x80) {
    cp = b(0);
  } else if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2 && (b(1) & 0xC0) == 0x80) {
    cp = (b(0) & 0x1Fu) << 6 | (b(1) & 0x3Fu);
  } else if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3 && (b(1) & 0xC0) == 0x80 &&
             (b(2) & 0xC0) == 0x80) {
    cp = (b(0) & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
  } else {
    return false;  // no white space lies above U+FFFF
  }
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return startsWithSpace(f);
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

std::vector<LogEntry> DecodeLog(std::string_view text) {
  std::vector<LogEntry> out;
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return out;
  size_t skip = v->size() > kMaxLogEntries ? v->size() - kMaxLogEntries : 0;
  out.reserve(v->size() - skip);
  for (size_t i = skip; i < v->size(); ++i) {
    if (auto e = ReadLogEntry((*v)[i])) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<LogEntry> loadLog(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return {};
  return DecodeLog(*text);
}

MaybeError saveLog(const std::string& path, const std::vector<LogEntry>& entries) {
  return WriteFileAtomic(path, EncodeLog(entries), 0600);
}

bool isFloat(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return false;
  std::string_view unsignedPart = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  if (equalFold(unsignedPart, "inf") || equalFold(unsignedPart, "infinity")) return true;
  if (equalFold(s, "nan")) return true;
  if (s.find('_') != std::string_view::npos && !underscoresOK(s)) return false;
  std::string plain;
  plain.reserve(s.size());
  for (char c : s)
    if (c != '_') plain.push_back(c);
  std::string_view body = plain;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (!floatSyntax(body)) return false;
  // The syntax is that of strtod (in the "C" locale, which a program that never calls
  // setlocale keeps), so it only has to tell us about overflow.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(plain.c_str(), &end);
  return !(errno == ERANGE && std::isinf(d));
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

void ScanLog::SetLogPath(const std::string& path) {
  auto entries = loadLog(path);
  std::vector<std::string> encoded;
  encoded.reserve(entries.size());
  for (const LogEntry& e : entries) encoded.push_back(encodeEntry(e));
  std::lock_guard save(saveMu_);
  std::lock_guard lock(mu_);
  path_ = path;
  entries_ = std::move(entries);
  encoded_ = std::move(encoded);
  ++gen_;
  savedGen_ = gen_;  // the file already holds what was just read from it
}

void ScanLog::Add(LogEntry e) {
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
  saveNewest();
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
  saveNewest();
}

// Holding saveMu_ for the whole save means two saves never share the ".tmp" file and an older
// snapshot is never renamed over a newer one. A save that finds the newest log already
// written does nothing.
void ScanLog::saveNewest() {
  std::lock_guard save(saveMu_);
  std::string text, path;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (path_.empty() || gen_ == savedGen_) return;
    text = joinLog(encoded_);
    path = path_;
    gen = gen_;
  }
  if (auto err = WriteFileAtomic(path, text, 0600)) {
    if (logLine_) logLine_(StrFormat("saving the scan log failed: %s", err->message.c_str()));
    return;
  }
  savedGen_ = gen;
}

}  // namespace tl::server
