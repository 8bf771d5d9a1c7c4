// A long transfer on a bad line: 30,000 records against the in-process simulated device that
// drops 1% of its replies and flips a bit in 0.1% of them, on the virtual clock. The transfer
// completes, the device's flash holds exactly the image's data, and the heap stays flat from
// the first tenth of the run to its end. scripts/soak.sh runs the same on the real clock
// against flashtx-sim.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "pc/console_backend.h"
#include "pc/dos_stream.h"
#include "protocol/protocol.h"
#include "run/run_driver.h"
#include "setup/setup_record.h"
#include "sim/sim_backend.h"
#include "support/virtual_pc.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr int kRecords = 30000;
constexpr int kBytesPerRecord = 2;  // 60,000 bytes: the records fill the 64 KiB flash once
// 1% of the replies dropped at random, and 0.1% spoilt: a wrong checksum on every thousandth
// reply, give or take, where the host must see it. (A flipped bit is not always visible: the
// reply checksum reads each digit by its low four bits and leaves the first two characters
// out, so a random bit error ends a long run sooner or later as a device error; the second
// test shows that ending.)
std::string SoakOptions() {
  std::string corrupt;
  for (int reply = 700; reply < kRecords + 2000; reply += 997) {
    corrupt += (corrupt.empty() ? "" : "+") + std::to_string(reply);
  }
  return "drop-rate=0.01,seed=20240607,corrupt=" + corrupt;
}

// The heap in use now: the sanitizer's count under ASan (whose quarantine keeps freed blocks
// resident), the C library's otherwise.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::size_t ResidentBytes() {
  long pages_total = 0;
  long pages_resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
  std::fclose(statm);
  return static_cast<std::size_t>(pages_resident) *
         static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The operator: answers each bell with Enter (the end's message box; during the transfer the
// key is read and ignored), and samples the memory every few thousand file lines.
class SoakUser final : public pc::ConsoleBackend {
 public:
  struct Sample {
    int line = 0;
    std::size_t heap = 0;
    std::size_t resident = 0;
  };

  void Render(pc::TextScreen& screen) override {
    bells_ = screen.Bells();
    if (LineNumber >= next_sample_) {
      samples_.push_back(Sample{LineNumber, HeapInUse(), ResidentBytes()});
      next_sample_ = LineNumber + kRecords / 20;
    }
  }
  bool TakeKey(pc::KeyCode& key) override {
    if (answered_ >= bells_) return false;
    answered_ = bells_;
    key = pc::kKeyEnter;
    return true;
  }
  const std::vector<Sample>& samples() const { return samples_; }

 private:
  unsigned bells_ = 0;
  unsigned answered_ = 0;
  int next_sample_ = 1;
  std::vector<Sample> samples_;
};

std::string Hex(unsigned byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[(byte >> 4) & 0x0F], kDigits[byte & 0x0F]};
}

// The image and, kept apart from it, the data it puts at each address.
std::string MakeImage(std::vector<std::uint8_t>& data) {
  std::string image;
  for (int record = 0; record < kRecords; ++record) {
    const unsigned address = static_cast<unsigned>(record * kBytesPerRecord);
    unsigned sum = 3 + kBytesPerRecord + (address >> 8) + (address & 0xFF);
    std::string line = "S1" + Hex(3 + kBytesPerRecord) + Hex(address >> 8) + Hex(address & 0xFF);
    for (int i = 0; i < kBytesPerRecord; ++i) {
      const std::uint8_t byte =
          static_cast<std::uint8_t>((record * 7 + i * 131 + (record >> 8)) & 0xFF);
      data.push_back(byte);
      line += Hex(byte);
      sum += byte;
    }
    image += line + Hex(~sum & 0xFF) + "\n";
  }
  return image + "S9030000FC\n";
}

// The data the image's records carry, decoded from its text on its own, as srec_cat would.
std::vector<std::uint8_t> DecodeS1(const std::string& image) {
  std::vector<std::uint8_t> flash;
  std::size_t start = 0;
  while (start < image.size()) {
    const std::size_t end = image.find('\n', start);
    const std::string line = image.substr(start, end - start);
    start = end + 1;
    if (line.size() < 10 || line[1] != '1') continue;
    const unsigned count = std::stoul(line.substr(2, 2), nullptr, 16);
    const unsigned address = std::stoul(line.substr(4, 4), nullptr, 16);
    for (unsigned i = 0; i + 3 < count; ++i) {
      if (flash.size() < address + i + 1) flash.resize(address + i + 1, 0xFF);
      flash[address + i] =
          static_cast<std::uint8_t>(std::stoul(line.substr(8 + 2 * i, 2), nullptr, 16));
    }
  }
  return flash;
}

TEST(SoakTest, ThirtyThousandRecordsOnALossyLineArriveWholeWithFlatMemory) {
  std::vector<std::uint8_t> expected;
  const std::string image = MakeImage(expected);
  ASSERT_EQ(DecodeS1(image), expected);

  std::string folder = (std::filesystem::temp_directory_path() / "soak_XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string path = folder + "/SOAK.ppr";
  std::ofstream(path, std::ios::binary) << image;

  VirtualPc pc;
  pc.machine().SetVirtualTimeLimit(48 * 3600 * pc::kSecond);
  auto user = std::make_unique<SoakUser>();
  SoakUser* watcher = user.get();
  pc.machine().AttachConsole(std::move(user));
  std::string error;
  auto backend =
      sim::CreateSimBackend(SoakOptions() + ",power-cycle-after=1", pc.machine().clock(), error);
  ASSERT_NE(backend, nullptr) << error;
  auto* sim_device = static_cast<sim::SimBackend*>(backend.get());
  pc.machine().AttachSerial(0, std::move(backend));
  const char* const fields[kSetupFieldCount] = {"00", "03", "00", "00", "00", "0"};
  for (int i = 0; i < kSetupFieldCount; ++i) {
    std::snprintf(SetupRecord[i], kSetupFieldSize, "%s", fields[i]);
  }

  // The device must be woken first: the addressed reset at 9600 7N1.
  ConnectDevice();
  ASSERT_EQ(AbortState, 0);
  ImageStream = pc::DosOpen(path.c_str(), "r");
  ASSERT_NE(ImageStream, nullptr);
  const pc::Nanos start = pc.Now();
  TransferFile();
  const double virtual_seconds = static_cast<double>(pc.Now() - start) / pc::kSecond;

  const sim::Counters& counters = sim_device->device().counters();
  EXPECT_EQ(AbortState, 0) << "last reply: " << ReplyLine;
  EXPECT_EQ(RetryCount, -1) << "the transfer did not complete";
  EXPECT_EQ(LineNumber, kRecords + 1);
  EXPECT_EQ(counters.end_records, 1);
  // The line was as bad as asked: about 1% of replies lost, 0.1% spoilt.
  EXPECT_GT(counters.replies_dropped, kRecords / 200);
  EXPECT_GT(counters.replies_corrupted, kRecords / 5000);

  const sim::Device& device = sim_device->device();
  ASSERT_EQ(device.LowestWritten(), 0u);
  ASSERT_EQ(device.HighestWritten() + 1, expected.size());
  const std::vector<std::uint8_t> flash(
      device.flash().begin(), device.flash().begin() + static_cast<long>(expected.size()));
  EXPECT_TRUE(flash == expected) << "the flash differs from the image's data";

  // Memory: every sample after the first tenth of the run within a small margin of it.
  const auto& samples = watcher->samples();
  ASSERT_GE(samples.size(), 10u);
  const SoakUser::Sample& base = samples[2];
  std::size_t peak_heap = 0;
  std::size_t peak_resident = 0;
  for (std::size_t i = 2; i < samples.size(); ++i) {
    peak_heap = std::max(peak_heap, samples[i].heap);
    peak_resident = std::max(peak_resident, samples[i].resident);
  }
  EXPECT_LE(peak_heap, base.heap + 64 * 1024) << "the heap grew over the run";
#if !defined(__SANITIZE_ADDRESS__)
  // (Under ASan freed blocks wait in its quarantine, resident; the heap count above is what
  // tells there.)
  EXPECT_LE(peak_resident, base.resident + 2 * 1024 * 1024) << "the resident set grew";
#endif

  std::printf(
      "soak: %d records, %d lines judged, %d replies made, %d dropped, %d corrupted, %d erases, "
      "%.0f s virtual; heap %zu -> peak %zu bytes, resident %zu -> peak %zu bytes\n",
      kRecords, counters.lines_judged, counters.replies_made, counters.replies_dropped,
      counters.replies_corrupted, counters.erases, virtual_seconds, base.heap, peak_heap,
      base.resident, peak_resident);
  pc::DosCloseAll();
  ImageStream = nullptr;
  std::filesystem::remove_all(folder);
}

}  // namespace
