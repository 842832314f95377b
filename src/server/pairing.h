#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tl::server {

// At most this many phones are paired at a time.
inline constexpr size_t kMaxPhones = 10;
// The most bytes of a pairing request body that are read; the rest is ignored.
inline constexpr size_t kPairBodyLimit = 8192;
// The longest display name, in code points.
inline constexpr size_t kMaxNameChars = 40;

// A display name from free text: C0 and C1 control characters, DEL, U+FFFD, bytes that are
// not valid UTF-8, the bidirectional controls and the line and paragraph separators dropped
// (format::CleanLabel), white space trimmed at both ends, then the first 40 code points
// (white space left at the cut stays); "Phone" when nothing remains.
[[nodiscard]] std::string cleanName(std::string_view text);

}  // namespace tl::server
