#pragma once

#include <cstring>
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

  // The failure of system call `call` with errno value `err`: "open: Permission denied", with
  // `err` kept as the code, so a caller tells "absent" (ENOENT) from "not allowed" or an I/O
  // error without looking at the file again.
  [[nodiscard]] static Error from_errno(std::string_view call, int err) {
    // The category's text is strerror's, without strerror's buffer shared among threads.
    std::error_code code(err, std::generic_category());
    return Error(std::string(call) + ": " + code.message(), code);
  }

  // "prefix: message", keeping the code.
  [[nodiscard]] Error WithPrefix(std::string_view prefix) const {
    return Error(std::string(prefix) + ": " + message, code);
  }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Evaluates `expr`, a Result<T>: on failure returns its error from the enclosing function
// (which returns some Result<U>); otherwise the whole is T's value (nothing for
// Result<void>). A statement expression, which g++ and clang both support.
#define TL_TRY(expr)                                                                \
  ({                                                                                \
    auto&& tl_try_result_ = (expr);                                                 \
    if (!tl_try_result_) return std::unexpected(std::move(tl_try_result_).error()); \
    std::move(tl_try_result_).value();                                              \
  })

[[nodiscard]] inline std::unexpected<Error> Fail(std::string msg, std::error_code code = {}) {
  return std::unexpected(Error(std::move(msg), code));
}

// The failure of system call `call` with the current errno (Error::from_errno).
[[nodiscard]] Error SysError(std::string_view call);

}  // namespace tl
