// The CSV download of the scan log, whose fields a phone controls (code, typed text, name,
// format). Input: the first byte separates the fields that follow. Each field must come back
// from the CSV as written, code, typed text, phone and window through csvSafe.

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/gcc_restrict.h"
#include "fuzz.h"
#include "server/scanlog.h"

namespace {

using Record = std::vector<std::string>;

// An independent reader of the writer's CSV (RFC 4180 with LF record ends): the records, or
// none when the text is not well formed.
std::optional<std::vector<Record>> readCSV(std::string_view s) {
  std::vector<Record> out;
  size_t i = 0;
  while (i < s.size()) {
    Record rec;
    while (true) {
      std::string field;
      if (i < s.size() && s[i] == '"') {
        ++i;
        while (true) {
          if (i >= s.size()) return std::nullopt;
          if (s[i] == '"') {
            if (i + 1 < s.size() && s[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          field.push_back(s[i++]);
        }
      } else {
        while (i < s.size() && s[i] != ',' && s[i] != '\n') {
          if (s[i] == '"' || s[i] == '\r') return std::nullopt;  // would have been quoted
          field.push_back(s[i++]);
        }
      }
      rec.push_back(std::move(field));
      if (i >= s.size()) return std::nullopt;  // every record ends with a line feed
      if (s[i] == '\n') {
        ++i;
        break;
      }
      if (s[i] != ',') return std::nullopt;
      ++i;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

bool risky(std::string_view t) {
  return !t.empty() &&
         (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@' || t[0] == '\t' || t[0] == '\r');
}

// An independent reading of "a decimal number": what strtod (in the "C" locale, which the
// fuzzer keeps) takes in full, less what it takes beyond plain decimals (leading white space,
// hexadecimal floats, a NaN's payload) and less values too large for a double.
bool decimalNumber(std::string_view t) {
  if (t.empty() || std::isspace(static_cast<unsigned char>(t[0]))) return false;
  if (t.find_first_of("xX(") != std::string_view::npos) return false;
  std::string text(t);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;  // also when it holds a NUL
  return !(errno == ERANGE && std::isinf(d));
}

void checkSafe(std::string_view t) {
  std::string safe = tl::server::csvSafe(t);
  if (risky(t) && !decimalNumber(t)) {
    // g++ 12 -O3 warns falsely of an overlapping copy here (base/gcc_restrict.h).
    TL_GCC_FALSE_RESTRICT_BEGIN
    FUZZ_CHECK(safe == "'" + std::string(t), safe);
    TL_GCC_FALSE_RESTRICT_END
  } else {
    FUZZ_CHECK(safe == t, safe);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = tl::fuzz::Text(data, size);
  if (in.empty()) return 0;
  char sep = in[0];
  in.remove_prefix(1);
  std::vector<std::string> fields;
  while (true) {
    size_t at = in.find(sep);
    fields.emplace_back(in.substr(0, at));
    if (at == std::string_view::npos) break;
    in.remove_prefix(at + 1);
  }

  for (const auto& f : fields) checkSafe(f);

  std::string out;
  tl::server::CSVWriter w(out);
  std::vector<std::string_view> views(fields.begin(), fields.end());
  w.Write(views);
  w.Write({"after"});
  auto back = readCSV(out);
  FUZZ_CHECK(back.has_value(), out);
  FUZZ_CHECK(back->size() == 2 && (*back)[0] == fields && (*back)[1] == Record{"after"}, out);

  // The same texts as log entries, seven fields to an entry.
  std::vector<tl::server::LogEntry> entries;
  for (size_t i = 0; i < fields.size(); i += 7) {
    auto field = [&](size_t k) { return i + k < fields.size() ? fields[i + k] : std::string(); };
    tl::server::LogEntry e;
    e.At = tl::Time::FromUnix(1741940813 + static_cast<int64_t>(field(0).size()) * 86399, 0, 3600);
    e.Code = field(1);
    e.Typed = field(2);
    e.Format = field(3);
    e.Phone = field(4);
    e.Window = field(5);
    e.Status = tl::server::LogStatusFrom(field(6));
    if (e.Status == tl::server::LogStatus::kUnknown) e.StoredStatus = field(6);
    e.Error = field(0);
    entries.push_back(std::move(e));
  }
  std::string csv = tl::server::LogCSV(entries);
  FUZZ_CHECK(csv.starts_with("\xEF\xBB\xBF"), "no byte order mark");
  auto rows = readCSV(std::string_view(csv).substr(3));
  FUZZ_CHECK(rows.has_value(), csv);
  FUZZ_CHECK(rows->size() == entries.size() + 1, csv);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Record& r = (*rows)[i + 1];
    const auto& e = entries[i];
    FUZZ_CHECK(r.size() == 7, csv);
    FUZZ_CHECK(r[0].size() == 19, r[0]);  // "YYYY-MM-DD hh:mm:ss"
    FUZZ_CHECK(r[1] == tl::server::csvSafe(e.Code) && r[2] == tl::server::csvSafe(e.Typed) &&
                   (r[3] == e.Format || r[3] == tl::server::csvSafe(e.Format)) &&
                   r[4] == tl::server::csvSafe(e.Phone) && r[5] == tl::server::csvSafe(e.Window) &&
                   r[6] == StatusWord(e),
               csv);
  }
  return 0;
}
