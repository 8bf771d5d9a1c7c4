// How line settings read in messages and in the wire trace.
#include <gtest/gtest.h>

#include "pc/serial_backend.h"

namespace pc {
namespace {

TEST(LineSettingsDescribeTest, SpeedThenWordLengthParityAndStopBits) {
  struct Case {
    std::uint32_t baud;
    std::uint8_t data_bits;
    Parity parity;
    std::uint8_t stop_bits;
    bool break_on;
    const char* text;
  };
  // Parity appears as one letter, N, E, O, M or S, between the data bits and the stop bits. A
  // break is left out of the text: the 1200 baud case has it on and still reads 7S1. A speed of 0
  // is printed like any other.
  const Case cases[] = {
      {38400, 7, Parity::kEven, 1, false, "38400 7E1"},
      {9600, 8, Parity::kNone, 2, false, "9600 8N2"},
      {110, 5, Parity::kOdd, 1, false, "110 5O1"},
      {115200, 6, Parity::kMark, 2, false, "115200 6M2"},
      {1200, 7, Parity::kSpace, 1, true, "1200 7S1"},
      {0, 8, Parity::kNone, 1, false, "0 8N1"},
  };
  for (const Case& c : cases) {
    LineSettings line;
    line.baud = c.baud;
    line.data_bits = c.data_bits;
    line.parity = c.parity;
    line.stop_bits = c.stop_bits;
    line.break_on = c.break_on;
    EXPECT_EQ(line.Describe(), c.text);
  }
}

}  // namespace
}  // namespace pc
