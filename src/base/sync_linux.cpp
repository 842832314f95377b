#include <unistd.h>

#include "base/file.h"

namespace tl {

MaybeError SyncToDisk(int fd) {
  // Linux's fsync also asks the drive to empty its write cache.
  if (::fsync(fd) != 0) return SysError("fsync");
  return std::nullopt;
}

}  // namespace tl
