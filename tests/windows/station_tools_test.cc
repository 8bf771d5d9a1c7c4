// The station's image tools and its power-cycle command on the Windows host: the image tap's
// digest of what the transfer read, the image check of good, bad and unopenable images, the
// conversion's look at its input's head, and the command in its job (its status, its end
// within the bound, what it started ended with it, its output where a batch run sends it).
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "files/image_tap.h"
#include "pc/dos_stream.h"
#include "run/run_driver.h"
#include "station/power_cycle_command.h"
#include "tools/image_check.h"
#include "tools/image_convert.h"
#include "tools/image_text.h"

namespace {

// Two S1 records of 16 bytes at 0x1000 and the S9 record, CR LF lines; sha256sum gives its
// digest.
constexpr char kImage[] =
    "S1131000000102030405060708090A0B0C0D0E0F64\r\n"
    "S1131010101112131415161718191A1B1C1D1E1F54\r\n"
    "S9031000EC\r\n";
constexpr char kImageDigest[] = "0795a946763528046d25c93ddf0d7fae2aaa015d1cbbe4096c7869a100686475";
// The same with the second record's checksum wrong.
constexpr char kBadImage[] =
    "S1131000000102030405060708090A0B0C0D0E0F64\r\n"
    "S1131010101112131415161718191A1B1C1D1E1F00\r\n"
    "S9031000EC\r\n";

// A folder of its own under the temporary folder, the current one while the test runs: the
// power-cycle command leaves its marks in it.
class StationToolsTest : public testing::Test {
 protected:
  StationToolsTest() {
    char base[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, base);
    folder_ = std::string(base) + "flashtx_station_tools_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder_.c_str(), nullptr);
    GetCurrentDirectoryA(MAX_PATH, previous_);
    SetCurrentDirectoryA(folder_.c_str());
  }
  ~StationToolsTest() override {
    SetCurrentDirectoryA(previous_);
    WIN32_FIND_DATAA found{};
    const HANDLE search = FindFirstFileA((folder_ + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileA((folder_ + "\\" + found.cFileName).c_str());
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    RemoveDirectoryA(folder_.c_str());
  }

  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = folder_ + "\\" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  bool Exists(const std::string& name) const {
    return GetFileAttributesA((folder_ + "\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::string folder_;
  char previous_[MAX_PATH] = {};
};

// Each case reads the image through the system's text stream as a transfer does, up to a
// point, and may change the file meanwhile.
TEST_F(StationToolsTest, TheImageTapDigestsTheFileTheTransferReadAndSeesItChange) {
  struct Case {
    const char* name;
    std::size_t characters_read;  // of the text stream, before the close
    const char* appended;         // to the file while it is open
    std::string sha256;
    const char* change;
  };
  const std::size_t whole = sizeof kImage;  // more than the stream gives
  const Case cases[] = {
      {"read to its end", whole, "", kImageDigest, ""},
      // What the transfer did not read is read at the close, without moving the stream.
      {"read to its first line's end", 43, "", kImageDigest, ""},
      {"grown while it was open", whole, "S9031000EC\r\n", "", "its size changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("BOOT.PPR", kImage);
    std::string text;
    {
      station::ImageTap tap(path);
      pc::DosStream* stream = pc::DosOpen(path.c_str(), "r");
      ASSERT_NE(stream, nullptr) << errno;
      if (*c.appended) std::ofstream(path, std::ios::binary | std::ios::app) << c.appended;
      for (std::size_t n = 0; n < c.characters_read; ++n) {
        const int character = pc::DosGetc(stream);
        if (character == pc::kEndOfFile) break;
        text += static_cast<char>(character);
      }
      pc::DosClose(stream);
      EXPECT_TRUE(tap.opened());
      EXPECT_EQ(tap.change(), c.change);
      if (!c.sha256.empty()) {
        EXPECT_EQ(tap.sha256(), c.sha256);
        EXPECT_EQ(tap.size(), static_cast<long long>(sizeof kImage - 1));
      }
    }
    EXPECT_EQ(text.substr(0, 10), "S113100000");
    DeleteFileA(path.c_str());
  }
  // An image the run never opened has the same digest.
  const std::string path = Write("BOOT.PPR", kImage);
  long long size = 0;
  std::string sha256;
  ASSERT_TRUE(station::FileDigest(path, size, sha256));
  EXPECT_EQ(sha256, kImageDigest);
  EXPECT_EQ(size, static_cast<long long>(sizeof kImage - 1));
}

TEST_F(StationToolsTest, TheImageCheckJudgesGoodAndBadImagesAndRefusesWhatIsNoFile) {
  struct Case {
    const char* name;
    std::string path;
    int status;
    int open_error;
    std::size_t problems;
  };
  CreateDirectoryA((folder_ + "\\FOLDER.PPR").c_str(), nullptr);
  const Case cases[] = {
      {"a good image", Write("GOOD.PPR", kImage), kExitComplete, 0, 0},
      {"a wrong checksum", Write("BAD.PPR", kBadImage), kExitImageRefused, 0, 1},
      {"no file", folder_ + "\\MISSING.PPR", kExitImageMissing, ENOENT, 0},
      {"a folder", folder_ + "\\FOLDER.PPR", kExitImageMissing, EISDIR, 0},
      // A device opens at once, and is no image.
      {"the null device", "NUL", kExitImageMissing, EINVAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    station::ImageIdentity identity;
    const station::ImageFindings findings = station::ExamineImage(c.path, &identity);
    EXPECT_EQ(findings.status, c.status);
    EXPECT_EQ(findings.open_error, c.open_error);
    EXPECT_EQ(findings.problems.size(), c.problems);
    if (c.status == kExitComplete) {
      EXPECT_EQ(findings.lines, 3u);
      EXPECT_EQ(findings.changed, "");
      EXPECT_EQ(identity.sha256, kImageDigest);
      EXPECT_EQ(identity.size, static_cast<long long>(sizeof kImage - 1));
    }
  }
  EXPECT_EQ(station::ImageOpenErrorText(EISDIR), "not a regular file");
  EXPECT_EQ(station::ImageOpenErrorText(EINVAL), "not a regular file");
}

TEST_F(StationToolsTest, TheConversionReadsItsInputFromTheStartAfterLookingAtItsHead) {
  // The format is told by a read at an offset: the records are then read from the start.
  const std::string path = Write("app.srec", kImage);
  station::ConvertInput input;
  std::string reason;
  EXPECT_EQ(station::ReadConvertInput(station::ConvertOptions{}, path, input, reason),
            kExitComplete)
      << reason;
  EXPECT_STREQ(input.format, "S-records");
  EXPECT_EQ(input.data.size(), 32u);
  EXPECT_EQ(input.start, 0x1000u);
}

class PowerCycleCommandTest : public StationToolsTest {
 protected:
  std::unique_ptr<station::PowerCycleCommand> Command(const std::string& text,
                                                      bool output_to_stderr = false) {
    return std::make_unique<station::PowerCycleCommand>(
        text, output_to_stderr, [this](const char* kind, const std::string& event) {
          events_.push_back(std::string(kind) + ": " + event);
        });
  }
  bool Told(const std::string& event) const {
    for (const std::string& told : events_) {
      if (told.find(event) != std::string::npos) return true;
    }
    return false;
  }
  std::string Events() const {
    std::string text;
    for (const std::string& told : events_) text += told + "\n";
    return text;
  }
  // Polls the command until it has a status, within `milliseconds`.
  static void AwaitStatus(station::PowerCycleCommand& command, DWORD milliseconds) {
    for (DWORD waited = 0; !command.status() && waited < milliseconds; waited += 10) {
      Sleep(10);
      command.Poll();
    }
  }
  // Whether the mark is there after up to `milliseconds`.
  bool MarkedWithin(const std::string& name, DWORD milliseconds) const {
    for (DWORD waited = 0; !Exists(name) && waited < milliseconds; waited += 50) Sleep(50);
    return Exists(name);
  }

  std::vector<std::string> events_;
};

TEST_F(PowerCycleCommandTest, ACommandThatEndsByItselfTellsItsExitCodeAndEndReturnsAtOnce) {
  auto command = Command("exit 3");
  command->Start();
  AwaitStatus(*command, 10000);
  EXPECT_EQ(command->status(), 3) << Events();
  EXPECT_FALSE(command->signal());
  const ULONGLONG before = GetTickCount64();
  command->End(true);
  EXPECT_LT(GetTickCount64() - before, 500u);
  EXPECT_TRUE(Told("power-cycle-cmd: started: exit 3")) << Events();
  EXPECT_TRUE(Told("power-cycle-cmd: exited with status 3")) << Events();
  EXPECT_EQ(events_.size(), 2u) << Events();
}

// A command that would write its mark some two seconds on, if it were left: by itself, and as
// a process that its shell started and left behind ("start /b").
TEST_F(PowerCycleCommandTest, EndEndsTheCommandAndWhatItStartedWithinTheBound) {
  // ping waits a second between its echoes.
  const std::string late = "ping -n 3 127.0.0.1 >nul & echo late> LATE.TXT";
  struct Case {
    const char* name;
    std::string command;
    bool device_answered;
    std::optional<int> status;  // before End
    std::vector<std::string> told;
    DWORD at_least;  // milliseconds End takes at least
  };
  const Case cases[] = {
      {"still running at the end of the run",
       late,
       false,
       std::nullopt,
       {"still running at the end of the run: TerminateJobObject for all its processes"},
       0},
      {"the device answered: left a second, then ended",
       late,
       true,
       std::nullopt,
       {"left 1 s to finish", "still running: TerminateJobObject for all its processes"},
       static_cast<DWORD>(station::PowerCycleCommand::kLeftToFinishMilliseconds)},
      {"its shell has ended, the process it started goes too",
       "start /b cmd.exe /d /c \"" + late + "\"",
       false,
       0,
       {"exited with status 0", "TerminateJobObject for all its processes"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    DeleteFileA((folder_ + "\\LATE.TXT").c_str());
    auto command = Command(c.command);
    const ULONGLONG started = GetTickCount64();
    command->Start();
    if (c.status) AwaitStatus(*command, 1500);
    Sleep(100);  // the shell has started ping
    EXPECT_EQ(command->status(), c.status) << Events();
    const ULONGLONG before = GetTickCount64();
    command->End(c.device_answered);
    const ULONGLONG took = GetTickCount64() - before;
    EXPECT_GE(took + 20, c.at_least) << Events();  // the tick counts in steps of 10-16 ms
    EXPECT_LT(took, static_cast<ULONGLONG>(station::PowerCycleCommand::kEndBoundMilliseconds +
                                           station::PowerCycleCommand::kAfterKillMilliseconds))
        << Events();
    for (const std::string& event : c.told) EXPECT_TRUE(Told(event)) << event << "\n" << Events();
    EXPECT_EQ(command->status(), c.status) << Events();
    // Past the time the mark would have come.
    const ULONGLONG mark_due = started + 3500;
    if (GetTickCount64() < mark_due) Sleep(static_cast<DWORD>(mark_due - GetTickCount64()));
    EXPECT_FALSE(Exists("LATE.TXT")) << Events();
    // Once ended, ending again tells nothing more.
    const std::size_t told = events_.size();
    command->End(false);
    EXPECT_EQ(events_.size(), told);
  }
  // The mark does come when nothing ends the command.
  auto command = Command(late);
  command->Start();
  EXPECT_TRUE(MarkedWithin("LATE.TXT", 10000));
  AwaitStatus(*command, 2000);
  EXPECT_EQ(command->status(), 0) << Events();
}

TEST_F(PowerCycleCommandTest, ItsOutputGoesToStandardErrorInABatchRunAndNowhereElse) {
  for (const bool to_stderr : {true, false}) {
    SCOPED_TRACE(to_stderr ? "batch" : "interactive");
    const std::string path = folder_ + "\\STDERR.TXT";
    SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, FALSE};
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &plain,
                                    CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, file);
    {
      auto command = Command("echo relay off& echo relay on 1>&2", to_stderr);
      command->Start();
      AwaitStatus(*command, 10000);
      command->End(false);
      EXPECT_EQ(command->status(), 0) << Events();
    }
    SetStdHandle(STD_ERROR_HANDLE, saved);
    CloseHandle(file);
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    in.close();
    EXPECT_EQ(written, to_stderr ? "relay off\r\nrelay on \r\n" : "");
    DeleteFileA(path.c_str());
  }
}

}  // namespace
