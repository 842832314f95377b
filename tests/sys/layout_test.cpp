#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "layout_fixtures.h"
#include "sys/layout.h"

namespace tl::sys {
namespace {

using fixtures::KeyBackslash;
using fixtures::KeyISO;
using fixtures::KeySpace;

struct Want {
  char32_t c;
  std::optional<KeyStroke> key;  // nullopt: the Unicode event
};

constexpr std::optional<KeyStroke> plain(uint16_t code) { return KeyStroke{code, false}; }
constexpr std::optional<KeyStroke> shift(uint16_t code) { return KeyStroke{code, true}; }
constexpr std::optional<KeyStroke> none = std::nullopt;

std::string show(const std::optional<KeyStroke>& k) {
  if (!k) return "unicode";
  return "key " + std::to_string(k->Code) + (k->Shift ? " +shift" : "");
}

void check(const char* name, const std::vector<LayoutKey>& table, const std::vector<Want>& wants) {
  KeyMap map(table);
  for (const Want& w : wants) {
    EXPECT_EQ(show(map.Find(w.c)), show(w.key))
        << name << ": U+" << std::hex << static_cast<unsigned>(w.c);
  }
}

// The expected keys are tables, one layout row per line.
// clang-format off
TEST(KeyMap, US) {
  check("us", fixtures::US(),
        {{U'a', plain(0)}, {U'A', shift(0)}, {U'z', plain(6)}, {U'q', plain(12)},
         {U'1', plain(18)}, {U'0', plain(29)}, {U'!', shift(18)}, {U'@', shift(19)},
         {U'#', shift(20)}, {U'"', shift(39)}, {U'\'', plain(39)}, {U'`', plain(50)},
         {U'~', shift(50)}, {U'\\', plain(KeyBackslash)}, {U'|', shift(KeyBackslash)},
         {U' ', plain(KeySpace)}, {U'é', none}, {U'€', none}, {U'£', none}, {U'日', none}});
}

TEST(KeyMap, UK) {
  check("uk", fixtures::UK(),
        {{U'"', shift(19)}, {U'@', shift(39)}, {U'£', shift(20)}, {U'#', plain(KeyBackslash)},
         {U'~', shift(KeyBackslash)}, {U'\\', plain(KeyISO)}, {U'|', shift(KeyISO)},
         {U'¬', shift(50)}, {U'2', plain(19)},
         // AltGr only.
         {U'€', none}, {U'é', none}, {U'á', none}, {U'¦', none}});
}

TEST(KeyMap, FrenchAZERTY) {
  check("fr", fixtures::French(),
        {// Letters moved from their QWERTY places.
         {U'a', plain(12)}, {U'q', plain(0)}, {U'z', plain(13)}, {U'w', plain(6)},
         {U'm', plain(41)}, {U'M', shift(41)},
         // Digits need Shift; the unshifted row gives symbols and accented letters.
         {U'1', shift(18)}, {U'0', shift(29)}, {U'&', plain(18)}, {U'é', plain(19)},
         {U'è', plain(26)}, {U'ç', plain(25)}, {U'à', plain(29)}, {U'ù', plain(39)},
         {U'²', plain(50)}, {U'°', shift(27)}, {U'$', plain(30)}, {U'£', shift(30)},
         {U'%', shift(39)}, {U'µ', shift(KeyBackslash)}, {U'*', plain(KeyBackslash)},
         {U'!', plain(44)}, {U'§', shift(44)}, {U'.', shift(43)}, {U';', plain(43)},
         {U'<', plain(KeyISO)}, {U'>', shift(KeyISO)},
         // No key without AltGr, only dead keys, or no key at all.
         {U'@', none}, {U'#', none}, {U'€', none}, {U'{', none}, {U'\\', none},
         {U'^', none}, {U'¨', none}, {U'~', none}, {U'`', none}, {U'É', none}});
}

TEST(KeyMap, GermanQWERTZ) {
  check("de", fixtures::German(),
        {{U'z', plain(16)}, {U'y', plain(6)}, {U'Z', shift(16)}, {U'ß', plain(27)},
         {U'?', shift(27)}, {U'ü', plain(33)}, {U'Ü', shift(33)}, {U'ö', plain(41)},
         {U'Ä', shift(39)}, {U'"', shift(19)}, {U'§', shift(20)}, {U'&', shift(22)},
         {U'/', shift(26)}, {U'=', shift(29)}, {U'°', shift(50)}, {U'#', plain(KeyBackslash)},
         {U'\'', shift(KeyBackslash)}, {U'<', plain(KeyISO)}, {U'-', plain(44)},
         {U'_', shift(44)}, {U'+', plain(30)}, {U'*', shift(30)},
         {U'@', none}, {U'€', none}, {U'|', none}, {U'{', none}, {U'~', none}, {U'µ', none},
         {U'^', none}, {U'´', none}, {U'`', none}});
}

TEST(KeyMap, Dvorak) {
  check("dvorak", fixtures::Dvorak(),
        {{U'a', plain(0)}, {U'o', plain(1)}, {U'e', plain(2)}, {U's', plain(41)},
         {U'\'', plain(12)}, {U'"', shift(12)}, {U',', plain(13)}, {U'<', shift(13)},
         {U'p', plain(15)}, {U'P', shift(15)}, {U';', plain(6)}, {U':', shift(6)},
         {U'z', plain(44)}, {U'-', plain(39)}, {U'[', plain(27)}, {U'/', plain(33)},
         {U'?', shift(33)}, {U'=', plain(30)}, {U'1', plain(18)}, {U'é', none}});
}

TEST(KeyMap, USInternationalNeverUsesDeadKeys) {
  check("us-intl", fixtures::USInternational(),
        {{U'a', plain(0)}, {U'6', plain(22)}, {U'&', shift(26)}, {U'"', none}, {U'\'', none},
         {U'`', none}, {U'~', none}, {U'^', none}, {U'´', none}, {U'¨', none},
         {U'é', none}, {U'ß', none}, {U'¡', none}, {U'ñ', none}, {U'@', shift(19)},
         {U';', plain(41)}, {U':', shift(41)}});
}

TEST(KeyMap, ChoiceAmongKeysAndModifiers) {
  std::vector<LayoutKey> table = {
      {20, ModShift, false, U'x'},              // Shift loses to a plain key...
      {30, 0, false, U'x'},                     // ...even one with a higher code
      {25, 0, false, U'x'},                     // the lowest code among plain ones
      {7, ModShift, false, U'é'},  {5, ModShift, false, U'é'},
      {9, 0, true, U'^'},          {11, ModShift, false, U'^'},  // a real key beats a dead one
      {3, 0, true, U'`'},                                        // only dead: none
      {1, ModOption, false, U'ø'}, {2, ModCommand, false, U'π'},
      {4, ModControl, false, U'ω'}, {6, ModShift | ModOption, false, U'Ø'},
      {8, ModShift | ModControl, false, U'Ω'},
      {40, 0, false, U'\r'}, {41, 0, false, 0x7F}, {42, 0, false, 0x85},
      {43, 0, false, 0xD800}, {44, 0, false, 0xFFFD}, {45, 0, false, 0x110000},
      {46, 0, false, 0},  // a key that types nothing
      {47, 0, false, U'😀'}, {48, ModShift, false, U'日'},
  };
  check("rules", table,
        {{U'x', plain(25)}, {U'é', shift(5)}, {U'^', shift(11)}, {U'`', none}, {U'ø', none},
         {U'π', none}, {U'ω', none}, {U'Ø', none}, {U'Ω', none}, {U'\r', none},
         {0x7F, none}, {0x85, none}, {0xD800, none}, {0xFFFD, none}, {0x110000, none},
         {0, none}, {U'😀', plain(47)}, {U'日', shift(48)}});
  EXPECT_EQ(KeyMap(table).Size(), 5u);
  EXPECT_EQ(KeyMap().Find(U'a'), std::nullopt);
  EXPECT_EQ(KeyMap().Size(), 0u);
}

TEST(KeyMap, EveryFixtureTypesItsLettersAndDigitsOnce) {
  // Each letter and digit of these layouts has exactly one key: a wrong fixture or a lost
  // entry shows as a missing character or a count that differs.
  struct Case {
    const char* name;
    std::vector<LayoutKey> table;
    size_t size;
  };
  for (const Case& c : {Case{"us", fixtures::US(), 95}, Case{"uk", fixtures::UK(), 97},
                        Case{"fr", fixtures::French(), 94}, Case{"de", fixtures::German(), 94},
                        Case{"dvorak", fixtures::Dvorak(), 95},
                        Case{"us-intl", fixtures::USInternational(), 90}}) {
    KeyMap map(c.table);
    for (char32_t ch = U'a'; ch <= U'z'; ++ch) {
      EXPECT_TRUE(map.Find(ch) && !map.Find(ch)->Shift) << c.name << " " << char(ch);
      EXPECT_TRUE(map.Find(ch - 32) && map.Find(ch - 32)->Shift) << c.name << " " << char(ch - 32);
    }
    for (char32_t ch = U'0'; ch <= U'9'; ++ch) EXPECT_TRUE(map.Find(ch)) << c.name << " " << char(ch);
    EXPECT_EQ(map.Size(), c.size) << c.name;
  }
}

}  // namespace
}  // namespace tl::sys
// clang-format on
