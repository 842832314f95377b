#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace tl {

// Largest file ReadFile reads unless told otherwise, in bytes.
inline constexpr size_t kMaxReadBytes = 64 * 1024 * 1024;

// The whole content of the regular file at `path`, at most `limit` bytes. A symbolic link is
// not followed and a FIFO or device is never waited on: both are errors, as is a larger
// file ("read: file too large"). Error: the failing call and its errno text.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, size_t limit = kMaxReadBytes);

// Whether `err` (of ReadFile) says the file does not exist.
[[nodiscard]] bool IsAbsent(const Error& err);
// Whether `err` (of ReadFile) says the file is there but could not be read now: permissions,
// an I/O error, no file handles left. Such a file may read again later, so it is never
// replaced. The other errors (too large, not a regular file, a link, a socket) mean it can
// never be used.
[[nodiscard]] bool CannotRead(const Error& err);

// How many numbered copies SetAside makes after "<path>.broken".
inline constexpr int kMaxAsideCopies = 9;

// Renames the file at `path` that cannot be used to "<path>.broken", or, when that name is
// taken, to the first free of "<path>.broken.1" to "<path>.broken.9", so an earlier copy is
// never replaced. Gives the new path. Error when every name is taken or the rename fails;
// the file is then where it was.
[[nodiscard]] Result<std::string> SetAside(const std::string& path);

// A data file as every loader finds it: its text, or nothing when it does not exist, or why
// it can never be used (too large, not a regular file, a link, a socket).
struct DataFile {
  std::optional<std::string> Text;
  std::string Unusable;
};
// Reads the data file at `path` (ReadFile, at most `limit` bytes) and sorts the outcome as
// DataFile says. Error, the path before the cause, when the file is there but cannot be read
// now (CannotRead): it is then neither replaced nor set aside.
[[nodiscard]] Result<DataFile> ReadDataFile(const std::string& path, size_t limit);
// SetAside for a data file that cannot be used because of `why`; the error names both.
[[nodiscard]] Result<std::string> SetAsideUnusable(const std::string& path, const std::string& why);

// Replaces `path` by `data` so that readers and a crash see the old file or the new one,
// never a torn or empty one: writes "<path>.tmp" with `mode`, flushes it to disk, renames
// it over `path`, then flushes the folder so the rename itself survives a power cut. A stale
// "<path>.tmp" is removed and a new one made exclusively, so a link or file planted under that
// name is never written through.
[[nodiscard]] Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                                           mode_t mode = 0600);

// Flushes the open file or folder `fd` to the drive itself, not only to its cache, as far as
// the platform allows. Error: "fsync: <errno text>". One definition per platform:
// sync_linux.cpp, sync_mac.cpp.
[[nodiscard]] Result<void> SyncToDisk(int fd);
// The same for a file's data and the size it needs to be read back, not its other metadata
// (times): what an appended record needs. Error: "fdatasync: <errno text>".
[[nodiscard]] Result<void> SyncDataToDisk(int fd);

// Creates `dir` and any missing parents with `mode`; an existing folder is fine.
[[nodiscard]] Result<void> MakeDirs(const std::string& dir, mode_t mode = 0700);

// `n` bytes from the system's cryptographic random source (OpenSSL's generator).
[[nodiscard]] std::string RandomBytes(size_t n);
// Whether two secrets are equal, taking the same time for every text of the same length
// (a text of another length differs at once).
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);
// Lower-case hexadecimal, high nibble first.
[[nodiscard]] std::string HexEncode(std::string_view bytes);

}  // namespace tl
