// Reading and atomic writing of files in a folder someone may have prepared: links, FIFOs,
// hard links and stale temporary files planted under the names the program uses.
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/other_user.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using tl::testing::TempDir;

using tl::testing::kOtherUser;

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ReadFileTest, OnlyRegularFilesAreRead) {
  TempDir t;
  put(t.file("plain"), "bytes\n");
  put(t.file("target"), "secret of the link's choosing");
  fs::create_symlink(t.file("target"), t.file("link"));
  ASSERT_EQ(::mkfifo(t.file("fifo").c_str(), 0600), 0);
  fs::create_directory(t.file("folder"));

  ASSERT_TRUE(ReadFile(t.file("plain")));
  EXPECT_EQ(*ReadFile(t.file("plain")), "bytes\n");
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"link", "open: Too many levels of symbolic links"},
      // A FIFO with no writer would block the reader for ever; it is refused at once.
      {"fifo", "read: not a regular file"},
      {"folder", "read: not a regular file"},
      {"missing", "open: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = ReadFile(t.file(c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(ReadFileTest, SizeIsBounded) {
  TempDir t;
  put(t.file("f"), std::string(1000, 'x'));
  EXPECT_EQ(ReadFile(t.file("f"), 1000).value_or(""), std::string(1000, 'x'));
  auto big = ReadFile(t.file("f"), 999);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "read: file too large");
}

// The bound every data file is read under unless its reader sets one: the last size read
// and the first refused (sparse files, so the disk holds nothing).
TEST(ReadFileTest, DefaultBoundIs64MiB) {
  TempDir t;
  for (off_t size : {off_t{kMaxReadBytes}, off_t{kMaxReadBytes} + 1}) {
    SCOPED_TRACE(size);
    std::string path = t.file("f");
    put(path, "");
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    auto r = ReadFile(path);
    if (size == off_t{kMaxReadBytes}) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->size(), kMaxReadBytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "read: file too large");
    }
  }
  EXPECT_EQ(kMaxReadBytes, size_t{64} << 20);
}

#ifdef __linux__
// A file that grows while it is read (here one whose size says 0 and whose reads give
// more) is still cut at the bound.
TEST(ReadFileTest, BoundHoldsForAFileLargerThanItsSize) {
  auto r = ReadFile("/proc/self/maps", 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read: file too large");
  EXPECT_TRUE(ReadFile("/proc/self/maps").has_value());
}
#endif

// Whatever stands at "<path>.tmp" before a save, the save writes only `path`, with its own
// new file, and nothing the planted name pointed at changes.
TEST(WriteFileAtomicTest, PlantedTmpNamesAreReplacedNeverWrittenThrough) {
  TempDir t;
  std::string path = t.file("config.json"), tmp = path + ".tmp";
  std::string outside = t.file("outside");
  enum Plant { kLink, kDanglingLink, kHardLink, kFifo, kStaleFile, kOthersFile };
  for (Plant plant : {kLink, kDanglingLink, kHardLink, kFifo, kStaleFile, kOthersFile}) {
    SCOPED_TRACE(plant);
    fs::remove(outside);
    fs::remove(tmp);
    if (plant != kDanglingLink) put(outside, "victim");
    switch (plant) {
      case kLink:
      case kDanglingLink: fs::create_symlink(outside, tmp); break;
      case kHardLink: fs::create_hard_link(outside, tmp); break;
      case kFifo: ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0); break;
      case kStaleFile:
        put(tmp, std::string(100000, 'x'));
        ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
        break;
      case kOthersFile:
        if (!tl::testing::CanActAsOthers()) continue;
        put(tmp, "theirs");
        ASSERT_EQ(::chown(tmp.c_str(), kOtherUser, kOtherUser), 0);
        break;
    }
    ASSERT_TRUE(WriteFileAtomic(path, "{\"key\":\"phone secret\"}", 0600));
    EXPECT_EQ(content(path), "{\"key\":\"phone secret\"}");
    struct stat st = lstatOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    if (plant == kDanglingLink) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    } else {
      EXPECT_EQ(content(outside), "victim");
    }
  }
}

TEST(WriteFileAtomicTest, ModeIsExactWhateverTheUmask) {
  TempDir t;
  mode_t old = ::umask(077);
  Result<void> err = WriteFileAtomic(t.file("item"), "x", 0644);
  ::umask(old);
  ASSERT_TRUE(err);
  EXPECT_EQ(lstatOf(t.file("item")).st_mode & 07777, 0644u);
}

TEST(WriteFileAtomicTest, AFailedSaveKeepsTheOldFileAndLeavesNoTmp) {
  TempDir t;
  // A folder in the target's place: everything works up to the rename.
  fs::create_directory(t.file("busy"));
  Result<void> err = WriteFileAtomic(t.file("busy"), "new");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "rename: Is a directory");
  EXPECT_TRUE(fs::is_directory(t.file("busy")));
  EXPECT_FALSE(fs::exists(t.file("busy.tmp")));

  // A folder at the temporary name cannot be removed as a stale file: nothing is written.
  put(t.file("kept"), "old");
  fs::create_directory(t.file("kept.tmp"));
  ASSERT_FALSE(WriteFileAtomic(t.file("kept"), "new"));
  EXPECT_EQ(content(t.file("kept")), "old");
}

TEST(SyncToDiskTest, FlushesFilesAndFoldersAndNamesTheCall) {
  TempDir t;
  int f = ::open(t.file("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(f, 0);
  EXPECT_TRUE(SyncToDisk(f));
  ::close(f);
  int d = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  EXPECT_TRUE(SyncToDisk(d));
  ::close(d);
  Result<void> bad = SyncToDisk(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "fsync: Bad file descriptor");
}

}  // namespace
}  // namespace tl
