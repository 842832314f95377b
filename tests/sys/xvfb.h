#pragma once

// Test helpers: a private Xvfb server on a free display, and a child process whose standard
// output is read as it comes.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tl::testing {

// The path of `name` on PATH, or "".
inline std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t colon = rest.find(':', start);
    std::string dir =
        rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// A child process with its standard output on a pipe; killed (with its group) when destroyed.
class Child {
 public:
  Child() = default;
  // Starts `argv` with `env` added to the environment; `keepFd` stays open in the child.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        int keepFd = -1) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(p[1], 1);
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keepFd) ::close(fd);
      }
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    out_ = p[0];
  }
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(out_, o.out_);
    return *this;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  [[nodiscard]] bool Started() const { return pid_ > 0; }

  // Reads standard output until `done` holds for what was read or `limit` passes.
  template <class Done>
  std::string ReadUntil(Done done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(read_) && out_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{out_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      read_.append(buf, static_cast<size_t>(n));
    }
    return read_;
  }
  // Everything read so far; Take also forgets it.
  std::string Take() { return std::exchange(read_, std::string()); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string read_;
};

// An Xvfb server on a display number it picks itself (-displayfd), for the life of the object.
class Xvfb {
 public:
  static bool Installed() { return !onPath("Xvfb").empty(); }

  Xvfb() {
    int p[2];
    if (::pipe(p) != 0) return;
    server_ = Child({"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", "800x600x24",
                     "-nolisten", "tcp", "-noreset"},
                    {}, p[1]);
    ::close(p[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{p[0], POLLIN, 0};
      if (::poll(&fd, 1, 200) <= 0) continue;
      char buf[16];
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    if (size_t end = number.find('\n'); end != std::string::npos) {
      display_.push_back(':');
      display_.append(number, 0, end);
    }
  }

  // ":<n>", or "" when the server did not come up.
  [[nodiscard]] const std::string& Display() const { return display_; }

 private:
  Child server_;
  std::string display_;
};

}  // namespace tl::testing
