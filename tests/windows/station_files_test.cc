// The station's files on Windows: --convert's output put in place or refused without a
// temporary name left behind, the run log's lines whole when stations take turns under the
// lock, the counter's values taken once each, and an output refused when it is an input under
// another name (a hard link) or the serial device.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/host_file_ops.h"
#include "files/output_file.h"
#include "files/run_log.h"
#include "files/trace_file.h"
#include "files/written_files.h"
#include "tools/unit_counter.h"

namespace {

// A folder of its own for each test, gone with it.
class StationFilesTest : public ::testing::Test {
 protected:
  // The test's name and the process id keep the folders of tests run at the same time apart.
  // CreateDirectoryA fails on a folder that exists, so a test does not start on leftovers.
  void SetUp() override {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    folder_ =
        std::string(temp) + "flashtx_" + test->name() + "_" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_;
  }
  // Clears one level only: a folder inside is removed only if it is empty. The attributes are
  // reset first because Windows does not delete a read-only file, and DeleteFileA fails on a
  // folder, which then falls to RemoveDirectoryA.
  void TearDown() override {
    for (const std::string& name : Names()) {
      const std::string path = At(name);
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (!DeleteFileA(path.c_str())) RemoveDirectoryA(path.c_str());
    }
    RemoveDirectoryA(folder_.c_str());
  }

  std::string At(const std::string& name) const { return folder_ + "\\" + name; }

  void Write(const std::string& name, const std::string& content) const {
    // The stream is a temporary, closed at the end of the statement, so the content is in the file
    // before the caller goes on. Binary mode keeps LF from becoming CR LF.
    std::ofstream(At(name), std::ios::binary) << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(At(name), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // What the folder holds, "." and ".." left out.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    WIN32_FIND_DATAA found{};
    // The search returns hidden files too, so a temporary name left behind shows up even if it
    // carries that attribute.
    const HANDLE search = FindFirstFileA((folder_ + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = found.cFileName;
      if (name != "." && name != "..") names.insert(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
  }

  std::string folder_;
};

// Writes the output with a check that gives back the given refusal, where an empty one lets the
// output through. If the file under the readable name does not yet hold exactly the bytes, the
// check refuses with a text of its own, and a case that expects success then fails on its status.
station::OutputWritten Convert(const std::string& path, const std::string& bytes,
                               const std::string& refusal = "") {
  return station::WriteOutputFile(path, bytes, [&](const std::string& readable) {
    // The check reads the file whole before it has its name.
    std::ifstream in(readable, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str() == bytes ? refusal : "the check read something else";
  });
}

TEST_F(StationFilesTest, TheOutputIsPutInPlaceOrRefusedAndNoTemporaryNameStays) {
  struct Case {
    const char* what;
    const char* before;  // the old output's content, nullptr for none
    DWORD attributes;    // the old output's attributes
    bool folder;         // a folder stands under the name
    const char* refusal;
    int status;
    const char* reason;  // the reason's beginning
    const char* after;   // what stands under the name then
  };
  const Case cases[] = {
      {"a new name", nullptr, 0, false, "", 0, "", "S1NEW"},
      {"a plain file", "OLD", FILE_ATTRIBUTE_NORMAL, false, "", 0, "", "S1NEW"},
      {"a read-only file", "OLD", FILE_ATTRIBUTE_READONLY, false, "", 74, "is read-only", "OLD"},
      {"a folder", nullptr, 0, true, "", 74, "is a folder", nullptr},
      {"the check refuses", "OLD", FILE_ATTRIBUTE_NORMAL, false, "would not pass --check", 74,
       "would not pass --check", "OLD"},
      {"the check refuses a new name", nullptr, 0, false, "would not pass --check", 74,
       "would not pass --check", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = At("OUT.PPR");
    if (c.before) {
      Write("OUT.PPR", c.before);
      SetFileAttributesA(path.c_str(), c.attributes);
    }
    if (c.folder) {
      ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
    }
    const station::OutputWritten written = Convert(path, "S1NEW", c.refusal);
    EXPECT_EQ(written.status, c.status);
    // Finding the text at position 0 means the reason begins with it. An empty expected reason
    // matches anything, so the cases that succeed do not pin the reason.
    EXPECT_EQ(written.reason.rfind(c.reason, 0), 0u) << written.reason;
    EXPECT_EQ(written.refused_by_check, std::string(c.refusal) != "");
    if (c.after) {
      EXPECT_EQ(Read("OUT.PPR"), c.after);
    } else if (!c.folder) {
      // The name must not exist at all: a refused new output leaves no empty file. The folder case
      // is left out, as its name rightly stays.
      EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
    }
    // Comparing the whole folder, not just the output's name, is what catches a temporary file
    // that was not removed.
    EXPECT_EQ(Names(),
              c.folder || c.after ? std::set<std::string>{"OUT.PPR"} : std::set<std::string>{});
    // The cases share one name, so each must leave it free for the next. A read-only file has to
    // lose that attribute before it can be deleted.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileA(path.c_str())) RemoveDirectoryA(path.c_str());
  }
}

// The new content must come with the old file's attributes: a file put in its place without
// copying them would lose the hidden flag.
TEST_F(StationFilesTest, AReplacedOutputKeepsItsAttributes) {
  Write("OUT.PPR", "OLD");
  SetFileAttributesA(At("OUT.PPR").c_str(), FILE_ATTRIBUTE_HIDDEN);
  ASSERT_EQ(Convert(At("OUT.PPR"), "S1NEW").status, 0);
  EXPECT_EQ(Read("OUT.PPR"), "S1NEW");
  EXPECT_TRUE(GetFileAttributesA(At("OUT.PPR").c_str()) & FILE_ATTRIBUTE_HIDDEN);
}

TEST_F(StationFilesTest, AnOutputIntoAFolderThatIsMissingSaysWhy) {
  const station::OutputWritten written = Convert(At("missing\\OUT.PPR"), "S1NEW");
  EXPECT_EQ(written.status, 74);
  EXPECT_FALSE(written.reason.empty());
  // The missing folder is not created on the way either.
  EXPECT_TRUE(Names().empty());
}

// A station that holds the log's lock, as another flashtx does while it writes its line.
class OtherStation {
 public:
  // All three sharing modes let the log open the same file beside this handle. Append access
  // without FILE_WRITE_DATA puts what is written at the file's end, wherever that is by then.
  explicit OtherStation(const std::string& path)
      : file_(CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OtherStation() { CloseHandle(file_); }
  // Waits until the lock is free, as the flag to fail at once is not given. The range starts at 0
  // and has the greatest length, so it also covers bytes that are yet to be appended.
  bool Lock() {
    OVERLAPPED whole{};
    return LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
  }
  // Writes its own line under its lock and lets go.
  bool WriteAndUnlock(const std::string& line) {
    DWORD put = 0;
    const bool ok = WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
    OVERLAPPED whole{};
    // The unlock stands first in the condition, so the lock is let go even when the write failed.
    // Its range must be the same as the one locked.
    return UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole) && ok;
  }

 private:
  HANDLE file_;
};

TEST_F(StationFilesTest, TheLogWaitsForTheOtherStationsLockAndAppendsAfterItsLine) {
  station::RunLog log;
  std::string error;
  ASSERT_TRUE(log.Open(At("runs.jsonl"), error)) << error;
  ASSERT_TRUE(log.Append("{\"run\":1}\n", 5000, error)) << error;
  OtherStation other(At("runs.jsonl"));
  ASSERT_TRUE(other.Lock());
  std::thread releases([&] {
    Sleep(300);
    other.WriteAndUnlock("{\"run\":2}\n");
  });
  const ULONGLONG start = GetTickCount64();
  const bool appended = log.Append("{\"run\":3}\n", 5000, error);
  const ULONGLONG waited = GetTickCount64() - start;
  releases.join();
  EXPECT_TRUE(appended) << error;
  // The lock is held for 300 ms, but the thread may start its sleep before the clock is read, so
  // the bound is 200.
  EXPECT_GE(waited, 200u);
  EXPECT_EQ(Read("runs.jsonl"), "{\"run\":1}\n{\"run\":2}\n{\"run\":3}\n");
}

TEST_F(StationFilesTest, ALogLockedLongerThanTheBoundIsReportedAndNotWrittenInto) {
  station::RunLog log;
  std::string error;
  ASSERT_TRUE(log.Open(At("runs.jsonl"), error)) << error;
  OtherStation other(At("runs.jsonl"));
  ASSERT_TRUE(other.Lock());
  const ULONGLONG start = GetTickCount64();
  // The lock is never let go during this call, so it must give up after its 300 ms. The limit of
  // 3000 below leaves room for a slow machine.
  EXPECT_FALSE(log.Append("{\"run\":1}\n", 300, error));
  EXPECT_LT(GetTickCount64() - start, 3000u);
  EXPECT_NE(error.find("--log-timeout"), std::string::npos) << error;
  // Writes nothing and only unlocks. It has to come before the read: a range locked on Windows
  // cannot be read through another handle, and Read opens its own.
  other.WriteAndUnlock("");
  EXPECT_EQ(Read("runs.jsonl"), "");
}

// Two logs open on one file take the part of two stations. The file starts with a line that has no
// line end, and whichever log appends first must end it, or its own line would be glued to the cut
// one.
TEST_F(StationFilesTest, TwoStationsLinesStayWholeAndALineCutBeforeIsEnded) {
  Write("runs.jsonl", "{\"cut\":");
  station::RunLog first;
  station::RunLog second;
  std::string error;
  ASSERT_TRUE(first.Open(At("runs.jsonl"), error)) << error;
  ASSERT_TRUE(second.Open(At("runs.jsonl"), error)) << error;
  const std::string a(3000, 'a');
  const std::string b(3000, 'b');
  std::thread other([&] {
    // Each thread has its own error text, so the two never write to the same string.
    std::string other_error;
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(second.Append(b + "\n", 5000, other_error));
  });
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(first.Append(a + "\n", 5000, error)) << error;
  other.join();
  std::istringstream lines(Read("runs.jsonl"));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "{\"cut\":");
  int as = 0;
  int bs = 0;
  // Whole lines are 3000 equal letters. One with both letters, a short one or an empty one matches
  // neither text and fails here, and the counts below catch a line that was lost.
  while (std::getline(lines, line)) {
    if (line == a) {
      ++as;
    } else if (line == b) {
      ++bs;
    } else {
      ADD_FAILURE() << "a mixed line of " << line.size() << " bytes";
    }
  }
  EXPECT_EQ(as, 50);
  EXPECT_EQ(bs, 50);
}

TEST(StationFilesTime, TheRunsTimeHasTheLocalZonesOffset) {
  // The form is that of 2027-01-04T07:10:00.000+01:00: three digits of milliseconds and a numeric
  // offset. A time ending in Z would not match.
  EXPECT_TRUE(std::regex_match(station::Rfc3339Now(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << station::Rfc3339Now();
}

// The old content is longer than the new, so its tail would show if the file were not emptied. CR
// LF must come back as written: a stream in text mode would make it CR CR LF.
TEST_F(StationFilesTest, TheTraceEmptiesItsFileAndWritesWhatItIsGiven) {
  Write("trace.txt", "an earlier run's much longer trace");
  station::TraceFile trace;
  std::string error;
  ASSERT_TRUE(trace.Open(At("trace.txt"), error)) << error;
  std::fputs("> S1\r\n", trace.stream());
  EXPECT_TRUE(trace.Close(error)) << error;
  EXPECT_EQ(Read("trace.txt"), "> S1\r\n");
  // The same object is opened again after Close, this time in a folder that does not exist.
  EXPECT_FALSE(trace.Open(At("missing\\trace.txt"), error));
  EXPECT_FALSE(error.empty());
}

// Accepts whatever value the counter offers, so the tests below see the counter's own behaviour
// alone.
const station::UnitJudge kAnyValue = [](const std::string&, std::string&) { return true; };

// With no last line the first value is start itself, and each one after is last plus step: 1000,
// 1002, 1004. The argument true takes the value and records it. With false the next one, 1006, is
// told but last stays at 1004, and the comment and settings lines are kept.
TEST_F(StationFilesTest, TheCounterGivesEachValueOnceAndKeepsItsFile) {
  Write("unit.counter", "# the line's boards\nstart 1000\nstep 2\n");
  SetFileAttributesA(At("unit.counter").c_str(), FILE_ATTRIBUTE_HIDDEN);
  std::string error;
  station::TakenUnit unit;
  for (const char* expected : {"1000", "1002", "1004"}) {
    ASSERT_EQ(station::NextUnit(station::UnitSource::kCounter, At("unit.counter"), true, kAnyValue,
                                unit, error),
              0)
        << error;
    EXPECT_EQ(unit.value, expected);
    EXPECT_TRUE(unit.taken);
  }
  // Only looked at: the file stays as it is.
  ASSERT_EQ(station::NextUnit(station::UnitSource::kCounter, At("unit.counter"), false, kAnyValue,
                              unit, error),
            0)
      << error;
  EXPECT_EQ(unit.value, "1006");
  EXPECT_FALSE(unit.taken);
  EXPECT_EQ(Read("unit.counter"), "# the line's boards\nstart 1000\nstep 2\nlast 1004\n");
  EXPECT_TRUE(GetFileAttributesA(At("unit.counter").c_str()) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(Names(), std::set<std::string>{"unit.counter"});
}

TEST_F(StationFilesTest, StationsThatTakeAtOnceNeverShareAValue) {
  Write("unit.counter", "start 1\n");
  constexpr int kStations = 4;
  constexpr int kTakes = 15;
  // Sized before the threads start and never resized, so each thread can add to its own inner
  // vector without a lock.
  std::vector<std::vector<std::string>> taken(kStations);
  std::vector<std::thread> stations;
  for (int station_number = 0; station_number < kStations; ++station_number) {
    stations.emplace_back([&, station_number] {
      for (int take = 0; take < kTakes; ++take) {
        std::string error;
        station::TakenUnit unit;
        if (station::NextUnit(station::UnitSource::kCounter, At("unit.counter"), true, kAnyValue,
                              unit, error) == 0) {
          taken[station_number].push_back(unit.value);
        } else {
          ADD_FAILURE() << error;
        }
      }
    });
  }
  for (std::thread& station_thread : stations) station_thread.join();
  std::set<std::string> values;
  for (const auto& values_of_one : taken) values.insert(values_of_one.begin(), values_of_one.end());
  // Four stations with 15 takes each make 60 values. A value given twice would shrink the set, and
  // last 60 below shows that none was skipped, as the step is 1 when the file names none.
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kStations * kTakes));
  EXPECT_EQ(Read("unit.counter"), "start 1\nlast " + std::to_string(kStations * kTakes) + "\n");
  EXPECT_EQ(Names(), std::set<std::string>{"unit.counter"});
}

// A value that cannot be recorded must not be given out, or the next station would get it again.
// So the call fails and the file keeps its content.
TEST_F(StationFilesTest, AReadOnlyCounterTakesNothing) {
  Write("unit.counter", "start 7\n");
  SetFileAttributesA(At("unit.counter").c_str(), FILE_ATTRIBUTE_READONLY);
  std::string error;
  station::TakenUnit unit;
  EXPECT_EQ(station::NextUnit(station::UnitSource::kCounter, At("unit.counter"), true, kAnyValue,
                              unit, error),
            74);
  EXPECT_EQ(error.rfind("counter ", 0), 0u) << error;
  EXPECT_EQ(Read("unit.counter"), "start 7\n");
}

// The names differ but the file is the same, so comparing the paths as text would miss these
// cases. COM1 and \\.\COM1 are likewise two spellings of one device. NUL may serve as both
// outputs, and outputs that do not exist yet are let through.
TEST_F(StationFilesTest, AWrittenFileIsRefusedWhenItIsAnInputUnderAnotherName) {
  Write("BOOT.PPR", "S1\n");
  Write("BOOT.cfg", "setup\n");
  ASSERT_TRUE(CreateHardLinkA(At("trace.txt").c_str(), At("BOOT.PPR").c_str(), nullptr));
  ASSERT_TRUE(CreateHardLinkA(At("setup.log").c_str(), At("BOOT.cfg").c_str(), nullptr));
  struct Case {
    const char* what;
    std::string trace;
    std::string log;
    std::string com1;
    const char* refusal;  // a part of the message, nullptr when it is let through
  };
  const Case cases[] = {
      {"the trace a hard link of the image", At("trace.txt"), "", "", "is the image"},
      {"the log a hard link of the setup file", "", At("setup.log"), "", "is the setup file"},
      {"the log the image in other letters", "", At("boot.ppr"), "", "is the image"},
      {"the trace the COM port", "COM1", "", "\\\\.\\COM1", "is the serial device of COM1"},
      {"both on NUL", "NUL", "NUL", "", nullptr},
      {"files of their own", At("run.trace"), At("runs.jsonl"), "\\\\.\\COM1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    const bool spared = station::WrittenFilesSpareTheInputs(
        {At("BOOT.PPR"), c.trace, c.log, {c.com1, ""}}, message);
    if (c.refusal) {
      EXPECT_FALSE(spared);
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
    } else {
      EXPECT_TRUE(spared) << message;
    }
  }
}

// A reserved name such as nul.txt counts as a device even with a folder before it and an extension
// after it. A name below a missing folder is reported as missing, just like a missing name in a
// folder that is there.
TEST_F(StationFilesTest, ANameIsLookedAtWithoutOpeningIt) {
  Write("plain", "x");
  ASSERT_TRUE(CreateDirectoryA(At("folder").c_str(), nullptr));
  struct Case {
    std::string path;
    bool seen;
    station::NameKind kind;
    bool missing;
  };
  const Case cases[] = {
      {At("plain"), true, station::NameKind::kPlainFile, false},
      {At("folder"), true, station::NameKind::kFolder, false},
      {"COM1", true, station::NameKind::kDevice, false},
      {"\\\\.\\COM7", true, station::NameKind::kDevice, false},
      {At("nul.txt"), true, station::NameKind::kDevice, false},
      {At("missing"), false, station::NameKind::kOther, true},
      {At("missing\\deeper"), false, station::NameKind::kOther, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    station::NameEntry entry;
    EXPECT_EQ(station::LookAtName(c.path, entry), c.seen);
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.missing, c.missing);
  }
}

}  // namespace
