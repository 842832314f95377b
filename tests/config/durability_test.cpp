// Checks the order of the calls that make a save survive a crash or power cut: the new
// bytes reach the disk before the rename, and the folder is flushed after it. fsync and
// rename are wrapped here, in the test program, and recorded while `recording` is set.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "test_util.h"

namespace {

std::mutex eventsMu;
std::vector<std::string> events;
bool recording = false;

void record(std::string e) {
  std::lock_guard lock(eventsMu);
  if (recording) events.push_back(std::move(e));
}

std::string fdPath(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? "?" : std::string(buf, static_cast<size_t>(n));
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  record("fsync " + fdPath(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  record(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace tl::config {
namespace {

TEST(DurabilityTest, TmpFlushedBeforeRenameFolderAfter) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to name descriptors";
  test::TempDir t;
  std::string dir = std::filesystem::canonical(t.path()).string();
  auto l = Store::Load(dir);
  ASSERT_TRUE(l && !l->err);
  {
    std::lock_guard lock(eventsMu);
    events.clear();
    recording = true;
  }
  MaybeError err = l->store->Update([](File& f) { f.Onboarded = true; });
  {
    std::lock_guard lock(eventsMu);
    recording = false;
  }
  ASSERT_EQ(err, std::nullopt);
  std::string file = dir + "/config.json";
  EXPECT_EQ(events, (std::vector<std::string>{"fsync " + file + ".tmp",
                                              "rename " + file + ".tmp " + file, "fsync " + dir}));
}

}  // namespace
}  // namespace tl::config
