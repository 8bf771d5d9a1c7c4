// Between lines the host serial device waits in the kernel's line mode, so that the program
// wakes once a reply instead of once a character. Against real pseudo-terminals on the real
// clock: every reply reaches the UART whole and in order, whatever its length or bytes, with
// or without its line feed; what came in before a line had left is still known as such; and
// the bytes of a line read at once are dated as they arrived, not as they were read.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "host/serial_device.h"
#include "host/serial_device_speed.h"
#include "pc/machine.h"
#include "support/pty.h"

namespace host {
namespace {

using support::Pty;

std::vector<std::uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

class LineModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::Machine::SetCurrent(&machine_);
    device_ = std::make_unique<SerialDevice>("COM1", pty_.path());
    device_->ApplyLine(pc::MakeLine(38400, 8, pc::Parity::kNone, 1));
    ASSERT_TRUE(device_->is_open());
  }
  void TearDown() override {
    device_->Restore();
    pc::Machine::SetCurrent(nullptr);
  }

  // Sends a line and waits for it to leave, as the UART's service does.
  void SendLine(const std::string& line) {
    for (unsigned char c : line) device_->Send(c);
    while (!device_->Drained()) {
    }
    pty_.ReadAll();  // the far end hears it
  }

  bool LineMode() {
    termios settings{};
    return tcgetattr(pty_.slave(), &settings) == 0 && (settings.c_lflag & ICANON) != 0;
  }

  // Waits as the machine does (on the device's descriptor, until its next event) and takes
  // what it gives, until `count` bytes came or two seconds passed.
  std::vector<pc::ReceivedByte> Collect(std::size_t count) {
    std::vector<pc::ReceivedByte> got;
    const pc::Nanos bound = machine_.clock().Now() + 2 * pc::kSecond;
    while (got.size() < count && machine_.clock().Now() < bound) {
      const pc::Nanos now = machine_.clock().Now();
      const pc::Nanos until = std::min(device_->NextEvent(), bound);
      pollfd ready{device_->Waitable().fd, POLLIN, 0};
      const int waited = poll(
          &ready, 1, until <= now ? 0 : static_cast<int>((until - now) / pc::kMillisecond) + 1);
      if (waited > 0 || device_->NextEvent() <= machine_.clock().Now()) device_->Pump();
      pc::ReceivedByte byte;
      while (device_->Receive(byte)) got.push_back(byte);
    }
    return got;
  }

  static std::string Text(const std::vector<pc::ReceivedByte>& bytes) {
    std::string text;
    for (const pc::ReceivedByte& byte : bytes) text += static_cast<char>(byte.value);
    return text;
  }

  pc::Machine machine_{std::make_unique<pc::RealClock>()};
  Pty pty_;
  std::unique_ptr<SerialDevice> device_;
};

TEST_F(LineModeTest, EveryReplyReachesTheUartWhole) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) {
    if (c != '\n') every_byte += static_cast<char>(c);
  }
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"accepted", "S0044F4B0061\n"},
      {"every byte but the line feed, then one", every_byte + "\n"},
      {"longer than the system's reply buffer", std::string(3000, 'X') + "\n"},
      {"two lines at once", "S0044F4B0061\nS004574100 63\n"},
      {"no line feed", "S0044F4B0061"},
      {"a line feed alone", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendLine("S1130000285F245F2212226A000424290008237C2A\n");
    EXPECT_TRUE(LineMode()) << "between lines the device waits for a whole line";
    pty_.Write(Bytes(c.reply));
    const std::vector<pc::ReceivedByte> got = Collect(c.reply.size());
    EXPECT_EQ(Text(got), c.reply);
    for (const pc::ReceivedByte& byte : got) EXPECT_EQ(byte.errors, 0);
  }
}

TEST_F(LineModeTest, WhatLineModeHeldBackCameBeforeTheNextLineLeft) {
  SendLine("$00GRA37\n");
  // Half a reply, then the next line goes out before the rest comes: the half came before that
  // line had left, so it cannot be its answer.
  pty_.Write(Bytes("S0044F"));
  usleep(20 * 1000);
  for (unsigned char c : std::string("S1130000285F245F2212226A000424290008237C2A\n")) {
    device_->Send(c);
  }
  while (!device_->Drained()) {
  }
  EXPECT_EQ(device_->ReceivedWhileSending(), 6u);
  pty_.ReadAll();
  pty_.Write(Bytes("S0044F4B0061\n"));
  const std::vector<pc::ReceivedByte> got = Collect(6 + 13);
  EXPECT_EQ(Text(got), "S0044FS0044F4B0061\n");
}

TEST_F(LineModeTest, BytesReadAtTheLineFeedAreDatedBackAtTheLineSpeed) {
  device_->ApplyLine(pc::MakeLine(1200, 8, pc::Parity::kNone, 1));
  SendLine("\n");
  const pc::Nanos character = device_->requested().CharacterTime();  // 8.3 ms
  // A far end at 1200 baud: one byte a character time.
  const std::string reply = "S0044F4B0061\n";
  const pc::Nanos first = machine_.clock().Now();
  for (unsigned char c : reply) {
    pty_.Write({c});
    usleep(static_cast<useconds_t>(character / pc::kMicrosecond));
  }
  const std::vector<pc::ReceivedByte> got = Collect(reply.size());
  ASSERT_EQ(Text(got), reply);
  // Read in one go at the line feed, yet the first byte is dated near its own arrival, and
  // each later one a character time on.
  EXPECT_GE(got.front().arrived, first);
  EXPECT_LT(got.front().arrived - first, 4 * character);
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].arrived - got[i - 1].arrived, character) << "byte " << i;
  }
}

TEST_F(LineModeTest, AnExactRateOutlastsTheSwitches) {
  device_->ApplyLine(pc::MakeLine(28800, 8, pc::Parity::kNone, 1));
  ASSERT_EQ(ReadSpeed(pty_.slave()), 28800u);
  for (int line = 0; line < 3; ++line) {
    SendLine("S1130000285F245F2212226A000424290008237C2A\n");
    EXPECT_TRUE(LineMode());
    EXPECT_EQ(ReadSpeed(pty_.slave()), 28800u);
    pty_.Write(Bytes("S0044F4B0061\n"));
    EXPECT_EQ(Text(Collect(13)), "S0044F4B0061\n");
  }
}

TEST_F(LineModeTest, AFarEndThatGoesAwayInLineModeLeavesASilentLine) {
  SendLine("S1130000285F245F2212226A000424290008237C2A\n");
  ASSERT_TRUE(LineMode());
  pty_.Write(Bytes("S004"));
  pty_.CloseMaster();
  Collect(1000);  // until the bound: what comes, and the end
  EXPECT_TRUE(device_->Gone());
  EXPECT_FALSE(device_->Waitable().Valid());
  EXPECT_EQ(device_->NextEvent(), pc::kNever);
}

}  // namespace
}  // namespace host
