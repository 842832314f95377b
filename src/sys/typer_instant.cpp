// Built in only with TALLOWIN_INSTANT_TYPER=ON, or as the test program tallowin_instant: the
// load tool measures what the program itself spends on a scan, without the keyboard's time
// per key, and the soak tool counts what reached the typer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "sys/default_typer.h"
#include "base/error.h"
#include "base/mutex.h"

namespace tl::sys {

namespace {

class InstantTyper final : public format::Typer {
 public:
  // With TALLOWIN_TYPED_FILE set, every plan is appended to that file as its Preview on a
  // line of its own, in one write: a process killed after Type returned has recorded it,
  // one killed before has not.
  InstantTyper() {
    const char* path = std::getenv("TALLOWIN_TYPED_FILE");
    if (path && *path) {
      fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
      if (fd_ < 0) opened_ = std::unexpected(SysError("open"));
    }
  }
  ~InstantTyper() override {
    if (fd_ >= 0) ::close(fd_);
  }
  InstantTyper(const InstantTyper&) = delete;
  InstantTyper& operator=(const InstantTyper&) = delete;

  Result<void> Type(const format::Steps& plan, int) override {
    if (!opened_) return std::unexpected(opened_.error().WithPrefix("typed scans file"));
    if (fd_ < 0) return {};
    std::string line = format::Preview(plan) + "\n";
    MutexLock lock(mu_);
    ssize_t n;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(SysError("write").WithPrefix("typed scans file"));
    if (static_cast<size_t>(n) != line.size()) return Fail("typed scans file: short write");
    return {};
  }

 private:
  int fd_ = -1;
  Result<void> opened_;  // the failure to open the file, kept for every Type
  // One plan's line at a time, so lines of plans typed at once never mix.
  Mutex mu_;
};

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): the platform typer keeps it
std::shared_ptr<format::Typer> DefaultTyper(std::function<bool()>) {
  return std::make_shared<InstantTyper>();
}

}  // namespace tl::sys
