// The Linux stand-in of the menu-bar facility: there is no status item to draw, so it keeps
// the menu in memory, runs the same menu logic, treats SIGTERM and SIGHUP (what a desktop
// session sends at logout) as the system ending the program, and Ctrl-C (SIGINT) as the
// user choosing Quit, since a terminal is the only place this stand-in can be quit from.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "app/tray.h"

namespace tl::app {
namespace {

int signalPipe[2] = {-1, -1};

extern "C" void onEndSignal(int sig) {
  int saved = errno;
  char b = sig == SIGINT ? 'q' : 's';
  // Fails only when the pipe is full, and then a wake-up is waiting already.
  (void)!::write(signalPipe[1], &b, 1);
  errno = saved;
}

class HeadlessTray final : public Tray {
 public:
  HeadlessTray() {
    if (::pipe2(quitPipe_, O_CLOEXEC | O_NONBLOCK) != 0) quitPipe_[0] = quitPipe_[1] = -1;
  }
  ~HeadlessTray() override {
    for (int fd : quitPipe_)
      if (fd >= 0) ::close(fd);
  }

  void Run(std::function<void()> ready, std::function<void()> exit) override {
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
      signalPipe[0] = signalPipe[1] = -1;
    struct sigaction sa {
    }, oldTerm{}, oldHup{}, oldInt{};
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    bool handled = signalPipe[1] >= 0;
    if (handled) {
      ::sigaction(SIGTERM, &sa, &oldTerm);
      ::sigaction(SIGHUP, &sa, &oldHup);
      // Set even when a script started us with SIGINT ignored: Ctrl-C must still quit.
      ::sigaction(SIGINT, &sa, &oldInt);
    }

    std::thread readyThread(std::move(ready));
    for (;;) {
      pollfd fds[2] = {{quitPipe_[0], POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        char b = 's';
        if (::read(signalPipe[0], &b, 1) == 1 && b == 'q') break;
        if (exit) exit();
        break;
      }
    }
    readyThread.join();
    if (handled) {
      ::sigaction(SIGTERM, &oldTerm, nullptr);
      ::sigaction(SIGHUP, &oldHup, nullptr);
      ::sigaction(SIGINT, &oldInt, nullptr);
    }
  }

  void SetTemplateIcon(std::string_view png) override {
    std::lock_guard lk(mu_);
    icon_ = std::string(png);
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lk(mu_);
    tooltip_ = text;
  }
  Item AddItem(const std::string& title, const std::string& tooltip) override {
    std::lock_guard lk(mu_);
    items_.push_back({title, tooltip, false, false, true});
    return static_cast<Item>(items_.size() - 1);
  }
  Item AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) override {
    std::lock_guard lk(mu_);
    items_.push_back({title, tooltip, true, checked, true});
    return static_cast<Item>(items_.size() - 1);
  }
  void AddSeparator() override {}
  void Hide(Item item) override {
    with(item, [](MenuEntry& e) { e.shown = false; });
  }
  void Show(Item item) override {
    with(item, [](MenuEntry& e) { e.shown = true; });
  }
  void SetChecked(Item item, bool checked) override {
    with(item, [checked](MenuEntry& e) { e.checked = checked; });
  }
  void SetTitle(Item item, const std::string& title) override {
    with(item, [&title](MenuEntry& e) { e.title = title; });
  }
  void OnClick(std::function<void(Item)> receiver) override {
    std::lock_guard lk(mu_);
    receiver_ = std::move(receiver);
  }
  void Quit() override {
    char b = 'q';
    // Fails only when the pipe is full, and then a quit is waiting already.
    if (quitPipe_[1] >= 0) (void)!::write(quitPipe_[1], &b, 1);
  }

 private:
  struct MenuEntry {
    std::string title, tooltip;
    bool checkable, checked, shown;
  };
  template <class F>
  void with(Item item, F f) {
    std::lock_guard lk(mu_);
    if (item >= 0 && static_cast<size_t>(item) < items_.size()) f(items_[item]);
  }

  std::mutex mu_;
  std::vector<MenuEntry> items_;
  std::string icon_, tooltip_;
  std::function<void(Item)> receiver_;
  int quitPipe_[2] = {-1, -1};
};

}  // namespace

std::unique_ptr<Tray> NewTray() { return std::make_unique<HeadlessTray>(); }

}  // namespace tl::app
