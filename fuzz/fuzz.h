#pragma once

// Helpers shared by the fuzz targets.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "server/pairing.h"
#include "support/temp_dir.h"

// Ends the run when a property of the code under test does not hold; libFuzzer keeps the
// input as a crash artifact. `what` is printed with the failed condition.
#define FUZZ_CHECK(cond, what)                                                          \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #cond, \
                   std::string(what).c_str());                                          \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace tl::fuzz {

// The input bytes as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the first line of `rest` (without its line feed) off `rest`; all of it when there
// is no line feed. Seeds of the targets with several fields are written one field a line.
inline std::string_view Line(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

// Whether a call that sets up an input succeeded, for either form of result it may return.
inline bool Ok(const Result<void>& done) { return done.has_value(); }
template <class T>
bool Ok(const Result<T>& r) {
  return r.has_value();
}

// Checks a display name as cleanName gives it: valid UTF-8, not empty, no control
// character or DEL, at most kMaxNameChars code points.
inline void CheckName(const std::string& name) {
  FUZZ_CHECK(!name.empty() && json::ValidUTF8(name) == name, name);
  size_t chars = 0;
  for (unsigned char c : name) {
    if ((c & 0xC0) != 0x80) ++chars;
    FUZZ_CHECK(c >= 0x20 && c != 0x7f, name);
  }
  FUZZ_CHECK(chars <= server::kMaxNameChars, name);
}

// A fresh folder for a target's files, removed with everything in it at exit. On tmpfs when
// there is one, since the stores flush every save to disk.
class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") {}
};

}  // namespace tl::fuzz
