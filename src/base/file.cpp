#include "base/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <cstdint>
#include <filesystem>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tl {

Error SysError(std::string_view call) { return Error::from_errno(call, errno); }

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(SysError("open"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError("fstat"));
  if (!S_ISREG(st.st_mode)) return Fail("read: not a regular file");
  if (static_cast<uintmax_t>(st.st_size) > limit) return Fail("read: file too large");
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read"));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > limit) return Fail("read: file too large");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// Makes `tmp` anew for writing. Removing a stale one first and then insisting on creating it
// means a link planted under that name is replaced, never followed, and a file someone else
// holds open is never written into.
Result<int> createTmp(const std::string& tmp, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(SysError("remove"));
    int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) return fd;
    // Another process made the name between the two calls; it gets a few more tries only.
    if (errno != EEXIST || attempt == 3) return std::unexpected(SysError("open"));
  }
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  Fd fd(TL_TRY(createTmp(tmp, mode)));
  auto failed = [&](Error err) -> Result<void> {
    (void)::unlink(tmp.c_str());  // the old file stays; a half-written copy is of no use
    return std::unexpected(std::move(err));
  };
  // The creation mode passed the umask; the file must have exactly `mode`.
  if (::fchmod(fd.get(), mode) != 0) return failed(SysError("chmod"));
  if (auto wrote = writeAll(fd.get(), data); !wrote) return failed(wrote.error());
  if (auto synced = SyncToDisk(fd.get()); !synced) return failed(synced.error());
  if (::close(fd.release()) != 0) return failed(SysError("close"));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(SysError("rename"));
  std::string dir = std::filesystem::path(path).parent_path().string();
  Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Not every file system lets a folder be flushed; the file itself is safe by now.
  if (d.get() >= 0) (void)SyncToDisk(d.get());
  return {};
}

bool IsAbsent(const Error& err) { return err.code == std::errc::no_such_file_or_directory; }

bool CannotRead(const Error& err) {
  // A link (ELOOP under O_NOFOLLOW) or a socket (ENXIO) is there, but is no file to read.
  return err.code && !IsAbsent(err) && err.code != std::errc::too_many_symbolic_link_levels &&
         err.code != std::errc::no_such_device_or_address;
}

Result<std::string> SetAside(const std::string& path) {
  for (int n = 0; n <= kMaxAsideCopies; ++n) {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "." + std::string.
    std::string aside = path;
    aside += ".broken";
    if (n > 0) {
      aside += '.';
      aside += std::to_string(n);
    }
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) continue;  // an earlier copy: never replaced
    if (errno != ENOENT) return std::unexpected(SysError("stat").WithPrefix(aside));
    // The data folder is this user's alone (0700), so nothing can take the name meanwhile.
    if (::rename(path.c_str(), aside.c_str()) != 0)
      return std::unexpected(SysError("rename").WithPrefix(path));
    std::string dir = std::filesystem::path(path).parent_path().string();
    Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The fresh file written next must not reach the disk before the rename does.
    if (d.get() >= 0) (void)SyncToDisk(d.get());
    return aside;
  }
  std::string msg = "too many broken copies: remove ";
  msg += path;
  msg += ".broken and ";
  msg += path;
  msg += ".broken.1 to .broken.";
  msg += std::to_string(kMaxAsideCopies);
  return Fail(std::move(msg));
}

Result<DataFile> ReadDataFile(const std::string& path, size_t limit) {
  DataFile out;
  auto text = ReadFile(path, limit);
  if (text) {
    out.Text = std::move(*text);
  } else if (CannotRead(text.error())) {
    return std::unexpected(text.error().WithPrefix(path));
  } else if (!IsAbsent(text.error())) {
    out.Unusable = text.error().message;
  }
  return out;
}

Result<std::string> SetAsideUnusable(const std::string& path, const std::string& why) {
  auto aside = SetAside(path);
  if (!aside)
    return std::unexpected(
        aside.error().WithPrefix(path + " cannot be used (" + why + ") nor kept"));
  return aside;
}

Result<void> MakeDirs(const std::string& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (part.empty() || std::filesystem::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(SysError("mkdir"));
  }
  if (!std::filesystem::is_directory(p, ec)) return Fail("mkdir: " + dir + ": not a folder");
  return {};
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes draws from the system source; it fails only when that source is unusable,
  // and then no key or identity may be made at all.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    std::abort();
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace tl
