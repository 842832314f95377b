#pragma once

// Layout tables for the tests, written from the layouts' PC key positions and keyed by the
// macOS virtual key codes of the same physical keys. A combining accent in a row marks a
// dead key (its cell carries the spacing accent, as a system may report it); U+FFFF marks a
// key that types nothing at that level.
#include <string>
#include <vector>

#include "sys/layout.h"

namespace tl::sys::fixtures {

// The physical rows, left to right.
inline const std::vector<uint16_t> RowE = {50, 18, 19, 20, 21, 23, 22, 26, 28, 25, 29, 27, 24};
inline const std::vector<uint16_t> RowD = {12, 13, 14, 15, 17, 16, 32, 34, 31, 35, 33, 30};
inline const std::vector<uint16_t> RowC = {0, 1, 2, 3, 5, 4, 38, 40, 37, 41, 39};
inline const std::vector<uint16_t> RowB = {6, 7, 8, 9, 11, 45, 46, 43, 47, 44};
inline constexpr uint16_t KeyBackslash = 42;  // ANSI backslash; the ISO key left of Return
inline constexpr uint16_t KeyISO = 10;        // the ISO key right of the left Shift
inline constexpr uint16_t KeySpace = 49;

// One row of keys at one modifier level.
struct Level {
  std::vector<uint16_t> codes;
  uint8_t mods;
  std::u32string chars;  // one per code
};

inline char32_t spacing(char32_t combining) {
  switch (combining) {
    case U'\u0300': return U'`';
    case U'\u0301': return U'\u00B4';
    case U'\u0302': return U'^';
    case U'\u0303': return U'~';
    case U'\u0308': return U'\u00A8';
  }
  return 0;
}

inline std::vector<LayoutKey> build(const std::vector<Level>& levels) {
  std::vector<LayoutKey> out;
  for (const Level& l : levels) {
    for (size_t i = 0; i < l.codes.size() && i < l.chars.size(); ++i) {
      char32_t c = l.chars[i];
      if (c == U'\uFFFF') continue;
      if (char32_t s = spacing(c)) out.push_back({l.codes[i], l.mods, true, s});
      else out.push_back({l.codes[i], l.mods, false, c});
    }
  }
  return out;
}

// The layouts are tables, one keyboard row per line.
// clang-format off
inline std::vector<LayoutKey> US() {
  return build({
      {RowE, 0, U"`1234567890-="}, {RowE, ModShift, U"~!@#$%^&*()_+"},
      {RowD, 0, U"qwertyuiop[]"},  {RowD, ModShift, U"QWERTYUIOP{}"},
      {RowC, 0, U"asdfghjkl;'"},   {RowC, ModShift, U"ASDFGHJKL:\""},
      {RowB, 0, U"zxcvbnm,./"},    {RowB, ModShift, U"ZXCVBNM<>?"},
      {{KeyBackslash, KeySpace}, 0, U"\\ "}, {{KeyBackslash, KeySpace}, ModShift, U"| "},
  });
}

inline std::vector<LayoutKey> UK() {
  return build({
      {RowE, 0, U"`1234567890-="}, {RowE, ModShift, U"¬!\"£$%^&*()_+"},
      {RowE, ModOption, U"¦\uFFFF\uFFFF\uFFFF€"},
      {RowD, 0, U"qwertyuiop[]"},  {RowD, ModShift, U"QWERTYUIOP{}"},
      {RowD, ModOption, U"\uFFFF\uFFFFé\uFFFF\uFFFF\uFFFFúíó"},
      {RowC, 0, U"asdfghjkl;'"},   {RowC, ModShift, U"ASDFGHJKL:@"},
      {RowC, ModOption, U"á"},
      {RowB, 0, U"zxcvbnm,./"},    {RowB, ModShift, U"ZXCVBNM<>?"},
      {{KeyBackslash, KeyISO, KeySpace}, 0, U"#\\ "},
      {{KeyBackslash, KeyISO, KeySpace}, ModShift, U"~| "},
  });
}

inline std::vector<LayoutKey> French() {
  return build({
      {RowE, 0, U"²&é\"'(-è_çà)="}, {RowE, ModShift, U"\uFFFF1234567890°+"},
      {RowE, ModOption, U"\uFFFF\uFFFF\u0303#{[|\u0300\\^@]}"},
      {RowD, 0, U"azertyuiop\u0302$"}, {RowD, ModShift, U"AZERTYUIOP\u0308£"},
      {RowD, ModOption, U"\uFFFF\uFFFF€\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF¤"},
      {RowC, 0, U"qsdfghjklmù"},   {RowC, ModShift, U"QSDFGHJKLM%"},
      {RowB, 0, U"wxcvbn,;:!"},    {RowB, ModShift, U"WXCVBN?./§"},
      {{KeyBackslash, KeyISO, KeySpace}, 0, U"*< "},
      {{KeyBackslash, KeyISO, KeySpace}, ModShift, U"µ> "},
  });
}

inline std::vector<LayoutKey> German() {
  return build({
      {RowE, 0, U"\u03021234567890ß\u0301"}, {RowE, ModShift, U"°!\"§$%&/()=?\u0300"},
      {RowE, ModOption, U"\uFFFF\uFFFF²³\uFFFF\uFFFF\uFFFF{[]}\\"},
      {RowD, 0, U"qwertzuiopü+"},  {RowD, ModShift, U"QWERTZUIOPÜ*"},
      {RowD, ModOption, U"@\uFFFF€\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF~"},
      {RowC, 0, U"asdfghjklöä"},   {RowC, ModShift, U"ASDFGHJKLÖÄ"},
      {RowB, 0, U"yxcvbnm,.-"},    {RowB, ModShift, U"YXCVBNM;:_"},
      {RowB, ModOption, U"\uFFFF\uFFFF\uFFFF\uFFFF\uFFFF\uFFFFµ"},
      {{KeyBackslash, KeyISO, KeySpace}, 0, U"#< "},
      {{KeyBackslash, KeyISO, KeySpace}, ModShift, U"'> "},
      {{KeyISO}, ModOption, U"|"},
  });
}

inline std::vector<LayoutKey> Dvorak() {
  return build({
      {RowE, 0, U"`1234567890[]"}, {RowE, ModShift, U"~!@#$%^&*(){}"},
      {RowD, 0, U"',.pyfgcrl/="},  {RowD, ModShift, U"\"<>PYFGCRL?+"},
      {RowC, 0, U"aoeuidhtns-"},   {RowC, ModShift, U"AOEUIDHTNS_"},
      {RowB, 0, U";qjkxbmwvz"},    {RowB, ModShift, U":QJKXBMWVZ"},
      {{KeyBackslash, KeySpace}, 0, U"\\ "}, {{KeyBackslash, KeySpace}, ModShift, U"| "},
  });
}

// US International: the grave, quote and Shift-6 keys are dead; accents come with AltGr.
inline std::vector<LayoutKey> USInternational() {
  return build({
      {RowE, 0, U"\u03001234567890-="}, {RowE, ModShift, U"\u0303!@#$%\u0302&*()_+"},
      {RowE, ModOption, U"\uFFFF¡²³¤€¼½¾‘’¥×"},
      {RowD, 0, U"qwertyuiop[]"},  {RowD, ModShift, U"QWERTYUIOP{}"},
      {RowD, ModOption, U"äåé®þüúíóö«»"},
      {RowC, 0, U"asdfghjkl;\u0301"}, {RowC, ModShift, U"ASDFGHJKL:\u0308"},
      {RowC, ModOption, U"áßð\uFFFF\uFFFF\uFFFF\uFFFF\uFFFFø¶´"},
      {RowB, 0, U"zxcvbnm,./"},    {RowB, ModShift, U"ZXCVBNM<>?"},
      {RowB, ModOption, U"æ\uFFFF©\uFFFF\uFFFFñµç\uFFFF¿"},
      {{KeyBackslash, KeySpace}, 0, U"\\ "}, {{KeyBackslash, KeySpace}, ModShift, U"| "},
      {{KeyBackslash}, ModOption, U"¬"},
  });
}

// clang-format on

}  // namespace tl::sys::fixtures
