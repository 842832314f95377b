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
[[nodiscard]] Char Decode(std::string_view s, size_t i);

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
[[nodiscard]] bool IsSpace(char32_t cp);

}  // namespace tl::utf8
