#include "sys/layout.h"

#include <algorithm>

namespace tl::sys {

namespace {

bool typable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFD && c <= 0x10FFFF;
}

// Whether `a` is the better key for one character than `b`.
bool better(const KeyStroke& a, const KeyStroke& b) {
  if (a.Shift != b.Shift) return !a.Shift;
  return a.Code < b.Code;
}

}  // namespace

KeyMap::KeyMap(std::span<const LayoutKey> table) {
  for (const LayoutKey& k : table) {
    if (k.Dead || (k.Mods & ~ModShift) != 0 || !typable(k.Char)) continue;
    KeyStroke key{k.Code, (k.Mods & ModShift) != 0};
    if (k.Char < 0x80) {
      std::optional<KeyStroke>& slot = ascii_[k.Char];
      if (!slot || better(key, *slot)) slot = key;
    } else {
      other_.emplace_back(k.Char, key);
    }
  }
  // Best key first within each character, then one entry per character.
  std::sort(other_.begin(), other_.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : better(a.second, b.second);
  });
  other_.erase(std::unique(other_.begin(), other_.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               other_.end());
}

std::optional<KeyStroke> KeyMap::Find(char32_t c) const {
  if (c < 0x80) return ascii_[c];
  auto it = std::lower_bound(other_.begin(), other_.end(), c,
                             [](const auto& e, char32_t v) { return e.first < v; });
  if (it == other_.end() || it->first != c) return std::nullopt;
  return it->second;
}

size_t KeyMap::Size() const {
  size_t n = other_.size();
  for (const auto& k : ascii_) n += k.has_value();
  return n;
}

}  // namespace tl::sys
