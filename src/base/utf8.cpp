#include "base/utf8.h"

namespace tl::utf8 {

namespace {

bool isScalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

}  // namespace

char32_t Next(std::string_view s, size_t& i) {
  Char c = Decode(s, i);
  i += c.Len;
  return c.Cp;
}

bool IsValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Char c = Decode(s, i);
    if (!c.Valid) return false;
    i += c.Len;
  }
  return true;
}

void Append(std::string& out, char32_t cp) {
  if (!isScalar(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUTF16(std::u16string& out, char32_t cp) {
  if (!isScalar(cp)) cp = kReplacement;
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
    return;
  }
  cp -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (cp >> 10));
  out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
}

}  // namespace tl::utf8
