#include "server/journal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"

namespace tl::server {

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Journal::Open(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  int fd =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(SysError("open").WithPrefix(path));
  auto fail = [&](const Error& err) -> Result<void> {
    ::close(fd);
    return std::unexpected(err.WithPrefix(path));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(SysError("fstat"));
  if (!S_ISREG(st.st_mode)) return fail(Error("open: not a regular file"));
  if (st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) return fail(SysError("read"));
    if (last != '\n' && ::write(fd, "\n", 1) != 1) return fail(SysError("write"));
  }
  fd_ = fd;
  records_ = 0;
  return {};
}

Result<void> Journal::Append(const json::Ordered& record) {
  if (fd_ < 0) return Fail("journal: not open");
  // After a failed write (a full disk) part of that record may be in the file: this one
  // starts on a line of its own, so that only the cut-off one is lost.
  std::string line = cut_ ? "\n" : "";
  line += json::Dump(record);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      cut_ = true;
      return std::unexpected(SysError("write"));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  cut_ = false;
  ++records_;
  return SyncDataToDisk(fd_);
}

Result<void> Journal::Clear() {
  if (fd_ < 0) return Fail("journal: not open");
  if (::ftruncate(fd_, 0) != 0) return std::unexpected(SysError("truncate"));
  records_ = 0;
  return SyncDataToDisk(fd_);
}

Result<std::vector<json::Json>> Journal::Read(const std::string& path) {
  auto text = ReadFile(path, kMaxJournalBytes);
  if (!text) {
    if (IsAbsent(text.error())) return std::vector<json::Json>{};
    return std::unexpected(text.error());
  }
  return Decode(*text);
}

std::vector<json::Json> Journal::Decode(std::string_view rest) {
  std::vector<json::Json> out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) continue;
    // Each line is read under the data files' limits: a hostile line costs no more than its
    // bytes.
    auto v = json::ParseBounded(line, json::Limits{});
    if (v && v->value.is_object()) out.push_back(std::move(v->value));
  }
  return out;
}

}  // namespace tl::server
