// Which reply answers which send, judged by the only thing that counts: the device's flash. A
// run ends FILE TRANSFER COMPLETE exactly when the flash holds the image, whatever the device
// does with its replies (late, twice, spoilt, lost), and the resets connect at the try where an
// answer is first there to be seen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/run_events.h"
#include "protocol/sim_fixture.h"

namespace protocol_test {
namespace {

// 1024 bytes in 32 data lines from address 0 and the end record: 33 lines.
constexpr std::size_t kImageSize = 1024;
constexpr int kImageLines = 33;

struct Row {
  std::string options;
  int exit_status;  // what the run must end with; -1: anything, as long as it tells the truth
};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  // Reply latency from none to half a second past the reply time (19 ticks, 0.99 to 1.04 s),
  // in steps of 10 ms around it: every one completes, with the device's own erasing.
  for (int ms : {0, 30, 100, 300, 500, 700, 900}) rows.push_back({std::to_string(ms) + "ms", 0});
  for (int ms = 950; ms <= 1250; ms += 10) rows.push_back({std::to_string(ms) + "ms", 0});
  for (int ms : {1300, 1400, 1500}) rows.push_back({std::to_string(ms) + "ms", 0});
  for (Row& row : rows) row.options = "sector=128,latency=" + row.options;
  const std::vector<Row> others = {
      // A reply sent twice just before a line that the device answers "erasing": the second
      // copy must not pass for that line's answer.
      {"sector=64,twice=3", 0},
      {"sector=64,twice=2-30", 0},
      {"sector=64,twice=2-30,latency=20ms", 0},
      {"sector=64,twice=2-30,latency=900ms", 0},
      {"sector=64,twice=2-30,latency=1000ms", 0},
      {"sector=64,twice=1-40,crlf", 1},
      // Spoilt and lost replies, alone and with a slow device.
      {"sector=128,corrupt=3+5+9+10", 0},
      {"sector=128,drop=3+5+9+10", 0},
      {"sector=128,drop=3+5+9+10,latency=1050ms", 0},
      {"sector=128,drop-rate=0.05,seed=3", 0},
      {"sector=128,drop-rate=0.2,seed=5,latency=1100ms", -1},
      {"sector=128,bit-errors=0.1,seed=2", -1},
      {"sector=128,corrupt=3+4+5+6+7", 1},
      // An error for the end record from a device slower than the reply time, and for a line
      // in the middle: never COMPLETE.
      {"latency=1200ms,error=4@" + std::to_string(kImageLines), 2},
      {"latency=1030ms,error=3@" + std::to_string(kImageLines), 2},
      {"latency=1500ms,error=4@12", 2},
      {"error=4@" + std::to_string(kImageLines), 2},
  };
  rows.insert(rows.end(), others.begin(), others.end());
  return rows;
}

TEST_F(SimTransferTest, CompleteExactlyWhenTheFlashHoldsTheImage) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.options);
    Fresh();
    const std::string image = WriteImage(ContiguousImage(kImageSize, 11));
    const std::string flash_out = Path("flash.bin");
    std::remove(flash_out.c_str());
    AttachSim(row.options + ",flash-out=" + flash_out);
    const int status = Run(image);
    const bool flash_holds_image = ReadBytes(flash_out) == ImageData(image, Tool::kSrecCat);
    // (A device that refuses the end record may hold every byte: it is the device's say.)
    if (status != 2) {
      EXPECT_EQ(status == 0, flash_holds_image) << LastBox();
    }
    if (row.exit_status >= 0) {
      EXPECT_EQ(status, row.exit_status) << LastBox();
    }
  }
}

// The try numbers of the resets and the one the device was connected at.
struct ResetTries : RunListener {
  void ResetSent(ResetKind kind, int try_number, const char*, int) override {
    (kind == ResetKind::kAddressed ? addressed : general) = try_number;
  }
  void DeviceConnected(const char* reply) override {
    connected_at = general > 0 ? general : addressed;
    answer = reply;
  }
  int addressed = 0;
  int general = 0;
  int connected_at = 0;
  std::string answer;
};

// A reset's answer that comes after its wait is still there at the next try, which takes it:
// nothing that came in is dropped while the device is woken, and the whole answer is shown.
TEST_F(SimTransferTest, LateAnswersToTheResetsConnectAtTheNextTry) {
  const struct {
    const char* options;
    const char* setup;
    int addressed_tries;  // 0: the power-cycle loop connected
    int connected_at;
  } cases[] = {
      // The general reset is answered from the third on; 93 to 100 ms is more than the two
      // ticks of its wait: the answer to the third is taken at the fourth.
      {"peripheral=none,latency=93ms", "AA 03 00 00 00 0", 0, 4},
      {"peripheral=none,latency=100ms", "AA 03 00 00 00 0", 0, 4},
      {"peripheral=none,latency=20ms", "AA 03 00 00 00 0", 0, 3},
      // The addressed reset answered a little after its 19 ticks: taken at the second try.
      {"peripheral=5,latency=1025ms", "05 03 00 00 00 0", 2, 2},
      {"peripheral=5,latency=1025ms,silent-resets=1", "05 03 00 00 00 0", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Fresh();
    ResetTries tries;
    SetRunListener(&tries);
    const std::string image =
        WriteImage(ContiguousImage(256, 5), std::string(c.setup) + "\r\n\x1a");
    const std::string flash_out = Path("flash.bin");
    std::remove(flash_out.c_str());
    AttachSim(std::string(c.options) + ",erase=off,flash-out=" + flash_out);
    EXPECT_EQ(Run(image), 0) << LastBox();
    SetRunListener(nullptr);
    EXPECT_EQ(tries.addressed, c.addressed_tries == 0 ? 0 : c.addressed_tries);
    EXPECT_EQ(tries.connected_at, c.connected_at);
    EXPECT_EQ(tries.answer, "S0044F4B0061\n");
    EXPECT_EQ(ReadBytes(flash_out), ImageData(image, Tool::kSrecCat));
  }
}

}  // namespace
}  // namespace protocol_test
