#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tl {

// An error value: a short lower-case message without a final full stop. `code` gives an
// error an identity that survives wrapping, for callers that must tell one error apart
// from others (0 means none).
struct Error {
  std::string message;
  int code = 0;

  Error() = default;
  explicit Error(std::string msg, int c = 0) : message(std::move(msg)), code(c) {}

  // "prefix: cause", keeping the cause's identity.
  [[nodiscard]] static Error Wrap(std::string_view prefix, const Error& cause) {
    return Error(std::string(prefix) + ": " + cause.message, cause.code);
  }
  [[nodiscard]] bool Is(const Error& other) const { return code != 0 && code == other.code; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// No value, or the error that stopped the operation.
using MaybeError = std::optional<Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string msg, int code = 0) {
  return std::unexpected(Error(std::move(msg), code));
}

// The failure of system call `call` with the current errno text: "open: No such file".
[[nodiscard]] Error SysError(std::string_view call);

}  // namespace tl
