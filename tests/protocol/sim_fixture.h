// Whole runs against the simulated device in-process, on the virtual clock: the fixture that
// attaches it, images of random data, and the image's data as srecord's srec_cat or binutils'
// objcopy read it, tools that share no code with ours.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "protocol/protocol_fixture.h"
#include "sim/sim_backend.h"

namespace protocol_test {

using Texts = std::vector<std::string>;

inline constexpr char kComplete[] = "    FILE TRANSFER COMPLETE   ";
inline constexpr char kTimeout[] = "        TIMEOUT ERROR        ";
inline constexpr char kNumberError[] = "  PERIPHERICAL NUMBER ERROR  ";

// Random data from address 0 up, in records of 32 bytes, and the end record.
inline std::string ContiguousImage(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string image;
  for (std::size_t address = 0; address < size; address += 32) {
    std::vector<std::uint8_t> data(std::min<std::size_t>(32, size - address));
    for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
    image += S1Record(static_cast<std::uint16_t>(address), data);
  }
  return image + kEndRecord;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

enum class Tool { kSrecCat, kObjcopy };

class SimTransferTest : public ProtocolTest {
 protected:
  // Attaches the simulated device with these options to COM1.
  sim::SimBackend& AttachSim(const std::string& options) {
    std::string error;
    auto backend = sim::CreateSimBackend(options, pc_->machine().clock(), error);
    EXPECT_EQ(error, "");
    EXPECT_NE(backend, nullptr);
    auto* sim = dynamic_cast<sim::SimBackend*>(backend.get());
    EXPECT_NE(sim, nullptr);
    device_ = nullptr;  // the scripted device is replaced
    pc_->machine().AttachSerial(0, std::move(backend));
    return *sim;
  }
  // The last message box and the reply under it, to tell why a run ended.
  std::string LastBox() const {
    if (user_->boxes().empty()) return "no message box";
    const pc::TextScreen& screen = user_->boxes().back().screen;
    return TextAt(screen, 14, 25, 29) + " after the reply " + TextAt(screen, 24, 1, 14) +
           " to line " + TextAt(screen, 9, 47, 5);
  }
  // The image's data as the tool reads it, from address 0.
  std::string ImageData(const std::string& image, Tool tool) {
    const std::string out = Path(tool == Tool::kSrecCat ? "srec_cat.bin" : "objcopy.bin");
    const std::string command =
        tool == Tool::kSrecCat
            ? "srec_cat '" + image + "' -o '" + out + "' -binary 2>/dev/null"
            : "objcopy -I srec -O binary '" + image + "' '" + out + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadBytes(out);
  }
};

}  // namespace protocol_test
