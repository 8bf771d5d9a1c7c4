// A virtual PC with a scripted device on COM1, a watching user at the screen and a temporary
// folder for the image and its setup file, for the tests of the connection and the transfer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "pc/dos_stream.h"
#include "protocol/protocol.h"
#include "protocol/scripted_device.h"
#include "protocol/watching_user.h"
#include "run/run_driver.h"
#include "setup/setup_record.h"
#include "support/default_setup.h"
#include "support/srecord_image.h"
#include "support/virtual_pc.h"

namespace protocol_test {

// One timer tick: 65536 / 1193182 s.
inline constexpr pc::Nanos kTick = 65536LL * pc::kSecond / 1193182;

inline pc::LineSettings Line(std::uint32_t baud, int data_bits, pc::Parity parity, int stop_bits) {
  pc::LineSettings line;
  line.baud = baud;
  line.divisor = static_cast<std::uint16_t>(115200 / baud);
  line.data_bits = static_cast<std::uint8_t>(data_bits);
  line.parity = parity;
  line.stop_bits = static_cast<std::uint8_t>(stop_bits);
  return line;
}
inline const pc::LineSettings k9600_7N1 = Line(9600, 7, pc::Parity::kNone, 1);
inline const pc::LineSettings k38400_7E1 = Line(38400, 7, pc::Parity::kEven, 1);
inline const pc::LineSettings k19200_8O2 = Line(19200, 8, pc::Parity::kOdd, 2);

// An S1 data record with its count, address and checksum, and a line feed.
inline std::string S1Record(std::uint16_t address, const std::vector<std::uint8_t>& data) {
  return srecord_image::S1(address, data, "\n");
}
inline const std::string kEndRecord = "S9030000FC\n";

// The default setup file: peripheral 00, 9600 baud, no parity, 7 data bits, 1 stop bit, COM1.
inline const std::string& kDefaultSetup = support::kDefaultSetupFile;

// One machine with its user and its device.
struct Rig {
  Rig() {
    // A run that waits for a key nobody types ends instead of waiting for ever.
    pc.machine().SetVirtualTimeLimit(3600 * pc::kSecond);
    auto owned_user = std::make_unique<WatchingUser>(pc.machine().clock());
    user = owned_user.get();
    pc.machine().AttachConsole(std::move(owned_user));
    auto owned_device = std::make_unique<ScriptedDevice>(pc.machine().clock(), pc.screen());
    device = owned_device.get();
    pc.machine().AttachSerial(0, std::move(owned_device));
  }
  VirtualPc pc;
  WatchingUser* user = nullptr;
  ScriptedDevice* device = nullptr;
};

class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() { Fresh(); }
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "protocol_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    pc::DosCloseAll();
    std::filesystem::remove_all(folder_);
  }

  // A new machine, user and device, with the system's modules reset: one per case of a table.
  void Fresh() {
    rig_.reset();
    rig_ = std::make_unique<Rig>();
    pc_ = &rig_->pc;
    user_ = rig_->user;
    device_ = rig_->device;
  }

  // The setup record as the setup file would leave it: "12 04 02 01 01 0".
  static void UseSetup(const std::string& fields) {
    std::istringstream in(fields);
    for (SetupField& field : SetupRecord) {
      std::string value;
      in >> value;
      std::snprintf(field, sizeof field, "%s", value.c_str());
    }
  }

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  // The image BOOT.ppr and its setup file BOOT.cfg; returns the image's path.
  std::string WriteImage(const std::string& bytes, const std::string& setup = kDefaultSetup) {
    WriteFile("BOOT.ppr", bytes);
    WriteFile("BOOT.cfg", setup);
    return Path("BOOT.ppr");
  }
  // The whole run, from the cleared screen to the exit status.
  int Run(const std::string& image) {
    const char* arguments[] = {image.c_str()};
    return RunFlashTransmitter(1, arguments);
  }
  // The transfer alone, with the image open as the run driver leaves it.
  void Transfer(const std::string& image) {
    ImageStream = pc::DosOpen(image.c_str(), "r");
    ASSERT_NE(ImageStream, nullptr);
    TransferFile();
  }

  unsigned Bells() { return pc_->screen().Bells(); }

  std::unique_ptr<Rig> rig_;
  VirtualPc* pc_ = nullptr;
  WatchingUser* user_ = nullptr;
  ScriptedDevice* device_ = nullptr;
  std::filesystem::path folder_;
};

}  // namespace protocol_test
