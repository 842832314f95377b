#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tl {

// An error value: a short lower-case message without a final full stop. `code` gives an
// error an identity that survives prefixing, for callers that must tell one error apart from
// others (each module that needs one has its own error enum); most errors leave it empty.
struct Error {
  std::string message;
  std::error_code code;

  Error() = default;
  explicit Error(std::string msg, std::error_code c = {}) : message(std::move(msg)), code(c) {}

  // "prefix: message", keeping the code.
  [[nodiscard]] Error WithPrefix(std::string_view prefix) const {
    return Error(std::string(prefix) + ": " + message, code);
  }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// No value, or the error that stopped the operation.
using MaybeError = std::optional<Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string msg, std::error_code code = {}) {
  return std::unexpected(Error(std::move(msg), code));
}

// The failure of system call `call` with the current errno text: "open: No such file".
[[nodiscard]] Error SysError(std::string_view call);

}  // namespace tl
