#include "format/plan.h"

namespace tl::format {
namespace {

constexpr char32_t replacement = 0xFFFD;

// One decoded character: its code point and the number of bytes it took.
struct Decoded {
  char32_t cp;
  size_t len;
};

// Decodes the character at s[i]. A byte that does not start a valid sequence (stray
// continuation, overlong form, surrogate, beyond U+10FFFF, cut short) is one U+FFFD of
// length 1, so the bytes after it are decoded afresh.
Decoded decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {replacement, 1};
  }
  if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return {replacement, 1};
  for (size_t k = 1; k < n; ++k) {
    if (k > 1 && (b(i + k) < 0x80 || b(i + k) > 0xBF)) return {replacement, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, n};
}

// Whether s is valid UTF-8. A literal U+FFFD is valid; only a decoding failure is not.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    if (d.cp == replacement && d.len == 1) return false;
    i += d.len;
  }
  return true;
}

// The C0 and C1 controls, DEL and U+FFFD. A C1 control reaching an application is at best
// an unknown key and at worst a terminal escape (U+009B is CSI).
bool dropped(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == replacement;
}

// Characters that change how the text around them is shown while showing nothing
// themselves: the bidirectional marks, embeddings, overrides and isolates, and the line and
// paragraph separators, with which a name can make a dialog read words nobody wrote.
bool hidden(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

template <typename Drop>
std::string filter(std::string_view text, Drop drop) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode(text, i);
    if (!drop(d.cp)) out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

// The Unicode White_Space property.
bool whiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trimWhiteSpace(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    if (!whiteSpace(d.cp)) {
      if (begin == s.size()) begin = i;
      end = i + d.len;
    }
    i += d.len;
  }
  if (begin >= end) return {};
  return s.substr(begin, end - begin);
}

}  // namespace

MaybeError Validate(std::string_view code, const Steps& steps) {
  if (code.size() > MaxCodeBytes) return Error("code too long");
  if (!validUTF8(code)) return Error("code is not UTF-8");
  if (steps.size() > MaxSteps) return Error("too many steps");
  size_t text = 0;
  for (const Step& s : steps) {
    if (s.T == "tab" || s.T == "enter") continue;
    if (s.T != "text") return Error("unknown step " + s.T);
    if (!validUTF8(s.V)) return Error("text is not UTF-8");
    text += s.V.size();
  }
  if (text > MaxTextBytes) return Error("text too long");
  return std::nullopt;
}

std::string stripControl(std::string_view text) { return filter(text, dropped); }

std::string ReplaceGroupSeparators(std::string_view text, std::string_view with) {
  std::string out;
  if (with.empty()) return std::string(text);
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\x1d') {
      out += with;
    } else {
      out += c;
    }
  }
  return out;
}

void ReplaceGroupSeparators(std::string& code, Steps& steps, std::string_view with) {
  if (with.empty()) return;
  code = ReplaceGroupSeparators(code, with);
  for (auto& s : steps) {
    if (s.T == "text") s.V = ReplaceGroupSeparators(s.V, with);
  }
}

std::string Clean(std::string_view code) { return std::string(trimWhiteSpace(stripControl(code))); }

std::string CleanLabel(std::string_view text) {
  return std::string(
      trimWhiteSpace(filter(text, [](char32_t cp) { return dropped(cp) || hidden(cp); })));
}

std::string CutUTF8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

Steps Plan(std::string_view code, const Steps& steps) {
  Steps plan;
  for (const Step& s : steps) {
    if (s.T == "text") {
      std::string text = stripControl(s.V);
      if (text.empty()) continue;
      if (!plan.empty() && plan.back().T == "text") {
        plan.back().V += text;
      } else {
        plan.push_back({"text", std::move(text)});
      }
    } else if (s.T == "tab" || s.T == "enter") {
      plan.push_back({s.T, {}});
    }
  }
  if (!plan.empty()) return plan;
  std::string c = Clean(code);
  if (!c.empty()) plan.push_back({"text", std::move(c)});
  return plan;
}

std::string Preview(const Steps& plan) {
  std::string out;
  for (const Step& s : plan) {
    if (s.T == "text") {
      out += s.V;
    } else if (s.T == "enter") {
      out += " \u23CE";
    } else if (s.T == "tab") {
      out += " \u21E5 ";
    }
  }
  return std::string(trimWhiteSpace(out));
}

Result<Step> ReadStep(const json::Json& v) {
  Step s;
  json::Reader r(v);
  r.Get("t", s.T).Get("v", s.V);
  if (!r.ok()) return Fail("bad step");
  return s;
}

Result<Steps> ReadSteps(const json::Json& v) {
  Steps steps;
  if (v.is_null()) return steps;
  if (!v.is_array()) return Fail("bad step");
  steps.reserve(v.size());
  for (const json::Json& e : v) {
    Result<Step> s = ReadStep(e);
    if (!s) return std::unexpected(s.error());
    steps.push_back(std::move(*s));
  }
  return steps;
}

json::Json ToJson(const Step& s) {
  json::Json j = {{"t", s.T}};
  if (!s.V.empty()) j["v"] = s.V;
  return j;
}

}  // namespace tl::format
