#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace tl {

Result<void> SyncToDisk(int fd) {
  // On macOS fsync only hands the data to the drive, which may keep it in its cache across a
  // power cut (fsync(2)); F_FULLFSYNC empties that cache too. Network and FAT volumes refuse
  // F_FULLFSYNC, and there fsync is the best there is; an I/O error is no refusal.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
  if (errno == EIO) return std::unexpected(SysError("fsync"));
  if (::fsync(fd) != 0) return std::unexpected(SysError("fsync"));
  return {};
}

// fdatasync empties no drive cache either; only F_FULLFSYNC makes an appended record safe.
Result<void> SyncDataToDisk(int fd) { return SyncToDisk(fd); }

}  // namespace tl
