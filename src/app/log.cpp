#include "app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace tl::app {

namespace {
constexpr off_t kMaxLogBytes = 2 * 1024 * 1024;
}

Logger::Logger(const std::string& path) {
  if (!path.empty()) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size > kMaxLogBytes) (void)::ftruncate(fd, 0);
      out_ = ::fdopen(fd, "a");
      if (out_ == nullptr) ::close(fd);
    }
  }
  own_ = out_ != nullptr;
  if (!own_) out_ = stderr;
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
  std::lock_guard lk(mu_);
  std::fputs(stamp, out_);
  std::fwrite(message.data(), 1, message.size(), out_);
  if (message.empty() || message.back() != '\n') std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace tl::app
