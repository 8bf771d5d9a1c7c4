// The real program as a station runs it, against flashtx-sim on a pseudo-terminal: the line
// has no wire of its own there, so which reply answers which line rests on the host's time
// alone. Judged by the device's flash: exit 0 exactly when it holds the image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/default_setup.h"
#include "support/detached_run.h"
#include "support/folder_test.h"
#include "support/sim_process.h"
#include "support/srecord_image.h"

namespace {

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Row {
  const char* name;
  std::vector<std::string> sim;
  int status;
};

const Row kRows[] = {
    // The second copy of a reply comes while the next line, one that the device answers
    // "erasing", is still on its way.
    {"twice_before_erasing", {"--twice=4", "--sector=256"}, 0},
    {"twice_often", {"--twice=2-30", "--sector=256"}, 0},
    {"twice_unpaced", {"--twice=2-30", "--sector=256", "--pace=off"}, 0},
    // Replies after the reply time, and lost ones, before erasing lines.
    {"late", {"--late=4+9", "--sector=256"}, 0},
    {"lost", {"--drop=4+9", "--sector=256"}, 0},
    // The end record refused by a device slower than the reply time.
    {"end_record_refused_late", {"--late=26", "--error=4@25"}, 2},
};

class PtyFlashTest : public support::FolderTest, public ::testing::WithParamInterface<Row> {
 protected:
  PtyFlashTest() : FolderTest("pty_flash_test") {}
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
};

TEST_P(PtyFlashTest, CompleteExactlyWhenTheFlashHoldsTheImage) {
  const Row& row = GetParam();
  // 24 records of 32 bytes from address 0, CR LF lines, and the end record: 25 lines.
  std::mt19937 random(17);
  std::string image;
  for (int address = 0; address < 24 * 32; address += 32) {
    std::vector<std::uint8_t> data(32);
    for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
    image += srecord_image::S1(static_cast<std::uint16_t>(address), data, "\r\n");
  }
  image += "S9030000FC\r\n";
  WriteFile("BOOT.PPR", image);
  const std::string data_out = Path("image.bin");
  ASSERT_EQ(
      std::system(("srec_cat '" + Path("BOOT.PPR") + "' -o '" + data_out + "' -binary 2>/dev/null")
                      .c_str()),
      0);
  const std::string expected = ReadBytes(data_out);
  ASSERT_EQ(expected.size(), 24u * 32u);

  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const std::string flash_out = Path("flash.bin");
  std::vector<std::string> arguments = row.sim;
  arguments.push_back("--flash-out=" + flash_out);
  support::SimProcess sim(arguments);
  ASSERT_FALSE(sim.path().empty());
  support::DetachedRun run({FLASHTX_BINARY, "--batch", "--com1", sim.path(), "BOOT.PPR"},
                           folder_.string());
  const support::DetachedEnding ending = run.Finish(60000);
  sim.Stop();
  EXPECT_EQ(ending.status, row.status) << ending.err;
  // (A device that refuses the end record may hold every byte: it is the device's say.)
  if (ending.status != 2) {
    EXPECT_EQ(ending.status == 0, ReadBytes(flash_out) == expected) << ending.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, PtyFlashTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
