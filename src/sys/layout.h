#pragma once

// The keyboard layout as the typer sees it: which real key, with or without Shift, gives a
// character. Portable; each back end reads its system's layout into a table of LayoutKey.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tl::sys {

// Modifier keys held for one cell of a layout table, as bits of LayoutKey::Mods.
inline constexpr uint8_t ModShift = 1;
inline constexpr uint8_t ModOption = 2;  // Option on macOS, AltGr (the third level) on Linux
inline constexpr uint8_t ModCommand = 4;
inline constexpr uint8_t ModControl = 8;

// One cell of a layout table: what the key `Code` gives while the modifiers `Mods` are held.
struct LayoutKey {
  uint16_t Code = 0;  // the system's key code (macOS virtual key code; X key code)
  uint8_t Mods = 0;   // Mod* bits
  bool Dead = false;  // a dead key: it types nothing itself and changes the next key
  char32_t Char = 0;  // the one character it types; 0 when none or more than one

  bool operator==(const LayoutKey&) const = default;
};

// How one character is typed as a real key: the key, and whether Shift is held around it.
struct KeyStroke {
  uint16_t Code = 0;
  bool Shift = false;

  bool operator==(const KeyStroke&) const = default;
};

// The characters of one layout that a key gives with no modifier or with Shift alone, each
// with the key to type it by. Never a dead key, and never Option/AltGr, Command or Control:
// those combinations are shortcuts in some applications, so their characters are left to the
// typer's Unicode event. Immutable once built; safe to share between threads.
class KeyMap {
 public:
  // An empty map: every character goes by the Unicode event.
  KeyMap() = default;
  // Builds the map from a layout table in any order. Where several keys give a character,
  // the key without Shift wins, then the lowest key code. Cells for control characters
  // (below U+0020, U+007F to U+009F), surrogates, U+FFFD and values above U+10FFFF are
  // ignored: those are never typed as keys.
  explicit KeyMap(std::span<const LayoutKey> table);

  // The key that types `c`, or nullopt when the layout has none (the Unicode event then).
  [[nodiscard]] std::optional<KeyStroke> Find(char32_t c) const;
  // The number of characters the map types as keys.
  [[nodiscard]] size_t Size() const;

 private:
  // Printable ASCII by character, the rest sorted for a binary search.
  std::array<std::optional<KeyStroke>, 128> ascii_{};
  std::vector<std::pair<char32_t, KeyStroke>> other_;
};

}  // namespace tl::sys
