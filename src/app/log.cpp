#include "app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

namespace tl::app {

namespace {
constexpr off_t kMaxLogBytes = 2 * 1024 * 1024;
}

Logger::Logger(const std::string& path) {
  std::string notEmptied;
  if (!path.empty()) {
    // Never through a link: a planted one would make the emptying below truncate, and every
    // line land in, a file of the link's choosing. O_NONBLOCK: a FIFO would wait for a reader.
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                    0600);
    struct stat st {};
    std::string why;
    if (fd < 0) {
      why = std::generic_category().message(errno);
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      why = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
      why = "belongs to another user";
    } else if (st.st_nlink != 1) {
      // A second name for one of this user's files, made while the folder was open to
      // others: appending to it, or emptying it, would change that file.
      why = "has another name elsewhere (a hard link)";
    } else {
      if (st.st_size > kMaxLogBytes && ::ftruncate(fd, 0) != 0)
        notEmptied = std::generic_category().message(errno);
      out_ = ::fdopen(fd, "a");
      if (out_ == nullptr) why = std::generic_category().message(errno);
    }
    if (out_ == nullptr && fd >= 0) ::close(fd);
    if (out_ == nullptr) {
      std::fprintf(stderr, "%s: %s; logging here instead\n", path.c_str(), why.c_str());
    }
  }
  own_ = out_ != nullptr;
  if (!own_) out_ = stderr;
  // The log goes on growing; its first line of this run says why.
  if (!notEmptied.empty()) Line(path + ": not emptied: " + notEmptied);
}

Logger::~Logger() {
  if (own_) std::fclose(out_);
}

void Logger::Line(std::string_view message) {
  time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  MutexLock lk(mu_);
  std::fputs(stamp, out_);
  std::fwrite(message.data(), 1, message.size(), out_);
  if (message.empty() || message.back() != '\n') std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace tl::app
