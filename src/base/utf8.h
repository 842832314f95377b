#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as every part of the program reads it: one decoder, so a byte that one part drops or
// replaces is never read as a character by another.
namespace tl::utf8 {

// The character that stands for a byte that is not part of valid UTF-8.
inline constexpr char32_t kReplacement = 0xFFFD;

// One character read from UTF-8 text.
struct Char {
  char32_t Cp = kReplacement;  // the code point; kReplacement for an invalid byte
  size_t Len = 1;              // the bytes it takes: 1 to 4, and 1 for an invalid byte
  bool Valid = false;          // false: the byte at this position starts no valid character
  bool operator==(const Char&) const = default;
};

// The character at byte `i` of `s` (i < s.size()). Only well-formed UTF-8 is read as a
// character: an overlong form, a surrogate (U+D800-U+DFFF), a code point above U+10FFFF, a
// stray continuation byte, a byte that never starts a character (C0, C1, F5-FF) and a
// sequence cut short by the end of `s` or by a byte that does not continue it are not. Such a
// byte is one invalid character of length 1, so the next byte is decoded afresh and every
// bad byte stands for one U+FFFD. A literal U+FFFD in the text is valid (3 bytes).
[[nodiscard]] inline Char Decode(std::string_view s, size_t i);

// The code point at byte `i` of `s` as Decode reads it (U+FFFD for an invalid byte), with
// `i` moved past it. `i` must be below s.size().
[[nodiscard]] char32_t Next(std::string_view s, size_t& i);

// Whether every byte of `s` is part of a valid character (the empty text is valid).
[[nodiscard]] bool IsValid(std::string_view s);

// Appends the UTF-8 form of `cp`, 1 to 4 bytes; a surrogate or a value above U+10FFFF
// appends U+FFFD instead.
void Append(std::string& out, char32_t cp);

// Appends the UTF-16 form of `cp`: one unit, or a surrogate pair above U+FFFF; a surrogate
// or a value above U+10FFFF appends U+FFFD instead.
void AppendUTF16(std::u16string& out, char32_t cp);

// Whether `cp` has the Unicode White_Space property: U+0009-U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] inline bool IsSpace(char32_t cp);

// Decode and IsSpace are defined here so the loops over every character of a scan inline them.

inline Char Decode(std::string_view s, size_t i) {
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

inline bool IsSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace tl::utf8
