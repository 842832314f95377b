#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tl::testing {

// A user id with no account on this machine: root can give files to it, and a process that
// takes it on finds no entry for itself in the user database.
inline constexpr uid_t kOtherUser = 54321;

// Whether this process may give files away and take on another user (it runs as root).
inline bool CanActAsOthers() { return ::geteuid() == 0; }

// What `fn` returns when run in a child process that has become kOtherUser (user and group),
// or "<child failed>" when the child could not become it or ended abnormally. The child ends
// with _exit, so nothing of the test's own state is torn down twice.
inline std::string RunAsOtherUser(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "<child failed>";
  pid_t pid = ::fork();
  if (pid < 0) return "<child failed>";
  if (pid == 0) {
    ::close(p[0]);
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
    std::string out = fn();
    const char* d = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(p[1], d, left);
      if (n <= 0) ::_exit(3);
      d += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

}  // namespace tl::testing
