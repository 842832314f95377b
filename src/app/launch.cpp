#include "app/launch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"

namespace tl::app {

namespace {

constexpr std::string_view kPrefix = "http://127.0.0.1:";
constexpr size_t kKeyDigits = 48;

bool allOf(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// The errno kept as the error's code, so a caller can tell a missing file from a refused one.
Error sysError(const char* call) { return SysError(call); }

Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

bool IsPageAddress(std::string_view a) {
  if (!a.starts_with(kPrefix)) return false;
  a.remove_prefix(kPrefix.size());
  size_t slash = a.find("/#k=");
  if (slash == std::string_view::npos || slash > 5 || !allOf(a.substr(0, slash), "0123456789"))
    return false;
  a.remove_prefix(slash + 4);
  if (a.size() < kKeyDigits || !allOf(a.substr(0, kKeyDigits), "0123456789abcdef")) return false;
  a.remove_prefix(kKeyDigits);
  if (a.empty()) return true;
  if (!a.starts_with("&tab=")) return false;
  a.remove_prefix(5);
  return a.size() <= 16 && allOf(a, "abcdefghijklmnopqrstuvwxyz");
}

std::string LaunchPage(std::string_view address) {
  // Only a checked page address gets here: it holds no quote, backslash or "<".
  std::string a(address);
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n<title>Tallowin</title>\n"
         "<script>location.replace(\"" +
         a +
         "\");</script>\n"
         "</head><body><p>Opening Tallowin&hellip;</p></body></html>\n";
}

namespace {

// Writes `text` as `name` in `folder`, which must be this user's and writable by no one
// else: made new with mode 0600, never through a link, and swapped in whole.
Result<std::string> writePrivate(const std::string& folder, const char* name,
                                 const std::string& text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::absolute(folder, ec);
  if (ec) return Fail("open: " + ec.message());
  // Held open, so the folder checked is the folder written to.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(sysError("open"));
  struct stat st {};
  Result<void> written;
  if (::fstat(dfd, &st) != 0) written = std::unexpected(sysError("stat"));
  // Someone else who may write in the folder could swap the page for one of their own.
  else if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    written = Fail(dir.string() + ": not a private folder");
  // A name of its own for each writer: a second start and the running copy may write at once.
  std::string tmp = std::string(name) + "-" + HexEncode(RandomBytes(8)) + ".tmp";
  int fd = -1;
  if (written) {
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) written = std::unexpected(sysError("open"));
  }
  if (fd >= 0) {
    // The mode asked of open is narrowed by the umask but never widened; be exact anyway.
    if (::fchmod(fd, 0600) != 0) written = std::unexpected(sysError("chmod"));
    if (written) written = writeAll(fd, text);
    if (::close(fd) != 0 && written) written = std::unexpected(sysError("close"));
    // rename replaces whatever `name` is, a planted link included, without following it.
    if (written && ::renameat(dfd, tmp.c_str(), dfd, name) != 0)
      written = std::unexpected(sysError("rename"));
    if (!written) ::unlinkat(dfd, tmp.c_str(), 0);
  }
  ::close(dfd);
  TL_TRY(written);
  return (dir / name).lexically_normal().string();
}

}  // namespace

Result<std::string> WriteLaunchFile(const std::string& folder, std::string_view address) {
  if (!IsPageAddress(address)) return Fail("not a page address");
  return writePrivate(folder, "open.html", LaunchPage(address));
}

Result<std::string> WriteAddressFile(const std::string& folder, std::string_view address) {
  if (!IsPageAddress(address)) return Fail("not a page address");
  return writePrivate(folder, "address.txt",
                      "Tallowin couldn't open your browser. Copy this address into it to open "
                      "Tallowin's page:\n\n" +
                          std::string(address) +
                          "\n\nThe address holds the page's key: keep it to yourself.\n");
}

std::string FileURL(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<void> OpenPageAt(const std::string& folder, std::string_view address, sys::Platform& sys) {
  std::string path = TL_TRY(WriteLaunchFile(folder, address));
  return sys.OpenPage(FileURL(path), std::string(address));
}

}  // namespace tl::app
