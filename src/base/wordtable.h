#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tl {

// An enum's words on the wire and in stored files live in one table of {value, word} pairs,
// read both ways through these two, so the two directions cannot drift apart.

// The word of `value`, or `otherwise` when the table has none.
template <class E, size_t N>
[[nodiscard]] constexpr std::string_view WordOf(const std::pair<E, std::string_view> (&table)[N],
                                                E value, std::string_view otherwise = {}) {
  for (const auto& entry : table)
    if (entry.first == value) return entry.second;
  return otherwise;
}

// The value whose word is exactly `word`, or none.
template <class E, size_t N>
[[nodiscard]] constexpr std::optional<E> ValueOf(const std::pair<E, std::string_view> (&table)[N],
                                                 std::string_view word) {
  for (const auto& entry : table)
    if (entry.second == word) return entry.first;
  return std::nullopt;
}

}  // namespace tl
