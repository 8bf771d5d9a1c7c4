// The run record against the other end of the line: a table of device behaviours runs on the
// virtual PC with the batch operator and the simulated device, whose own counts of what it
// heard and answered are the judge. In every row the record's counts (which the run log
// carries) and its event lines agree with the device's, and no error code outside 1 to 7 is
// ever reported.
#include "station/run_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/run_events.h"
#include "run/run_driver.h"
#include "sim/device.h"
#include "sim/options.h"
#include "sim/sim_backend.h"
#include "srecord/image_data.h"
#include "station/batch_operator.h"
#include "station/watched_link.h"
#include "support/default_setup.h"
#include "support/folder_test.h"
#include "support/srecord_image.h"
#include "support/virtual_pc.h"

namespace {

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
    SetRunListener(record_.get());

    const std::string image = (folder_ / "BOOT.PPR").string();
    std::ofstream(image, std::ios::binary) << image_text;
    std::ofstream(folder_ / "BOOT.cfg", std::ios::binary) << support::kDefaultSetupFile;
    std::string error;
    const sim::Options options = sim::ParseOptions(sim_options, error);
    EXPECT_EQ(error, "");
    auto sim = std::make_unique<sim::SimBackend>(pc_.machine().clock(), options);
    device_ = &sim->device();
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
  const sim::Device* device_ = nullptr;  // the last run's, owned by the machine
};

TEST_F(RunRecordTest, TheRecordAndItsEventLinesAgreeWithWhatTheDeviceHeardAndAnswered) {
  const std::string demo = srecord_image::FourByteImage(19);
  struct Row {
    std::string name;
    std::string image;
    std::string sim;
    int status;
    // Every reply reaches the host in time, unless the options drop or spoil it.
    bool faithful = true;
  };
  std::vector<Row> rows = {
      {"answering at once", demo, "", kExitComplete},
      // The reply time is 19 ticks, about 1.04 s: replies on both sides of it.
      {"latency 1.0 s", demo, "latency=1.0s", kExitComplete, false},
      {"latency 1.05 s", demo, "latency=1.05s", -1, false},
      {"latency 1.1 s", demo, "latency=1.1s", -1, false},
      {"latency 1.2 s", demo, "latency=1.2s", kExitComplete, false},
      {"dropped replies", demo, "drop=3+5-6", kExitComplete},
      {"corrupt checksums", demo, "corrupt=2+4+9", kExitComplete},
      {"bit errors", demo, "bit-errors=0.3,seed=7", -1, false},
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
    const station::TryCounts& counts = record_->counts();
    const sim::Counters& heard = device_->counters();

    // Every line the host sent reached the device whole: the transfer's lines it judged, the
    // resets before them.
    EXPECT_EQ(counts.line_sends, heard.lines_judged);
    EXPECT_EQ(counts.reset_tries, heard.lines_heard - heard.lines_judged);
    // A reply the device did not send is no reply; one it spoilt is judged as spoilt, or as
    // none when the spoilt byte was its line feed; each erasing reply it sent is a pause.
    EXPECT_GE(counts.no_reply, heard.replies_dropped);
    EXPECT_LE(counts.checksum_errors, heard.replies_corrupted);
    EXPECT_LE(counts.erase_pauses, heard.erases);
    if (row.faithful) {
      EXPECT_EQ(counts.no_reply, heard.replies_dropped);
      EXPECT_EQ(counts.checksum_errors, heard.replies_corrupted);
      // An erasing reply that was lost or spoilt is no pause.
      if (heard.replies_dropped == 0 && heard.replies_corrupted == 0) {
        EXPECT_EQ(counts.erase_pauses, heard.erases);
      }
      // One reply to each line sent and one to the reset that woke the device.
      EXPECT_EQ(heard.replies_made, heard.lines_judged + heard.resets_answered);
    }
    // Each send after a line's first is a retry line; each reset a reset line; one box.
    EXPECT_EQ(Count(result.events, "flashtx: retry: "), counts.line_sends - record_->LinesRead());
    EXPECT_EQ(Count(result.events, "flashtx: reset: "), counts.reset_tries);
    EXPECT_EQ(Count(result.events, "flashtx: box: "), 1);
    if (row.status == kExitComplete) {
      // The line the record reached is the last, whatever the length of the image; the device
      // took the end record, and its flash holds the image: 01 02 03 04 in every record.
      EXPECT_EQ(record_->LinesRead(), record_->LinesTotal());
      EXPECT_EQ(heard.end_records, 1);
      const std::size_t records = static_cast<std::size_t>(record_->LinesTotal() - 1);
      const std::uint32_t end =
          static_cast<std::uint32_t>(std::min<std::size_t>(records * 4, srecord::kAddressSpace));
      bool same = true;
      for (std::uint32_t address = 0; address < end && same; ++address) {
        same = device_->FlashAt(address) == address % 4 + 1;
      }
      EXPECT_TRUE(same) << "the device's flash is not the image";
    }
    // A device error is the device's code, 1 to 7, or none.
    if (record_->DeviceError()) {
      EXPECT_GE(*record_->DeviceError(), 1);
      EXPECT_LE(*record_->DeviceError(), 7);
    }
    if (row.sim.rfind("error=", 0) == 0) {
      ASSERT_TRUE(record_->DeviceError());
      EXPECT_EQ(*record_->DeviceError(), row.sim[6] - '0');
      EXPECT_EQ(record_->LinesRead(), 3);
    } else if (row.status == kExitComplete) {
      EXPECT_FALSE(record_->DeviceError());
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
