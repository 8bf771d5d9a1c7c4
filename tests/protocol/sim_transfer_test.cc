// Whole runs against the simulated device in-process, on the virtual clock: the outcome of each
// scenario, and after a complete transfer the device's flash memory compared with the image's
// data as srecord's srec_cat or binutils' objcopy read it, tools that share no code with ours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/sim_fixture.h"

namespace protocol_test {
namespace {

struct Scenario {
  std::string name;
  std::string options;
  int exit_status;
  Texts boxes;
};

TEST_F(SimTransferTest, Scenarios) {
  const Scenario cases[] = {
      {"a good line", "", 0, {kComplete}},
      {"two addressed resets unanswered", "silent-resets=2", 0, {kComplete}},
      {"no peripheral number", "peripheral=none", 0, {kNumberError, kComplete}},
      {"slow replies, no erasing", "latency=30ms,erase=off", 0, {kComplete}},
      {"four replies dropped", "drop=2-5", 0, {kComplete}},
      {"five replies dropped", "drop=2-6", 1, {kTimeout}},
      {"corrupt checksums", "corrupt=2+4+7", 0, {kComplete}},
      {"replies ended by CR LF", "crlf", 1, {kTimeout}},
      {"programming error at line 3", "error=4@3", 2, {"   FLASH PROGRAMMING ERROR   "}},
      {"boot copy error at line 1", "error=7@1", 2, {"       BOOT COPY ERROR       "}},
  };
  for (const Scenario& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const std::string image = WriteImage(ContiguousImage(512, 7));
    sim::SimBackend& sim = AttachSim(c.options);
    EXPECT_EQ(Run(image), c.exit_status) << LastBox();
    EXPECT_EQ(user_->BoxTexts(), c.boxes);
    if (c.exit_status == 0) {
      EXPECT_EQ(sim.device().counters().end_records, 1);
      // 16 data records and the end record, each accepted once.
      EXPECT_EQ(sim.device().LowestWritten(), 0u);
      EXPECT_EQ(sim.device().HighestWritten(), 511u);
    } else {
      EXPECT_EQ(sim.device().counters().end_records, 0);
    }
  }
}

// The device takes S1 and S9 records only, as the troubleshooting table of the README says: an
// S0 header first is no command it knows, an S5 count record later a format error. The lenient
// device takes both.
TEST_F(SimTransferTest, RecordsOtherThanS1AndS9AreErrorsUnlessLenient) {
  const std::string header = "S00600004844521B\n";
  const std::string count = "S5030010EC\n";
  const struct {
    const char* name;
    std::string image;
    std::string options;
    int exit_status;
    Texts boxes;
  } cases[] = {
      {"S0 header first", header + ContiguousImage(64, 3), "", 2, {DeviceErrorTexts[0]}},
      {"S5 record later", S1Record(0, {1, 2}) + count + kEndRecord, "", 2, {DeviceErrorTexts[1]}},
      {"lenient: S0 header and S5",
       header + S1Record(0, {1, 2}) + count + kEndRecord,
       "lenient",
       0,
       {kComplete}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const std::string image = WriteImage(c.image);
    AttachSim("erase=off" + (c.options.empty() ? "" : "," + c.options));
    EXPECT_EQ(Run(image), c.exit_status) << LastBox();
    EXPECT_EQ(user_->BoxTexts(), c.boxes);
  }
}

struct FlashCase {
  std::string options;
  Tool tool;
  std::size_t size;
};

// After a complete transfer the flash holds exactly the image's data, also when bits flip on
// the device's replies and lines have to be sent again. (A flipped bit in the record type
// "S0", which no checksum covers, or one that turns a hexadecimal letter into lower case,
// leaves the checksum good and makes the reply an error record: a longer image at this rate
// and seed meets one and ends with "UNKNOWN DEVICE ERROR", as the protocol has it.)
TEST_F(SimTransferTest, FlashMemoryEqualsTheImagesData) {
  const FlashCase cases[] = {
      // 9000 bytes: three 4K sectors, each erased before its first write.
      {"", Tool::kSrecCat, 9000},
      {"", Tool::kObjcopy, 9000},
      {"sector=1K,latency=2ms", Tool::kSrecCat, 9000},
      {"bit-errors=0.05,seed=1", Tool::kSrecCat, 1024},
      {"bit-errors=0.05,seed=1,sector=1K", Tool::kObjcopy, 1024},
  };
  for (const FlashCase& c : cases) {
    SCOPED_TRACE(c.options + (c.tool == Tool::kSrecCat ? " srec_cat" : " objcopy"));
    Fresh();
    const std::string image = WriteImage(ContiguousImage(c.size, 42));
    const std::string flash_out = Path("flash.bin");
    std::remove(flash_out.c_str());
    sim::SimBackend& sim =
        AttachSim(c.options + (c.options.empty() ? "" : ",") + "flash-out=" + flash_out);
    ASSERT_EQ(Run(image), 0) << LastBox();
    EXPECT_EQ(user_->BoxTexts(), Texts{kComplete});
    const std::string expected = ImageData(image, c.tool);
    ASSERT_EQ(expected.size(), c.size);
    const std::string flash = ReadBytes(flash_out);
    EXPECT_EQ(flash.size(), expected.size());
    EXPECT_TRUE(flash == expected) << "the flash differs from the image";
    EXPECT_GT(sim.device().counters().erases, 0);
    if (c.options.find("bit-errors") != std::string::npos) {
      // The errors did happen, and the host sent lines again because of them.
      EXPECT_GT(sim.device().counters().replies_corrupted, 0);
      EXPECT_GT(Bells(), 1u);
    }
  }
}

// The host cannot tell a spoilt reply to the end record from any other: it sends the end record
// again, and a device that has programmed everything must accept it again.
TEST_F(SimTransferTest, EndRecordSentAgainAfterItsReplyWasSpoilt) {
  // Replies: 1 the reset's, 2 erasing and 3 accepted for the first line, 4 to 18 the other
  // fifteen data lines, 19 the end record's.
  for (const char* spoilt : {"corrupt=19", "drop=19"}) {
    SCOPED_TRACE(spoilt);
    Fresh();
    const std::string image = WriteImage(ContiguousImage(512, 7));
    sim::SimBackend& sim = AttachSim(spoilt);
    EXPECT_EQ(Run(image), 0) << LastBox();
    EXPECT_EQ(user_->BoxTexts(), Texts{kComplete});
    EXPECT_EQ(sim.device().counters().replies_made, 20);
  }
}

}  // namespace
}  // namespace protocol_test
