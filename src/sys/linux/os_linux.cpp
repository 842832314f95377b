#include <climits>
#include <unistd.h>

#include "sys/run.h"

namespace tl::sys {

void closeFrom(int lowest) {
  // close_range (Linux 5.9) is one call however high the descriptor limit; the loop is for
  // older kernels.
  if (::close_range(static_cast<unsigned>(lowest), UINT_MAX, 0) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (long fd = lowest; fd < max; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace tl::sys
