#include "sys/run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <vector>
#include <unistd.h>

#include "base/mutex.h"
#include "base/strformat.h"
#include "sys/spawn.h"

namespace tl::sys {

namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Pipe ends are close-on-exec so children started meanwhile by other threads do not keep
// them open (which would hold back the end of file); a new child gets none of the rest either.
bool makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int k = 0; k < 2; ++k) ::fcntl(fds[k], F_SETFD, FD_CLOEXEC);
  return true;
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output, or -1 when not captured
  int err = -1;  // read end of its standard error, or -1
};

// The most bytes handed to a program's standard input: they are written at once, before the
// program reads, so they must fit the smallest pipe buffer (16 KiB on macOS).
constexpr size_t kMaxInput = 16 * 1024;

// Starts `program` in a new process group (startChild, one per back end). Standard input
// is /dev/null, or a pipe already holding `input` when it is given; standard output and
// error go to new pipes when `capture`, else to /dev/null.
Result<Child> spawn(const std::string& program, const std::vector<std::string>& args, bool capture,
                    const std::string* input = nullptr) {
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvStore.size() + 1);
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outP[2] = {-1, -1}, errP[2] = {-1, -1}, inP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outP, errP, inP}) closeFd(p[0]), closeFd(p[1]);
  };
  if (capture && (!makePipe(outP) || !makePipe(errP))) {
    Error e = SysError("pipe");
    closeAll();
    return std::unexpected(e);
  }
  if (input != nullptr) {
    if (input->size() > kMaxInput) {
      closeAll();
      return Fail("input too long");
    }
    if (!makePipe(inP)) {
      Error e = SysError("pipe");
      closeAll();
      return std::unexpected(e);
    }
    // Fits the empty pipe, so the write never waits for the program.
    size_t done = 0;
    while (done < input->size()) {
      ssize_t n = ::write(inP[1], input->data() + done, input->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Error e = SysError("write");
        closeAll();
        return std::unexpected(e);
      }
      done += static_cast<size_t>(n);
    }
    closeFd(inP[1]);  // the program reads to the end of file
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    Error e = SysError("open /dev/null");
    closeAll();
    return std::unexpected(e);
  }

  auto pid = startChild(argv.data(), input != nullptr ? inP[0] : devnull,
                        capture ? outP[1] : devnull, capture ? errP[1] : devnull);
  ::close(devnull);
  closeFd(inP[0]);
  closeFd(outP[1]);
  closeFd(errP[1]);
  if (!pid) {
    closeAll();
    return std::unexpected(pid.error());
  }
  return Child{*pid, outP[0], errP[0]};
}

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0)
    return StrFormat("%lld s", static_cast<long long>(limit.count() / 1000));
  return StrFormat("%lld ms", static_cast<long long>(limit.count()));
}

// The three forms of `run`: `input` null for an empty standard input.
RunResult runInput(std::chrono::milliseconds limit, const std::string& program,
                   const std::vector<std::string>& args, const Cancel& cancel,
                   const std::string* input);

}  // namespace

RunResult run(std::chrono::milliseconds limit, const std::string& program,
              const std::vector<std::string>& args) {
  return run(limit, program, args, Cancel());
}

RunResult run(std::chrono::milliseconds limit, const std::string& program,
              const std::vector<std::string>& args, const Cancel& cancel) {
  return runInput(limit, program, args, cancel, nullptr);
}

RunResult run(std::chrono::milliseconds limit, const std::string& program,
              const std::vector<std::string>& args, const Cancel& cancel,
              const std::string& input) {
  return runInput(limit, program, args, cancel, &input);
}

namespace {

RunResult runInput(std::chrono::milliseconds limit, const std::string& program,
                   const std::vector<std::string>& args, const Cancel& cancel,
                   const std::string* input) {
  RunResult r;
  // Not wanted any more before it began (a dialog whose question was settled meanwhile):
  // never shown at all.
  if (cancel && cancel()) {
    r.cancelled = true;
    r.outcome = Fail(program + ": cancelled");
    return r;
  }
  auto child = spawn(program, args, true, input);
  if (!child) {
    r.outcome = std::unexpected(child.error().WithPrefix(program));
    return r;
  }
  Clock::time_point deadline = Clock::now() + limit;
  std::string errText;
  bool timedOut = false;
  // The caller's question may take a lock or read the clock: asked every 100 ms, not on
  // every wake-up.
  Clock::time_point nextAsk = Clock::now();
  auto cancelNow = [&] {
    if (!cancel || Clock::now() < nextAsk) return false;
    nextAsk = Clock::now() + std::chrono::milliseconds(100);
    r.cancelled = cancel();
    return r.cancelled;
  };
  // Read both pipes until both are closed: reading only one could leave the child blocked
  // on a full other pipe.
  while (child->out >= 0 || child->err >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2];
    int nfds = 0;
    for (int fd : {child->out, child->err}) {
      if (fd >= 0) fds[nfds++] = {fd, POLLIN, 0};
    }
    long long wait = std::min<long long>(left.count() + 1, cancel ? 100 : 1000);
    int ready = ::poll(fds, nfds, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < nfds; ++k) {
      if (fds[k].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool isOut = fds[k].fd == child->out;
      if (got <= 0) {
        closeFd(isOut ? child->out : child->err);
      } else {
        (isOut ? r.out : errText).append(buf, static_cast<size_t>(got));
      }
    }
    if (cancelNow()) break;
  }
  int st = 0;
  bool reaped = false;
  // The pipes closed, but the program may still run (it closed them itself): the deadline
  // holds for its exit too.
  while (!timedOut && !r.cancelled) {
    pid_t w = ::waitpid(child->pid, &st, WNOHANG);
    if (w == child->pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) timedOut = true;
    else if (!cancelNow()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!reaped) {
    // The whole group, so helpers the program started do not outlive the deadline or the
    // cancel (a dialog's window goes with its process).
    ::kill(-child->pid, SIGKILL);
    while (::waitpid(child->pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(child->out);
  closeFd(child->err);
  if (r.cancelled) {
    r.outcome = Fail(program + ": cancelled");
    return r;
  }
  if (timedOut) {
    r.outcome = Fail(program + ": timed out after " + limitText(limit));
    return r;
  }
  if (WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
    if (r.status != 0) {
      std::string msg = StrFormat("%s: exit status %d", program.c_str(), r.status);
      while (!errText.empty() && (errText.back() == '\n' || errText.back() == '\r'))
        errText.pop_back();
      if (!errText.empty()) msg += ": " + errText;
      r.outcome = Fail(msg);
    }
  } else {
    r.outcome = Fail(
        StrFormat("%s: killed by signal %d", program.c_str(), WIFSIGNALED(st) ? WTERMSIG(st) : 0));
  }
  return r;
}

}  // namespace

namespace {

// Reaps the children startDetached started, so none stays a zombie while the program runs.
// One thread for all of them, joined when the program ends; children still running then
// are left to the system.
class Reaper {
 public:
  ~Reaper() {
    {
      MutexLock lk(mu_);
      closed_ = true;
      wake_.NotifyAll();
    }
    if (thread_.joinable()) thread_.join();
  }

  void Add(pid_t pid) {
    MutexLock lk(mu_);
    pids_.push_back(pid);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        // Without a thread the child is reaped by the next Add that makes one.
      }
    }
    wake_.NotifyAll();
  }

 private:
  void loop() {
    MutexLock lk(mu_);
    while (!closed_) {
      for (size_t i = 0; i < pids_.size();) {
        int st;
        pid_t r = ::waitpid(pids_[i], &st, WNOHANG);
        if (r == pids_[i] || (r < 0 && errno == ECHILD)) {
          pids_[i] = pids_.back();
          pids_.pop_back();
        } else {
          ++i;
        }
      }
      // Asked again every 100 ms while a child runs (no SIGCHLD handler: the signal is the
      // program's, not this helper's); asleep while none does.
      if (pids_.empty()) {
        wake_.Wait(lk);
      } else {
        (void)wake_.WaitFor(lk, std::chrono::milliseconds(100));
      }
    }
  }

  Mutex mu_;
  CondVar wake_;
  std::vector<pid_t> pids_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // made under mu_ by Add; joined by the destructor once closed
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

Result<void> startDetached(const std::string& program, const std::vector<std::string>& args) {
  auto child = spawn(program, args, false);
  if (!child) return std::unexpected(child.error().WithPrefix(program));
  reaper().Add(child->pid);
  return {};
}

}  // namespace tl::sys
