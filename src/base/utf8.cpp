#include "base/utf8.h"

namespace tl::utf8 {

namespace {

bool isScalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

}  // namespace

Char Decode(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  size_t len;
  char32_t cp;
  // The range of the second byte depends on the lead byte: that alone rules out the
  // overlong forms, the surrogates and everything above U+10FFFF (Unicode's table of
  // well-formed byte sequences).
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (i + len > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return {};
  for (size_t k = 1; k < len; ++k) {
    unsigned char c = byte(i + k);
    if (k > 1 && (c < 0x80 || c > 0xBF)) return {};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len, true};
}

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

bool IsSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace tl::utf8
