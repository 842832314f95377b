#pragma once

// g++ 12 at -O3 reports an overlapping copy (-Wrestrict) inside libstdc++ where a text literal
// and a temporary std::string are joined ("x" + std::to_string(i)); no copy there can
// overlap, a known false positive of that compiler. Such a line is bracketed by these two
// (with a comment), so the warning stays on everywhere else; other compilers see nothing.
#if defined(__GNUC__) && !defined(__clang__)
#define TL_GCC_FALSE_RESTRICT_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define TL_GCC_FALSE_RESTRICT_END _Pragma("GCC diagnostic pop")
#else
#define TL_GCC_FALSE_RESTRICT_BEGIN
#define TL_GCC_FALSE_RESTRICT_END
#endif
