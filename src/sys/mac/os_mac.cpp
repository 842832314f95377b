// Starting programs on macOS: posix_spawn, which closes every other descriptor in one step
// (POSIX_SPAWN_CLOEXEC_DEFAULT) where a loop up to the descriptor limit could mean a million
// close() calls per child (posix_spawnattr_setflags(3)).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "sys/run.h"
#include "sys/spawn.h"

extern char** environ;

namespace tl::sys {

namespace {

// Owns the two spawn descriptions for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsMade = false;
  bool attrMade = false;
  ~SpawnSetup() {
    if (actionsMade) posix_spawn_file_actions_destroy(&actions);
    if (attrMade) posix_spawnattr_destroy(&attr);
  }
};

Error spawnError(const char* call, int code) {
  return Error(std::string(call) + ": " + std::strerror(code));
}

}  // namespace

Result<pid_t> startChild(char* const argv[], int in, int out, int err) {
  SpawnSetup s;
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return std::unexpected(spawnError("posix_spawn_file_actions_init", rc));
  s.actionsMade = true;
  rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return std::unexpected(spawnError("posix_spawnattr_init", rc));
  s.attrMade = true;

  // The three descriptors the child gets; with CLOEXEC_DEFAULT every other one is closed.
  // A source that is itself 0, 1 or 2 is copied higher first, so no dup2 overwrites one
  // that a later one still reads and none is a dup2 onto itself.
  int src[3] = {in, out, err};
  int moved[3] = {-1, -1, -1};
  struct Moved {
    int* fds;
    ~Moved() {
      for (int k = 0; k < 3; ++k)
        if (fds[k] >= 0) ::close(fds[k]);
    }
  } closeMoved{moved};
  for (int k = 0; k < 3; ++k) {
    if (src[k] > 2) continue;
    moved[k] = ::fcntl(src[k], F_DUPFD_CLOEXEC, 3);
    if (moved[k] < 0) return std::unexpected(SysError("fcntl"));
    src[k] = moved[k];
  }
  for (int k = 0; k < 3; ++k) {
    rc = posix_spawn_file_actions_adddup2(&s.actions, src[k], k);
    if (rc != 0) return std::unexpected(spawnError("posix_spawn_file_actions_adddup2", rc));
  }
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                POSIX_SPAWN_SETSIGMASK;
  if ((rc = posix_spawnattr_setflags(&s.attr, flags)) != 0 ||
      (rc = posix_spawnattr_setpgroup(&s.attr, 0)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&s.attr, &defaults)) != 0 ||
      (rc = posix_spawnattr_setsigmask(&s.attr, &none)) != 0) {
    return std::unexpected(spawnError("posix_spawnattr", rc));
  }

  pid_t pid = -1;
  // macOS reports a program that cannot be executed here, as the result of the call.
  rc = posix_spawn(&pid, argv[0], &s.actions, &s.attr, argv, environ);
  if (rc != 0) return std::unexpected(spawnError("exec", rc));
  return pid;
}

void closeFrom(int lowest) {
  // Only for code that forks by itself: the program's own children start through
  // startChild, which closes the rest in the kernel.
  int max = ::getdtablesize();
  for (int fd = lowest; fd < max; ++fd) ::close(fd);
}

}  // namespace tl::sys
