#include <unistd.h>

#include "base/file.h"

namespace tl {

MaybeError SyncToDisk(int fd) {
  // Linux's fsync also asks the drive to empty its write cache.
  if (::fsync(fd) != 0) return SysError("fsync");
  return std::nullopt;
}

MaybeError SyncDataToDisk(int fd) {
  if (::fdatasync(fd) != 0) return SysError("fdatasync");
  return std::nullopt;
}

}  // namespace tl
