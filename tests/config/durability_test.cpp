// Checks the order of the calls that make a save survive a crash or power cut: the new
// bytes reach the disk before the rename, and the folder is flushed after it. The flushes
// (fsync; on macOS also fcntl F_FULLFSYNC) and rename are wrapped here, in the test program,
// and recorded while `recording` is set.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/gcc_restrict.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace {

std::mutex eventsMu;
std::vector<std::string> events;
bool recording = false;
// Runs inside every flush of a file named "*.json.tmp" while set; a non-zero answer makes
// that flush fail with it as errno.
std::function<int()> onTmpFsync;

void record(std::string e) {
  std::lock_guard lock(eventsMu);
  if (recording) events.push_back(std::move(e));
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

#ifdef __APPLE__
using Fcntl = int (*)(int, int, ...);
Fcntl realFcntl() {
  static auto real = next<Fcntl>("fcntl");
  return real;
}
#endif

// The path an open descriptor names, or "" where this system cannot tell.
std::string fdPath(int fd) {
  char buf[PATH_MAX];
#if defined(__linux__)
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
#elif defined(__APPLE__)
  return realFcntl()(fd, F_GETPATH, buf) == 0 ? std::string(buf) : "";
#else
  (void)fd;
  (void)buf;
  return "";
#endif
}

bool canNameDescriptors() {
  int fd = ::open(".", O_RDONLY | O_CLOEXEC);
  bool named = fd >= 0 && !fdPath(fd).empty();
  if (fd >= 0) ::close(fd);
  return named;
}

// Records a flush of `fd` and runs the hook for a configuration file's ".tmp"; the hook's
// errno, or 0 to go on with the real call.
int flushed(int fd) {
  std::string path = fdPath(fd);
  record("flush " + path);
  std::function<int()> hook;
  {
    std::lock_guard lock(eventsMu);
    if (path.ends_with(".json.tmp")) hook = onTmpFsync;
  }
  return hook ? hook() : 0;
}

#ifdef __APPLE__
// The descriptor whose F_FULLFSYNC just failed and that failure's errno: the fsync that
// follows on it is the same flush falling back, not a second one, and a drive that fails
// one fails the other.
thread_local int fullFsyncFailedFd = -1;
thread_local int fullFsyncErrno = 0;
#endif

}  // namespace

// The exception specifications follow the C library's own declarations, which differ
// (glibc marks rename noexcept, Apple's headers do not).
extern "C" int fsync(int fd) noexcept(noexcept(::fsync(0))) {
  static auto real = next<int (*)(int)>("fsync");
#ifdef __APPLE__
  if (fd == fullFsyncFailedFd) {
    fullFsyncFailedFd = -1;
    if (fullFsyncErrno != 0) {
      errno = fullFsyncErrno;
      return -1;
    }
    return real(fd);
  }
#endif
  if (int e = flushed(fd)) {
    errno = e;
    return -1;
  }
  return real(fd);
}

#ifdef __APPLE__
extern "C" int fcntl(int fd, int cmd, ...) noexcept(noexcept(::fcntl(0, 0))) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (cmd != F_FULLFSYNC) return realFcntl()(fd, cmd, arg);
  int e = flushed(fd);
  int r = e != 0 ? -1 : realFcntl()(fd, cmd);
  if (r != 0) {
    if (e == 0) e = errno;
    fullFsyncFailedFd = fd;
    fullFsyncErrno = e == EIO ? e : 0;  // a refusal (a network volume) lets fsync go on
    errno = e;
  }
  return r;
}
#endif

extern "C" int rename(const char* from, const char* to) noexcept(noexcept(::rename("", ""))) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  record(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace tl::config {
namespace {

TEST(DurabilityTest, TmpFlushedBeforeRenameFolderAfter) {
  if (!canNameDescriptors()) GTEST_SKIP() << "this system cannot name open descriptors";
  tl::testing::TempDir t;
  std::string dir = std::filesystem::canonical(t.path()).string();
  auto l = Store::Load(dir);
  ASSERT_TRUE(l);
  {
    std::lock_guard lock(eventsMu);
    events.clear();
    recording = true;
  }
  Result<void> err = l->store->Update([](File& f) { f.Onboarded = true; });
  {
    std::lock_guard lock(eventsMu);
    recording = false;
  }
  ASSERT_TRUE(err);
  std::string file = dir + "/config.json";
  EXPECT_EQ(events, (std::vector<std::string>{"flush " + file + ".tmp",
                                              "rename " + file + ".tmp " + file, "flush " + dir}));
}

// A change that is not waited for touches no file; the next save carries it, and waiting
// for it afterwards costs nothing more.
TEST(GroupCommitTest, AChangeRidesAlongWithTheNextSave) {
  if (!canNameDescriptors()) GTEST_SKIP() << "this system cannot name open descriptors";
  tl::testing::TempDir t;
  std::string dir = std::filesystem::canonical(t.path()).string();
  auto l = Store::Load(dir);
  ASSERT_TRUE(l);
  Store& store = *l->store;
  {
    std::lock_guard lock(eventsMu);
    events.clear();
    recording = true;
  }
  Store::Ticket counted = store.Change([](File& f) { ++f.usage.Total; });
  EXPECT_TRUE(store.Get().usage.Total == 1);
  {
    std::lock_guard lock(eventsMu);
    EXPECT_TRUE(events.empty());
  }
  ASSERT_TRUE(store.Update([](File& f) { f.Onboarded = true; }));
  ASSERT_TRUE(store.Wait(counted));
  {
    std::lock_guard lock(eventsMu);
    recording = false;
  }
  std::string file = dir + "/config.json";
  EXPECT_EQ(events, (std::vector<std::string>{"flush " + file + ".tmp",
                                              "rename " + file + ".tmp " + file, "flush " + dir}));
  auto disk = Decode(*ReadFile(file));
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->usage.Total, 1);
  EXPECT_TRUE(disk->Onboarded);
}

// Updates that arrive while a save runs are not saved one by one: they wait, the next save
// writes all of them, and each gets that save's answer. Readers see each change at once.
TEST(GroupCommitTest, UpdatesDuringASaveShareTheNextSave) {
  if (!canNameDescriptors()) GTEST_SKIP() << "this system cannot name open descriptors";
  tl::testing::TempDir t;
  std::string dir = std::filesystem::canonical(t.path()).string();
  auto l = Store::Load(dir);
  ASSERT_TRUE(l);
  Store& store = *l->store;

  std::promise<void> entered, release;
  std::shared_future<void> released;
  int saves = 0;
  int failSave = 0;  // which save (1-based) fails with EIO; 0: none
  auto count = [&] {
    std::lock_guard lock(eventsMu);
    return saves;
  };

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "second save succeeds" : "second save fails");
    {
      std::lock_guard lock(eventsMu);
      saves = 0;
      failSave = round == 0 ? 0 : 2;
    }
    entered = {};
    release = {};
    released = release.get_future().share();
    {
      std::lock_guard lock(eventsMu);
      onTmpFsync = [&, released]() -> int {
        int n = ++saves;
        if (n == 1) {
          entered.set_value();
          released.wait();
        }
        return n == failSave ? EIO : 0;
      };
    }
    int64_t base = store.Get().usage.Total;

    Result<void> firstErr = Fail("not run");
    std::thread first([&] { firstErr = store.Update([](File& f) { ++f.usage.Total; }); });
    entered.get_future().wait();

    constexpr int kWaiters = 8;
    std::vector<Result<void>> errs(kWaiters, Fail("not run"));
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        errs[i] = store.Update([&](File& f) {
          ++f.usage.Total;
          // g++ 12 -O3 warns falsely of an overlapping copy here (base/gcc_restrict.h).
          TL_GCC_FALSE_RESTRICT_BEGIN
          f.Pinged.push_back("w" + std::to_string(i));
          TL_GCC_FALSE_RESTRICT_END
        });
      });
    }
    // Every change is visible while the first save is still held. A store that saves under
    // its lock blocks the reader instead, so the save is released after a while regardless.
    auto seen = std::async(std::launch::async, [&] {
      while (store.Get().usage.Total != base + 1 + kWaiters)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    bool visible = seen.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(visible) << "changes were not visible during a save";
    EXPECT_EQ(count(), 1);
    release.set_value();
    seen.wait();
    first.join();
    for (auto& w : waiters) w.join();

    EXPECT_TRUE(firstErr);
    EXPECT_EQ(count(), 2) << "the waiting updates were saved one by one";
    auto disk = Decode(*ReadFile(dir + "/config.json"));
    ASSERT_TRUE(disk);
    if (round == 0) {
      for (const auto& e : errs) EXPECT_TRUE(e);
      EXPECT_EQ(disk->usage.Total, base + 1 + kWaiters);
      EXPECT_EQ(*disk, store.Get());
    } else {
      for (const auto& e : errs) {
        ASSERT_FALSE(e);
        EXPECT_NE(e.error().message.find("fsync"), std::string::npos) << e.error().message;
      }
      // Only the first change reached the disk; the rest stays in memory for the next save.
      EXPECT_EQ(disk->usage.Total, base + 1);
      EXPECT_EQ(store.Get().usage.Total, base + 1 + kWaiters);
      {
        std::lock_guard lock(eventsMu);
        onTmpFsync = nullptr;
      }
      ASSERT_TRUE(store.Update([](File& f) { ++f.usage.Total; }));
      EXPECT_EQ(Decode(*ReadFile(dir + "/config.json"))->usage.Total, base + 2 + kWaiters);
    }
  }
  std::lock_guard lock(eventsMu);
  onTmpFsync = nullptr;
}

}  // namespace
}  // namespace tl::config
