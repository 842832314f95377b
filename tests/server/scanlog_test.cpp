#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/strformat.h"
#include "server/local/local.h"
#include "server/scanlog.h"
#include "server/server.h"
#include "support/temp_dir.h"
#include "support/without_override.h"

namespace tl::server {
namespace {

// CSV times are local; pin the zone so the expected texts hold on any machine.
class UTCZone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new UTCZone);

LogEntry entry(int i) {
  LogEntry e;
  e.At = Time::FromUnix(1741940813 + i, 500000000, 3600);
  e.Code = "code-" + std::to_string(i);
  e.Typed = e.Code + " ⏎";
  e.Phone = "Till 1";
  e.Status = LogStatus::kTyped;
  return e;
}

std::string handWritten(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",";
    s += StrFormat(
        R"({"at":"2025-03-14T09:26:53+01:00","code":"c%d","typed":"c%d","phone":"P","status":"typed"})",
        i, i);
  }
  return s + "]";
}

TEST(LogEntryJSON, KeysInOrderAndEmptyOptionalsLeftOut) {
  LogEntry e = entry(0);
  EXPECT_EQ(
      json::Dump(ToJson(e)),
      R"({"at":"2025-03-14T09:26:53.5+01:00","code":"code-0","typed":"code-0 ⏎","phone":"Till 1","status":"typed"})");
  e.Format = "EAN_13";
  e.Window = "Numbers";
  e.Status = LogStatus::kError;
  e.Error = "no";
  e.At = Time::FromUnix(1741940813);
  EXPECT_EQ(
      json::Dump(ToJson(e)),
      R"({"at":"2025-03-14T08:26:53Z","code":"code-0","typed":"code-0 ⏎","format":"EAN_13","phone":"Till 1","window":"Numbers","status":"error","error":"no"})");

  std::vector<LogEntry> log = {entry(1), e};
  EXPECT_EQ(DecodeLog(EncodeLog(log)), log);
}

// The scan's repeat key is kept in the file for a restart, never shown on the page.
TEST(LogEntryJSON, TheRepeatKeyIsInTheFileOnly) {
  LogEntry e = entry(0);
  e.Scan = "0123456789abcdef0123456789abcdef/s-1";
  std::string page = json::Dump(ToJson(e));
  EXPECT_EQ(page.find("scan"), std::string::npos);
  std::string file = EncodeLog({e, entry(1)});
  EXPECT_EQ(file, "[" + page.substr(0, page.size() - 1) +
                      R"(,"scan":"0123456789abcdef0123456789abcdef/s-1"},)" +
                      json::Dump(ToJson(entry(1))) + "]");
  EXPECT_EQ(DecodeLog(file), (std::vector<LogEntry>{e, entry(1)}));

  auto read = [](const std::string& key) {
    auto v = json::Parse(R"({"at":"2025-03-14T09:26:53+01:00","code":"c","typed":"c",)"
                         R"("phone":"P","status":"typed","scan":")" +
                         key + "\"}");
    return ReadLogEntry(*v)->Scan;
  };
  EXPECT_EQ(read(std::string(256, 'k')), std::string(256, 'k'));
  EXPECT_EQ(read(std::string(257, 'k')), "");
}

TEST(LogFile, EmptyAndUnreadableFilesGiveAnEmptyLog) {
  EXPECT_EQ(EncodeLog({}), "null");
  for (std::string text : {"null", "[]", "", "not json", "{\"at\":1}", "[{\"code\":1}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(DecodeLog(text).empty());
  }
  // One bad element costs that element, not the whole log.
  auto some = DecodeLog(R"([{"code":"a"},{"code":5},"x",{"code":"b","status":"typed"}])");
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].Code, "a");
  EXPECT_EQ(some[1].Code, "b");
  // Keys match without regard to case; unknown keys are ignored.
  auto odd = DecodeLog(R"([{"CODE":"a","Status":"paused","extra":[1]}])");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].Code, "a");
  EXPECT_EQ(odd[0].Status, LogStatus::kPaused);
}

// The four words are read as statuses; any other word a file holds (an older or newer
// program's, or none) stays as it was, on the page, in the download and in the file again.
TEST(LogFile, StatusWordsAndUnknownOnes) {
  struct Case {
    std::string word;
    LogStatus status;
  };
  const Case cases[] = {
      {"typed", LogStatus::kTyped},     {"paused", LogStatus::kPaused},
      {"error", LogStatus::kError},     {"cut off", LogStatus::kCutOff},
      {"", LogStatus::kUnknown},        {"Typed", LogStatus::kUnknown},
      {"skipped", LogStatus::kUnknown}, {"cut  off", LogStatus::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string file = R"([{"at":"2025-03-14T09:26:53+01:00","code":"c","typed":"c",)"
                             R"("phone":"P","status":")" +
                             c.word + R"("}])";
    auto log = DecodeLog(file);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Status, c.status);
    EXPECT_EQ(log[0].StoredStatus, c.status == LogStatus::kUnknown ? c.word : "");
    EXPECT_EQ(StatusWord(log[0]), c.word);
    EXPECT_EQ(LogStatusFrom(c.word), c.status);
    EXPECT_EQ(EncodeLog(log), file);
    EXPECT_EQ(json::Dump(ToJson(log[0])), file.substr(1, file.size() - 2));
    EXPECT_TRUE(LogCSV(log).ends_with(",P,," + c.word + "\n")) << LogCSV(log);
    if (c.status != LogStatus::kUnknown) {
      EXPECT_EQ(ToString(c.status), c.word);
    }
  }
  EXPECT_EQ(ToString(LogStatus::kUnknown), "");
  // No status at all reads as an empty one, and is written so.
  auto none = DecodeLog(R"([{"code":"a"}])");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Status, LogStatus::kUnknown);
  EXPECT_TRUE(EncodeLog(none).ends_with(R"("status":""}])")) << EncodeLog(none);
  // A long unknown word is cut like every other text of an entry.
  auto lengthy = DecodeLog(R"([{"status":")" + std::string(600, 's') + R"("}])");
  ASSERT_EQ(lengthy.size(), 1u);
  EXPECT_EQ(lengthy[0].StoredStatus, BoundText(std::string(600, 's'), kMaxLogTextBytes));
}

class LogTest : public ::testing::Test {
 protected:
  std::string path() const { return dir.file("scanlog.json"); }
  std::vector<LogEntry> onDisk() const { return loadLog(path()); }

  tl::testing::TempDir dir;
  std::vector<std::string> lines;  // the program log's lines from log
  ScanLog log{[this](const std::string& l) { lines.push_back(l); }};
};

TEST_F(LogTest, HandWrittenFileOf1500LoadsAsItsLast1000) {
  std::string text = handWritten(1500);
  ASSERT_TRUE(WriteFileAtomic(path(), text));
  log.SetLogPath(path());
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries.front().Code, "c500");
  EXPECT_EQ(entries.back().Code, "c1499");
  EXPECT_TRUE(entries.front().At.SameInstant(Time::FromUnix(1741940813)));
  // Loading is not a change: the file stays as the user left it until the next scan.
  EXPECT_EQ(*ReadFile(path()), text);
}

TEST_F(LogTest, AFullLogDropsItsOldestAndTheFileHolds1000) {
  ASSERT_TRUE(WriteFileAtomic(path(), handWritten(1000)));
  log.SetLogPath(path());
  log.Add(entry(7));
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries.front().Code, "c1");
  EXPECT_EQ(entries.back(), entry(7));
  EXPECT_EQ(onDisk(), entries);
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (int i = 8; i < 1010; ++i) log.Add(entry(i));
  EXPECT_EQ(log.Entries().front(), entry(10));
  EXPECT_EQ(onDisk(), log.Entries());
  EXPECT_TRUE(lines.empty());
}

TEST_F(LogTest, MissingOrBrokenFileStartsEmptyAndIsOverwritten) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    ScanLog fresh;
    if (broken) {
      ASSERT_TRUE(WriteFileAtomic(path(), "[{\"at\":"));
    }
    fresh.SetLogPath(path());
    EXPECT_TRUE(fresh.Entries().empty());
    fresh.Add(entry(1));
    EXPECT_EQ(onDisk(), std::vector{entry(1)});
    std::filesystem::remove(path());
  }
}

TEST_F(LogTest, ClearWritesNullAndLoadsEmpty) {
  log.SetLogPath(path());
  log.Add(entry(1));
  log.Add(entry(2));
  log.Clear();
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_EQ(*ReadFile(path()), "null");
  ScanLog next;
  next.SetLogPath(path());
  EXPECT_TRUE(next.Entries().empty());
  next.Add(entry(3));
  EXPECT_EQ(onDisk(), std::vector{entry(3)});
}

TEST_F(LogTest, WithoutAPathNothingIsWritten) {
  log.Add(entry(1));
  log.Clear();
  log.Add(entry(2));
  EXPECT_EQ(log.Entries(), std::vector{entry(2)});
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Giving the path later replaces the memory by the file (here none) and writes nothing yet.
  log.SetLogPath(path());
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A link planted in the file's place is neither read nor written through: the log starts
// empty and the first save puts a file of its own in the link's place.
TEST_F(LogTest, ALinkInThePlaceOfTheFileIsNotFollowed) {
  std::string target = dir.file("elsewhere.json");
  std::string text = handWritten(3);
  ASSERT_TRUE(WriteFileAtomic(target, text));
  std::filesystem::create_symlink(target, path());
  log.SetLogPath(path());
  EXPECT_TRUE(log.Entries().empty());
  log.Add(entry(1));
  EXPECT_FALSE(std::filesystem::is_symlink(path()));
  EXPECT_EQ(onDisk(), std::vector{entry(1)});
  EXPECT_EQ(*ReadFile(target), text);
}

// A failed save is told once per change, keeps the log in memory, and the next change writes
// the whole log, the entry whose save failed included.
TEST_F(LogTest, AFailedSaveKeepsTheLogInMemoryAndIsLogged) {
  std::string folder = dir.file("later");
  log.SetLogPath(folder + "/scanlog.json");
  log.Add(entry(1));
  EXPECT_EQ(log.Entries(), std::vector{entry(1)});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("saving the scan log failed: open: ", 0), 0u) << lines[0];
  log.Add(entry(2));
  EXPECT_EQ(lines.size(), 2u);

  ASSERT_TRUE(std::filesystem::create_directory(folder));
  log.Add(entry(3));
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(loadLog(folder + "/scanlog.json"), (std::vector{entry(1), entry(2), entry(3)}));

  // Without a log line to write to, a failed save is still survived.
  ScanLog quiet;
  quiet.SetLogPath(dir.file("none/scanlog.json"));
  quiet.Add(entry(1));
  EXPECT_EQ(quiet.Entries(), std::vector{entry(1)});
}

// A log file that cannot be used is kept aside, byte for byte, never over an earlier copy; the
// program log says where, and a new, empty log takes its place. One that is missing is just
// an empty log.
TEST_F(LogTest, AFileThatCannotBeUsedIsKeptAsideAndANewOneWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  auto write = [](std::string text) {
    return [text](const std::string& p) { ASSERT_TRUE(WriteFileAtomic(p, text)); };
  };
  std::string members;
  for (int i = 0; i < 100000; ++i) members += ",\"m" + std::to_string(i) + "\":0";
  std::vector<Case> cases = {
      {"torn", write("[{\"code\":"), "bad scan log: invalid json"},
      {"an object", write(R"({"code":"a"})"), "bad scan log: not a list"},
      {"an entry of 100,000 members", write("[{\"code\":\"a\"" + members + "}]"),
       "bad scan log: an object with too many members"},
      {"nested four million deep", write(std::string(4000000, '[') + std::string(4000000, ']')),
       "bad scan log: nested too deep"},
      {"over 64 MiB",
       [](const std::string& p) {
         ASSERT_TRUE(WriteFileAtomic(p, "[]"));
         ASSERT_EQ(::truncate(p.c_str(), kMaxLogFileBytes + 1), 0);
       },
       "read: file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tl::testing::TempDir folder;
    const std::string p = folder.file("scanlog.json");
    ASSERT_TRUE(WriteFileAtomic(p + ".broken", "an earlier copy"));
    c.make(p);
    auto before = std::filesystem::file_size(p);
    lines.clear();
    ScanLog fresh{[this](const std::string& l) { lines.push_back(l); }};
    auto read = fresh.SetLogPath(p);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->Aside, p + ".broken.1");
    EXPECT_EQ((*read)->Reason, c.reason);
    EXPECT_EQ(std::filesystem::file_size(p + ".broken.1"), before);
    EXPECT_EQ(*ReadFile(p + ".broken"), "an earlier copy");
    EXPECT_EQ(*ReadFile(p), "null");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "the scan log " + p + " could not be used (" + c.reason + "); kept as " +
                            p + ".broken.1, started a new one");
    fresh.Add(entry(1));
    EXPECT_EQ(loadLog(p), std::vector{entry(1)});
  }
  lines.clear();
  auto missing = log.SetLogPath(path());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(lines.empty());
}

// A log that cannot be read now (permissions, an I/O error) may read again later: nothing is
// set aside or written, and the error names the file. Root reads everything, so that power is
// dropped for the test.
TEST_F(LogTest, AFileThatCannotBeReadNowIsLeftAlone) {
  ASSERT_TRUE(WriteFileAtomic(path(), EncodeLog({entry(1)})));
  ASSERT_EQ(::chmod(path().c_str(), 0), 0);
  {
    tl::testing::WithoutFileOverride noOverride;
    auto read = log.SetLogPath(path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, path() + ": open: Permission denied");
    log.Add(entry(2));  // no path was taken: nothing is written
  }
  ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
  EXPECT_EQ(loadLog(path()), std::vector{entry(1)});
  EXPECT_FALSE(std::filesystem::exists(path() + ".broken"));
}

// What an entry keeps is bounded, so a full log of the largest entries stays below the size
// the file is read at, and loads again whole.
TEST_F(LogTest, AFullLogOfTheLargestEntriesStaysReadable) {
  ScanLog inMemory;  // no file: one save below instead of one per entry
  LogEntry big = entry(0);
  big.Code = std::string(100000, '<');
  big.Typed = std::string(100000, '&');
  big.Phone = big.Window = big.Error = std::string(100000, '>');
  big.Scan = std::string(256, '<');
  for (size_t i = 0; i < kMaxLogEntries; ++i) inMemory.Add(big);
  ASSERT_TRUE(saveLog(path(), inMemory.Entries()));
  auto size = std::filesystem::file_size(path());
  EXPECT_LT(size, kMaxLogFileBytes) << size;
  LogEntry kept = inMemory.Entries().back();
  EXPECT_EQ(kept.Code.size(), kMaxLogCodeBytes);
  EXPECT_TRUE(kept.Code.ends_with("…"));
  EXPECT_EQ(kept.Window.size(), kMaxLogTextBytes);
  auto read = log.SetLogPath(path());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
  EXPECT_EQ(log.Entries().size(), kMaxLogEntries);
  EXPECT_EQ(log.Entries().back(), kept);
}

// Scans and Clears from several threads at once: every save is whole, and the last one to
// finish holds the newest log, so afterwards the file equals the log in memory.
TEST_F(LogTest, ConcurrentScansAndClearsLeaveTheNewestLogOnDisk) {
  log.SetLogPath(path());
  std::atomic<bool> torn = false;
  std::atomic<bool> stop = false;
  // A reader alongside: it must never see a half-written file.
  std::thread reader([&] {
    while (!stop) {
      auto text = ReadFile(path());
      if (text && !json::Parse(*text)) torn = true;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        if (t == 0 && i % 5 == 4) {
          log.Clear();
        } else {
          log.Add(entry(t * 1000 + i));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_FALSE(torn);
  auto text = ReadFile(path());
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(json::Parse(*text).has_value());
  EXPECT_EQ(*text, EncodeLog(log.Entries()));
  EXPECT_EQ(DecodeLog(*text), log.Entries());
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
  EXPECT_TRUE(lines.empty());
}

TEST(CSVSafe, GuardsFormulasButNotNumbers) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"=SUM(A1:A9)", "'=SUM(A1:A9)"},
      {"-abc", "'-abc"},
      {"@cmd", "'@cmd"},
      {"+", "'+"},
      {"-", "'-"},
      {"\tx", "'\tx"},
      {"\rx", "'\rx"},
      {"-12.50", "-12.50"},
      {"-5", "-5"},
      {"+1e10", "+1e10"},
      {"-.5", "-.5"},
      {"-5.", "-5."},
      {"+.5", "+.5"},
      {"-1.e5", "-1.e5"},
      {"-0", "-0"},
      {"-.", "'-."},
      {"-.e1", "'-.e1"},
      {"+-5", "'+-5"},
      {"-+5", "'-+5"},
      {"--5", "'--5"},
      // Only plain decimal numbers pass: digit separators and hexadecimal floats are guarded.
      {"-1_000.5", "'-1_000.5"},
      {"-1__0", "'-1__0"},
      {"-_1", "'-_1"},
      {"-1_", "'-1_"},
      {"-0x1p-2", "'-0x1p-2"},
      {"-0x_1Fp0", "'-0x_1Fp0"},
      {"-0x1F", "'-0x1F"},
      {"-Inf", "-Inf"},
      {"+infinity", "+infinity"},
      {"-infin", "'-infin"},
      {"+nan", "+nan"},
      {"-NaN", "-NaN"},
      {"-nan(1)", "'-nan(1)"},  // the payload form would let brackets through
      {"-nan(", "'-nan("},
      {"-1e400", "'-1e400"},  // out of range: not a number a spreadsheet would keep
      {"+1.7976931348623157e308", "+1.7976931348623157e308"},
      {"+1.7976931348623159e308", "'+1.7976931348623159e308"},
      {"-0.0001e312", "-0.0001e312"},
      {"-1e99999999999999999999", "'-1e99999999999999999999"},
      {"-1000e-400", "-1000e-400"},
      {"-1e-400", "-1e-400"},  // too small reads as 0, still a number
      {"-0.000001e-320", "-0.000001e-320"},
      {"-1e-99999999999999999999", "-1e-99999999999999999999"},
      {"-0e99999999999999999999", "-0e99999999999999999999"},
      {"-" + std::string(400, '9'), "'-" + std::string(400, '9')},
      {"-0." + std::string(400, '0') + "1", "-0." + std::string(400, '0') + "1"},
      {"- 5", "'- 5"},
      {"-5 ", "'-5 "},
      {"-1e", "'-1e"},
      {"-e5", "'-e5"},
      {"abc=", "abc="},
      {" =x", " =x"},
      {"12", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(csvSafe(c.in), c.out);
  }
}

TEST(CSVWriter, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"\xE3\x80\x80ideo", "\"\xE3\x80\x80ideo\""},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"\xFF", "\xFF"},
      {"\xE2\x80\xAFnarrow", "\"\xE2\x80\xAFnarrow\""},
      {"\xC2\x85next", "\"\xC2\x85next\""},
      {"\xE2\x80\x8Bzero-width", "\xE2\x80\x8Bzero-width"},  // not white space
      // Malformed forms of a space are no characters at all, so they need no quotes.
      {"\xC0\xA0overlong", "\xC0\xA0overlong"},
      {"\xE0\x80\xA0overlong", "\xE0\x80\xA0overlong"},
      {"\xE3\x80", "\xE3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    CSVWriter(out).Write({c.in});
    EXPECT_EQ(out, c.out + "\n");
  }
  std::string out;
  CSVWriter w(out);
  w.Write({"a", "", "b"});
  w.Write({});
  EXPECT_EQ(out, "a,,b\n\n");
}

TEST(LogCSV, EmptyLogIsTheMarkAndTheHeader) {
  EXPECT_EQ(LogCSV({}), "\xEF\xBB\xBFTime,Code,Typed,Format,Phone,Window,Status\n");
}

TEST(LogCSV, OneRecordPerEntryInLocalTime) {
  LogEntry formula = entry(0);
  formula.Code = "=HYPERLINK(\"x\")";
  formula.Typed = "-5";
  formula.Format = "QR,CODE";
  formula.Window = " Numbers";
  formula.Phone = "+Till";
  formula.Status = LogStatus::kError;
  formula.Error = "not exported";
  LogEntry plain = entry(1);
  plain.At = Time::FromUnix(1741940813 + 20 * 3600, 999999999, -18000);
  EXPECT_EQ(
      LogCSV({formula, plain}),
      "\xEF\xBB\xBFTime,Code,Typed,Format,Phone,Window,Status\n"
      "2025-03-14 08:26:53,\"'=HYPERLINK(\"\"x\"\")\",-5,\"QR,CODE\",'+Till,\" Numbers\",error\n"
      "2025-03-15 04:26:53,code-1,code-1 ⏎,,Till 1,,typed\n");
}

TEST(LogCSV, FormatFromThePhoneIsGuardedToo) {
  LogEntry e = entry(0);
  e.Format = "=HYPERLINK(\"http://x\")";
  std::string csv = LogCSV({e});
  EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos) << csv;
}

TEST(LogDownload, DownloadBehindTheKey) {
  Peers peers{.Now = [] { return Time::FromUnix(1741940813); }};
  Inputs in;
  in.LocalKey = "k3y";
  Server srv(std::move(peers), std::move(in));
  srv.Log().Add(entry(1));
  auto h = Local(srv, kLocalPort);
  auto get = [&](std::string key, std::string query = "") {
    http::Request r;
    r.method = "GET";
    r.path = "/local/log.csv";
    r.query = std::move(query);
    r.headers = {{"Host", "127.0.0.1:8791"}, {"X-TL-Local", std::move(key)}};
    http::Response res;
    h(r, res);
    return res;
  };
  EXPECT_EQ(get("").status, 401);
  EXPECT_EQ(get("wrong").status, 401);
  EXPECT_EQ(get("", "k=k3y").status, 401);  // never from the address
  auto res = get("k3y");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res.Get("Content-Disposition"), "attachment; filename=\"tallowin-" +
                                                std::string(kWords.Help) + "-log-2025-03-14.csv\"");
  EXPECT_EQ(res.body, LogCSV(srv.Log().Entries()));

  http::Request clear;
  clear.method = "POST";
  clear.path = "/local/clear-log";
  clear.body = "{}";
  clear.headers = {{"Host", "127.0.0.1:8791"}, {"X-TL-Local", "k3y"}};
  http::Response cleared;
  h(clear, cleared);
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"ok\":true}\n");
  EXPECT_TRUE(srv.Log().Entries().empty());
}

}  // namespace
}  // namespace tl::server
