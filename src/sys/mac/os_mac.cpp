#include <unistd.h>

#include "sys/run.h"

namespace tl::sys {

void closeFrom(int lowest) {
  // macOS has no close_range; its descriptor limit is small enough to walk.
  int max = ::getdtablesize();
  for (int fd = lowest; fd < max; ++fd) ::close(fd);
}

}  // namespace tl::sys
