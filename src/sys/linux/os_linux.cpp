#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "sys/run.h"
#include "sys/spawn.h"

namespace tl::sys {

void closeFrom(int lowest) {
  // close_range (Linux 5.9) is one call however high the descriptor limit; the loop is for
  // older kernels.
  if (::close_range(static_cast<unsigned>(lowest), UINT_MAX, 0) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (long fd = lowest; fd < max; ++fd) ::close(static_cast<int>(fd));
}

Result<pid_t> startChild(char* const argv[], int in, int out, int err) {
  // A failure of exec comes back through a close-on-exec pipe, so "not found" is an error
  // of starting.
  int statusP[2];
  if (::pipe(statusP) != 0) return std::unexpected(SysError("pipe"));
  for (int fd : statusP) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  pid_t pid = ::fork();
  if (pid < 0) {
    Error e = SysError("fork");
    ::close(statusP[0]);
    ::close(statusP[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec: the parent has other threads.
    ::setpgid(0, 0);
    // Move the descriptors out of the way first, so none is overwritten by the dup2 calls.
    int i = ::fcntl(in, F_DUPFD, 10);
    int o = ::fcntl(out, F_DUPFD, 10);
    int e = ::fcntl(err, F_DUPFD, 10);
    int s = ::fcntl(statusP[1], F_DUPFD, 10);
    if (i < 0 || o < 0 || e < 0 || s < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 ||
        ::dup2(e, 2) < 0 || ::dup2(s, 3) < 0) {
      ::_exit(127);
    }
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    closeFrom(4);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv);
    int code = errno;
    ssize_t w = ::write(3, &code, sizeof code);
    (void)w;
    ::_exit(127);
  }
  // Also set here, so a kill of the group right after fork cannot miss the child.
  ::setpgid(pid, pid);
  ::close(statusP[1]);

  int code = 0;
  ssize_t n;
  do n = ::read(statusP[0], &code, sizeof code);
  while (n < 0 && errno == EINTR);
  ::close(statusP[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(Error::from_errno("exec", code));
  }
  return pid;
}

}  // namespace tl::sys
