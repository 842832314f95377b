#pragma once

#include <cstdarg>
#include <string>

namespace tl {

// printf-style formatting into a string (the standard library here has no std::format).
[[nodiscard]] std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] std::string VStrFormat(const char* fmt, va_list args);

}  // namespace tl
