// An answer of the device that comes after the connection has closed the port: the 8250 has
// no FIFO, so what arrives while nobody reads it is overrun down to one character, which
// OpenPort then reads and throws away. The transfer's first reply is the device's verdict on
// image line 1, never a leftover of the connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/run_state.h"
#include "pc/cpu.h"
#include "protocol/protocol_fixture.h"
#include "serial/serial_driver.h"

namespace protocol_test {
namespace {

constexpr pc::KeyCode kLetterQ = 0x1071;
const std::string kGeneralReset = "$00GRA5E\n";

TEST_F(ProtocolTest, ALateAnswerFromTheConnectionIsNotTheReplyToImageLineOne) {
  // The user ends the power-cycle loop with a key during its first wait; the device answers
  // that general reset 150 ms after it, when the loop has stopped waiting and closed the port.
  // Its answer is the very record that accepts a line.
  UseSetup("AA 03 00 00 00 0");
  device_->Then(Reply(kAccepted, 150 * pc::kMillisecond));
  device_->Then(Reply(kErasing));
  device_->SetDefault(Reply(kAccepted));
  pc_->TypeKeyAt(50 * pc::kMillisecond, kLetterQ);
  ConnectDevice();
  ASSERT_EQ(AbortState, 0);
  ASSERT_FALSE(PortIsOpen());
  ASSERT_EQ(device_->heard().size(), 1u);

  // The answer arrives while the image is being opened, with the port still closed.
  const pc::Nanos answer_end = device_->heard().back().reply_end;
  while (pc_->Now() < answer_end + 100 * pc::kMillisecond) pc::WaitForInterrupt();

  const std::string line1 = S1Record(0x0000, {0x01, 0x02, 0x03});
  const std::string line2 = S1Record(0x0003, {0x04, 0x05});
  Transfer(WriteImage(line1 + line2 + kEndRecord));

  // Line 1 got its own reply, "erasing", so it went again; nothing of the late answer was
  // taken for it.
  EXPECT_EQ(device_->HeardTexts(),
            (std::vector<std::string>{kGeneralReset, line1, line1, line2, kEndRecord}));
  EXPECT_EQ(AbortState, 0);
  EXPECT_EQ(user_->BoxTexts(), std::vector<std::string>{"    FILE TRANSFER COMPLETE   "});
}

}  // namespace
}  // namespace protocol_test
