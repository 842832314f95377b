#include "config/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>

#include "config/dir.h"

namespace tl::config {
namespace {

Error foreign(const std::string& what, const std::string& path, bool folder) {
  return Error(what + " belongs to another user: remove it or make it yours (sudo chown " +
               (folder ? "-R " : "") + UserName() + " \"" + path +
               "\"), then start Tallowin again");
}

class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// A folder or link on the way to the data folder that another user owns lets them move the
// data folder aside or point the path elsewhere at any time, after every check here.
// The system's own (root's) and this user's are trusted; the check stops where the path
// does not exist yet, since what is made from there on is this user's.
Result<void> checkPath(const std::string& folder, uid_t me) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(folder, ec).lexically_normal();
  if (ec) return std::unexpected(Error(ec.message(), ec).WithPrefix("data folder " + folder));
  // "a/b/" names the folder b, not an empty last part.
  if (full.filename().empty() && full.has_relative_path()) full = full.parent_path();
  std::filesystem::path cur;
  for (auto it = full.begin(); it != full.end(); ++it) {
    cur /= *it;
    if (it->empty()) continue;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) break;
    // The folder itself is judged by its owner below, unless it is a link.
    bool last = std::next(it) == full.end();
    if (last && !S_ISLNK(st.st_mode)) break;
    if (st.st_uid != me && st.st_uid != 0) {
      return Fail("the data folder " + folder + " is reached through " + cur.string() +
                  ", which belongs to another user: choose a folder of your own with --data, "
                  "then start Tallowin again");
    }
  }
  return {};
}

}  // namespace

Result<void> SecureFolder(const std::string& folder) {
  if (folder.empty()) {
    return Fail(
        "no home folder to keep the data in: set HOME, or start Tallowin with --data FOLDER");
  }
  const uid_t me = ::geteuid();
  TL_TRY(checkPath(folder, me));
  struct stat st {};
  // The folder's own path may pass through a link of the user's (a moved configuration
  // folder); what counts is who owns the folder it leads to.
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysError("stat").WithPrefix("data folder " + folder));
  }
  if (st.st_uid != me) return std::unexpected(foreign("the data folder " + folder, folder, true));
  if (!S_ISDIR(st.st_mode)) return Fail("data folder " + folder + ": not a folder");
  // Closed first, so that nobody else can add a file while the ones there are checked.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(SysError("chmod").WithPrefix("data folder " + folder));
  }
  DirFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(SysError("open").WithPrefix("data folder " + folder));
  for (std::string_view name : kDataFiles) {
    std::string path = (std::filesystem::path(folder) / name).string();
    struct stat fst {};
    if (::fstatat(dir.get(), std::string(name).c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(SysError("stat").WithPrefix(path));
    }
    // A file or link of someone else's may hold their settings or phones, or lead our writes
    // to their files: nothing in it is used.
    if (fst.st_uid != me) return std::unexpected(foreign(path, path, false));
    // A file with a second name elsewhere keeps its mode: that name may be the one that counts.
    if (S_ISREG(fst.st_mode) && fst.st_nlink == 1 && (fst.st_mode & 07777) != 0600 &&
        ::fchmodat(dir.get(), std::string(name).c_str(), 0600, 0) != 0) {
      return std::unexpected(SysError("chmod").WithPrefix(path));
    }
  }
  return {};
}

}  // namespace tl::config
