// The running executable on macOS, from dyld: it may hold links or "./" parts, so it is
// resolved before it goes into the login item (dyld(3): _NSGetExecutablePath).
#include <mach-o/dyld.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sys/exe.h"

namespace tl::sys {

std::optional<std::string> SystemExecutablePath() {
  uint32_t size = PATH_MAX;
  std::vector<char> buf(size + 1);
  // A path longer than the buffer: the call says how long, and the second try fits.
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.assign(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  }
  char resolved[PATH_MAX];
  if (::realpath(buf.data(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

}  // namespace tl::sys
