#pragma once

#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/options.h"
#include "sys/tray.h"
#include "support/mock_platform.h"
#include "format/plan.h"

namespace tl::app::testing {

using namespace std::chrono_literals;

// Waits up to `limit` for `pred`; true when it held.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Holds a TCP port on `host` for the life of the object; port 0 takes a free one, which
// port() then gives.
// Success, or `failure` when one is prepared.
inline Result<void> prepared(const std::optional<Error>& failure) {
  if (failure) return std::unexpected(*failure);
  return {};
}

class PortHolder {
 public:
  PortHolder(const char* host, int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t n = sizeof a;
    if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A typer that types nothing and counts the plans it was given.
class CountingTyper final : public format::Typer {
 public:
  Result<void> Type(const format::Steps&, int) override {
    plans_++;
    return {};
  }
  // As Type, going through the plan one keystroke at a time: before each, runs `beforeKey`
  // (when set) with the number gone through, then asks `stop`.
  Result<format::Progress> TypeUntil(const format::Steps& plan, int,
                                     const format::StopCheck& stop) override {
    plans_++;
    format::Progress p;
    for (size_t n = format::Keystrokes(plan); p.Count < n; ++p.Count) {
      if (beforeKey) beforeKey(p.Count);
      if (std::string why = stop ? stop() : std::string(); !why.empty()) {
        p.Whole = false;
        p.Why = std::move(why);
        return p;
      }
    }
    return p;
  }
  std::function<void(size_t)> beforeKey;  // set before the typing starts
  [[nodiscard]] int plans() const { return plans_.load(); }

 private:
  std::atomic<int> plans_{0};
};

// A menu-bar facility that records everything the program asks of it.
class FakeTray final : public sys::Tray {
 public:
  struct Entry {
    std::string title, tooltip;
    bool separator = false, checkable = false, checked = false, shown = true;
  };

  void Run(std::function<void()> ready, std::function<void()> exit) override {
    std::thread t(std::move(ready));
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return quit_ || sysExit_; });
    bool sys = sysExit_ && !quit_;
    lk.unlock();
    if (sys && exit) exit();
    t.join();
    std::lock_guard g(mu_);
    ended_ = true;
  }
  void SetTemplateIcon(std::string_view png) override {
    std::lock_guard lk(mu_);
    icon_ = std::string(png);
    iconSets_++;
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lk(mu_);
    tooltip_ = text;
  }
  Item AddItem(const std::string& title, const std::string& tooltip) override {
    std::lock_guard lk(mu_);
    entries_.push_back({title, tooltip});
    return static_cast<Item>(entries_.size() - 1);
  }
  Item AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) override {
    std::lock_guard lk(mu_);
    entries_.push_back({title, tooltip, false, true, checked});
    return static_cast<Item>(entries_.size() - 1);
  }
  void AddSeparator() override {
    std::lock_guard lk(mu_);
    entries_.push_back({"", "", true});
  }
  void Hide(Item i) override {
    set(i, [](Entry& e) { e.shown = false; });
  }
  void Show(Item i) override {
    set(i, [](Entry& e) { e.shown = true; });
  }
  void SetChecked(Item i, bool c) override {
    set(i, [c](Entry& e) { e.checked = c; });
  }
  void SetTitle(Item i, const std::string& t) override {
    set(i, [&t](Entry& e) { e.title = t; });
  }
  void OnClick(std::function<void(Item)> receiver) override {
    std::lock_guard lk(mu_);
    receiver_ = std::move(receiver);
  }
  void Quit() override {
    std::lock_guard lk(mu_);
    quits_++;
    quit_ = true;
    cv_.notify_all();
  }

  // Test side: a click on the item titled `title` (as the facility hands it over).
  void Click(const std::string& title) {
    std::function<void(Item)> r;
    Item item = -1;
    {
      std::lock_guard lk(mu_);
      r = receiver_;
      for (size_t i = 0; i < entries_.size(); i++)
        if (entries_[i].title.starts_with(title) && !entries_[i].separator)
          item = static_cast<Item>(i);
    }
    if (r && item >= 0) r(item);
  }
  // Clicks until `effect` shows (a click that comes while the loop is busy is dropped).
  bool ClickUntil(const std::string& title, const std::function<bool()>& effect) {
    for (int i = 0; i < 50; i++) {
      Click(title);
      if (eventually(effect, 300ms)) return true;
    }
    return false;
  }
  // The system ends the program (logout).
  void SystemExit() {
    std::lock_guard lk(mu_);
    sysExit_ = true;
    cv_.notify_all();
  }

  std::vector<Entry> entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  Entry entry(const std::string& title) {
    std::lock_guard lk(mu_);
    for (auto& e : entries_)
      if (!e.separator && e.title.starts_with(title)) return e;
    return {};
  }
  std::string icon() {
    std::lock_guard lk(mu_);
    return icon_;
  }
  std::string tooltip() {
    std::lock_guard lk(mu_);
    return tooltip_;
  }
  int quits() {
    std::lock_guard lk(mu_);
    return quits_;
  }
  bool ready() {
    std::lock_guard lk(mu_);
    return entries_.size() == 9;
  }

 private:
  template <class F>
  void set(Item i, F f) {
    std::lock_guard lk(mu_);
    if (i >= 0 && static_cast<size_t>(i) < entries_.size()) f(entries_[i]);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::string icon_, tooltip_;
  int iconSets_ = 0, quits_ = 0;
  bool quit_ = false, sysExit_ = false, ended_ = false;
  std::function<void(Item)> receiver_;
};

// Platform services that record what the program asked, with answers the test sets.
struct Recorder {
  std::mutex mu;
  // Where the browser went: OpenBrowser's addresses, and for OpenPage the address its launch
  // file forwards to, read back from the file (empty when it forwards nowhere).
  std::vector<std::string> opened;
  struct Launch {
    std::string url;      // what the opener was given
    std::string address;  // the address OpenPage was asked for
    std::string page;     // the launch file as it was at the call
  };
  std::vector<Launch> launches;
  std::vector<std::pair<std::string, std::string>> asked;           // AskAllow title, message
  std::vector<std::pair<bool, std::string>> autoStarts;             // SetAutoStart calls
  std::vector<std::pair<std::string, std::string>> alerts, errors;  // ShowMessage, ShowError
  std::vector<std::string> pinged;                                  // events sent
  std::vector<std::string> addressWindows;  // ShowAddress: the file's text at the call
  std::optional<Error> openPageErr, showAddressErr, loginTargetErr;  // prepared failures
  int prompts = 0, settingsOpened = 0, checks = 0;

  std::atomic<bool> trusted{true};
  sys::DialogAnswer answer;  // AskAllow's answer
  // When set, AskAllow gives what this gives (called outside the lock, with the dialog's
  // `settled` question), not `answer`: a dialog that stays open for a while.
  std::function<sys::DialogAnswer(const std::function<bool()>& settled)> onAsk;
  std::function<void()> duringPrompt;  // runs while the Accessibility prompt is shown
  bool promptAnswer = false;
  std::optional<Error> settingsErr, autoStartErr, pingErr;  // prepared failures
  std::string exe = "/Applications/Tallowin.app/Contents/MacOS/tallowin";
  std::string loginFile;  // the login item: present means on
  std::function<Result<std::optional<update::Manifest>>()> check;
  std::map<std::string, std::string> env;
  std::shared_ptr<CountingTyper> typer = std::make_shared<CountingTyper>();
  // Handed to the program by NewTray on the tray's thread, while the test polls it.
  struct TrayPtr {
    std::atomic<FakeTray*> p{nullptr};
    operator FakeTray*() const { return p.load(); }
    FakeTray* operator->() const { return p.load(); }
  } tray;

  std::vector<std::string> openedCopy() {
    std::lock_guard lk(mu);
    return opened;
  }
  std::vector<std::pair<std::string, std::string>> errorsCopy() {
    std::lock_guard lk(mu);
    return errors;
  }
  std::vector<Launch> launchesCopy() {
    std::lock_guard lk(mu);
    return launches;
  }

  // The path of a file URL, decoded, or "" for anything else.
  static std::string filePath(const std::string& url) {
    if (!url.starts_with("file:///")) return "";
    std::string out;
    for (size_t i = 7; i < url.size(); i++) {
      if (url[i] == '%' && i + 2 < url.size()) {
        out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += url[i];
      }
    }
    return out;
  }
  // The address a launch page replaces itself with, or "".
  static std::string forwardsTo(const std::string& page) {
    const std::string open = "location.replace(\"", close = "\")";
    size_t a = page.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = page.find(close, a);
    return b == std::string::npos ? "" : page.substr(a, b - a);
  }

  // The platform: a strict mock whose every method records and answers as above. The same
  // one on every call; a test changes one answer with a later EXPECT_CALL on mock().
  std::shared_ptr<sys::Platform> platform() {
    if (!mock_) expectAll();
    return mock_;
  }
  sys::testing::StrictPlatform& mock() {
    if (!mock_) expectAll();
    return *mock_;
  }
  // What is not the platform: the update check, the usage counts, the environment.
  Outside outside() {
    Outside o;
    o.CheckUpdate =
        [this](std::chrono::steady_clock::time_point) -> Result<std::optional<update::Manifest>> {
      std::function<Result<std::optional<update::Manifest>>()> f;
      {
        std::lock_guard lk(mu);
        checks++;
        f = check;
      }
      if (!f) return Fail("offline");
      return f();
    };
    o.SendPing = [this](const ping::Message& m) -> Result<void> {
      std::lock_guard lk(mu);
      pinged.push_back(m.Event);
      return prepared(pingErr);
    };
    o.Env = [this](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lk(mu);
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }
  // Both into `o`.
  void wire(Options& o) {
    o.platform = platform();
    o.outside = outside();
  }

 private:
  void expectAll() {
    using ::testing::_;
    using ::testing::AnyNumber;
    using ::testing::Invoke;
    mock_ = std::make_shared<sys::testing::StrictPlatform>();
    auto& m = *mock_;
    EXPECT_CALL(m, Accessibility()).Times(AnyNumber()).WillRepeatedly(Invoke([this] {
      return sys::AccessState{true, trusted.load()};
    }));
    EXPECT_CALL(m, AccessibilityPrompt()).Times(AnyNumber()).WillRepeatedly(Invoke([this] {
      std::lock_guard lk(mu);
      prompts++;
      if (duringPrompt) duringPrompt();
      return promptAnswer;
    }));
    EXPECT_CALL(m, OpenAccessibilitySettings())
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this]() -> Result<void> {
          std::lock_guard lk(mu);
          settingsOpened++;
          return prepared(settingsErr);
        }));
    EXPECT_CALL(m, OpenBrowser(_))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](const std::string& url) -> Result<void> {
          std::lock_guard lk(mu);
          opened.push_back(url);
          return {};
        }));
    EXPECT_CALL(m, OpenPage(_, _))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](const std::string& url,
                                      const std::string& address) -> Result<void> {
          std::ifstream in(filePath(url), std::ios::binary);
          std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          std::lock_guard lk(mu);
          launches.push_back({url, address, page});
          if (openPageErr) return std::unexpected(*openPageErr);
          opened.push_back(forwardsTo(page));
          return {};
        }));
    EXPECT_CALL(m, AskAllow(_, _, _))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](const std::string& t, const std::string& msg,
                                      const std::function<bool()>& settled) {
          std::function<sys::DialogAnswer(const std::function<bool()>&)> dialog;
          {
            std::lock_guard lk(mu);
            asked.emplace_back(t, msg);
            if (!onAsk) return answer;
            dialog = onAsk;
          }
          return dialog(settled);
        }));
    EXPECT_CALL(m, ShowMessage(_, _))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](const std::string& t, const std::string& msg) {
          std::lock_guard lk(mu);
          alerts.emplace_back(t, msg);
        }));
    EXPECT_CALL(m, ShowAddress(_, _))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](const std::string&, const std::string& file) -> Result<void> {
          std::ifstream in(file, std::ios::binary);
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          std::lock_guard lk(mu);
          addressWindows.push_back(text);
          return prepared(showAddressErr);
        }));
    EXPECT_CALL(m, ShowError(_, _))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](const std::string& t, const std::string& msg) {
          std::lock_guard lk(mu);
          errors.emplace_back(t, msg);
        }));
    EXPECT_CALL(m, PCName()).Times(AnyNumber()).WillRepeatedly(Invoke([] {
      return std::string("studio");
    }));
    EXPECT_CALL(m, ForegroundTitle()).Times(AnyNumber()).WillRepeatedly(Invoke([] {
      return std::string("TextEdit");
    }));
    EXPECT_CALL(m, InstalledLocation(_))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([](const std::string& p) {
          return !p.starts_with("/Volumes/") && p.find("/AppTranslocation/") == std::string::npos;
        }));
    EXPECT_CALL(m, SetAutoStart(_, _))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](bool on, const std::string& path) -> Result<void> {
          std::lock_guard lk(mu);
          autoStarts.emplace_back(on, path);
          if (autoStartErr) return std::unexpected(*autoStartErr);
          if (loginFile.empty()) return {};
          if (on) {
            std::ofstream(loginFile) << path;
          } else {
            std::filesystem::remove(loginFile);
          }
          return {};
        }));
    EXPECT_CALL(m, LoginTarget(_))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](const std::string& path) -> Result<std::string> {
          std::lock_guard lk(mu);
          if (loginTargetErr) return std::unexpected(*loginTargetErr);
          return path;
        }));
    EXPECT_CALL(m, AutoStartEnabled()).Times(AnyNumber()).WillRepeatedly(Invoke([this] {
      std::lock_guard lk(mu);
      return !loginFile.empty() && std::filesystem::exists(loginFile);
    }));
    EXPECT_CALL(m, Executable())
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this]() -> Result<std::string> {
          std::lock_guard lk(mu);
          if (exe.empty()) return Fail("cannot find executable path");
          return exe;
        }));
    EXPECT_CALL(m, NewTyper(_))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke(
            [this](std::function<bool()>) -> std::shared_ptr<format::Typer> { return typer; }));
    EXPECT_CALL(m, NewTray()).Times(AnyNumber()).WillRepeatedly(Invoke([this] {
      auto t = std::make_unique<FakeTray>();
      tray.p = t.get();
      return std::unique_ptr<sys::Tray>(std::move(t));
    }));
    // The data folder and the instance lock are the entry's; its tests set their own.
  }

  std::shared_ptr<sys::testing::StrictPlatform> mock_;
};

}  // namespace tl::app::testing
