/*
 * Runs the journal against real files in a temporary directory: records go in through an open
 * Journal and come back through the static Read, which works from the path alone. The tests fix
 * the line format and the file mode, then start from damaged files, then put something other than
 * a plain file in the journal's place.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "server/journal.h"
#include "support/temp_dir.h"

namespace tl::server {
namespace {

json::Ordered record(int n) {
  json::Ordered r = json::Ordered::object();
  r["n"] = n;
  return r;
}

TEST(JournalTest, RecordsAreLinesReadBackInOrderAndClearEmptiesTheFile) {
  tl::testing::TempDir t;
  Journal j;
  ASSERT_TRUE(j.Open(t.file("scans.journal")));
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(j.Append(record(n)));
  EXPECT_EQ(j.Records(), 3u);
  EXPECT_EQ(*ReadFile(t.file("scans.journal")), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  struct stat st {};
  ASSERT_EQ(::stat(t.file("scans.journal").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = Journal::Read(t.file("scans.journal"));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[2]["n"], 3);
  ASSERT_TRUE(j.Clear());
  EXPECT_EQ(j.Records(), 0u);
  EXPECT_EQ(*ReadFile(t.file("scans.journal")), "");
}

// What a crash, another program or a failing disk can leave in the file.
TEST(JournalTest, ReadSkipsLinesThatAreNoRecordAndOpenEndsACutOffOne) {
  struct Case {
    std::string name, text;
    size_t records;
  };
  const Case cases[] = {
      {"missing file", "", 0},
      {"cut off last record", "{\"n\":1}\n{\"n\":", 1},
      {"not objects", "[1]\n\"x\"\n7\nnull\n{\"n\":1}\n", 1},
      {"blank lines", "\n\n{\"n\":1}\n\n", 1},
      {"not JSON", "\xff\xfe garbage\n{\"n\":2}\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tl::testing::TempDir t;
    std::string path = t.file("scans.journal");
    // Without a text no file is made, so Read has to give an empty list for a missing path, not an
    // error.
    if (!c.text.empty()) {
      ASSERT_TRUE(WriteFileAtomic(path, c.text));
    }
    auto read = Journal::Read(path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), c.records);
    Journal j;
    ASSERT_TRUE(j.Open(path));
    // The new record must start on a line of its own. Joined to the cut off {"n": it would be
    // lost, and the count would stay at 1 instead of reaching 2.
    ASSERT_TRUE(j.Append(record(9)));
    read = Journal::Read(path);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), c.records + 1);
    EXPECT_EQ(read->back()["n"], 9);
  }
}

TEST(JournalTest, ALinkOrAFolderInItsPlaceIsRefused) {
  tl::testing::TempDir t;
  ASSERT_TRUE(WriteFileAtomic(t.file("elsewhere"), "{\"n\":1}\n"));
  std::filesystem::create_symlink(t.file("elsewhere"), t.file("link"));
  std::filesystem::create_directory(t.file("folder"));
  for (const char* name : {"link", "folder"}) {
    SCOPED_TRACE(name);
    Journal j;
    EXPECT_FALSE(j.Open(t.file(name)));
    EXPECT_FALSE(j.IsOpen());
    EXPECT_FALSE(Journal::Read(t.file(name)).has_value());
  }
  // The link's target is unchanged, so the refused Open wrote nothing through it.
  EXPECT_EQ(*ReadFile(t.file("elsewhere")), "{\"n\":1}\n");
}

}  // namespace
}  // namespace tl::server
