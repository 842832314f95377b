#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace tl {

// The whole content of a file. Error: the failing call and its errno text.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Replaces `path` by `data` so that readers and a crash see the old file or the new one,
// never a torn or empty one: writes "<path>.tmp" with `mode`, flushes it to disk, renames
// it over `path`, then flushes the folder so the rename itself survives a power cut.
[[nodiscard]] MaybeError WriteFileAtomic(const std::string& path, std::string_view data,
                                         mode_t mode = 0600);

// Creates `dir` and any missing parents with `mode`; an existing folder is fine.
[[nodiscard]] MaybeError MakeDirs(const std::string& dir, mode_t mode = 0700);

// `n` bytes from the system's cryptographic random source (OpenSSL's generator).
[[nodiscard]] std::string RandomBytes(size_t n);
// Whether two secrets are equal, taking the same time for every text of the same length
// (a text of another length differs at once).
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);
// Lower-case hexadecimal, high nibble first.
[[nodiscard]] std::string HexEncode(std::string_view bytes);

}  // namespace tl
