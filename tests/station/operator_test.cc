// The batch operator and the run record on the virtual PC, against the simulated device: the
// power-cycle wait counted on the machine's clock from the first general reset, each message
// box answered once and no key left over, the setup editor left with ESC, and the progress
// lines paced by the clock and the tenths of the image.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/run_events.h"
#include "run/run_driver.h"
#include "sim/sim_backend.h"
#include "station/batch_operator.h"
#include "station/watched_link.h"
#include "support/default_setup.h"
#include "support/folder_test.h"
#include "support/srecord_image.h"
#include "support/virtual_pc.h"

namespace {

// Runs the whole transmitter on a virtual PC whose COM1 is a simulated device behind a
// WatchedLink, then checks what the operator did and what the run record told. A test calls Run,
// which writes the image and setup into the test folder, wires the machine and returns the exit
// status. The operator and the record stay reachable afterwards through console_ and watch_. The
// record writes its lines to one in-memory stream, which Events filters by kind. That stream lasts
// for the whole test, so a second run in the same test needs a new record and must skip the
// earlier lines.
class OperatorTest : public support::FolderTest {
 protected:
  OperatorTest() : FolderTest("flashtx_op") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FolderTest::SetUp());
    // open_memstream brings the pointer and the size up to date only on a flush or close, and the
    // buffer it allocates is the fixture's to free.
    events_ = open_memstream(&events_text_, &events_size_);
    NewRecord();
  }
  void TearDown() override {
    // The listener and the console both refer to the record, so they are detached while it still
    // exists. Members are destroyed in reverse order, so watch_ goes before pc_, and a console
    // left attached would outlive its record.
    SetRunListener(nullptr);
    pc_.machine().AttachConsole(nullptr);
    // The close comes before the free because the stream may still write to the buffer, or move
    // it, until it is closed.
    std::fclose(events_);
    std::free(events_text_);
    FolderTest::TearDown();
  }

  void NewRecord() {
    watch_ = std::make_unique<station::RunRecord>(pc_.machine().clock(), events_);
    watch_->SetDevices("sim", "sim");
    // The listener is a raw pointer, so it must be set again each time the record is replaced.
    SetRunListener(watch_.get());
  }

  // Runs the system with the operator and the watched simulated device on COM1.
  int Run(const std::string& setup, const std::string& sim_options, int data_lines,
          pc::Nanos wait = 30 * pc::kSecond, bool create_setup = false) {
    const std::string image = (folder_ / "BOOT.PPR").string();
    // The temporary stream closes at the end of the statement, so the image is complete on disk
    // before the run opens it.
    std::ofstream(image, std::ios::binary) << srecord_image::FourByteImage(data_lines);
    if (!setup.empty()) std::ofstream(folder_ / "BOOT.cfg", std::ios::binary) << setup;
    std::string error;
    auto sim = sim::CreateSimBackend(sim_options, pc_.machine().clock(), error);
    // An ASSERT cannot be used here, because it returns without a value and Run returns an int.
    EXPECT_TRUE(sim) << error;
    pc_.machine().AttachSerial(0,
                               std::make_unique<station::WatchedLink>(std::move(sim), 0, *watch_));
    auto console = std::make_unique<station::BatchOperator>(pc_.machine().clock(), *watch_, wait);
    // Ownership moves to the machine below, so this raw pointer is kept for the tests. It holds
    // until the next Run or TearDown replaces the console.
    console_ = console.get();
    watch_->SetOperator(console_);
    pc_.machine().AttachConsole(std::move(console));
    pc_.machine().SetStdin(std::make_unique<station::OperatorStdin>(create_setup));
    const char* arguments[] = {image.c_str()};
    const int status = RunFlashTransmitter(1, arguments);
    watch_->Finish();
    return status;
  }

  std::vector<std::string> Events(const std::string& kind) {
    std::fflush(events_);
    std::vector<std::string> lines;
    std::istringstream in(std::string(events_text_, events_size_));
    const std::string prefix = "flashtx: " + kind + ": ";
    for (std::string line; std::getline(in, line);) {
      // Matching at position 0 only makes this a prefix test. For the kind "box", "flashtx: box:
      // TIMEOUT ERROR" gives "TIMEOUT ERROR".
      if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

  VirtualPc pc_;
  std::FILE* events_ = nullptr;
  char* events_text_ = nullptr;
  std::size_t events_size_ = 0;
  std::unique_ptr<station::RunRecord> watch_;
  station::BatchOperator* console_ = nullptr;
};

TEST_F(OperatorTest, ThePowerCycleResetRunsItsWaitFromTheFirstGeneralResetThenEsc) {
  const int status = Run("AA 03 00 00 00 0\r\n\x1a", "peripheral=5,power-cycle-after=1000000", 3);
  EXPECT_EQ(status, kExitAborted);
  EXPECT_TRUE(console_->PowerCycleTimedOut());
  const pc::Nanos ran = pc_.Now() - watch_->PowerCycleStart();
  EXPECT_GE(ran, 30 * pc::kSecond);
  EXPECT_LT(ran, 30 * pc::kSecond + 500 * pc::kMillisecond);
  // One general reset about every two ticks, each one told.
  const int resets = watch_->counts().general_resets;
  // The PC's timer ticks about 18.2 times a second, so two ticks take about 0.11 s and 30 s hold
  // about 273 resets.
  EXPECT_GT(resets, 200);
  EXPECT_LT(resets, 300);
  EXPECT_EQ(Events("reset").size(), static_cast<std::size_t>(resets));
  EXPECT_EQ(Events("power-cycle").size(), 2u);
}

TEST_F(OperatorTest, ADeviceThatAnswersInTimeEndsThePowerCycleWithoutTheOperator) {
  EXPECT_EQ(Run("AA 03 00 00 00 0\r\n\x1a", "peripheral=5,power-cycle-after=20,erase=off", 4),
            kExitComplete);
  EXPECT_FALSE(console_->PowerCycleTimedOut());
  EXPECT_EQ(watch_->counts().general_resets, 20);
  EXPECT_EQ(Events("connected").size(), 1u);
}

TEST_F(OperatorTest, EachBoxIsAnsweredOnceAndNoKeyIsLeftOver) {
  const struct {
    std::string setup;
    const char* sim;
    int status;
    std::vector<std::string> boxes;
  } cases[] = {
      {support::kDefaultSetupFile, "erase=off", kExitComplete, {"FILE TRANSFER COMPLETE"}},
      {support::kDefaultSetupFile,
       "erase=off,error=4@3",
       kExitDeviceError,
       {"FLASH PROGRAMMING ERROR"}},
      {support::kDefaultSetupFile, "erase=off,drop=3-7", kExitTimeout, {"TIMEOUT ERROR"}},
      // The first box must not end the power-cycle reset that follows it.
      {"07 03 00 00 00 0\r\n\x1a",
       "peripheral=5,power-cycle-after=8,erase=off",
       kExitComplete,
       {"PERIPHERICAL NUMBER ERROR", "FILE TRANSFER COMPLETE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sim);
    // The cases share one process, so state left by the previous run is cleared before the next
    // one starts.
    ResetSystemState();
    NewRecord();
    std::fflush(events_);
    // Boxes of earlier cases are still in the stream. In the fourth case three have been told, one
    // by each case before it, so the comparison starts at index 3.
    const std::size_t before = Events("box").size();
    EXPECT_EQ(Run(c.setup, c.sim, 6), c.status);
    const std::vector<std::string> boxes = Events("box");
    EXPECT_EQ(std::vector<std::string>(boxes.begin() + static_cast<long>(before), boxes.end()),
              c.boxes);
    EXPECT_TRUE(pc_.machine().KeyboardBufferEmpty());
    EXPECT_EQ(watch_->LastBox(), c.boxes.back());
  }
}

TEST_F(OperatorTest, AMissingSetupIsCreatedAndTheEditorLeftWithEsc) {
  EXPECT_EQ(Run("", "erase=off", 2, 30 * pc::kSecond, true), kExitComplete);
  std::ifstream in(folder_ / "BOOT.cfg", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), support::kDefaultSetupFile);
  EXPECT_EQ(Events("setup").size(), 3u);  // the question, the editor, the setup in force
}

TEST_F(OperatorTest, ProgressComesAtEveryTenthAndAtMostOnceASecondBetween) {
  EXPECT_EQ(Run(support::kDefaultSetupFile, "erase=off", 399), kExitComplete);
  const std::vector<std::string> progress = Events("progress");
  // 400 lines of 23 characters take about 3 s on the wire: the tenths and a few in between.
  std::vector<int> lines;
  // Starting at -1 makes the first line, at 0%, count as a new tenth.
  int last_tenth = -1;
  int in_between = 0;
  for (const std::string& text : progress) {
    int line = 0, total = 0, percent = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "line %d of %d (%d%%)", &line, &total, &percent), 3)
        << text;
    EXPECT_EQ(total, 400);
    EXPECT_EQ(percent, line * 100 / 400);
    if (percent / 10 == last_tenth) ++in_between;
    last_tenth = percent / 10;
    lines.push_back(line);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), 1);
  EXPECT_EQ(lines.back(), 400);
  // What remains is the number of changes of tenth, 0 to 10. A skipped tenth would give fewer than
  // 11, and a step back would give more.
  EXPECT_EQ(static_cast<int>(progress.size()) - in_between, 11);  // 0% to 100%
  EXPECT_LE(in_between, 6);
}

}  // namespace
