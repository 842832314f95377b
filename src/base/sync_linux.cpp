#include <unistd.h>

#include "base/file.h"

namespace tl {

Result<void> SyncToDisk(int fd) {
  // Linux's fsync also asks the drive to empty its write cache.
  if (::fsync(fd) != 0) return std::unexpected(SysError("fsync"));
  return {};
}

Result<void> SyncDataToDisk(int fd) {
  if (::fdatasync(fd) != 0) return std::unexpected(SysError("fdatasync"));
  return {};
}

}  // namespace tl
