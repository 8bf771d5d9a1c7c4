// The run record against the system's own decisions: a table of device behaviours runs on the
// virtual PC with the batch operator and the simulated device, and a listener of the test's
// own, in front of the record, counts what the system decided. In every row the record's
// counts (which the run log carries), its event lines and those decisions agree, and no error
// code outside 1 to 7 is ever reported.
#include "station/run_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

// What the system decided, counted from its events, each passed on to the record.
struct Decisions final : RunListener {
  explicit Decisions(RunListener& next) : next_(next) {}

  void SetupLoaded(const char* file, const char (*fields)[3]) override {
    next_.SetupLoaded(file, fields);
  }
  void ResetSent(ResetKind kind, int try_number, const char* command) override {
    ++resets;
    next_.ResetSent(kind, try_number, command);
  }
  void PowerCycleBegun() override { next_.PowerCycleBegun(); }
  void DeviceConnected(const char* reply) override { next_.DeviceConnected(reply); }
  void ImageOpened(long lines) override { next_.ImageOpened(lines); }
  void LineRead(std::int16_t number, const char* line) override {
    ++lines;
    next_.LineRead(number, line);
  }
  void LineSent() override {
    ++sends;
    next_.LineSent();
  }
  void ReplyJudged(ReplyVerdict verdict, int device_error, const char* reply) override {
    ++verdicts[verdict];
    if (verdict == ReplyVerdict::kDeviceError) codes.push_back(device_error);
    next_.ReplyJudged(verdict, device_error, reply);
  }
  void TransferEnded(TransferEnding ending) override {
    endings.push_back(ending);
    next_.TransferEnded(ending);
  }
  void ReceivedBeforeSend(int bytes) override {
    dropped += bytes;
    next_.ReceivedBeforeSend(bytes);
  }
  void BoxShown(const char* text) override {
    boxes.push_back(text);
    next_.BoxShown(text);
  }

  RunListener& next_;
  int resets = 0;
  long lines = 0;
  long sends = 0;
  long dropped = 0;
  std::map<ReplyVerdict, long> verdicts;
  std::vector<int> codes;
  std::vector<TransferEnding> endings;
  std::vector<std::string> boxes;
};

class RunRecordTest : public support::FolderTest {
 protected:
  RunRecordTest() : FolderTest("flashtx_record") {}

  void TearDown() override {
    SetRunListener(nullptr);
    pc_.machine().AttachConsole(nullptr);
    FolderTest::TearDown();
  }

  struct Result {
    int status = 0;
    std::string events;
  };

  Result Run(const std::string& image_text, const std::string& sim_options) {
    ResetSystemState();
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* events = open_memstream(&text, &size);
    record_ = std::make_unique<station::RunRecord>(pc_.machine().clock(), events);
    record_->SetDevices("sim", "sim");
    decisions_ = std::make_unique<Decisions>(*record_);
    SetRunListener(decisions_.get());

    const std::string image = (folder_ / "BOOT.PPR").string();
    std::ofstream(image, std::ios::binary) << image_text;
    std::ofstream(folder_ / "BOOT.cfg", std::ios::binary) << support::kDefaultSetupFile;
    std::string error;
    auto sim = sim::CreateSimBackend(sim_options, pc_.machine().clock(), error);
    EXPECT_TRUE(sim) << error;
    pc_.machine().AttachSerial(0,
                               std::make_unique<station::WatchedLink>(std::move(sim), 0, *record_));
    auto console =
        std::make_unique<station::BatchOperator>(pc_.machine().clock(), *record_, 30 * pc::kSecond);
    record_->SetOperator(console.get());
    pc_.machine().AttachConsole(std::move(console));
    pc_.machine().SetStdin(std::make_unique<station::OperatorStdin>(false));
    const char* arguments[] = {image.c_str()};
    Result result;
    result.status = RunFlashTransmitter(1, arguments);
    record_->Finish();
    std::fclose(events);
    result.events.assign(text, size);
    std::free(text);
    SetRunListener(nullptr);
    return result;
  }

  static long Count(const std::string& events, const std::string& prefix) {
    long count = 0;
    std::istringstream in(events);
    for (std::string line; std::getline(in, line);) count += line.rfind(prefix, 0) == 0;
    return count;
  }

  VirtualPc pc_;
  std::unique_ptr<station::RunRecord> record_;
  std::unique_ptr<Decisions> decisions_;
};

TEST_F(RunRecordTest, TheRecordAndItsEventLinesAgreeWithTheSystemsDecisions) {
  const std::string demo = srecord_image::FourByteImage(19);
  struct Row {
    std::string name;
    std::string image;
    std::string sim;
    int status;
  };
  std::vector<Row> rows = {
      {"answering at once", demo, "", kExitComplete},
      // The reply time is 19 ticks, about 1.04 s: replies on both sides of it.
      {"latency 1.0 s", demo, "latency=1.0s", kExitComplete},
      {"latency 1.05 s", demo, "latency=1.05s", -1},
      {"latency 1.1 s", demo, "latency=1.1s", -1},
      {"latency 1.2 s", demo, "latency=1.2s", kExitComplete},
      {"dropped replies", demo, "drop=3+5-6", kExitComplete},
      {"corrupt checksums", demo, "corrupt=2+4+9", kExitComplete},
      {"bit errors", demo, "bit-errors=0.3,seed=7", -1},
      {"erasing off", demo, "erase=off", kExitComplete},
      {"a reply sent twice", demo, "twice=3", kExitComplete},
      {"a first line beginning with $", "$ comment line\n" + demo, "lenient", kExitDeviceError},
      {"an image of 40,001 lines", srecord_image::FourByteImage(40000), "erase=off", kExitComplete},
  };
  for (int code = 1; code <= 7; ++code) {
    rows.push_back({"device error " + std::to_string(code), demo,
                    "error=" + std::to_string(code) + "@3", kExitDeviceError});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result result = Run(row.image, row.sim);
    if (row.status >= 0) {
      EXPECT_EQ(result.status, row.status) << result.events;
    }
    Decisions& d = *decisions_;
    const station::TryCounts& counts = record_->counts();

    EXPECT_EQ(counts.reset_tries, d.resets);
    EXPECT_EQ(record_->LinesRead(), d.lines);
    EXPECT_EQ(counts.line_sends, d.sends);
    EXPECT_EQ(counts.no_reply, d.verdicts[ReplyVerdict::kNoReply]);
    EXPECT_EQ(counts.checksum_errors, d.verdicts[ReplyVerdict::kBadChecksum]);
    EXPECT_EQ(counts.erase_pauses, d.verdicts[ReplyVerdict::kErasing]);
    EXPECT_EQ(counts.received_early, d.dropped);
    // Each send after a line's first is a retry line; each reset a reset line.
    EXPECT_EQ(Count(result.events, "flashtx: retry: "), d.sends - d.lines);
    EXPECT_EQ(Count(result.events, "flashtx: reset: "), d.resets);
    EXPECT_EQ(Count(result.events, "flashtx: box: "), static_cast<long>(d.boxes.size()));
    // The line the record reached is the system's, whatever the length of the image.
    if (row.status == kExitComplete) {
      EXPECT_EQ(record_->LinesRead(), record_->LinesTotal());
      ASSERT_EQ(d.endings.size(), 1u);
      EXPECT_EQ(d.endings[0], TransferEnding::kComplete);
    }
    // A device error is the system's code, 1 to 7, or none.
    for (int code : d.codes) EXPECT_TRUE(code >= 0 && code <= 7) << code;
    if (record_->DeviceError()) {
      ASSERT_FALSE(d.codes.empty());
      EXPECT_EQ(*record_->DeviceError(), d.codes.back());
      EXPECT_GE(*record_->DeviceError(), 1);
      EXPECT_LE(*record_->DeviceError(), 7);
    } else {
      EXPECT_TRUE(d.codes.empty() || d.codes.back() == 0);
    }
    if (row.sim.rfind("error=", 0) == 0) {
      ASSERT_TRUE(record_->DeviceError());
      EXPECT_EQ(*record_->DeviceError(), row.sim[6] - '0');
      EXPECT_EQ(record_->LinesRead(), 3);
    }
  }
}

// The image's first line is sent as line 1 whatever it begins with (the device refuses this
// one as no record): only the connection sends resets.
TEST_F(RunRecordTest, AnImageLineBeginningWithDollarIsALineNotAReset) {
  const Result result = Run("$ comment line\n" + srecord_image::FourByteImage(3), "lenient");
  EXPECT_EQ(result.status, kExitDeviceError) << result.events;
  EXPECT_EQ(record_->counts().reset_tries, 1);
  EXPECT_EQ(record_->LinesRead(), 1);
  EXPECT_EQ(record_->counts().line_sends, 1);
  EXPECT_EQ(record_->DeviceError(), 1);
  EXPECT_EQ(Count(result.events, "flashtx: reset: "), 1);
}

// A reply that the device sends twice answers one line: its copy comes in while the next line
// is leaving and is dropped, so each later reply is still taken for the line it answers.
TEST_F(RunRecordTest, ASecondCopyOfAReplyIsDroppedNotTakenForTheNextLine) {
  const Result result = Run(srecord_image::FourByteImage(5), "erase=off,twice=3");
  EXPECT_EQ(result.status, kExitComplete) << result.events;
  EXPECT_EQ(record_->counts().received_early, 13);  // "S0044F4B0061\n"
  EXPECT_EQ(record_->counts().line_sends, 6);       // no line sent again
}

}  // namespace
